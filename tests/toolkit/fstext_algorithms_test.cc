// Pruning, pushing, local epsilon removal, pre-determinisation, epsilon
// properties, factoring, random FSTs and the other FST utilities, checked
// against OpenFst's algorithms by random equivalence.
#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/determinize.h>
#include <fst/equal.h>
#include <fst/project.h>
#include <fst/prune.h>
#include <fst/randequivalent.h>
#include <fst/rmepsilon.h>
#include <fst/shortest-distance.h>
#include <fst/vector-fst.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/kaldi-math.h"
#include "fstext/determinize-star.h"
#include "fstext/epsilon-property.h"
#include "fstext/factor.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/pre-determinize.h"
#include "fstext/prune-special.h"
#include "fstext/push-special.h"
#include "fstext/rand-fst.h"
#include "fstext/remove-eps-local.h"

namespace fst {
namespace {

typedef StdArc::StateId StateId;
const std::string kData = std::string(ZEMBA_TEST_DATA) + "/fst/";

// Random equivalence (as `fstequivalent --random --seed=1`) of the two FSTs
// after epsilon removal; paths of cyclic FSTs are cut at 100 arcs.
bool Equivalent(const Fst<StdArc> &a, const Fst<StdArc> &b, float delta = 1e-4,
                int npath = 300) {
  // RmEpsilon works in place, so both inputs are copied first. The check samples paths: a true
  // result is strong evidence of equivalence, not proof, and a larger delta lets the weights
  // differ more.
  VectorFst<StdArc> ra(a), rb(b);
  RmEpsilon(&ra);
  RmEpsilon(&rb);
  bool error = false;
  bool ans = RandEquivalent(ra, rb, npath, delta, 1, 100, &error);
  EXPECT_FALSE(error);
  return ans && !error;
}

// A copy without epsilons (random equivalence is faster on it).
VectorFst<StdArc> Reference(const Fst<StdArc> &f) {
  VectorFst<StdArc> a(f);
  RmEpsilon(&a);
  return a;
}

std::string Message(const kaldi::KaldiFatalError &e) {
  return e.KaldiMessage();
}

// Seeds before the options are constructed, because their constructor draws from rand(); the
// reverse order would make the sizes depend on earlier draws. The result can have no start state,
// which some callers must check for.
VectorFst<StdArc> Random(int seed, bool acyclic) {
  srand(seed);
  RandFstOptions opts;
  opts.acyclic = acyclic;
  std::unique_ptr<VectorFst<StdArc>> f(RandFst<StdArc>(opts));
  return *f;
}

TEST(RandFst, OptionsDrawFourNumbersAndSizesStayInRange) {
  srand(1);
  // Seeding again below replays these five numbers: four must show up in the options, in this
  // order, and the fifth must be the next one drawn, which proves that the constructor took
  // exactly four. The remainders give 2 to 6 symbols, 3 to 12 states, 5 to 34 arcs and 1 to 3
  // final states.
  int r1 = rand(), r2 = rand(), r3 = rand(), r4 = rand(), r5 = rand();
  srand(1);
  RandFstOptions opts;
  EXPECT_EQ(opts.n_syms, 2u + r1 % 5);
  EXPECT_EQ(opts.n_states, 3u + r2 % 10);
  EXPECT_EQ(opts.n_arcs, 5u + r3 % 30);
  EXPECT_EQ(opts.n_final, 1u + r4 % 3);
  EXPECT_EQ(rand(), r5);
  EXPECT_TRUE(opts.allow_empty);
  EXPECT_FALSE(opts.acyclic);
  EXPECT_FLOAT_EQ(opts.weight_multiplier, 0.25f);
  for (int seed = 1; seed < 30; seed++) {
    VectorFst<StdArc> f = Random(seed, true);
    EXPECT_TRUE(f.Start() == kNoStateId ||
                f.Properties(kAcyclic, true) == kAcyclic);
  }
  RandFstOptions bad;
  bad.n_states = 0;
  EXPECT_THROW(RandFst<StdArc>(bad), kaldi::KaldiFatalError);
  // One state cannot carry arcs without a self-loop, so it conflicts with acyclic.
  bad.n_states = 1;
  bad.acyclic = true;
  EXPECT_THROW(RandFst<StdArc>(bad), kaldi::KaldiFatalError);
  // Clears the previous conflict and leaves just the new one: without a final state no path can be
  // accepted, yet an empty result is not allowed.
  bad.acyclic = false;
  bad.n_final = 0;
  bad.allow_empty = false;
  EXPECT_THROW(RandFst<StdArc>(bad), kaldi::KaldiFatalError);
}

TEST(PruneSpecial, MatchesOpenFstPrune) {
  for (int seed = 1; seed <= 40; seed++) {
    VectorFst<StdArc> f = Random(seed, seed % 2 == 0);
    VectorFst<StdArc> ours, theirs;
    PruneSpecial(f, &ours, TropicalWeight(0.6));
    Prune(f, &theirs, TropicalWeight(0.6));
    EXPECT_TRUE(Equivalent(ours, theirs)) << seed;
  }
  VectorFst<StdArc> f = Random(3, false), out;
  EXPECT_THROW(PruneSpecial(f, &out, TropicalWeight::One()),
               kaldi::KaldiFatalError);
  // A state limit alone keeps the best path.
  PruneSpecial(f, &out, TropicalWeight::One(), 2);
  if (f.Start() != kNoStateId) {
    // The limit of 2 can be passed by one state, so 3 is accepted.
    EXPECT_LE(out.NumStates(), 3);
  }
}

TEST(PushSpecial, EveryStateSumsToTheSameValue) {
  std::unique_ptr<VectorFst<StdArc>> g(ReadFstKaldi(kData + "G.fst"));
  for (int seed = 0; seed <= 12; seed++) {
    // Seed 0 runs the FST from disk and the others random ones, which are skipped if they have no
    // start state.
    VectorFst<StdArc> f = seed == 0 ? *g : Random(seed, false);
    if (f.Start() == kNoStateId) continue;
    VectorFst<StdArc> pushed = f;
    PushSpecial(&pushed);
    // The delta is 1e-2 rather than the default 1e-4, since pushing evens out the weights only
    // approximately.
    EXPECT_TRUE(Equivalent(Reference(pushed), Reference(f), 1e-2)) << seed;
    // Final weights count as arcs to the start state.
    double first = 0;
    for (StateId s = 0; s < pushed.NumStates(); s++) {
      // Adds in the log semiring, where costs a and b give -log(exp(-a) + exp(-b)). A state that
      // is not final starts at infinity, which adds nothing. The shared value need not be 0, so
      // state 0 supplies the reference.
      LogWeight sum(pushed.Final(s).Value());
      for (ArcIterator<VectorFst<StdArc>> aiter(pushed, s); !aiter.Done();
           aiter.Next())
        sum = Plus(sum, LogWeight(aiter.Value().weight.Value()));
      if (s == 0) first = sum.Value();
      EXPECT_NEAR(sum.Value(), first, 2e-3) << seed << " " << s;
    }
  }
}

TEST(PushSpecial, NoStartStateOrDeadStates) {
  VectorFst<StdArc> f;
  f.AddState();
  f.AddState();
  f.AddArc(0, StdArc(1, 1, 0.5, 1));
  f.SetFinal(1, 0.0);
  VectorFst<StdArc> before = f;
  PushSpecial(&f);  // no start state: unchanged
  EXPECT_TRUE(Equal(f, before));
  f.SetStart(0);
  f.AddState();
  f.AddArc(0, StdArc(2, 2, 0.5, 2));  // state 2 reaches no final state
  before = f;
  try {
    PushSpecial(&f);
    FAIL() << "no error";
  } catch (const kaldi::KaldiFatalError &e) {
    EXPECT_THAT(Message(e), ::testing::HasSubstr("cannot reach a final"));
  }
  // The dead state must be found before any weight changes.
  EXPECT_TRUE(Equal(f, before));
}

TEST(RemoveEpsLocal, EquivalentAndNeverLarger) {
  for (int seed = 1; seed <= 30; seed++) {
    VectorFst<StdArc> f = Random(seed, seed % 4 != 0);
    for (int special = 0; special < 2; special++) {
      VectorFst<StdArc> g = f;
      if (special)
        RemoveEpsLocalSpecial(&g);
      else
        RemoveEpsLocal(&g);
      // Removal is local, so some epsilons may remain; what must hold is that neither count grows.
      EXPECT_LE(g.NumStates(), f.NumStates()) << seed;
      EXPECT_LE(NumArcs(g), NumArcs(f)) << seed;
      EXPECT_TRUE(Equivalent(g, f)) << seed << " " << special;
    }
  }
  // An epsilon chain collapses.
  VectorFst<StdArc> chain;
  for (int i = 0; i < 4; i++) chain.AddState();
  chain.SetStart(0);
  // The labels 1:0, 0:2 and 0:0 lie on one path and merge into a single 1:2 arc. The path's cost
  // must stay 0.5 + 0.25 + 0.25 = 1.
  chain.AddArc(0, StdArc(1, 0, 0.5, 1));
  chain.AddArc(1, StdArc(0, 2, 0.25, 2));
  chain.AddArc(2, StdArc(0, 0, 0.25, 3));
  chain.SetFinal(3, 0.0);
  VectorFst<StdArc> copy = chain;
  RemoveEpsLocal(&chain);
  EXPECT_EQ(chain.NumStates(), 2);
  EXPECT_EQ(NumArcs(chain), 1);
  EXPECT_TRUE(Equivalent(chain, copy));
}

TEST(PreDeterminize, MakesTheLexiconDeterminizable) {
  std::unique_ptr<VectorFst<StdArc>> l(ReadFstKaldi(kData + "L.fst"));
  VectorFst<StdArc> orig = *l, pre = *l;
  std::vector<int32> syms;
  // New symbols start one above the highest input label, so none can collide with an input label
  // already in use.
  int32 first = HighestNumberedInputSymbol(pre) + 1;
  PreDeterminize(&pre, first, &syms);
  std::vector<int32> syms2;
  VectorFst<StdArc> pre2 = *l;
  // A second run on a fresh copy must choose the same symbols, and they must be consecutive.
  PreDeterminize(&pre2, first, &syms2);
  EXPECT_EQ(syms, syms2);
  for (size_t i = 0; i < syms.size(); i++) EXPECT_EQ(syms[i], first + int(i));
  VectorFst<StdArc> det;
  DeterminizeStar(pre, &det);
  EXPECT_EQ(det.Properties(kIDeterministic, true), kIDeterministic);
  VectorFst<StdArc> removed = det;
  // Deleting a symbol turns it into epsilon and keeps its arc. Without this step the result could
  // not match the original, which has none of the added symbols.
  EXPECT_GE(
      DeleteISymbols(&removed, std::vector<int32>(syms.begin(), syms.end())),
      0);
  EXPECT_TRUE(Equivalent(removed, orig));
  // The wrapper does the same in one call.
  VectorFst<StdArc> in = *l, out, out_min;
  // The wrappers take their input by pointer and may change it, so in is set from *l again before
  // each call.
  SafeDeterminizeWrapper(&in, &out);
  EXPECT_TRUE(Equivalent(out, orig));
  in = *l;
  SafeDeterminizeMinimizeWrapper(&in, &out_min);
  EXPECT_TRUE(Equivalent(out_min, orig, 1e-2));
  EXPECT_LE(out_min.NumStates(), out.NumStates());
  in = *l;
  SafeDeterminizeMinimizeWrapperInLog(&in, &out_min);
  EXPECT_TRUE(Equivalent(out_min, orig, 1e-2));
}

TEST(PreDeterminize, RefusesFstsThatAreNotTrim) {
  VectorFst<StdArc> f;
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.SetFinal(0, 0.0);
  f.AddArc(0, StdArc(1, 1, 0.0, 1));  // state 1 reaches no final state
  std::vector<int32> syms;
  try {
    PreDeterminize(&f, 5, &syms);
    FAIL() << "no error";
  } catch (const kaldi::KaldiFatalError &e) {
    EXPECT_THAT(Message(e),
                ::testing::HasSubstr("PreDeterminize: FST is not trim"));
  }
}

TEST(PreDeterminize, Helpers) {
  // CreateSuperFinal: a lone final state of weight One without arcs stays.
  VectorFst<StdArc> f;
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.AddArc(0, StdArc(1, 1, 0.0, 1));
  f.SetFinal(1, 0.0);
  EXPECT_EQ(CreateSuperFinal(&f), 1);
  EXPECT_EQ(f.NumStates(), 2);
  // Now there are two final states, so a new state 2 takes over and the old final weights move
  // onto arcs that lead to it.
  f.SetFinal(0, 0.5);
  VectorFst<StdArc> copy = f;
  StateId super = CreateSuperFinal(&f);
  EXPECT_EQ(super, 2);
  EXPECT_EQ(f.Final(0), TropicalWeight::Zero());
  EXPECT_TRUE(Equivalent(f, copy));

  // AddSelfLoops at final states and states with output labels.
  VectorFst<StdArc> g = copy;
  AddSelfLoops(&g, std::vector<int32>(), std::vector<int32>());
  EXPECT_TRUE(Equal(g, copy));
  // The lists are paired by position, giving loops 7:9 and 8:10. Both states are final, so state 0
  // has its own arc plus two and state 1 just the two. Lists of unequal length are refused.
  AddSelfLoops(&g, std::vector<int32>({7, 8}), std::vector<int32>({9, 10}));
  EXPECT_EQ(g.NumArcs(0), 3u);
  EXPECT_EQ(g.NumArcs(1), 2u);
  EXPECT_THROW(
      AddSelfLoops(&g, std::vector<int32>({11}), std::vector<int32>({12, 13})),
      kaldi::KaldiFatalError);
  EXPECT_EQ(DeleteISymbols(&g, std::vector<int32>()), 0);
  // Label 7 is on a loop at both states and label 1 is on one arc, which makes 3.
  EXPECT_EQ(DeleteISymbols(&g, std::vector<int32>({7, 1})), 3);

  SymbolTable table;
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("a", 1);
  std::vector<int32> keys;
  CreateNewSymbols(&table, 3, "#", &keys);
  EXPECT_EQ(keys, std::vector<int32>({2, 3, 4}));
  EXPECT_EQ(table.Find("#2"), 4);
}

TEST(EpsilonProperty, StateInfoAndEnsure) {
  VectorFst<StdArc> empty;
  std::vector<char> info;
  ComputeStateInfo(empty, &info);
  EXPECT_TRUE(info.empty());
  for (int seed = 1; seed <= 40; seed++) {
    // Acyclic, because EnsureEpsilonProperty can refuse cyclic input, as the end of this test
    // shows.
    VectorFst<StdArc> f = Random(seed, true);
    // Make some arcs epsilon on both sides.
    for (StateId s = 0; s < f.NumStates(); s++)
      for (MutableArcIterator<VectorFst<StdArc>> aiter(&f, s); !aiter.Done();
           aiter.Next()) {
        StdArc arc = aiter.Value();
        if (arc.ilabel == 0) {
          arc.olabel = 0;
          aiter.SetValue(arc);
        }
      }
    VectorFst<StdArc> g = f;
    EnsureEpsilonProperty(&g);
    EXPECT_TRUE(Equivalent(g, f)) << seed;
    ComputeStateInfo(g, &info);
    // After the call a state may have epsilon arcs or other arcs entering, but not both; the same
    // holds for the arcs leaving.
    for (char c : info) {
      EXPECT_FALSE((c & kStateHasEpsilonArcsEntering) &&
                   (c & kStateHasNonEpsilonArcsEntering));
      EXPECT_FALSE((c & kStateHasEpsilonArcsLeaving) &&
                   (c & kStateHasNonEpsilonArcsLeaving));
    }
  }
  // A state with an epsilon arc entering and a non-epsilon arc leaving.
  VectorFst<StdArc> f;
  f.AddState();
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.AddArc(0, StdArc(0, 0, 0.0, 1));
  f.AddArc(1, StdArc(3, 3, 0.0, 2));
  ComputeStateInfo(f, &info);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], kStateHasEpsilonArcsLeaving);
  EXPECT_EQ(info[1],
            kStateHasEpsilonArcsEntering | kStateHasNonEpsilonArcsLeaving);
  EXPECT_EQ(info[2], kStateHasNonEpsilonArcsEntering);
  // A cyclic FST it cannot handle is refused unchanged.
  VectorFst<StdArc> c;
  c.AddState();
  c.SetStart(0);
  c.SetFinal(0, 0.0);
  // An epsilon self-loop and a labelled one share the state, so arcs of both kinds enter it and
  // leave it.
  c.AddArc(0, StdArc(0, 0, 0.5, 0));
  c.AddArc(0, StdArc(1, 1, 0.5, 0));
  VectorFst<StdArc> before = c;
  EXPECT_THROW(EnsureEpsilonProperty(&c), kaldi::KaldiFatalError);
  EXPECT_TRUE(Equal(c, before));
}

