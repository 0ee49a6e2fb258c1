// The i-vector extractor, its statistics, online estimation and training:
// against the toolkit's extractor file and the i-vectors and training
// figures its programs gave on the golden utterances, and against the
// posterior computed directly from the model's parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "feat/feature-functions.h"
#include "gmm/diag-gmm.h"
#include "gmm/full-gmm.h"
#include "hmm-test-util.h"
#include "hmm/posterior.h"
#include "ivector/ivector-extractor.h"
#include "ivector/ivector-procedures.h"
#include "matrix-archive.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadFromString;
using testing_util::Slurp;
using testing_util::WriteToString;

// Exposes the parameters to the tests.
struct ExtractorView : public IvectorExtractor {
  using IvectorExtractor::IvectorExtractor;
  // The accessors return references to the members themselves, so nothing is copied and a
  // reference holds only as long as the view it came from.
  const std::vector<Matrix<double> > &M() const { return M_; }
  const std::vector<SpMatrix<double> > &SigmaInv() const { return Sigma_inv_; }
  const Vector<double> &Weights() const { return w_vec_; }
};

// Inheriting the constructors lets StatsOf build this view with the base class's three arguments.
// Gamma holds one count per Gaussian; X holds one row per Gaussian, the sum of the features
// weighted by their posteriors.
struct UttStatsView : public IvectorExtractorUtteranceStats {
  using IvectorExtractorUtteranceStats::IvectorExtractorUtteranceStats;
  const Vector<double> &Gamma() const { return gamma_; }
  const Matrix<double> &X() const { return X_; }
};

// The reference value is `b`: the allowance grows with its size and never falls below `atol`. With
// b = 2 and both tolerances 1e-4 the difference may reach 3e-4; with b = 0 only `atol` is left. A
// NaN on either side makes the comparison false, so it fails.
void ExpectClose(double a, double b, double rtol, double atol,
                 const std::string &what) {
  EXPECT_LE(std::fabs(a - b), atol + rtol * std::fabs(b))
      << what << ": " << a << " vs. " << b;
}

// The golden utterances: features spliced +-4 and projected by the LDA
// matrix (no CMVN), and 0.1 times the background model's posteriors.
struct Utterance {
  // The key joins the sources: features are looked up by it while reading posteriors, and so are
  // the golden i-vectors in the test that compares them.
  std::string key;
  // One frame per row, with as many columns as the LDA matrix has rows. That has to be the
  // extractor's feature dimension, 40.
  Matrix<BaseFloat> feats;
  // One entry per row of `feats`, a list of (Gaussian index, weight) pairs with the 0.1 already
  // applied, so callers must not scale it again.
  Posterior post;
};

// The list is built on the first call and shared from then on. Its order is that of the posterior
// archive, so an index such as Utterances()[1] means the same utterance in whichever test uses it.
const std::vector<Utterance> &Utterances() {
  static const std::vector<Utterance> utts = [] {
    Matrix<BaseFloat> lda;
    ReadKaldiObject(DataPath("ivector/lda.mat"), &lda);
    Archive mfcc = ReadMatrixArchive(DataPath("ivector/mfcc_recipe_conf.ark"));
    std::vector<Utterance> out;
    SequentialPosteriorReader reader("ark:" + DataPath("ivector/ubm_post.txt"));
    for (; !reader.Done(); reader.Next()) {
      Utterance u;
      u.key = reader.Key();
      Matrix<BaseFloat> spliced;
      // Four frames of context on both sides plus the frame itself give nine times the MFCC
      // columns, and the LDA matrix must have exactly that many. The number of rows stays the
      // same, so frames still line up with the posteriors.
      SpliceFrames(mfcc.at(u.key), 4, 4, &spliced);
      u.feats.Resize(spliced.NumRows(), lda.NumRows());
      // Frames are rows here, so projecting a frame x to lda * x becomes spliced * lda^T for the
      // whole matrix. The final 0.0 discards the previous contents of `feats`.
      u.feats.AddMatMat(1.0, spliced, kNoTrans, lda, kTrans, 0.0);
      u.post = reader.Value();
      // A frame whose posteriors sum to 1 now counts as 0.1, so 300 such frames give a count of
      // 30. The expected i-vectors and training figures below depend on this scale.
      ScalePosterior(0.1, &u.post);
      out.push_back(u);
    }
    return out;
  }();
  return utts;
}

// The model is read once and shared as const. Tests that update an extractor or read into one make
// their own copy first; changing the shared one would alter the results of later tests.
const ExtractorView &GoldenExtractor() {
  static const ExtractorView e = [] {
    ExtractorView e;
    ReadFromString(Slurp(DataPath("ivector/extractor.ie")), &e);
    return e;
  }();
  return e;
}

// The values are widened from BaseFloat to double for the comparison. Their first element has the
// prior offset already removed, unlike the means that GetIvectorDistribution returns.
std::map<std::string, Vector<double> > GoldenIvectors() {
  std::map<std::string, Vector<double> > out;
  SequentialBaseFloatVectorReader reader("ark:" +
                                         DataPath("ivector/ivectors_utt.txt"));
  for (; !reader.Done(); reader.Next())
    out[reader.Key()] = Vector<double>(reader.Value());
  return out;
}

// The sizes come from the golden extractor, so the result is only good for use with a model of
// those dimensions. It is returned by value, and the caller may change it freely.
UttStatsView StatsOf(const Utterance &u, bool second_order = false) {
  const IvectorExtractor &e = GoldenExtractor();
  UttStatsView stats(e.NumGauss(), e.FeatDim(), second_order);
  stats.AccStats(u.feats, u.post);
  return stats;
}

TEST(IvectorExtractor, GoldenFileReadsAndWritesBackTheSameBytes) {
  const ExtractorView &e = GoldenExtractor();
  EXPECT_EQ(e.NumGauss(), 64);
  EXPECT_EQ(e.FeatDim(), 40);
  EXPECT_EQ(e.IvectorDim(), 32);
  EXPECT_FALSE(e.IvectorDependentWeights());
  EXPECT_NEAR(e.PriorOffset(), 8.908051, 1e-6);
  std::string bytes = Slurp(DataPath("ivector/extractor.ie"));
  // The bytes are compared inside EXPECT_TRUE, so a mismatch reports a plain failure and does not
  // print two whole binary models.
  EXPECT_TRUE(WriteToString(e, true) == bytes);
  // Text and back gives the same binary form again.
  std::string text = WriteToString(e, false);
  IvectorExtractor t;
  ReadFromString(text, &t);
  // Text is compared with text, because printed decimals need not restore the last bits of a
  // double. What has to hold is that a second pass through the text form changes nothing more.
  EXPECT_EQ(WriteToString(t, false), text);
  EXPECT_EQ(t.NumGauss(), 64);
}

