// Pruned composition of compact lattices with on-demand language models,
// checked against the paths of random lattices enumerated one by one.
#include <fst/arcsort.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fstext/deterministic-fst.h"
#include "lat/compose-lattice-pruned.h"

namespace kaldi {
namespace {

using fst::StdArc;
using fst::VectorFst;

// A path of a compact lattice: words, transition ids, graph and acoustic
// cost.
struct Path {
  std::vector<int32> words;
  std::vector<int32> tids;
  double graph = 0.0;
  double acoustic = 0.0;
  bool operator<(const Path &o) const {
    // Labels are compared before costs, so the costs only order paths whose words and transition
    // ids agree. Two sorted lists of the same paths therefore line up index by index, which
    // ExpectSamePaths depends on.
    return std::tie(words, tids, graph, acoustic) <
           std::tie(o.words, o.tids, o.graph, o.acoustic);
  }
};

// Depth-first walk that hands a fresh copy of the prefix to every arc, so nothing has to be undone
// on the way back. It ends only on an acyclic lattice, and the number of paths can grow
// exponentially with the number of states, so it suits small lattices.
void Enumerate(const CompactLattice &clat, int32 s, Path *cur,
               std::vector<Path> *out) {
  CompactLatticeWeight f = clat.Final(s);
  // A Zero final weight marks a state that is not final. A final state may still have arcs, so the
  // walk goes on after recording the path that ends here.
  if (f != CompactLatticeWeight::Zero()) {
    Path p = *cur;
    p.graph += f.Weight().Value1();
    p.acoustic += f.Weight().Value2();
    p.tids.insert(p.tids.end(), f.String().begin(), f.String().end());
    out->push_back(p);
  }
  for (fst::ArcIterator<CompactLattice> it(clat, s); !it.Done(); it.Next()) {
    const CompactLatticeArc &arc = it.Value();
    Path next = *cur;
    // Label 0 is epsilon and adds no word, yet the arc's string and costs still belong to the
    // path.
    if (arc.olabel != 0) next.words.push_back(arc.olabel);
    next.tids.insert(next.tids.end(), arc.weight.String().begin(),
                     arc.weight.String().end());
    next.graph += arc.weight.Weight().Value1();
    next.acoustic += arc.weight.Weight().Value2();
    Enumerate(clat, arc.nextstate, &next, out);
  }
}

std::vector<Path> Paths(const CompactLattice &clat) {
  std::vector<Path> out;
  // An empty lattice has no start state, and gives an empty list instead of a walk from an invalid
  // state.
  if (clat.Start() == fst::kNoStateId) return out;
  Path p;
  Enumerate(clat, clat.Start(), &p, &out);
  std::sort(out.begin(), out.end());
  return out;
}

// A random acyclic compact lattice, topologically sorted, starting at 0,
// with every state on a successful path; words 1..num_words, some epsilons.
CompactLattice RandomLattice(std::mt19937 *rng, int32 num_words) {
  std::uniform_int_distribution<int> nstates(2, 7), word(0, num_words),
      tid(1, 30), len(0, 2);
  std::uniform_real_distribution<float> cost(0.0f, 3.0f);
  int32 n = nstates(*rng);
  CompactLattice clat;
  for (int32 s = 0; s < n; s++) clat.AddState();
  clat.SetStart(0);
  auto weight = [&]() {
    std::vector<int32> str(len(*rng));
    for (int32 &t : str) t = tid(*rng);
    return CompactLatticeWeight(LatticeWeight(cost(*rng), cost(*rng)), str);
  };
  for (int32 s = 0; s + 1 < n; s++) {
    // Destinations lie strictly above s, which makes the lattice acyclic and sorted without a
    // later TopSort. With n = 4 and s = 1 the draw is 2 or 3, so following arcs from any state
    // ends at state n - 1.
    std::uniform_int_distribution<int> dest(s + 1, n - 1), extra(0, 2);
    int32 num_arcs = 1 + extra(*rng);
    for (int32 a = 0; a < num_arcs; a++) {
      int32 w = word(*rng);
      clat.AddArc(s, CompactLatticeArc(w, w, weight(), dest(*rng)));
    }
    // One draw in three makes an inner state final too, so some paths end early while others run
    // on through the same state.
    if (extra(*rng) == 0) clat.SetFinal(s, weight());
  }
  // The last state has no arcs and must be final; otherwise the walks that end there would give no
  // path.
  clat.SetFinal(n - 1, weight());
  return clat;
}

// A bigram acceptor: state 0 is the start, state w the history "w"; every
// state has an arc for every word and a final cost.
VectorFst<StdArc> RandomBigram(std::mt19937 *rng, int32 num_words) {
  std::uniform_real_distribution<float> cost(-1.0f, 2.0f);
  VectorFst<StdArc> g;
  for (int32 s = 0; s <= num_words; s++) g.AddState();
  g.SetStart(0);
  for (int32 s = 0; s <= num_words; s++) {
    // Words are added in ascending order, which leaves the arcs sorted by input label for lookup.
    // With 4 words there are 5 states of 4 arcs, and the arc for word 3 goes to state 3 whatever
    // state it leaves.
    for (int32 w = 1; w <= num_words; w++)
      g.AddArc(s, StdArc(w, w, cost(*rng), w));
    g.SetFinal(s, cost(*rng));
  }
  return g;
}

// The paths of `clat` with the bigram's costs added to their graph costs.
std::vector<Path> Rescored(const CompactLattice &clat,
                           fst::DeterministicOnDemandFst<StdArc> *lm) {
  std::vector<Path> out;
  for (Path p : Paths(clat)) {
    StdArc::StateId s = lm->Start();
    // Epsilons were already dropped from the words, so the model's state moves only on real words.
    // For words 2, 1 the cost added is arc 2 from state 0, arc 1 from state 2, and the final cost
    // of state 1.
    for (int32 w : p.words) {
      StdArc arc;
      // An ASSERT macro can only return from a void function, so this helper has to use EXPECT.
      EXPECT_TRUE(lm->GetArc(s, w, &arc));
      p.graph += arc.weight.Value();
      s = arc.nextstate;
    }
    p.graph += lm->Final(s).Value();
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ExpectSamePaths(const std::vector<Path> &a, const std::vector<Path> &b) {
  // Stopping on a size mismatch keeps the loop from reading past the end of b.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].words, b[i].words);
    EXPECT_EQ(a[i].tids, b[i].tids);
    // The lattices hold float costs and may add them up in another order than the doubles here, so
    // the costs are compared with a tolerance while the labels must match exactly.
    EXPECT_NEAR(a[i].graph, b[i].graph, 1e-4);
    EXPECT_NEAR(a[i].acoustic, b[i].acoustic, 1e-4);
  }
}

double BestCost(const std::vector<Path> &paths) {
  // An empty list yields infinity, which the caller's EXPECT_NEAR against a finite cost then
  // reports.
  double best = std::numeric_limits<double>::infinity();
  for (const Path &p : paths) best = std::min(best, p.graph + p.acoustic);
  return best;
}

ComposeLatticePrunedOptions Unpruned() {
  ComposeLatticePrunedOptions opts;
  // Neither limit can take effect: no finite cost lies outside an infinite beam, and 2^30 arcs,
  // which still fits in a 32-bit int, is far more than these small lattices produce.
  opts.lattice_compose_beam = std::numeric_limits<float>::infinity();
  opts.max_arcs = 1 << 30;
  return opts;
}

TEST(ComposeLatticePruned, UnprunedGivesEveryPathRescored) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 200; iter++) {
    CompactLattice clat = RandomLattice(&rng, 4);
    VectorFst<StdArc> g = RandomBigram(&rng, 4);
    fst::BackoffDeterministicOnDemandFst<StdArc> lm(g);
    CompactLattice out;
    ComposeCompactLatticePruned(Unpruned(), clat, &lm, &out);
    EXPECT_TRUE(out.Properties(fst::kTopSorted, true) & fst::kTopSorted);
    ExpectSamePaths(Paths(out), Rescored(clat, &lm));
  }
}

bool Contains(const std::vector<Path> &all, const Path &p) {
  // A linear search with a tolerance is needed because a lookup through operator< would treat
  // costs that differ by rounding as different paths.
  return std::any_of(all.begin(), all.end(), [&](const Path &q) {
    return q.words == p.words && q.tids == p.tids &&
           std::abs(q.graph - p.graph) < 1e-4 &&
           std::abs(q.acoustic - p.acoustic) < 1e-4;
  });
}

TEST(ComposeLatticePruned, PrunedPathsHaveTheirTrueCosts) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 200; iter++) {
    CompactLattice clat = RandomLattice(&rng, 3);
    VectorFst<StdArc> g = RandomBigram(&rng, 3);
    fst::BackoffDeterministicOnDemandFst<StdArc> lm(g);
    ComposeLatticePrunedOptions opts;
    opts.lattice_compose_beam = 1.0;
    opts.initial_num_arcs = 1;
    CompactLattice out;
    ComposeCompactLatticePruned(opts, clat, &lm, &out);
    std::vector<Path> all = Rescored(clat, &lm), kept = Paths(out);
    // Only two things are required here: something survives, and whatever survives is an input
    // path with its full rescored cost. Which paths were dropped is left to the next test, where
    // the beam can be checked exactly.
    ASSERT_FALSE(kept.empty());
    for (const Path &p : kept) EXPECT_TRUE(Contains(all, p));
  }
}

