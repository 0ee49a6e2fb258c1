/*
 * Checks the FST helper functions on graphs small enough to work out by hand: a few built in the
 * tests and one read from the test data directory. The tests share no state. Each reads or builds
 * its own graph, so one may edit its copy freely. Best paths come back as separate linear graphs,
 * which are then flattened into label sequences and a weight for comparison. Within a test the
 * edits are cumulative, so later expectations depend on the earlier steps.
 */
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/lattice-utils.h"
#include "fstext/lattice-weight.h"

namespace fst {
namespace {

const std::string kData = std::string(ZEMBA_TEST_DATA) + "/fst/";

typedef LatticeWeightTpl<float> LW;
typedef ArcTpl<LW> LArc;

TEST(FstextUtils, SymbolsAndCounts) {
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(kData + "small.fst"));
  EXPECT_EQ(HighestNumberedInputSymbol(*fst), 4);
  EXPECT_EQ(HighestNumberedOutputSymbol(*fst), 4);
  EXPECT_EQ(NumArcs(*fst), 4);
  // With false, epsilon (label 0) is left out of the result, and the labels come back in ascending
  // order without repeats.
  std::vector<int> syms;
  GetInputSymbols(*fst, false, &syms);
  EXPECT_EQ(syms, std::vector<int>({1, 2, 3, 4}));
  // Input 0 with output 7 makes the two sides differ: the new arc adds 7 to the outputs and 0 to
  // the inputs.
  fst->AddArc(3, StdArc(0, 7, 0.0, 3));
  GetOutputSymbols(*fst, true, &syms);
  EXPECT_EQ(syms, std::vector<int>({1, 2, 3, 4, 7}));
  GetInputSymbols(*fst, true, &syms);
  EXPECT_EQ(syms, std::vector<int>({0, 1, 2, 3, 4}));

  SymbolTable table;
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("a", 5);
  table.AddSymbol("b", 2);
  std::vector<int> keys;
  // Keys follow the order in which symbols were added, not their numeric order, so 5 comes before
  // 2.
  GetSymbols(table, false, &keys);
  EXPECT_EQ(keys, std::vector<int>({5, 2}));
}

TEST(FstextUtils, LinearAcceptorsAndNbest) {
  VectorFst<StdArc> linear;
  MakeLinearAcceptor(std::vector<int>({3, 0, 5}), &linear);
  std::vector<int> in, out;
  TropicalWeight w;
  ASSERT_TRUE(GetLinearSymbolSequence(linear, &in, &out, &w));
  EXPECT_EQ(in, std::vector<int>({3, 5}));
  EXPECT_EQ(out, std::vector<int>({3, 5}));
  EXPECT_EQ(w, TropicalWeight::One());

  VectorFst<StdArc> alternatives;
  // Two positions need three states. The first has parallel arcs for 1 and 2, so the result is no
  // longer a single sequence.
  MakeLinearAcceptorWithAlternatives(
      std::vector<std::vector<int>>({{1, 2}, {3}}), &alternatives);
  EXPECT_EQ(alternatives.NumStates(), 3);
  EXPECT_EQ(alternatives.NumArcs(0), 2);
  EXPECT_FALSE(GetLinearSymbolSequence(alternatives, &in, &out, &w));

  // A self-loop must be refused instead of being followed for ever.
  VectorFst<StdArc> loop;
  loop.AddState();
  loop.SetStart(0);
  loop.AddArc(0, StdArc(1, 1, 0.0, 0));
  EXPECT_FALSE(GetLinearSymbolSequence(loop, &in, &out, &w));
  // A graph without states still counts as linear; its weight Zero tells it apart from an accepted
  // empty sequence, which has weight One.
  VectorFst<StdArc> empty;
  ASSERT_TRUE(GetLinearSymbolSequence(empty, &in, &out, &w));
  EXPECT_EQ(w, TropicalWeight::Zero());

  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(kData + "small.fst"));
  std::vector<VectorFst<StdArc>> paths;
  // Five paths are asked for but the graph has two, so two come back, the cheaper (2.75) first.
  NbestAsFsts(*fst, 5, &paths);
  ASSERT_EQ(paths.size(), 2u);
  ASSERT_TRUE(GetLinearSymbolSequence(paths[0], &in, &out, &w));
  EXPECT_EQ(in, std::vector<int>({2, 4}));
  EXPECT_FLOAT_EQ(w.Value(), 2.75f);
  ASSERT_TRUE(GetLinearSymbolSequence(paths[1], &in, &out, &w));
  EXPECT_EQ(in, std::vector<int>({1, 3}));
  EXPECT_FLOAT_EQ(w.Value(), 4.0f);
}

TEST(FstextUtils, LatticeBestPath) {
  // Two paths with equal total cost: the tie goes to the smaller graph cost.
  VectorFst<LArc> lat;
  for (int i = 0; i < 3; i++) lat.AddState();
  lat.SetStart(0);
  // Through label 1 the weights add to (2,2), through label 2 to (1,3). Both total 4, and the
  // second has the smaller first part.
  lat.AddArc(0, LArc(1, 10, LW(2, 1), 1));
  lat.AddArc(0, LArc(2, 20, LW(1, 2), 1));
  lat.AddArc(1, LArc(3, 0, LW(0, 1), 2));
  lat.SetFinal(2, LW::One());
  std::vector<VectorFst<LArc>> paths;
  NbestAsFsts(lat, 1, &paths);
  ASSERT_EQ(paths.size(), 1u);
  std::vector<int> in, out;
  LW w;
  ASSERT_TRUE(GetLinearSymbolSequence(paths[0], &in, &out, &w));
  EXPECT_EQ(in, std::vector<int>({2, 3}));
  EXPECT_EQ(out, std::vector<int>({20}));
  EXPECT_EQ(w, LW(1, 3));
}

TEST(FstextUtils, LabelAndWeightEdits) {
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(kData + "small.fst"));
  RemoveSomeInputSymbols(std::vector<int>({1, 4}), fst.get());
  std::vector<int> syms;
  GetInputSymbols(*fst, true, &syms);
  EXPECT_EQ(syms, std::vector<int>({0, 2, 3}));
  EXPECT_EQ(fst->Properties(kNoIEpsilons, true), 0u);
  // The vector is indexed by the old label: 2 becomes 12, 3 becomes 13, and 0 stays epsilon.
  MapInputSymbols(std::vector<int>({0, 0, 12, 13}), fst.get());
  GetInputSymbols(*fst, true, &syms);
  EXPECT_EQ(syms, std::vector<int>({0, 12, 13}));
  ApplyProbabilityScale(2.0, fst.get());
  EXPECT_EQ(fst->Final(3), TropicalWeight(2.0));
  RemoveWeights(fst.get());
  EXPECT_EQ(fst->Final(3), TropicalWeight::One());
  // A state that was not final must stay so; turning every final weight into One would make it
  // accept.
  EXPECT_EQ(fst->Final(0), TropicalWeight::Zero());
  EXPECT_EQ(fst->Properties(kUnweighted, true), kUnweighted);
}

}  // namespace
}  // namespace fst
