// The H transducer, HMM acceptors and self-loops, and the whole graph recipe
// of the monophone system (mkgraph.sh: L o G, context, H, self-loops)
// checked against the toolkit's HCLG.
#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/isomorphic.h>
#include <fst/randequivalent.h>
#include <fst/rmepsilon.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fstext/context-fst.h"
#include "fstext/determinize-star.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/push-special.h"
#include "fstext/remove-eps-local.h"
#include "fstext/table-matcher.h"
#include "hmm-test-util.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"
#include "tree/context-dep.h"

namespace kaldi {
namespace {

using fst::StdArc;
using fst::VectorFst;
using testing_util::DataPath;
using testing_util::ReadFromString;
using testing_util::Slurp;

// The transition model and the tree of one system; graph building looks up pdfs through both, so
// they have to match.
struct MonoSystem {
  TransitionModel trans_model;
  ContextDependency ctx_dep;
  MonoSystem() {
    ReadFromString(Slurp(DataPath("hmm/mono_trans.mdl")), &trans_model);
    ReadFromString(Slurp(DataPath("tree/mono_tree")), &ctx_dep);
  }
};

VectorFst<StdArc> ReadFst(const std::string &name) {
  // The reader hands over a newly allocated FST of a general type. Copying it into a VectorFst
  // gives the tests one they can modify.
  std::unique_ptr<fst::Fst<StdArc>> f(
      fst::ReadFstKaldiGeneric(DataPath("fst/" + name)));
  return VectorFst<StdArc>(*f);
}

const std::vector<int32> kDisambig = {87, 88};  // fst/disambig.int

// The recipe as the toolkit's command-line tools run it (mkgraph.sh with
// context width 1, transition scale 1.0, self-loop scale 0.1).
VectorFst<StdArc> MakeHclg(const MonoSystem &sys) {
  using namespace fst;
  VectorFst<StdArc> l = ReadFst("L_disambig.fst"), g = ReadFst("G.fst");
  // Composition matches the output labels of L with the input labels of G, so each side is sorted
  // on the labels being matched.
  ArcSort(&l, OLabelCompare<StdArc>());
  ArcSort(&g, ILabelCompare<StdArc>());
  VectorFst<StdArc> lg;
  TableCompose(l, g, &lg);
  ArcSort(&lg, ILabelCompare<StdArc>());
  // Working in the log semiring adds the probabilities of merged paths instead of keeping the best
  // one. The disambiguation symbols must still be present, since homophones would otherwise block
  // determinization.
  DeterminizeStarInLog(&lg, kDelta);
  MinimizeEncoded(&lg, kDelta);
  PushSpecial(&lg, kDelta);
  VectorFst<StdArc> clg;
  std::vector<std::vector<int32>> ilabels;
  // Context width 1 with central position 0 means monophones. The input labels of clg become
  // indices into ilabels, which GetHTransducer needs to build the matching HMMs.
  ComposeContext(kDisambig, 1, 0, &lg, &clg, &ilabels);
  ArcSort(&clg, ILabelCompare<StdArc>());
  HTransducerConfig config;
  config.transition_scale = 1.0;
  std::vector<int32> disambig_tid;
  // Also fills disambig_tid with the labels standing for disambiguation symbols on the input side
  // of H; these are what gets removed below.
  std::unique_ptr<VectorFst<StdArc>> ha(GetHTransducer(
      ilabels, sys.ctx_dep, sys.trans_model, config, &disambig_tid));
  VectorFst<StdArc> hclg;
  TableCompose(*ha, clg, &hclg);
  ArcSort(&hclg, ILabelCompare<StdArc>());
  DeterminizeStarInLog(&hclg, kDelta);
  // Only after the last determinization can these symbols become epsilons; the next step then
  // removes epsilons where it can do so locally.
  RemoveSomeInputSymbols(disambig_tid, &hclg);
  RemoveEpsLocalSpecial(&hclg);
  MinimizeEncoded(&hclg, kDelta);
  // Self-loops come last, so that the determinization and minimization above work on the smaller
  // graph without them. The symbol list is empty because the disambiguation symbols are already
  // gone.
  AddSelfLoops(sys.trans_model, std::vector<int32>(), 0.1, true, true, &hclg);
  return hclg;
}

TEST(GraphRecipe, MonophoneHclgMatchesTheToolkit) {
  MonoSystem sys;
  VectorFst<StdArc> ours = MakeHclg(sys);
  VectorFst<StdArc> golden = ReadFst("HCLG_mono.fst");
  // Fixed sizes make a structural change visible even when the graph still accepts the same paths.
  EXPECT_EQ(ours.NumStates(), 108);
  EXPECT_EQ(fst::NumArcs(ours), 236);
  EXPECT_EQ(golden.NumStates(), 108);
  // fstequivalent --random --npath=1000 --seed=1 --delta=1e-4.
  bool error = false;
  EXPECT_TRUE(
      fst::RandEquivalent(ours, golden, 1000, 1e-4, 1, 1000000, &error));
  EXPECT_FALSE(error);
  // fstisomorphic --delta=1e-4.
  EXPECT_TRUE(fst::Isomorphic(ours, golden, 1e-4));
  // The command-line tools agree, when installed.
  if (std::system("command -v fstequivalent > /dev/null 2>&1") == 0) {
    std::string path = ::testing::TempDir() + "hclg_mono_ours.fst";
    ours.Write(path);
    std::string cmd =
        "fstequivalent --random --npath=1000 --seed=1 "
        "--delta=1e-4 " +
        path + " " + DataPath("fst/HCLG_mono.fst");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    cmd = "fstisomorphic --delta=1e-4 " + path + " " +
          DataPath("fst/HCLG_mono.fst");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::remove(path.c_str());
  }
}

TEST(GetHmmAsFsa, ForwardTransitionsWithoutSelfLoops) {
  MonoSystem sys;
  HTransducerConfig config;
  config.transition_scale = 0.5;
  for (int32 phone : sys.trans_model.GetPhones()) {
    // The window holds a single phone because the tree has context width 1.
    std::unique_ptr<VectorFst<StdArc>> f(GetHmmAsFsa(
        std::vector<int32>(1, phone), sys.ctx_dep, sys.trans_model, config));
    ASSERT_NE(f->Start(), fst::kNoStateId);
    for (fst::StateIterator<VectorFst<StdArc>> siter(*f); !siter.Done();
         siter.Next()) {
      for (fst::ArcIterator<VectorFst<StdArc>> aiter(*f, siter.Value());
           !aiter.Done(); aiter.Next()) {
        const StdArc &arc = aiter.Value();
        ASSERT_EQ(arc.ilabel, arc.olabel);
        ASSERT_GT(arc.ilabel, 0);
        EXPECT_FALSE(sys.trans_model.IsSelfLoop(arc.ilabel));
        EXPECT_EQ(sys.trans_model.TransitionIdToPhone(arc.ilabel), phone);
        // The cost uses probabilities renormalized without the self-loop. If a state has a
        // self-loop of 0.25 and three forward transitions of 0.25, each of these counts as 1/3,
        // and at scale 0.5 costs 0.5 x ln 3, about 0.549.
        EXPECT_NEAR(
            arc.weight.Value(),
            -0.5 * sys.trans_model.GetTransitionLogProbIgnoringSelfLoops(
                       arc.ilabel),
            1e-5);
      }
    }
  }
  // A cache hands out one acceptor per phone and pdfs.
  HmmCacheType cache;
  VectorFst<StdArc> *a = GetHmmAsFsa({1}, sys.ctx_dep, sys.trans_model, config,
                                     &cache),
                    *b = GetHmmAsFsa({1}, sys.ctx_dep, sys.trans_model, config,
                                     &cache);
  // Compares pointers: the second call must return the stored acceptor itself, not an equal copy.
  EXPECT_EQ(a, b);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(GetHTransducer, RefusesIlabelInfoThatDoesNotFit) {
  MonoSystem sys;
  HTransducerConfig config;
  std::vector<int32> dis;
  // One past the last phone of the model, so no HMM exists for it.
  int32 missing = sys.trans_model.GetPhones().back() + 1;
  const std::vector<std::vector<std::vector<int32>>> bad = {
      {},               // no epsilon entry
      {{1}},            // epsilon entry not empty
      {{}, {1, 2}},     // a window of two phones for a monophone tree
      {{}, {}},         // an empty entry
      {{}, {missing}},  // a phone the model does not have
      {{}, {-5, 3}},    // a grammar entry without nonterm_phones_offset
      {{}, {-5, 3, 4}},
  };
  for (const auto &info : bad)
    EXPECT_THROW(
        GetHTransducer(info, sys.ctx_dep, sys.trans_model, config, &dis),
        KaldiFatalError);
}

TEST(GetHTransducer, DisambiguationSymbolsFollowTheTransitionIds) {
  MonoSystem sys;
  HTransducerConfig config;
  std::vector<int32> dis;
  // Positions in this table are the output labels of H, and position 0 is reserved for epsilon.
  // Entries 1 and 3 are phones, while 2, 4 and 5 hold a single value of zero or less and count as
  // disambiguation symbols.
  std::unique_ptr<VectorFst<StdArc>> h(
      GetHTransducer({{}, {1}, {-87}, {2}, {0}, {-88}}, sys.ctx_dep,
                     sys.trans_model, config, &dis));
  int32 n = sys.trans_model.NumTransitionIds();
  // The three symbols are numbered in table order from just above the last transition-id, so they
  // cannot collide with a real one.
  EXPECT_EQ(dis, std::vector<int32>({n + 1, n + 2, n + 3}));
  // Every path reads one HMM or one symbol per output label.
  std::vector<int32> olabels;
  fst::GetOutputSymbols(*h, false, &olabels);
  EXPECT_EQ(olabels, std::vector<int32>({1, 2, 3, 4, 5}));
}

// One forward transition-id of each of a few HMM states, as a linear FST.
VectorFst<StdArc> LinearFst(const std::vector<int32> &labels) {
  VectorFst<StdArc> f;
  f.AddState();
  f.SetStart(0);
  // Arc i leads from state i to i + 1, so n labels give n + 1 states, with the last one final.
  for (size_t i = 0; i < labels.size(); i++) {
    f.AddState();
    f.AddArc(i, StdArc(labels[i], 0, StdArc::Weight::One(), i + 1));
  }
  f.SetFinal(labels.size(), StdArc::Weight::One());
  return f;
}

TEST(AddSelfLoops, AddsEachLoopAtItsScaledCost) {
  MonoSystem sys;
  const TransitionModel &tm = sys.trans_model;
  std::vector<int32> forward;
  for (int32 tid = 1; tid <= tm.NumTransitionIds() && forward.size() < 4; tid++)
    if (!tm.IsSelfLoop(tid)) forward.push_back(tid);
  for (bool reorder : {true, false}) {
    VectorFst<StdArc> f = LinearFst(forward);
    AddSelfLoops(tm, {}, 0.1, reorder, true, &f);
    int loops = 0;
    for (int32 s = 0; s < f.NumStates(); s++) {
      for (fst::ArcIterator<VectorFst<StdArc>> aiter(f, s); !aiter.Done();
           aiter.Next()) {
        const StdArc &arc = aiter.Value();
        // Only arcs that return to their own state are of interest; the forward arcs are skipped.
        if (arc.nextstate != s) continue;
        loops++;
        ASSERT_TRUE(tm.IsSelfLoop(arc.ilabel));
        // Here the full self-loop log-probability counts, multiplied by the self-loop scale of
        // 0.1.
        EXPECT_NEAR(arc.weight.Value(),
                    -0.1 * tm.GetTransitionLogProb(arc.ilabel), 1e-6);
      }
    }
    // Four forward arcs give four loops in either mode. Reordering only moves them: the loop
    // follows its forward transition when reorder is true and precedes it when false.
    EXPECT_EQ(loops, static_cast<int>(forward.size())) << reorder;
    // The graph already has self-loops now.
    EXPECT_THROW(AddSelfLoops(tm, {}, 0.1, reorder, true, &f), KaldiFatalError);
  }
  // The self-loop cost of the toolkit's graph.
  EXPECT_NEAR(-0.1 * tm.GetTransitionLogProb(277), 0.0118850851, 1e-6);
  // The label 5000000 is not a transition-id of the model, so it is refused here, but accepted
  // below once it is listed as a disambiguation symbol.
  VectorFst<StdArc> unknown = LinearFst({forward[0], 5000000});
  EXPECT_THROW(AddSelfLoops(tm, {}, 0.1, true, true, &unknown),
               KaldiFatalError);
  VectorFst<StdArc> with_disambig = LinearFst({forward[0], 5000000});
  AddSelfLoops(tm, {5000000}, 0.1, true, true, &with_disambig);
  // The disambiguation symbols may come in any order.
  VectorFst<StdArc> unsorted = LinearFst({forward[0], 4000000, 5000000});
  AddSelfLoops(tm, {5000000, 17, 4000000}, 0.1, false, true, &unsorted);
  // A graph without a start state is an error, not a graph with nothing to add.
  VectorFst<StdArc> empty;
  EXPECT_THROW(AddSelfLoops(tm, {}, 0.1, true, true, &empty), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
