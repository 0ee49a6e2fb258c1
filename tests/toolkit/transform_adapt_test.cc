// The adaptation methods beyond plain fMLLR (linear VTLN, raw and basis
// fMLLR, fMPE, regression trees with their fMLLR and MLLR transforms)
// against the recipe's model and features, the toolkit's files and the
// objective functions they optimise.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gmm/am-diag-gmm.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "matrix-archive.h"
#include "transform/basis-fmllr-diag-gmm.h"
#include "transform/fmllr-diag-gmm.h"
#include "transform/fmllr-raw.h"
#include "transform/fmpe.h"
#include "transform/lvtln.h"
#include "transform/regression-tree.h"
#include "transform/regtree-fmllr-diag-gmm.h"
#include "transform/transform-procedures.h"
#include "util/const-integer-set.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

std::string TransformData(const std::string &name) {
  return DataPath("transform/" + name);
}

// Holds the transition model and the acoustic model of one file. The constructor loads the whole
// file into memory and parses both parts from that single stream, so a failure surfaces as an
// exception while the object is being built.
struct Model {
  TransitionModel trans;
  AmDiagGmm am;
  explicit Model(const std::string &path) {
    std::istringstream is(Slurp(path));
    bool binary;
    // The header tells binary from text and must be consumed first, because both Read calls below
    // need the flag it sets.
    if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("header");
    // The transition model precedes the Gaussians in the file, so these two reads must stay in
    // this order on the same stream.
    trans.Read(is, binary);
    am.Read(is, binary);
  }
};

// The recipe's model, speaker-independent features, alignments and
// speakers, read once.
struct Recipe {
  // The default member initialisers run in the order of declaration and before the constructor
  // body, so the model and both feature archives are loaded by the time the alignments and
  // speakers are parsed.
  Model model{DataPath("gmm/tri3_final.mdl")};
  Archive feats = ReadMatrixArchive(TransformData("lda_input_feats.txt"));
  // The features after the speakers' fMLLR transforms: those the model
  // fits best.
  Archive adapted = ReadMatrixArchive(TransformData("fmllr_feats.txt"));
  std::map<std::string, std::vector<int32> > ali;
  std::map<std::string, std::vector<std::string> > spk2utt;
  Recipe() {
    // The pairs go into a map so that PdfPost can look up an utterance by its key; at() then
    // throws for an utterance without an alignment.
    for (auto &kv : ReadIntArchive(TransformData("tri3_si_ali.txt")))
      ali[kv.first] = kv.second;
    std::istringstream is(Slurp(TransformData("spk2utt")));
    std::string line;
    // Each line names a speaker followed by its utterances. The map entry is created only when an
    // utterance is pushed, so a line with a speaker alone, or a blank line, leaves no entry
    // behind.
    while (std::getline(is, line)) {
      std::istringstream ls(line);
      std::string spk, utt;
      ls >> spk;
      while (ls >> utt) spk2utt[spk].push_back(utt);
    }
  }
  // Silence-free pdf posteriors of an utterance.
  Posterior PdfPost(const std::string &utt) const {
    std::vector<int32> phones;
    for (int32 p = 1; p <= 10; p++) phones.push_back(p);  // fst/silence.csl
    ConstIntegerSet<int32> silence(phones);
    Posterior pdf_post;
    // The weight 0.0 for phones 1 to 10 is what removes silence. The pairs in the result carry pdf
    // indices rather than transition ids, which is why the callers can pass p.first straight to
    // GetPdf.
    AlignmentToPdfPosterior(model.trans, ali.at(utt), silence, 0.0, false,
                            &pdf_post);
    return pdf_post;
  }
  // fMLLR statistics of a speaker on its features (adapted or not) mapped
  // by xform (d x d; empty for none).
  FmllrDiagGmmAccs SpeakerStats(const std::string &spk,
                                const Matrix<BaseFloat> &xform,
                                bool use_adapted = false) const {
    // Fresh statistics for each call. The result is returned by value, so tests can keep one
    // object per speaker and reuse it without touching the shared recipe.
    FmllrDiagGmmAccs accs(model.am.Dim());
    for (const std::string &utt : spk2utt.at(spk)) {
      const Matrix<BaseFloat> &x = (use_adapted ? adapted : feats).at(utt);
      // A copy, since the archives are shared by all tests through a const reference. Frames are
      // rows, so mapping each frame x_t to xform x_t means multiplying on the right by the
      // transpose; the final 0.0 discards the copied values instead of adding to them.
      Matrix<BaseFloat> f(x);
      if (xform.NumRows() != 0)
        f.AddMatMat(1.0, x, kNoTrans, xform, kTrans, 0.0);
      FmllrAccumulateFromPdfPosterior(PdfPost(utt), model.am, model.am, f, 0.0,
                                      false, &accs);
    }
    return accs;
  }
};

// The recipe is built on the first call and shared from then on. It is held by a pointer that is
// never deleted, so no destructor runs at program exit, and the const reference keeps one test
// from changing what the next one sees.
const Recipe &TheRecipe() {
  static const Recipe *recipe = new Recipe();
  return *recipe;
}

// Serialises an object to a string so that tests can compare it byte for byte. The bytes are
// handed back to Read without going through InitKaldiInputStream, so the reader has to be given
// the same binary flag as the writer.
template <class C>
std::string Written(const C &c, bool binary) {
  std::ostringstream os;
  c.Write(os, binary);
  return os.str();
}

// --- Linear VTLN -----------------------------------------------------------

// Classes of uniform scalings s I.
LinearVtln ScalingClasses(int32 dim, const std::vector<BaseFloat> &scales) {
  // The default class is the middle index by integer division: five scales give 2, three give 1,
  // two give 1 and one gives 0. The tests below count on these values.
  LinearVtln lvtln(dim, scales.size(), scales.size() / 2);
  for (size_t i = 0; i < scales.size(); i++) {
    Matrix<BaseFloat> a(dim, dim);
    a.SetUnit();
    a.Scale(scales[i]);
    lvtln.SetTransform(i, a);
    // The warp is only a label kept beside the transform. Setting it equal to the scale lets a
    // test recognise a class by GetWarp.
    lvtln.SetWarp(i, scales[i]);
  }
  return lvtln;
}

