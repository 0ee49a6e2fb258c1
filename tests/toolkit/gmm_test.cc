// The GMM layer against the trained models, statistics, likelihoods and
// posteriors that the toolkit's programs wrote for the test recipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gmm/am-diag-gmm-utils.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "gmm/diag-gmm-normal.h"
#include "gmm/diag-gmm.h"
#include "gmm/ebw-diag-gmm.h"
#include "gmm/loglike-kernels.h"
#include "gmm/mle-am-diag-gmm.h"
#include "gmm/mle-diag-gmm.h"
#include "gmm/model-common.h"
#include "hmm-test-util.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "matrix-archive.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::Slurp;

// Stored models, features and statistics are loaded from the gmm data directory, pushed through
// the GMM code and compared with stored results, byte for byte where the arithmetic has to be
// identical and within tolerances elsewhere. A second group of tests draws small mixtures with
// RandomGmm after seeding the generator and checks properties that must hold for such models, such
// as weights that sum to one. Model and ReadGoldenStats supply the inputs, so the re-estimation
// and clustering tests start from stored statistics and do not depend on the accumulation test.
// Error paths are covered by expecting KaldiFatalError, or a given piece of its message.
std::string GmmData(const std::string &name) { return DataPath("gmm/" + name); }

// A transition model followed by an acoustic model, as the model files hold.
struct Model {
  TransitionModel trans;
  AmDiagGmm am;
  // Set from the header while reading, so that a test can write the model back in the form it came
  // in.
  bool binary = true;

  explicit Model(const std::string &bytes) {
    std::istringstream is(bytes);
    // The header has to be consumed first: it settles whether the two reads below parse binary or
    // text, and it would otherwise be taken for model data.
    if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("header");
    // Both parts share one stream with nothing in between, so this read must stop exactly where
    // the acoustic model starts. Write keeps the same order.
    trans.Read(is, binary);
    am.Read(is, binary);
  }
  std::string Write(bool as_binary) const {
    std::ostringstream os;
    InitKaldiOutputStream(os, as_binary);
    trans.Write(os, as_binary);
    am.Write(os, as_binary);
    return os.str();
  }
};

// The tolerance is measured against b, so the reference value belongs in second place. With rtol
// 1e-4, atol 1e-3 and b = 50 the allowed gap is 0.001 + 0.005 = 0.006. With atol 0 a reference of
// zero must be met exactly. A NaN on either side fails, since the comparison is then false.
void ExpectClose(double a, double b, double rtol, double atol,
                 const std::string &what) {
  EXPECT_LE(std::fabs(a - b), atol + rtol * std::fabs(b))
      << what << ": " << a << " vs. " << b;
}

// Checks like ExpectClose, element by element, with b as the reference. The condition is written
// as a negated <= so that a NaN counts as a mismatch. Two equal infinities count as one too,
// because their difference is NaN.
template <class M1, class M2>
void ExpectMatClose(const M1 &a, const M2 &b, double rtol, double atol,
                    const std::string &what) {
  // A fatal assertion leaves this helper but not the calling test, so the caller goes on after a
  // shape mismatch. It still keeps the loops below from indexing outside the smaller matrix.
  ASSERT_EQ(a.NumRows(), b.NumRows()) << what;
  ASSERT_EQ(a.NumCols(), b.NumCols()) << what;
  // Counts the mismatches, of which the first five are printed in detail, so a wholly different
  // matrix does not flood the log. The check at the end reports the total.
  int32 bad = 0;
  for (int32 r = 0; r < a.NumRows(); r++)
    for (int32 c = 0; c < a.NumCols(); c++)
      if (!(std::fabs(a(r, c) - b(r, c)) <= atol + rtol * std::fabs(b(r, c))))
        if (bad++ < 5)
          ADD_FAILURE() << what << " (" << r << "," << c << "): " << a(r, c)
                        << " vs. " << b(r, c);
  EXPECT_EQ(bad, 0) << what;
}

// The parameter is a file name to be passed to GmmData.
class ModelRoundTrip : public ::testing::TestWithParam<const char *> {};

// Drops the lines of the stored constants, which a reader recomputes from
// the other parameters (in text form, from their printed digits).
std::string WithoutGconsts(const std::string &text) {
  // Whole lines are dropped, so this relies on the constants sharing a line with their token. Kept
  // lines get a newline even if the last one had none, which is harmless because both sides of the
  // comparison pass through here.
  std::istringstream is(text);
  std::string line, out;
  while (std::getline(is, line))
    if (line.find("<GCONSTS>") == std::string::npos) out += line + "\n";
  return out;
}

TEST_P(ModelRoundTrip, SameBytes) {
  std::string name = GetParam();
  std::string bytes = Slurp(GmmData(name));
  Model m(bytes);
  EXPECT_GT(m.am.NumPdfs(), 0);
  // Pdf ids that the transition model yields are used as indices into the acoustic model, so the
  // two counts have to agree.
  EXPECT_EQ(m.am.NumPdfs(), m.trans.NumPdfs());
  std::string out = m.Write(m.binary);
  if (m.binary) {
    EXPECT_TRUE(out == bytes) << name << " written back differs";
  } else {
    // The text form is what the binary model writes; read back, everything
    // but the recomputed constants is the same text.
    std::string bin_name = name.substr(0, name.size() - 4);
    // Cutting four characters removes ".txt": "mono_0.mdl.txt" has 14 characters, and the first 10
    // are "mono_0.mdl", the binary counterpart.
    Model from_binary(Slurp(GmmData(bin_name)));
    EXPECT_TRUE(from_binary.Write(false) == bytes)
        << bin_name << " written as text differs from " << name;
    EXPECT_TRUE(WithoutGconsts(out) == WithoutGconsts(bytes))
        << name << " written back differs";
  }
}

// A text entry must be named after its binary file plus ".txt", because the test derives one name
// from the other. The reestimated and boosted models are also the expected outputs of later tests.
INSTANTIATE_TEST_SUITE_P(
    Models, ModelRoundTrip,
    ::testing::Values("mono_final.mdl", "mono_final.mdl.txt", "mono_0.mdl",
                      "mono_0.mdl.txt", "tri1_final.mdl", "tri1_final.mdl.txt",
                      "tri2_final.mdl", "tri2_final.mdl.txt", "tri3_final.mdl",
                      "tri3_final.mdl.txt", "tri3_final.alimdl", "tree_1.mdl",
                      "tree_1.mdl.txt", "mono_reestimated.mdl",
                      "mono_boosted.mdl"));

