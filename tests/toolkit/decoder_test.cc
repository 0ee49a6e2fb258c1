// The decoders and decodables against the toolkit's decoding of the test
// recipe's six utterances (monophone model and graph): words, alignments and
// lattice costs; the checks that refuse unusable graphs, options, decodables
// and token handles; and the container the faster decoders keep tokens in.
#include <fst/const-fst.h>
#include <fst/shortest-path.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decodable-mapped.h"
#include "decoder/decodable-matrix.h"
#include "decoder/decodable-sum.h"
#include "decoder/faster-decoder.h"
#include "decoder/lattice-faster-decoder.h"
#include "decoder/lattice-faster-online-decoder.h"
#include "decoder/lattice-simple-decoder.h"
#include "decoder/simple-decoder.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/lattice-utils.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "util/hash-list.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

// Used both by the decodables and by ReadLatticePaths, so that decoded costs and reference costs
// are on the same scale.
const BaseFloat kAcousticScale = 0.083333;

// A vector rather than a map, so archive order is kept and tests can pick an utterance by
// position, such as loglikes[2].
typedef std::vector<std::pair<std::string, Matrix<BaseFloat> > > MatrixList;

MatrixList ReadMatrices(const std::string &path) {
  MatrixList out;
  SequentialBaseFloatMatrixReader reader("ark:" + path);
  for (; !reader.Done(); reader.Next())
    out.emplace_back(reader.Key(), reader.Value());
  return out;
}

// The recipe's model, graph, features and log-likelihoods, read once.
struct Recipe {
  TransitionModel trans;
  AmDiagGmm am;
  std::unique_ptr<fst::VectorFst<fst::StdArc> > graph;
  MatrixList feats, loglikes;
  std::map<std::string, std::vector<int32> > words, ali;