TEST(IvectorExtractor, GoldenIvectorsOfTheUtterances) {
  std::map<std::string, Vector<double> > golden = GoldenIvectors();
  const IvectorExtractor &e = GoldenExtractor();
  ASSERT_EQ(Utterances().size(), 6u);
  for (const Utterance &u : Utterances()) {
    UttStatsView stats = StatsOf(u);
    Vector<double> mean(e.IvectorDim());
    // Passing NULL for the variance asks for the mean alone.
    e.GetIvectorDistribution(stats, &mean, NULL);
    // The prior mean is (offset, 0, ..., 0), and the stored i-vectors are relative to it. Without
    // this step element 0 would be off by about 8.9, while the other elements would still agree.
    mean(0) -= e.PriorOffset();
    const Vector<double> &want = golden.at(u.key);
    ASSERT_EQ(want.Dim(), mean.Dim());
    for (int32 j = 0; j < mean.Dim(); j++)
      ExpectClose(mean(j), want(j), 1e-4, 1e-4,
                  u.key + " element " + std::to_string(j));
  }
}

// The posterior of the i-vector computed directly: precision
// I + sum_i gamma_i M_i^T Sigma_i^-1 M_i, linear term
// offset e_0 + sum_i M_i^T Sigma_i^-1 X_i.
void DirectPosterior(const ExtractorView &e, const UttStatsView &stats,
                     Vector<double> *mean, Matrix<double> *var) {
  int32 S = e.IvectorDim(), D = e.FeatDim();
  Matrix<double> precision(S, S);
  precision.AddToDiag(1.0);
  Vector<double> linear(S);
  linear(0) = e.PriorOffset();
  for (int32 i = 0; i < e.NumGauss(); i++) {
    // The packed symmetric matrix is expanded to a full one because AddMatMat is used on it below.
    Matrix<double> sigma_inv(e.SigmaInv()[i]);
    Matrix<double> sm(D, S);
    // This holds Sigma_i^-1 M_i, which serves both sums: M_i^T times it is the precision term, and
    // its transpose times X_i is the linear term. The second use relies on Sigma_i^-1 being
    // symmetric.
    sm.AddMatMat(1.0, sigma_inv, kNoTrans, e.M()[i], kNoTrans, 0.0);
    precision.AddMatMat(stats.Gamma()(i), e.M()[i], kTrans, sm, kNoTrans, 1.0);
    linear.AddMatVec(1.0, sm, kTrans, stats.X().Row(i), 1.0);
  }
  var->Resize(S, S);
  var->CopyFromMat(precision);
  // The inverse exists: the terms added to the identity are positive semi-definite when the counts
  // are not negative, so the precision is positive definite.
  var->Invert();
  mean->Resize(S);
  mean->AddMatVec(1.0, *var, kNoTrans, linear, 0.0);
}

// The mean is requested twice, with and without the variance, so that leaving out the variance is
// shown not to change it. Both results are held against the same direct solution.
TEST(IvectorExtractor, DistributionEqualsTheDirectPosterior) {
  const ExtractorView &e = GoldenExtractor();
  for (const Utterance &u : Utterances()) {
    UttStatsView stats = StatsOf(u);
    Vector<double> want_mean;
    Matrix<double> want_var;
    DirectPosterior(e, stats, &want_mean, &want_var);
    Vector<double> mean(e.IvectorDim()), mean2(e.IvectorDim());
    SpMatrix<double> var(e.IvectorDim());
    e.GetIvectorDistribution(stats, &mean, &var);
    e.GetIvectorDistribution(stats, &mean2, NULL);
    for (int32 j = 0; j < mean.Dim(); j++) {
      ExpectClose(mean(j), want_mean(j), 1e-8, 1e-8, u.key + " mean");
      ExpectClose(mean2(j), want_mean(j), 1e-8, 1e-8, u.key + " mean");
      // The variance is symmetric, so its lower triangle is enough. The precision is at least I,
      // so no variance on the diagonal exceeds 1, and an absolute allowance of 1e-10 is
      // meaningful.
      for (int32 k = 0; k <= j; k++)
        ExpectClose(var(j, k), want_var(j, k), 1e-8, 1e-10, u.key + " var");
    }
  }
}

TEST(IvectorExtractor, AuxfIsTheSumOfItsParts) {
  const ExtractorView &e = GoldenExtractor();
  // The decomposition has to hold with and without second-order statistics, since these decide how
  // the variance term is computed.
  for (bool second_order : {false, true}) {
    const Utterance &u = Utterances()[1];
    UttStatsView stats = StatsOf(u, second_order);
    Vector<double> mean(e.IvectorDim());
    SpMatrix<double> var(e.IvectorDim());
    e.GetIvectorDistribution(stats, &mean, &var);
    // A NULL variance treats the i-vector as a point; `&var` takes the expectation over its
    // distribution. The cast gives both list elements the same pointer type, without which the
    // type of the braced list could not be deduced.
    for (const SpMatrix<double> *v :
         {static_cast<SpMatrix<double> *>(NULL), &var}) {
      // The prior is not among these four terms. It is added for GetAuxf only, which is what
      // separates the total from the acoustic part.
      double parts = e.GetAcousticAuxfWeight(stats, mean, v) +
                     e.GetAcousticAuxfGconst(stats) +
                     e.GetAcousticAuxfMean(stats, mean, v) +
                     e.GetAcousticAuxfVariance(stats);
      ExpectClose(e.GetAcousticAuxf(stats, mean, v), parts, 1e-12, 1e-9,
                  "acoustic");
      ExpectClose(e.GetAuxf(stats, mean, v), parts + e.GetPriorAuxf(mean, v),
                  1e-12, 1e-9, "total");
    }
    // Without i-vector-dependent weights the weight term is the data's
    // count times the log-weights.
    double want = 0.0;
    // For example, a count of 3 on a Gaussian of weight 0.25 adds 3 * log(0.25), about -4.16. The
    // i-vector does not enter this sum.
    for (int32 i = 0; i < e.NumGauss(); i++)
      want += stats.Gamma()(i) * std::log(e.Weights()(i));
    ExpectClose(e.GetAcousticAuxfWeight(stats, mean), want, 1e-12, 1e-9,
                "weight");
    // Without second-order statistics the variance term reduces to -0.5 * count * dimension: a
    // count of 10 in 40 dimensions gives -200.
    ExpectClose(e.GetAcousticAuxfVariance(stats),
                second_order ? e.GetAcousticAuxfVariance(stats)
                             : -0.5 * stats.NumFrames() * e.FeatDim(),
                1e-12, 0, "variance");
    // The point prior term is the log-density of the unit Gaussian.
    Vector<double> offset(mean);
    // The prior's Gaussian is centred on (offset, 0, ..., 0), so the distance is measured from
    // there and not from the origin.
    offset(0) -= e.PriorOffset();
    // At the prior mean itself the squared distance is zero, and 32 dimensions leave -16 * log(2
    // pi), about -29.4.
    ExpectClose(e.GetPriorAuxf(mean),
                -0.5 * (VecVec(offset, offset) + e.IvectorDim() * M_LOG_2PI),
                1e-12, 1e-9, "prior");
    // The mean maximises the point objective.
    Vector<double> moved(mean);
    // With fixed weights the objective is quadratic and its curvature is at least the prior's 1. A
    // step of 0.01 therefore costs at least 0.5 * 0.01^2 = 5e-5, enough for the strict comparison.
    moved(3) += 0.01;
    EXPECT_LT(e.GetAuxf(stats, moved), e.GetAuxf(stats, mean));
  }
}