TEST(Factor, TwoOutputsComposeToTheInput) {
  for (int seed = 1; seed <= 25; seed++) {
    VectorFst<StdArc> f = Random(seed, seed % 4 != 0);
    VectorFst<StdArc> factored;
    std::vector<std::vector<int32>> symbols;
    // This form returns labels that index symbols, and expanding them must give back f. The other
    // overload puts the sequences into an FST of their own, ofst1, which is composed in front of
    // ofst2.
    Factor(f, &factored, &symbols);
    VectorFst<StdArc> expanded = factored;
    ExpandInputSequences(symbols, &expanded);
    EXPECT_TRUE(Equivalent(expanded, f)) << seed;
    VectorFst<StdArc> ofst1, ofst2, composed;
    Factor(f, &ofst1, &ofst2);
    // Compose needs the matching labels sorted on at least one side.
    ArcSort(&ofst1, OLabelCompare<StdArc>());
    Compose(ofst1, ofst2, &composed);
    EXPECT_TRUE(Equivalent(composed, f)) << seed;
  }
  // A label without a sequence is refused before anything changes.
  VectorFst<StdArc> f;
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.AddArc(0, StdArc(3, 0, 0.0, 1));
  f.SetFinal(1, 0.0);
  VectorFst<StdArc> before = f;
  // Valid labels here are 0 and 1, the positions in seqs; the arc's label 3 lies beyond them.
  std::vector<std::vector<int32>> seqs = {{}, {5, 6}};
  EXPECT_THROW(ExpandInputSequences(seqs, &f), kaldi::KaldiFatalError);
  EXPECT_TRUE(Equal(f, before));

  VectorFst<StdArc> map;
  // A nonzero entry becomes a loop from its value to its position, so 7 maps to 1 and 9 to 2,
  // while the 0 in front gets no arc.
  CreateMapFst(std::vector<int32>({0, 7, 9}), &map);
  ASSERT_EQ(map.NumStates(), 1);
  EXPECT_EQ(map.NumArcs(0), 2u);
  ArcIterator<VectorFst<StdArc>> aiter(map, 0);
  EXPECT_EQ(aiter.Value().ilabel, 7);
  EXPECT_EQ(aiter.Value().olabel, 1);
}

