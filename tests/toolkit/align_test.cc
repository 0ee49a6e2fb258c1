// Training graphs, forced alignment and first models against the toolkit's
// programs on the test recipe's six utterances: the compiled graphs byte for
// byte, the alignments and their likelihoods, the flat-start alignment, the
// monophone and tree-statistics models byte for byte; the careful-alignment
// graph, per-frame costs and the refusals.
#include <fst/fstlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder-wrappers.h"
#include "decoder/training-graph-compiler.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "gmm/model-init.h"
#include "hmm-test-util.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"
#include "tree/build-tree-utils.h"
#include "tree/clusterable-classes.h"
#include "tree/context-dep.h"
#include "tree/event-map.h"
#include "util/kaldi-io.h"
#include "util/stl-utils.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using fst::StdArc;
using fst::VectorFst;
using testing_util::DataPath;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

typedef std::vector<std::pair<std::string, std::vector<int32> > > IntArchive;

// Gives one row per line that starts with an integer. Blank lines add no row, so row numbers need
// not match line numbers, and a line is read only up to its first field that is not an integer.
std::vector<std::vector<int32> > ReadIntLines(const std::string &path) {
  std::vector<std::vector<int32> > out;
  std::istringstream all(Slurp(path));
  std::string line;
  while (std::getline(all, line)) {
    std::istringstream ls(line);
    std::vector<int32> v;
    int32 x;
    while (ls >> x) v.push_back(x);
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

// "key v1 v2 ..." float lines (the per-frame log-likelihoods, "[ ]" aside).
std::map<std::string, std::vector<double> > ReadFloatArchive(
    const std::string &path) {
  std::map<std::string, std::vector<double> > out;
  std::istringstream all(Slurp(path));
  std::string line;
  while (std::getline(all, line)) {
    std::istringstream ls(line);
    std::string key, tok;
    if (!(ls >> key)) continue;
    // Creates the entry even when no values follow, so an utterance with an empty vector still
    // counts in the size comparisons. A repeated key would append to the same vector.
    std::vector<double> &v = out[key];
    // atof turns a token that is not a number into 0.0, so a malformed field shows up as a wrong
    // value, not as a parse error.
    while (ls >> tok)
      if (tok != "[" && tok != "]") v.push_back(std::atof(tok.c_str()));
  }
  return out;
}

// The prefix keeps these files apart from those of other tests sharing the temporary directory.
std::string TempPath(const std::string &name) {
  return std::string(::testing::TempDir()) + "/align_test_" + name;
}

// The monophone system, its lexicon and the features, read once.
struct Recipe {
  TransitionModel trans;
  AmDiagGmm am;
  ContextDependency tree;
  // Kept in archive order, because AlignAll and the equal-alignment test pair features with graphs
  // by position.
  std::vector<std::pair<std::string, Matrix<BaseFloat> > > feats;
  IntArchive text;
  std::vector<int32> disambig;
  Recipe() {
    {
      bool binary;
      Input ki(DataPath("gmm/mono_final.mdl"), &binary);
      // Both models lie one after the other in the same stream, so these two reads must stay in
      // this order.
      trans.Read(ki.Stream(), binary);
      am.Read(ki.Stream(), binary);
    }
    ReadKaldiObject(DataPath("tree/mono_tree"), &tree);
    SequentialBaseFloatMatrixReader reader(
        "ark:" + DataPath("gmm/mono_input_feats.ark"));
    for (; !reader.Done(); reader.Next())
      feats.emplace_back(reader.Key(), reader.Value());
    text = ReadIntArchive(DataPath("align/text.int"));
    // Takes the first non-blank line unchecked, so the file must hold at least one row of
    // integers; later rows are ignored.
    disambig = ReadIntLines(DataPath("align/disambig.int"))[0];
  }
  // A compiler over the lexicon, with or without the disambiguation symbols.
  std::unique_ptr<TrainingGraphCompiler> Compiler(
      const TrainingGraphCompilerOptions &opts, bool with_disambig) const {
    // The lexicon is read afresh on each call, so no two compilers share one FST. An empty symbol
    // list stands for a lexicon without disambiguation symbols.
    return std::unique_ptr<TrainingGraphCompiler>(new TrainingGraphCompiler(
        trans, tree, fst::ReadFstKaldi(DataPath("fst/L.fst")),
        with_disambig ? disambig : std::vector<int32>(), opts));
  }
};

// Built on the first call and deliberately left undeleted, so references and pointers into it stay
// valid for every test in the process.
const Recipe &GetRecipe() {
  static const Recipe *recipe = new Recipe();
  return *recipe;
}

// Reads new copies on each call, so a test may add transition costs to its graphs without changing
// what another test sees.
std::vector<std::pair<std::string, VectorFst<StdArc> > > GoldenGraphs() {
  std::vector<std::pair<std::string, VectorFst<StdArc> > > out;
  SequentialTableReader<fst::VectorFstHolder> reader(
      "ark:" + DataPath("align/train_graphs.fsts"));
  for (; !reader.Done(); reader.Next())
    out.emplace_back(reader.Key(), reader.Value());
  return out;
}

// The toolkit's graphs up to the numbering of the states: the same states,
// arcs and weights (OpenFst's minimisation numbers its result from the order
// of its input, which the determinisation leaves differently here).
TEST(TrainingGraphCompiler, GraphsAreTheToolkitsUpToStateNumbering) {
  const Recipe &r = GetRecipe();
  // With both the transition and the self-loop scale at zero the graphs carry no transition
  // probabilities, as the stored ones do; the alignment tests add them afterwards.
  auto compiler = r.Compiler(TrainingGraphCompilerOptions(0.0, 0.0), true);
  auto golden = GoldenGraphs();
  ASSERT_EQ(golden.size(), r.text.size());
  std::string path = TempPath("graphs.fsts");
  {
    // The writer's scope must end before the file is read back below, since its destructor closes
    // the archive and flushes what is still buffered.
    TableWriter<fst::VectorFstHolder> writer("ark:" + path);
    for (size_t i = 0; i < r.text.size(); i++) {
      VectorFst<StdArc> graph;
      ASSERT_TRUE(compiler->CompileGraphFromText(r.text[i].second, &graph));
      // Graphs are paired by index, so both archives must list the utterances in the same order. A
      // mismatch stops the test, as the comparisons after it would mean nothing.
      ASSERT_EQ(r.text[i].first, golden[i].first);
      EXPECT_EQ(graph.NumStates(), golden[i].second.NumStates());
      EXPECT_TRUE(fst::Isomorphic(graph, golden[i].second)) << golden[i].first;
      writer.Write(r.text[i].first, graph);
    }
  }
  // Renumbered states rule out comparing the bytes, but in the binary form the same numbers of
  // states and arcs take the same space, so the sizes must still agree.
  EXPECT_EQ(Slurp(path).size(),
            Slurp(DataPath("align/train_graphs.fsts")).size());
  std::remove(path.c_str());
}

TEST(TrainingGraphCompiler, ListFormsGiveTheSameGraphs) {
  const Recipe &r = GetRecipe();
  auto compiler = r.Compiler(TrainingGraphCompilerOptions(0.0, 0.0), true);
  std::vector<std::vector<int32> > transcripts;
  for (const auto &entry : r.text) transcripts.push_back(entry.second);
  // Filled with raw pointers in transcript order; the loop below owns and deletes them.
  std::vector<VectorFst<StdArc> *> graphs;
  ASSERT_TRUE(compiler->CompileGraphsFromText(transcripts, &graphs));
  auto golden = GoldenGraphs();
  ASSERT_EQ(graphs.size(), golden.size());
  for (size_t i = 0; i < graphs.size(); i++) {
    // EXPECT lets the loop go on after a mismatch; an ASSERT here would return and leave the
    // remaining graphs undeleted.
    EXPECT_TRUE(fst::Isomorphic(*graphs[i], golden[i].second))
        << golden[i].first;
    delete graphs[i];
  }
}

TEST(TrainingGraphCompiler, UnspellableWordRaises) {
  const Recipe &r = GetRecipe();
  auto compiler = r.Compiler(TrainingGraphCompilerOptions(), true);
  VectorFst<StdArc> graph;
  // The first word is in the lexicon and the second is not, so one bad word is enough to leave the
  // whole transcript without a path.
  std::vector<int32> transcript = {r.text[0].second[0], 99999};
  try {
    compiler->CompileGraphFromText(transcript, &graph);
    FAIL() << "no error";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage()).find("compose to nothing"),
              std::string::npos);
  }
}

