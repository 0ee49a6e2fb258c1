// Pruned lattice determinisation (both output forms, the phone-level form and
// the decoders' wrapper), pushing and minimisation of compact lattices, and
// the arctic weight: the toolkit's own outputs on the monophone decode, and
// path-by-path properties on random lattices.
#include <fst/arcsort.h>
#include <fst/connect.h>
#include <fst/equal.h>
#include <fst/invert.h>
#include <fst/topsort.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fstext/lattice-utils.h"
#include "hmm/transition-model.h"
#include "lat/arctic-weight.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"
#include "lat/minimize-lattice.h"
#include "lat/push-lattice.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

using fst::DeterminizeLatticePhonePrunedOptions;
using fst::DeterminizeLatticePrunedOptions;

const std::string kData = std::string(ZEMBA_TEST_DATA) + "/";
// About 1/12. Acoustic costs are multiplied by it before determinisation, so that the beam is
// measured on scaled costs, and divided by it afterwards.
const double kAcwt = 0.083333;

// Entries stay in archive order, because the golden tests pair them by index and then check that
// the keys agree.
std::vector<std::pair<std::string, CompactLattice>> ReadCompactArchive(
    const std::string &rspecifier) {
  std::vector<std::pair<std::string, CompactLattice>> out;
  for (SequentialCompactLatticeReader reader(rspecifier); !reader.Done();
       reader.Next())
    out.emplace_back(reader.Key(), reader.Value());
  return out;
}

// The decoder's archive fst/mono_lat.ark is read through this function in one test and through
// ReadCompactArchive in another, so the same stored lattices serve both as input and as expected
// output.
std::vector<std::pair<std::string, Lattice>> ReadLatticeArchive(
    const std::string &rspecifier) {
  std::vector<std::pair<std::string, Lattice>> out;
  for (SequentialLatticeReader reader(rspecifier); !reader.Done();
       reader.Next())
    out.emplace_back(reader.Key(), reader.Value());
  return out;
}

bool Near(float a, float b, float rel) {
  // Equal infinities have to be caught here, since their difference is NaN and would fail the
  // comparison below.
  if (a == b) return true;
  // The tolerance is absolute up to magnitude 1 and relative above it. With rel = 1e-4, 1000 and
  // 1000.05 are near because about 0.1 is allowed, while 0 and 0.001 are not because only 0.0001
  // is.
  return std::fabs(a - b) <=
         rel * std::max(1.0f, std::max(std::fabs(a), std::fabs(b)));
}

// Same states, arcs in the same order, identical labels and strings,
// weights within `rel` relative.
void ExpectSameCompactLattice(const CompactLattice &a, const CompactLattice &b,
                              const std::string &key, float rel = 1e-4) {
  // This is a comparison of structure and not only of paths: a lattice with the same paths but
  // renumbered states or reordered arcs fails. The size checks are assertions, so the loops index
  // b only within its bounds.
  ASSERT_EQ(a.NumStates(), b.NumStates()) << key;
  ASSERT_EQ(a.Start(), b.Start()) << key;
  for (int32 s = 0; s < a.NumStates(); s++) {
    CompactLatticeWeight fa = a.Final(s), fb = b.Final(s);
    EXPECT_EQ(fa.String(), fb.String()) << key << " state " << s;
    EXPECT_TRUE(Near(fa.Weight().Value1(), fb.Weight().Value1(), rel) &&
                Near(fa.Weight().Value2(), fb.Weight().Value2(), rel))
        << key << " final of state " << s << ": " << fa.Weight() << " vs "
        << fb.Weight();
    // Equal arc counts let the loop test only the first iterator for its end.
    ASSERT_EQ(a.NumArcs(s), b.NumArcs(s)) << key << " state " << s;
    fst::ArcIterator<CompactLattice> ia(a, s), ib(b, s);
    for (; !ia.Done(); ia.Next(), ib.Next()) {
      const CompactLatticeArc &x = ia.Value(), &y = ib.Value();
      EXPECT_EQ(x.ilabel, y.ilabel) << key << " state " << s;
      EXPECT_EQ(x.olabel, y.olabel) << key << " state " << s;
      EXPECT_EQ(x.nextstate, y.nextstate) << key << " state " << s;
      EXPECT_EQ(x.weight.String(), y.weight.String()) << key << " state " << s;
      EXPECT_TRUE(
          Near(x.weight.Weight().Value1(), y.weight.Weight().Value1(), rel) &&
          Near(x.weight.Weight().Value2(), y.weight.Weight().Value2(), rel))
          << key << " arc of state " << s << ": " << x.weight.Weight() << " vs "
          << y.weight.Weight();
    }
  }
}

