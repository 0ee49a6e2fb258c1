// The feature-transform layer (affine statistics, fMLLR, LDA, MLLT and the
// per-utterance procedures) against the files the toolkit's programs wrote
// for the test recipe, and against the objective functions they optimise.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-math.h"
#include "feat/feature-functions.h"
#include "gmm/am-diag-gmm.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "matrix-archive.h"
#include "transform/cmvn.h"
#include "transform/compressed-transform-stats.h"
#include "transform/fmllr-diag-gmm.h"
#include "transform/lda-estimate.h"
#include "transform/mllt.h"
#include "transform/transform-common.h"
#include "transform/transform-procedures.h"
#include "util/const-integer-set.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

std::string TransformData(const std::string &name) {
  return DataPath("transform/" + name);
}

// Reads a transition model and the Gaussians behind it from one file. Tests construct their own
// copy, so nothing is shared between them.
struct Model {
  TransitionModel trans;
  AmDiagGmm am;
  explicit Model(const std::string &path) {
    std::istringstream is(Slurp(path));
    bool binary;
    // Sets the binary flag that both reads below need, and leaves the stream just after the
    // header. The transition model has to be read before the acoustic model, as that is their
    // order in the file.
    if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("header");
    trans.Read(is, binary);
    am.Read(is, binary);
  }
};

ConstIntegerSet<int32> SilencePhones() {
  std::vector<int32> phones;
  for (int32 p = 1; p <= 10; p++) phones.push_back(p);  // fst/silence.csl
  return ConstIntegerSet<int32>(phones);
}

// Maps each speaker to its utterances in file order. Speakers come out sorted by name, and one
// without utterances gets no entry, because the entry is made by the first push_back.
std::map<std::string, std::vector<std::string> > Spk2Utt() {
  std::map<std::string, std::vector<std::string> > ans;
  std::istringstream is(Slurp(TransformData("spk2utt")));
  std::string line;
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::string spk, utt;
    ls >> spk;
    while (ls >> utt) ans[spk].push_back(utt);
  }
  return ans;
}

// Gives the largest difference between two elements. It is used in the messages of failed
// comparisons, where a single number tells a rounding problem from a wrong result.
double MaxAbsDiff(const MatrixBase<BaseFloat> &a,
                  const MatrixBase<BaseFloat> &b) {
  EXPECT_EQ(a.NumRows(), b.NumRows());
  EXPECT_EQ(a.NumCols(), b.NumCols());
  double m = 0.0;
  for (int32 r = 0; r < a.NumRows(); r++)
    for (int32 c = 0; c < a.NumCols(); c++)
      m = std::max(m, static_cast<double>(std::fabs(a(r, c) - b(r, c))));
  return m;
}

bool AllClose(const MatrixBase<BaseFloat> &a, const MatrixBase<BaseFloat> &b,
              double rtol, double atol) {
  if (a.NumRows() != b.NumRows() || a.NumCols() != b.NumCols()) return false;
  for (int32 r = 0; r < a.NumRows(); r++)
    for (int32 c = 0; c < a.NumCols(); c++)
      if (std::fabs(a(r, c) - b(r, c)) > atol + rtol * std::fabs(b(r, c)))
        return false;
  return true;
}

// --- fMLLR against gmm-est-fmllr -----------------------------------------

TEST(FmllrGolden, PerSpeakerTransformsMatchGmmEstFmllr) {
  // Runs the whole estimation as the recipe does it: alignments become pdf posteriors, these
  // gather statistics per speaker, and the transform is solved from them. The matrix, the frame
  // count and the improvement are each compared with the toolkit's.
  Model model(DataPath("gmm/tri3_final.mdl"));
  Archive feats = ReadMatrixArchive(TransformData("lda_input_feats.txt"));
  Archive golden = ReadMatrixArchive(TransformData("tri3_fmllr.txt"));
  std::map<std::string, std::vector<int32> > ali;
  for (auto &kv : ReadIntArchive(TransformData("tri3_si_ali.txt")))
    ali[kv.first] = kv.second;
  ConstIntegerSet<int32> silence = SilencePhones();
  FmllrOptions opts;
  opts.min_count = 100;
  std::map<std::string, double> impr_per_frame = {{"spk01", 21.8087},
                                                  {"spk02", 21.7507}};
  // These are the frames outside silence, as the silence weight below is 0.0. Each counts fully,
  // so the count is compared for equality.
  std::map<std::string, double> frames = {{"spk01", 492}, {"spk02", 575}};
  for (auto &spk : Spk2Utt()) {
    // One accumulator for each speaker, filled over all of the speaker's utterances. It receives
    // the same options as the estimation, since the kind of update decides which statistics have
    // to be gathered.
    FmllrDiagGmmAccs accs(model.am.Dim(), opts);
    for (const std::string &utt : spk.second) {
      Posterior pdf_post;
      AlignmentToPdfPosterior(model.trans, ali.at(utt), silence, 0.0, false,
                              &pdf_post);
      FmllrAccumulateFromPdfPosterior(pdf_post, model.am, model.am,
                                      feats.at(utt), 0.0, false, &accs);
    }
    Matrix<BaseFloat> xform;
    BaseFloat impr, count;
    ComputeFmllrTransform(model.am.Dim(), opts, &accs, &xform, &impr, &count);
    EXPECT_TRUE(AllClose(xform, golden.at(spk.first), 1e-4, 1e-4))
        << spk.first << " max diff " << MaxAbsDiff(xform, golden.at(spk.first));
    EXPECT_EQ(count, frames[spk.first]);
    // The improvement is a sum over frames, and the golden figures are averages. For spk01 an
    // average of 21.8087 over 492 frames is a total of about 10730.
    EXPECT_NEAR(impr / count, impr_per_frame[spk.first], 1e-3);
    // The transformed features are transform-feats' output.
    Archive adapted = ReadMatrixArchive(TransformData("fmllr_feats.txt"));
    for (const std::string &utt : spk.second) {
      Matrix<BaseFloat> out;
      // The golden transform is applied here, not the one just estimated, so this checks the
      // application of a transform independently of how well the estimation did.
      ApplyTransformToFeatures(feats.at(utt), golden.at(spk.first), &out);
      EXPECT_TRUE(AllClose(out, adapted.at(utt), 1e-5, 1e-4)) << utt;
    }
  }
}