TEST(TrainingGraphCompiler, DisambiguationSymbolThatIsAPhoneRaises) {
  const Recipe &r = GetRecipe();
  std::vector<int32> bad = {r.trans.GetPhones()[0]};
  // The constructor itself must notice the clash, which is why a null lexicon is enough here and
  // no transcript is compiled.
  EXPECT_THROW(TrainingGraphCompiler(r.trans, r.tree, nullptr, bad,
                                     TrainingGraphCompilerOptions()),
               KaldiFatalError);
}

// Running totals that AlignUtteranceWrapper adds to through pointers, so they must start at zero
// and one object can span many utterances. The average log-likelihood per frame is like divided by
// frames.
struct AlignTotals {
  int32 done = 0, error = 0, retried = 0;
  double like = 0.0;
  int64 frames = 0;
};

// Aligns every utterance with AlignUtteranceWrapper over its graph; the
// alignments, scores and per-frame log-likelihoods go to text archives.
AlignTotals AlignAll(
    const std::vector<std::pair<std::string, VectorFst<StdArc> > > &graphs,
    const AlignConfig &config, BaseFloat acoustic_scale,
    const std::string &tag) {
  const Recipe &r = GetRecipe();
  AlignTotals t;
  // The tag separates the files of different tests. The archives are complete only once the
  // writers are destroyed on return, so callers must read them after AlignAll has finished.
  Int32VectorWriter ali_writer("ark,t:" + TempPath(tag + "_ali.txt"));
  BaseFloatWriter score_writer("ark,t:" + TempPath(tag + "_scores.txt"));
  BaseFloatVectorWriter frame_writer("ark,t:" + TempPath(tag + "_frames.txt"));
  for (size_t i = 0; i < graphs.size(); i++) {
    // Features are taken by index, so there must be at least as many of them as graphs. The check
    // is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(graphs[i].first, r.feats[i].first);
    // The wrapper takes a mutable graph and may rewrite it, as careful alignment does, so it gets
    // a copy and the caller's graph stays as it was.
    VectorFst<StdArc> graph(graphs[i].second);
    DecodableAmDiagGmmScaled decodable(r.am, r.trans, r.feats[i].second,
                                       acoustic_scale);
    AlignUtteranceWrapper(config, graphs[i].first, acoustic_scale, &graph,
                          &decodable, &ali_writer, &score_writer, &t.done,
                          &t.error, &t.retried, &t.like, &t.frames,
                          &frame_writer);
  }
  return t;
}