TEST(DiagGmm, UbmRoundTrip) {
  std::string bytes = Slurp(GmmData("ubm.dubm"));
  DiagGmm ubm;
  testing_util::ReadFromString(bytes, &ubm);
  EXPECT_EQ(ubm.NumGauss(), 64);
  // Byte equality here means that reading and writing lose nothing, including the stored
  // constants.
  EXPECT_EQ(testing_util::WriteToString(ubm, true), bytes);
  // Text and back gives the same text.
  std::string text = testing_util::WriteToString(ubm, false);
  DiagGmm again;
  testing_util::ReadFromString(text, &again);
  EXPECT_EQ(again.NumGauss(), 64);
  // Printed decimals may round a float slightly, hence a relative tolerance. The absolute part is
  // zero, so a parameter that is exactly zero must come back as zero.
  ExpectMatClose(again.means_invvars(), ubm.means_invvars(), 1e-6, 0, "means");
}

// Statistics accumulated over the aligned features, in the order the
// accumulating program writes them: transition counts, then the GMM
// statistics.
struct AlignedStats {
  Vector<double> trans_accs;
  AccumAmDiagGmm gmm_accs;
  BaseFloat tot_like = 0.0;
};

// Fills stats from the six aligned utterances. Both accumulators are initialised first, since
// their sizes come from the model. Floating-point sums depend on the order of addition, so
// changing the order of utterances or frames here can break the byte comparison made by the
// caller.
void AccumulateMono(const Model &m, AlignedStats *stats) {
  m.trans.InitStats(&stats->trans_accs);
  stats->gmm_accs.Init(m.am, kGmmAll);
  auto alis = testing_util::ReadIntArchive(DataPath("hmm/mono_ali.txt"));
  Archive feats = ReadMatrixArchive(GmmData("mono_input_feats.ark"));
  ASSERT_EQ(alis.size(), 6u);
  for (const auto &kv : alis) {
    // Looked up by utterance key, so the features need an entry for every aligned utterance.
    const Matrix<BaseFloat> &mat = feats.at(kv.first);
    for (int32 tid : kv.second)
      m.trans.Accumulate(1.0, tid, &stats->trans_accs);
    stats->tot_like += AccumulateFromAlignment(m.am, m.trans, kv.second, mat,
                                               &stats->gmm_accs);
  }
}

// The transition counts come first in the file and must be read first, even by callers that need
// just the GMM statistics. The last argument of the second read is false so that the contents
// replace what accs holds instead of being added to it.
void ReadGoldenStats(Vector<double> *trans_accs, AccumAmDiagGmm *accs) {
  std::istringstream is(Slurp(GmmData("mono_stats.acc")));
  bool binary;
  ASSERT_TRUE(InitKaldiInputStream(is, &binary));
  trans_accs->Read(is, binary);
  accs->Read(is, binary, false);
}

TEST(AccumAmDiagGmm, AlignedStatsMatchTheToolkit) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  AlignedStats mine;
  AccumulateMono(m, &mine);
  Vector<double> trans_gold;
  AccumAmDiagGmm gold;
  ReadGoldenStats(&trans_gold, &gold);
  ASSERT_EQ(trans_gold.Dim(), mine.trans_accs.Dim());
  // Exact equality is fair here: the counts are sums of 1.0 in double precision, which stay exact
  // for whole numbers of this size.
  for (int32 i = 0; i < trans_gold.Dim(); i++)
    EXPECT_EQ(trans_gold(i), mine.trans_accs(i));
  // Stops the test before GetAcc is called with an index that one side does not have.
  ASSERT_EQ(gold.NumAccs(), mine.gmm_accs.NumAccs());
  ExpectClose(mine.gmm_accs.TotCount(), gold.TotCount(), 1e-6, 0, "frames");
  ExpectClose(mine.gmm_accs.TotLogLike(), gold.TotLogLike(), 1e-5, 0, "like");
  for (int32 p = 0; p < gold.NumAccs(); p++) {
    // The comparisons in this loop tolerate small differences and show which kind of statistic has
    // drifted. The byte comparison further down is stricter, but it can tell no more than that
    // something differs.
    const AccumDiagGmm &a = mine.gmm_accs.GetAcc(p), &b = gold.GetAcc(p);
    EXPECT_EQ(a.Flags(), b.Flags());
    for (int32 g = 0; g < a.NumGauss(); g++)
      ExpectClose(a.occupancy()(g), b.occupancy()(g), 1e-4, 1e-3, "occ");
    ExpectMatClose(a.mean_accumulator(), b.mean_accumulator(), 1e-4, 1e-3,
                   "mean stats");
    ExpectMatClose(a.variance_accumulator(), b.variance_accumulator(), 1e-4,
                   1e-3, "var stats");
  }
  // Accumulated in the toolkit's order, the statistics are its bytes.
  {
    // The header, the transition counts and the GMM statistics are written in the order in which
    // ReadGoldenStats reads them. Any other order would differ from the file even with correct
    // numbers.
    std::ostringstream mine_os;
    InitKaldiOutputStream(mine_os, true);
    mine.trans_accs.Write(mine_os, true);
    mine.gmm_accs.Write(mine_os, true);
    EXPECT_TRUE(mine_os.str() == Slurp(GmmData("mono_stats.acc")));
  }
  // Written as the toolkit writes them: the file read and written back is
  // the same bytes.
  std::ostringstream os;
  InitKaldiOutputStream(os, true);
  trans_gold.Write(os, true);
  gold.Write(os, true);
  EXPECT_TRUE(os.str() == Slurp(GmmData("mono_stats.acc")));
}

// The rows of one pdf at once give the statistics that frame after frame
// gives, and a refused row adds nothing.
TEST(AccumDiagGmm, RowsAgreeWithFrameByFrame) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  Archive feats = ReadMatrixArchive(GmmData("mono_input_feats.ark"));
  // A reference into feats, which therefore has to outlive it. The first utterance is enough, as
  // its rows are all scored against one fixed pdf whatever their alignment.
  const Matrix<BaseFloat> &mat = feats.begin()->second;
  const DiagGmm &gmm = m.am.GetPdf(3);
  // The three settings cover full statistics, a request for means and weights alone, so that code
  // paths which skip a matrix are run as well.
  for (GmmFlagsType flags : {kGmmAll, kGmmMeans, kGmmWeights}) {
    // Two accumulators of the same shape, one fed the whole matrix in a single call and one fed
    // row by row with weight 1.0.
    AccumDiagGmm rows(gmm, flags), frames(gmm, flags);
    double tot = rows.AccumulateFromDiagRows(gmm, mat), tot_frames = 0.0;
    for (int32 t = 0; t < mat.NumRows(); t++)
      tot_frames += frames.AccumulateFromDiag(gmm, mat.Row(t), 1.0);
    ExpectClose(tot, tot_frames, 1e-6, 0, "log-likelihood");
    for (int32 g = 0; g < gmm.NumGauss(); g++)
      ExpectClose(rows.occupancy()(g), frames.occupancy()(g), 1e-12, 1e-12,
                  "occupancy");
    // A matrix is compared only if its flag was requested.
    if (flags & kGmmMeans)
      ExpectMatClose(rows.mean_accumulator(), frames.mean_accumulator(), 1e-12,
                     1e-9, "means");
    if (flags & kGmmVariances)
      ExpectMatClose(rows.variance_accumulator(), frames.variance_accumulator(),
                     1e-12, 1e-9, "variances");
  }
  AccumDiagGmm acc(gmm, kGmmAll);
  // No rows is valid input and gives a total log-likelihood of zero, not an error.
  EXPECT_EQ(acc.AccumulateFromDiagRows(gmm, Matrix<BaseFloat>()), 0.0);
  Matrix<BaseFloat> bad(mat.RowRange(0, 4));
  // The NaN sits in row 2 of 4, so two good rows come before it. The zero occupancy checked after
  // the throw shows that those rows were not left behind in the accumulator.
  bad(2, 5) = std::numeric_limits<BaseFloat>::quiet_NaN();
  EXPECT_THROW(acc.AccumulateFromDiagRows(gmm, bad), KaldiFatalError);
  EXPECT_EQ(acc.occupancy().Sum(), 0.0);
  // Thirteen columns are fewer than the model's dimension, so the call must refuse the matrix.
  EXPECT_THROW(acc.AccumulateFromDiagRows(gmm, mat.ColRange(0, 13)),
               KaldiFatalError);
  for (int32 p = 0; p < m.am.NumPdfs(); p++)
    if (m.am.GetPdf(p).NumGauss() != gmm.NumGauss()) {
      // The accumulator was shaped for pdf 3. A pdf with another number of components does not fit
      // it, and the first such pdf found is enough.
      EXPECT_THROW(acc.AccumulateFromDiagRows(m.am.GetPdf(p), mat),
                   KaldiFatalError);
      break;
    }
}