  Recipe() {
    // One stream serves both objects: the transition model comes first in it and the Gaussian
    // model follows, so the two reads must stay in this order.
    std::istringstream is(Slurp(DataPath("gmm/mono_final.mdl")));
    bool binary;
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, hence
    // the exception.
    if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("model");
    trans.Read(is, binary);
    am.Read(is, binary);
    std::unique_ptr<fst::Fst<fst::StdArc> > read(
        fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
    graph = std::make_unique<fst::VectorFst<fst::StdArc> >(*read);
    feats = ReadMatrices(DataPath("gmm/mono_input_feats.ark"));
    loglikes = ReadMatrices(DataPath("gmm/mono_loglikes.ark"));
    for (auto &kv : ReadIntArchive(DataPath("decoder/mono_words.txt")))
      words[kv.first] = kv.second;
    for (auto &kv : ReadIntArchive(DataPath("decoder/mono_ali.txt")))
      ali[kv.first] = kv.second;
  }
};

// The first caller loads the data and later callers share it. The object is never deleted, so no
// destructor runs at exit, and it is const because all tests see the same copy.
const Recipe &GetRecipe() {
  static const Recipe *recipe = new Recipe();
  return *recipe;
}

// The best-path cost (graph + acoustic) of each compact lattice of an
// archive, after scaling its acoustic costs by the decoding's scale, with the
// words and alignment of that path.
struct LatticePath {
  double cost;
  std::vector<int32> words, ali;
};
std::map<std::string, LatticePath> ReadLatticePaths(const std::string &path) {
  std::map<std::string, LatticePath> out;
  SequentialCompactLatticeReader reader("ark:" + path);
  for (; !reader.Done(); reader.Next()) {
    CompactLattice clat = reader.Value();
    // Scaling has to come before ShortestPath, because the weight given to the acoustic costs can
    // change which path is cheapest.
    fst::ScaleLattice(fst::AcousticLatticeScale(kAcousticScale), &clat);
    Lattice lat, best;
    // A compact lattice keeps transition-ids as strings inside its weights. Converting puts them
    // on the arcs as input labels, from which the alignment is read.
    fst::ConvertLattice(clat, &lat);
    fst::ShortestPath(lat, &best);
    LatticePath p;
    LatticeWeight w;
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. The call
    // succeeds only on a linear FST, which ShortestPath delivers.
    EXPECT_TRUE(fst::GetLinearSymbolSequence(best, &p.ali, &p.words, &w));
    p.cost = w.Value1() + w.Value2();
    out[reader.Key()] = p;
  }
  return out;
}

struct PathResult {
  std::vector<int32> words, ali;
  double cost = 0;
};
// Turns a linear lattice into words, alignment and one total cost, the sum of its graph part
// (Value1) and acoustic part (Value2). A lattice that is not linear fails the calling test without
// stopping it.
PathResult ReadPath(const Lattice &best) {
  PathResult r;
  LatticeWeight w;
  EXPECT_TRUE(fst::GetLinearSymbolSequence(best, &r.ali, &r.words, &w));
  r.cost = w.Value1() + w.Value2();
  return r;
}

// The pruning settings shared by the lattice-faster tests. Narrower or wider values could keep
// different paths and so move results away from the stored references.
LatticeFasterDecoderConfig GoldenLatticeConfig() {
  LatticeFasterDecoderConfig config;
  config.beam = 13;
  config.max_active = 7000;
  config.lattice_beam = 6;
  return config;
}

// A graph class the decoder has no fast path for.
class OtherVectorFst : public fst::VectorFst<fst::StdArc> {
 public:
  // Nothing is overridden, so the states and arcs are those of the source graph, and Type() still
  // says "vector". Only the C++ class tells it from a plain VectorFst.
  explicit OtherVectorFst(const fst::VectorFst<fst::StdArc> &f)
      : fst::VectorFst<fst::StdArc>(f) {}
};

enum GraphKind { kVector, kConst, kOther };

// Builds the same graph in the requested class and hands ownership to the caller, who must keep it
// alive while a decoder built on it is in use. kOther takes the default branch.
std::unique_ptr<fst::Fst<fst::StdArc> > MakeGraph(GraphKind kind) {
  const auto &g = *GetRecipe().graph;
  switch (kind) {
    case kVector:
      return std::make_unique<fst::VectorFst<fst::StdArc> >(g);
    case kConst:
      return std::make_unique<fst::ConstFst<fst::StdArc> >(g);
    default:
      return std::make_unique<OtherVectorFst>(g);
  }
}

class LatticeFasterGolden : public ::testing::TestWithParam<GraphKind> {};

// Runs once for each graph class and expects the same references each time, so the way the decoder
// reads arcs must not affect words, alignments or costs.
TEST_P(LatticeFasterGolden, WordsAlignmentsAndLatticeCosts) {
  const Recipe &r = GetRecipe();
  auto graph = MakeGraph(GetParam());
  auto golden = ReadLatticePaths(DataPath("fst/mono_lat.ark"));
  // One decoder handles all the utterances in turn, so the test also relies on Decode clearing
  // what the previous one left.
  LatticeFasterDecoder decoder(*graph, GoldenLatticeConfig());
  ASSERT_EQ(r.feats.size(), 6u);
  for (const auto &utt : r.feats) {
    DecodableAmDiagGmmScaled decodable(r.am, r.trans, utt.second,
                                       kAcousticScale);
    ASSERT_TRUE(decoder.Decode(&decodable));
    EXPECT_TRUE(decoder.ReachedFinal());
    EXPECT_EQ(decoder.NumFramesDecoded(), utt.second.NumRows());
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    PathResult p = ReadPath(best);
    EXPECT_EQ(p.words, r.words.at(utt.first)) << utt.first;
    EXPECT_EQ(p.ali, r.ali.at(utt.first)) << utt.first;
    Lattice raw, raw_best;
    ASSERT_TRUE(decoder.GetRawLattice(&raw));
    // Passing true makes OpenFst compute the property from the arcs if it is not already known. It
    // holds when each arc leads to a higher-numbered state.
    EXPECT_TRUE(raw.Properties(fst::kTopSorted, true) & fst::kTopSorted);
    fst::ShortestPath(raw, &raw_best);
    // The cheapest path through the raw lattice and the path from GetBestPath must both reach the
    // reference cost. The tolerance is relative: for a cost of 5000 it is 0.05.
    double cost = ReadPath(raw_best).cost, want = golden.at(utt.first).cost;
    EXPECT_NEAR(cost, want, 1e-5 * std::fabs(want)) << utt.first;
    EXPECT_NEAR(p.cost, want, 1e-5 * std::fabs(want)) << utt.first;
  }
}

// Parameterized tests run only for the values listed here, so a new GraphKind must be added to
// this list as well.
INSTANTIATE_TEST_SUITE_P(Graphs, LatticeFasterGolden,
                         ::testing::Values(kVector, kConst, kOther));

// Scores come from a precomputed matrix instead of the Gaussian model. The references are again
// lattices, from which words and alignments are compared, but not costs.
TEST(LatticeFasterDecoder, MatrixDecodableGivesTheMappedLattices) {
  const Recipe &r = GetRecipe();
  auto golden = ReadLatticePaths(DataPath("decoder/mono_lat_mapped.ark"));
  LatticeFasterDecoder decoder(*r.graph, GoldenLatticeConfig());
  for (const auto &utt : r.loglikes) {
    DecodableMatrixScaledMapped decodable(r.trans, utt.second, kAcousticScale);
    ASSERT_TRUE(decoder.Decode(&decodable));
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    PathResult p = ReadPath(best);
    EXPECT_EQ(p.words, golden.at(utt.first).words) << utt.first;
    EXPECT_EQ(p.ali, golden.at(utt.first).ali) << utt.first;
    EXPECT_EQ(p.words, r.words.at(utt.first));
  }
}

// Splitting an utterance into chunks must not change the search. One decoder takes it whole
// through Decode, the other through InitDecoding, repeated AdvanceDecoding and FinalizeDecoding,
// in that order.
TEST(LatticeFasterDecoder, FrameByFrameEqualsWholeUtterance) {
  const Recipe &r = GetRecipe();
  const auto &utt = r.loglikes[2];
  DecodableMatrixScaledMapped decodable(r.trans, utt.second, kAcousticScale);
  LatticeFasterDecoder whole(*r.graph, GoldenLatticeConfig());
  ASSERT_TRUE(whole.Decode(&decodable));
  LatticeFasterDecoder steps(*r.graph, GoldenLatticeConfig());
  steps.InitDecoding();
  // A limit of 0 decodes no frame, and the count after InitDecoding is 0, not the -1 of a decoder
  // that was never started.
  steps.AdvanceDecoding(&decodable, 0);
  EXPECT_EQ(steps.NumFramesDecoded(), 0);
  while (steps.NumFramesDecoded() < decodable.NumFramesReady()) {
    int32 before = steps.NumFramesDecoded();
    // Seven is an upper limit, and the last chunk may be shorter: 100 frames would take 14 full
    // chunks and one of 2.
    steps.AdvanceDecoding(&decodable, 7);
    EXPECT_LE(steps.NumFramesDecoded() - before, 7);
  }
  steps.FinalizeDecoding();
  Lattice a, b;
  whole.GetBestPath(&a);
  steps.GetBestPath(&b);
  PathResult pa = ReadPath(a), pb = ReadPath(b);
  EXPECT_EQ(pa.ali, pb.ali);
  EXPECT_EQ(pa.words, pb.words);
  // EXPECT_DOUBLE_EQ allows only rounding in the last places, so the two searches have to add up
  // practically identical costs.
  EXPECT_DOUBLE_EQ(pa.cost, pb.cost);
  // After FinalizeDecoding the lattice needs the final weights, and no more
  // frames may be decoded.
  Lattice raw;
  EXPECT_THROW(steps.GetRawLattice(&raw, false), KaldiFatalError);
  EXPECT_THROW(steps.AdvanceDecoding(&decodable), KaldiFatalError);
}

// Success is judged from ReachedFinal and GetBestPath rather than from a result of Decode. This
// decoder gives one best path, so no lattice costs are checked.
TEST(FasterDecoder, GoldenWordsAndAlignments) {
  const Recipe &r = GetRecipe();
  FasterDecoderOptions opts;
  opts.beam = 13;
  opts.max_active = 7000;
  FasterDecoder decoder(*r.graph, opts);
  for (const auto &utt : r.feats) {
    DecodableAmDiagGmmScaled decodable(r.am, r.trans, utt.second,
                                       kAcousticScale);
    decoder.Decode(&decodable);
    EXPECT_TRUE(decoder.ReachedFinal());
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    PathResult p = ReadPath(best);
    EXPECT_EQ(p.words, r.words.at(utt.first)) << utt.first;
    EXPECT_EQ(p.ali, r.ali.at(utt.first)) << utt.first;
  }
}

TEST(SimpleDecoder, GoldenWordsAndAlignments) {
  const Recipe &r = GetRecipe();
  SimpleDecoder decoder(*r.graph, 13);
  // Before any decoding the count is -1, which tells an unstarted decoder from one that has
  // started and consumed 0 frames.
  EXPECT_EQ(decoder.NumFramesDecoded(), -1);
  for (const auto &utt : r.feats) {
    DecodableAmDiagGmmScaled decodable(r.am, r.trans, utt.second,
                                       kAcousticScale);
    ASSERT_TRUE(decoder.Decode(&decodable));
    EXPECT_TRUE(decoder.ReachedFinal());
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    PathResult p = ReadPath(best);
    EXPECT_EQ(p.words, r.words.at(utt.first)) << utt.first;
    EXPECT_EQ(p.ali, r.ali.at(utt.first)) << utt.first;
  }
}

// Unlike the two tests before it, this one takes all its expectations, costs included, from a
// reference archive made for this decoder.
TEST(LatticeSimpleDecoder, GoldenPathsAndCosts) {
  const Recipe &r = GetRecipe();
  auto golden = ReadLatticePaths(DataPath("decoder/mono_latsimple.ark"));
  LatticeSimpleDecoderConfig config;
  config.beam = 13;
  config.lattice_beam = 6;
  LatticeSimpleDecoder decoder(*r.graph, config);
  EXPECT_EQ(decoder.NumFramesDecoded(), -1);
  for (const auto &utt : r.feats) {
    DecodableAmDiagGmmScaled decodable(r.am, r.trans, utt.second,
                                       kAcousticScale);
    ASSERT_TRUE(decoder.Decode(&decodable));
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    PathResult p = ReadPath(best);
    const LatticePath &want = golden.at(utt.first);
    EXPECT_EQ(p.words, want.words) << utt.first;
    EXPECT_EQ(p.ali, want.ali) << utt.first;
    // The tolerance scales with the reference: 1e-5 of its absolute value.
    EXPECT_NEAR(p.cost, want.cost, 1e-5 * std::fabs(want.cost)) << utt.first;
  }
}

TEST(LatticeFasterOnlineDecoder, TracebackIsTheBestPath) {
  const Recipe &r = GetRecipe();
  const auto &utt = r.loglikes[0];
  DecodableMatrixScaledMapped decodable(r.trans, utt.second, kAcousticScale);
  LatticeFasterOnlineDecoder decoder(*r.graph, GoldenLatticeConfig());
  decoder.InitDecoding();
  // Stops after at most 100 frames without finalizing, so the check that follows passes false to
  // leave final weights out.
  decoder.AdvanceDecoding(&decodable, 100);
  // Part-way: the traceback agrees with the raw lattice's best path.
  EXPECT_TRUE(decoder.TestGetBestPath(false));
  // With no frame limit, this call takes all the frames that remain, after which final weights can
  // be included.
  decoder.AdvanceDecoding(&decodable);
  EXPECT_TRUE(decoder.TestGetBestPath(true));

  BaseFloat final_cost = -1;
  auto iter = decoder.BestPathEnd(true, &final_cost);
  // Frames count from 0, so the traceback starts at the index of the last row.
  EXPECT_EQ(iter.frame, utt.second.NumRows() - 1);
  std::vector<int32> ali_reversed;
  int32 steps = 0;
  while (!iter.Done()) {
    LatticeArc arc;
    iter = decoder.TraceBackBestPath(iter, &arc);
    // Arcs with input label 0 consume no frame, so they are left out. What remains is one
    // transition-id per frame, last frame first.
    if (arc.ilabel != 0) ali_reversed.push_back(arc.ilabel);
    ++steps;
  }
  // Frame -1 stands for the position before the first frame, so the traceback has gone all the way
  // back to the start.
  EXPECT_EQ(iter.frame, -1);
  std::vector<int32> ali(ali_reversed.rbegin(), ali_reversed.rend());
  EXPECT_EQ(ali, r.ali.at(utt.first));

  Lattice pruned, raw;
  // A beam of 1.0 is much tighter than the configured lattice beam of 6, so states must disappear,
  // yet the best path lies within any beam and its cost has to survive.
  ASSERT_TRUE(decoder.GetRawLatticePruned(&pruned, true, 1.0));
  ASSERT_TRUE(decoder.GetRawLattice(&raw, true));
  EXPECT_LT(pruned.NumStates(), raw.NumStates());
  Lattice pb, rb;
  fst::ShortestPath(pruned, &pb);
  fst::ShortestPath(raw, &rb);
  EXPECT_NEAR(ReadPath(pb).cost, ReadPath(rb).cost, 1e-4);
}

// A token handle counts as current only after it was noted, only for the decoder that noted it,
// and only until that decoder advances.
TEST(LatticeFasterOnlineDecoder, TokenHandlesExpireWithEachStep) {
  const Recipe &r = GetRecipe();
  const auto &utt = r.loglikes[1];
  DecodableMatrixScaledMapped decodable(r.trans, utt.second, kAcousticScale);
  // The second decoder goes through identical steps on identical scores, which shows that equal
  // search states do not make one decoder's token valid in another.
  LatticeFasterOnlineDecoder decoder(*r.graph, GoldenLatticeConfig()),
      other(*r.graph, GoldenLatticeConfig());
  decoder.InitDecoding();
  other.InitDecoding();
  decoder.AdvanceDecoding(&decodable, 10);
  other.AdvanceDecoding(&decodable, 10);
  auto end = decoder.BestPathEnd(false);
  EXPECT_FALSE(decoder.IsCurrentTokenHandle(end.tok));
  decoder.NoteTokenHandle(end.tok);
  EXPECT_TRUE(decoder.IsCurrentTokenHandle(end.tok));
  EXPECT_FALSE(other.IsCurrentTokenHandle(end.tok));
  EXPECT_FALSE(decoder.IsCurrentTokenHandle(nullptr));
  // A single further frame is enough to expire the handle. The test only passes the old pointer
  // back for checking and does not look inside it.
  decoder.AdvanceDecoding(&decodable, 1);
  EXPECT_FALSE(decoder.IsCurrentTokenHandle(end.tok));
}

// An FST without states has no start state. Every constructor here accepts such a graph, and the
// error comes when decoding starts.
TEST(Decoders, GraphWithoutStartStateIsRefused) {
  fst::VectorFst<fst::StdArc> empty;
  Matrix<BaseFloat> likes(3, 2);
  DecodableMatrixScaled decodable(likes, 1.0);
  // Both routes into the search are tried, Decode and a direct InitDecoding, since a caller may
  // use either.
  LatticeFasterDecoder lf(empty, LatticeFasterDecoderConfig());
  EXPECT_THROW(lf.Decode(&decodable), KaldiFatalError);
  EXPECT_THROW(lf.InitDecoding(), KaldiFatalError);
  LatticeFasterOnlineDecoder online(empty, LatticeFasterDecoderConfig());
  EXPECT_THROW(online.InitDecoding(), KaldiFatalError);
  FasterDecoder faster(empty, FasterDecoderOptions());
  EXPECT_THROW(faster.Decode(&decodable), KaldiFatalError);
  SimpleDecoder simple(empty, 10);
  EXPECT_THROW(simple.Decode(&decodable), KaldiFatalError);
  LatticeSimpleDecoder lsimple(empty, LatticeSimpleDecoderConfig());
  EXPECT_THROW(lsimple.Decode(&decodable), KaldiFatalError);
}

// Calls made before InitDecoding. Those that need an open utterance throw, while plain queries
// answer with a marker value: -1 frames, or an infinite cost relative to a final state.
TEST(Decoders, AdvanceDecodingNeedsAnOpenUtterance) {
  const Recipe &r = GetRecipe();
  DecodableMatrixScaledMapped decodable(r.trans, r.loglikes[0].second, 0.1);
  LatticeFasterDecoder lf(*r.graph, GoldenLatticeConfig());
  EXPECT_THROW(lf.AdvanceDecoding(&decodable), KaldiFatalError);
  EXPECT_THROW(lf.FinalizeDecoding(), KaldiFatalError);
  EXPECT_EQ(lf.NumFramesDecoded(), -1);
  EXPECT_EQ(lf.FinalRelativeCost(), std::numeric_limits<BaseFloat>::infinity());
  Lattice lat;
  EXPECT_THROW(lf.GetRawLattice(&lat), KaldiFatalError);
  FasterDecoder faster(*r.graph, FasterDecoderOptions());
  EXPECT_THROW(faster.AdvanceDecoding(&decodable), KaldiFatalError);
  // Here the missing result is reported by returning false, whereas the lattice decoder above
  // throws from GetRawLattice.
  EXPECT_FALSE(faster.GetBestPath(&lat));
  SimpleDecoder simple(*r.graph, 13);
  EXPECT_THROW(simple.AdvanceDecoding(&decodable), KaldiFatalError);
  LatticeFasterOnlineDecoder online(*r.graph, GoldenLatticeConfig());
  EXPECT_THROW(online.BestPathEnd(true), KaldiFatalError);
  EXPECT_THROW(online.GetRawLatticePruned(&lat, true, 1.0), KaldiFatalError);
}

TEST(Decoders, OptionsTheToolkitRefuses) {
  fst::VectorFst<fst::StdArc> g;
  // Each entry spoils the default options in one way, and its index is printed on failure. The NAN
  // entry matters because every ordered comparison with NaN is false, so a test like beam <= 0
  // alone would let it through.
  std::vector<std::function<void(LatticeFasterDecoderConfig *)> > bad = {
      [](LatticeFasterDecoderConfig *c) { c->beam = 0; },
      [](LatticeFasterDecoderConfig *c) { c->max_active = 1; },
      [](LatticeFasterDecoderConfig *c) { c->lattice_beam = -1; },
      [](LatticeFasterDecoderConfig *c) {
        // Both limits are set because the fault lies in the pair: a minimum of 6 active tokens
        // cannot fit under a maximum of 5.
        c->max_active = 5;
        c->min_active = 6;
      },
      [](LatticeFasterDecoderConfig *c) { c->prune_interval = 0; },
      [](LatticeFasterDecoderConfig *c) { c->beam_delta = 0; },
      [](LatticeFasterDecoderConfig *c) { c->hash_ratio = 0.5; },
      [](LatticeFasterDecoderConfig *c) { c->prune_scale = 1.0; },
      [](LatticeFasterDecoderConfig *c) { c->beam = NAN; },
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    LatticeFasterDecoderConfig c;
    bad[i](&c);
    c.Check();  // validates nothing
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_THROW((LatticeFasterDecoder{g, c}), KaldiFatalError) << i;
    // A decoder with valid options is built first, so that the refusal below comes from SetOptions
    // and not from construction.
    LatticeFasterDecoder d(g, LatticeFasterDecoderConfig());
    EXPECT_THROW(d.SetOptions(c), KaldiFatalError) << i;
    d.MutableOptions() = c;  // a live view is checked at InitDecoding
    EXPECT_THROW(d.InitDecoding(), KaldiFatalError) << i;
  }
  // The last entry sets the two limits equal: this decoder wants min_active strictly below
  // max_active.
  std::vector<std::function<void(FasterDecoderOptions *)> > bad_faster = {
      [](FasterDecoderOptions *o) { o->hash_ratio = 0.9; },
      [](FasterDecoderOptions *o) { o->max_active = 1; },
      [](FasterDecoderOptions *o) { o->min_active = -1; },
      [](FasterDecoderOptions *o) { o->min_active = o->max_active; },
  };
  for (size_t i = 0; i < bad_faster.size(); ++i) {
    FasterDecoderOptions o;
    bad_faster[i](&o);
    EXPECT_THROW((FasterDecoder{g, o}), KaldiFatalError) << i;
    FasterDecoder d(g, FasterDecoderOptions());
    EXPECT_THROW(d.SetOptions(o), KaldiFatalError) << i;
  }
  // Each round spoils one field and leaves the others at their defaults. Check() lets the bad
  // values pass, and the constructor refuses them.
  for (int i = 0; i < 3; ++i) {
    LatticeSimpleDecoderConfig c;
    if (i == 0) c.beam = 0;
    if (i == 1) c.lattice_beam = 0;
    if (i == 2) c.prune_interval = 0;
    c.Check();
    EXPECT_THROW((LatticeSimpleDecoder{g, c}), KaldiFatalError) << i;
  }
}

TEST(Decoders, IndexTheDecodableLacksIsRefused) {
  const Recipe &r = GetRecipe();
  // Fewer columns than the graph's transition-ids.
  Matrix<BaseFloat> likes(5, 10);
  // This decodable maps label i to column i - 1, so ten columns serve labels 1 to 10 only. The
  // search throws once it asks for a higher one.
  DecodableMatrixScaled decodable(likes, 1.0);
  LatticeFasterDecoder lf(*r.graph, GoldenLatticeConfig());
  EXPECT_THROW(lf.Decode(&decodable), KaldiFatalError);
  FasterDecoder faster(*r.graph, FasterDecoderOptions());
  EXPECT_THROW(faster.Decode(&decodable), KaldiFatalError);
  SimpleDecoder simple(*r.graph, 13);
  EXPECT_THROW(simple.Decode(&decodable), KaldiFatalError);
  // The decoders start afresh after the error.
  DecodableMatrixScaledMapped good(r.trans, r.loglikes[0].second,
                                   kAcousticScale);
  // The same object whose Decode has just thrown is used again, so leftovers of the broken search
  // must not disturb the next utterance.
  faster.Decode(&good);
  Lattice best;
  ASSERT_TRUE(faster.GetBestPath(&best));
  EXPECT_EQ(ReadPath(best).words, r.words.at(r.loglikes[0].first));
}

TEST(Decoders, SumsNeedNumFramesReadyExceptInTheLatticeSimpleDecoder) {
  const Recipe &r = GetRecipe();
  const auto &utt = r.loglikes[3];
  // The two shares add up to the usual scale, 0.25 + 0.75 = 1, so the summed scores match those of
  // a single decodable and the stored words and alignments apply.
  DecodableMatrixScaledMapped a(r.trans, utt.second, kAcousticScale * 0.25),
      b(r.trans, utt.second, kAcousticScale * 0.75);
  // The sum is given pointers to a and b, so both must outlive it.
  DecodableSum sum(&a, 1.0, &b, 1.0);
  const std::string message =
      "NumFramesReady() not implemented for this decodable type.";
  LatticeFasterDecoder lf(*r.graph, GoldenLatticeConfig());
  // A try block is used in place of EXPECT_THROW because the message is examined too: the failure
  // has to come from NumFramesReady() and not from some other check.
  try {
    lf.Decode(&sum);
    ADD_FAILURE() << "no error";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage()).find(message), std::string::npos);
  }
  FasterDecoder faster(*r.graph, FasterDecoderOptions());
  EXPECT_THROW(faster.Decode(&sum), KaldiFatalError);
  SimpleDecoder simple(*r.graph, 13);
  EXPECT_THROW(simple.Decode(&sum), KaldiFatalError);
  LatticeSimpleDecoderConfig config;
  config.beam = 13;
  config.lattice_beam = 6;
  // This decoder gets through the utterance without calling NumFramesReady(), so a sum, which does
  // not offer it, can still be decoded.
  LatticeSimpleDecoder lsimple(*r.graph, config);
  ASSERT_TRUE(lsimple.Decode(&sum));
  Lattice best;
  ASSERT_TRUE(lsimple.GetBestPath(&best));
  PathResult p = ReadPath(best);
  EXPECT_EQ(p.words, r.words.at(utt.first));
  EXPECT_EQ(p.ali, r.ali.at(utt.first));
}