TEST(AlignUtteranceWrapper, CompiledGraphsGiveTheToolkitsAlignments) {
  const Recipe &r = GetRecipe();
  auto graphs = GoldenGraphs();
  // The stored graphs lack transition probabilities, so they are added here with transition scale
  // 1.0 and self-loop scale 0.1. The empty list allows no disambiguation symbols on the input
  // side.
  for (auto &g : graphs)
    AddTransitionProbs(r.trans, std::vector<int32>(), 1.0, 0.1, &g.second);
  AlignConfig config;
  // The wider beam is used only if decoding with beam 10 fails to reach a final state; the retried
  // count of 0 below shows that it was never needed.
  config.beam = 10;
  config.retry_beam = 40;
  AlignTotals t = AlignAll(graphs, config, 0.1, "compiled");
  EXPECT_EQ(t.done, 6);
  EXPECT_EQ(t.error, 0);
  EXPECT_EQ(t.retried, 0);
  EXPECT_EQ(t.frames, 1412);
  // A per-frame average over the 1412 frames, so an error in a single utterance is diluted; the
  // score and frame archives below pin down each utterance on its own.
  EXPECT_NEAR(t.like / t.frames, -82.9427, 1e-4);
  EXPECT_EQ(ReadIntArchive(TempPath("compiled_ali.txt")),
            ReadIntArchive(DataPath("align/mono_ali.txt")));
  auto scores = ReadFloatArchive(TempPath("compiled_scores.txt"));
  auto golden_scores =
      ReadFloatArchive(DataPath("align/mono_align_scores.txt"));
  ASSERT_EQ(scores.size(), golden_scores.size());
  // The tolerance is relative because totals grow with utterance length: a score of -20000 may be
  // off by 0.2.
  for (const auto &s : golden_scores)
    EXPECT_NEAR(scores[s.first][0], s.second[0], 1e-5 * std::fabs(s.second[0]));
  auto frames = ReadFloatArchive(TempPath("compiled_frames.txt"));
  auto golden_frames =
      ReadFloatArchive(DataPath("align/mono_align_frame_loglikes.txt"));
  ASSERT_EQ(frames.size(), golden_frames.size());
  for (const auto &f : golden_frames) {
    // A key missing from our output would be inserted here as an empty vector and fail this check,
    // which also guards the indexing in the loop below.
    ASSERT_EQ(frames[f.first].size(), f.second.size());
    for (size_t i = 0; i < f.second.size(); i++)
      EXPECT_NEAR(frames[f.first][i], f.second[i], 2e-3);
  }
}