// The pass with two models takes its posteriors from one model and the statistics from the other.
// When both are the same model, the result has to agree with the single pass.
TEST(FmllrGolden, TwoModelPassWithOneModelMatchesOnePass) {
  Model model(DataPath("gmm/tri3_final.mdl"));
  Archive feats = ReadMatrixArchive(TransformData("lda_input_feats.txt"));
  // The alignment and the features are each the first entry of their archive, so the two files
  // have to begin with the same utterance.
  std::vector<int32> ali =
      ReadIntArchive(TransformData("tri3_si_ali.txt"))[0].second;
  const Matrix<BaseFloat> &utt_feats = feats.begin()->second;
  ConstIntegerSet<int32> silence = SilencePhones();
  Posterior pdf_post;
  AlignmentToPdfPosterior(model.trans, ali, silence, 0.0, false, &pdf_post);
  FmllrDiagGmmAccs one(model.am.Dim()), two(model.am.Dim());
  FmllrAccumulateFromPdfPosterior(pdf_post, model.am, model.am, utt_feats, 0.0,
                                  false, &one);
  FmllrAccumulateFromPdfPosterior(pdf_post, model.am, model.am, utt_feats, 0.0,
                                  true, &two);
  EXPECT_NEAR(one.beta_, two.beta_, 1e-3);
  EXPECT_TRUE(one.K_.ApproxEqual(two.K_, 1e-5));
}

// --- fMLLR oracles on synthetic statistics -------------------------------

// A random diagonal GMM and features drawn near it, with the statistics of
// the features transformed by a random affine map (so the optimum is far
// from the unit transform).
struct SyntheticFmllr {
  int32 dim = 5;
  DiagGmm gmm;
  FmllrDiagGmmAccs accs;
  // Four Gaussians of dimension 5. The literals repeat the value of dim and have to change
  // together with it.
  SyntheticFmllr() : gmm(4, 5), accs(5) {
    // A fixed seed gives each instance the same data. It also restarts the generator for whatever
    // a test draws afterwards, so those values are repeatable as well.
    srand(1234);
    Matrix<BaseFloat> means(4, dim), inv_vars(4, dim);
    means.SetRandn();
    for (int32 m = 0; m < 4; m++)
      for (int32 d = 0; d < dim; d++) inv_vars(m, d) = 0.5 + RandUniform();
    gmm.SetInvVarsAndMeans(inv_vars, means);
    Vector<BaseFloat> w(4);
    w.Set(0.25);
    gmm.SetWeights(w);
    // The constants depend on the weights, means and variances, so they are computed after all of
    // these are set and before any likelihood is asked for.
    gmm.ComputeGconsts();
    Matrix<BaseFloat> A(dim, dim);
    A.SetRandn();
    // A heavier diagonal makes a nearly singular A very unlikely. The map needs an inverse,
    // because undoing it is what the estimated transform has to do.
    A.AddToDiag(3.0);
    for (int32 t = 0; t < 400; t++) {
      Vector<BaseFloat> x(dim), y(dim);
      x.SetRandn();
      // Cycling through the means gives each of the four Gaussians 100 of the 400 frames, matching
      // the equal weights of 0.25.
      x.AddVec(1.0, means.Row(t % 4));
      // The model sees y = 0.5 A x + 0.3 instead of x, so both the linear part and the offset have
      // something to correct.
      y.AddMatVec(0.5, A, kNoTrans, x, 0.0);
      y.Add(0.3);
      accs.AccumulateForGmm(gmm, y, 1.0);
    }
    // The statistics of the latest frame are held back until another frame or this call commits
    // them. The tests read beta_, K_ and G_ directly and would otherwise miss the last of the 400
    // frames.
    accs.CommitSingleFrameStats();
  }
};

// Measures the auxiliary function before and after the update and compares the difference with the
// improvement that Update reports, for each kind of transform. The two are computed separately, so
// an error in either one shows.
TEST(FmllrOracle, UpdateImprovementIsTheAuxiliaryFunctionChange) {
  for (const char *type : {"full", "diag", "offset", "none"}) {
    SyntheticFmllr s;
    FmllrOptions opts;
    opts.update_type = type;
    opts.min_count = 10;
    Matrix<BaseFloat> xform;
    InitFmllr(s.dim, &xform);
    double before = FmllrAuxFuncDiagGmm(xform, s.accs);
    BaseFloat impr, count;
    s.accs.Update(opts, &xform, &impr, &count);
    double after = FmllrAuxFuncDiagGmm(xform, s.accs);
    // The 1 in the tolerance covers the type none, whose improvement is zero; a purely relative
    // bound would then demand an exact match.
    EXPECT_NEAR(impr, after - before, 1e-3 * (1 + std::fabs(impr))) << type;
    EXPECT_GE(impr, 0.0) << type;
    EXPECT_EQ(count, 400);
    if (std::string(type) != "none") {
      EXPECT_GT(impr, 1.0) << type;
    }
  }
}

TEST(FmllrOracle, GradientMatchesFiniteDifferences) {
  SyntheticFmllr s;
  // A point near the unit transform but not on it, so that no element of the gradient is tested
  // only at a special value. The small scale keeps the matrix close to the identity.
  Matrix<BaseFloat> xform(s.dim, s.dim + 1);
  xform.SetRandn();
  xform.Scale(0.1);
  for (int32 i = 0; i < s.dim; i++) xform(i, i) += 1.0;
  Matrix<BaseFloat> grad(s.dim, s.dim + 1);
  double f = FmllrAuxfGradient(xform, s.accs, &grad);
  // The differences are taken in double precision. A step of 1e-4 changes the function so little
  // that single-precision rounding of the perturbed matrix would spoil the quotient.
  Matrix<double> xd(xform);
  EXPECT_NEAR(f, FmllrAuxFuncDiagGmm(xd, s.accs), 1e-6 * std::fabs(f));
  double eps = 1e-4;
  for (int32 r = 0; r < s.dim; r++) {
    // The column index runs up to and including dim, so the offset column is checked along with
    // the linear part.
    for (int32 c = 0; c <= s.dim; c++) {
      Matrix<double> plus(xd), minus(xd);
      plus(r, c) += eps;
      minus(r, c) -= eps;
      double numeric = (FmllrAuxFuncDiagGmm(plus, s.accs) -
                        FmllrAuxFuncDiagGmm(minus, s.accs)) /
                       (2 * eps);
      EXPECT_NEAR(grad(r, c), numeric, 1e-3 * (1 + std::fabs(numeric)))
          << r << "," << c;
    }
  }
}