// What the toolkit's lattice-determinize-pruned program does per lattice.
CompactLattice DeterminizeAsTheProgram(Lattice lat, double beam) {
  // The raw lattices carry transition-ids on the input side, while the determinizer works on words
  // as input labels. The lattice was passed by value, so these changes do not reach the caller's
  // copy.
  fst::Invert(&lat);
  // The beam is compared with the sum of graph and acoustic cost, so the scaling must come first.
  // An acoustic cost of 120 counts as about 10 here and is restored to 120 at the end.
  fst::ScaleLattice(fst::AcousticLatticeScale(kAcwt), &lat);
  // DeterminizeLatticePruned throws on input that is not topologically sorted. Sorting the arcs
  // afterwards leaves the state numbers alone, so this order is kept.
  fst::TopSort(&lat);
  fst::ArcSort(&lat, fst::ILabelCompare<LatticeArc>());
  DeterminizeLatticePrunedOptions opts;
  opts.max_mem = 50000000;
  opts.max_loop = 0;
  CompactLattice clat;
  EXPECT_TRUE(fst::DeterminizeLatticePruned(lat, beam, &clat, opts));
  // Pruning can leave states that reach no final state; they are removed before the comparison
  // with the stored lattices.
  fst::Connect(&clat);
  // TopSort may choose a different valid order even for a sorted lattice, and the golden
  // comparison looks at state numbers, so it runs only when needed.
  if (clat.Properties(fst::kTopSorted, true) == 0) fst::TopSort(&clat);
  fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / kAcwt), &clat);
  return clat;
}

TEST(DeterminizeLatticePrunedGolden, RawLatticesAtBeamSix) {
  auto raw = ReadLatticeArchive("ark:" + kData + "lat/mono_lat_raw.txt");
  auto expected =
      ReadCompactArchive("ark:" + kData + "lat/mono_lat_raw_detpruned.txt");
  ASSERT_EQ(raw.size(), expected.size());
  // Pinning the number of lattices keeps the test from passing on two empty archives.
  ASSERT_EQ(raw.size(), 6u);
  for (size_t i = 0; i < raw.size(); i++) {
    ASSERT_EQ(raw[i].first, expected[i].first);
    ExpectSameCompactLattice(DeterminizeAsTheProgram(raw[i].second, 6.0),
                             expected[i].second, raw[i].first);
  }
}

TEST(DeterminizeLatticePrunedGolden, DecoderLatticesAtBeamFour) {
  auto lats = ReadLatticeArchive("ark:" + kData + "fst/mono_lat.ark");
  auto expected =
      ReadCompactArchive("ark:" + kData + "lat/mono_lat_detpruned_beam4.txt");
  ASSERT_EQ(lats.size(), expected.size());
  for (size_t i = 0; i < lats.size(); i++) {
    ASSERT_EQ(lats[i].first, expected[i].first);
    ExpectSameCompactLattice(DeterminizeAsTheProgram(lats[i].second, 4.0),
                             expected[i].second, lats[i].first);
  }
}

TransitionModel ReadMonoModel() {
  TransitionModel trans;
  bool binary;
  // Opening the file also detects whether its contents are binary, and the flag must be passed on
  // to Read. Only the transition model at the head of the file is read.
  Input ki(kData + "gmm/mono_final.mdl", &binary);
  trans.Read(ki.Stream(), binary);
  return trans;
}

// The decoder made its lattices from the raw ones with the phone-level
// wrapper at the lattice beam, on acoustically scaled costs.
TEST(DeterminizeLatticePrunedGolden, WrapperGivesTheDecoderLattices) {
  TransitionModel trans = ReadMonoModel();
  auto raw = ReadLatticeArchive("ark:" + kData + "lat/mono_lat_raw.txt");
  auto expected = ReadCompactArchive("ark:" + kData + "fst/mono_lat.ark");
  ASSERT_EQ(raw.size(), expected.size());
  for (size_t i = 0; i < raw.size(); i++) {
    // The wrapper takes a pointer and may change its input, so it gets a copy. Unlike in
    // DeterminizeAsTheProgram there is no Invert, TopSort or ArcSort before the call: the wrapper
    // is given transition-ids on the input side, as decoded.
    Lattice lat = raw[i].second;
    fst::ScaleLattice(fst::AcousticLatticeScale(kAcwt), &lat);
    CompactLattice clat;
    EXPECT_TRUE(fst::DeterminizeLatticePhonePrunedWrapper(
        trans, &lat, 6.0, &clat, DeterminizeLatticePhonePrunedOptions()));
    fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / kAcwt), &clat);
    ExpectSameCompactLattice(clat, expected[i].second, raw[i].first, 1e-3);
  }
}

// ---------------------------------------------------------------------------
// Paths.

struct PathValue {
  // The sum of the two parts of weight, used to rank paths. The weight is kept as well, so that
  // tests can compare graph and acoustic cost separately.
  double cost;
  std::vector<int32> string;
  LatticeWeight weight;
};

// For each input sequence of an acyclic lattice, its best path (cost, output
// sequence); ties go to the earlier path found.
void BestPaths(const Lattice &lat, int32 s, std::vector<int32> *in,
               std::vector<int32> *out, LatticeWeight w,
               std::map<std::vector<int32>, PathValue> *best) {
  // The label sequences in and out are shared by the whole recursion and are extended and cut back
  // around each call, while the weight is passed by value and needs no undoing.
  LatticeWeight f = lat.Final(s);
  if (f != LatticeWeight::Zero()) {
    LatticeWeight total = fst::Times(w, f);
    double c = fst::ConvertToCost(total);
    auto it = best->find(*in);
    // The strict comparison is what lets the earlier path win a tie. If one path for words 1 2
    // totals (1.0, 2.5) and a later one (2.0, 1.0), the costs are 3.5 and 3.0, so the later one
    // replaces it together with its output sequence.
    if (it == best->end() || c < it->second.cost)
      (*best)[*in] = PathValue{c, *out, total};
  }
  for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
    const LatticeArc &arc = aiter.Value();
    if (arc.ilabel != 0) in->push_back(arc.ilabel);
    if (arc.olabel != 0) out->push_back(arc.olabel);
    BestPaths(lat, arc.nextstate, in, out, fst::Times(w, arc.weight), best);
    // The pops need the same epsilon tests as the pushes; an unconditional pop would remove a
    // label that belongs to an earlier arc.
    if (arc.ilabel != 0) in->pop_back();
    if (arc.olabel != 0) out->pop_back();
  }
}