TEST(AlignUtteranceWrapper, LexiconGraphsGiveTheToolkitsAlignments) {
  const Recipe &r = GetRecipe();
  // The default options put the transition probabilities in at compile time, so unlike the stored
  // graphs these must not go through AddTransitionProbs, which would count them twice.
  auto compiler = r.Compiler(TrainingGraphCompilerOptions(), false);
  std::vector<std::pair<std::string, VectorFst<StdArc> > > graphs;
  for (const auto &entry : r.text) {
    // The empty graph is added first and compiled in place, which saves a copy. The pointer is
    // used only during the call, so later growth of the vector does no harm.
    graphs.emplace_back(entry.first, VectorFst<StdArc>());
    ASSERT_TRUE(
        compiler->CompileGraphFromText(entry.second, &graphs.back().second));
  }
  AlignConfig config;
  config.beam = 10;
  config.retry_beam = 40;
  AlignTotals t = AlignAll(graphs, config, 1.0, "lexicon");
  EXPECT_EQ(t.done, 6);
  EXPECT_EQ(t.retried, 0);
  // Close to the -82.94 of the run with acoustic scale 0.1 although the scale is 1.0 here, since
  // the wrapper divides the scale out of the likelihood it reports. What remains is the different
  // weight of the graph costs.
  EXPECT_NEAR(t.like / t.frames, -82.7229, 1e-4);
  EXPECT_EQ(ReadIntArchive(TempPath("lexicon_ali.txt")),
            ReadIntArchive(DataPath("align/mono_ali_from_lexicon.txt")));
}

TEST(AlignUtteranceWrapper, CarefulAlignmentKeepsTheAlignments) {
  const Recipe &r = GetRecipe();
  auto graphs = GoldenGraphs();
  for (auto &g : graphs)
    AddTransitionProbs(r.trans, std::vector<int32>(), 1.0, 0.1, &g.second);
  AlignConfig config;
  config.beam = 10;
  config.retry_beam = 40;
  // Careful mode lets the decoder run on into a second copy of the graph that has no final state.
  // These utterances do end where their transcripts end, so the result must equal the plain run's,
  // and the same golden file serves both.
  config.careful = true;
  AlignTotals t = AlignAll(graphs, config, 0.1, "careful");
  EXPECT_EQ(t.done, 6);
  EXPECT_EQ(ReadIntArchive(TempPath("careful_ali.txt")),
            ReadIntArchive(DataPath("align/mono_ali.txt")));
}

TEST(AlignUtteranceWrapper, FailuresAreCountedAndBadBeamsRaise) {
  const Recipe &r = GetRecipe();
  DecodableAmDiagGmmScaled decodable(r.am, r.trans, r.feats[0].second, 0.1);
  // Never opened, so the failing calls below have to return before they get as far as writing an
  // alignment. The null score writer passed with it is permitted.
  Int32VectorWriter closed;
  AlignTotals t;
  VectorFst<StdArc> empty;
  AlignConfig config;
  // An empty graph has no start state, so it counts as an error without any decoding and leaves
  // the retry count alone.
  AlignUtteranceWrapper(config, "u", 0.1, &empty, &decodable, &closed, nullptr,
                        &t.done, &t.error, &t.retried, &t.like, &t.frames);
  EXPECT_EQ(t.error, 1);
  EXPECT_EQ(t.done, 0);
  // A graph the utterance cannot reach the end of: too short a transcript
  // path (one transition-id, no self-loop) for its frames.
  VectorFst<StdArc> tiny;
  tiny.AddState();
  tiny.AddState();
  tiny.SetStart(0);
  // The arc consumes one frame and state 1 has no way out, so after the second frame no path
  // survives, however wide the beam.
  tiny.AddArc(0, StdArc(1, 0, 0.0, 1));
  tiny.SetFinal(1, 0.0);
  config.beam = 10;
  config.retry_beam = 40;
  AlignUtteranceWrapper(config, "u", 0.1, &tiny, &decodable, &closed, nullptr,
                        &t.done, &t.error, &t.retried, &t.like, &t.frames);
  EXPECT_EQ(t.error, 2);
  // The first pass fails at beam 10 and the second at 40: one retry, and one more error on top of
  // the empty graph's. Frames are added only for utterances that were aligned, hence still 0.
  EXPECT_EQ(t.retried, 1);
  EXPECT_EQ(t.frames, 0);
  // A beam must be above zero, and a retry beam other than zero must be larger than the beam: with
  // beam 10, both 10 and 5 are refused.
  struct BadBeams {
    float beam, retry;
  } bad[] = {{0.0, 0.0}, {-1.0, 0.0}, {10.0, 10.0}, {10.0, 5.0}};
  for (const auto &b : bad) {
    config.beam = b.beam;
    config.retry_beam = b.retry;
    EXPECT_THROW(AlignUtteranceWrapper(config, "u", 0.1, &tiny, &decodable,
                                       &closed, nullptr, &t.done, &t.error,
                                       &t.retried, &t.like, &t.frames),
                 KaldiFatalError)
        << b.beam << " " << b.retry;
  }
  // A retry beam of 0 turns retrying off and is valid, which leaves the acoustic scale of 0.0 as
  // the only thing to refuse. The likelihood is divided by that scale.
  config.beam = 10;
  config.retry_beam = 0;
  EXPECT_THROW(AlignUtteranceWrapper(config, "u", 0.0, &tiny, &decodable,
                                     &closed, nullptr, &t.done, &t.error,
                                     &t.retried, &t.like, &t.frames),
               KaldiFatalError);
}