// Shrinks or stretches one speaker's features by a known factor and expects the class with the
// inverse scaling to be chosen. The run covers both normalisation types, so choosing the class and
// refining the offset are tested together.
TEST(LinearVtln, PicksTheClassThatUndoesTheSpeakersWarp) {
  const Recipe &r = TheRecipe();
  int32 dim = r.model.am.Dim();
  // Index 2 holds the scale 1.0 and is also the default class (5 / 2 = 2). The check on the
  // improvement further down treats that index separately.
  std::vector<BaseFloat> scales = {0.6, 0.8, 1.0, 1.25, 1.6};
  LinearVtln lvtln = ScalingClasses(dim, scales);
  for (size_t k = 0; k < scales.size(); k++) {
    // Features scaled by 1 / s_k: class k maps them back.
    Matrix<BaseFloat> warp(dim, dim);
    warp.SetUnit();
    warp.Scale(1.0 / scales[k]);
    // The adapted features are used because the answer is only known if the unwarped features
    // already suit the model. With the unadapted ones, some other scaling could raise the
    // likelihood and the expected class would not be k.
    FmllrDiagGmmAccs accs = r.SpeakerStats("spk01", warp, true);
    // (A diagonal correction would undo any of the scalings.)
    for (const char *norm : {"none", "offset"}) {
      Matrix<BaseFloat> ws(dim, dim + 1);
      // Starts at -1, which is no class, so an output left unwritten cannot pass for a right
      // answer.
      int32 cls = -1;
      BaseFloat logdet, impr, count;
      lvtln.ComputeTransform(accs, norm, 1.0, &ws, &cls, &logdet, &impr,
                             &count);
      EXPECT_EQ(cls, static_cast<int32>(k)) << norm;
      EXPECT_NEAR(logdet, dim * std::log(scales[k]), 1e-3);
      EXPECT_EQ(count, 492);
      // The improvement is the auxiliary function's change from the unit
      // transform.
      Matrix<BaseFloat> unit(dim, dim + 1);
      unit.SetUnit();
      // The absolute part of the tolerance is needed for k = 2: the class chosen there is the unit
      // scaling itself, so the improvement can be near zero and a purely relative bound would
      // shrink to nothing.
      EXPECT_NEAR(
          impr, FmllrAuxFuncDiagGmm(ws, accs) - FmllrAuxFuncDiagGmm(unit, accs),
          1e-3 * std::fabs(impr) + 1.0);
      if (std::string(norm) == "none") {
        EXPECT_NEAR(ws(0, 0), scales[k], 1e-6);
      }
      // For the scale 1.0 the chosen class may be no better than the unit transform, so a strict
      // gain is required only of the other four.
      if (k != 2) {
        EXPECT_GT(impr, 0.0);
      }
    }
  }
}

// With nothing accumulated there is no evidence for any class, and ComputeTransform falls back to
// the default one without failing.
TEST(LinearVtln, NoStatisticsGiveTheDefaultClass) {
  LinearVtln lvtln = ScalingClasses(3, {0.9, 1.0, 1.1});
  FmllrDiagGmmAccs accs(3);
  Matrix<BaseFloat> ws(3, 4);
  // The matrix, the improvement and the count start at values that cannot be right (7, 5 and 5),
  // so the checks show that each is overwritten even on the path without data. The default class
  // has the scale 1.0, hence the expected first row 1 0 0 0.
  ws.Set(7.0);
  int32 cls = -1;
  BaseFloat logdet, impr = 5, count = 5;
  lvtln.ComputeTransform(accs, "offset", 1.0, &ws, &cls, &logdet, &impr,
                         &count);
  EXPECT_EQ(cls, 1);
  EXPECT_EQ(impr, 0.0);
  EXPECT_EQ(count, 0.0);
  EXPECT_FLOAT_EQ(ws(0, 0), 1.0);
  EXPECT_EQ(ws(0, 3), 0.0);
  EXPECT_EQ(ws(0, 1), 0.0);
}

// Writes, reads and writes again in each form. Comparing the two strings covers every value the
// format holds, while the getters confirm that the object read back is usable.
TEST(LinearVtln, WriteReadIsByteForByteInBothForms) {
  LinearVtln lvtln = ScalingClasses(2, {0.9, 1.1});
  for (bool binary : {true, false}) {
    std::string first = Written(lvtln, binary);
    LinearVtln back;
    std::istringstream is(first);
    back.Read(is, binary);
    EXPECT_EQ(back.NumClasses(), 2);
    EXPECT_EQ(back.Dim(), 2);
    EXPECT_EQ(back.DefaultClass(), 1);
    EXPECT_FLOAT_EQ(back.GetWarp(0), 0.9);
    EXPECT_EQ(Written(back, binary), first);
  }
  // The 16 characters are the 12 of the tag, a space, a newline, the class count 2 and a space.
  // This pins the layout of the text form, which a round trip alone would not notice changing.
  EXPECT_EQ(Written(lvtln, false).substr(0, 16), "<LinearVtln> \n2 ");
}