std::map<std::vector<int32>, PathValue> BestPaths(const Lattice &lat) {
  std::map<std::vector<int32>, PathValue> best;
  std::vector<int32> in, out;
  // With no start state there is nothing to walk, and the map stays empty.
  if (lat.Start() != fst::kNoStateId)
    BestPaths(lat, lat.Start(), &in, &out, LatticeWeight::One(), &best);
  return best;
}

// Every path of a compact lattice: (labels, string) -> weight, with the
// number of paths that had the same labels.
struct CompactPaths {
  // Keyed by the label sequence without epsilons. A second path with the same labels overwrites
  // the first, so the entry is meaningful only where the count is 1.
  std::map<std::vector<int32>, PathValue> paths;
  std::map<std::vector<int32>, int> counts;
};

void AllPaths(const CompactLattice &clat, int32 s, std::vector<int32> *in,
              std::vector<int32> *str, LatticeWeight w, CompactPaths *out) {
  CompactLatticeWeight f = clat.Final(s);
  if (f != CompactLatticeWeight::Zero()) {
    // The final string goes into a copy, because str is still the prefix for the arcs that leave
    // this state.
    std::vector<int32> full(*str);
    full.insert(full.end(), f.String().begin(), f.String().end());
    LatticeWeight total = fst::Times(w, f.Weight());
    out->paths[*in] = PathValue{fst::ConvertToCost(total), full, total};
    out->counts[*in]++;
  }
  for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
       aiter.Next()) {
    const CompactLatticeArc &arc = aiter.Value();
    // An arc can carry any number of transition-ids, so the length is remembered here and restored
    // after the recursion, instead of popping a single element.
    size_t n = str->size();
    if (arc.ilabel != 0) in->push_back(arc.ilabel);
    str->insert(str->end(), arc.weight.String().begin(),
                arc.weight.String().end());
    AllPaths(clat, arc.nextstate, in, str, fst::Times(w, arc.weight.Weight()),
             out);
    str->resize(n);
    if (arc.ilabel != 0) in->pop_back();
  }
}

CompactPaths AllPaths(const CompactLattice &clat) {
  CompactPaths out;
  std::vector<int32> in, str;
  if (clat.Start() != fst::kNoStateId)
    AllPaths(clat, clat.Start(), &in, &str, LatticeWeight::One(), &out);
  return out;
}

// A random acyclic lattice, topologically sorted: words (or epsilon) on the
// input side, "transition-ids" (or epsilon) on the output side.
Lattice RandomLattice(std::mt19937 *rng, int num_states = 8) {
  // Only three words are available, so many paths share a word sequence and determinisation really
  // has to choose between them. Label 0 on either side gives epsilons.
  std::uniform_int_distribution<int> word(0, 3), tid(0, 5), coin(0, 3);
  std::uniform_real_distribution<float> cost(0.0f, 4.0f);
  Lattice lat;
  for (int s = 0; s < num_states; s++) lat.AddState();
  lat.SetStart(0);
  for (int s = 0; s + 1 < num_states; s++) {
    // The draw 0 to 3 maps to 1, 2, 3 and 1 arcs, so every state before the last has a way
    // forward.
    int num_arcs = 1 + coin(*rng) % 3;
    for (int a = 0; a < num_arcs; a++) {
      // Arcs go one to three states ahead, capped at the last state. With 8 states, state 2
      // reaches 3 to 5 and state 6 only 7, so the lattice comes out acyclic and sorted.
      std::uniform_int_distribution<int> dest(s + 1,
                                              std::min(num_states - 1, s + 3));
      lat.AddArc(s,
                 LatticeArc(word(*rng), tid(*rng),
                            LatticeWeight(cost(*rng), cost(*rng)), dest(*rng)));
    }
  }
  lat.SetFinal(num_states - 1, LatticeWeight(cost(*rng), 0.0f));
  // One lattice in four gets a second final state halfway, state 4 of 8, so that some sequences
  // end where others continue.
  if (coin(*rng) == 0)
    lat.SetFinal(num_states / 2, LatticeWeight(cost(*rng), cost(*rng)));
  return lat;
}

void ExpectBestPathsKept(const std::map<std::vector<int32>, PathValue> &want,
                         const CompactPaths &got, const std::string &what) {
  // Equal sizes together with finding every wanted sequence below mean that the two sets of
  // sequences are the same, so no extra sequence can slip in.
  ASSERT_EQ(want.size(), got.paths.size()) << what;
  for (const auto &entry : want) {
    auto it = got.paths.find(entry.first);
    ASSERT_TRUE(it != got.paths.end()) << what;
    // A count above 1 means that two paths carry the same words, which a deterministic lattice
    // without epsilon arcs cannot have.
    EXPECT_EQ(got.counts.at(entry.first), 1) << what << ": not deterministic";
    EXPECT_NEAR(it->second.weight.Value1(), entry.second.weight.Value1(), 1e-3)
        << what;
    EXPECT_NEAR(it->second.weight.Value2(), entry.second.weight.Value2(), 1e-3)
        << what;
    EXPECT_EQ(it->second.string, entry.second.string) << what;
  }
}

