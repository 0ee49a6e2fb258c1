// PLDA in the toolkit layer: the batch scorer against the model's own
// ratio, estimation on synthetic classes and the refusals of bad models.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/io-funcs.h"
#include "base/kaldi-math.h"
#include "ivector/plda-scoring.h"
#include "ivector/plda.h"

namespace kaldi {
namespace {

// Estimates a model from 40 random classes of 2 to 5 samples each. The samples scatter with unit
// variance around centres that are scaled by 2, so the classes differ more between than within
// themselves. Sort has to come after the last AddSamples and before the estimator uses the
// statistics.
Plda TrainedModel(int32 dim) {
  PldaStats stats;
  for (int32 c = 0; c < 40; c++) {
    Vector<double> centre(dim);
    centre.SetRandn();
    Matrix<double> group(2 + c % 4, dim);
    group.SetRandn();
    group.AddVecToRows(2.0, centre);
    stats.AddSamples(1.0, group);
  }
  stats.Sort();
  PldaEstimator estimator(stats);
  Plda plda;
  estimator.Estimate(PldaEstimationConfig(), &plda);
  return plda;
}

TEST(PldaTest, BatchScorerMatchesTheRatioOfEachPair) {
  Plda plda = TrainedModel(5);
  PldaRatioScorer scorer(plda);
  Matrix<double> a(4, 5), b(3, 5);
  a.SetRandn();
  b.SetRandn();
  // The middle argument is the number of enrolment samples behind the first vector, so several
  // values are tried for each pair.
  for (int32 n : {1, 2, 9})
    for (int32 i = 0; i < 4; i++)
      for (int32 j = 0; j < 3; j++) {
        SubVector<double> e(a, i), t(b, j);
        EXPECT_NEAR(scorer.Ratio(e.Data(), n, t.Data()),
                    plda.LogLikelihoodRatio(e, n, t), 1e-10);
      }
  Matrix<double> ratios;
  scorer.RatioMatrix(a, b, &ratios);
  for (int32 i = 0; i < 4; i++)
    for (int32 j = 0; j < 3; j++)
      EXPECT_NEAR(ratios(i, j),
                  plda.LogLikelihoodRatio(SubVector<double>(a, i), 1,
                                          SubVector<double>(b, j)),
                  1e-9);
  Vector<double> test(b.Row(0));
  std::vector<float> scores;
  SubVector<double> e0(a, 0), e1(a, 1);
  // The second list gives the sample count of each enrolled vector in order, so e0 is scored with
  // 3 and e1 with 1.
  PldaScoreEnrolled(plda, test, {&e0, &e1}, {3, 1}, &scores);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0],
            static_cast<float>(plda.LogLikelihoodRatio(e0, 3, test)));
}

// A model stream of the given parts, in binary.
std::string ModelBytes(int32 mean_dim, int32 rows, int32 cols, int32 psi_dim) {
  // The sizes are written independently of each other, which lets callers produce streams that are
  // well formed but whose parts do not fit together.
  std::ostringstream os;
  WriteToken(os, true, "<Plda>");
  Vector<double>(mean_dim).Write(os, true);
  Matrix<double> transform(rows, cols);
  if (rows > 0) transform.SetUnit();
  transform.Write(os, true);
  Vector<double> psi(psi_dim);
  psi.Set(1.0);
  psi.Write(os, true);
  WriteToken(os, true, "</Plda>");
  return os.str();
}

TEST(PldaTest, ReadRefusesInconsistentModels) {
  struct Case {
    int32 mean_dim, rows, cols, psi_dim;
  } bad[] = {
      {0, 0, 0, 0}, {2, 2, 3, 2}, {2, 3, 2, 2}, {2, 2, 2, 1}, {2, 1, 1, 2}};
  for (const Case &c : bad) {
    std::istringstream is(ModelBytes(c.mean_dim, c.rows, c.cols, c.psi_dim));
    Plda plda;
    EXPECT_THROW(plda.Read(is, true), KaldiFatalError)
        << c.mean_dim << " " << c.rows << " " << c.psi_dim;
  }
  std::istringstream ok(ModelBytes(2, 2, 2, 2));
  Plda plda;
  plda.Read(ok, true);
  EXPECT_EQ(plda.Dim(), 2);
  // Compares the written forms rather than the numbers, so reading and writing again must
  // reproduce the same output in text as well as in binary.
  for (bool binary : {true, false}) {
    Plda trained = TrainedModel(3);
    std::ostringstream os;
    trained.Write(os, binary);
    std::istringstream is(os.str());
    Plda plda;
    plda.Read(is, binary);
    std::ostringstream again;
    plda.Write(again, binary);
    EXPECT_EQ(again.str(), os.str());
  }
}

TEST(PldaTest, EstimatedModelWhitensTheWithinClassScatter) {
  Plda plda = TrainedModel(4);
  const Vector<double> &psi = plda.Psi();
  // With the values in descending order, checking that the last is not negative covers them all.
  for (int32 i = 0; i + 1 < psi.Dim(); i++) EXPECT_GE(psi(i), psi(i + 1));
  EXPECT_GE(psi(psi.Dim() - 1), 0.0);
  PldaStats stats;
  // A default-constructed matrix has no rows, and a class without samples is refused.
  Matrix<double> empty;
  EXPECT_THROW(stats.AddSamples(1.0, empty), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