TEST(LinearVtln, EmptyAndBadInput) {
  LinearVtln empty;
  EXPECT_EQ(empty.NumClasses(), 0);
  EXPECT_EQ(empty.Dim(), 0);
  EXPECT_EQ(empty.DefaultClass(), 0);
  FmllrDiagGmmAccs accs(2);
  Matrix<BaseFloat> ws(2, 3);
  int32 cls;
  BaseFloat logdet;
  EXPECT_THROW(empty.ComputeTransform(accs, "none", 1.0, &ws, &cls, &logdet),
               KaldiFatalError);
  LinearVtln lvtln = ScalingClasses(2, {0.9, 1.1});
  // The statistics are empty here, and the test above shows that empty statistics alone give the
  // default class. A throw therefore means that the normalisation type, the dimension and the size
  // of the output matrix are checked before that fallback is taken.
  EXPECT_THROW(lvtln.ComputeTransform(accs, "full", 1.0, &ws, &cls, &logdet),
               KaldiFatalError);
  FmllrDiagGmmAccs other(3);
  EXPECT_THROW(lvtln.ComputeTransform(other, "none", 1.0, &ws, &cls, &logdet),
               KaldiFatalError);
  Matrix<BaseFloat> small(2, 2);
  EXPECT_THROW(lvtln.ComputeTransform(accs, "none", 1.0, &small, &cls, &logdet),
               KaldiFatalError);
  EXPECT_THROW(lvtln.GetWarp(2), KaldiFatalError);
  EXPECT_THROW(lvtln.SetWarp(-1, 1.0), KaldiFatalError);
  Matrix<BaseFloat> three(3, 3);
  EXPECT_THROW(lvtln.SetTransform(0, three), KaldiFatalError);
  EXPECT_THROW(lvtln.GetTransform(0, &three), KaldiFatalError);
  // Classes are numbered from 0, so with two of them the default may be 0 or 1, and 2 is one past
  // the end.
  EXPECT_THROW(LinearVtln(2, 2, 2), KaldiFatalError);
  // A default class outside the classes, transforms of two sizes, damage.
  std::string text = Written(lvtln, false);
  // In order: a text cut off before its end, a default class of 2 among two classes, a 2 x 2
  // transform followed by a 1 x 1 one, a negative class count, and a count of a thousand million
  // followed by a single matrix.
  std::vector<std::string> bad = {
      text.substr(0, text.size() - 20),
      std::string(text).replace(text.find("<DefaultClass> 1"), 16,
                                "<DefaultClass> 2"),
      "<LinearVtln> 2 <A> [ 1 0 \n 0 1 ] <logdet> 0 <warp> 1 "
      "<A> [ 1 ] <logdet> 0 <warp> 1 <DefaultClass> 0 </LinearVtln> ",
      "<LinearVtln> -1 </LinearVtln> ",
      "<LinearVtln> 1000000000 <A> [ 1 ] </LinearVtln> "};
  for (const std::string &s : bad) {
    // The object holds one class before each read, a count that none of the damaged texts
    // declares, so finding one class afterwards shows that the failed read left it alone.
    LinearVtln back = ScalingClasses(2, {1.0});
    std::istringstream is(s);
    EXPECT_THROW(back.Read(is, false), KaldiFatalError) << s;
    EXPECT_EQ(back.NumClasses(), 1);  // unchanged
  }
  // An older file without the default class takes the middle one.
  std::istringstream old(
      "<LinearVtln> 3 <A> [ 1 ] <logdet> 0 <warp> 1 "
      "<A> [ 1 ] <logdet> 0 <warp> 1 <A> [ 1 ] <logdet> 0 "
      "<warp> 1 </LinearVtln> ");
  LinearVtln back;
  back.Read(old, false);
  EXPECT_EQ(back.DefaultClass(), 2);
}

// --- Raw fMLLR ------------------------------------------------------------

TEST(FmllrRaw, IdentityFullTransformGivesGmmEstFmllr) {
  // With an identity as the full transform and equal raw and model dimensions, there is no
  // splicing and no projection. Raw fMLLR then solves the same problem as ordinary fMLLR, and its
  // result can be held against the transforms of gmm-est-fmllr.
  const Recipe &r = TheRecipe();
  Archive golden = ReadMatrixArchive(TransformData("tri3_fmllr.txt"));
  int32 dim = r.model.am.Dim();
  Matrix<BaseFloat> identity(dim, dim);
  identity.SetUnit();
  for (auto &spk : r.spk2utt) {
    FmllrRawAccs accs(dim, dim, identity);
    EXPECT_EQ(accs.SpliceWidth(), 1);
    // AccumulateForGmm returns the log-likelihood of the frame, which is weighted here by the
    // posterior. Only the sign of the sum is checked, to show that a plausible likelihood comes
    // back.
    double tot_like = 0.0;
    for (const std::string &utt : spk.second) {
      Posterior post = r.PdfPost(utt);
      const Matrix<BaseFloat> &f = r.feats.at(utt);
      for (size_t t = 0; t < post.size(); t++)
        for (auto &p : post[t])
          tot_like +=
              p.second * accs.AccumulateForGmm(r.model.am.GetPdf(p.first),
                                               f.Row(t), p.second);
    }
    EXPECT_LT(tot_like, 0.0);
    Matrix<BaseFloat> xform;
    // Update works on the matrix it is given, so it must hold the unit transform first. The case
    // below the count depends on the same rule, as it expects to find that matrix unchanged.
    InitFmllr(dim, &xform);
    BaseFloat impr, count;
    accs.Update(FmllrRawOptions(), &xform, &impr, &count);
    const Matrix<BaseFloat> &ref = golden.at(spk.first);
    double diff = 0.0;
    for (int32 i = 0; i < dim; i++)
      for (int32 j = 0; j <= dim; j++)
        diff = std::max(
            diff, static_cast<double>(std::fabs(xform(i, j) - ref(i, j))));
    EXPECT_LT(diff, 1e-4) << spk.first;
    // The improvement is a total over frames, so it is divided by the count before comparing. The
    // golden fMLLR test gives about 21.81 and 21.75 per frame for the two speakers, both above
    // this floor.
    EXPECT_GT(impr / count, 21.0);
    // Below the count nothing changes.
    FmllrRawOptions high;
    // One more than the count just reported, so this same data is certain to fall short whatever
    // the speaker's number of frames.
    high.min_count = count + 1;
    Matrix<BaseFloat> unit;
    InitFmllr(dim, &unit);
    accs.Update(high, &unit, &impr, &count);
    EXPECT_EQ(impr, 0.0);
    EXPECT_EQ(unit(0, 0), 1.0);
    EXPECT_EQ(unit(0, dim), 0.0);
    // After SetZero there are no statistics.
    accs.SetZero();
    accs.Update(FmllrRawOptions(), &unit, &impr, &count);
    EXPECT_EQ(count, 0.0);
  }
}