TEST(DeterminizeLatticePruned, InfiniteBeamKeepsBestPathOfEachSequence) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; trial++) {
    // Sizes run from 4 to 11 states. That is small enough for BestPaths to enumerate all paths as
    // the reference answer.
    Lattice lat = RandomLattice(&rng, 4 + trial % 8);
    auto want = BestPaths(lat);
    CompactLattice clat;
    EXPECT_TRUE(fst::DeterminizeLatticePruned(
        lat, std::numeric_limits<double>::infinity(), &clat));
    fst::Connect(&clat);
    ExpectBestPathsKept(want, AllPaths(clat), "trial " + std::to_string(trial));
    EXPECT_TRUE(clat.Properties(fst::kIDeterministic, true) &
                fst::kIDeterministic);

    // The other output form: the same paths, strings on arcs.
    Lattice out;
    EXPECT_TRUE(fst::DeterminizeLatticePruned(
        lat, std::numeric_limits<double>::infinity(), &out));
    CompactLattice back;
    // Passing false keeps the input labels, the words, as labels and gathers the output labels
    // into strings. That matches the keys and strings BestPaths recorded, so the same reference
    // serves both output forms.
    fst::ConvertLattice(out, &back, false);
    fst::Connect(&back);
    ExpectBestPathsKept(want, AllPaths(back),
                        "lattice form, trial " + std::to_string(trial));
  }
}

TEST(DeterminizeLatticePruned, FiniteBeamKeepsWhatIsInsideIt) {
  std::mt19937 rng(11);
  const double beam = 3.0;
  for (int trial = 0; trial < 200; trial++) {
    Lattice lat = RandomLattice(&rng, 10);
    auto want = BestPaths(lat);
    if (want.empty()) continue;
    double best = std::numeric_limits<double>::infinity();
    for (const auto &e : want) best = std::min(best, e.second.cost);
    CompactLattice clat;
    EXPECT_TRUE(fst::DeterminizeLatticePruned(lat, beam, &clat));
    // Connect is not needed here, since a branch that reaches no final state adds nothing to
    // AllPaths.
    CompactPaths got = AllPaths(clat);
    // Paths outside the beam may remain (made of arcs each on some path
    // inside it), but each keeps its best cost.
    for (const auto &e : got.paths) {
      ASSERT_TRUE(want.count(e.first));
      EXPECT_NEAR(e.second.cost, want.at(e.first).cost, 1e-3);
    }
    for (const auto &e : want) {
      // With a best cost of 2.0 and the beam of 3.0, sequences costing less than 4.999 have to be
      // there. The small margin leaves the edge of the beam unchecked, where rounding could go
      // either way.
      if (e.second.cost < best + beam - 1e-3) {
        EXPECT_TRUE(got.paths.count(e.first)) << "trial " << trial;
      }
    }
  }
}

TEST(DeterminizeLatticePruned, OutputMayBeTheInput) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; trial++) {
    Lattice lat = RandomLattice(&rng, 9), separate;
    // The separate output is made first, because the second call overwrites its own input.
    EXPECT_TRUE(fst::DeterminizeLatticePruned(lat, 5.0, &separate));
    EXPECT_TRUE(fst::DeterminizeLatticePruned(lat, 5.0, &lat));
    EXPECT_TRUE(fst::Equal(lat, separate));
  }
}

TEST(DeterminizeLatticePruned, EmptyInputGivesEmptyOutput) {
  Lattice empty;
  CompactLattice clat;
  // Giving the output a state beforehand makes the check below prove that the call cleared it.
  clat.AddState();
  EXPECT_TRUE(fst::DeterminizeLatticePruned(empty, 5.0, &clat));
  EXPECT_EQ(clat.NumStates(), 0);
}

TEST(DeterminizeLatticePruned, RefusesBadInputAndOptions) {
  Lattice cyclic;
  cyclic.AddState();
  cyclic.AddState();
  cyclic.SetStart(0);
  // The arcs 0 to 1 and 1 to 0 rule out any topological order, while the second lattice below
  // could be sorted but is not. Both must throw, once for each output form.
  cyclic.AddArc(0, LatticeArc(1, 1, LatticeWeight(1, 0), 1));
  cyclic.AddArc(1, LatticeArc(2, 2, LatticeWeight(1, 0), 0));
  cyclic.SetFinal(1, LatticeWeight::One());
  Lattice unsorted;  // acyclic, but state 1 comes before state 0
  unsorted.AddState();
  unsorted.AddState();
  unsorted.SetStart(1);
  unsorted.AddArc(1, LatticeArc(1, 1, LatticeWeight(1, 0), 0));
  unsorted.SetFinal(0, LatticeWeight::One());
  CompactLattice clat;
  Lattice out;
  EXPECT_THROW(fst::DeterminizeLatticePruned(cyclic, 5.0, &clat),
               KaldiFatalError);
  EXPECT_THROW(fst::DeterminizeLatticePruned(unsorted, 5.0, &out),
               KaldiFatalError);
  std::mt19937 rng(1);
  Lattice good = RandomLattice(&rng);
  // A beam has to be greater than zero; infinity is accepted, as the tests above show. NaN is
  // listed separately because ordered comparisons with it are false, so a plain test for beam <= 0
  // would miss it.
  for (double beam : {0.0, -1.0, std::nan("")}) {
    EXPECT_THROW(fst::DeterminizeLatticePruned(good, beam, &clat),
                 KaldiFatalError);
    EXPECT_THROW(fst::DeterminizeLatticePruned(good, beam, &out),
                 KaldiFatalError);
  }
  // The accepted range includes 0, which the blow-up test below uses, and excludes 1.
  for (float cutoff : {-0.1f, 1.0f, 2.0f}) {
    DeterminizeLatticePrunedOptions opts;
    opts.retry_cutoff = cutoff;
    EXPECT_THROW(fst::DeterminizeLatticePruned(good, 5.0, &clat, opts),
                 KaldiFatalError);
  }
}