TEST(Decoders, LatticeSimpleDecoderRefusesFramesThatNeverCame) {
  const Recipe &r = GetRecipe();
  DecodableMatrixMappedOffset offset(r.trans);
  // The rows are copied into a matrix of their own because AcceptLoglikes takes over the contents
  // of the one it is given.
  Matrix<BaseFloat> chunk(r.loglikes[0].second.RowRange(0, 20));
  offset.AcceptLoglikes(&chunk, 0);
  LatticeSimpleDecoder decoder(*r.graph, LatticeSimpleDecoderConfig());
  // Not finished: the decoder asks for frame 20, which is not held.
  EXPECT_THROW(decoder.Decode(&offset), KaldiFatalError);
  // Declares frame 19 to be the last. The same decodable and decoder can then be used again, this
  // time with a proper end.
  offset.InputIsFinished();
  // Twenty frames reach no final state: Decode reports that, and the best
  // path (every last-frame token counting as final) covers every frame.
  EXPECT_FALSE(decoder.Decode(&offset));
  EXPECT_EQ(decoder.NumFramesDecoded(), 20);
  Lattice best;
  ASSERT_TRUE(decoder.GetBestPath(&best));
  // The alignment holds one transition-id per frame, so 20 entries show that no frame was dropped.
  EXPECT_EQ(ReadPath(best).ali.size(), 20u);
}

