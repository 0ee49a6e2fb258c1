// Context FSTs, the left-biphone context of grammar FSTs, deterministic
// on-demand FSTs, table composition and arc removal, checked against
// OpenFst's composition by random equivalence and on small hand-made FSTs.
#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/invert.h>
#include <fst/project.h>
#include <fst/randequivalent.h>
#include <fst/relabel.h>
#include <fst/rmepsilon.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fstext/context-fst.h"
#include "fstext/deterministic-fst.h"
#include "fstext/fstext-utils.h"
#include "fstext/grammar-context-fst.h"
#include "fstext/rand-fst.h"
#include "fstext/remove-arcs.h"
#include "fstext/table-matcher.h"

namespace fst {
namespace {

// Feeds small or seeded random transducers through context expansion, on-demand lookup,
// composition and arc removal, and compares the results by the relation they express, since state
// and label numbering may differ between two correct answers. Labels on the context side are
// indices into an ILabelInfo table, so a test looks them up there or relabels them before
// comparing. On-demand FSTs are walked by passing the nextstate of one GetArc call to the next,
// and they refuse states they do not know. Misuse is expected to raise KaldiFatalError, apart from
// one case that raises std::length_error.
typedef std::vector<std::vector<int32>> ILabelInfo;

// Epsilons are removed from copies first, so the length limit of 100 is not used up by arcs that
// carry no label. The fixed seed 1 makes the sampled paths repeatable. A true result means that
// npath random paths agreed within 1e-4, which is strong evidence but not a proof.
bool Equivalent(const Fst<StdArc> &a, const Fst<StdArc> &b, int npath = 200) {
  VectorFst<StdArc> ra(a), rb(b);
  RmEpsilon(&ra);
  RmEpsilon(&rb);
  bool error = false;
  bool ans = RandEquivalent(ra, rb, npath, 1e-4, 1, 100, &error);
  EXPECT_FALSE(error);
  return ans && !error;
}

// Mostly acyclic in the loops below: random paths through the cyclic ones
// make the equivalence test slow.
VectorFst<StdArc> Random(int seed, bool acyclic = false) {
  // Seeding comes before RandFst so that the FST depends on the seed alone and a failing seed can
  // be replayed.
  srand(seed);
  RandFstOptions opts;
  opts.acyclic = acyclic;
  // RandFst hands over a raw pointer, and the unique_ptr frees it once the FST has been copied
  // into the return value.
  std::unique_ptr<VectorFst<StdArc>> f(RandFst<StdArc>(opts));
  return *f;
}

// An acceptor of one label sequence, with `weight` on its final state.
VectorFst<StdArc> Linear(const std::vector<int32> &labels, float weight = 0) {
  VectorFst<StdArc> f;
  f.AddState();
  f.SetStart(0);
  // Arc i runs from state i to state i + 1, so {1, 2} gives states 0, 1 and 2 with state 2 final.
  // With no labels the loop is skipped and state 0 is both start and final.
  for (size_t i = 0; i < labels.size(); i++) {
    f.AddState();
    f.AddArc(i, StdArc(labels[i], labels[i], TropicalWeight::One(), i + 1));
  }
  f.SetFinal(labels.size(), TropicalWeight(weight));
  return f;
}

// The input labels of the single path of `f` (after epsilon removal).
std::vector<int32> InputPath(const Fst<StdArc> &f) {
  VectorFst<StdArc> g(f);
  // Projection has to precede epsilon removal. RmEpsilon drops only arcs with epsilon on both
  // sides, so an arc with an epsilon input and a real output would otherwise survive it.
  Project(&g, PROJECT_INPUT);
  RmEpsilon(&g);
  std::vector<int32> in, out;
  TropicalWeight w;
  // The call fails if more than one path is left. The expectation only records that, and whatever
  // labels were collected are still returned.
  EXPECT_TRUE(GetLinearSymbolSequence(g, &in, &out, &w));
  return in;
}

TEST(ComposeContext, TriphoneWindowsOfAPhoneSequence) {
  // Phones 1, 2, 3 with disambiguation symbol 4 between 2 and 3.
  VectorFst<StdArc> lg = Linear({1, 2, 4, 3}), clg;
  ILabelInfo info;
  // Width 3 with central position 1 means one phone of left and one of right context. That right
  // context is why lg is changed in place: Linear made five states, and the loop that supplies the
  // end symbol adds a sixth.
  ComposeContext({4}, 3, 1, &lg, &clg, &info);
  ASSERT_GE(info.size(), 2u);
  EXPECT_TRUE(info[0].empty());
  EXPECT_EQ(info[1], std::vector<int32>({0}));  // "#-1"
  std::vector<ILabelInfo::value_type> windows;
  // Each input label of clg is an index into info. Reading 1 gives {0}, 2 gives {0, 1, 2}, 4 gives
  // {-4}, 3 gives {1, 2, 3}, and the end symbol gives {2, 3, 0}: four labels in, five entries out.
  for (int32 label : InputPath(clg)) windows.push_back(info[label]);
  // #-1 first (nothing to output yet), the disambiguation symbol moves one
  // phone ahead, and the last window has no right phone.
  const ILabelInfo expected = {{0}, {0, 1, 2}, {-4}, {1, 2, 3}, {2, 3, 0}};
  EXPECT_EQ(windows, expected);
  // The subsequential loop was added to lg.
  EXPECT_EQ(lg.NumStates(), 6);
}

TEST(ComposeContext, MonophoneContextMapsBackToTheInput) {
  for (int seed = 1; seed < 25; seed++) {
    // The flag makes seeds 6 and 16 cyclic and the others acyclic. The copy is taken before
    // ComposeContext, which receives lg through a pointer and may change it.
    VectorFst<StdArc> lg = Random(seed, seed % 10 != 6), copy(lg), clg;
    ILabelInfo info;
    // Label 1 of the random FSTs is a disambiguation symbol.
    ComposeContext({1}, 1, 0, &lg, &clg, &info);
    // Left context only: no subsequential loop.
    EXPECT_EQ(lg.NumStates(), copy.NumStates());
    std::vector<std::pair<int32, int32>> relabel;
    // Entry 0 is skipped because label 0 stays epsilon. With width 1 each other entry holds one
    // value, and a disambiguation symbol is stored negated, so {-1} maps back to label 1.
    for (size_t i = 1; i < info.size(); i++) {
      ASSERT_EQ(info[i].size(), 1u);
      relabel.emplace_back(i, info[i][0] < 0 ? -info[i][0] : info[i][0]);
    }
    // The empty second list leaves the output labels alone. Only the input side of clg holds table
    // indices, and once these are phones again clg must equal the untouched copy.
    Relabel(&clg, relabel, std::vector<std::pair<int32, int32>>());
    EXPECT_TRUE(Equivalent(clg, copy)) << seed;
  }
}

TEST(ComposeContext, RefusesBadContexts) {
  VectorFst<StdArc> lg = Linear({1, 2}), clg;
  ILabelInfo info;
  // Each pair is width and central position. The width must be positive and the position must lie
  // in 0 to width - 1, so {3, 3} and {1, 1} are one too high and {3, -1} is too low.
  for (auto wp : std::vector<std::pair<int, int>>{
           {0, 0}, {-1, 0}, {3, 3}, {3, -1}, {1, 1}})
    EXPECT_THROW(ComposeContext({}, wp.first, wp.second, &lg, &clg, &info),
                 kaldi::KaldiFatalError);
  // A disambiguation symbol 0 or one that is also a label of C's states.
  EXPECT_THROW(InverseContextFst(5, {1, 2}, {0}, 3, 1), kaldi::KaldiFatalError);
  EXPECT_THROW(InverseContextFst(5, {1, 2}, {2}, 3, 1), kaldi::KaldiFatalError);
  // The first argument is the end symbol. Here it is 2, which is also a phone, so the two could
  // not be told apart.
  EXPECT_THROW(InverseContextFst(2, {1, 2}, {}, 3, 1), kaldi::KaldiFatalError);
}

TEST(InverseContextFst, StatesAndLabels) {
  InverseContextFst c(9, {1, 2, 3}, {7}, 3, 1);
  StdArc arc;
  EXPECT_EQ(c.Start(), 0);
  EXPECT_EQ(c.Final(0), TropicalWeight::Zero());
  ASSERT_TRUE(c.GetArc(0, 1, &arc));
  EXPECT_EQ(arc.olabel, 1);  // #-1
  // A second arc is needed because the disambiguation check below compares the next states of two
  // successive calls. Symbol 7 must leave the phone history as it was.
  StdArc arc2;
  ASSERT_TRUE(c.GetArc(arc.nextstate, 2, &arc2));
  EXPECT_EQ(c.IlabelInfo()[arc2.olabel], std::vector<int32>({0, 1, 2}));
  ASSERT_TRUE(c.GetArc(arc2.nextstate, 7, &arc));
  EXPECT_EQ(arc.nextstate, arc2.nextstate);
  EXPECT_EQ(c.IlabelInfo()[arc.olabel], std::vector<int32>({-7}));
  StdArc end1, more;
  // One right phone of context: one end symbol flushes the last window.
  EXPECT_EQ(c.Final(arc2.nextstate), TropicalWeight::Zero());
  ASSERT_TRUE(c.GetArc(arc2.nextstate, 9, &end1));
  EXPECT_EQ(c.IlabelInfo()[end1.olabel], std::vector<int32>({1, 2, 0}));
  EXPECT_FALSE(c.GetArc(end1.nextstate, 3, &more));  // no phone after $
  EXPECT_EQ(c.Final(end1.nextstate), TropicalWeight::One());
  EXPECT_FALSE(c.GetArc(end1.nextstate, 9, &more));
  // Labels and states it does not know.
  EXPECT_THROW(c.GetArc(0, 5, &more), kaldi::KaldiFatalError);
  EXPECT_THROW(c.GetArc(0, 0, &more), kaldi::KaldiFatalError);
  // State 100 was never handed out by GetArc, so it is unknown.
  EXPECT_THROW(c.Final(100), kaldi::KaldiFatalError);
  EXPECT_THROW(c.GetArc(-1, 1, &more), kaldi::KaldiFatalError);
  // The swap comes last because the labels returned above index the table built during the walk.
  // Afterwards c holds the small table, and swapped holds the built one with the entries for
  // epsilon, #-1, {0, 1, 2}, {-7} and {1, 2, 0}.
  ILabelInfo swapped = {{}, {5}};
  c.SwapIlabelInfo(&swapped);
  EXPECT_EQ(c.IlabelInfo(), ILabelInfo({{}, {5}}));
  EXPECT_GE(swapped.size(), 4u);
}

TEST(AddSubsequentialLoop, LoopsOnANewFinalState) {
  VectorFst<StdArc> f = Linear({1, 2}, 0.5);
  // State 2 may still end a path at cost 0.5. The new arc into state 3 carries the same 0.5 and
  // state 3 is final at no cost, so continuing with symbol 7 does not change the total.
  AddSubsequentialLoop(7, &f);
  ASSERT_EQ(f.NumStates(), 4);
  EXPECT_EQ(f.Final(2), TropicalWeight(0.5));  // kept
  EXPECT_EQ(f.Final(3), TropicalWeight::One());
  ArcIterator<VectorFst<StdArc>> loop(f, 3);
  EXPECT_EQ(loop.Value().ilabel, 7);
  EXPECT_EQ(loop.Value().nextstate, 3);
  // State 2 had no arcs before the call, so the first arc found is the added one.
  ArcIterator<VectorFst<StdArc>> in(f, 2);
  EXPECT_EQ(in.Value().weight, TropicalWeight(0.5));
  EXPECT_EQ(in.Value().olabel, 0);
}

TEST(ILabelInfo, RoundTripAndDamagedStreams) {
  const ILabelInfo info = {{}, {0}, {-4}, {1, 2, 3}, {2, 3, 0}};
  for (bool binary : {false, true}) {
    std::ostringstream os;
    WriteILabelInfo(os, binary, info);
    std::istringstream is(os.str());
    // The target starts with an unrelated entry to show that reading replaces old contents instead
    // of appending to them.
    ILabelInfo back = {{9}};
    ReadILabelInfo(is, binary, &back);
    EXPECT_EQ(back, info);
    // Every truncation is refused.
    for (size_t n = 0; n + 1 < os.str().size(); n++) {
      // The bound n + 1 < size makes the longest prefix tried two bytes short. The prefix that
      // lacks only the final byte is not among the cases.
      std::istringstream cut(os.str().substr(0, n));
      ILabelInfo partial;
      EXPECT_THROW(ReadILabelInfo(cut, binary, &partial),
                   kaldi::KaldiFatalError)
          << binary << " " << n;
    }
  }
  std::istringstream negative(" -3 ");
  ILabelInfo out;
  EXPECT_THROW(ReadILabelInfo(negative, false, &out), kaldi::KaldiFatalError);
  // A huge count with no entries behind it fails at the end of the stream.
  std::istringstream huge(" 2000000000 [ ] ");
  EXPECT_THROW(ReadILabelInfo(huge, false, &out), kaldi::KaldiFatalError);
}

TEST(CreateILabelInfoSymbolTable, NamesEveryLabel) {
  SymbolTable phones;
  phones.AddSymbol("<eps>", 0);
  phones.AddSymbol("a", 1);
  phones.AddSymbol("b", 2);
  phones.AddSymbol("#0", 3);
  std::unique_ptr<SymbolTable> t(CreateILabelInfoSymbolTable(
      {{}, {0}, {-3}, {1, 2}, {2, 0}}, phones, "/", "#-1"));
  EXPECT_EQ(t->NumSymbols(), 5u);
  // The literal is typed because a plain 0 also converts to a null pointer, which would make the
  // choice between Find by key and Find by name ambiguous.
  EXPECT_EQ(t->Find(int64{0}), "<eps>");
  EXPECT_EQ(t->Find(1), "#-1");
  EXPECT_EQ(t->Find(2), "#0");
  EXPECT_EQ(t->Find(3), "a/b");
  EXPECT_EQ(t->Find(4), "b/<eps>");
  // In order: no entries at all, a first entry that is not empty, an empty entry after the first,
  // a disambiguation symbol and a phone missing from the symbol table, and two entries that would
  // get the same name.
  const ILabelInfo bad[] = {{},         {{1}},     {{}, {}},
                            {{}, {-9}}, {{}, {7}}, {{}, {1}, {1}}};
  for (const ILabelInfo &info : bad)
    EXPECT_THROW(CreateILabelInfoSymbolTable(info, phones, "/", "#-1"),
                 kaldi::KaldiFatalError);
}

TEST(GetEncodingMultiple, SmallestMultipleAbove) {
  const std::pair<int32, int32> cases[] = {
      {0, 1000}, {999, 1000},    {1000, 2000},
      {-1, 0},   {-2001, -1000}, {214748000, 214749000}};
  // The result is strictly above the argument, so 999 gives 1000 while 1000 moves on to 2000.
  for (auto c : cases) EXPECT_EQ(GetEncodingMultiple(c.first), c.second);
  EXPECT_THROW(GetEncodingMultiple(std::numeric_limits<int32>::max()),
               kaldi::KaldiFatalError);
  // The next multiple, 2147484000, is past the int32 limit of 2147483647. The case below is the
  // largest argument to which 1000 can be added without overflow: 2147482647 + 1000 is exactly
  // that limit, and the result 2147483000 still fits.
  EXPECT_THROW(GetEncodingMultiple(2147483000), kaldi::KaldiFatalError);
  EXPECT_EQ(GetEncodingMultiple(2147482647), 2147483000);
}

// States are numbered by the last symbol read, with 0 as the start, so phone 2 leads to state 2
// and nonterminal 14 to state 14. Nonterminals are counted up from the first argument, 10, and
// appear negated in the windows.
TEST(InverseLeftBiphoneContextFst, NonterminalArcs) {
  // Phones 1..3, disambiguation symbol 4, #nonterm_bos = 10.
  InverseLeftBiphoneContextFst c(10, {1, 2, 3}, {4});
  StdArc arc;
  ASSERT_TRUE(c.GetArc(0, 2, &arc));
  EXPECT_EQ(arc.nextstate, 2);
  EXPECT_EQ(c.IlabelInfo()[arc.olabel], std::vector<int32>({0, 2}));
  ASSERT_TRUE(c.GetArc(2, 4, &arc));
  EXPECT_EQ(arc.nextstate, 2);
  EXPECT_EQ(c.IlabelInfo()[arc.olabel], std::vector<int32>({-4}));
  ASSERT_TRUE(c.GetArc(0, 11, &arc));  // #nonterm_begin
  EXPECT_EQ(arc.olabel, 0);
  ASSERT_TRUE(c.GetArc(11, 3, &arc));
  EXPECT_EQ(c.IlabelInfo()[arc.olabel], std::vector<int32>({-11, 3}));
  // Here the phone in the window is the left context, 3, taken from the state being left. From
  // state 0, which has no left phone, symbol 12 below puts 10 in that place.
  ASSERT_TRUE(c.GetArc(3, 14, &arc));  // a user-defined nonterminal
  EXPECT_EQ(arc.nextstate, 14);
  EXPECT_EQ(c.IlabelInfo()[arc.olabel], std::vector<int32>({-14, 3}));
  ASSERT_TRUE(c.GetArc(14, 1, &arc));
  // The left context after nonterminal 14 is written as -13, not -14. After symbol 11 it was -11,
  // so the two kinds of entry stay distinct.
  EXPECT_EQ(c.IlabelInfo()[arc.olabel], std::vector<int32>({-13, 1}));
  ASSERT_TRUE(c.GetArc(0, 12, &arc));  // #nonterm_end
  EXPECT_EQ(c.IlabelInfo()[arc.olabel], std::vector<int32>({-12, 10}));
  EXPECT_EQ(c.Final(12), TropicalWeight::One());
  EXPECT_EQ(c.Final(11), TropicalWeight::Zero());
  EXPECT_FALSE(c.GetArc(12, 1, &arc));
  EXPECT_THROW(c.GetArc(7, 1, &arc), kaldi::KaldiFatalError);
  EXPECT_THROW(c.Final(7), kaldi::KaldiFatalError);
  EXPECT_THROW(InverseLeftBiphoneContextFst(10, {1, 2}, {2}),
               kaldi::KaldiFatalError);
  // The nonterminal offset must lie above the phones, and 2 is below phone 3. At the int32
  // maximum, further down, the numbers after the offset would overflow.
  EXPECT_THROW(InverseLeftBiphoneContextFst(2, {1, 3}, {}),
               kaldi::KaldiFatalError);
  EXPECT_THROW(InverseLeftBiphoneContextFst(10, {0, 1}, {}),
               kaldi::KaldiFatalError);
  EXPECT_THROW(
      InverseLeftBiphoneContextFst(std::numeric_limits<int32>::max(), {1}, {}),
      kaldi::KaldiFatalError);
}

TEST(ComposeContextLeftBiphone, AgreesWithComposeContext) {
  // Without nonterminals the left-biphone context is ComposeContext with
  // width 2, central position 1.
  for (int seed = 1; seed < 20; seed++) {
    // The first function takes lg itself, but ComposeContext takes a pointer and may modify its
    // argument, so it gets its own copy.
    VectorFst<StdArc> lg = Random(seed, seed % 10 != 6), lg2(lg), a, b;
    ILabelInfo ia, ib;
    ComposeContextLeftBiphone(1000, {1}, lg, &a, &ia);
    ComposeContext({1}, 2, 1, &lg2, &b, &ib);
    // Map both back to windows: equal relations.
    auto to_windows = [](VectorFst<StdArc> *f, const ILabelInfo &info,
                         SymbolTable *names) {
      std::vector<std::pair<int32, int32>> relabel;
      for (size_t i = 1; i < info.size(); i++) {
        std::string key;
        // The comma after every number keeps windows apart: {1, 2} becomes "1,2," and {12} becomes
        // "12,".
        for (int32 x : info[i]) key += std::to_string(x) + ",";
        // AddSymbol returns the existing number for a known key. The same window therefore gets
        // one label in both FSTs even where ia and ib list it at different indices.
        relabel.emplace_back(i, names->AddSymbol(key));
      }
      Relabel(f, relabel, std::vector<std::pair<int32, int32>>());
    };
    SymbolTable names;
    // Epsilon is added first so that it takes number 0. Otherwise the first window would get label
    // 0 and be treated as epsilon.
    names.AddSymbol("<eps>");
    to_windows(&a, ia, &names);
    to_windows(&b, ib, &names);
    EXPECT_TRUE(Equivalent(a, b)) << seed;
  }
}

// A backoff language model: state 0 (unigram) and state 1 (after word 1),
// which backs off to 0 with cost 0.5.
VectorFst<StdArc> BackoffLm() {
  VectorFst<StdArc> lm;
  lm.AddState();
  lm.AddState();
  lm.SetStart(0);
  // Arcs are added in rising input label on each state, with the backoff epsilon first, because
  // the backoff lookup needs them sorted.
  lm.AddArc(0, StdArc(1, 1, 1.0, 1));
  lm.AddArc(0, StdArc(2, 2, 2.0, 0));
  lm.AddArc(1, StdArc(0, 0, 0.5, 0));
  lm.AddArc(1, StdArc(2, 2, 0.25, 0));
  lm.SetFinal(0, 3.0);
  return lm;
}

TEST(DeterministicOnDemandFst, BackoffScaleNgramCompose) {
  VectorFst<StdArc> lm = BackoffLm();
  BackoffDeterministicOnDemandFst<StdArc> backoff(lm);
  StdArc arc;
  // State 1 has its own arc for word 2, so its cost of 0.25 is used. Backing off would have cost
  // 0.5 + 2.0 = 2.5.
  ASSERT_TRUE(backoff.GetArc(1, 2, &arc));
  EXPECT_FLOAT_EQ(arc.weight.Value(), 0.25);
  ASSERT_TRUE(backoff.GetArc(1, 1, &arc));  // through the backoff arc
  // State 1 has no arc for word 1, so the lookup pays 0.5 to reach state 0 and 1.0 for the arc
  // there. The final cost works the same way: 0.5 + 3.0 = 3.5.
  EXPECT_FLOAT_EQ(arc.weight.Value(), 1.5);
  EXPECT_FLOAT_EQ(backoff.Final(1).Value(), 3.5);
  EXPECT_FALSE(backoff.GetArc(0, 3, &arc));
  EXPECT_THROW(backoff.GetArc(2, 1, &arc), kaldi::KaldiFatalError);
  // Label 0 marks the backoff arc and cannot be asked for as a word.
  EXPECT_THROW(backoff.GetArc(0, 0, &arc), kaldi::KaldiFatalError);
  ScaleDeterministicOnDemandFst scaled(2.0, &backoff);
  ASSERT_TRUE(scaled.GetArc(1, 1, &arc));
  // The scale applies to the cost after backoff: 2.0 * 1.5 = 3.0, and for the final cost 2.0 * 3.0
  // = 6.0.
  EXPECT_FLOAT_EQ(arc.weight.Value(), 3.0);
  EXPECT_FLOAT_EQ(scaled.Final(0).Value(), 6.0);
  // A cycle of backoff arcs raises instead of looping.
  VectorFst<StdArc> cyclic;
  cyclic.AddState();
  cyclic.SetStart(0);
  cyclic.AddArc(0, StdArc(0, 0, 1.0, 0));
  BackoffDeterministicOnDemandFst<StdArc> bad(cyclic);
  EXPECT_THROW(bad.GetArc(0, 5, &arc), kaldi::KaldiFatalError);
  EXPECT_THROW(bad.Final(0), kaldi::KaldiFatalError);

  // A bigram state remembers one word. Reading 5 then 6 and reading 5, 6, 6 both end in the
  // history of word 6, while 5 alone is another state.
  UnweightedNgramFst<StdArc> bigram(2);
  StdArc a1, a2, a3;
  ASSERT_TRUE(bigram.GetArc(0, 5, &a1));
  ASSERT_TRUE(bigram.GetArc(a1.nextstate, 6, &a2));
  ASSERT_TRUE(bigram.GetArc(a2.nextstate, 6, &a3));
  EXPECT_EQ(a2.nextstate, a3.nextstate);  // history "6" either way
  EXPECT_NE(a1.nextstate, a2.nextstate);
  EXPECT_THROW(bigram.Final(10), kaldi::KaldiFatalError);

  // The composition of the LM with itself scales nothing but doubles costs.
  BackoffDeterministicOnDemandFst<StdArc> again(lm);
  ComposeDeterministicOnDemandFst<StdArc> composed(&backoff, &again);
  // Costs of both sides add up: 1.0 + 1.0 for word 1 at the start, then 1.5 + 1.5 from the pair of
  // states after word 1, and 3.0 + 3.0 for the final cost.
  ASSERT_TRUE(composed.GetArc(0, 1, &arc));
  EXPECT_FLOAT_EQ(arc.weight.Value(), 2.0);
  ASSERT_TRUE(composed.GetArc(arc.nextstate, 1, &arc));
  EXPECT_FLOAT_EQ(arc.weight.Value(), 3.0);
  EXPECT_FLOAT_EQ(composed.Final(0).Value(), 6.0);
  EXPECT_THROW(composed.Final(7), kaldi::KaldiFatalError);

  CacheDeterministicOnDemandFst<StdArc> cache(&composed, 7);
  // The first pass fills the cache entry and the later ones can be answered from it, so all three
  // must give the same arc.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(cache.GetArc(0, 1, &arc));
    EXPECT_FLOAT_EQ(arc.weight.Value(), 2.0);
  }
  EXPECT_THROW(CacheDeterministicOnDemandFst<StdArc>(&composed, 0),
               kaldi::KaldiFatalError);
  // A negative size ends in a different exception from zero: std::length_error is what standard
  // containers throw when asked for more elements than they can hold.
  EXPECT_THROW(CacheDeterministicOnDemandFst<StdArc>(&composed, -1),
               std::length_error);