// Lattice whose determinisation has about 2^n states: accepts the sequences
// of length `len` over words {1, 2} with word 1 at some position k and at k
// + n. Every path costs the same, so no beam prunes anything.
Lattice BlowUpLattice(int len, int n) {
  Lattice lat;
  auto add = [&lat]() { return lat.AddState(); };
  // wait[i] means that i words have been read and the pair has not begun; done[i] means that i
  // words have been read and the pair is complete.
  std::vector<int32> wait(len + 1), done(len + 1);
  for (int i = 0; i <= len; i++) wait[i] = add();
  for (int i = 0; i <= len; i++) done[i] = add();
  lat.SetStart(wait[0]);
  lat.SetFinal(done[len], LatticeWeight::One());
  LatticeWeight w(0.5f, 0.5f);
  for (int i = 0; i < len; i++) {
    for (int32 word : {1, 2}) {
      lat.AddArc(wait[i], LatticeArc(word, 7, w, wait[i + 1]));
      lat.AddArc(done[i], LatticeArc(word, 7, w, done[i + 1]));
    }
  }
  // Each k gets its own chain: word 1 at position k, n - 1 free words, then word 1 at position k +
  // n. With n = 2 and k = 0 the chain reads 1, any word, 1 and enters done[3]. A deterministic
  // lattice must remember which of the last n words were 1, hence the 2^n.
  for (int k = 0; k + n < len; k++) {
    int32 prev = add();
    lat.AddArc(wait[k], LatticeArc(1, 7, w, prev));
    for (int j = 1; j < n; j++) {
      int32 next = add();
      for (int32 word : {1, 2}) lat.AddArc(prev, LatticeArc(word, 7, w, next));
      prev = next;
    }
    lat.AddArc(prev, LatticeArc(1, 7, w, done[k + n + 1]));
  }
  // The chain states are created after the done states they lead into, so their last arcs point
  // backwards until the lattice is sorted.
  fst::TopSort(&lat);
  fst::ArcSort(&lat, fst::ILabelCompare<LatticeArc>());
  return lat;
}

TEST(DeterminizeLatticePruned, StopsAtTheLimitsOfABlowUp) {
  // With n = 18 there are about 2^18 = 262144 word histories to tell apart, far beyond the limits
  // below. The lattice has 40 words per path, each costing 0.5 + 0.5, so all paths cost 40 and the
  // beam of 10 removes nothing.
  Lattice lat = BlowUpLattice(40, 18);
  struct Case {
    const char *name;
    // A value of -1 switches a limit off, so each case is stopped by the one limit it sets.
    int max_mem, max_states, max_arcs;
  } cases[] = {{"max_states", -1, 2000, -1},
               {"max_arcs", -1, -1, 4000},
               {"max_mem", 2000000, -1, -1}};
  for (const Case &c : cases) {
    DeterminizeLatticePrunedOptions opts;
    opts.max_mem = c.max_mem;
    opts.max_states = c.max_states;
    opts.max_arcs = c.max_arcs;
    opts.retry_cutoff = 0.0;  // no retry: the beam is never reached
    auto begin = std::chrono::steady_clock::now();
    CompactLattice clat;
    // False reports that the determinisation stopped early. Output is still produced, as the state
    // counts below require.
    EXPECT_FALSE(fst::DeterminizeLatticePruned(lat, 10.0, &clat, opts))
        << c.name;
    Lattice out;
    EXPECT_FALSE(fst::DeterminizeLatticePruned(lat, 10.0, &out, opts))
        << c.name;
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
            .count();
    EXPECT_LT(secs, 10.0) << c.name;
    EXPECT_GT(clat.NumStates(), 10) << c.name;
    EXPECT_GT(out.NumStates(), 10) << c.name;
    // The bound allows one state more than the limit. It is checked on the compact form only: a
    // plain Lattice arc holds a single output label, so longer strings need additional states.
    if (c.max_states > 0) {
      EXPECT_LE(clat.NumStates(), c.max_states + 1);
    }
  }
  // With the default retry the lattice is pruned and tried again; it still
  // stops, and says so.
  DeterminizeLatticePrunedOptions opts;
  // The retry cutoff is left at its default here, unlike in the cases above, and the time allowed
  // is doubled to make room for the further attempts.
  opts.max_states = 2000;
  CompactLattice clat;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(fst::DeterminizeLatticePruned(lat, 10.0, &clat, opts));
  EXPECT_LT(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
          .count(),
      20.0);
  EXPECT_GT(clat.NumStates(), 10);
}