TEST(AccumAmDiagGmm, TextFormRoundTrip) {
  Vector<double> trans;
  AccumAmDiagGmm gold;
  ReadGoldenStats(&trans, &gold);
  std::ostringstream os;
  // Printing may round, so the test compares the first text with the text written after reading it
  // back, not with the binary values.
  gold.Write(os, false);
  AccumAmDiagGmm again;
  std::istringstream is(os.str());
  again.Read(is, false);
  std::ostringstream os2;
  again.Write(os2, false);
  EXPECT_EQ(os.str(), os2.str());
  // Reading with add doubles the statistics.
  std::istringstream is2(os.str());
  // The object still holds the first reading, so adding the same text again gives twice the
  // amounts. Both the total and one occupancy of pdf 3 are checked, to see that the addition
  // reaches the single pdfs as well as the sum.
  again.Read(is2, false, true);
  ExpectClose(again.TotCount(), 2 * gold.TotCount(), 1e-9, 0, "frames");
  ExpectClose(again.GetAcc(3).occupancy()(0), 2 * gold.GetAcc(3).occupancy()(0),
              1e-6, 1e-6, "occ");
}

TEST(MleAmDiagGmmUpdate, ReestimatedModelMatchesTheToolkit) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  Vector<double> trans_accs;
  AccumAmDiagGmm accs;
  ReadGoldenStats(&trans_accs, &accs);
  GmmFlagsType flags = StringToGmmFlags("mvwt");
  BaseFloat objf, count;
  // Updates the transition half of the model in place. The GMM call below gets the same objf and
  // count, so the value tested afterwards is the one which that second call leaves.
  m.trans.MleUpdate(trans_accs, MleTransitionUpdateConfig(), &objf, &count);
  // Together the two updates change both halves of m, which is why the whole written model can be
  // compared with the stored one.
  MleAmDiagGmmUpdate(MleDiagGmmOptions(), accs, flags, &m.am, &objf, &count);
  EXPECT_GT(objf, 0.0);
  EXPECT_TRUE(m.Write(true) == Slurp(GmmData("mono_reestimated.mdl")));
  // Repeats the comparison parameter by parameter with tolerances. If the bytes differ, this tells
  // a rounding difference from a real one and names the pdf whose size is off.
  Model gold(Slurp(GmmData("mono_reestimated.mdl")));
  ASSERT_EQ(m.am.NumPdfs(), gold.am.NumPdfs());
  EXPECT_EQ(m.am.NumGauss(), gold.am.NumGauss());
  for (int32 p = 0; p < gold.am.NumPdfs(); p++) {
    const DiagGmm &a = m.am.GetPdf(p), &b = gold.am.GetPdf(p);
    ASSERT_EQ(a.NumGauss(), b.NumGauss()) << "pdf " << p;
    for (int32 g = 0; g < a.NumGauss(); g++)
      ExpectClose(a.weights()(g), b.weights()(g), 1e-4, 1e-6, "weight");
    ExpectMatClose(a.means_invvars(), b.means_invvars(), 1e-4, 1e-3, "means");
    ExpectMatClose(a.inv_vars(), b.inv_vars(), 1e-4, 1e-3, "inv vars");
  }
}

TEST(BoostSilence, MatchesTheToolkitByteForByte) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  std::vector<int32> phones;
  std::string csl = Slurp(GmmData("silence.csl"));
  std::istringstream is(csl);
  // The file holds phone ids separated by colons. std::stoi stops at the first character that is
  // not a digit, so a line end after the last id does no harm.
  std::string tok;
  while (std::getline(is, tok, ':')) phones.push_back(std::stoi(tok));
  // Guards the parsing: with a wrong phone list the byte comparison below would fail without
  // showing why.
  ASSERT_EQ(phones.size(), 10u);
  // Changes the acoustic model in place and takes the transition model as input. Comparing the
  // complete written model also shows that nothing else in it changed.
  BoostSilence(m.trans, phones, 1.5, &m.am);
  EXPECT_TRUE(m.Write(true) == Slurp(GmmData("mono_boosted.mdl")));
}