TEST(FmllrOracle, FullUpdateIsAStationaryPoint) {
  SyntheticFmllr s;
  Matrix<BaseFloat> xform;
  InitFmllr(s.dim, &xform);
  // Row-by-row ascent converges slowly on these statistics: many passes.
  ComputeFmllrMatrixDiagGmmFull(xform, s.accs, 400, &xform);
  Matrix<BaseFloat> grad(s.dim, s.dim + 1);
  FmllrAuxfGradient(xform, s.accs, &grad);
  // The gradient is a sum over frames, so the limit grows with the count: for 400 frames it is
  // 0.4.
  EXPECT_LT(grad.FrobeniusNorm(), 1e-3 * s.accs.beta_);
  // Applied to the statistics, the transform leaves nothing to gain.
  AffineXformStats moved(s.accs);
  // Turns the statistics into those of the already transformed features. If xform is optimal, the
  // best further transform is the unit one, so a new estimation should gain no more than 0.004 for
  // 400 frames.
  ApplyFeatureTransformToStats(xform, &moved);
  Matrix<BaseFloat> unit, again;
  InitFmllr(s.dim, &unit);
  again = unit;
  BaseFloat gain = ComputeFmllrMatrixDiagGmmFull(unit, moved, 40, &again);
  EXPECT_LT(std::fabs(gain), 1e-5 * s.accs.beta_);
  EXPECT_TRUE(again.ApproxEqual(unit, 1e-3));
}

TEST(FmllrOracle, InnerUpdateRefusesARowOutOfRange) {
  SpMatrix<double> inv_g(4);
  inv_g.SetUnit();
  Vector<double> k(4);
  Matrix<double> t(3, 4);
  t.SetUnit();
  // The transform has rows 0 to 2, so these are the values just outside on each side. The message
  // has to name the offending row and the number of rows.
  for (int32 row : {-1, 3}) {
    try {
      FmllrInnerUpdate(inv_g, k, 1.0, row, &t);
      FAIL() << "row " << row;
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find(std::to_string(row)),
                std::string::npos);
      EXPECT_NE(std::string(e.KaldiMessage()).find("3)"), std::string::npos);
    }
  }
}

TEST(FmllrOracle, UpdateRefusesBadInput) {
  SyntheticFmllr s;
  FmllrOptions opts;
  // Low enough that the 400 frames always suffice. Otherwise Update could return for lack of data
  // before reaching the checks this test is about.
  opts.min_count = 1;
  Matrix<BaseFloat> zero(s.dim, s.dim + 1);
  // A zero matrix has no finite log-determinant, so it cannot be the starting point of an update.
  EXPECT_THROW(s.accs.Update(opts, &zero, NULL, NULL), KaldiFatalError);
  Matrix<BaseFloat> unit;
  InitFmllr(s.dim, &unit);
  opts.update_type = "mystery";
  EXPECT_THROW(s.accs.Update(opts, &unit, NULL, NULL), KaldiFatalError);
  FmllrOptions diag_opts;
  diag_opts.update_type = "diag";
  // These statistics are gathered for a diagonal update and lack what a full one needs. The
  // accumulator is also empty, so the throw shows that the kind of update is checked before the
  // count.
  FmllrDiagGmmAccs diag_accs(s.dim, diag_opts);
  opts.update_type = "full";
  EXPECT_THROW(diag_accs.Update(opts, &unit, NULL, NULL), KaldiFatalError);
}

TEST(FmllrOracle, PreselectMatchesFullSelection) {
  SyntheticFmllr s;
  Vector<BaseFloat> x(s.dim);
  x.SetRandn();
  FmllrDiagGmmAccs a(s.dim), b(s.dim);
  BaseFloat la = a.AccumulateForGmm(s.gmm, x, 0.7);
  // Naming all four Gaussians leaves nothing out, so the likelihood and the statistics must equal
  // those of the ordinary call. Both accumulators are committed before the comparison, as each
  // still holds its only frame back.
  BaseFloat lb = b.AccumulateForGmmPreselect(s.gmm, {0, 1, 2, 3}, x, 0.7);
  EXPECT_NEAR(la, lb, 1e-4);
  a.CommitSingleFrameStats();
  b.CommitSingleFrameStats();
  EXPECT_TRUE(a.K_.ApproxEqual(b.K_, 1e-5));
  EXPECT_THROW(b.AccumulateForGmmPreselect(s.gmm, {0, 4}, x, 1.0),
               KaldiFatalError);
}