void ExpectSamePaths(const CompactLattice &a, const CompactLattice &b,
                     const std::string &what) {
  // Where along a path the strings and costs sit does not matter, only their totals, so this
  // accepts a pushed lattice that ExpectSameCompactLattice would reject. Both arguments should
  // have one path per word sequence, since AllPaths keeps just one entry for each.
  CompactPaths pa = AllPaths(a), pb = AllPaths(b);
  ASSERT_EQ(pa.paths.size(), pb.paths.size()) << what;
  for (const auto &e : pa.paths) {
    ASSERT_TRUE(pb.paths.count(e.first)) << what;
    EXPECT_EQ(pb.paths.at(e.first).string, e.second.string) << what;
    EXPECT_NEAR(pb.paths.at(e.first).weight.Value1(), e.second.weight.Value1(),
                1e-3)
        << what;
    EXPECT_NEAR(pb.paths.at(e.first).weight.Value2(), e.second.weight.Value2(),
                1e-3)
        << what;
  }
}

// ---------------------------------------------------------------------------
// Phone-level forms.

TEST(DeterminizeLatticePhonePruned, InsertAndDeletePhones) {
  TransitionModel trans = ReadMonoModel();
  auto raw = ReadLatticeArchive("ark:" + kData + "lat/mono_lat_raw.txt");
  Lattice lat = raw[0].second;
  fst::Invert(&lat);  // words in, transition-ids out
  Lattice orig = lat;
  // Both numbers are counted before the insertion: the highest word label predicts where phone
  // labels begin, and the number of phone starts predicts how many arcs get one.
  int32 highest = 0, starts = 0;
  for (fst::StateIterator<Lattice> siter(lat); !siter.Done(); siter.Next())
    for (fst::ArcIterator<Lattice> aiter(lat, siter.Value()); !aiter.Done();
         aiter.Next()) {
      const LatticeArc &arc = aiter.Value();
      highest = std::max(highest, arc.ilabel);
      // Arcs leaving the start state are not counted, and neither are self-loops, since repeating
      // a phone's first state does not begin a new phone. Label 0 is tested first because it is
      // epsilon and not a transition-id the model can be asked about.
      if (siter.Value() != lat.Start() && arc.olabel != 0 &&
          trans.TransitionIdIsStartOfPhone(arc.olabel) &&
          !trans.IsSelfLoop(arc.olabel))
        starts++;
    }
  int32 first = fst::DeterminizeLatticeInsertPhones(trans, &lat);
  // Phone labels start just above the words so that the two cannot collide. If the highest word is
  // 50, first is 51 and phone 3 appears as label 54; subtracting first gives the phone back.
  EXPECT_EQ(first, highest + 1);
  int32 phone_arcs = 0;
  for (fst::StateIterator<Lattice> siter(lat); !siter.Done(); siter.Next())
    for (fst::ArcIterator<Lattice> aiter(lat, siter.Value()); !aiter.Done();
         aiter.Next())
      if (aiter.Value().ilabel >= first) {
        phone_arcs++;
        // A difference of 0 would stand for phone 0, which is epsilon and not a phone.
        EXPECT_GT(aiter.Value().ilabel - first, 0);
      }
  EXPECT_EQ(phone_arcs, starts);
  // Without this the test would also pass on a lattice in which no phone was inserted.
  EXPECT_GT(phone_arcs, 0);
  fst::DeterminizeLatticeDeletePhones(first, &lat);
  // The same paths as before, the inserted arcs now epsilons: their
  // determinisations agree.
  CompactLattice want, got;
  // Both lattices are sorted because the determinizer refuses unsorted input. The copy in orig was
  // taken after the inversion, so both have words on the input side.
  fst::TopSort(&orig);
  fst::TopSort(&lat);
  EXPECT_TRUE(fst::DeterminizeLatticePruned(orig, 100.0, &want));
  EXPECT_TRUE(fst::DeterminizeLatticePruned(lat, 100.0, &got));
  fst::Connect(&want);
  fst::Connect(&got);
  ExpectSamePaths(want, got, "inserted and deleted");
}

TEST(DeterminizeLatticePhonePruned, FormsAgreeAndMinimizeKeepsPaths) {
  TransitionModel trans = ReadMonoModel();
  auto raw = ReadLatticeArchive("ark:" + kData + "lat/mono_lat_raw.txt");
  for (const auto &entry : raw) {
    Lattice lat = entry.second;
    fst::Invert(&lat);
    fst::ScaleLattice(fst::AcousticLatticeScale(kAcwt), &lat);
    fst::TopSort(&lat);
    fst::ArcSort(&lat, fst::ILabelCompare<LatticeArc>());
    const Lattice &const_lat = lat;
    CompactLattice a, b, c;
    DeterminizeLatticePhonePrunedOptions opts;
    EXPECT_TRUE(
        fst::DeterminizeLatticePhonePruned(trans, const_lat, 6.0, &a, opts));
    // The form that takes a pointer may modify its input, so it works on a copy and lat stays
    // intact for the minimizing call below.
    Lattice changed = lat;
    EXPECT_TRUE(
        fst::DeterminizeLatticePhonePruned(trans, &changed, 6.0, &b, opts));
    // The two forms must agree state by state, so they are compared before Connect changes a.
    EXPECT_TRUE(fst::Equal(a, b));
    opts.minimize = true;
    EXPECT_TRUE(
        fst::DeterminizeLatticePhonePruned(trans, const_lat, 6.0, &c, opts));
    // Dead states are removed from a first; otherwise they would inflate its size and make the
    // comparison of state counts easier to pass.
    fst::Connect(&a);
    EXPECT_LE(c.NumStates(), a.NumStates());
    CompactPaths pa = AllPaths(a), pc = AllPaths(c);
    ASSERT_EQ(pa.paths.size(), pc.paths.size()) << entry.first;
    for (const auto &e : pa.paths) {
      ASSERT_TRUE(pc.paths.count(e.first));
      EXPECT_EQ(pc.paths.at(e.first).string, e.second.string);
      // The total cost is compared, within 1e-2, and not the graph and acoustic parts separately
      // as in ExpectSamePaths.
      EXPECT_NEAR(pc.paths.at(e.first).cost, e.second.cost, 1e-2);
    }
  }
}