TEST(ComposeLatticePruned, WithoutLanguageModelCostsTheBeamIsExact) {
  // An on-demand FST of zero costs: the estimates are exact, so every path
  // within the beam of the best one is kept.
  std::mt19937 rng(13);
  const float beam = 1.5f;
  for (int iter = 0; iter < 200; iter++) {
    CompactLattice clat = RandomLattice(&rng, 3);
    // With no cost from the model, the expected paths are simply those of the input, so Paths is
    // used below in place of Rescored.
    fst::UnweightedNgramFst<StdArc> lm(2);
    ComposeLatticePrunedOptions opts;
    opts.lattice_compose_beam = beam;
    opts.initial_num_arcs = 1;
    CompactLattice out;
    ComposeCompactLatticePruned(opts, clat, &lm, &out);
    std::vector<Path> all = Paths(clat), kept = Paths(out);
    double best = BestCost(all);
    EXPECT_NEAR(BestCost(kept), best, 1e-4);
    for (const Path &p : kept) EXPECT_TRUE(Contains(all, p));
    // With a best cost of 2.0, paths costing less than 3.499 must be present. The margin of 1e-3
    // leaves out paths on the edge of the beam, where rounding could decide either way. Paths
    // beyond the beam may remain, since the loop above only asks that they exist in the input.
    for (const Path &p : all)
      if (p.graph + p.acoustic < best + beam - 1e-3)
        EXPECT_TRUE(Contains(kept, p));
  }
}