// Feeds the same frames once one at a time and once as a batch, with the batch given as sums
// already taken over the Gaussians. Both kinds of statistics, full and diagonal, are covered.
TEST(FmllrOracle, AccumulateFramesEqualsFrameByFrame) {
  SyntheticFmllr s;
  for (const char *type : {"full", "diag"}) {
    FmllrOptions opts;
    opts.update_type = type;
    FmllrDiagGmmAccs one(s.dim, opts), all(s.dim, opts);
    // A frame in hand before the batch is committed with it; a repeated
    // frame adds to the same frame's statistics frame by frame.
    Vector<BaseFloat> first(s.dim);
    first.SetRandn();
    one.AccumulateForGmm(s.gmm, first, 0.5);
    all.AccumulateForGmm(s.gmm, first, 0.5);
    const int32 frames = 300;  // more than one part of the batch
    Matrix<BaseFloat> x(frames, s.dim), a(frames, s.dim), b(frames, s.dim);
    Vector<double> counts(frames);
    x.SetRandn();
    x.Row(7).CopyFromVec(x.Row(6));
    for (int32 t = 0; t < frames; t++) {
      Vector<BaseFloat> post(s.gmm.NumGauss());
      s.gmm.ComponentPosteriors(x.Row(t), &post);
      // The posteriors are scaled by weights between 0 and 0.6, and every fifth frame gets 0. At t
      // = 13 the factor is 0.1 x 6 = 0.6, and at t = 10 it is 0. Frames without any count must
      // make no difference between the two routes.
      post.Scale(t % 5 == 0 ? 0.0 : 0.1 * (t % 7));
      one.AccumulateFromPosteriors(s.gmm, x.Row(t), post);
      counts(t) = post.Sum();
      // For each frame, a holds the posterior-weighted sum of means times inverse variances and b
      // that of the inverse variances. Together with the count these are all the batch call needs,
      // so it never sees the model.
      a.Row(t).AddMatVec(1.0, s.gmm.means_invvars(), kTrans, post, 0.0);
      b.Row(t).AddMatVec(1.0, s.gmm.inv_vars(), kTrans, post, 0.0);
    }
    all.AccumulateFrames(x, a, b, counts);
    // Only the frame-by-frame accumulator needs this call, as AccumulateFrames has already
    // committed its own.
    one.CommitSingleFrameStats();
    EXPECT_NEAR(all.beta_, one.beta_, 1e-9 * one.beta_) << type;
    EXPECT_TRUE(all.K_.ApproxEqual(one.K_, 1e-10)) << type;
    for (int32 i = 0; i < s.dim; i++)
      EXPECT_TRUE(Matrix<double>(all.G_[i]).ApproxEqual(
          Matrix<double>(one.G_[i]), 1e-10))
          << type << " G_" << i;
    // The batch has 300 frames but this argument has 10 rows. The second refusal is for an
    // accumulator built from options alone, which has no dimension yet.
    EXPECT_THROW(all.AccumulateFrames(x, a.RowRange(0, 10), b, counts),
                 KaldiFatalError);
    FmllrDiagGmmAccs uninitialized(opts);
    EXPECT_THROW(uninitialized.AccumulateFrames(x, a, b, counts),
                 KaldiFatalError);
  }
}

TEST(FmllrOracle, ModelTransformOfDiagonalTransformMatchesFeatureSide) {
  // With the model moved by the diagonal T = [D b], the auxiliary function
  // of W on the moved statistics is that of T after W on the original ones,
  // up to a constant: F(T o W) - F_model(W) is the same for every W.
  SyntheticFmllr s;
  Matrix<BaseFloat> t(s.dim, s.dim + 1);
  for (int32 i = 0; i < s.dim; i++) {
    // The scales run from 1.0 to 1.4 and the offsets from -0.1 to 0.1, so no two dimensions are
    // moved alike and a mix-up of rows would show.
    t(i, i) = 1.0 + 0.1 * i;
    t(i, s.dim) = 0.05 * i - 0.1;
  }
  AffineXformStats model_side(s.accs);
  ApplyModelTransformToStats(t, &model_side);
  std::vector<double> offsets;
  for (int32 trial = 0; trial < 3; trial++) {
    Matrix<BaseFloat> w(s.dim, s.dim + 1);
    w.SetRandn();
    w.Scale(0.2);
    for (int32 i = 0; i < s.dim; i++) w(i, i) += 1.0;
    Matrix<BaseFloat> composed(w);  // T o W: row i is d_i w_i + b_i e_d.
    for (int32 i = 0; i < s.dim; i++) {
      composed.Row(i).Scale(t(i, i));
      composed(i, s.dim) += t(i, s.dim);
    }
    // Only the differences between trials carry meaning. The first one fixes the unknown constant,
    // and the other two have to reproduce it for their own random W.
    offsets.push_back(FmllrAuxFuncDiagGmm(Matrix<double>(composed), s.accs) -
                      FmllrAuxFuncDiagGmm(Matrix<double>(w), model_side));
  }
  EXPECT_NEAR(offsets[1], offsets[0], 1e-6 * std::fabs(offsets[0]) + 1e-6);
  EXPECT_NEAR(offsets[2], offsets[0], 1e-6 * std::fabs(offsets[0]) + 1e-6);
  Matrix<BaseFloat> not_diagonal(t);
  not_diagonal(0, 1) = 0.5;
  // A model with diagonal covariances stays diagonal only under a diagonal transform, so a single
  // element off the diagonal has to be refused.
  EXPECT_THROW(ApplyModelTransformToStats(not_diagonal, &model_side),
               KaldiFatalError);
}

// --- AffineXformStats and the compressed form -----------------------------

std::string Written(const AffineXformStats &s, bool binary) {
  std::ostringstream os;
  os.precision(7);  // as the toolkit's text output streams
  s.Write(os, binary);
  return os.str();
}