TEST(DeterminizeLatticePhonePruned, WrapperRefusesACycle) {
  TransitionModel trans = ReadMonoModel();
  Lattice cyclic;
  cyclic.AddState();
  cyclic.AddState();
  cyclic.SetStart(0);
  cyclic.AddArc(0, LatticeArc(1, 5, LatticeWeight(1, 0), 1));
  // The arc back is epsilon on both sides, but the cycle as a whole reads a label. Here a cycle
  // has to throw, whereas pushing and minimising report one by returning false.
  cyclic.AddArc(1, LatticeArc(0, 0, LatticeWeight(1, 0), 0));
  cyclic.SetFinal(1, LatticeWeight::One());
  CompactLattice clat;
  EXPECT_THROW(
      fst::DeterminizeLatticePhonePrunedWrapper(
          trans, &cyclic, 6.0, &clat, DeterminizeLatticePhonePrunedOptions()),
      KaldiFatalError);
}

// ---------------------------------------------------------------------------
// Pushing and minimisation.

CompactLattice RandomCompactLattice(std::mt19937 *rng, int num_states) {
  Lattice lat = RandomLattice(rng, num_states);
  CompactLattice clat;
  // The infinite beam keeps every sequence, and determinisation leaves one path per sequence,
  // which ExpectSamePaths needs in order to compare lattices.
  EXPECT_TRUE(fst::DeterminizeLatticePruned(
      lat, std::numeric_limits<double>::infinity(), &clat));
  fst::Connect(&clat);
  return clat;
}

TEST(PushAndMinimizeCompactLattice, KeepPathsAndWeights) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 100; trial++) {
    CompactLattice orig = RandomCompactLattice(&rng, 6 + trial % 8);
    if (orig.NumStates() == 0) continue;
    // Each operation gets its own copy so that a failure points at one of them; the last copy goes
    // through all three in turn.
    CompactLattice strings = orig, weights = orig, all = orig;
    std::string what = "trial " + std::to_string(trial);
    EXPECT_TRUE(fst::PushCompactLatticeStrings(&strings));
    ExpectSamePaths(orig, strings, what + " strings");
    EXPECT_TRUE(fst::PushCompactLatticeWeights(&weights));
    ExpectSamePaths(orig, weights, what + " weights");
    // After pushing weights, the best way out of every state but the start
    // costs nothing.
    std::vector<double> to_end(weights.NumStates());
    // Going backwards works because arcs lead to higher-numbered states, so to_end of the
    // destination is already known.
    for (int32 s = weights.NumStates() - 1; s >= 0; s--) {
      double c = fst::ConvertToCost(weights.Final(s));
      for (fst::ArcIterator<CompactLattice> aiter(weights, s); !aiter.Done();
           aiter.Next())
        c = std::min(c, fst::ConvertToCost(aiter.Value().weight) +
                            to_end[aiter.Value().nextstate]);
      to_end[s] = c;
      // The start state is left out because the cost pushed out of later states collects on its
      // arcs, so its best way out carries the cost of the whole best path. States that reach no
      // final state have infinite cost and are skipped.
      if (s != weights.Start() &&
          c != std::numeric_limits<double>::infinity()) {
        EXPECT_NEAR(c, 0.0, 1e-3) << what;
      }
    }
    // Pushing comes before minimising: it moves strings and costs towards the start, so states
    // whose futures differed only in where these sat become identical and can be merged.
    EXPECT_TRUE(fst::PushCompactLatticeStrings(&all));
    EXPECT_TRUE(fst::PushCompactLatticeWeights(&all));
    EXPECT_TRUE(fst::MinimizeCompactLattice(&all));
    ExpectSamePaths(orig, all, what + " minimized");
    EXPECT_LE(all.NumStates(), orig.NumStates());
    EXPECT_TRUE(all.Properties(fst::kTopSorted, true) & fst::kTopSorted);
  }
}

TEST(PushAndMinimizeCompactLattice, MergesEqualFutures) {
  // Two branches with the same future: 0 -a-> 1 -c-> 3, 0 -b-> 2 -c-> 3.
  CompactLattice clat;
  for (int i = 0; i < 4; i++) clat.AddState();
  clat.SetStart(0);
  auto w = [](float a, std::vector<int32> s) {
    return CompactLatticeWeight(LatticeWeight(a, 0), s);
  };
  clat.AddArc(0, CompactLatticeArc(1, 1, w(1, {5}), 1));
  clat.AddArc(0, CompactLatticeArc(2, 2, w(2, {6}), 2));
  clat.AddArc(1, CompactLatticeArc(3, 3, w(1, {7, 8}), 3));
  clat.AddArc(2, CompactLatticeArc(3, 3, w(1, {7, 8}), 3));
  clat.SetFinal(3, w(0.5, {}));
  CompactLattice orig = clat;
  EXPECT_TRUE(fst::MinimizeCompactLattice(&clat));
  // States 1 and 2 have the same single arc, with word 3, cost 1, string 7 8 and destination 3, so
  // they merge and four states become three. The paths remain: words 1 3 at cost 2.5 with string 5
  // 7 8, and words 2 3 at cost 3.5 with string 6 7 8.
  EXPECT_EQ(clat.NumStates(), 3);
  ExpectSamePaths(orig, clat, "merge");
}