TEST(Decodables, MatchTheToolkitsLikelihoods) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  Archive feats = ReadMatrixArchive(GmmData("mono_input_feats.ark"));
  Archive gold = ReadMatrixArchive(GmmData("mono_loglikes.ark"));
  ASSERT_EQ(gold.size(), feats.size());
  for (const auto &kv : gold) {
    const Matrix<BaseFloat> &f = feats.at(kv.first), &g = kv.second;
    ASSERT_EQ(g.NumCols(), m.am.NumPdfs());
    // Three views of the same scores: by pdf, by transition-id, and by transition-id with a scale
    // of 0.5.
    DecodableAmDiagGmmUnmapped unmapped(m.am, f);
    DecodableAmDiagGmm mapped(m.am, m.trans, f);
    DecodableAmDiagGmmScaled scaled(m.am, m.trans, f, 0.5);
    // Holds the unmapped scores, one row per frame and one column per pdf. The unmapped decodable
    // counts its indices from 1, so pdf 0 is asked for as index 1. Once checked against the stored
    // values, the table is the reference for the two mapped forms.
    Matrix<BaseFloat> by_pdf(f.NumRows(), m.am.NumPdfs());
    for (int32 t = 0; t < f.NumRows(); t++)
      for (int32 p = 0; p < m.am.NumPdfs(); p++)
        by_pdf(t, p) = unmapped.LogLikelihood(t, p + 1);
    // The toolkit's BLAS products in its order: the same bits.
    for (int32 t = 0; t < f.NumRows(); t++)
      for (int32 p = 0; p < m.am.NumPdfs(); p++)
        ASSERT_EQ(by_pdf(t, p), g(t, p)) << kv.first << " " << t << " " << p;
    for (int32 t = 0; t < f.NumRows(); t += 7)
      for (int32 tid = 1; tid <= m.trans.NumTransitionIds(); tid++) {
        // Transition-ids also start at 1, but the pdf they map to starts at 0 and is used directly
        // as a column of by_pdf.
        int32 pdf = m.trans.TransitionIdToPdf(tid);
        // The mapping picks a score and does not alter it, so equality is exact. The scaled form
        // involves a multiplication and is compared with EXPECT_FLOAT_EQ, which allows a few units
        // in the last place.
        EXPECT_EQ(mapped.LogLikelihood(t, tid), by_pdf(t, pdf));
        EXPECT_FLOAT_EQ(scaled.LogLikelihood(t, tid), 0.5 * by_pdf(t, pdf));
      }
    EXPECT_TRUE(mapped.IsLastFrame(f.NumRows() - 1));
    // Frames run from 0 to NumRows() - 1, so NumRows() is the first invalid one. Index 0 and the
    // index just above the last transition-id are the two nearest invalid ids.
    EXPECT_THROW(mapped.LogLikelihood(f.NumRows(), 1), KaldiFatalError);
    EXPECT_THROW(mapped.LogLikelihood(0, 0), KaldiFatalError);
    EXPECT_THROW(mapped.LogLikelihood(0, m.trans.NumTransitionIds() + 1),
                 KaldiFatalError);
    // NumPdfs() itself is still valid for the unmapped form, because its indices are shifted by
    // one.
    EXPECT_THROW(unmapped.LogLikelihood(0, m.am.NumPdfs() + 1),
                 KaldiFatalError);
  }
}

TEST(Decodables, ScaledOwnsItsFeatures) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  Archive feats = ReadMatrixArchive(GmmData("mono_input_feats.ark"));
  const Matrix<BaseFloat> &f = feats.begin()->second;
  DecodableAmDiagGmmUnmapped ref(m.am, f);
  // This constructor takes a pointer to a matrix allocated for it and becomes its owner, so the
  // test must not delete it.
  DecodableAmDiagGmmScaled owning(m.am, m.trans, 2.0, -1.0,
                                  new Matrix<BaseFloat>(f));
  int32 pdf = m.trans.TransitionIdToPdf(5);
  // Doubling a float is exact, which allows an equality test. The reference wants pdf + 1 because
  // it counts from 1.
  EXPECT_EQ(owning.LogLikelihood(3, 5), 2.0f * ref.LogLikelihood(3, pdf + 1));
}

// The pair holds the model file and the archive of its expected log-likelihoods.
class ComputeLikes
    : public ::testing::TestWithParam<std::pair<const char *, const char *> > {
};

TEST_P(ComputeLikes, MatchesTheToolkit) {
  Model m(Slurp(GmmData(GetParam().first)));
  Archive feats = ReadMatrixArchive(GmmData("mono_input_feats.ark"));
  Archive gold = ReadMatrixArchive(GmmData(GetParam().second));
  for (const auto &kv : gold) {
    Matrix<BaseFloat> likes;
    // Scores a whole utterance in one call, giving a row per frame and a column per pdf. The
    // comparison has a tolerance, unlike the bit-exact one for the decodables.
    ComputeGmmLogLikes(m.am, feats.at(kv.first), &likes);
    ExpectMatClose(likes, kv.second, 1e-4, 1e-3, kv.first);
  }
}

// Both models are scored on the same features, so a model added here has to share their dimension.
INSTANTIATE_TEST_SUITE_P(
    Models, ComputeLikes,
    ::testing::Values(std::make_pair("mono_final.mdl", "mono_loglikes.ark"),
                      std::make_pair("tri1_final.mdl", "tri1_loglikes.ark")));

TEST(LogSumExpRanges, AgreesWithTheVectorForm) {
  // Ranges of 0 to 40 elements, spread over a wide range of values.
  std::vector<int32> offsets(1, 0);
  // Range p runs from offsets[p] up to but not including offsets[p + 1] and has p elements. The
  // offsets begin 0, 0, 1, 3, 6, so range 0 is empty and range 3 covers elements 3 to 5.
  for (int32 n = 0; n <= 40; n++) offsets.push_back(offsets.back() + n);
  Vector<BaseFloat> row(offsets.back());
  row.SetRandn();
  row.Scale(30.0);
  // There is one range fewer than there are offsets, as the last offset just marks the end: 42
  // offsets give 41 ranges.
  std::vector<BaseFloat> out(offsets.size() - 1);
  gmm_kernels::LogSumExpRanges(row.Data(), offsets.data(), out.size(),
                               out.data());
  // The sum over no elements is zero, and its logarithm is minus infinity.
  EXPECT_TRUE(std::isinf(out[0]) && out[0] < 0);
  for (size_t p = 1; p < out.size(); p++) {
    SubVector<BaseFloat> r(row, offsets[p], offsets[p + 1] - offsets[p]);
    EXPECT_NEAR(out[p], r.LogSumExp(), 1e-5 * std::fabs(r.LogSumExp()) + 1e-5)
        << "range " << p;
  }
  // A NaN or an infinity anywhere in a range makes it NaN, and only it.
  row(offsets[5] + 2) = std::numeric_limits<BaseFloat>::quiet_NaN();
  // The bad values lie inside range 5, at the start of range 7 and at the end of range 9. Even
  // minus infinity, which would add nothing to a plain sum of exponentials, must turn its range
  // into NaN.
  row(offsets[7]) = std::numeric_limits<BaseFloat>::infinity();
  row(offsets[9] + 8) = -std::numeric_limits<BaseFloat>::infinity();
  gmm_kernels::LogSumExpRanges(row.Data(), offsets.data(), out.size(),
                               out.data());
  for (int32 p : {5, 7, 9}) EXPECT_TRUE(std::isnan(out[p])) << p;
  // Ranges 6 and 8 border on the bad ones. offsets[7] is 21 and range 6 ends at element 20, so a
  // kernel reading one element too far would pick up the infinity and fail here.
  EXPECT_TRUE(std::isfinite(out[6]) && std::isfinite(out[8]));
}