TEST(AffineXformStats, WriteReadAddAndMismatch) {
  SyntheticFmllr s;
  for (bool binary : {true, false}) {
    std::string bytes = Written(s.accs, binary);
    AffineXformStats read;
    {
      std::istringstream is(bytes);
      read.Read(is, binary, false);
    }
    EXPECT_EQ(Written(read, binary), bytes);
    {
      std::istringstream is(bytes);
      // Reads the same bytes into the object that already holds them, this time adding, so every
      // statistic should double.
      read.Read(is, binary, true);
    }
    // The file stores K in single precision. The expected value goes through the same rounding
    // before it is doubled, and the comparison then tests the adding and not the loss of digits.
    Matrix<BaseFloat> k_single(s.accs.K_);
    Matrix<double> doubled(k_single);
    doubled.Scale(2.0);
    EXPECT_TRUE(read.K_.ApproxEqual(doubled, 1e-6));
    // Text keeps seven digits of the count.
    if (binary)
      EXPECT_DOUBLE_EQ(read.beta_, 2 * s.accs.beta_);
    else
      EXPECT_NEAR(read.beta_, 2 * s.accs.beta_, 1e-6 * s.accs.beta_);
    EXPECT_EQ(read.G_.size(), 5u);
    // Another size refuses to add and changes nothing.
    AffineXformStats other;
    other.Init(3, 3);
    std::string before = Written(read, binary);
    std::istringstream is(Written(other, binary));
    // The dimensions are compared before anything is added, and a read that fails midway must not
    // leave partial sums; the written form is compared to prove both.
    EXPECT_THROW(read.Read(is, binary, true), KaldiFatalError);
    EXPECT_EQ(Written(read, binary), before);
    // A stream cut short changes nothing.
    std::istringstream cut(bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(read.Read(cut, binary, false), KaldiFatalError);
    EXPECT_EQ(Written(read, binary), before);
  }
}

// Compression loses precision in G, but it is meant to keep the gradient at the unit transform,
// where estimation begins. The gradient is therefore held to 1e-3, while each G may be off by up
// to 2 percent in norm.
TEST(AffineXformStats, CompressionKeepsTheGradientAtTheUnitTransform) {
  SyntheticFmllr s;
  CompressedAffineXformStats c(s.accs);
  AffineXformStats back;
  c.CopyToAffineXformStats(&back);
  EXPECT_EQ(back.Dim(), s.dim);
  Matrix<BaseFloat> unit, g1(s.dim, s.dim + 1), g2(s.dim, s.dim + 1);
  InitFmllr(s.dim, &unit);
  FmllrAuxfGradient(unit, s.accs, &g1);
  FmllrAuxfGradient(unit, back, &g2);
  EXPECT_TRUE(g1.ApproxEqual(g2, 1e-3));
  for (int32 i = 0; i < s.dim; i++) {
    SpMatrix<double> diff(s.accs.G_[i]);
    diff.AddSp(-1.0, back.G_[i]);
    EXPECT_LT(diff.FrobeniusNorm(), 0.02 * s.accs.G_[i].FrobeniusNorm());
  }
  // Binary keeps the compressed bytes; text holds the decompressed values,
  // which compress again to nearly the same ones.
  for (bool binary : {true, false}) {
    std::ostringstream os;
    os.precision(7);
    c.Write(os, binary);
    CompressedAffineXformStats r;
    std::istringstream is(os.str());
    r.Read(is, binary);
    std::ostringstream os2;
    os2.precision(7);
    r.Write(os2, binary);
    if (binary) {
      EXPECT_EQ(os.str(), os2.str());
    }
    AffineXformStats again;
    r.CopyToAffineXformStats(&again);
    EXPECT_TRUE(again.K_.ApproxEqual(back.K_, 1e-4));
    for (int32 i = 0; i < s.dim; i++)
      EXPECT_TRUE(Matrix<double>(again.G_[i])
                      .ApproxEqual(Matrix<double>(back.G_[i]), 1e-3));
  }
  // Empty statistics keep their dimension only.
  AffineXformStats empty;
  empty.Init(3, 3);
  // With a count of zero there is nothing to scale the values by, so this case has to survive
  // compression and come back with its size.
  CompressedAffineXformStats ce(empty);
  AffineXformStats out;
  ce.CopyToAffineXformStats(&out);
  EXPECT_EQ(out.Dim(), 3);
  EXPECT_EQ(out.beta_, 0.0);
}

TEST(AffineXformStats, ComposeTransforms) {
  Matrix<BaseFloat> a(2, 4), b(3, 4), c;
  a.SetRandn();
  b.SetRandn();
  ASSERT_TRUE(ComposeTransforms(a, b, true, &c));
  ASSERT_EQ(c.NumRows(), 2);
  ASSERT_EQ(c.NumCols(), 4);
  // An affine b needs a last row 0 0 0 1 before the product is defined, so that the constant 1
  // appended to a feature vector is carried through. ComposeTransforms must give the same result
  // as this explicit form.
  Matrix<BaseFloat> b_ext(4, 4);
  b_ext.Range(0, 3, 0, 4).CopyFromMat(b);
  b_ext(3, 3) = 1.0;
  Matrix<BaseFloat> expected(2, 4);
  expected.AddMatMat(1.0, a, kNoTrans, b_ext, kNoTrans, 0.0);
  EXPECT_TRUE(c.ApproxEqual(expected, 1e-6));
  Matrix<BaseFloat> empty;
  // Two kinds of failure are told apart: an empty matrix makes the function return false, while
  // sizes that cannot be combined throw.
  EXPECT_FALSE(ComposeTransforms(a, empty, false, &c));
  Matrix<BaseFloat> bad(5, 5);
  EXPECT_THROW(ComposeTransforms(a, bad, false, &c), KaldiFatalError);
}

TEST(ApplyTransform, RefusesAWidthThatIsNeitherDNorDPlusOne) {
  // For features of dimension 4, a transform has 4 columns if it is linear and 5 if it is affine.
  // Six and seven columns fit neither.
  Matrix<BaseFloat> feats(3, 4), trans(2, 6), out;
  try {
    ApplyTransformToFeatures(feats, trans, &out);
    FAIL();
  } catch (const KaldiFatalError &e) {
    std::string msg = e.KaldiMessage();
    EXPECT_NE(msg.find("Transform matrix has bad dimension 2x6 versus feat "
                       "dim 4"),
              std::string::npos);
    EXPECT_NE(msg.find("b-is-affine"), std::string::npos);
  }
  Matrix<BaseFloat> wide(2, 7);
  EXPECT_THROW(ApplyTransformToFeatures(feats, wide, &out), KaldiFatalError);
}

// --- LDA against acc-lda and est-lda --------------------------------------

// apply-cmvn per utterance, then splice-feats with 4 frames each side.
Archive LdaInputSpliced() {
  // Rebuilds the input of the LDA from the plain features, so the tests need no stored copy of it.
  Archive mfcc = ReadMatrixArchive(TransformData("mfcc_recipe_conf.ark"));
  SequentialDoubleMatrixReader cmvn("ark:" +
                                    TransformData("cmvn_recipe_conf.ark"));
  std::map<std::string, Matrix<double> > stats;
  // The values are copied into a map because the reader moves on, and the features are then looked
  // up by utterance and not by position.
  for (; !cmvn.Done(); cmvn.Next()) stats[cmvn.Key()] = cmvn.Value();
  Archive out;
  for (auto &kv : mfcc) {
    Matrix<BaseFloat> feats(kv.second);
    ApplyCmvn(stats.at(kv.first), false, &feats);
    // Four frames on each side and the middle one make nine, so 13 coefficients become the 117
    // dimensions that the LDA tests expect. The flag false above leaves the variances alone and
    // subtracts only the mean.
    SpliceFrames(feats, 4, 4, &out[kv.first]);
  }
  return out;
}

TEST(LdaGolden, AccumulatedStatisticsMatchAccLda) {
  Model mono(DataPath("gmm/mono_final.mdl"));
  Archive feats = LdaInputSpliced();
  LdaEstimate lda;
  lda.Init(67, 117);
  ConstIntegerSet<int32> silence = SilencePhones();
  for (auto &kv : ReadIntArchive(DataPath("hmm/mono_ali.txt")))
    AccLdaFromAlignment(mono.trans, kv.second, feats.at(kv.first), silence, 0.0,
                        0.0, &lda);
  LdaEstimate golden;
  {
    std::istringstream is(Slurp(TransformData("lda.acc")));
    golden.Read(is, false, false);
  }
  EXPECT_EQ(golden.NumClasses(), 67);
  EXPECT_EQ(golden.Dim(), 117);
  EXPECT_NEAR(lda.TotCount(), golden.TotCount(), 1e-9);
  // Compared through the written form (single precision, the scatter
  // around the class means).
  std::ostringstream mine, theirs;
  mine.precision(7);  // as the toolkit's text output streams
  theirs.precision(7);
  lda.Write(mine, false);
  golden.Write(theirs, false);
  // Reading and writing the golden file must reproduce it exactly. Only then do differences in the
  // loop below come from the accumulation and not from the format.
  EXPECT_EQ(theirs.str(), Slurp(TransformData("lda.acc")));
  std::istringstream mi(mine.str()), ti(theirs.str());
  std::string a, b;
  int64 n = 0, differing = 0;
  // Walks both texts token by token. Equal tokens are accepted as they are, and the remaining ones
  // are compared as numbers, since a last digit may round differently.
  while (mi >> a && ti >> b) {
    n++;
    if (a == b) continue;
    double x = std::atof(a.c_str()), y = std::atof(b.c_str());
    if (std::fabs(x - y) > 1e-6 * std::fabs(y) + 1e-6) differing++;
  }
  // Guards against a loop that ends early and so finds no difference. The class sums alone hold 67
  // x 117 = 7839 numbers.
  EXPECT_GT(n, 7000);
  EXPECT_EQ(differing, 0);
}

TEST(LdaGolden, EstimateMatchesEstLdaUpToSign) {
  LdaEstimate lda;
  std::istringstream is(Slurp(TransformData("lda.acc")));
  lda.Read(is, false, false);
  LdaEstimateOptions opts;
  Matrix<BaseFloat> m, mfull;
  lda.Estimate(opts, &m, &mfull);
  Matrix<BaseFloat> golden, golden_full;
  testing_util::ReadFromString(Slurp(TransformData("lda.mat")), &golden);
  testing_util::ReadFromString(Slurp(TransformData("lda_full.mat")),
                               &golden_full);
  ASSERT_EQ(m.NumRows(), 40);
  ASSERT_EQ(m.NumCols(), 117);
  for (int32 r = 0; r < 40; r++) {
    Vector<BaseFloat> row(m.Row(r)), g(golden.Row(r));
    // A direction found by the decomposition may come out with either sign, and both are equally
    // valid. A row pointing the opposite way is turned round before its distance from the golden
    // row is taken.
    if (VecVec(row, g) < 0) row.Scale(-1.0);
    row.AddVec(-1.0, g);
    EXPECT_LT(row.Norm(2.0), 1e-3 * g.Norm(2.0)) << "row " << r;
  }
  ASSERT_EQ(mfull.NumRows(), 117);
  ASSERT_EQ(golden_full.NumRows(), 117);
  // 57 classes hold data, so the between-class scatter has rank 56: the
  // rows after it belong to zero singular values, which the SVD orders
  // as it likes.
  for (int32 r = 0; r < 56; r++) {
    Vector<BaseFloat> row(mfull.Row(r)), g(golden_full.Row(r));
    if (VecVec(row, g) < 0) row.Scale(-1.0);
    row.AddVec(-1.0, g);
    EXPECT_LT(row.Norm(2.0), 1e-3 * g.Norm(2.0)) << "full row " << r;
  }
  // A second Read with add sums; one of another size is refused.
  std::istringstream again(Slurp(TransformData("lda.acc")));
  double count = lda.TotCount();
  lda.Read(again, false, true);
  EXPECT_NEAR(lda.TotCount(), 2 * count, 1e-6 * count);
  LdaEstimate small;
  small.Init(3, 5);
  std::ostringstream os;
  small.Write(os, true);
  std::istringstream bad(os.str());
  try {
    lda.Read(bad, true, true);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage())
                  .find("LdaEstimate::Read, dimension or classes count "
                        "mismatch"),
              std::string::npos);
  }
  EXPECT_NEAR(lda.TotCount(), 2 * count, 1e-6 * count);
  // Means of 67 classes span at most 66 directions, so 67 are refused unless allow_large_dim is
  // set. With it set, 118 still fails because the features have only 117 dimensions.
  opts.dim = 67;
  EXPECT_THROW(lda.Estimate(opts, &m), KaldiFatalError);
  opts.dim = 118;
  opts.allow_large_dim = true;
  EXPECT_THROW(lda.Estimate(opts, &m), KaldiFatalError);
}