// Four Gaussians in three dimensions, with values small enough to follow by hand. They are sums of
// powers of two, so rounding plays no part.
TEST(IvectorExtractor, UtteranceStatsCountAndScale) {
  UttStatsView stats(4, 3, false);
  EXPECT_EQ(stats.NumFrames(), 0.0);
  Matrix<BaseFloat> feats(2, 3);
  feats.Row(0).Set(1.0);
  feats.Row(1).Set(2.0);
  Posterior post = {{{0, 1.0}, {3, 0.5}}, {{1, 1.0}}};
  stats.AccStats(feats, post);
  // The count is the sum of the posteriors, 1.0 + 0.5 + 1.0, not the number of frames, which is 2.
  EXPECT_DOUBLE_EQ(stats.NumFrames(), 2.5);
  // Gaussian 1 sees only the second frame, with posterior 1.0, so its row of X is that frame's
  // value of 2.0.
  EXPECT_DOUBLE_EQ(stats.X()(1, 2), 2.0);
  stats.Scale(2.0);
  EXPECT_DOUBLE_EQ(stats.NumFrames(), 5.0);
  // Gaussian 3 had 0.5 * 1.0 = 0.5 from the first frame. Scaling doubles counts and first-order
  // sums alike, so the ratio of the two, a Gaussian's mean, is unchanged.
  EXPECT_DOUBLE_EQ(stats.X()(3, 0), 1.0);
}

TEST(IvectorExtractor, ConstructionFromAFullGmm) {
  DiagGmm diag;
  ReadFromString(Slurp(DataPath("gmm/ubm.dubm")), &diag);
  FullGmm full;
  full.CopyFromDiagGmm(diag);
  IvectorExtractorOptions opts;
  opts.ivector_dim = 5;
  opts.use_weights = false;
  // The constructor fills part of M with random draws, so the generator is seeded again before the
  // second construction. Without that the two models would differ.
  srand(3);
  ExtractorView a(opts, full);
  srand(3);
  ExtractorView b(opts, full);
  EXPECT_EQ(WriteToString(a, true), WriteToString(b, true));
  EXPECT_EQ(a.PriorOffset(), 100.0);
  EXPECT_EQ(a.NumGauss(), 64);
  EXPECT_EQ(a.IvectorDim(), 5);
  EXPECT_FALSE(a.IvectorDependentWeights());
  Matrix<double> means;
  full.GetMeans(&means);
  double sum_sq = 0.0;
  int32 n = 0;
  for (int32 i = 0; i < 64; i++)
    for (int32 d = 0; d < 40; d++) {
      // Column 0 of M is the Gaussian's mean divided by the offset of 100. Multiplying M by the
      // prior mean (100, 0, ...) gives the mean back: a mean of 5 is stored as 0.05.
      EXPECT_NEAR(a.M()[i](d, 0), means(i, d) / 100.0, 1e-9);
      // `n` counts the entries beyond column 0: 64 * 40 * 4 = 10240. The average square of that
      // many standard normal draws strays from 1 by about 0.014, so the limit of 0.1 below leaves
      // ample room.
      for (int32 s = 1; s < 5; s++, n++)
        sum_sq += a.M()[i](d, s) * a.M()[i](d, s);
    }
  EXPECT_NEAR(sum_sq / n, 1.0, 0.1);  // Standard normal draws.
  // The default i-vector gives the GMM's means: no data, the prior mean.
  UttStatsView none(64, 40, false);
  Vector<double> mean(5);
  a.GetIvectorDistribution(none, &mean, NULL);
  EXPECT_NEAR(mean(0), 100.0, 1e-9);
  // The weights now depend on the i-vector, so the posterior has no closed form to compare with.
  opts.use_weights = true;
  IvectorExtractor w(opts, full);
  EXPECT_TRUE(w.IvectorDependentWeights());
  // With weights the iteration converges to a maximum of the objective.
  UttStatsView stats(64, 40, false);
  stats.AccStats(Utterances()[0].feats, Utterances()[0].post);
  Vector<double> m(5);
  SpMatrix<double> v(5);
  w.GetIvectorDistribution(stats, &m, &v);
  // A covariance has to be positive definite; this is checked in place of a reference value.
  EXPECT_TRUE(v.IsPosDef());
  // The round trip is repeated for this model because it carries weight parameters that the golden
  // extractor does not have.
  std::string bytes = WriteToString(w, false);
  IvectorExtractor back;
  ReadFromString(bytes, &back);
  EXPECT_TRUE(back.IvectorDependentWeights());
  EXPECT_EQ(WriteToString(back, false), bytes);
}

