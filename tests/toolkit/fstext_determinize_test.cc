// Star and lattice determinisation, encoded minimisation and the log-semiring
// wrappers, checked against OpenFst's own algorithms and the golden lexicon.
#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/determinize.h>
#include <fst/encode.h>
#include <fst/minimize.h>
#include <fst/project.h>
#include <fst/randequivalent.h>
#include <fst/rmepsilon.h>
#include <fst/vector-fst.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/kaldi-math.h"
#include "fstext/determinize-lattice.h"
#include "fstext/determinize-star.h"
#include "fstext/factor.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/rand-fst.h"

namespace fst {
namespace {

const std::string kData = std::string(ZEMBA_TEST_DATA) + "/fst/";

// The oracle of `fstequivalent --random --npath=1000 --seed=1`.
bool Equivalent(const Fst<StdArc> &a, const Fst<StdArc> &b,
                float delta = 1e-4) {
  bool error = false;
  bool ans = RandEquivalent(a, b, 1000, delta, 1,
                            std::numeric_limits<int32>::max(), &error);
  EXPECT_FALSE(error);
  return ans && !error;
}

bool InputDeterministic(const Fst<StdArc> &f) {
  return f.Properties(kIDeterministic, true) == kIDeterministic;
}

// OpenFst's reference: epsilon removal then determinisation (functional
// input) of a copy.
VectorFst<StdArc> Reference(const Fst<StdArc> &f) {
  VectorFst<StdArc> a(f);
  RmEpsilon(&a);
  VectorFst<StdArc> b;
  Determinize(a, &b);
  return b;
}

// A random functional acyclic transducer with epsilons: a random acyclic
// FST projected to an acceptor, composed with a one-state map that sends
// each label to a label or to epsilon.
VectorFst<StdArc> RandomFunctional(int seed) {
  srand(seed);
  RandFstOptions opts;
  opts.acyclic = true;
  opts.n_states = 4 + kaldi::Rand() % 8;
  std::unique_ptr<VectorFst<StdArc>> a(RandFst<StdArc>(opts));
  Project(a.get(), PROJECT_INPUT);
  VectorFst<StdArc> map;
  std::vector<int32> symbol_map(1, 0);
  for (size_t i = 1; i < opts.n_syms; i++)
    symbol_map.push_back(kaldi::Rand() % 3 == 0 ? 0 : 10 + kaldi::Rand() % 4);
  // CreateMapFst maps input symbol_map[i] to output i: build the inverse.
  map.AddState();
  map.SetStart(0);
  map.SetFinal(0, TropicalWeight::One());
  for (size_t i = 1; i < opts.n_syms; i++)
    map.AddArc(0, StdArc(i, symbol_map[i], 0.0, 0));
  ArcSort(&map, ILabelCompare<StdArc>());
  VectorFst<StdArc> out;
  Compose(*a, map, &out);
  return out;
}

TEST(DeterminizeStar, GoldenLexiconWithDisambiguationSymbols) {
  std::unique_ptr<VectorFst<StdArc>> l(ReadFstKaldi(kData + "L_disambig.fst"));
  std::unique_ptr<VectorFst<StdArc>> golden(
      ReadFstKaldi(kData + "L_disambig_detmin.fst"));
  VectorFst<StdArc> det;
  EXPECT_FALSE(DeterminizeStar(*l, &det));
  EXPECT_TRUE(InputDeterministic(det));
  EXPECT_TRUE(Equivalent(det, *golden));
  // Without disambiguation symbols the lexicon is a different relation.
  std::unique_ptr<VectorFst<StdArc>> plain(ReadFstKaldi(kData + "L.fst"));
  EXPECT_FALSE(Equivalent(det, *plain));

  // Encoded minimisation quantises weights to multiples of 1/1024, so long
  // paths drift: equivalent to the golden FST at 0.05, and at 1e-4 to the
  // golden FST passed through the same quantised minimisation.
  VectorFst<StdArc> min = det;
  MinimizeEncoded(&min);
  EXPECT_TRUE(Equivalent(min, *golden, 0.05));
  VectorFst<StdArc> golden_min = *golden;
  MinimizeEncoded(&golden_min);
  EXPECT_TRUE(Equivalent(min, golden_min));
}

// One input, two output strings.
VectorFst<StdArc> NonFunctional() {
  VectorFst<StdArc> f;
  for (int i = 0; i < 3; i++) f.AddState();
  f.SetStart(0);
  f.AddArc(0, StdArc(1, 5, 2.0, 1));
  f.AddArc(0, StdArc(1, 6, 1.0, 2));
  f.SetFinal(1, 0.0);
  f.SetFinal(2, 0.0);
  return f;
}

TEST(DeterminizeStar, NonFunctionalInputIsRefused) {
  VectorFst<StdArc> f = NonFunctional(), det;
  try {
    DeterminizeStar(f, &det);
    FAIL() << "no error";
  } catch (const kaldi::KaldiFatalError &e) {
    EXPECT_THAT(
        e.KaldiMessage(),
        ::testing::HasSubstr("FST was not functional -> not determinizable"));
  }
  // Also when the two strings meet in an epsilon closure.
  VectorFst<StdArc> g;
  for (int i = 0; i < 4; i++) g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(0, 5, 0.0, 1));
  g.AddArc(0, StdArc(0, 6, 0.0, 2));
  g.AddArc(1, StdArc(0, 0, 0.0, 3));
  g.AddArc(2, StdArc(0, 0, 0.0, 3));
  g.SetFinal(3, 0.0);
  EXPECT_THROW(DeterminizeStar(g, &det), kaldi::KaldiFatalError);
}

TEST(DeterminizeStar, RandomFunctionalAcyclicMatchesOpenFst) {
  for (int seed = 1; seed <= 60; seed++) {
    VectorFst<StdArc> f = RandomFunctional(seed);
    VectorFst<StdArc> det, lat;
    EXPECT_FALSE(DeterminizeStar(f, &det)) << seed;
    EXPECT_TRUE(InputDeterministic(det)) << seed;
    VectorFst<StdArc> ref = Reference(f);
    EXPECT_TRUE(Equivalent(det, ref)) << seed;
    EXPECT_TRUE((DeterminizeLattice<TropicalWeight, int32>(f, &lat))) << seed;
    EXPECT_TRUE(InputDeterministic(lat)) << seed;
    EXPECT_TRUE(Equivalent(lat, ref)) << seed;
    // Gallic output: the same states, an acceptor.
    VectorFst<GallicArc<StdArc>> gallic;
    EXPECT_FALSE(DeterminizeStar(f, &gallic));
    EXPECT_LE(gallic.NumStates(), det.NumStates());
    EXPECT_EQ(gallic.Properties(kAcceptor, true), kAcceptor);
  }
}

TEST(DeterminizeStar, MaxStates) {
  std::unique_ptr<VectorFst<StdArc>> l(ReadFstKaldi(kData + "L_disambig.fst"));
  VectorFst<StdArc> det;
  EXPECT_TRUE(DeterminizeStar(*l, &det, kDelta, nullptr, 5, true));
  EXPECT_GE(det.NumStates(), 6);
  try {
    DeterminizeStar(*l, &det, kDelta, nullptr, 5, false);
    FAIL() << "no error";
  } catch (const kaldi::KaldiFatalError &e) {
    EXPECT_THAT(
        e.KaldiMessage(),
        ::testing::HasSubstr("Determinization aborted since passed 5 states"));
  }
}

// An epsilon cycle of negative cost: the closure can never settle.
VectorFst<StdArc> NegativeEpsilonCycle() {
  VectorFst<StdArc> f;
  f.AddState();
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.AddArc(0, StdArc(1, 1, 0.0, 1));
  f.AddArc(1, StdArc(0, 0, -1.0, 2));
  f.AddArc(2, StdArc(0, 0, -1.0, 1));
  f.SetFinal(2, 0.0);
  return f;
}

TEST(DeterminizeStar, NegativeEpsilonCycleStopsWithoutLimits) {
  VectorFst<StdArc> f = NegativeEpsilonCycle(), det;
  try {
    DeterminizeStar(f, &det);
    FAIL() << "no error";
  } catch (const kaldi::KaldiFatalError &e) {
    EXPECT_THAT(e.KaldiMessage(),
                ::testing::HasSubstr("times during epsilon closure"));
  }
  // The same in the log semiring.
  VectorFst<StdArc> g = NegativeEpsilonCycle();
  EXPECT_THROW(DeterminizeStarInLog(&g), kaldi::KaldiFatalError);
  // Lattice determinisation reports it as failure.
  VectorFst<StdArc> lat;
  EXPECT_FALSE((DeterminizeLattice<TropicalWeight, int32>(f, &lat)));
  DeterminizeLatticeOptions opts;
  opts.max_loop = 10;
  EXPECT_FALSE((DeterminizeLattice<TropicalWeight, int32>(f, &lat, opts)));
}

TEST(DeterminizeStar, PositiveEpsilonCyclesConverge) {
  VectorFst<StdArc> f = NegativeEpsilonCycle();
  for (StdArc::StateId s = 1; s <= 2; s++) {
    MutableArcIterator<VectorFst<StdArc>> aiter(&f, s);
    StdArc arc = aiter.Value();
    arc.weight = 0.5;
    aiter.SetValue(arc);
  }
  VectorFst<StdArc> det;
  EXPECT_FALSE(DeterminizeStar(f, &det));
  EXPECT_TRUE(Equivalent(det, Reference(f)));
  VectorFst<StdArc> log_det = f;
  DeterminizeStarInLog(&log_det);
  EXPECT_TRUE(InputDeterministic(log_det));
  // The log sum over the cycle: 0.5 + (-log(1 / (1 - e^-1))).
  std::vector<int> in, out;
  TropicalWeight w;
  ASSERT_TRUE(GetLinearSymbolSequence(log_det, &in, &out, &w));
  EXPECT_NEAR(w.Value(), 0.5 - std::log(1.0 / (1.0 - std::exp(-1.0))), 1e-3);
}

TEST(DeterminizeLattice, NonFunctionalKeepsTheBestString) {
  VectorFst<StdArc> f = NonFunctional();
  VectorFst<StdArc> det;
  ASSERT_TRUE((DeterminizeLattice<TropicalWeight, int32>(f, &det)));
  std::vector<int> in, out;
  TropicalWeight w;
  ASSERT_TRUE(GetLinearSymbolSequence(det, &in, &out, &w));
  EXPECT_EQ(in, std::vector<int>({1}));
  EXPECT_EQ(out, std::vector<int>({6}));
  EXPECT_FLOAT_EQ(w.Value(), 1.0f);
  // The compact form carries the string in the weight.
  typedef CompactLatticeWeightTpl<TropicalWeight, int32> CW;
  VectorFst<ArcTpl<CW>> compact;
  ASSERT_TRUE((DeterminizeLattice<TropicalWeight, int32>(f, &compact)));
  // The output string is delayed to the final weight.
  ASSERT_EQ(compact.NumStates(), 2);
  ArcIterator<VectorFst<ArcTpl<CW>>> aiter(compact, 0);
  EXPECT_TRUE(aiter.Value().weight.String().empty());
  CW final = compact.Final(aiter.Value().nextstate);
  EXPECT_EQ(final.String(), std::vector<int32>({6}));
  EXPECT_FLOAT_EQ(Times(aiter.Value().weight, final).Weight().Value(), 1.0f);
  // Star determinisation refuses it.
  EXPECT_THROW(DeterminizeStar(f, &det), kaldi::KaldiFatalError);
}

TEST(DeterminizeLattice, MaxMemGivesUp) {
  std::unique_ptr<VectorFst<StdArc>> l(ReadFstKaldi(kData + "L_disambig.fst"));
  VectorFst<StdArc> det;
  DeterminizeLatticeOptions opts;
  opts.max_mem = 10;
  EXPECT_FALSE((DeterminizeLattice<TropicalWeight, int32>(*l, &det, opts)));
  opts.max_mem = -1;
  EXPECT_TRUE((DeterminizeLattice<TropicalWeight, int32>(*l, &det, opts)));
  std::unique_ptr<VectorFst<StdArc>> golden(
      ReadFstKaldi(kData + "L_disambig_detmin.fst"));
  EXPECT_TRUE(Equivalent(det, *golden));
}

TEST(MinimizeEncoded, MatchesEncodeMinimizeDecode) {
  std::unique_ptr<VectorFst<StdArc>> l(ReadFstKaldi(kData + "L_disambig.fst"));
  VectorFst<StdArc> det;
  DeterminizeStar(*l, &det);
  VectorFst<StdArc> ours = det, theirs = det;
  MinimizeEncoded(&ours);
  ArcMap(&theirs, QuantizeMapper<StdArc>(kDelta));
  EncodeMapper<StdArc> encoder(kEncodeLabels | kEncodeWeights, ENCODE);
  Encode(&theirs, &encoder);
  Minimize(&theirs);
  Decode(&theirs, encoder);
  EXPECT_EQ(ours.NumStates(), theirs.NumStates());
  EXPECT_EQ(NumArcs(ours), NumArcs(theirs));
  EXPECT_TRUE(Equivalent(ours, theirs));
}

TEST(PushInLog, ReweightsTowardsTheStart) {
  VectorFst<StdArc> det = Reference(RandomFunctional(7));
  ASSERT_GT(det.NumStates(), 2);
  VectorFst<StdArc> pushed = det;
  PushInLog<REWEIGHT_TO_INITIAL>(&pushed, kPushWeights, kDelta);
  EXPECT_TRUE(Equivalent(pushed, det, 1e-3));
  // Every state but the start sums to one in the log semiring.
  for (StdArc::StateId s = 0; s < pushed.NumStates(); s++) {
    if (s == pushed.Start()) continue;
    LogWeight sum(pushed.Final(s).Value());
    for (ArcIterator<VectorFst<StdArc>> aiter(pushed, s); !aiter.Done();
         aiter.Next())
      sum = Plus(sum, LogWeight(aiter.Value().weight.Value()));
    EXPECT_NEAR(sum.Value(), 0.0, 1e-3) << s;
  }
}

}  // namespace
}  // namespace fst