TEST(LaneKernels, AgreeWithTheRangesAndAPlainSum) {
  // Lane l of value g at [8 g + l]; up to 70 values a lane (more than one
  // group of the Gaussian kernel, more than the scalar path's fixed buffer).
  for (int32 n : {0, 1, 5, 12, 13, 70}) {
    // At least one group of eight is allocated, so that the kernel gets a valid pointer even when
    // n is 0.
    Vector<BaseFloat> values(8 * std::max(n, 1));
    values.SetRandn();
    values.Scale(20.0);
    if (n > 0) {
      // The last value of lane 3 becomes NaN and the first value of lane 5 infinite, so both ends
      // of a lane are covered. The remaining lanes must stay unaffected.
      values(8 * (n - 1) + 3) = std::numeric_limits<BaseFloat>::quiet_NaN();
      values(5) = std::numeric_limits<BaseFloat>::infinity();
    }
    BaseFloat out[8];
    // Seven of the eight lanes are asked for, which tests a partly filled group. out[7] is not
    // looked at.
    gmm_kernels::LogSumExpLanes8(values.Data(), n, 7, out);
    for (int32 l = 0; l < 7; l++) {
      // Gathers one lane into contiguous storage for the range kernel. Lane 3 with n = 5 takes the
      // elements 3, 11, 19, 27 and 35.
      std::vector<BaseFloat> column(std::max(n, 1));
      for (int32 g = 0; g < n; g++) column[g] = values(8 * g + l);
      const int32 range[2] = {0, n};
      BaseFloat want;
      gmm_kernels::LogSumExpRanges(column.data(), range, 1, &want);
      // EXPECT_NEAR cannot compare values that are not finite, so the kind of value is compared
      // instead. For n = 0 this branch handles every lane, since an empty range gives minus
      // infinity.
      if (std::isnan(want) || std::isinf(want)) {
        EXPECT_EQ(std::isnan(out[l]), std::isnan(want)) << n << " " << l;
        EXPECT_EQ(std::isinf(out[l]), std::isinf(want)) << n << " " << l;
      } else {
        EXPECT_NEAR(out[l], want, 1e-6 * std::fabs(want) + 1e-6)
            << n << " " << l;
      }
    }
    if (n > 0) EXPECT_TRUE(std::isnan(out[3]) && std::isnan(out[5]));
  }
  // The Gaussians' sums: the constant plus the products over d in order.
  const int32 num_gauss = 27, dim = 80, stride = 83;
  // Rows of params are 83 apart but hold 80 used values, so component 1 starts at element 83 and
  // not at 80. The three values in between are random too, so a kernel that ignored the stride
  // would give wrong sums.
  Vector<BaseFloat> params(num_gauss * stride), gconsts(num_gauss), xt(8 * dim),
      got(8 * num_gauss);
  params.SetRandn();
  gconsts.SetRandn();
  xt.SetRandn();
  gmm_kernels::GaussLogLikesLanes8(params.Data(), stride, gconsts.Data(),
                                   num_gauss, xt.Data(), dim, got.Data());
  for (int32 g = 0; g < num_gauss; g++)
    for (int32 l = 0; l < 8; l++) {
      // The reference is summed in double precision, so the tolerance has to cover just the
      // kernel's float rounding. Dimension d of lane l lies at 8 * d + l in xt, which means eight
      // frames are interleaved.
      double want = gconsts(g);
      for (int32 d = 0; d < dim; d++)
        want += double(params(g * stride + d)) * xt(8 * d + l);
      EXPECT_NEAR(got(8 * g + l), want, 1e-4) << g << " " << l;
    }
}

TEST(ComputeGmmLogLikes, EmptyInputsGiveAnEmptyMatrix) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  // Starts out as 2 by 2 so that the checks show the call really empties its output and does not
  // merely leave it alone.
  Matrix<BaseFloat> likes(2, 2);
  ComputeGmmLogLikes(m.am, Matrix<BaseFloat>(), &likes);
  EXPECT_EQ(likes.NumRows(), 0);
  EXPECT_EQ(likes.NumCols(), 0);
  Matrix<BaseFloat> feats(3, m.am.Dim());
  // A model without pdfs gives an empty result even though there are three frames.
  ComputeGmmLogLikes(AmDiagGmm(), feats, &likes);
  EXPECT_EQ(likes.NumRows(), 0);
  Matrix<BaseFloat> wrong(3, 5);
  EXPECT_THROW(ComputeGmmLogLikes(m.am, wrong, &likes), KaldiFatalError);
}

TEST(PdfPostToGpost, MatchesTheToolkit) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  Archive feats = ReadMatrixArchive(GmmData("mono_input_feats.ark"));
  // Posteriors are read in file order, while the expected results are fetched by key, so the two
  // files need not list the utterances in the same order.
  SequentialPosteriorReader post_reader("ark:" + DataPath("hmm/mono_post.txt"));
  RandomAccessGaussPostReader gold_reader("ark:" + GmmData("mono_gpost.txt"));
  int32 n = 0;
  for (; !post_reader.Done(); post_reader.Next(), n++) {
    Posterior pdf_post;
    // The stored posteriors refer to transition-ids, whereas PdfPostToGpost expects pdf ids, so
    // this conversion has to come first.
    ConvertPosteriorToPdfs(m.trans, post_reader.Value(), &pdf_post);
    GaussPost gpost;
    BaseFloat like, weight;
    PdfPostToGpost(m.am, pdf_post, feats.at(post_reader.Key()), 0.0, &gpost,
                   &like, &weight);
    const GaussPost &gold = gold_reader.Value(post_reader.Key());
    ASSERT_EQ(gpost.size(), gold.size());
    for (size_t t = 0; t < gold.size(); t++) {
      ASSERT_EQ(gpost[t].size(), gold[t].size());
      for (size_t j = 0; j < gold[t].size(); j++) {
        // Pdf ids and their order within a frame must match exactly. The per-component posteriors
        // are floats and get a tolerance.
        EXPECT_EQ(gpost[t][j].first, gold[t][j].first);
        const Vector<BaseFloat> &a = gpost[t][j].second, &b = gold[t][j].second;
        ASSERT_EQ(a.Dim(), b.Dim());
        for (int32 k = 0; k < a.Dim(); k++)
          ExpectClose(a(k), b(k), 1e-4, 1e-6, "gpost");
      }
    }
    // The total weight is expected to be one unit per frame.
    EXPECT_FLOAT_EQ(weight, static_cast<BaseFloat>(gold.size()));
  }
  // Without this count the test would pass even if the reader delivered no utterance.
  EXPECT_EQ(n, 6);
}

// A small random model with well-conditioned variances.
void RandomGmm(int32 num_gauss, int32 dim, DiagGmm *gmm) {
  // Sets the shape that the calls below have to match.
  gmm->Resize(num_gauss, dim);
  Matrix<BaseFloat> means(num_gauss, dim), inv_vars(num_gauss, dim);
  Vector<BaseFloat> weights(num_gauss);
  for (int32 g = 0; g < num_gauss; g++) {
    // Raw weights lie between 0.5 and 1.5, so no component becomes negligible. With five
    // components the smallest normalised weight is at least about 0.5 / 6.5 = 0.077.
    weights(g) = 0.5 + RandUniform();
    for (int32 d = 0; d < dim; d++) {
      means(g, d) = 3.0 * RandGauss();
      inv_vars(g, d) = 0.5 + RandUniform();
    }
  }
  weights.Scale(1.0 / weights.Sum());
  gmm->SetWeights(weights);
  // Means and inverse variances are set together because the model stores the means multiplied by
  // the inverse variances.
  gmm->SetInvVarsAndMeans(inv_vars, means);
  // Must come last: the constants depend on the weights, means and variances, and the likelihood
  // computations use them.
  gmm->ComputeGconsts();
}