TEST(LdaRead, EveryPartIsRequiredAndAHeaderAloneSizesNothing) {
  LdaEstimate lda;
  lda.Init(2, 3);
  Vector<BaseFloat> x(3);
  x.Set(1.0);
  // Puts a count of 3 on class 1, so that each failed read below can be seen to leave the earlier
  // statistics in place.
  lda.Accumulate(x, 1, 3.0);
  // A damaged header asks for 10^11 elements, another for 2.5 x 10^7 of a
  // part the file lacks: both refused before anything is allocated, and
  // the statistics stay.
  for (const char *bad :
       {"<LDAACCS> <VECSIZE> 100000 <NUMCLASSES> 1000000 </LDAACCS> ",
        "<LDAACCS> <VECSIZE> 7139 <NUMCLASSES> 2 <ZERO_ACCS> [ 3 5 ] "
        "</LDAACCS> ",
        "<LDAACCS> <VECSIZE> 3 <NUMCLASSES> 2 <ZERO_ACCS> [ 1 2 3 ] "
        "</LDAACCS> "}) {
    std::istringstream is(bad);
    EXPECT_THROW(lda.Read(is, false, false), KaldiFatalError) << bad;
    EXPECT_EQ(lda.NumClasses(), 2);
    EXPECT_EQ(lda.TotCount(), 3.0);
  }
  std::istringstream missing(
      "<LDAACCS> <VECSIZE> 3 <NUMCLASSES> 2 <ZERO_ACCS> [ 1 2 ] <FIRST_ACCS> "
      "[ 0 0 0 \n 1 1 1 ] </LDAACCS> ");
  try {
    // The counts and the class sums are present and well formed, so the read gets as far as the
    // scatter. It has to fail there, naming the part, without having added the counts already
    // parsed.
    lda.Read(missing, false, true);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage()).find("<SECOND_ACCS>"),
              std::string::npos);
  }
  EXPECT_EQ(lda.TotCount(), 3.0);
}