  LmExampleDeterministicOnDemandFst<StdArc> example(nullptr, 1, 2);
  ASSERT_TRUE(example.GetArc(0, 5, &arc));
  EXPECT_FLOAT_EQ(arc.weight.Value(), 0.25);
  EXPECT_FLOAT_EQ(example.Final(arc.nextstate).Value(), 0.5);
  EXPECT_THROW(example.Final(5), kaldi::KaldiFatalError);
}

TEST(BackoffDeterministicOnDemandFst, FollowsChangesOfItsFst) {
  VectorFst<StdArc> lm = BackoffLm();
  // The wrapper refers to lm instead of copying it, so lm must outlive it, and the changes made
  // below are seen by later lookups.
  BackoffDeterministicOnDemandFst<StdArc> det(lm);
  StdArc arc;
  ASSERT_TRUE(det.GetArc(1, 1, &arc));  // backed off to state 0
  EXPECT_FLOAT_EQ(arc.weight.Value(), 1.5);
  // The FST shrinks: state 1 no longer exists and is refused.
  lm.DeleteStates(std::vector<StdArc::StateId>{1});
  EXPECT_THROW(det.Final(1), kaldi::KaldiFatalError);
  EXPECT_THROW(det.GetArc(1, 2, &arc), kaldi::KaldiFatalError);
  // It grows: the new state is looked up.
  StdArc::StateId s = lm.AddState();
  // After the deletion only state 0 was left, so the new state gets number 1 again. The lookup
  // must return 4.0 and not a remembered answer for the old state 1.
  lm.SetFinal(s, 4.0);
  EXPECT_FLOAT_EQ(det.Final(s).Value(), 4.0);
  // Unsorted arcs would hide arcs from the sorted matcher: refused.
  lm.AddArc(0, StdArc(1, 1, 0.0, 0));
  // Deleting state 1 also removed the arc for word 1, leaving state 0 with label 2 only. Appending
  // label 1 after it breaks the order.
  ASSERT_EQ(lm.Properties(kILabelSorted, true), 0u);
  EXPECT_THROW(det.GetArc(0, 1, &arc), kaldi::KaldiFatalError);
}

TEST(ComposeDeterministicOnDemand, MatchesOpenFstCompose) {
  VectorFst<StdArc> lm = BackoffLm();
  // The backoff LM as an ordinary FST with its epsilons read as failure
  // arcs is not what OpenFst composes; compare on a backoff-free LM.
  VectorFst<StdArc> plain;
  plain.AddState();
  plain.SetStart(0);
  plain.SetFinal(0, 0.5);
  for (int32 label = 1; label <= 6; label++)
    plain.AddArc(0, StdArc(label, label, 0.1 * label, 0));
  for (int seed = 1; seed < 30; seed++) {
    VectorFst<StdArc> f = Random(seed, seed % 10 != 6);
    // Composition matches the output labels of f with the input labels of the other side, so f is
    // sorted by output here and g by input below.
    ArcSort(&f, OLabelCompare<StdArc>());
    BackoffDeterministicOnDemandFst<StdArc> det(plain);
    VectorFst<StdArc> ours, theirs;
    ComposeDeterministicOnDemand<StdArc>(f, &det, &ours);
    Compose(f, plain, &theirs);
    EXPECT_TRUE(Equivalent(ours, theirs)) << seed;
    // The inverse form: Compose(Inverse(det), g).
    VectorFst<StdArc> g = Random(seed + 100, seed % 10 != 6), inv_theirs,
                      inv_ours;
    ArcSort(&g, ILabelCompare<StdArc>());
    BackoffDeterministicOnDemandFst<StdArc> det2(plain);
    ComposeDeterministicOnDemandInverse<StdArc>(g, &det2, &inv_ours);
    // Every arc of plain has equal input and output labels, so plain is its own inverse and can
    // stand directly on the left of the reference composition.
    Compose(plain, g, &inv_theirs);
    EXPECT_TRUE(Equivalent(inv_ours, inv_theirs)) << seed;
  }
  // No start state on either side: an empty result.
  VectorFst<StdArc> empty, out = lm;
  BackoffDeterministicOnDemandFst<StdArc> det(lm);
  // The output starts as a copy of lm to show that old contents are cleared, and it is refilled
  // for the second case for the same reason.
  ComposeDeterministicOnDemand<StdArc>(empty, &det, &out);
  EXPECT_EQ(out.NumStates(), 0);
  BackoffDeterministicOnDemandFst<StdArc> no_start(empty);
  out = lm;
  ComposeDeterministicOnDemand<StdArc>(lm, &no_start, &out);
  EXPECT_EQ(out.NumStates(), 0);
}

TEST(TableCompose, MatchesOpenFstComposeOnBothSides) {
  for (int seed = 1; seed < 60; seed++) {
    VectorFst<StdArc> a = Random(seed, seed % 10 != 6),
                      b = Random(seed + 1000, seed % 10 != 6);
    ArcSort(&a, OLabelCompare<StdArc>());
    ArcSort(&b, ILabelCompare<StdArc>());
    VectorFst<StdArc> theirs;
    Compose(a, b, &theirs);
    TableComposeOptions opts;
    // The threshold cycles through 1, 2 and 3. Both inputs are sorted on the side where they meet,
    // so the table can be built on either of them.
    opts.min_table_size = 1 + seed % 3;  // tables on most states
    for (MatchType side : {MATCH_OUTPUT, MATCH_INPUT}) {
      opts.table_match_type = side;
      VectorFst<StdArc> ours;
      TableCompose(a, b, &ours, opts);
      EXPECT_TRUE(Equivalent(ours, theirs)) << seed << " " << side;
      // A fresh cache is made for each pair of FSTs and each side because the matcher it keeps
      // belongs to one FST. The second repetition goes through the cache left by the first.
      TableComposeCache<Fst<StdArc>> cache(opts);
      for (int rep = 0; rep < 2; rep++) {
        VectorFst<StdArc> cached;
        TableCompose(a, b, &cached, &cache);
        EXPECT_TRUE(Equivalent(cached, theirs)) << seed << " " << side;
      }
      EXPECT_NE(cache.matcher, nullptr);
    }
  }
}

TEST(TableMatcher, RefusesMisuse) {
  VectorFst<StdArc> f = Linear({3, 1, 2});
  ArcSort(&f, OLabelCompare<StdArc>());
  // The required order is SetState, then Find, then Done, Value and Next. Calls made too early
  // must raise, and SetState alone does not yet make Done valid.
  TableMatcher<Fst<StdArc>> m(f, MATCH_OUTPUT);
  EXPECT_THROW(m.Find(1), kaldi::KaldiFatalError);
  EXPECT_THROW(m.Done(), kaldi::KaldiFatalError);
  EXPECT_THROW(m.Next(), kaldi::KaldiFatalError);
  m.SetState(0);
  EXPECT_THROW(m.Done(), kaldi::KaldiFatalError);
  EXPECT_TRUE(m.Find(3));
  EXPECT_FALSE(m.Done());
  EXPECT_EQ(m.Value().olabel, 3);
  m.Next();
  EXPECT_TRUE(m.Done());
  // Three labels make states 0 to 3, so 4 is the first number out of range.
  EXPECT_THROW(m.SetState(4), kaldi::KaldiFatalError);
  EXPECT_THROW(m.SetState(-1), kaldi::KaldiFatalError);
  // Unsorted on the matched side.
  VectorFst<StdArc> unsorted;
  unsorted.AddState();
  unsorted.AddState();
  unsorted.SetStart(0);
  unsorted.AddArc(0, StdArc(1, 5, 0, 1));
  // The inputs 1, 2 are in order but the outputs 5, 3 are not. Sorting on the unmatched side does
  // not help.
  unsorted.AddArc(0, StdArc(2, 3, 0, 1));
  EXPECT_THROW(TableMatcher<Fst<StdArc>>(unsorted, MATCH_OUTPUT),
               kaldi::KaldiFatalError);
  EXPECT_THROW(TableMatcher<Fst<StdArc>>(f, MATCH_BOTH),
               kaldi::KaldiFatalError);
  TableMatcherOptions zero;
  zero.min_table_size = 0;
  EXPECT_THROW(TableMatcher<Fst<StdArc>>(f, MATCH_OUTPUT, zero),
               kaldi::KaldiFatalError);
}

TEST(TableMatcher, TableStatesFindEveryArcOfALabel) {
  // One state with many arcs, two per label, and an epsilon.
  VectorFst<StdArc> f;
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.SetFinal(1, 0);
  f.AddArc(0, StdArc(1, 0, 0, 1));
  for (int32 label = 1; label <= 8; label++) {
    f.AddArc(0, StdArc(label, label, 0.5, 1));
    f.AddArc(0, StdArc(label + 10, label, 1.5, 1));
  }
  // Sorting by output label puts the two arcs of each label next to each other, although their
  // input labels differ by 10.
  ArcSort(&f, OLabelCompare<StdArc>());
  TableMatcher<Fst<StdArc>> m(f, MATCH_OUTPUT);
  m.SetState(0);
  for (int32 label = 1; label <= 8; label++) {
    ASSERT_TRUE(m.Find(label));
    int n = 0;
    for (; !m.Done(); m.Next()) {
      EXPECT_EQ(m.Value().olabel, label);
      n++;
    }
    EXPECT_EQ(n, 2);
  }
  // Label 9 is one past the largest on the state and -7 is below any label, so both ends of the
  // table range are tried.
  EXPECT_FALSE(m.Find(9));
  EXPECT_FALSE(m.Find(-7));
  // Epsilon: the implicit loop, then the real epsilon arc.
  ASSERT_TRUE(m.Find(0));
  // The implicit loop stays in the current state, 0, which tells it apart from the real epsilon
  // arc leading to state 1.
  EXPECT_EQ(m.Value().nextstate, 0);
  m.Next();
  ASSERT_FALSE(m.Done());
  EXPECT_EQ(m.Value().nextstate, 1);
  m.Next();
  EXPECT_TRUE(m.Done());
  // kNoLabel matches the real epsilon only.
  ASSERT_TRUE(m.Find(kNoLabel));
  EXPECT_EQ(m.Value().nextstate, 1);
}

TEST(RemoveArcsWithSomeInputSymbols, RemovesThePathsThroughThem) {
  for (int seed = 1; seed < 30; seed++) {
    VectorFst<StdArc> f = Random(seed, seed % 10 != 6), ours(f);
    RemoveArcsWithSomeInputSymbols({2, 3}, &ours);
    // The reference: compose with an acceptor of every other label.
    VectorFst<StdArc> filter;
    filter.AddState();
    filter.SetStart(0);
    filter.SetFinal(0, 0);
    // Labels are added in rising order, so the filter is already sorted on its output side and
    // Compose can match there although f is unsorted.
    for (int32 label = 0; label < 10; label++)
      if (label != 2 && label != 3)
        filter.AddArc(0, StdArc(label, label, 0, 0));
    VectorFst<StdArc> theirs;
    Compose(filter, f, &theirs);
    EXPECT_TRUE(Equivalent(ours, theirs)) << seed;
    // The result must also be trimmed: every remaining state is reachable from the start and can
    // reach a final state.
    EXPECT_EQ(ours.Properties(kAccessible | kCoAccessible, true),
              kAccessible | kCoAccessible);
  }
  VectorFst<StdArc> f = Linear({1, 2});
  // The only path needs label 2, so without that arc no state lies on a complete path and even the
  // start state goes.
  RemoveArcsWithSomeInputSymbols({2}, &f);
  EXPECT_EQ(f.NumStates(), 0);
}

}  // namespace
}  // namespace fst
