// The lattice functions on lattices of any shape (cycles, self-loops,
// unreachable states, no start state, infinite costs, transition-ids
// outside the model): each returns or raises KaldiFatalError, never reads
// or writes outside its vectors (which the sanitizer build checks) and
// never loops; and outputs that are their own inputs.
#include <fst/equal.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hmm/transition-model.h"
#include "lat/lattice-functions-transition-model.h"
#include "lat/lattice-functions.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

const TransitionModel &MonoModel() {
  // Loaded on the first call and kept until the process ends, so the tests share one model and the
  // file is parsed once. The returned reference stays valid throughout.
  static const TransitionModel *model = [] {
    auto *tm = new TransitionModel();
    bool binary;
    Input ki(std::string(ZEMBA_TEST_DATA) + "/gmm/mono_final.mdl", &binary);
    tm->Read(ki.Stream(), binary);
    return tm;
  }();
  return *model;
}

// Scores every (frame, index) by a formula; `frames` frames.
class FormulaDecodable : public DecodableInterface {
 public:
  explicit FormulaDecodable(int32 frames) : frames_(frames) {}
  // Frame 4 and index 7 give -0.5 * 1 - 0.25 * 2 = -1. A frame out of range raises
  // KaldiFatalError, which Tolerant counts as a refusal, whereas a large index is folded by the
  // modulo and still gets a score.
  BaseFloat LogLikelihood(int32 frame, int32 index) override {
    if (frame < 0 || frame >= frames_) KALDI_ERR << "frame out of range";
    return -0.5 * (frame % 3) - 0.25 * (index % 5);
  }
  // With zero frames this is true for frame -1, so a caller that asks before the first frame
  // learns that there is nothing to decode.
  bool IsLastFrame(int32 frame) const override { return frame == frames_ - 1; }
  int32 NumFramesReady() const override { return frames_; }
  int32 NumIndices() const override { return 1000; }

 private:
  int32 frames_;
};

template <class T>
T Pick(std::mt19937 *rng, const std::vector<T> &v) {
  // The vector must not be empty, since its size is the divisor. A value listed twice is twice as
  // likely to be drawn.
  return v[(*rng)() % v.size()];
}

LatticeWeight WildWeight(std::mt19937 *rng) {
  const float inf = std::numeric_limits<float>::infinity();
  // A negative cost allows cycles that get cheaper on each turn, infinity gives arcs that can't be
  // used, and 1e30 swamps ordinary costs when added to them.
  std::vector<float> costs = {0.0f, 0.5f, 1.0f, 2.5f, -1.0f, inf, 1e30f};
  return LatticeWeight(Pick(rng, costs), Pick(rng, costs));
}

std::vector<int32> WildString(std::mt19937 *rng) {
  std::vector<int32> s((*rng)() % 4);
  // The string has 0 to 3 entries, so parallel paths often disagree about the number of frames.
  for (int32 &x : s) x = Pick<int32>(rng, {1, 2, 3, 40, 100000});
  return s;
}

template <class Lat>
Lat WildLattice(std::mt19937 *rng);

template <>
Lattice WildLattice<Lattice>(std::mt19937 *rng) {
  Lattice f;
  // Zero states is a possible draw, which is why the start state is set only when n > 0. Even then
  // about one lattice in ten is left without a start.
  int32 n = (*rng)() % 7;
  for (int32 i = 0; i < n; i++) f.AddState();
  if (n > 0 && (*rng)() % 10 != 0) f.SetStart((*rng)() % n);
  for (int32 s = 0; s < n; s++) {
    for (int32 k = (*rng)() % 4; k > 0; k--) {
      // In three draws of five the arc goes to s itself or to a higher state, otherwise to any
      // state, which lets cycles form. With n = 6 and s = 4 the first form gives 4 or 5 and the
      // second 0 to 5. The divisor n - s is at least 1 because s < n.
      int32 d = ((*rng)() % 5 < 3) ? s + (*rng)() % (n - s) : (*rng)() % n;
      f.AddArc(s, LatticeArc(Pick<int32>(rng, {0, 0, 1, 2, 40, 100000}),
                             (*rng)() % 4, WildWeight(rng), d));
    }
    if ((*rng)() % 2) f.SetFinal(s, LatticeWeight(1.0, 0.0));
  }
  return f;
}