TEST(Decoders, NoFinalStateReachedIsNoError) {
  // Two states, the second final, reached only by label 2; frames favour
  // label 1, which loops on the start state.
  fst::VectorFst<fst::StdArc> g;
  g.AddState();
  g.AddState();
  g.SetStart(0);
  // Label 1 is scored by column 0 and label 2 by column 1, so the matrix below decides between
  // staying in the start state and moving to the final one.
  g.AddArc(0, fst::StdArc(1, 0, 0.0, 0));
  g.AddArc(0, fst::StdArc(2, 0, 0.0, 1));
  g.SetFinal(1, 0.0);
  Matrix<BaseFloat> likes(4, 2);
  for (int32 t = 0; t < 4; ++t) {
    likes(t, 0) = 0.0;
    likes(t, 1) = -100.0;  // outside every beam below
  }
  DecodableMatrixScaled decodable(likes, 1.0);
  // With fewer active tokens than min_active the cutoff is infinite, so
  // min_active is 0 here for the beam to prune.
  LatticeFasterDecoderConfig config;
  config.beam = 5;
  config.min_active = 0;
  LatticeFasterDecoder lf(g, config);
  // Decode reports true because tokens survived to the last frame. Whether one of them is in a
  // final state is a separate question, answered by ReachedFinal.
  ASSERT_TRUE(lf.Decode(&decodable));
  EXPECT_FALSE(lf.ReachedFinal());
  EXPECT_EQ(lf.FinalRelativeCost(), std::numeric_limits<BaseFloat>::infinity());
  Lattice best;
  EXPECT_TRUE(lf.GetBestPath(&best));
  std::vector<int32> ali, words;
  LatticeWeight w;
  fst::GetLinearSymbolSequence(best, &ali, &words, &w);
  // The expected value is four copies of 1: the loop taken once in each of the 4 frames.
  EXPECT_EQ(ali, std::vector<int32>(4, 1));
  FasterDecoderOptions fo;
  fo.beam = 5;
  fo.min_active = 0;
  FasterDecoder faster(g, fo);
  faster.Decode(&decodable);
  EXPECT_FALSE(faster.ReachedFinal());
  EXPECT_TRUE(faster.GetBestPath(&best));
  // For this decoder the beam is a bare number, with no minimum of active tokens to switch off.
  SimpleDecoder simple(g, 5);
  EXPECT_TRUE(simple.Decode(&decodable));
  EXPECT_FALSE(simple.ReachedFinal());
  EXPECT_EQ(simple.FinalRelativeCost(),
            std::numeric_limits<BaseFloat>::infinity());
}