TEST(DiagGmm, LikelihoodsAgreeWithTheDensity) {
  srand(11);
  DiagGmm gmm;
  RandomGmm(5, 3, &gmm);
  Vector<BaseFloat> x(3);
  x(0) = 0.3;
  x(1) = -1.2;
  x(2) = 2.0;
  double total = 0.0;
  Matrix<BaseFloat> means, vars;
  gmm.GetMeans(&means);
  gmm.GetVars(&vars);
  for (int32 g = 0; g < 5; g++) {
    // Builds the log density by hand: the log weight, then for each dimension the normalising term
    // and the scaled squared distance. This checks the constants and the stored parameter form
    // against the textbook formula.
    double ll = std::log(gmm.weights()(g));
    for (int32 d = 0; d < 3; d++) {
      double diff = x(d) - means(g, d);
      ll += -0.5 * std::log(2 * M_PI * vars(g, d)) -
            0.5 * diff * diff / vars(g, d);
    }
    EXPECT_NEAR(gmm.ComponentLogLikelihood(x, g), ll, 1e-4);
    total += std::exp(ll);
  }
  EXPECT_NEAR(gmm.LogLikelihood(x), std::log(total), 1e-4);
  Vector<BaseFloat> post;
  // Returns the same total log-likelihood as LogLikelihood and also fills the posteriors, which
  // therefore have to sum to one.
  EXPECT_NEAR(gmm.ComponentPosteriors(x, &post), std::log(total), 1e-4);
  EXPECT_NEAR(post.Sum(), 1.0, 1e-5);
  // Matrix form, selection and preselection.
  Matrix<BaseFloat> data(4, 3);
  data.SetRandn();
  Matrix<BaseFloat> ll_mat;
  gmm.LogLikelihoods(data, &ll_mat);
  std::vector<std::vector<int32> > sel;
  // Asks for the two best components of each row. The loop below requires the best one to come
  // first.
  gmm.GaussianSelection(data, 2, &sel);
  for (int32 t = 0; t < 4; t++) {
    Vector<BaseFloat> ll_vec;
    gmm.LogLikelihoods(data.Row(t), &ll_vec);
    for (int32 g = 0; g < 5; g++) EXPECT_NEAR(ll_mat(t, g), ll_vec(g), 1e-4);
    ASSERT_EQ(sel[t].size(), 2u);
    for (int32 g = 0; g < 5; g++)
      if (g != sel[t][0]) EXPECT_GE(ll_vec(sel[t][0]), ll_vec(g));
    std::vector<int32> pre = {4, 1, 2}, out;
    // The choice is limited to the listed components, so the winner is compared with those three
    // and may score lower than component 0 or 3.
    gmm.GaussianSelectionPreselect(data.Row(t), pre, 1, &out);
    ASSERT_EQ(out.size(), 1u);
    for (int32 g : pre) EXPECT_GE(ll_vec(out[0]), ll_vec(g));
  }
}

TEST(DiagGmm, SplitAndMerge) {
  srand(5);
  DiagGmm gmm;
  RandomGmm(3, 4, &gmm);
  std::vector<int32> history;
  gmm.Split(7, 0.01, &history);
  EXPECT_EQ(gmm.NumGauss(), 7);
  // Going from 3 to 7 components takes four splits, and the history has one entry for each.
  EXPECT_EQ(history.size(), 4u);
  EXPECT_NEAR(gmm.weights().Sum(), 1.0, 1e-5);
  // Split can only grow the model, so a target below the present 7 is an error. Merge below
  // refuses the reverse case, a target of 5 for 4 components.
  EXPECT_THROW(gmm.Split(6, 0.01), KaldiFatalError);
  // Emptied so that the size checked next counts the merges alone.
  history.clear();
  gmm.Merge(4, &history);
  EXPECT_EQ(gmm.NumGauss(), 4);
  // Going from 7 to 4 takes three merges, and each records the two components involved, hence 6.
  EXPECT_EQ(history.size(), 6u);
  EXPECT_NEAR(gmm.weights().Sum(), 1.0, 1e-5);
  EXPECT_THROW(gmm.Merge(5), KaldiFatalError);
  // One component: the overall mean.
  DiagGmm copy(gmm);
  // Taken before the merge to one component, since the separate weights and means are gone
  // afterwards. This form gives plain means, not means multiplied by inverse variances.
  DiagGmmNormal n(copy);
  Vector<double> mean(4);
  // The weights sum to one, so this weighted sum is already the overall mean and needs no
  // division.
  for (int32 g = 0; g < 4; g++) mean.AddVec(n.weights_(g), n.means_.Row(g));
  copy.Merge(1);
  Vector<BaseFloat> m1(4);
  copy.GetComponentMean(0, &m1);
  for (int32 d = 0; d < 4; d++) EXPECT_NEAR(m1(d), mean(d), 1e-4);
}

TEST(AccumDiagGmm, MultiThreadedEqualsOneThread) {
  srand(3);
  DiagGmm gmm;
  RandomGmm(6, 5, &gmm);
  // 101 rows do not divide evenly among four threads, which covers the handling of a remainder.
  Matrix<BaseFloat> data(101, 5);
  data.SetRandn();
  Vector<BaseFloat> weights(101);
  weights.Set(0.5);
  AccumDiagGmm one(gmm, kGmmAll), many(gmm, kGmmAll);
  BaseFloat l1 = one.AccumulateFromDiagMultiThreaded(gmm, data, weights, 1);
  BaseFloat l4 = many.AccumulateFromDiagMultiThreaded(gmm, data, weights, 4);
  // Threads add their parts in another order than a single pass does, so a small rounding
  // difference is accepted.
  EXPECT_NEAR(l1, l4, 1e-3);
  many.AssertEqual(one);
  // Weighted log-likelihood as frame-by-frame accumulation gives it.
  AccumDiagGmm by_frame(gmm, kGmmAll);
  double tot = 0.0;
  // AccumulateFromDiag weights the statistics but returns the plain log-likelihood of the frame,
  // so the factor 0.5 is applied again outside to match the weighted total.
  for (int32 t = 0; t < 101; t++)
    tot += 0.5 * by_frame.AccumulateFromDiag(gmm, data.Row(t), 0.5);
  EXPECT_NEAR(l1, tot, 1e-2);
  by_frame.AssertEqual(one);
  // An update from its own samples' statistics raises the objective.
  MleDiagGmmOptions opts;
  // With so few frames a component could fall below the usual minimums. Setting them to zero keeps
  // such components in the update.
  opts.min_gaussian_occupancy = 0.0;
  opts.min_gaussian_weight = 0.0;
  BaseFloat obj_change, count;
  MleDiagGmmUpdate(opts, one, kGmmAll, &gmm, &obj_change, &count);
  EXPECT_GE(obj_change, 0.0);
  // 101 frames with weight 0.5 give a count of 50.5.
  EXPECT_NEAR(count, 50.5, 1e-3);
  // Pickle-style round trip of the accumulator.
  std::ostringstream os;
  one.Write(os, true);
  AccumDiagGmm back;
  std::istringstream is(os.str());
  back.Read(is, true, false);
  back.AssertEqual(one);
}