template <>
CompactLattice WildLattice<CompactLattice>(std::mt19937 *rng) {
  CompactLattice f;
  int32 n = (*rng)() % 7;
  for (int32 i = 0; i < n; i++) f.AddState();
  if (n > 0 && (*rng)() % 10 != 0) f.SetStart((*rng)() % n);
  for (int32 s = 0; s < n; s++) {
    for (int32 k = (*rng)() % 4; k > 0; k--) {
      int32 d = ((*rng)() % 5 < 3) ? s + (*rng)() % (n - s) : (*rng)() % n;
      // One label serves as both input and output, as a compact lattice is an acceptor.
      int32 w = Pick<int32>(rng, {0, 1, 2, 3});
      f.AddArc(
          s,
          CompactLatticeArc(
              w, w, CompactLatticeWeight(WildWeight(rng), WildString(rng)), d));
    }
    // The final string is either empty or the single id 1: the random bit is the length of the
    // vector and 1 its fill value.
    if ((*rng)() % 2)
      f.SetFinal(s, CompactLatticeWeight(LatticeWeight(0.5, 0.0),
                                         std::vector<int32>((*rng)() % 2, 1)));
  }
  return f;
}

// Runs f; a KaldiFatalError is a refusal, which is fine.
template <class F>
void Tolerant(F f) {
  // Other exception types are not caught and still fail the test.
  try {
    f();
  } catch (const KaldiFatalError &) {
  }
}

TEST(LatticeFunctionsTest, AnyLatticeIsHandledOrRefused) {
  const TransitionModel &tm = MonoModel();
  // The fixed seed makes a run repeat the same lattices, so a failing iteration can be reached
  // again.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; iter++) {
    Lattice lat = WildLattice<Lattice>(&rng);
    // These containers are shared by several calls below, so a function may be given an output
    // that still holds the results of an earlier one.
    std::vector<int32> ali((rng() % 4), 1), times;
    Posterior post;
    std::vector<double> alpha, beta;
    Tolerant([&] { LatticeStateTimes(lat, &times); });
    Tolerant([&] {
      double like_sum;
      LatticeForwardBackward(lat, &post, &like_sum);
    });
    Tolerant(
        [&] { ComputeLatticeAlphasAndBetas(lat, iter % 2, &alpha, &beta); });
    Tolerant([&] {
      std::vector<std::set<int32> > active;
      LatticeActivePhones(lat, tm, {1}, &active);
    });
    Tolerant([&] {
      // Functions that modify their argument get a copy, so lat stays as drawn for the calls after
      // them.
      Lattice copy(lat);
      ConvertLatticeToPhones(tm, &copy);
    });
    Tolerant([&] {
      Lattice copy(lat);
      PruneLattice(iter % 2 ? 0.5 : 8.0, &copy);
    });
    Tolerant([&] {
      Lattice copy(lat);
      LatticeBoost(tm, ali, {1}, 0.5, 0.5, &copy);
    });
    Tolerant([&] {
      LatticeForwardBackwardMpeVariants(
          tm, {1}, lat, ali, iter % 2 ? "mpfe" : "smbr", true, &post);
    });
    Tolerant([&] { LongestSentenceLength(lat); });
    Tolerant([&] {
      AcousticScoresMap scores;
      ComputeAcousticScoresMap(lat, &scores);
      Lattice copy(lat);
      ReplaceAcousticScoresFromMap(scores, &copy);
    });
    Tolerant([&] {
      Vector<BaseFloat> costs;
      GetPerFrameAcousticCosts(lat, &costs);
    });
    Tolerant([&] {
      Lattice copy(lat);
      // Offers 0 to 3 frames whatever the length of the lattice, so the rescoring also meets a
      // decodable that runs out of frames.
      FormulaDecodable decodable(rng() % 4);
      RescoreLattice(&decodable, &copy);
    });
    Tolerant([&] {
      LatticeForwardBackwardMmi(tm, lat, ali, true, true, true, &post);
    });

    CompactLattice clat = WildLattice<CompactLattice>(&rng), out;
    Tolerant([&] { CompactLatticeStateTimes(clat, &times); });
    Tolerant([&] { ComputeCompactLatticeAlphas(clat, &alpha); });
    Tolerant([&] { ComputeCompactLatticeBetas(clat, &beta); });
    Tolerant(
        [&] { ComputeLatticeAlphasAndBetas(clat, iter % 2, &alpha, &beta); });
    Tolerant([&] {
      int32 frames;
      CompactLatticeDepth(clat, &frames);
    });
    Tolerant([&] { CompactLatticeDepthPerFrame(clat, &times); });
    Tolerant([&] {
      CompactLattice copy(clat);
      CompactLatticeLimitDepth(rng() % 3, &copy);
    });
    Tolerant([&] {
      CompactLattice copy(clat);
      PruneLattice(iter % 2 ? 0.5 : 8.0, &copy);
    });
    Tolerant([&] {
      CompactLattice copy(clat);
      ConvertCompactLatticeToPhones(tm, &copy);
    });
    Tolerant([&] {
      std::vector<int32> w, b, l;
      // Both calls share one Tolerant, so a refusal by the first skips the second.
      CompactLatticeToWordAlignment(clat, &w, &b, &l);
      std::vector<std::vector<int32> > p, pl;
      CompactLatticeToWordProns(tm, clat, &w, &b, &l, &p, &pl);
    });
    Tolerant([&] { CompactLatticeShortestPath(clat, &out); });
    Tolerant([&] { ExpandCompactLattice(clat, 0.1, &out); });
    Tolerant([&] {
      CostTraceType fwd, bwd;
      CompactLatticeBestCostsAndTracebacks(clat, &fwd, &bwd);
    });
    Tolerant([&] {
      MapT scores;
      // Covers the pairs from 0 to 6. A drawn lattice has at most six states, numbered 0 to 5, so
      // each pair of its state ids has a score.
      for (int32 s = 0; s < 7; s++)
        for (int32 t = 0; t < 7; t++) scores[std::make_pair(s, t)] = 0.5;
      CompactLattice copy(clat);
      AddNnlmScoreToCompactLattice(scores, &copy);
    });
    Tolerant([&] {
      CompactLattice copy(clat);
      FormulaDecodable decodable(rng() % 4);
      RescoreCompactLatticeSpeedup(tm, 2.0, &decodable, &copy);
    });
    Tolerant([&] { LongestSentenceLength(clat); });
  }
}