TEST(ComposeLatticePruned, ArcLimitStopsABlowUp) {
  // A long lattice of many parallel words under a trigram history
  // acceptor: the full composition is huge.
  CompactLattice clat;
  // The input has 200 * 20 = 4000 arcs. Two words of history give up to 400 states per position
  // with 20 arcs each, so 8000 arcs per position and about 1.6 million in all, against a limit of
  // 5000.
  int32 n = 200;
  for (int32 s = 0; s <= n; s++) clat.AddState();
  clat.SetStart(0);
  for (int32 s = 0; s < n; s++)
    for (int32 w = 1; w <= 20; w++)
      clat.AddArc(
          s, CompactLatticeArc(w, w,
                               CompactLatticeWeight(LatticeWeight(0.1 * w, 0),
                                                    std::vector<int32>()),
                               s + 1));
  clat.SetFinal(n, CompactLatticeWeight::One());
  fst::UnweightedNgramFst<StdArc> lm(3);
  ComposeLatticePrunedOptions opts;
  opts.max_arcs = 5000;
  // The dearest path costs 200 * 2.0 = 400 and the best 200 * 0.1 = 20. The gap of 380 is well
  // inside this beam, so only the arc limit can stop the composition.
  opts.lattice_compose_beam = 1000.0;
  CompactLattice out;
  ComposeCompactLatticePruned(opts, clat, &lm, &out);
  ASSERT_GT(out.NumStates(), 0);
  int64 num_arcs = 0;
  for (int32 s = 0; s < out.NumStates(); s++) num_arcs += out.NumArcs(s);
  EXPECT_LE(num_arcs, 5000);
  // The best path (word 1 everywhere) is there.
  std::vector<double> dist(out.NumStates(),
                           std::numeric_limits<double>::infinity());
  // Shortest distances in one forward pass: this relies on the output starting at state 0 and
  // being topologically sorted, so that dist[s] is settled by the time s is visited.
  dist[0] = 0.0;
  double best = std::numeric_limits<double>::infinity();
  for (int32 s = 0; s < out.NumStates(); s++) {
    best = std::min(best, dist[s] + fst::ConvertToCost(out.Final(s)));
    for (fst::ArcIterator<CompactLattice> it(out, s); !it.Done(); it.Next())
      dist[it.Value().nextstate] =
          std::min(dist[it.Value().nextstate],
                   dist[s] + fst::ConvertToCost(it.Value().weight));
  }
  EXPECT_NEAR(best, 0.1 * n, 1e-3);
}

TEST(ComposeLatticePruned, EmptyInputGivesEmptyOutput) {
  VectorFst<StdArc> g;
  fst::BackoffDeterministicOnDemandFst<StdArc> lm(g);  // no start state
  CompactLattice empty, out;
  std::mt19937 rng(3);
  // The output starts out non-empty, so the check below shows that the call clears it. The model
  // has no start state either, which for a non-empty lattice is refused further down.
  out = RandomLattice(&rng, 2);
  ComposeCompactLatticePruned(ComposeLatticePrunedOptions(), empty, &lm, &out);
  EXPECT_EQ(out.NumStates(), 0);
}