TEST(FmllrRaw, SizesAndBadInput) {
  FmllrRawAccs empty;
  EXPECT_EQ(empty.RawDim(), 0);
  EXPECT_EQ(empty.FullDim(), 0);
  EXPECT_EQ(empty.SpliceWidth(), 0);
  EXPECT_EQ(empty.ModelDim(), 0);
  // 117 is 9 x 13, so with a raw dimension of 13 each full vector is a splice of nine frames. The
  // accessor checks below follow from these numbers.
  Matrix<BaseFloat> full(117, 117);
  full.SetUnit();
  FmllrRawAccs accs(13, 40, full);
  EXPECT_EQ(accs.RawDim(), 13);
  EXPECT_EQ(accs.FullDim(), 117);
  EXPECT_EQ(accs.SpliceWidth(), 9);
  EXPECT_EQ(accs.ModelDim(), 40);
  // A full transform may carry one extra column for an offset, so 118 columns are accepted and 119
  // are not. The cases after it break one rule each: 117 is not a multiple of 12, a raw dimension
  // of 0 gives no splice width, and a model dimension of 118 exceeds the full one.
  Matrix<BaseFloat> wide(117, 118), odd(117, 119);
  EXPECT_NO_THROW(FmllrRawAccs(13, 40, wide));
  EXPECT_THROW(FmllrRawAccs(13, 40, odd), KaldiFatalError);
  EXPECT_THROW(FmllrRawAccs(12, 40, full), KaldiFatalError);
  EXPECT_THROW(FmllrRawAccs(0, 40, full), KaldiFatalError);
  EXPECT_THROW(FmllrRawAccs(13, 118, full), KaldiFatalError);
  // The model has dimension 40 but a frame has the full spliced dimension 117, so a frame of the
  // model's own size is refused. The posterior vector has three entries for two Gaussians, which
  // is refused as well.
  DiagGmm gmm(2, 40), small(2, 39);
  Vector<BaseFloat> frame(117), short_frame(40), post(3);
  EXPECT_THROW(accs.AccumulateForGmm(gmm, short_frame, 1.0), KaldiFatalError);
  EXPECT_THROW(accs.AccumulateForGmm(small, frame, 1.0), KaldiFatalError);
  EXPECT_THROW(accs.AccumulateFromPosteriors(gmm, frame, post),
               KaldiFatalError);
  FmllrRawOptions opts;
  // With a minimum count of 0, an accumulator without data is not below the limit, so the exit for
  // too little data cannot stand in for the refusal of an object that was never given its sizes.
  opts.min_count = 0.0;
  Matrix<BaseFloat> xform(13, 13);
  BaseFloat impr, count;
  EXPECT_THROW(empty.Update(opts, &xform, &impr, &count), KaldiFatalError);
}

// --- Regression tree -------------------------------------------------------

void ExpectEveryGaussianOnce(const RegressionTree &tree, const AmDiagGmm &am) {
  // Checks that the base classes partition the model's Gaussians: no class is empty, no Gaussian
  // appears twice, and the total equals the model's count, so none is left out. It also confirms
  // that the lookup from Gaussian to class agrees with the class lists.
  std::map<std::pair<int32, int32>, int32> seen;
  for (int32 b = 0; b < tree.NumBaseclasses(); b++) {
    EXPECT_FALSE(tree.GetBaseclass(b).empty()) << b;
    for (auto &g : tree.GetBaseclass(b)) {
      EXPECT_EQ(seen.count(g), 0u);
      seen[g] = b;
      EXPECT_EQ(tree.Gauss2BaseclassId(g.first, g.second), b);
    }
  }
  EXPECT_EQ(static_cast<int32>(seen.size()), am.NumGauss());
}

TEST(RegressionTree, BuildWriteReadAndSilenceSplit) {
  const AmDiagGmm &am = TheRecipe().model.am;
  Vector<BaseFloat> occs(am.NumPdfs());
  occs.Set(10.0);
  for (bool with_silence : {false, true}) {
    std::vector<int32> sil;
    // The first three pdfs play the part of silence. They must then have base class 0 to
    // themselves: its size equals their number of Gaussians and none of its members belongs to a
    // pdf above 2.
    if (with_silence) sil = {0, 1, 2};
    RegressionTree tree;
    tree.BuildTree(occs, sil, am, 8);
    EXPECT_GT(tree.NumBaseclasses(), 1);
    // The requested 8 is an upper limit, so the tree may come out with fewer base classes. Tests
    // therefore ask the tree for its count and never assume the number they passed in.
    EXPECT_LE(tree.NumBaseclasses(), 8);
    ExpectEveryGaussianOnce(tree, am);
    if (with_silence) {
      int32 n = 0;
      for (int32 p : sil) n += am.NumGaussInPdf(p);
      EXPECT_EQ(static_cast<int32>(tree.GetBaseclass(0).size()), n);
      for (auto &g : tree.GetBaseclass(0)) EXPECT_LE(g.first, 2);
    }
    for (bool binary : {true, false}) {
      std::string first = Written(tree, binary);
      RegressionTree back;
      std::istringstream is(first);
      // Read needs the model because the tree refers to Gaussians by pdf and index, and those
      // references are checked against the model's shape.
      back.Read(is, binary, am);
      EXPECT_EQ(back.NumBaseclasses(), tree.NumBaseclasses());
      for (int32 b = 0; b < tree.NumBaseclasses(); b++)
        EXPECT_EQ(back.GetBaseclass(b), tree.GetBaseclass(b));
      EXPECT_EQ(Written(back, binary), first);
    }
  }
  RegressionTree one;
  one.BuildTree(occs, {}, am, 1);
  EXPECT_EQ(one.NumBaseclasses(), 1);
  EXPECT_EQ(static_cast<int32>(one.GetBaseclass(0).size()), am.NumGauss());
}