TEST(ModifyGraphForCarefulAlignment, AppendsTheGraphWithoutFinalWeights) {
  VectorFst<StdArc> g;
  g.AddState();
  g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(3, 7, 0.5, 1));
  g.SetFinal(1, 0.25);
  // Gives five states: the two of the first copy, the two of the second, and one pre-initial state
  // that joins them.
  ModifyGraphForCarefulAlignment(&g);
  // Accepts "3" (through the first copy's final state, its weight kept by the
  // final pre-initial state) and no longer string: the second copy has no
  // final state.
  EXPECT_EQ(g.NumStates(), 5);
  VectorFst<StdArc> one, two, out;
  fst::MakeLinearAcceptor(std::vector<int32>{3}, &one);
  fst::MakeLinearAcceptor(std::vector<int32>{3, 3}, &two);
  // Composition needs the labels sorted on one side of the match, and here that is the input side
  // of g.
  fst::ArcSort(&g, fst::ILabelCompare<StdArc>());
  fst::Compose(one, g, &out);
  // Costs add along a path in the tropical semiring: 0.5 on the arc and 0.25 at the first copy's
  // final state make 0.75.
  EXPECT_NEAR(fst::ShortestDistance(out).Value(), 0.75, 1e-6);
  fst::Compose(two, g, &out);
  // Composition can leave states from which no final state is reachable. Trimming them first makes
  // a count of zero mean that the string is not accepted.
  fst::Connect(&out);
  EXPECT_EQ(out.NumStates(), 0);
  VectorFst<StdArc> empty;
  ModifyGraphForCarefulAlignment(&empty);
  EXPECT_EQ(empty.NumStates(), 0);
}

// Builds a chain with one state more than there are arcs, each pair giving an input label (0 for
// epsilon) and an acoustic cost. Every arc also has graph cost 1.0, so graph costs leaking into an
// acoustic result would show. With no arcs, state 0 is both start and final.
Lattice LinearLattice(const std::vector<std::pair<int32, float> > &arcs) {
  Lattice lat;
  lat.AddState();
  lat.SetStart(0);
  for (size_t i = 0; i < arcs.size(); i++) {
    lat.AddState();
    lat.AddArc(i, LatticeArc(arcs[i].first, 0,
                             LatticeWeight(1.0, arcs[i].second), i + 1));
  }
  lat.SetFinal(arcs.size(), LatticeWeight::One());
  return lat;
}