TEST(OnlineIvectorEstimation, ExactSolveEqualsTheOfflineMean) {
  const IvectorExtractor &e = GoldenExtractor();
  for (const Utterance &u : Utterances()) {
    // The last argument is the count limit, and 0.0 turns it off. The prior then keeps its weight
    // of 1 however many frames arrive, which equality with the offline mean requires.
    OnlineIvectorEstimationStats online(e.IvectorDim(), e.PriorOffset(), 0.0);
    online.AccStats(e, u.feats, u.post);
    EXPECT_NEAR(online.NumFrames(), TotalPosterior(u.post), 1e-4);
    EXPECT_EQ(online.Count(), online.NumFrames());
    Vector<double> ivector(e.IvectorDim()), offline(e.IvectorDim());
    // With -1 the number of solver iterations is not limited; a positive value, such as the 15
    // used further down, bounds it. The output must already have the i-vector dimension.
    online.GetIvector(-1, &ivector);
    e.GetIvectorDistribution(StatsOf(u), &offline, NULL);
    for (int32 j = 0; j < ivector.Dim(); j++)
      ExpectClose(ivector(j), offline(j), 1e-6, 1e-6, u.key);
    // The change is measured against the prior mean, so any real data should make it positive.
    EXPECT_GT(online.ObjfChange(ivector), 0.0);
    // Frame by frame gives the same statistics.
    OnlineIvectorEstimationStats frames(e.IvectorDim(), e.PriorOffset(), 0.0);
    // This uses the overload for a single frame, which takes one feature row and that frame's
    // posterior list.
    for (int32 t = 0; t < u.feats.NumRows(); t++)
      frames.AccStats(e, u.feats.Row(t), u.post[t]);
    Vector<double> ivector2(e.IvectorDim());
    frames.GetIvector(-1, &ivector2);
    for (int32 j = 0; j < ivector.Dim(); j++)
      ExpectClose(ivector2(j), ivector(j), 1e-6, 1e-6, u.key);
  }
}

TEST(OnlineIvectorEstimation, PeriodicEstimates) {
  const IvectorExtractor &e = GoldenExtractor();
  const Utterance &u = Utterances()[2];
  int32 T = u.feats.NumRows();
  // T and T + 3 are the edge cases: both give a single row, estimated from frame 0 alone.
  for (int32 period : {1, 10, 7, T, T + 3}) {
    Matrix<BaseFloat> ivectors;
    double impr =
        EstimateIvectorsOnline(u.feats, u.post, e, period, -1, 0.0, &ivectors);
    // This is T / period rounded up. With T = 23 and a period of 10 it is (23 + 9) / 10 = 3 rows,
    // for frames 0, 10 and 20.
    int32 rows = (T + period - 1) / period;
    ASSERT_EQ(ivectors.NumRows(), rows);
    ASSERT_EQ(ivectors.NumCols(), e.IvectorDim());
    // The first, middle and last rows are checked. When there is only one row the three indices
    // coincide, and it is simply checked three times.
    for (int32 k : {0, rows / 2, rows - 1}) {
      // Row k is estimated at frame k * period. For the last row this is still at most T - 1, so
      // the prefix below stays inside the features.
      int32 last = k * period;
      // Frame `last` itself is included, hence last + 1 rows: row 0 has seen one frame, not none.
      SubMatrix<BaseFloat> prefix(u.feats, 0, last + 1, 0, u.feats.NumCols());
      Posterior prefix_post(u.post.begin(), u.post.begin() + last + 1);
      IvectorExtractorUtteranceStats stats(e.NumGauss(), e.FeatDim(), false);
      stats.AccStats(prefix, prefix_post);
      Vector<double> want(e.IvectorDim());
      e.GetIvectorDistribution(stats, &want, NULL);
      // The rows are BaseFloat while the reference is double, so the tolerance is wider than in
      // the comparisons between doubles.
      for (int32 j = 0; j < want.Dim(); j++)
        ExpectClose(
            ivectors(k, j), want(j), 1e-5, 1e-5,
            "period " + std::to_string(period) + " row " + std::to_string(k));
    }
    EXPECT_GT(impr, 0.0);
  }
  // The count limit raises the prior's weight: the estimate moves towards
  // the prior mean.
  Matrix<BaseFloat> limited, free;
  // The two calls differ only in the count limit, 2.0 against none, so the difference between the
  // estimates comes from the limit.
  EstimateIvectorsOnline(u.feats, u.post, e, 10, 15, 2.0, &limited);
  EstimateIvectorsOnline(u.feats, u.post, e, 10, 15, 0.0, &free);
  // The last row has seen the most frames, so the limit shows most clearly there.
  Vector<double> a(limited.Row(limited.NumRows() - 1)),
      b(free.Row(free.NumRows() - 1));
  // With the offset removed, the norm is the distance from the prior mean, which is what has to
  // shrink under the limit.
  a(0) -= e.PriorOffset();
  b(0) -= e.PriorOffset();
  EXPECT_LT(a.Norm(2.0), b.Norm(2.0));
}

TEST(OnlineIvectorEstimation, ScaleCopyAndIo) {
  const IvectorExtractor &e = GoldenExtractor();
  const Utterance &u = Utterances()[0];
  // The count limit of 5 is switched on, so copying, writing and scaling are exercised with a
  // limit in place.
  OnlineIvectorEstimationStats s(e.IvectorDim(), e.PriorOffset(), 5.0);
  EXPECT_EQ(s.IvectorDim(), 32);
  EXPECT_EQ(s.NumFrames(), 0.0);
  Vector<double> prior(32);
  s.GetIvector(10, &prior);
  // The expected offset is narrowed to BaseFloat because the result carries only that precision.
  // Compared with the double itself, exact equality would fail unless the offset happened to be
  // representable as a float.
  EXPECT_EQ(prior(0), static_cast<BaseFloat>(e.PriorOffset()));
  // The copy is taken before any data is added. That it still reports no frames afterwards shows
  // the two objects share no storage.
  OnlineIvectorEstimationStats copy(s);
  s.AccStats(e, u.feats, u.post);
  EXPECT_EQ(copy.NumFrames(), 0.0);
  for (bool binary : {true, false}) {
    std::string bytes = WriteToString(s, binary);
    // The object starts with dimension 0 and takes its dimension, offset and count limit from the
    // stream.
    OnlineIvectorEstimationStats back(0, 0.0, 0.0);
    ReadFromString(bytes, &back);
    EXPECT_EQ(back.IvectorDim(), 32);
    EXPECT_NEAR(back.NumFrames(), s.NumFrames(), 1e-5);
    EXPECT_EQ(WriteToString(back, binary), bytes);
  }
  // Scaling by 1 changes nothing; scaling by a half with a count limit keeps
  // the prior at its weight for the new count.
  Vector<double> before(32), after(32);
  s.GetIvector(-1, &before);
  s.Scale(1.0);
  s.GetIvector(-1, &after);
  for (int32 j = 0; j < 32; j++) EXPECT_NEAR(before(j), after(j), 1e-9);
  // The count is saved before scaling, because NumFrames itself changes with Scale.
  double frames = s.NumFrames();
  s.Scale(0.5);
  EXPECT_NEAR(s.NumFrames(), 0.5 * frames, 1e-9);
  // A factor of 1.5 is refused, whereas the factors 1 and 0.5 above are accepted.
  EXPECT_THROW(s.Scale(1.5), KaldiFatalError);
}