TEST(RegressionTree, GatherStatsPassesCountsUpTheTree) {
  const AmDiagGmm &am = TheRecipe().model.am;
  Vector<BaseFloat> occs(am.NumPdfs());
  occs.Set(1.0);
  RegressionTree tree;
  tree.BuildTree(occs, {}, am, 6);
  int32 nb = tree.NumBaseclasses();
  std::vector<AffineXformStats> stats(nb);
  std::vector<AffineXformStats *> in;
  for (int32 b = 0; b < nb; b++) {
    stats[b].Init(2, 2);
    // The counts are 10, 20, 30 and so on, which makes every base class distinguishable by its
    // count. Their sum is 5 nb (nb + 1); six base classes would give 210.
    stats[b].beta_ = 10.0 * (b + 1);
    stats[b].K_(0, 0) = b + 1;
    in.push_back(&stats[b]);
  }
  double total = 5.0 * nb * (nb + 1);
  std::vector<int32> regclasses;
  std::vector<AffineXformStats *> out;
  // Every base class on its own.
  EXPECT_TRUE(tree.GatherStats(in, 0.0, &regclasses, &out));
  // A threshold of 0 is met by every leaf, so no pooling takes place. The order of the output is
  // not assumed: regclasses is followed from the base class to its entry.
  ASSERT_EQ(static_cast<int32>(out.size()), nb);
  for (int32 b = 0; b < nb; b++)
    EXPECT_EQ(out[regclasses[b]]->beta_, stats[b].beta_);
  // One global class.
  EXPECT_TRUE(tree.GatherStats(in, total, &regclasses, &out));
  // The threshold equals the sum of all counts, which only the root can reach. Every base class
  // must then map to the one output, and reaching the threshold exactly has to be enough.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0]->beta_, total);
  EXPECT_EQ(regclasses, std::vector<int32>(nb, 0));
  // In between: a class's statistics are its own base classes' when they
  // reach the count, and every base class is counted in some class.
  EXPECT_TRUE(tree.GatherStats(in, 10.0 * nb, &regclasses, &out));
  // The threshold 10 nb is the count of the last base class alone. That class qualifies by itself,
  // while smaller ones have to be pooled higher up, so this exercises the mixture of both cases.
  for (AffineXformStats *s : out) EXPECT_GE(s->beta_, 10.0 * nb);
  // A tree of one node counts its statistics once.
  RegressionTree one;
  one.BuildTree(occs, {}, am, 1);
  std::vector<AffineXformStats *> single = {in[0]};
  EXPECT_TRUE(one.GatherStats(single, 1.0, &regclasses, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->beta_, stats[0].beta_);
  // Too little.
  EXPECT_FALSE(tree.GatherStats(in, total + 1, &regclasses, &out));
  EXPECT_TRUE(out.empty());
  // Mismatched statistics.
  stats[1].Init(3, 3);
  EXPECT_THROW(tree.GatherStats(in, 0.0, &regclasses, &out), KaldiFatalError);
  in.pop_back();
  EXPECT_THROW(tree.GatherStats(in, 0.0, &regclasses, &out), KaldiFatalError);
  // The statistics that GatherStats returns are allocated for the caller, so whatever is left in
  // out is deleted here. The inputs are pointers into the local vector and must not be deleted.
  for (AffineXformStats *s : out) delete s;
}

TEST(RegressionTree, EmptyAndBadInput) {
  const AmDiagGmm &am = TheRecipe().model.am;
  RegressionTree empty;
  EXPECT_EQ(empty.NumBaseclasses(), 0);
  EXPECT_THROW(empty.GetBaseclass(0), KaldiFatalError);
  EXPECT_THROW(empty.Gauss2BaseclassId(0, 0), KaldiFatalError);
  std::vector<int32> regclasses;
  std::vector<AffineXformStats *> out;
  EXPECT_THROW(empty.GatherStats({}, 0.0, &regclasses, &out), KaldiFatalError);
  Vector<BaseFloat> occs(am.NumPdfs()), few(3);
  occs.Set(1.0);
  EXPECT_THROW(empty.BuildTree(few, {}, am, 4), KaldiFatalError);
  // Each call breaks one rule on the silence list: it must be sorted, it must name pdfs the model
  // has, and it needs room for a class besides the silence one, which a limit of 1 does not leave.
  EXPECT_THROW(empty.BuildTree(occs, {2, 1}, am, 4), KaldiFatalError);
  EXPECT_THROW(empty.BuildTree(occs, {am.NumPdfs()}, am, 4), KaldiFatalError);
  EXPECT_THROW(empty.BuildTree(occs, {0}, am, 1), KaldiFatalError);
  RegressionTree tree;
  tree.BuildTree(occs, {}, am, 4);
  EXPECT_THROW(tree.GetBaseclass(tree.NumBaseclasses()), KaldiFatalError);
  EXPECT_THROW(tree.Gauss2BaseclassId(am.NumPdfs(), 0), KaldiFatalError);
  EXPECT_THROW(tree.Gauss2BaseclassId(0, am.NumGaussInPdf(0)), KaldiFatalError);
  // A model of another shape.
  AmDiagGmm other;
  // The same model without its first pdf. The indices stored in the tree no longer fit it, and
  // reading must notice this instead of building a lookup that points at the wrong Gaussians.
  other.CopyFromAmDiagGmm(am);
  other.RemovePdf(0);
  std::string text = Written(tree, false);
  {
    RegressionTree back;
    std::istringstream is(text);
    try {
      back.Read(is, false, other);
      ADD_FAILURE() << "read with another model";
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find("Gaussian"),
                std::string::npos);
    }
    EXPECT_EQ(back.NumBaseclasses(), 0);
  }
  // A node's parent has a higher index and the root, which comes last, is its own parent; hence [
  // 0 1 ] is refused. The others are a cut text, no nodes, three base classes where [ 2 2 2 ] has
  // two leaves, the Gaussian (0, 0) listed twice, pdf -1, and a class claiming a thousand million
  // Gaussians.
  std::vector<std::string> bad = {
      text.substr(0, text.size() / 2),
      "<REGTREE> <NUMNODES> 0 <PARENTS> [ ] </PARENTS> ",
      "<REGTREE> <NUMNODES> 2 <PARENTS> [ 0 1 ] </PARENTS> ",
      "<REGTREE> <NUMNODES> 3 <PARENTS> [ 2 2 2 ] </PARENTS> <BASECLASSES> "
      "<NUMBASECLASSES> 3 ",
      "<REGTREE> <NUMNODES> 1 <PARENTS> [ 0 ] </PARENTS> <BASECLASSES> "
      "<NUMBASECLASSES> 1 <CLASS> 0 2 0 0 0 0 </CLASS> </BASECLASSES> ",
      "<REGTREE> <NUMNODES> 1 <PARENTS> [ 0 ] </PARENTS> <BASECLASSES> "
      "<NUMBASECLASSES> 1 <CLASS> 0 1 -1 0 </CLASS> </BASECLASSES> ",
      "<REGTREE> <NUMNODES> 1 <PARENTS> [ 0 ] </PARENTS> <BASECLASSES> "
      "<NUMBASECLASSES> 1 <CLASS> 0 1000000000 0 0 </CLASS> </BASECLASSES> "};
  for (const std::string &s : bad) {
    std::istringstream is(s);
    // Reading goes into the tree built above, so comparing its text with the saved one shows that
    // each failed read leaves the old contents whole.
    EXPECT_THROW(tree.Read(is, false, am), KaldiFatalError) << s;
    EXPECT_EQ(Written(tree, false), text);
  }
}