TEST(Factor, StatePropertiesNeedTheHighestState) {
  VectorFst<StdArc> f;
  f.AddState();
  f.SetStart(0);
  f.SetFinal(0, 0.0);
  std::vector<StatePropertiesType> props;
  GetStateProperties(f, 0, &props);
  EXPECT_EQ(props, std::vector<StatePropertiesType>({3}));
  // The second argument must be exactly the highest state number, here 0; a larger or negative one
  // is refused.
  EXPECT_THROW(GetStateProperties(f, 1, &props), kaldi::KaldiFatalError);
  EXPECT_THROW(GetStateProperties(f, -1, &props), kaldi::KaldiFatalError);
  VectorFst<StdArc> nostart;
  nostart.AddState();
  // Without a start state the number is not checked, and whatever the calls above left in props is
  // cleared.
  GetStateProperties(nostart, 7, &props);
  EXPECT_TRUE(props.empty());
}

TEST(FstextUtils, InputSymbolClasses) {
  for (int seed = 1; seed <= 8; seed++) {
    VectorFst<StdArc> f = Random(seed, seed % 4 != 0);
    for (int start = 0; start < 2; start++) {
      VectorFst<StdArc> g = f, h = f;
      MakePrecedingInputSymbolsSame(start, &g);
      EXPECT_TRUE(PrecedingInputSymbolsAreSame(start, g));
      EXPECT_TRUE(PrecedingInputSymbolsAreSameClass(start, g,
                                                    IdentityFunction<int32>()));
      EXPECT_TRUE(Equivalent(g, f));
      MakeFollowingInputSymbolsSame(start, &h);
      EXPECT_TRUE(FollowingInputSymbolsAreSame(start, h));
      EXPECT_TRUE(Equivalent(h, f));
    }
  }
}