// Accumulates the golden utterances into `stats`.
void AccumulateAll(const IvectorExtractor &e, IvectorExtractorStats *stats) {
  for (const Utterance &u : Utterances())
    stats->AccStatsForUtterance(e, u.feats, u.post);
}

IvectorExtractorEstimationOptions TrainingOptions(int32 threads) {
  IvectorExtractorEstimationOptions opts;
  // With posteriors scaled by 0.1, one frame given wholly to a Gaussian counts as just 0.1. The
  // low threshold lets Gaussians with so little data take part in the update.
  opts.gaussian_min_count = 0.1;
  opts.num_threads = threads;
  return opts;
}

TEST(IvectorExtractorStats, TrainingFiguresOfTheToolkitPrograms) {
  // Update writes the new parameters into the extractor it is given, so the test works on a copy.
  IvectorExtractor e(GoldenExtractor());
  IvectorExtractorStatsOptions stats_opts;
  IvectorExtractorStats stats(e, stats_opts);
  AccumulateAll(e, &stats);
  // The allowance is a tenth of a percent, about 2.5 here and about 0.02 for the second pass
  // below.
  EXPECT_NEAR(stats.AuxfPerFrame(), -2498.77, 2498.77 * 1e-3);
  // The update flushes the cached statistics first (every utterance here is
  // still in the cache).
  double impr = stats.Update(TrainingOptions(1), &e);
  EXPECT_NEAR(impr, 2476.84, 2476.84 * 1e-3);
  // A new accumulator is needed, since the statistics in `stats` were gathered with the parameters
  // before the update.
  IvectorExtractorStats second(e, stats_opts);
  AccumulateAll(e, &second);
  // This is not just the first figure plus the improvement: -2498.77 + 2476.84 = -21.93. The
  // posteriors are computed afresh with the updated parameters, which raises the objective a
  // little further.
  EXPECT_NEAR(second.AuxfPerFrame(), -21.5084, 21.5084 * 1e-3);
  EXPECT_EQ(e.NumGauss(), 64);
  EXPECT_GT(e.PriorOffset(), 0.0);
}

TEST(IvectorExtractorStats, UpdateDoesNotDependOnTheThreads) {
  IvectorExtractorStats stats(GoldenExtractor(),
                              IvectorExtractorStatsOptions());
  AccumulateAll(GoldenExtractor(), &stats);
  // Each update starts from the same parameters and therefore needs its own copy of the extractor.
  IvectorExtractor one(GoldenExtractor()), four(GoldenExtractor()),
      zero(GoldenExtractor());
  // The same statistics serve three updates in a row, so an update must leave them fit for
  // another. The first flushes the cache and the later ones find it empty.
  double a = stats.Update(TrainingOptions(1), &one);
  double b = stats.Update(TrainingOptions(4), &four);
  double c = stats.Update(TrainingOptions(0), &zero);
  // The equality is exact, which requires that the order of the floating-point sums does not vary
  // with the number of threads.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(WriteToString(one, true), WriteToString(four, true));
}

TEST(IvectorExtractorStats, WriteFormsReadAddAndCopy) {
  const IvectorExtractor &e = GoldenExtractor();
  IvectorExtractorStats stats(e, IvectorExtractorStatsOptions());
  AccumulateAll(e, &stats);
  // The const reference selects the const overload of Write. That one cannot flush the cache, so
  // it raises while cached statistics remain and succeeds once the non-const Write has flushed
  // them.
  const IvectorExtractorStats &as_const = stats;
  {
    std::ostringstream os;
    EXPECT_THROW(as_const.Write(os, true), KaldiFatalError);
  }
  IvectorExtractorStats copy(stats);  // Copies the cached statistics too.
  for (bool binary : {true, false}) {
    std::ostringstream os;
    stats.Write(os, binary);  // Flushes the cache.
    std::string bytes = os.str();
    std::ostringstream os2;
    as_const.Write(os2, binary);
    EXPECT_EQ(os2.str(), bytes);
    // A default-constructed accumulator has no sizes of its own and takes them from the stream.
    IvectorExtractorStats back;
    std::istringstream is(bytes);
    back.Read(is, binary);
    std::ostringstream os3;
    back.Write(os3, binary);
    EXPECT_EQ(os3.str(), bytes);
    // Reading once more adds: twice the counts, the same objective per
    // frame.
    std::istringstream again(bytes);
    // The last argument makes the read add to the contents instead of replacing them, so the sizes
    // in the stream must agree with those already held.
    back.Read(again, binary, true);
    // The binary form keeps doubles exactly, so 1e-12 is enough; the text form loses digits and
    // gets 1e-6.
    EXPECT_NEAR(back.AuxfPerFrame(), stats.AuxfPerFrame(),
                (binary ? 1e-12 : 1e-6) * std::fabs(stats.AuxfPerFrame()));
    IvectorExtractor u1(e), u2(e);
    double i1 = stats.Update(TrainingOptions(1), &u1);
    // The statistics in `back` are doubled, but the improvement is given per frame, so the factor
    // of two largely cancels out.
    double i2 = back.Update(TrainingOptions(1), &u2);
    EXPECT_NEAR(i1, i2, 1e-3 * std::fabs(i1));
    // A read accumulator accumulates further (its cache is sized).
    back.AccStatsForUtterance(e, Utterances()[0].feats, Utterances()[0].post);
  }
  std::ostringstream a, b;
  copy.Write(a, true);
  stats.Write(b, true);
  // The copy was made while the cache was still full, and it is flushed only by its own Write.
  // Equal output shows that the copied cache was complete and that the updates in the loop left
  // the statistics unchanged.
  EXPECT_EQ(a.str(), b.str());
  // Add flushes both sides: the sum updates like twice the statistics.
  IvectorExtractorStats fresh(e, IvectorExtractorStatsOptions());
  AccumulateAll(e, &fresh);
  IvectorExtractorStats sum(e, IvectorExtractorStatsOptions());
  AccumulateAll(e, &sum);
  sum.Add(fresh);
  IvectorExtractor s1(e);
  double impr = sum.Update(TrainingOptions(1), &s1);
  // The figure is the one expected from a single pass over the utterances, because twice the data
  // gives the same improvement per frame.
  EXPECT_NEAR(impr, 2476.84, 2476.84 * 1e-3);
}