// --- Regression-tree fMLLR --------------------------------------------------

TEST(RegtreeFmllr, OneBaseClassGivesGmmEstFmllr) {
  // With a single base class there is one transform for the whole model, which is ordinary fMLLR.
  // The toolkit's per-speaker transforms therefore serve as the reference here too.
  const Recipe &r = TheRecipe();
  const AmDiagGmm &am = r.model.am;
  Archive golden = ReadMatrixArchive(TransformData("tri3_fmllr.txt"));
  Vector<BaseFloat> occs(am.NumPdfs());
  occs.Set(1.0);
  RegressionTree tree;
  tree.BuildTree(occs, {}, am, 1);
  RegtreeFmllrOptions opts;
  // Without the tree, each base class gets its own transform directly. The same statistics are put
  // through the tree further down, and with one node the two routes must agree.
  opts.use_regtree = false;
  opts.min_count = 100;
  opts.num_iters = 40;
  for (auto &spk : r.spk2utt) {
    RegtreeFmllrDiagGmmAccs accs;
    // Init sets the number of base classes and the dimension, and has to come before any
    // accumulation.
    accs.Init(tree.NumBaseclasses(), am.Dim());
    for (const std::string &utt : spk.second) {
      Posterior post = r.PdfPost(utt);
      for (size_t t = 0; t < post.size(); t++)
        for (auto &p : post[t])
          accs.AccumulateForGmm(tree, am, r.feats.at(utt).Row(t), p.first,
                                p.second);
    }
    RegtreeFmllrDiagGmm fmllr;
    BaseFloat impr, count;
    accs.Update(tree, opts, &fmllr, &impr, &count);
    ASSERT_EQ(fmllr.NumRegClasses(), 1);
    Matrix<BaseFloat> xform;
    fmllr.GetXformMatrix(0, &xform);
    const Matrix<BaseFloat> &ref = golden.at(spk.first);
    double diff = 0.0;
    for (int32 i = 0; i < xform.NumRows(); i++)
      for (int32 j = 0; j < xform.NumCols(); j++)
        diff = std::max(
            diff, static_cast<double>(std::fabs(xform(i, j) - ref(i, j))));
    EXPECT_LT(diff, 1e-4) << spk.first;
    EXPECT_GT(impr / count, 21.0);
    // The same through the tree, and byte-for-byte I/O of both classes.
    RegtreeFmllrDiagGmm via_tree;
    RegtreeFmllrOptions tree_opts = opts;
    tree_opts.use_regtree = true;
    BaseFloat impr2, count2;
    accs.Update(tree, tree_opts, &via_tree, &impr2, &count2);
    EXPECT_NEAR(impr2, impr, 1e-3 * impr);
    EXPECT_EQ(count2, count);
    for (bool binary : {true, false}) {
      std::string a = Written(accs, binary), f = Written(fmllr, binary);
      RegtreeFmllrDiagGmmAccs accs_back;
      std::istringstream ia(a);
      // The last argument chooses between replacing (false) and adding (true). The first read
      // makes an exact copy, and the later one adds the same bytes to it, so the count must come
      // out at twice the original.
      accs_back.Read(ia, binary, false);
      EXPECT_EQ(Written(accs_back, binary), a);
      RegtreeFmllrDiagGmm fmllr_back;
      std::istringstream ifm(f);
      fmllr_back.Read(ifm, binary);
      EXPECT_EQ(Written(fmllr_back, binary), f);
      // Adding the same statistics doubles them.
      std::istringstream again(a);
      accs_back.Read(again, binary, true);
      EXPECT_NEAR(accs_back.baseclass_stats()[0]->beta_, 2 * count, 1e-3);
    }
  }
}