TEST(FstextUtils, MakeLoopFst) {
  std::unique_ptr<VectorFst<StdArc>> none(
      MakeLoopFst(std::vector<const ExpandedFst<StdArc> *>()));
  EXPECT_EQ(none->NumStates(), 1);
  EXPECT_EQ(none->Final(0), TropicalWeight::One());
  VectorFst<StdArc> a;
  MakeLinearAcceptor(std::vector<int32>({4, 5}), &a);
  // The output label is the position in the list. The null entry at 0 is skipped but keeps its
  // place, so the two uses of a get the distinct labels 1 and 2.
  std::unique_ptr<VectorFst<StdArc>> loop(
      MakeLoopFst(std::vector<const ExpandedFst<StdArc> *>({nullptr, &a, &a})));
  for (ArcIterator<VectorFst<StdArc>> aiter(*loop, 0); !aiter.Done();
       aiter.Next())
    EXPECT_TRUE(aiter.Value().olabel == 1 || aiter.Value().olabel == 2);
  EXPECT_EQ(loop->NumArcs(0), 2u);
  VectorFst<StdArc> t;
  t.AddState();
  t.AddState();
  t.SetStart(0);
  t.AddArc(0, StdArc(1, 2, 0.0, 1));
  t.SetFinal(1, 0.0);
  // t maps 1 to 2 and so is not an acceptor; its output labels would clash with the ones that the
  // loop assigns.
  EXPECT_THROW(MakeLoopFst(std::vector<const ExpandedFst<StdArc> *>({&t})),
               kaldi::KaldiFatalError);
}