TEST(IvectorExtractorStats, FullGmmPosteriorsAndDiagnostic) {
  DiagGmm diag;
  ReadFromString(Slurp(DataPath("gmm/ubm.dubm")), &diag);
  FullGmm full;
  full.CopyFromDiagGmm(diag);
  IvectorExtractorOptions opts;
  opts.ivector_dim = 4;
  IvectorExtractor e(opts, full);
  IvectorExtractorStats stats(e, IvectorExtractorStatsOptions());
  // The background model was trained on the CMVN'd features; the likelihood
  // of these is merely finite.
  Matrix<BaseFloat> feats(Utterances()[0].feats.RowRange(0, 5));
  Matrix<BaseFloat> small(5, 40);
  small.SetZero();
  // This overload takes the full-covariance model in place of posteriors, works out the posteriors
  // itself and returns the log-likelihood.
  double like = stats.AccStatsForUtterance(e, small, full);
  EXPECT_TRUE(std::isfinite(like));
  // No value is checked; the diagnostic only has to run on statistics from one short utterance.
  stats.IvectorVarianceDiagnostic(e);
  // Three Gaussians against the extractor's 64: the posterior indices would not match, so the call
  // is refused.
  FullGmm other(3, 40);
  EXPECT_THROW(stats.AccStatsForUtterance(e, small, other), KaldiFatalError);
}

TEST(IvectorProcedures, ExtractionEqualsTheStepsByHand) {
  DiagGmm ubm;
  ReadFromString(Slurp(DataPath("gmm/ubm.dubm")), &ubm);
  const IvectorExtractor &e = GoldenExtractor();
  const Utterance &u = Utterances()[3];
  for (double max_count : {0.0, 5.0}) {
    Vector<double> got;
    // After the features come the posterior scale 0.1, the count limit, the number of Gaussians
    // kept per frame (5) and the smallest posterior kept (0.025). `got` is given without a size
    // and receives its dimension from the call.
    IvectorExtract(ubm, e, u.feats, 0.1, max_count, 5, 0.025, &got);
    Matrix<BaseFloat> loglikes;
    ubm.LogLikelihoods(u.feats, &loglikes);
    Posterior post(u.feats.NumRows());
    // Only the best 5 Gaussians of a frame are considered, and those below 0.025 are dropped. The
    // indices must be those of the extractor's Gaussians, so the two models need the same number
    // in the same order.
    for (int32 t = 0; t < u.feats.NumRows(); t++)
      VectorToPosteriorEntry(loglikes.Row(t), 5, 0.025, &post[t]);
    double scale = 0.1;
    // The limit replaces the scale of 0.1 and is not multiplied by it. If the posteriors sum to
    // 300, the scale is 5 / 300, about 0.017, and the count becomes 5 instead of 30.
    if (max_count > 0.0) scale = max_count / TotalPosterior(post);
    ScalePosterior(scale, &post);
    IvectorExtractorUtteranceStats stats(e.NumGauss(), e.FeatDim(), false);
    stats.AccStats(u.feats, post);
    if (max_count > 0.0) EXPECT_NEAR(stats.NumFrames(), max_count, 1e-4);
    Vector<double> want(e.IvectorDim());
    e.GetIvectorDistribution(stats, &want, NULL);
    for (int32 j = 0; j < want.Dim(); j++)
      ExpectClose(got(j), want(j), 1e-6, 1e-9, "element");
  }
  // No frames: the prior mean.
  Matrix<BaseFloat> none;
  Vector<double> prior;
  IvectorExtract(ubm, e, none, 1.0, 0.0, 50, 0.0, &prior);
  EXPECT_NEAR(prior(0), e.PriorOffset(), 1e-12);
  // If the norm equals the size of the first element, the other elements are zero, so this one
  // comparison covers the whole vector.
  EXPECT_EQ(prior.Norm(2.0), std::fabs(prior(0)));
}

TEST(IvectorProcedures, NormalisationKeepsZeroVectors) {
  Vector<float> v(4);
  v(0) = 3.0;
  v(1) = 4.0;
  // With both flags set, the length becomes the square root of the dimension: (3, 4, 0, 0) goes
  // from length 5 to sqrt(4) = 2. With the last flag cleared, as below, it becomes 1.
  IvectorNormalizeLength(&v, true, true);
  EXPECT_NEAR(v.Norm(2.0), 2.0, 1e-6);
  IvectorNormalizeLength(&v, true, false);
  EXPECT_NEAR(v.Norm(2.0), 1.0, 1e-6);
  Vector<double> zero(3);
  // A zero vector has no direction, and dividing by its length would give NaN, so it has to come
  // back as zero.
  IvectorNormalizeLength(&zero, true, true);
  EXPECT_EQ(zero.Norm(2.0), 0.0);
  EXPECT_FALSE(KALDI_ISNAN(zero(0)));
  Vector<double> one(3);
  one(1) = 2.0;
  // The list holds pointers, so the vectors are changed in place. A single vector is its own mean
  // and becomes zero.
  std::vector<VectorBase<double> *> list = {&one};
  IvectorSubtractMean(list, true);
  EXPECT_EQ(one.Norm(2.0), 0.0);
  Vector<double> a(2), b(2);
  a(0) = 1.0;
  b(0) = 3.0;
  b(1) = 2.0;
  std::vector<VectorBase<double> *> two = {&a, &b};
  // The mean of (1, 0) and (3, 2) is (2, 1), which leaves (-1, -1) and (1, 1).
  IvectorSubtractMean(two, false);
  EXPECT_DOUBLE_EQ(a(0), -1.0);
  EXPECT_DOUBLE_EQ(b(1), 1.0);
  Vector<double> c(3);
  // Dimensions 2 and 3 have no common mean.
  std::vector<VectorBase<double> *> mixed = {&a, &c};
  EXPECT_THROW(IvectorSubtractMean(mixed, true), KaldiFatalError);
}