TEST(GetPerFrameAcousticCosts, EpsilonCostsJoinTheirFrames) {
  struct Case {
    std::vector<std::pair<int32, float> > arcs;
    // One value for each arc with a nonzero label, since only those take up a frame. The cost of
    // an epsilon arc joins the frame before it, or the first frame if none came before: 2.0,
    // epsilon 0.5, 3.0 gives 2.5 and 3.0.
    std::vector<float> expected;
  } cases[] = {
      {{}, {}},
      {{{1, 2.0}, {2, 3.0}}, {2.0, 3.0}},
      {{{1, 2.0}, {0, 0.5}, {2, 3.0}}, {2.5, 3.0}},
      {{{0, 0.5}, {1, 2.0}, {2, 3.0}}, {2.5, 3.0}},
      // a negative cost before the first frame is dropped
      {{{0, -0.5}, {1, 2.0}}, {2.0}},
      {{{1, 2.0}, {0, 1.0}}, {3.0}},
  };
  for (const auto &c : cases) {
    Vector<BaseFloat> costs;
    GetPerFrameAcousticCosts(LinearLattice(c.arcs), &costs);
    // Stops before the loop can index past the end of costs.
    ASSERT_EQ(costs.Dim(), static_cast<int32>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); i++)
      EXPECT_FLOAT_EQ(costs(i), c.expected[i]);
  }
  Lattice branching = LinearLattice({{1, 1.0}});
  // State 0 now has two arcs, so there is no single sequence of frames to report and the call must
  // raise.
  branching.AddArc(0, LatticeArc(2, 0, LatticeWeight::One(), 1));
  Vector<BaseFloat> costs;
  EXPECT_THROW(GetPerFrameAcousticCosts(branching, &costs), KaldiFatalError);
}

TEST(AddTransitionProbs, AddsScaledCostsAndRefusesUnknownLabels) {
  const Recipe &r = GetRecipe();
  auto graphs = GoldenGraphs();
  VectorFst<StdArc> g = graphs[0].second;
  // Zero scales must leave every weight exactly as it was, so g can serve below as the graph
  // before any costs were added.
  AddTransitionProbs(r.trans, std::vector<int32>(), 0.0, 0.0, &g);
  EXPECT_TRUE(fst::Equal(g, graphs[0].second));
  // With equal scales each transition arc gains minus its log-probability.
  VectorFst<StdArc> scaled = graphs[0].second;
  AddTransitionProbs(r.trans, std::vector<int32>(), 1.0, 1.0, &scaled);
  // Only weights differ between g and scaled; states and arcs keep their order, so one pair of
  // iterators can walk both in step.
  for (fst::StateIterator<VectorFst<StdArc> > s(g); !s.Done(); s.Next()) {
    fst::ArcIterator<VectorFst<StdArc> > a(g, s.Value());
    fst::ArcIterator<VectorFst<StdArc> > b(scaled, s.Value());
    for (; !a.Done(); a.Next(), b.Next()) {
      float expected = a.Value().weight.Value();
      // An epsilon arc stands for no transition and gains no cost.
      if (a.Value().ilabel != 0)
        expected -= r.trans.GetTransitionLogProb(a.Value().ilabel);
      EXPECT_NEAR(b.Value().weight.Value(), expected, 1e-4);
    }
  }
  VectorFst<StdArc> bad;
  bad.AddState();
  bad.SetStart(0);
  // Transition-ids run from 1 to NumTransitionIds, so this is the smallest label above the valid
  // range.
  bad.AddArc(0, StdArc(r.trans.NumTransitionIds() + 1, 0, 0.0, 0));
  EXPECT_THROW(
      AddTransitionProbs(r.trans, std::vector<int32>(), 1.0, 1.0, &bad),
      KaldiFatalError);
  // The same label passes once it is listed as a disambiguation symbol; the call succeeds if it
  // does not raise.
  std::vector<int32> allowed = {r.trans.NumTransitionIds() + 1};
  AddTransitionProbs(r.trans, allowed, 1.0, 1.0, &bad);
  Lattice lat = LinearLattice({{1, 2.0}});
  // In a lattice the transition costs go to the graph part of the weight, Value1, and the acoustic
  // part stays at 2.0. The expected cost uses the scale 0.1, not 1.0, because transition-id 1 is a
  // self-loop.
  AddTransitionProbs(r.trans, 1.0, 0.1, &lat);
  fst::ArcIterator<Lattice> it(lat, 0);
  EXPECT_FLOAT_EQ(it.Value().weight.Value2(), 2.0);
  EXPECT_NEAR(it.Value().weight.Value1(),
              1.0 - 0.1 * r.trans.GetTransitionLogProb(1), 1e-5);
}