TEST(FstextUtils, EqualAlign) {
  // A chain 0 -> 1 -> 2 with input self-loops at 1.
  VectorFst<StdArc> f;
  for (int i = 0; i < 3; i++) f.AddState();
  f.SetStart(0);
  f.AddArc(0, StdArc(1, 10, 0.5, 1));
  f.AddArc(1, StdArc(2, 0, 0.1, 1));
  f.AddArc(1, StdArc(3, 11, 0.5, 2));
  f.SetFinal(2, 0.0);
  VectorFst<StdArc> out;
  VectorFst<StdArc> nostart;
  EXPECT_FALSE(EqualAlign(nostart, 5, 1, &out));
  // Asks for a path of exactly 6 input labels. The chain itself supplies 1 and 3, so the self-loop
  // with label 2 is taken 4 times.
  ASSERT_TRUE(EqualAlign(f, 6, 1, &out));
  std::vector<int32> in, olab;
  TropicalWeight w;
  ASSERT_TRUE(GetLinearSymbolSequence(out, &in, &olab, &w));
  EXPECT_EQ(in, std::vector<int32>({1, 2, 2, 2, 2, 3}));
  VectorFst<StdArc> out2;
  EXPECT_FALSE(EqualAlign(f, 1, 1, &out2));  // too few frames
  EXPECT_THROW(EqualAlign(f, 6, 1, &out), kaldi::KaldiFatalError);  // not empty
  f.AddState();
  f.AddArc(0, StdArc(4, 4, 0.0, 3));  // not co-accessible
  VectorFst<StdArc> out3;
  EXPECT_THROW(EqualAlign(f, 6, 1, &out3), kaldi::KaldiFatalError);
}