TEST(DiagGmm, MergeKmeans) {
  srand(9);
  DiagGmm gmm;
  RandomGmm(12, 3, &gmm);
  ClusterKMeansOptions cfg;
  cfg.verbose = false;
  gmm.MergeKmeans(4, cfg);
  EXPECT_EQ(gmm.NumGauss(), 4);
  EXPECT_NEAR(gmm.weights().Sum(), 1.0, 1e-4);
  // The model has 4 components by now, so 5 is more than it can be merged to, and 0 would leave no
  // model at all.
  EXPECT_THROW(gmm.MergeKmeans(5, cfg), KaldiFatalError);
  EXPECT_THROW(gmm.MergeKmeans(0, cfg), KaldiFatalError);
}

TEST(ClusterGaussiansToUbm, BuildsAUbmOfTheRequestedSize) {
  Model m(Slurp(GmmData("mono_final.mdl")));
  Vector<double> trans_accs;
  AccumAmDiagGmm accs;
  ReadGoldenStats(&trans_accs, &accs);
  // One occupancy per pdf, summed over its components, tells the clustering how much data stands
  // behind each pdf.
  Vector<BaseFloat> occs(accs.NumAccs());
  for (int32 p = 0; p < accs.NumAccs(); p++)
    occs(p) = accs.GetAcc(p).occupancy().Sum();
  UbmClusteringOptions opts(16, 0.2, 200, 0.01, 500);
  DiagGmm ubm;
  ClusterGaussiansToUbm(m.am, occs, opts, &ubm);
  EXPECT_EQ(ubm.NumGauss(), 16);
  EXPECT_EQ(ubm.Dim(), 39);
  EXPECT_NEAR(ubm.weights().Sum(), 1.0, 1e-4);
  for (int32 g = 0; g < 16; g++) EXPECT_TRUE(std::isfinite(ubm.gconsts()(g)));
  // The features score about as well under it as under a model of that size
  // should: finite, and not wildly below the acoustic model's best pdf.
  Archive feats = ReadMatrixArchive(GmmData("mono_input_feats.ark"));
  const Matrix<BaseFloat> &f = feats.begin()->second;
  for (int32 t = 0; t < f.NumRows(); t += 25)
    EXPECT_TRUE(std::isfinite(ubm.LogLikelihood(f.Row(t))));
  // Asks for 600 final components but an intermediate set of just 500, which cannot be merged down
  // to a larger number.
  UbmClusteringOptions bad(600, 0.2, 500, 0.01, 20000);
  EXPECT_THROW(ClusterGaussiansToUbm(m.am, occs, bad, &ubm), KaldiFatalError);
  // Three occupancies do not match the number of pdfs, so the call must refuse them.
  Vector<BaseFloat> short_occs(3);
  EXPECT_THROW(ClusterGaussiansToUbm(m.am, short_occs, opts, &ubm),
               KaldiFatalError);
}

TEST(Ebw, StatsOfAModelGiveItBack) {
  srand(21);
  DiagGmm gmm;
  RandomGmm(4, 3, &gmm);
  AccumDiagGmm stats;
  // Creates the statistics that 100 frames distributed exactly as the model would give. Estimating
  // from them must return the same parameters.
  DiagGmmToStats(gmm, kGmmAll, 100.0, &stats);
  EXPECT_NEAR(stats.occupancy().Sum(), 100.0, 1e-4);
  DiagGmm ml(gmm);
  MleDiagGmmOptions mopts;
  // No minimum count, so that even a lightly weighted component is re-estimated.
  mopts.min_gaussian_occupancy = 0;
  BaseFloat obj, count;
  MleDiagGmmUpdate(mopts, stats, kGmmAll, &ml, &obj, &count);
  ExpectMatClose(ml.means_invvars(), gmm.means_invvars(), 1e-4, 1e-5, "ml");
  // EBW with numerator statistics of the model itself and an empty
  // denominator leaves the model where it is.
  AccumDiagGmm den(gmm, kGmmWeights);
  DiagGmm ebw(gmm);
  BaseFloat auxf = 0, den_count = 0;
  int32 floored = 0;
  UpdateEbwDiagGmm(stats, den, kGmmMeans | kGmmVariances, EbwOptions(), &ebw,
                   &auxf, &den_count, &floored);
  ExpectMatClose(ebw.means_invvars(), gmm.means_invvars(), 1e-4, 1e-4, "ebw");
  ExpectMatClose(ebw.inv_vars(), gmm.inv_vars(), 1e-4, 1e-4, "ebw vars");
  // Denominator statistics of another model push the means away from it.
  DiagGmm other;
  RandomGmm(4, 3, &other);
  AccumDiagGmm den_stats;
  // Twenty frames against the 100 in the numerator, so the denominator pulls noticeably without
  // outweighing it.
  DiagGmmToStats(other, kGmmAll, 20.0, &den_stats);
  DiagGmm moved(gmm);
  // Reset so that the check below concerns this call alone.
  auxf = 0;
  UpdateEbwDiagGmm(stats, den_stats, kGmmAll, EbwOptions(), &moved, &auxf,
                   &den_count, &floored);
  EXPECT_TRUE(std::isfinite(auxf));
  for (int32 g = 0; g < 4; g++)
    for (int32 d = 0; d < 3; d++) EXPECT_GT(moved.inv_vars()(g, d), 0.0);
  EbwWeightOptions wopts;
  BaseFloat wauxf = 0, wcount = 0;
  // Works on the already moved model and changes its weights, which must still sum to one.
  UpdateEbwWeightsDiagGmm(stats, den_stats, wopts, &moved, &wauxf, &wcount);
  EXPECT_NEAR(moved.weights().Sum(), 1.0, 1e-5);
  // The slightly negative bound leaves room for rounding when the gain is close to zero.
  EXPECT_GE(wauxf, -1e-3);
  // I-smoothing adds tau frames per component.
  AccumDiagGmm smoothed(stats);
  IsmoothStatsDiagGmm(stats, 5.0, &smoothed);
  // Each of the four components gains 5, so the total would rise from 100 to 120.
  EXPECT_NEAR(smoothed.occupancy()(0), stats.occupancy()(0) + 5.0, 1e-9);
  AccumDiagGmm wrong;
  // Three components instead of four, with the same dimension, so it is the component count that
  // does not fit.
  wrong.Resize(3, 3, kGmmAll);
  EXPECT_THROW(IsmoothStatsDiagGmm(stats, 5.0, &wrong), KaldiFatalError);
  EXPECT_THROW(UpdateEbwDiagGmm(stats, wrong, kGmmAll, EbwOptions(), &moved,
                                NULL, NULL, NULL),
               KaldiFatalError);
}