TEST(EqualAlign, SeededFromTheKeyGivesTheToolkitsAlignments) {
  const Recipe &r = GetRecipe();
  auto graphs = GoldenGraphs();
  IntArchive golden = ReadIntArchive(DataPath("align/mono_equal_ali.txt"));
  ASSERT_EQ(golden.size(), graphs.size());
  for (size_t i = 0; i < graphs.size(); i++) {
    VectorFst<StdArc> path;
    // Seeding from the key makes each utterance's random path repeatable whatever the order of
    // processing. The golden alignments depend on this hash, narrowed to int32, and on the random
    // generator behind EqualAlign, so changing either breaks the match.
    int32 seed = StringHasher()(graphs[i].first);
    ASSERT_TRUE(fst::EqualAlign(graphs[i].second, r.feats[i].second.NumRows(),
                                seed, &path));
    std::vector<int32> ali, words;
    StdArc::Weight w;
    // Succeeds only if path is a single chain. Its input labels are then the transition-ids, one
    // for each feature row.
    ASSERT_TRUE(fst::GetLinearSymbolSequence(path, &ali, &words, &w));
    EXPECT_EQ(golden[i].first, graphs[i].first);
    EXPECT_EQ(ali, golden[i].second) << graphs[i].first;
  }
}

HmmTopology ReadTopo() {
  HmmTopology topo;
  // Read in text mode, so the file must not start with a binary header.
  std::istringstream is(Slurp(DataPath("hmm/topo")));
  topo.Read(is, false);
  return topo;
}

TEST(InitMonophoneGmm, WritesTheToolkitsFlatStartModelAndTree) {
  const Recipe &r = GetRecipe();
  HmmTopology topo = ReadTopo();
  std::vector<const MatrixBase<BaseFloat> *> feats;
  // Stores pointers into the shared recipe and copies no features.
  for (const auto &f : r.feats) feats.push_back(&f.second);
  std::unique_ptr<ContextDependency> tree;
  AmDiagGmm am;
  InitMonophoneGmm(topo, feats, ReadIntLines(DataPath("tree/sets.int")), 0.0,
                   &tree, &am);
  // Needs the tree that InitMonophoneGmm has just produced, so it cannot be built any earlier.
  TransitionModel trans(*tree, topo);
  std::string model_path = TempPath("mono_init.mdl");
  std::string tree_path = TempPath("mono_init.tree");
  WriteGmmModelFile(model_path, trans, am);
  WriteKaldiObject(*tree, tree_path, true);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files, as EXPECT_EQ
  // would.
  EXPECT_TRUE(Slurp(model_path) == Slurp(DataPath("align/mono_init.mdl")));
  EXPECT_TRUE(Slurp(tree_path) == Slurp(DataPath("align/mono_init.tree")));
  EXPECT_TRUE(Slurp(tree_path) == Slurp(DataPath("tree/mono_tree")));
  std::remove(model_path.c_str());
  std::remove(tree_path.c_str());
}

TEST(InitMonophoneGmm, RefusesNoFramesAndZeroVariance) {
  HmmTopology topo = ReadTopo();
  auto sets = ReadIntLines(DataPath("tree/sets.int"));
  std::unique_ptr<ContextDependency> tree;
  // The first matrix has no rows; the second has five equal frames, so the variance is zero in
  // every dimension.
  Matrix<BaseFloat> none, constant(5, 3);
  constant.Set(1.0);
  // An empty list and a list holding only an empty matrix must end in the same error: what counts
  // is the number of frames, not of matrices.
  struct Case {
    std::vector<const MatrixBase<BaseFloat> *> feats;
    std::string message;
  } cases[] = {{{}, "no features were seen."},
               {{&none}, "no features were seen."},
               {{&constant}, "bad variance"}};
  for (const auto &c : cases) {
    AmDiagGmm am;
    try {
      InitMonophoneGmm(topo, c.feats, sets, 0.0, &tree, &am);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const KaldiFatalError &e) {
      EXPECT_EQ(std::string(e.KaldiMessage()), c.message);
    }
  }
}

// Owns the statistics that ReadBuildTreeStats allocates and frees them in the destructor. It must
// outlive every use of s and must not be copied, since the copy would free the same pointers
// again.
struct TreeStats {
  BuildTreeStatsType s;
  TreeStats() {
    std::istringstream is(Slurp(DataPath("tree/treeacc")));
    bool binary;
    // Consumes the binary header, if there is one, and sets the flag that the read below depends
    // on.
    InitKaldiInputStream(is, &binary);
    // Tells the reader which kind of clusterable object to create for each entry.
    GaussClusterable example;
    ReadBuildTreeStats(is, binary, example, &s);
  }
  ~TreeStats() { DeleteBuildTreeStats(&s); }
};