TEST(PushAndMinimizeCompactLattice, CyclesReturnFalseAndLeaveTheLattice) {
  CompactLattice clat;
  clat.AddState();
  clat.AddState();
  clat.SetStart(0);
  clat.AddArc(0, CompactLatticeArc(1, 1, CompactLatticeWeight::One(), 1));
  clat.AddArc(1, CompactLatticeArc(2, 2, CompactLatticeWeight::One(), 0));
  clat.SetFinal(1, CompactLatticeWeight::One());
  // One copy serves all three calls. They run one after another on the same lattice, so a change
  // made by any of them shows up in the final comparison.
  CompactLattice copy = clat;
  EXPECT_FALSE(fst::PushCompactLatticeStrings(&clat));
  EXPECT_FALSE(fst::PushCompactLatticeWeights(&clat));
  EXPECT_FALSE(fst::MinimizeCompactLattice(&clat));
  EXPECT_TRUE(fst::Equal(clat, copy));
}

TEST(PushAndMinimizeCompactLattice, StartStateNeedNotBeFirst) {
  // Sorted, with an unreachable state 0 before the start.
  CompactLattice clat;
  for (int i = 0; i < 4; i++) clat.AddState();
  clat.SetStart(1);
  auto w = [](float a, std::vector<int32> s) {
    return CompactLatticeWeight(LatticeWeight(a, 1), s);
  };
  // This arc enters state 2 from the unreachable state, so the pushing code meets an arc that lies
  // on no path from the start. The two real paths are words 1 3 with weight (4, 3) and string 5 6
  // 5, and word 2 with weight (4, 2) and string 5.
  clat.AddArc(0, CompactLatticeArc(9, 9, w(1, {4}), 2));
  clat.AddArc(1, CompactLatticeArc(1, 1, w(1, {}), 2));
  clat.AddArc(1, CompactLatticeArc(2, 2, w(3, {}), 3));
  clat.AddArc(2, CompactLatticeArc(3, 3, w(2, {5, 6}), 3));
  clat.SetFinal(3, w(1, {5}));
  CompactLattice orig = clat;
  EXPECT_TRUE(fst::PushCompactLatticeStrings(&clat));
  EXPECT_TRUE(fst::PushCompactLatticeWeights(&clat));
  ExpectSamePaths(orig, clat, "start 1");
  // State 3 has no arcs, so its best way out is its final weight of (1, 1). Pushing moves all of
  // that onto the incoming arcs and leaves exactly One.
  EXPECT_EQ(clat.Final(3).Weight(), LatticeWeight::One());
}

// ---------------------------------------------------------------------------

TEST(ArcticWeight, Semiring) {
  using fst::ArcticWeight;
  const float inf = std::numeric_limits<float>::infinity();
  // Plus takes the maximum, so its neutral element is minus infinity; Times adds, so its neutral
  // element is 0.
  EXPECT_EQ(ArcticWeight::Zero().Value(), -inf);
  EXPECT_EQ(ArcticWeight::One().Value(), 0.0f);
  EXPECT_EQ(ArcticWeight::NoWeight().Value(), inf);
  EXPECT_EQ(ArcticWeight::Type(), "arctic");
  EXPECT_EQ(ArcticWeight::Properties(), 31u);
  EXPECT_TRUE(ArcticWeight::Zero().Member());
  EXPECT_FALSE(ArcticWeight::NoWeight().Member());
  // Membership excludes NaN as well as the plus infinity that stands for NoWeight, while minus
  // infinity is a valid weight.
  EXPECT_FALSE(ArcticWeight(std::nanf("")).Member());
  // Quantize rounds to the nearest multiple of its argument: 0.26 / 0.1 is 2.6, which becomes 3
  // and gives 0.3. Minus infinity has to pass through unchanged.
  EXPECT_FLOAT_EQ(ArcticWeight(0.26f).Quantize(0.1f).Value(), 0.3f);
  EXPECT_EQ(ArcticWeight::Zero().Quantize(0.1f).Value(), -inf);
  EXPECT_EQ(fst::Plus(ArcticWeight(1), ArcticWeight(3)).Value(), 3.0f);
  EXPECT_EQ(fst::Times(ArcticWeight(1), ArcticWeight(3)).Value(), 4.0f);
  // Minus infinity absorbs under Times, as the Zero of a semiring must.
  EXPECT_EQ(fst::Times(ArcticWeight(1), ArcticWeight::Zero()).Value(), -inf);
  EXPECT_EQ(fst::Divide(ArcticWeight(1), ArcticWeight(3)).Value(), -2.0f);
  // Plain subtraction would give 1 - (-inf) = inf, which is the value of NoWeight, so dividing by
  // Zero must yield something that is not a member.
  EXPECT_FALSE(fst::Divide(ArcticWeight(1), ArcticWeight::Zero()).Member());
}

}  // namespace
}  // namespace kaldi