TEST(FstextUtils, RemoveUselessArcsAndStochasticity) {
  VectorFst<StdArc> f;
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.AddArc(0, StdArc(1, 1, 0.5, 1));
  f.AddArc(0, StdArc(1, 2, 0.2, 1));
  f.AddArc(0, StdArc(0, 0, 0.2, 0));
  f.SetFinal(1, 0.0);
  VectorFst<StdArc> g = f;
  // Both 1:1 and 1:2 read the same input, and 0.2 beats 0.5; the epsilon self-loop just adds cost.
  // So 1:2 alone lies on a best path.
  RemoveUselessArcs(&g);
  EXPECT_EQ(NumArcs(g), 1);
  ArcIterator<VectorFst<StdArc>> aiter(g, g.Start());
  EXPECT_EQ(aiter.Value().olabel, 2);

  // One state, two arcs of probability 1/2 in the log semiring.
  VectorFst<StdArc> s;
  s.AddState();
  s.SetStart(0);
  // The log sum is -log(1/2 + 1/2) = 0, so the state is stochastic there. The tropical sum is the
  // smaller cost, log 2 or about 0.69, which is not 0 and comes back in lo.
  s.AddArc(0, StdArc(1, 1, std::log(2.0), 0));
  s.AddArc(0, StdArc(2, 2, std::log(2.0), 0));
  EXPECT_TRUE(IsStochasticFstInLog(s));
  EXPECT_FALSE(IsStochasticFst(s));
  TropicalWeight lo, hi;
  EXPECT_FALSE(IsStochasticFst(s, kDelta, &lo, &hi));
  EXPECT_FLOAT_EQ(lo.Value(), std::log(2.0));
  ConstFst<StdArc> c(s);
  EXPECT_TRUE(IsStochasticFstInLog(c));
}