TEST(InitGmmFromTreeStats, WritesTheToolkitsModel) {
  HmmTopology topo = ReadTopo();
  ContextDependency tree;
  ReadKaldiObject(DataPath("tree/built_tree"), &tree);
  TransitionModel trans(tree, topo);
  TreeStats stats;
  AmDiagGmm am;
  InitGmmFromTreeStats(trans, tree, stats.s, GmmInitFromTreeOptions(), &am);
  std::string path = TempPath("tree_1.mdl");
  WriteGmmModelFile(path, trans, am);
  EXPECT_TRUE(Slurp(path) == Slurp(DataPath("gmm/tree_1.mdl")));
  std::remove(path.c_str());

  GmmInitFromTreeOptions mix;
  // Asks for two Gaussians per pdf in total. Splitting may stop short of the target, so the checks
  // below accept any total above the unsplit model's and up to the target.
  mix.mixup = 2 * am.NumPdfs();
  AmDiagGmm mixed;
  InitGmmFromTreeStats(trans, tree, stats.s, mix, &mixed);
  EXPECT_GT(mixed.NumGauss(), am.NumGauss());
  EXPECT_LE(mixed.NumGauss(), mix.mixup);

  BuildTreeStatsType none;
  AmDiagGmm am2;
  EXPECT_THROW(
      InitGmmFromTreeStats(trans, tree, none, GmmInitFromTreeOptions(), &am2),
      KaldiFatalError);
}

TEST(InitGmmFromOldModel, StartsLeavesFromTheOldPdfs) {
  const Recipe &r = GetRecipe();
  HmmTopology topo = ReadTopo();
  ContextDependency tree;
  ReadKaldiObject(DataPath("tree/built_tree"), &tree);
  TransitionModel trans(tree, topo);
  TreeStats stats;
  // From the monophone system: every leaf with statistics becomes a copy of
  // a monophone pdf, the one without (leaf 1, silence's) the Gaussian of all
  // the statistics.
  std::vector<BuildTreeStatsType> split;
  // Groups the statistics by the leaf they fall in. The result may end at the last leaf that has
  // any, so it is then resized to give every pdf an entry, empty where nothing was seen.
  SplitStatsByMap(stats.s, tree.ToPdfMap(), &split);
  split.resize(tree.NumPdfs());
  AmDiagGmm am;
  InitGmmFromOldModel(trans, tree, stats.s, r.am, r.tree,
                      GmmInitFromTreeOptions(), &am);
  ASSERT_EQ(am.NumPdfs(), tree.NumPdfs());
  for (int32 pdf = 0; pdf < am.NumPdfs(); pdf++) {
    bool found = false;
    // Looks for any old pdf with the same parameters. The Gaussian counts are compared first
    // because ApproxEqual needs matrices of equal size.
    for (int32 old = 0; old < r.am.NumPdfs() && !found; old++)
      found = am.GetPdf(pdf).NumGauss() == r.am.GetPdf(old).NumGauss() &&
              am.GetPdf(pdf).means_invvars().ApproxEqual(
                  r.am.GetPdf(old).means_invvars(), 1e-6);
    EXPECT_EQ(found, !split[pdf].empty()) << pdf;
    if (split[pdf].empty()) EXPECT_EQ(am.GetPdf(pdf).NumGauss(), 1);
  }
  // Makes sure the data really contains a leaf without statistics; otherwise the loop above would
  // never have tried that case.
  EXPECT_TRUE(split[1].empty());
  // An old tree of wider context than the new one.
  ContextDependency wide(5, 2, new ConstantEventMap(0));
  AmDiagGmm am2;
  // The wide tree looks at five phones centred on position 2. The new tree's statistics do not
  // cover so wide a window, so old pdfs cannot be looked up for them.
  try {
    InitGmmFromOldModel(trans, tree, stats.s, r.am, wide,
                        GmmInitFromTreeOptions(), &am2);
    ADD_FAILURE() << "no error";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage()).find("wider context"),
              std::string::npos);
  }
  // An old model with fewer pdfs than the old tree gives.
  AmDiagGmm small, am3;
  // Only pdf 0 exists here, while the old tree also leads to higher pdf numbers.
  small.AddPdf(r.am.GetPdf(0));
  EXPECT_THROW(InitGmmFromOldModel(trans, tree, stats.s, small, r.tree,
                                   GmmInitFromTreeOptions(), &am3),
               KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