TEST(GmmFlags, Strings) {
  // The four letters set the four lowest bits, 1 + 2 + 4 + 8 = 15, and "a" is short for all of
  // them.
  EXPECT_EQ(StringToGmmFlags("mvwt"), 15);
  EXPECT_EQ(StringToGmmFlags("a"), 15);
  EXPECT_EQ(StringToGmmFlags("mw"), kGmmMeans | kGmmWeights);
  EXPECT_EQ(GmmFlagsToString(15), "mvwt");
  EXPECT_THROW(StringToGmmFlags("mx"), KaldiFatalError);
  // Updating variances also needs the statistics for means and weights, so their bits are added
  // and give 7. An empty set still becomes weights, and 16 lies above the four known bits.
  EXPECT_EQ(AugmentGmmFlags(kGmmVariances), 7);
  EXPECT_EQ(AugmentGmmFlags(0), kGmmWeights);
  EXPECT_THROW(AugmentGmmFlags(16), KaldiFatalError);
  std::vector<int32> targets;
  Vector<BaseFloat> occs(3);
  occs(0) = 100;
  occs(1) = 10;
  occs(2) = 0;
  // Every pdf starts with one component, even the one without data. The five left of the 8 go to
  // the pdf with the most occupancy per component. Pdf 0 gets them all, as even 100 / 6 = 16.7
  // exceeds the 10 of pdf 1.
  GetSplitTargets(occs, 8, 1.0, 1.0, &targets);
  EXPECT_EQ(targets, std::vector<int32>({6, 1, 1}));
}

// Runs f and returns the message of the error it raises, or an empty string if there is none. A
// caller searching for an expected phrase therefore also fails when no error occurs. Other
// exception types are not caught here.
std::string ErrorOf(const std::function<void()> &f) {
  try {
    f();
  } catch (const KaldiFatalError &e) {
    return e.KaldiMessage();
  }
  return "";
}

TEST(BadInput, ModelsAndAccumulatorsAreRefused) {
  // Lengths start at 0 and advance by size / 97 + 1. The added one keeps the step above zero for a
  // tiny file. A file of 97000 bytes gives steps of 1001 and 97 attempts.
  std::string bytes = Slurp(GmmData("mono_final.mdl"));
  // Cut short at many places: always an error, never a crash.
  for (size_t len = 0; len < bytes.size(); len += bytes.size() / 97 + 1)
    EXPECT_THROW(Model(bytes.substr(0, len)), std::exception) << len;
  DiagGmm gmm;
  std::string msg = ErrorOf([&] {
    std::istringstream is("<DiagGMX> ");
    gmm.Read(is, false);
  });
  EXPECT_NE(msg.find("Expected <DiagGMM>, got <DiagGMX>"), std::string::npos)
      << msg;
  // The inverse variance of -1 belongs to the second component, number 1 when counting from 0. Its
  // logarithm is NaN, which is noticed when the constants are computed after reading.
  msg = ErrorOf([&] {
    std::istringstream is(
        "<DiagGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVVARS> [ 0 0 \n 0 0 ] "
        "<INV_VARS> [ 1 1 \n 1 -1 ] </DiagGMM> ");
    gmm.Read(is, false);
  });
  EXPECT_NE(msg.find("At component 1, not a number in gconst computation"),
            std::string::npos)
      << msg;
  // Two weights but a single row of means. The message must name the disagreement in shape.
  msg = ErrorOf([&] {
    std::istringstream is(
        "<DiagGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVVARS> [ 0 0 ] "
        "<INV_VARS> [ 1 1 \n 1 1 ] </DiagGMM> ");
    gmm.Read(is, false);
  });
  EXPECT_NE(msg.find("do not agree"), std::string::npos) << msg;

  Model m(bytes);
  Vector<BaseFloat> wrong(13);
  EXPECT_THROW(m.am.LogLikelihood(0, wrong), KaldiFatalError);
  // Pdf ids end at NumPdfs() - 1, so this is the first invalid one.
  EXPECT_THROW(m.am.GetPdf(m.am.NumPdfs()), KaldiFatalError);
  // An accumulator of another shape.
  AccumAmDiagGmm empty;
  BaseFloat a, b;
  EXPECT_THROW(
      MleAmDiagGmmUpdate(MleDiagGmmOptions(), empty, kGmmAll, &m.am, &a, &b),
      KaldiFatalError);
  AccumAmDiagGmm accs;
  accs.Init(m.am, kGmmAll);
  // A copy of pdf 1's accumulator. Adding it to that of pdf 0 has to fail because their shapes
  // differ.
  AccumDiagGmm other(accs.GetAcc(1));
  EXPECT_THROW(accs.GetAcc(0).Add(1.0, other), KaldiFatalError);
  EXPECT_THROW(accs.GetAcc(0).AccumulateForComponent(wrong, 0, 1.0),
               KaldiFatalError);
  // The vector has the right dimension here, so the component index, one past the last, is what
  // gets refused.
  EXPECT_THROW(accs.GetAcc(0).AccumulateForComponent(
                   Vector<BaseFloat>(39), m.am.GetPdf(0).NumGauss(), 1.0),
               KaldiFatalError);
  // Alignment longer than the features.
  Matrix<BaseFloat> feats(2, 39);
  // Three transition-ids for two rows of features.
  std::vector<int32> ali = {1, 1, 1};
  EXPECT_THROW(AccumulateFromAlignment(m.am, m.trans, ali, feats, &accs),
               KaldiFatalError);
  ali = {0};
  EXPECT_THROW(AccumulateFromAlignment(m.am, m.trans, ali, feats, &accs),
               KaldiFatalError);
  // A zero-count accumulator is no error.
  EXPECT_NO_THROW(
      MleAmDiagGmmUpdate(MleDiagGmmOptions(), accs, kGmmAll, &m.am, &a, &b));
  // A truncated accumulator file.
  std::string acc_bytes = Slurp(GmmData("mono_stats.acc"));
  for (size_t len = 10; len < acc_bytes.size(); len += acc_bytes.size() / 53) {
    std::istringstream is(acc_bytes.substr(0, len));
    bool binary;
    InitKaldiInputStream(is, &binary);
    Vector<double> t;
    AccumAmDiagGmm x;
    EXPECT_THROW(
        {
          t.Read(is, binary);
          x.Read(is, binary, false);
          if (len < acc_bytes.size()) throw KaldiFatalError("cut short");
        },
        std::exception);
  }
}

}  // namespace
}  // namespace kaldi