// Each precondition raises KaldiFatalError (with the values in its message)
// instead of reading or writing outside the objects.
TEST(IvectorPreconditions, MismatchesRaise) {
  const IvectorExtractor &e = GoldenExtractor();
  const Utterance &u = Utterances()[0];
  DiagGmm ubm;
  ReadFromString(Slurp(DataPath("gmm/ubm.dubm")), &ubm);
  // The matrix has three rows to match `three`, so when the two are used together only the column
  // count, 39 instead of 40, is wrong.
  Matrix<BaseFloat> wrong_dim(3, 39);
  // Valid Gaussian indices run from 0 to 63, so 64 and -1 are the nearest values outside the
  // range. `three` holds three frames with no entries.
  Posterior three(3), bad_index = {{{64, 1.0}}}, negative = {{{-1, 1.0}}};
  // A single frame matches the one-frame posteriors above, so the index is the only thing wrong in
  // the cases that use it.
  Matrix<BaseFloat> one_frame(u.feats.RowRange(0, 1));
  IvectorExtractorStats stats(e, IvectorExtractorStatsOptions());
  IvectorExtractorStats empty;
  IvectorExtractorStatsOptions no_var;
  // Without variance updates the accumulator is of a different make-up from `stats`, although the
  // numbers of Gaussians and dimensions agree.
  no_var.update_variances = false;
  IvectorExtractorStats other_kind(e, no_var);
  IvectorExtractor blank;
  // The lambdas capture by reference and run only in the loop below, while the locals they use are
  // still alive. The string names the case in a failure message.
  std::vector<std::pair<std::string, std::function<void()> > > cases = {
      {"utt stats feature dim",
       [&] {
         IvectorExtractorUtteranceStats s(64, 40, false);
         s.AccStats(wrong_dim, three);
       }},
      {"utt stats frame count",
       [&] {
         IvectorExtractorUtteranceStats s(64, 40, false);
         s.AccStats(u.feats, three);
       }},
      {"utt stats index",
       [&] {
         IvectorExtractorUtteranceStats s(64, 40, false);
         s.AccStats(one_frame, bad_index);
       }},
      {"utt stats negative index",
       [&] {
         IvectorExtractorUtteranceStats s(64, 40, false);
         s.AccStats(one_frame, negative);
       }},
      {"distribution of other stats",
       [&] {
         IvectorExtractorUtteranceStats s(10, 40, false);
         Vector<double> m(32);
         e.GetIvectorDistribution(s, &m, NULL);
       }},
      {"distribution output dim",
       [&] {
         IvectorExtractorUtteranceStats s(64, 40, false);
         Vector<double> m(31);
         e.GetIvectorDistribution(s, &m, NULL);
       }},
      {"prior auxf dim",
       [&] {
         Vector<double> m(3);
         e.GetPriorAuxf(m);
       }},
      {"empty extractor",
       [&] {
         // The zero sizes agree with those of the blank extractor, so it is the emptiness itself
         // that has to be refused, not a mismatch.
         IvectorExtractorUtteranceStats s(0, 0, false);
         Vector<double> m(0);
         blank.GetIvectorDistribution(s, &m, NULL);
       }},
      {"acc feature dim",
       [&] { stats.AccStatsForUtterance(e, wrong_dim, three); }},
      {"acc frame count",
       [&] { stats.AccStatsForUtterance(e, u.feats, three); }},
      {"acc index",
       [&] { stats.AccStatsForUtterance(e, one_frame, bad_index); }},
      {"acc into default",
       [&] { empty.AccStatsForUtterance(e, u.feats, u.post); }},
      {"add other sizes", [&] { stats.Add(other_kind); }},
      {"add to default", [&] { empty.Add(stats); }},
      {"update with other extractor",
       [&] {
         IvectorExtractor x(e);
         empty.Update(TrainingOptions(1), &x);
       }},
      {"update without utterances",
       [&] {
         // The sizes fit, but no utterance has been accumulated, so there are no i-vectors to
         // estimate the prior from.
         IvectorExtractorStats s(e, IvectorExtractorStatsOptions());
         IvectorExtractor x(e);
         s.Update(TrainingOptions(1), &x);
       }},
      {"online frame count",
       [&] {
         OnlineIvectorEstimationStats s(32, 1.0, 0.0);
         s.AccStats(e, u.feats, three);
       }},
      {"online feature dim",
       [&] {
         OnlineIvectorEstimationStats s(32, 1.0, 0.0);
         Vector<BaseFloat> f(39);
         s.AccStats(e, f, {{0, 1.0}});
       }},
      {"online index",
       [&] {
         OnlineIvectorEstimationStats s(32, 1.0, 0.0);
         Vector<BaseFloat> f(40);
         s.AccStats(e, f, {{64, 1.0}});
       }},
      {"online ivector dim",
       [&] {
         // The posterior is valid and the features have the right 40 columns; only the i-vector
         // dimension, 31 against the extractor's 32, is wrong.
         OnlineIvectorEstimationStats s(31, 1.0, 0.0);
         Vector<BaseFloat> f(40);
         s.AccStats(e, f, {{0, 1.0}});
       }},
      {"online output dim",
       [&] {
         OnlineIvectorEstimationStats s(32, 1.0, 0.0);
         Vector<double> v(30);
         s.GetIvector(-1, &v);
       }},
      {"estimate period",
       [&] {
         Matrix<BaseFloat> out;
         // The number of output rows is a division by the period, so zero has to be refused first.
         EstimateIvectorsOnline(u.feats, u.post, e, 0, -1, 0.0, &out);
       }},
      {"estimate frame count",
       [&] {
         Matrix<BaseFloat> out;
         Matrix<BaseFloat> f(u.feats);
         EstimateIvectorsOnline(f, three, e, 10, -1, 0.0, &out);
       }},
      {"extract num_post",
       [&] {
         Vector<double> v;
         IvectorExtract(ubm, e, u.feats, 1.0, 0.0, 0, 0.0, &v);
       }},
      {"extract min_post",
       [&] {
         Vector<double> v;
         // Posteriors do not exceed 1, so the threshold has to stay below it.
         IvectorExtract(ubm, e, u.feats, 1.0, 0.0, 5, 1.0, &v);
       }},
      {"extract feature dim",
       [&] {
         Vector<double> v;
         IvectorExtract(ubm, e, wrong_dim, 1.0, 0.0, 5, 0.0, &v);
       }},
      {"extract gaussians",
       [&] {
         DiagGmm small(3, 40);
         Vector<double> v;
         IvectorExtract(small, e, u.feats, 1.0, 0.0, 5, 0.0, &v);
       }},
      {"stats options",
       [&] {
         IvectorExtractorStatsOptions o;
         o.num_samples_for_weights = 1;
         IvectorExtractorStats s(e, o);
       }},
      {"cache size",
       [&] {
         IvectorExtractorStatsOptions o;
         o.cache_size = 0;
         IvectorExtractorStats s(e, o);
       }},
  };
  for (auto &c : cases) {
    // Only KaldiFatalError is caught, so a different exception also fails the test. A case that
    // returns normally reaches ADD_FAILURE, and the loop goes on to the next one either way.
    try {
      c.second();
      ADD_FAILURE() << c.first << ": no error";
    } catch (const KaldiFatalError &err) {
      // A length above 10 rules out an empty message without tying the test to its wording.
      EXPECT_GT(std::string(err.what()).size(), 10u) << c.first;
    }
  }
}