TEST(ComposeLatticePruned, InputMayBeTheOutput) {
  std::mt19937 rng(5);
  CompactLattice clat = RandomLattice(&rng, 3);
  VectorFst<StdArc> g = RandomBigram(&rng, 3);
  fst::BackoffDeterministicOnDemandFst<StdArc> lm(g);
  // This has to be computed before the call, because clat is overwritten by it.
  std::vector<Path> expected = Rescored(clat, &lm);
  ComposeCompactLatticePruned(Unpruned(), clat, &lm, &clat);
  ExpectSamePaths(Paths(clat), expected);
}

TEST(ComposeLatticePruned, RefusalsLeaveTheOutputAlone) {
  std::mt19937 rng(9);
  CompactLattice good = RandomLattice(&rng, 3);
  VectorFst<StdArc> g = RandomBigram(&rng, 3);
  fst::BackoffDeterministicOnDemandFst<StdArc> lm(g);

  // Each broken lattice below is a copy of the good one with a single change, so a refusal can
  // only come from that change. State 1 exists because RandomLattice makes at least two states.
  CompactLattice unsorted = good;  // an arc back to the start
  unsorted.AddArc(1, CompactLatticeArc(1, 1, CompactLatticeWeight::One(), 0));
  CompactLattice late_start = good;
  late_start.SetStart(1);
  CompactLattice dead_end = good;  // a state that reaches no final state
  // The new state gets the highest number, so the arc into it keeps the topological order and the
  // missing way to a final state is the only defect.
  int32 dead = dead_end.AddState();
  dead_end.AddArc(0,
                  CompactLatticeArc(2, 2, CompactLatticeWeight::One(), dead));
  CompactLattice nan_cost = good;
  nan_cost.SetFinal(
      nan_cost.NumStates() - 1,
      CompactLatticeWeight(
          LatticeWeight(std::numeric_limits<float>::quiet_NaN(), 0),
          std::vector<int32>()));

  VectorFst<StdArc> no_start_g;
  fst::BackoffDeterministicOnDemandFst<StdArc> no_start(no_start_g);
  VectorFst<StdArc> transducer = g;  // word 1 comes out as word 2
  for (StdArc::StateId s = 0; s < transducer.NumStates(); s++)
    for (fst::MutableArcIterator<VectorFst<StdArc>> it(&transducer, s);
         !it.Done(); it.Next()) {
      StdArc arc = it.Value();
      if (arc.ilabel == 1) arc.olabel = 2;
      it.SetValue(arc);
    }
  fst::BackoffDeterministicOnDemandFst<StdArc> not_acceptor(transducer);
  // A random lattice might not contain word 1, and then the arc with differing labels might not be
  // looked up at all. This lattice forces the lookup.
  CompactLattice word_one;  // one arc of word 1
  word_one.AddState();
  word_one.AddState();
  word_one.SetStart(0);
  word_one.AddArc(0, CompactLatticeArc(1, 1, CompactLatticeWeight::One(), 1));
  word_one.SetFinal(1, CompactLatticeWeight::One());

  ComposeLatticePrunedOptions no_arcs, no_growth, shrinking, nan_growth;
  no_arcs.initial_num_arcs = 0;
  // The boundary itself is refused, so a growth ratio has to be strictly greater than 1.
  no_growth.growth_ratio = 1.0;
  shrinking.growth_ratio = 0.5;
  // NaN makes ordered comparisons false, so a test such as ratio <= 1 would let it through; this
  // case pins the refusal.
  nan_growth.growth_ratio = std::numeric_limits<float>::quiet_NaN();
  ComposeLatticePrunedOptions defaults;

  // The options and lattices are held by reference, so they must outlive the array; they are
  // locals of the same test declared before it.
  struct Case {
    const char *name;
    const ComposeLatticePrunedOptions &opts;
    const CompactLattice &clat;
    fst::DeterministicOnDemandFst<StdArc> *lm;
  } cases[] = {
      {"initial_num_arcs 0", no_arcs, good, &lm},
      {"growth_ratio 1", no_growth, good, &lm},
      {"growth_ratio 0.5", shrinking, good, &lm},
      {"growth_ratio NaN", nan_growth, good, &lm},
      {"not sorted", defaults, unsorted, &lm},
      {"start not 0", defaults, late_start, &lm},
      {"dead end", defaults, dead_end, &lm},
      {"NaN cost", defaults, nan_cost, &lm},
      {"LM without start", defaults, good, &no_start},
      {"LM not an acceptor", defaults, word_one, &not_acceptor},
  };
  for (const Case &c : cases) {
    // Starting from a known lattice makes a write that happens before the throw visible in the
    // comparison below.
    CompactLattice out = good;
    EXPECT_THROW(ComposeCompactLatticePruned(c.opts, c.clat, c.lm, &out),
                 KaldiFatalError)
        << c.name;
    ExpectSamePaths(Paths(out), Paths(good));
  }
}

}  // namespace
}  // namespace kaldi