TEST(RegtreeFmllr, ClassesBelowTheCountAndBadInput) {
  const AmDiagGmm &am = TheRecipe().model.am;
  Vector<BaseFloat> occs(am.NumPdfs());
  occs.Set(1.0);
  RegressionTree tree;
  tree.BuildTree(occs, {}, am, 4);
  int32 nb = tree.NumBaseclasses(), dim = am.Dim();
  RegtreeFmllrDiagGmmAccs accs;
  // The value -1 marks an object that was never initialised, and Update refuses such an object.
  EXPECT_EQ(accs.Dim(), -1);
  EXPECT_EQ(accs.NumBaseClasses(), -1);
  RegtreeFmllrDiagGmm fmllr;
  BaseFloat impr, count;
  EXPECT_THROW(accs.Update(tree, RegtreeFmllrOptions(), &fmllr, &impr, &count),
               KaldiFatalError);
  accs.Init(nb, dim);
  Vector<BaseFloat> frame(dim);
  // Too little data: the tree gives one unit transform, per base class
  // every class maps to -1.
  accs.AccumulateForGmm(tree, am, frame, 0, 1.0);
  accs.Update(tree, RegtreeFmllrOptions(), &fmllr, &impr, &count);
  // The two routes answer a shortage of data differently. The tree route still has its single
  // class, while the route per base class keeps nb classes and marks each base class with -1,
  // meaning that no transform applies. The one frame is still reported in the count.
  EXPECT_EQ(fmllr.NumRegClasses(), 1);
  EXPECT_EQ(fmllr.NumBaseClasses(), nb);
  RegtreeFmllrOptions per_class;
  per_class.use_regtree = false;
  accs.Update(tree, per_class, &fmllr, &impr, &count);
  EXPECT_EQ(fmllr.NumRegClasses(), nb);
  for (int32 b = 0; b < nb; b++) EXPECT_EQ(fmllr.Base2RegClass(b), -1);
  EXPECT_EQ(count, 1.0);
  // Bad input.
  Vector<BaseFloat> short_frame(dim - 1);
  EXPECT_THROW(accs.AccumulateForGmm(tree, am, short_frame, 0, 1.0),
               KaldiFatalError);
  EXPECT_THROW(accs.AccumulateForGmm(tree, am, frame, am.NumPdfs(), 1.0),
               KaldiFatalError);
  EXPECT_THROW(
      accs.AccumulateForGaussian(tree, am, frame, 0, am.NumGaussInPdf(0), 1.0),
      KaldiFatalError);
  RegressionTree empty_tree;
  EXPECT_THROW(accs.AccumulateForGmm(empty_tree, am, frame, 0, 1.0),
               KaldiFatalError);
  RegtreeFmllrOptions bad_type;
  bad_type.update_type = "square";
  EXPECT_THROW(accs.Update(tree, bad_type, &fmllr, &impr, &count),
               KaldiFatalError);
  RegtreeFmllrDiagGmmAccs other;
  other.Init(nb + 1, dim);
  EXPECT_THROW(other.Update(tree, RegtreeFmllrOptions(), &fmllr, &impr, &count),
               KaldiFatalError);
  // Adding statistics with one base class more than the accumulator has must fail, and the
  // accumulator must keep its own size afterwards.
  std::istringstream mismatched(Written(other, true));
  EXPECT_THROW(accs.Read(mismatched, true, true), KaldiFatalError);
  EXPECT_EQ(accs.NumBaseClasses(), nb);
  // Transforms.
  RegtreeFmllrDiagGmm t;
  EXPECT_EQ(t.Dim(), -1);
  EXPECT_EQ(t.NumRegClasses(), -1);
  EXPECT_EQ(t.NumBaseClasses(), 0);
  try {
    t.Validate();
    ADD_FAILURE();
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage())
                  .find("Do not call Validate() with "
                        "an uninitialized object"),
              0u);
  }
  t.Init(2, 3);
  Matrix<BaseFloat> m;
  t.GetXformMatrix(1, &m);
  EXPECT_EQ(m.NumRows(), 3);
  EXPECT_EQ(m.NumCols(), 4);
  try {
    t.GetXformMatrix(2, &m);
    ADD_FAILURE();
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()), "Index (2) out of range [0, 2]");
  }
  // An entry of -1 is legal and stands for a base class without a transform. With two transforms
  // the other legal entries are 0 and 1, so the 2 set next is out of range.
  t.set_bclass2xforms({0, 1, -1});
  t.Validate();
  t.set_bclass2xforms({0, 2});
  EXPECT_THROW(t.Validate(), KaldiFatalError);
  // Write accepts the inconsistent mapping, which makes it a convenient source of damaged input.
  // Read has to catch it, and the target stays uninitialised.
  std::string bad = Written(t, false);
  RegtreeFmllrDiagGmm back;
  std::istringstream is(bad);
  EXPECT_THROW(back.Read(is, false), KaldiFatalError);
  EXPECT_EQ(back.Dim(), -1);
  Matrix<BaseFloat> wrong(3, 3);
  EXPECT_THROW(t.SetParameters(wrong, 0), KaldiFatalError);
  EXPECT_THROW(t.SetParameters(m, 2), KaldiFatalError);
  Vector<BaseFloat> logdets(2);
  // Setting a transform makes the stored log-determinants out of date, so GetLogDets throws until
  // ComputeLogDets has run. Anyone changing a transform has to recompute them before asking for
  // them.
  t.SetParameters(m, 0);
  EXPECT_THROW(t.GetLogDets(&logdets), KaldiFatalError);
  t.ComputeLogDets();
  t.GetLogDets(&logdets);
  std::vector<Vector<BaseFloat> > out;
  Vector<BaseFloat> v(3);
  v(0) = 2.0;
  t.TransformFeature(v, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0](0), 2.0);
  EXPECT_THROW(t.TransformFeature(frame, &out), KaldiFatalError);
}

// --- Basis fMLLR ------------------------------------------------------------

static_assert(std::is_copy_constructible<BasisFmllrOptions>::value &&
                  std::is_copy_constructible<BasisFmllrEstimate>::value &&
                  std::is_nothrow_move_constructible<BasisFmllrEstimate>::value,
              "online decoding copies options and estimators");