TEST(Decodables, ScoresAndChecks) {
  const Recipe &r = GetRecipe();
  const Matrix<BaseFloat> &m = r.loglikes[0].second;
  // Transition-ids share pdfs, and matrix columns are numbered by pdf, so the expected scores
  // below are looked up with pdf while the calls pass tid.
  int32 tid = 5, pdf = r.trans.TransitionIdToPdf(tid);
  DecodableMatrixScaledMapped scaled(r.trans, m, 0.5);
  EXPECT_FLOAT_EQ(scaled.LogLikelihood(3, tid), 0.5f * m(3, pdf));
  EXPECT_EQ(scaled.NumFramesReady(), m.NumRows());
  EXPECT_TRUE(scaled.IsLastFrame(m.NumRows() - 1));
  EXPECT_EQ(scaled.NumIndices(), r.trans.NumTransitionIds());
  // The refusals probe both ends of each range: frames run from 0 to NumRows() - 1, transition-ids
  // from 1 to NumTransitionIds().
  EXPECT_THROW(scaled.LogLikelihood(m.NumRows(), tid), KaldiFatalError);
  EXPECT_THROW(scaled.LogLikelihood(-1, tid), KaldiFatalError);
  EXPECT_THROW(scaled.LogLikelihood(0, 0), KaldiFatalError);
  EXPECT_THROW(scaled.LogLikelihood(0, r.trans.NumTransitionIds() + 1),
               KaldiFatalError);
  EXPECT_THROW(scaled.IsLastFrame(m.NumRows()), KaldiFatalError);
  // Four columns cannot cover the model's 67 pdf-ids, so construction has to fail at once instead
  // of at the first lookup.
  Matrix<BaseFloat> narrow(3, 4);
  try {
    DecodableMatrixScaledMapped bad(r.trans, narrow, 1.0);
    ADD_FAILURE();
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()),
              "DecodableMatrixScaledMapped: mismatch, matrix has 4 cols but "
              "transition-model has 67 pdf-ids.");
  }
  EXPECT_THROW((DecodableMatrixMapped{r.trans, narrow}), KaldiFatalError);

  // A window on rows 50 to 69 of m, passed with a frame offset of 50. Frame 55 therefore reads row
  // 5 of the window, which is row 55 of m, and the frames ready are 50 + 20 = 70.
  SubMatrix<BaseFloat> rows(m, 50, 20, 0, m.NumCols());
  DecodableMatrixMapped mapped(r.trans, rows, 50);
  EXPECT_EQ(mapped.NumFramesReady(), 70);
  EXPECT_FLOAT_EQ(mapped.LogLikelihood(55, tid), m(55, pdf));
  // Frame 49 lies before the window and frame 70 just past it, and both are refused.
  EXPECT_THROW(mapped.LogLikelihood(49, tid), KaldiFatalError);
  EXPECT_THROW(mapped.LogLikelihood(70, tid), KaldiFatalError);

  DecodableMatrixScaled plain(m, 0.5);
  // Index 1 reads column 0: indices start at 1 because label 0 is epsilon.
  EXPECT_FLOAT_EQ(plain.LogLikelihood(0, 1), 0.5f * m(0, 0));
  try {
    plain.LogLikelihood(0, 0);
    ADD_FAILURE();
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()),
              "Invalid (frame, index - 1) = (0, -1) for matrix of size " +
                  std::to_string(m.NumRows()) + " x 67");
  }

  // Index 1 is looked up as 5 and index 2 as 3. Entry 0 only fills the unused zero position, so
  // three entries give 2 indices and index 3 is out of range.
  DecodableMapped remapped({0, 5, 3}, &scaled);
  EXPECT_EQ(remapped.NumIndices(), 2);
  EXPECT_EQ(remapped.LogLikelihood(2, 1), scaled.LogLikelihood(2, 5));
  EXPECT_THROW(remapped.LogLikelihood(2, 3), KaldiFatalError);
  EXPECT_THROW(remapped.NumFramesReady(), KaldiFatalError);

  // The last argument scales the whole weighted sum: a score x becomes 0.1 * (0.5x + 2x) = 0.25x.
  DecodableSumScaled sum(&scaled, 0.5, &scaled, 2.0, 0.1);
  EXPECT_FLOAT_EQ(sum.LogLikelihood(1, tid),
                  0.1f * (0.5f * scaled.LogLikelihood(1, tid) +
                          2.0f * scaled.LogLikelihood(1, tid)));
  std::vector<std::pair<DecodableInterface *, BaseFloat> > none;
  EXPECT_THROW(DecodableSum empty(none), KaldiFatalError);
  // The first operand is indexed by transition-id and the second by matrix column, so they do not
  // agree on the number of indices and cannot be added.
  EXPECT_THROW(DecodableSum mixed(&scaled, 1.0, &plain, 1.0), KaldiFatalError);
}