// Gives the tests the within- and between-class covariances.
struct CovarianceView : public LdaEstimate {
  // GetStats gives the total and the between-class covariance; the within-class one is what
  // remains after subtracting the second from the first.
  void Covars(SpMatrix<double> *within, SpMatrix<double> *between) const {
    SpMatrix<double> total;
    Vector<double> mean;
    double count;
    GetStats(&total, between, &mean, &count);
    *within = total;
    within->AddSp(-1.0, *between);
  }
};

TEST(LdaOracle, WithinClassUnitBetweenClassDiagonalDescending) {
  srand(7);
  int32 dim = 4, classes = 6, frames = 3000;
  LdaEstimate lda;
  lda.Init(classes, dim);
  Matrix<BaseFloat> centres(classes, dim), data(frames, dim);
  centres.SetRandn();
  centres.Scale(3.0);
  data.SetRandn();
  for (int32 t = 0; t < frames; t++) {
    // Doubling the first dimension makes the within-class covariance differ from the identity, so
    // the whitening has real work to do.
    data(t, 0) *= 2.0;
    data.Row(t).AddVec(1.0, centres.Row(t % classes));
    lda.Accumulate(data.Row(t), t % classes);
  }
  LdaEstimateOptions opts;
  opts.dim = 3;
  Matrix<BaseFloat> m, mfull;
  lda.Estimate(opts, &m, &mfull);
  ASSERT_EQ(mfull.NumRows(), dim);
  // The reduced matrix must be the leading rows of the full one, which makes the order of the
  // directions part of the contract.
  EXPECT_TRUE(m.ApproxEqual(mfull.Range(0, 3, 0, dim), 1e-6));
  // The statistics of the projected data.
  CovarianceView projected;
  projected.Init(classes, dim);
  for (int32 t = 0; t < frames; t++) {
    Vector<BaseFloat> y(dim);
    // Projects the data with the full matrix and gathers the statistics anew. The defining
    // properties of LDA can then be checked directly: the within-class covariance becomes the
    // identity and the between-class one diagonal with falling values.
    y.AddMatVec(1.0, mfull, kNoTrans, data.Row(t), 0.0);
    projected.Accumulate(y, t % classes);
  }
  SpMatrix<double> within, between;
  projected.Covars(&within, &between);
  EXPECT_TRUE(within.IsUnit(1e-3));
  EXPECT_TRUE(between.IsDiagonal(1e-3));
  for (int32 i = 0; i + 1 < dim; i++)
    EXPECT_GE(between(i, i), between(i + 1, i + 1));
}

// --- MLLT -----------------------------------------------------------------

double MlltObjective(double beta, const std::vector<SpMatrix<double> > &G,
                     const MatrixBase<BaseFloat> &M) {
  // Computes beta log |det M| minus half the sum over rows i of m_i G_i m_i^T, in double
  // precision. It depends only on the statistics, which makes it an independent measure for the
  // improvement that Update reports.
  Matrix<double> m(M);
  double obj = beta * m.LogDet();
  for (size_t i = 0; i < G.size(); i++)
    obj -= 0.5 *
           VecSpVec(Vector<double>(m.Row(i)), G[i], Vector<double>(m.Row(i)));
  return obj;
}

TEST(MlltOracle, ImprovementIsTheObjectiveChangeAndASecondUpdateGainsNothing) {
  SyntheticFmllr s;
  MlltAccs mllt(s.dim, 0.0);
  srand(99);
  Matrix<BaseFloat> mix(s.dim, s.dim);
  mix.SetRandn();
  mix.AddToDiag(2.0);
  for (int32 t = 0; t < 2000; t++) {
    Vector<BaseFloat> x(s.dim), y(s.dim);
    x.SetRandn();
    y.AddMatVec(0.5, mix, kNoTrans, x, 0.0);
    mllt.AccumulateFromGmm(s.gmm, y, 1.0);
  }
  // Without pruning, the posteriors of each frame sum to one, so 2000 frames give a count of 2000
  // up to rounding.
  EXPECT_NEAR(mllt.beta_, 2000, 1e-3);
  Matrix<BaseFloat> M(s.dim, s.dim);
  M.SetUnit();
  double before = MlltObjective(mllt.beta_, mllt.G_, M);
  BaseFloat impr, count;
  mllt.Update(&M, &impr, &count);
  double after = MlltObjective(mllt.beta_, mllt.G_, M);
  EXPECT_NEAR(impr, after - before, 1e-3 * std::fabs(impr));
  EXPECT_GT(impr, 0.0);
  EXPECT_EQ(count, 2000);
  // Statistics of the transformed offsets: G'_i = M G_i M^T.
  std::vector<SpMatrix<double> > moved(s.dim);
  Matrix<double> md(M);
  for (int32 i = 0; i < s.dim; i++) {
    moved[i].Resize(s.dim);
    moved[i].AddMat2Sp(1.0, md, kNoTrans, mllt.G_[i], 0.0);
  }
  Matrix<BaseFloat> M2(s.dim, s.dim);
  M2.SetUnit();
  BaseFloat impr2;
  // On statistics already transformed by the optimum, the unit matrix is itself optimal. The
  // static form of Update takes them directly, and any gain left over would mean that the first
  // update stopped short.
  MlltAccs::Update(mllt.beta_, moved, &M2, &impr2, NULL);
  EXPECT_LT(std::fabs(impr2), 1e-4 * impr);
}