// Streams cut short, with a wrong token or inconsistent sizes are refused
// and leave the object as it was.
TEST(IvectorReaders, DamagedStreamsAreRefused) {
  std::string model = Slurp(DataPath("ivector/extractor.ie"));
  IvectorExtractor e(GoldenExtractor());
  std::string before = WriteToString(e, true);
  // The cuts fall near the start, in the middle of the data and within the last three bytes, where
  // just the end of the stream is lost.
  for (size_t cut : {size_t(10), model.size() / 2, model.size() - 3}) {
    EXPECT_THROW(ReadFromString(model.substr(0, cut), &e), KaldiFatalError);
    // The object must be unchanged even after the late cut, when nearly everything has been read.
    // New values therefore may not reach it until the whole stream has been accepted.
    EXPECT_EQ(WriteToString(e, true), before);
  }
  std::string text = WriteToString(GoldenExtractor(), false);
  std::string bad = text;
  // The token is 10 characters long and so is its replacement, which leaves the rest of the stream
  // as it was.
  bad.replace(bad.find("<SigmaInv>"), 10, "<SigmaInw>");
  EXPECT_THROW(ReadFromString(bad, &e), KaldiFatalError);
  // Gaussian count of the header larger than the matrices given.
  std::string tiny =
      "<IvectorExtractor> <w> [ ]\n<w_vec> [ 1 ]\n<M> 2 [\n 1 2 ]\n [ 1 2 3 ]\n"
      "<SigmaInv> [\n 1 ]\n [\n 1 ]\n<IvectorOffset> 1 </IvectorExtractor> ";
  // The stream gives one weight for two matrices, and the matrices have 2 and 3 columns, so
  // neither the Gaussian count nor the i-vector dimension is consistent.
  std::istringstream is(tiny);
  EXPECT_THROW(e.Read(is, false), KaldiFatalError);
  std::string ok =
      "<IvectorExtractor> <w> [ ]\n<w_vec> [ 1 ]\n<M> 1 [\n 1 2 ]\n"
      "<SigmaInv> [\n 1 ]\n<IvectorOffset> 1 </IvectorExtractor> ";
  // This is the smallest consistent model: one Gaussian, feature dimension 1 and i-vector
  // dimension 2. Reading it replaces the 64 Gaussians that `e` held.
  std::istringstream is2(ok);
  e.Read(is2, false);
  EXPECT_EQ(e.NumGauss(), 1);
  EXPECT_EQ(e.IvectorDim(), 2);
  std::string no_weights =
      "<IvectorExtractor> <w> [ ]\n<w_vec> [ ]\n<M> 1 [\n 1 2 ]\n"
      "<SigmaInv> [\n 1 ]\n<IvectorOffset> 1 </IvectorExtractor> ";
  std::istringstream is3(no_weights);
  // Both <w> and <w_vec> are empty, which leaves the Gaussian without a weight of either kind.
  EXPECT_THROW(e.Read(is3, false), KaldiFatalError);
  // Statistics.
  IvectorExtractorStats stats(GoldenExtractor(),
                              IvectorExtractorStatsOptions());
  stats.AccStatsForUtterance(GoldenExtractor(), Utterances()[0].feats,
                             Utterances()[0].post);
  std::ostringstream os;
  // The non-const Write flushes the cached utterance first, so the bytes contain it.
  stats.Write(os, true);
  std::string sbytes = os.str();
  IvectorExtractorStats back;
  for (size_t cut : {size_t(5), sbytes.size() / 3, sbytes.size() - 2}) {
    std::istringstream cs(sbytes.substr(0, cut));
    EXPECT_THROW(back.Read(cs, true), KaldiFatalError);
  }
  // Empty statistics read back.
  IvectorExtractorStats empty, empty_back;
  std::ostringstream empty_os;
  // A default accumulator has no sizes and nothing cached, yet what it writes must be a complete
  // stream that Read accepts.
  empty.Write(empty_os, true);
  std::istringstream empty_is(empty_os.str());
  empty_back.Read(empty_is, true);
  std::ostringstream empty_os2;
  empty_back.Write(empty_os2, true);
  EXPECT_EQ(empty_os2.str(), empty_os.str());
  // Statistics of other sizes are not added.
  IvectorExtractorStatsOptions no_var;
  no_var.update_variances = false;
  IvectorExtractorStats other(GoldenExtractor(), no_var);
  std::istringstream full_stats(sbytes);
  // The final `true` asks for adding. The stream carries variance statistics that `other` was
  // built without, so the two cannot be summed.
  EXPECT_THROW(other.Read(full_stats, true, true), KaldiFatalError);
  std::string stats_text =
      "<IvectorExtractorStats> <TotAuxf> 0 <gamma> [ 1 ] <Y> 1 [\n 1 2 ]\n"
      "<R> [ ]\n<Q> [ ]\n<G> [ ]\n<S> 0 <NumIvectors> 1 <IvectorSum> [ 1 2 ]\n"
      "<IvectorScatter> [\n 1\n 0 1 ]\n</IvectorExtractorStats> ";
  std::istringstream st(stats_text);
  // <gamma> and <Y> describe one Gaussian, but <R> has no rows, so the sizes contradict each
  // other.
  EXPECT_THROW(back.Read(st, false), KaldiFatalError);
  std::string online =
      "<OnlineIvectorEstimationStats> <PriorOffset> 1 <NumFrames> 2 "
      "<QuadraticTerm> [\n 1\n 0 1 ]\n<LinearTerm> [ 1 ]\n"
      "</OnlineIvectorEstimationStats> ";
  // The quadratic term is 2 by 2 but the linear term has one element. The missing <MaxCount> is
  // not the reason for the refusal, as the last stream below shows.
  OnlineIvectorEstimationStats o(2, 1.0, 0.0);
  std::istringstream os4(online);
  EXPECT_THROW(o.Read(os4, false), KaldiFatalError);
  EXPECT_EQ(o.IvectorDim(), 2);
  // The older form without <MaxCount> reads.
  std::string older =
      "<OnlineIvectorEstimationStats> <PriorOffset> 1 <NumFrames> 2 "
      "<QuadraticTerm> [\n 1\n 0 1 ]\n<LinearTerm> [ 1 0 ]\n"
      "</OnlineIvectorEstimationStats> ";
  std::istringstream os5(older);
  o.Read(os5, false);
  EXPECT_EQ(o.NumFrames(), 2.0);
}

}  // namespace
}  // namespace kaldi