// A small lattice: two paths 0 -> 1 -> 3 and 0 -> 2 -> 3.
CompactLattice Diamond() {
  // Both paths carry three alignment ids, {1, 2, 4} and {3, 5, 6}, and both cost 4.5 in total: 1 +
  // 2 + 0 + 1 + 0.5 and 2 + 2 + 0 + 0 + 0.5. They differ in how that total splits into graph and
  // acoustic cost.
  CompactLattice c;
  for (int i = 0; i < 4; i++) c.AddState();
  c.SetStart(0);
  auto w = [](float g, float a, std::vector<int32> s) {
    return CompactLatticeWeight(LatticeWeight(g, a), s);
  };
  c.AddArc(0, CompactLatticeArc(1, 1, w(1, 2, {1, 2}), 1));
  c.AddArc(0, CompactLatticeArc(2, 2, w(2, 2, {3}), 2));
  c.AddArc(1, CompactLatticeArc(3, 3, w(0, 1, {4}), 3));
  c.AddArc(2, CompactLatticeArc(4, 4, w(0, 0, {5, 6}), 3));
  c.SetFinal(3, w(0.5, 0, {}));
  return c;
}

bool Same(const CompactLattice &a, const CompactLattice &b) {
  // Equal compares state by state and arc by arc in stored order, so it is stricter than
  // equivalence: the aliased call must also number its states the same way.
  return fst::Equal(a, b);
}

TEST(LatticeFunctionsTest, OutputsMayBeTheirInputs) {
  CompactLattice want, same = Diamond();
  // The reference result is built from a separate temporary. The next call passes one object as
  // input and output, which works only if the input is not cleared before it has been read.
  CompactLatticeShortestPath(Diamond(), &want);
  CompactLatticeShortestPath(same, &same);
  EXPECT_TRUE(Same(same, want));
  // One path of two arcs is left, hence three states.
  EXPECT_EQ(want.NumStates(), 3);

  // The previous call overwrote same, so it is filled again before each aliased call.
  same = Diamond();
  ExpandCompactLattice(Diamond(), 0.3, &want);
  ExpandCompactLattice(same, 0.3, &same);
  EXPECT_TRUE(Same(same, want));

  fst::VectorFst<fst::StdArc> lm;
  lm.AddState();
  lm.SetStart(0);
  lm.SetFinal(0, 1.0);
  // A language model with one state, where word w loops at cost 0.5 * w, so word 3 costs 1.5.
  // Labels 1 to 4 cover the words in Diamond, and with a single model state the composition keeps
  // the four lattice states.
  for (int32 w = 1; w <= 4; w++) lm.AddArc(0, fst::StdArc(w, w, 0.5 * w, 0));
  fst::BackoffDeterministicOnDemandFst<fst::StdArc> det(lm);
  same = Diamond();
  ComposeCompactLatticeDeterministic(Diamond(), &det, &want);
  ComposeCompactLatticeDeterministic(same, &det, &same);
  EXPECT_TRUE(Same(same, want));
  EXPECT_EQ(want.NumStates(), 4);
  // An empty input empties the output.
  ExpandCompactLattice(CompactLattice(), 0.3, &want);
  // The output held the four-state result of the composition, so this also shows that old contents
  // are removed.
  EXPECT_EQ(want.NumStates(), 0);
}

}  // namespace
}  // namespace kaldi