TEST(MlltOracle, ReadWriteAddAndRandomPruning) {
  SyntheticFmllr s;
  // The second accumulator drops or raises small posteriors at random. Its count therefore varies
  // from the exact one, and 10 percent, or 50 of 500 frames, is allowed for that.
  MlltAccs exact(s.dim, 0.0), pruned(s.dim, 0.5);
  srand(3);
  for (int32 t = 0; t < 500; t++) {
    Vector<BaseFloat> x(s.dim);
    x.SetRandn();
    exact.AccumulateFromGmm(s.gmm, x, 1.0);
    pruned.AccumulateFromGmm(s.gmm, x, 1.0);
  }
  // Pruning keeps the expected count.
  EXPECT_NEAR(pruned.beta_, exact.beta_, 0.1 * exact.beta_);
  for (bool binary : {true, false}) {
    std::ostringstream os;
    os.precision(7);
    exact.Write(os, binary);
    MlltAccs r;
    std::istringstream is(os.str());
    r.Read(is, binary);
    std::ostringstream os2;
    os2.precision(7);
    r.Write(os2, binary);
    EXPECT_EQ(os.str(), os2.str());
    double once = r.beta_;  // text keeps seven digits
    EXPECT_NEAR(once, exact.beta_, binary ? 0.0 : 1e-6 * exact.beta_);
    std::istringstream is2(os.str());
    r.Read(is2, binary, true);
    // The value added is the very one already held, and doubling is exact in floating point, so
    // equality can be asked for even after the text form has rounded the count.
    EXPECT_EQ(r.beta_, 2 * once);
    MlltAccs other(3);
    std::ostringstream os3;
    other.Write(os3, binary);
    std::istringstream is3(os3.str());
    double before = r.beta_;
    // Statistics of dimension 3 cannot be added to those of dimension 5, and the count shows that
    // the refusal came before any change.
    EXPECT_THROW(r.Read(is3, binary, true), KaldiFatalError);
    EXPECT_EQ(r.beta_, before);
  }
}

// --- Procedures ------------------------------------------------------------

TEST(Procedures, ChecksComeBeforeAccumulation) {
  Model model(DataPath("gmm/tri3_final.mdl"));
  Archive feats = ReadMatrixArchive(TransformData("lda_input_feats.txt"));
  auto alis = ReadIntArchive(TransformData("tri3_si_ali.txt"));
  const Matrix<BaseFloat> &f = feats.at(alis[0].first);
  ConstIntegerSet<int32> silence = SilencePhones();
  // One label more than there are frames. The fMLLR and MLLT procedures refuse this, and their
  // counts must still be zero, because a partly filled accumulator could not be repaired by the
  // caller.
  std::vector<int32> longer = alis[0].second;
  longer.push_back(longer.back());
  Posterior pdf_post;
  AlignmentToPdfPosterior(model.trans, longer, silence, 1.0, false, &pdf_post);
  FmllrDiagGmmAccs accs(model.am.Dim());
  EXPECT_THROW(FmllrAccumulateFromPdfPosterior(pdf_post, model.am, model.am, f,
                                               0.0, false, &accs),
               KaldiFatalError);
  EXPECT_EQ(accs.beta_, 0.0);
  pdf_post.resize(3);
  // The third frame names a pdf one past the last. The two frames before it are valid, so a count
  // of zero shows that nothing was added ahead of the refusal.
  pdf_post[2].push_back(std::make_pair(model.am.NumPdfs(), 1.0f));
  EXPECT_THROW(FmllrAccumulateFromPdfPosterior(pdf_post, model.am, model.am, f,
                                               0.0, false, &accs),
               KaldiFatalError);
  EXPECT_EQ(accs.beta_, 0.0);
  MlltAccs mllt(model.am.Dim());
  EXPECT_THROW(GmmAccMlltFromAlignment(model.am, model.trans, longer, f,
                                       silence, 1.0, &mllt, NULL, NULL),
               KaldiFatalError);
  EXPECT_EQ(mllt.beta_, 0.0);
  // LDA uses the frames both have.
  LdaEstimate lda;
  lda.Init(model.trans.NumPdfs(), f.NumCols());
  // The extra label is ignored, and with a silence weight of 1.0 every frame counts, so the total
  // is the number of feature rows. The shorter alignment then adds just its 10 frames.
  AccLdaFromAlignment(model.trans, longer, f, silence, 0.0, 1.0, &lda);
  EXPECT_DOUBLE_EQ(lda.TotCount(), f.NumRows());
  std::vector<int32> shorter(alis[0].second.begin(),
                             alis[0].second.begin() + 10);
  AccLdaFromAlignment(model.trans, shorter, f, silence, 0.0, 1.0, &lda);
  EXPECT_DOUBLE_EQ(lda.TotCount(), f.NumRows() + 10);
  BaseFloat like, count;
  GmmAccMlltFromAlignment(model.am, model.trans, shorter, f, silence, 1.0,
                          &mllt, &like, &count);
  EXPECT_EQ(count, 10);
}

TEST(Procedures, LdaInputFeaturesAreTransformFeatsOutput) {
  Archive spliced = LdaInputSpliced();
  Archive golden = ReadMatrixArchive(TransformData("lda_input_feats.txt"));
  Matrix<BaseFloat> mat;
  testing_util::ReadFromString(Slurp(TransformData("final.mat")), &mat);
  // Writing the matrix back must give the bytes of the file, which shows that it was read without
  // loss before it is used as the reference transform.
  EXPECT_EQ(testing_util::WriteToString(mat, true),
            Slurp(TransformData("final.mat")));
  ASSERT_EQ(spliced.size(), golden.size());
  for (auto &kv : spliced) {
    Matrix<BaseFloat> out;
    // Joins the whole chain of mean subtraction, splicing and projection, and compares it with the
    // features that the other tests start from. A break here would also cast doubt on those tests'
    // inputs.
    ApplyTransformToFeatures(kv.second, mat, &out);
    EXPECT_TRUE(AllClose(out, golden.at(kv.first), 1e-5, 1e-4))
        << kv.first << " " << MaxAbsDiff(out, golden.at(kv.first));
  }
}

}  // namespace
}  // namespace kaldi