// Frames are numbered from the start of the utterance even after early ones are dropped, so
// NumFramesReady() keeps growing while the matrix held may shrink.
TEST(Decodables, OffsetMatrixHoldsOnlyItsFrames) {
  const Recipe &r = GetRecipe();
  const Matrix<BaseFloat> &m = r.loglikes[0].second;
  int32 tid = 7, pdf = r.trans.TransitionIdToPdf(tid);
  DecodableMatrixMappedOffset d(r.trans);
  EXPECT_EQ(d.NumFramesReady(), 0);
  // With no frames and the input still open, -1 is not yet the last frame, as more may arrive.
  EXPECT_FALSE(d.IsLastFrame(-1));
  EXPECT_THROW(d.LogLikelihood(0, tid), KaldiFatalError);
  Matrix<BaseFloat> a(m.RowRange(0, 10)), b(m.RowRange(10, 10));
  d.AcceptLoglikes(&a, 0);
  EXPECT_EQ(a.NumRows(), 0);  // taken over
  EXPECT_EQ(d.NumFramesReady(), 10);
  EXPECT_FALSE(d.IsLastFrame(9));
  // The second argument says how many held frames to drop from the front. Ten frames lose 4 and
  // gain 10, which leaves the 16 frames numbered 4 to 19.
  d.AcceptLoglikes(&b, 4);
  EXPECT_EQ(d.FirstAvailableFrame(), 4);
  EXPECT_EQ(d.NumFramesReady(), 20);
  EXPECT_FLOAT_EQ(d.LogLikelihood(4, tid), m(4, pdf));
  EXPECT_FLOAT_EQ(d.LogLikelihood(19, tid), m(19, pdf));
  EXPECT_THROW(d.LogLikelihood(3, tid), KaldiFatalError);
  EXPECT_THROW(d.LogLikelihood(20, tid), KaldiFatalError);
  Matrix<BaseFloat> c(m.RowRange(20, 2));
  // Only 16 frames are held, so dropping 17 is impossible, and a negative count is refused as
  // well.
  EXPECT_THROW(d.AcceptLoglikes(&c, 17), KaldiFatalError);
  EXPECT_THROW(d.AcceptLoglikes(&c, -1), KaldiFatalError);
  Matrix<BaseFloat> wrong(2, 3);
  EXPECT_THROW(d.AcceptLoglikes(&wrong, 0), KaldiFatalError);
  d.InputIsFinished();
  EXPECT_TRUE(d.IsLastFrame(19));
  EXPECT_FALSE(d.IsLastFrame(18));
  DecodableMatrixMappedOffset empty(r.trans);
  empty.InputIsFinished();
  // After an empty input is closed, the last frame is 0 - 1 = -1, which lets a decoder stop before
  // asking for frame 0.
  EXPECT_TRUE(empty.IsLastFrame(-1));
}