// Trains the basis on the statistics of both speakers, then estimates each speaker's transform
// from it and compares the improvement per frame with the toolkit's. The statistics are kept in a
// map because they are needed twice, for training and for estimation.
TEST(BasisFmllr, EveryBasisGivesTheToolkitsImprovement) {
  const Recipe &r = TheRecipe();
  int32 dim = r.model.am.Dim();
  std::map<std::string, FmllrDiagGmmAccs> stats;
  BasisFmllrAccus accs;
  // The accumulator has no dimension until this call, and AccuGradientScatter refuses statistics
  // before it.
  accs.ResizeAccus(dim);
  for (const auto &kv : r.spk2utt) {
    stats.emplace(kv.first, r.SpeakerStats(kv.first, Matrix<BaseFloat>()));
    accs.AccuGradientScatter(stats.at(kv.first));
  }
  BasisFmllrEstimate est;
  est.EstimateFmllrBasis(r.model.am, accs);
  EXPECT_EQ(est.Dim(), dim);
  // A transform has dim rows and dim + 1 columns, so a full basis has dim (dim + 1) elements: 1640
  // for dim 40.
  EXPECT_EQ(est.BasisSize(), dim * (dim + 1));
  // gmm-basis-fmllr-training's basis, ComputeTransform with size_scale 100.
  std::map<std::string, double> golden = {{"spk01", 20.4748},
                                          {"spk02", 20.5798}};
  BasisFmllrOptions opts;
  // Large enough for every basis element to take part, which the size of coef confirms below.
  opts.size_scale = 100.0;
  // A copy and a read-back copy give the same transform.
  BasisFmllrEstimate copy(est), read;
  std::istringstream is(Written(est, true));
  read.Read(is, true);
  EXPECT_EQ(Written(read, true), Written(est, true));
  for (const auto &kv : golden) {
    const FmllrDiagGmmAccs &s = stats.at(kv.first);
    Matrix<BaseFloat> xform, again, from_file;
    Vector<BaseFloat> coef;
    double impr = est.ComputeTransform(s, &xform, &coef, opts);
    EXPECT_NEAR(impr / s.beta_, kv.second, 1e-3 * kv.second) << kv.first;
    EXPECT_EQ(coef.Dim(), dim * (dim + 1));
    // The copies hold the same numbers and do the same arithmetic, so exact equality is expected,
    // and the tolerance of 0.0 below asks the same of the matrices. The coefficients are optional
    // and may be NULL.
    EXPECT_EQ(copy.ComputeTransform(s, &again, NULL, opts), impr);
    EXPECT_EQ(read.ComputeTransform(s, &from_file, NULL, opts), impr);
    EXPECT_TRUE(again.ApproxEqual(xform, 0.0) &&
                from_file.ApproxEqual(xform, 0.0));
  }
}

TEST(BasisFmllr, EmptyObjectsAndBadInput) {
  BasisFmllrAccus accs;
  EXPECT_EQ(accs.dim_, 0);
  EXPECT_EQ(accs.beta_, 0.0);
  AffineXformStats stats;
  stats.Init(2, 2);
  stats.beta_ = 3.0;
  EXPECT_THROW(accs.AccuGradientScatter(stats), KaldiFatalError);
  // The dimension is now 3 while the statistics have 2, so the second refusal is about a mismatch
  // and no longer about a missing size.
  accs.ResizeAccus(3);
  EXPECT_THROW(accs.AccuGradientScatter(stats), KaldiFatalError);
  for (bool binary : {true, false}) {
    BasisFmllrAccus empty, back;
    std::istringstream is(Written(empty, binary));
    back.Read(is, binary);
    EXPECT_EQ(back.dim_, 0);
    BasisFmllrEstimate none, none_back;
    std::istringstream is2(Written(none, binary));
    none_back.Read(is2, binary);
    EXPECT_EQ(none_back.BasisSize(), 0);
    EXPECT_EQ(none_back.Dim(), 0);
  }
  BasisFmllrEstimate est;
  Matrix<BaseFloat> xform;
  EXPECT_THROW(est.ComputeTransform(stats, &xform, NULL, BasisFmllrOptions()),
               KaldiFatalError);
}

// --- fMPE -----------------------------------------------------------------

TEST(Fmpe, OffsetsAreLinearInTheProjection) {
  const Recipe &r = TheRecipe();
  const DiagGmm &gmm = r.model.am.GetPdf(0);
  Fmpe fmpe(gmm, FmpeOptions());
  int32 dim = gmm.Dim();
  EXPECT_EQ(fmpe.NumContexts(), 9);
  // Each Gaussian contributes dim + 1 rows to the projection, and the same Gaussians must be
  // selected in every call below for the offsets to be comparable.
  EXPECT_EQ(fmpe.ProjectionTNumRows(), (dim + 1) * gmm.NumGauss());
  const Matrix<BaseFloat> &x = r.feats.begin()->second;
  std::vector<std::vector<int32> > gselect;
  gmm.GaussianSelection(x, 3, &gselect);
  Matrix<BaseFloat> out;
  fmpe.ComputeFeatures(x, gselect, &out);
  // A new projection is all zeros, so the offsets are zero whatever the features are. This gives
  // the update below a known starting point.
  EXPECT_TRUE(out.IsZero(0.0));
  // One update on derivatives G: sum(G * offsets) is the update's gain.
  Matrix<BaseFloat> deriv(x.NumRows(), dim);
  deriv.SetRandn();
  FmpeStats stats(fmpe);
  fmpe.AccStats(x, gselect, deriv, NULL, &stats);
  // The offsets depend linearly on the projection. The gain that Update predicts from the
  // derivatives is therefore no approximation, and it must equal the gain measured on the new
  // offsets up to rounding.
  BaseFloat gain = fmpe.Update(FmpeUpdateOptions(), stats);
  fmpe.ComputeFeatures(x, gselect, &out);
  EXPECT_GT(gain, 0.0);
  // The trace of G times the transposed offsets is the sum of the products of their elements,
  // which is the change of an objective whose derivative is G.
  EXPECT_NEAR(TraceMatMat(deriv, out, kTrans), gain, 1e-3 * gain);
  // Written and read back: the same bytes (binary) and offsets.
  for (bool binary : {true, false}) {
    Fmpe back;
    std::istringstream is(Written(fmpe, binary));
    back.Read(is, binary);
    // (In text the GMM's constants are recomputed from the rounded
    // parameters, as the toolkit does.)
    if (binary) EXPECT_EQ(Written(back, binary), Written(fmpe, binary));
    Matrix<BaseFloat> again;
    back.ComputeFeatures(x, gselect, &again);
    EXPECT_TRUE(again.ApproxEqual(out, 1e-5));
  }
}

}  // namespace
}  // namespace kaldi