TEST(FstextUtils, PhiAndRhoComposition) {
  // A backoff LM: state 0 has word 1 and a phi (label 9) to state 1, which
  // has words 1 and 2.
  VectorFst<StdArc> lm;
  lm.AddState();
  lm.AddState();
  lm.SetStart(0);
  lm.AddArc(0, StdArc(1, 1, 1.0, 0));
  lm.AddArc(0, StdArc(9, 0, 0.5, 1));
  lm.AddArc(1, StdArc(1, 1, 3.0, 0));
  lm.AddArc(1, StdArc(2, 2, 2.0, 0));
  lm.SetFinal(1, 0.0);
  ArcSort(&lm, ILabelCompare<StdArc>());
  VectorFst<StdArc> words, out;
  MakeLinearAcceptor(std::vector<int32>({1, 2}), &words);
  PhiCompose(words, lm, 9, &out);
  std::vector<int32> in, o;
  TropicalWeight w;
  ASSERT_TRUE(GetLinearSymbolSequence(out, &in, &o, &w));
  // 1 directly (1.0), 2 through phi (0.5 + 2.0), final through phi (0.5).
  EXPECT_FLOAT_EQ(w.Value(), 4.0f);
  EXPECT_THROW(PhiCompose(words, lm, 0, &out), kaldi::KaldiFatalError);

  VectorFst<StdArc> lm2 = lm;
  // State 0 follows phi to state 1 and gets 0.5 + 0.0 as its own final cost.
  PropagateFinal(9, &lm2);
  EXPECT_FLOAT_EQ(lm2.Final(0).Value(), 0.5f);
  VectorFst<StdArc> cycle;
  cycle.AddState();
  cycle.AddState();
  cycle.SetStart(0);
  // Phi leads from 0 to 1 and back, so following it would never end.
  cycle.AddArc(0, StdArc(9, 0, 0.5, 1));
  cycle.AddArc(1, StdArc(9, 0, 0.5, 0));
  EXPECT_THROW(PropagateFinal(9, &cycle), kaldi::KaldiFatalError);

  // Rho: label 8 of the second FST matches any other label and takes it.
  VectorFst<StdArc> r;
  r.AddState();
  r.SetStart(0);
  r.SetFinal(0, 0.0);
  // Word 1 has its own arc at cost 0 and so does not take rho; word 2 takes rho at cost 1, and its
  // output becomes 2 instead of 8.
  r.AddArc(0, StdArc(1, 1, 0.0, 0));
  r.AddArc(0, StdArc(8, 8, 1.0, 0));
  ArcSort(&r, ILabelCompare<StdArc>());
  RhoCompose(words, r, 8, &out);
  ASSERT_TRUE(GetLinearSymbolSequence(out, &in, &o, &w));
  EXPECT_EQ(o, std::vector<int32>({1, 2}));
  EXPECT_FLOAT_EQ(w.Value(), 1.0f);
}

TEST(FstextUtils, ClearSymbols) {
  VectorFst<StdArc> f = Random(5, false);
  // The flags select input and output labels in that order, so just the input labels are cleared
  // and checked.
  ClearSymbols(true, false, &f);
  for (StateId s = 0; s < f.NumStates(); s++)
    for (ArcIterator<VectorFst<StdArc>> aiter(f, s); !aiter.Done();
         aiter.Next())
      EXPECT_EQ(aiter.Value().ilabel, 0);
}

TEST(KaldiFstIo, ReadAndPrepareLmFstSortsAndProjects) {
  std::unique_ptr<VectorFst<StdArc>> g(ReadAndPrepareLmFst(kData + "G.fst"));
  std::unique_ptr<VectorFst<StdArc>> ref(ReadFstKaldi(kData + "G.fst"));
  ArcSort(ref.get(), ILabelCompare<StdArc>());
  EXPECT_TRUE(Equal(*g, *ref));
  std::unique_ptr<VectorFst<StdArc>> l(ReadAndPrepareLmFst(kData + "L.fst"));
  // Whatever labels the file holds, the result must be an acceptor sorted on its input labels.
  EXPECT_EQ(l->Properties(kAcceptor | kILabelSorted, true),
            kAcceptor | kILabelSorted);
  EXPECT_THROW(ReadAndPrepareLmFst(kData + "missing.fst"),
               kaldi::KaldiFatalError);
}

}  // namespace
}  // namespace fst