// The list order of HashList against a model of it: runs of one bucket in
// the order the buckets were first used, each run in insertion order.
TEST(HashList, ListOrderAndRecycling) {
  // The fixed seed makes every run draw the same keys, so a failure can be repeated.
  std::mt19937 rng(7);
  HashList<int32, int32> h;
  // The model below computes buckets as key % 13, so this size and that expression must change
  // together.
  h.SetSize(13);
  for (int round = 0; round < 20; ++round) {
    std::vector<int32> bucket_order;
    std::map<int32, std::vector<int32> > runs;
    std::map<int32, int32> values;
    // 200 draws from 97 possible keys guarantee at least 103 repeats, so the duplicate branch is
    // exercised in each round.
    for (int i = 0; i < 200; ++i) {
      int32 key = rng() % 97;
      auto *e = h.Insert(key, i);
      if (values.count(key)) {
        EXPECT_EQ(e->val, values[key]);  // an existing key keeps its value
        continue;
      }
      values[key] = i;
      int32 b = key % 13;
      // A bucket gets its place in the list when its first key arrives. Inserting 5, 7 and 18
      // gives the order 5, 18, 7, because 18 % 13 = 5 joins the earlier run.
      if (!runs.count(b)) bucket_order.push_back(b);
      runs[b].push_back(key);
    }
    std::vector<int32> expected, got;
    for (int32 b : bucket_order)
      for (int32 k : runs[b]) expected.push_back(k);
    for (const auto *e = h.GetList(); e != nullptr; e = e->tail)
      got.push_back(e->key);
    EXPECT_EQ(got, expected);
    for (auto &kv : values) {
      ASSERT_NE(h.Find(kv.first), nullptr);
      EXPECT_EQ(h.Find(kv.first)->val, kv.second);
    }
    // Keys stay below 97, so 1000 was never inserted and the lookup must return null.
    EXPECT_EQ(h.Find(1000), nullptr);
    EXPECT_THROW(h.SetSize(20), KaldiFatalError);  // not empty
    // Clear empties the table and hands its elements to the caller, who must return each with
    // Delete. The tail is saved first, since a deleted element may be reused and its link
    // overwritten.
    for (auto *e = h.Clear(), *next = e; e != nullptr; e = next) {
      next = e->tail;
      h.Delete(e);
    }
    EXPECT_EQ(h.GetList(), nullptr);
    // Later rounds insert into the same table, so elements recycled by Delete must not carry over
    // old keys, values or order.
    h.SetSize(13);  // may be set again when empty
  }
}

}  // namespace
}  // namespace kaldi
