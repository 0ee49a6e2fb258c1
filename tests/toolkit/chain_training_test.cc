// The chain objective: the toolkit's figure on its chain examples with a
// zero network output, derivatives against finite differences, the
// properties of the occupation probabilities, end-to-end FSTs against the
// expanded supervision, several sequences side by side, the random draws,
// and the arguments refused before anything is written.
#include <fst/concat.h>
#include <fst/rmepsilon.h>
#include <fst/state-map.h>
#include <fst/statesort.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "chain/chain-den-graph.h"
#include "chain/chain-training.h"
#include "fstext/kaldi-fst-io.h"
#include "nnet3/nnet-chain-example.h"

namespace kaldi {
namespace chain {
namespace {

std::string DataPath(const std::string &name) {
  return std::string(ZEMBA_TEST_DATA) + "/chain/" + name;
}

// Columns of the network output. FST labels are a pdf index plus one, so 67 is the highest label
// allowed.
const int32 kNumPdfs = 67;

struct Golden {
  std::vector<Supervision> sups;
  std::unique_ptr<DenominatorGraph> den;
  Golden() {
    nnet3::SequentialNnetChainExampleReader reader("ark:" +
                                                   DataPath("egs.ark"));
    // The supervision is copied out because the reader's current value is gone after Next.
    for (; !reader.Done(); reader.Next())
      sups.push_back(reader.Value().outputs[0].supervision);
    std::unique_ptr<fst::StdVectorFst> f(
        fst::ReadFstKaldi(DataPath("den.fst")));
    den.reset(new DenominatorGraph(*f, kNumPdfs));
  }
};

// Built on first use and shared by the tests, since loading the archive and building the graph is
// the costly part. It is never deleted, which avoids any question of destruction order at exit. A
// test that edits a supervision has to take a copy.
const Golden &GetGolden() {
  static Golden *g = new Golden();
  return *g;
}

// Settings not named here keep their defaults, among them the out-of-range penalty. That penalty
// is applied at random, so tests that compare derivatives switch it off.
ChainTrainingOptions TrainingOpts() {
  ChainTrainingOptions opts;
  opts.leaky_hmm_coefficient = 0.1;
  opts.xent_regularize = 0.1;
  return opts;
}

struct Result {
  BaseFloat objf = 0, l2 = 0, weight = 0;
  CuMatrix<BaseFloat> deriv, xent;
};

// Runs the objective against the shared denominator graph. The derivative is given the shape of
// the output beforehand, because a wrong shape is refused, while xent goes in empty and is sized
// by the call. With derivs false both pointers are NULL and the matrices stay empty.
Result Compute(const ChainTrainingOptions &opts, const Supervision &sup,
               const CuMatrixBase<BaseFloat> &out, bool derivs = true) {
  Result r;
  if (derivs) r.deriv.Resize(out.NumRows(), out.NumCols());
  ComputeChainObjfAndDeriv(opts, *GetGolden().den, sup, out, &r.objf, &r.l2,
                           &r.weight, derivs ? &r.deriv : NULL,
                           derivs ? &r.xent : NULL);
  return r;
}

TEST(ChainTraining, ToolkitObjectiveOfZeroOutput) {
  // nnet3-chain-compute-prob of the initial network (whose outputs are
  // zero): -0.199659 per frame over 1412 frames.
  const Golden &g = GetGolden();
  ASSERT_EQ(g.sups.size(), 6u);
  double tot_objf = 0, tot_weight = 0;
  for (const Supervision &sup : g.sups) {
    // The constructor fills the matrix with zeros, which is the network output wanted here.
    CuMatrix<BaseFloat> out(sup.frames_per_sequence, kNumPdfs);
    Result r = Compute(TrainingOpts(), sup, out, false);
    tot_objf += r.objf;
    tot_weight += r.weight;
    EXPECT_EQ(r.l2, 0.0);
  }
  // The total weight is compared exactly, then used as the divisor. The tolerance of 2e-5 per
  // frame allows about 0.028 on a total objective near -281.9.
  EXPECT_EQ(tot_weight, 1412);
  EXPECT_NEAR(tot_objf / tot_weight, -0.199659, 2e-5);
}

TEST(ChainTraining, OccupationsOfZeroOutput) {
  const Supervision &sup = GetGolden().sups[0];
  CuMatrix<BaseFloat> out(sup.frames_per_sequence, kNumPdfs);
  Result r = Compute(TrainingOpts(), sup, out);
  for (int32 t = 0; t < out.NumRows(); t++) {
    double deriv_sum = 0, xent_sum = 0;
    for (int32 p = 0; p < kNumPdfs; p++) {
      // The derivative is the numerator occupation minus the denominator occupation. Both sum to
      // the same weight in a frame, so the row cancels to zero; xent holds the numerator part
      // alone and sums to the weight.
      deriv_sum += r.deriv.Mat()(t, p);
      xent_sum += r.xent.Mat()(t, p);
      EXPECT_GE(r.xent.Mat()(t, p), 0.0);
    }
    EXPECT_NEAR(deriv_sum, 0.0, 1e-5) << "frame " << t;
    EXPECT_NEAR(xent_sum, sup.weight, 1e-5) << "frame " << t;
  }
}

TEST(ChainTraining, DerivativeAgainstFiniteDifferences) {
  const Supervision &sup = GetGolden().sups[1];
  ChainTrainingOptions opts = TrainingOpts();
  // The penalty enters the derivative but not the objective, so finite differences would disagree
  // with it. The l2 term is in both, which is why objf and l2 are added below.
  opts.out_of_range_regularize = 0.0;
  opts.l2_regularize = 0.01;
  srand(3);
  CuMatrix<BaseFloat> out(sup.frames_per_sequence, kNumPdfs);
  out.SetRandn();
  Result r = Compute(opts, sup, out);
  for (int32 trial = 0; trial < 3; trial++) {
    CuMatrix<BaseFloat> dir(out.NumRows(), out.NumCols());
    dir.SetRandn();
    BaseFloat eps = 1e-3;
    CuMatrix<BaseFloat> plus(out), minus(out);
    plus.AddMat(eps, dir);
    minus.AddMat(-eps, dir);
    Result rp = Compute(opts, sup, plus, false),
           rm = Compute(opts, sup, minus, false);
    // A central difference along a random direction tests all entries of the derivative at once:
    // it should equal the sum of dir times deriv, which is what the trace with kTrans computes.
    // The absolute part of the tolerance covers float rounding, which the division by 2 * eps
    // magnifies.
    double numeric = ((rp.objf + rp.l2) - (rm.objf + rm.l2)) / (2 * eps);
    double analytic = TraceMatMat(dir, r.deriv, kTrans);
    EXPECT_NEAR(numeric, analytic, 0.01 * std::fabs(analytic) + 0.05)
        << "trial " << trial;
  }
  EXPECT_NEAR(r.l2, -0.5 * 0.01 * TraceMatMat(out, out, kTrans), 1e-2);
}

TEST(ChainTraining, EndToEndFstGivesTheSameObjective) {
  Supervision sup = GetGolden().sups[2];
  srand(1);
  CuMatrix<BaseFloat> out(sup.frames_per_sequence, kNumPdfs);
  out.SetRandn();
  ChainTrainingOptions opts = TrainingOpts();
  opts.out_of_range_regularize = 0.0;
  Result plain = Compute(opts, sup, out);
  // The FST is moved from the ordinary field to the end-to-end list, one entry for the one
  // sequence. The list holds its own copy, so emptying sup.fst leaves it intact and the result has
  // to come from the list.
  sup.e2e_fsts.push_back(sup.fst);
  sup.fst.DeleteStates();
  Result e2e = Compute(opts, sup, out);
  EXPECT_NEAR(e2e.objf, plain.objf, 1e-3 * std::fabs(plain.objf));
  EXPECT_EQ(e2e.weight, plain.weight);
  EXPECT_TRUE(e2e.deriv.ApproxEqual(plain.deriv, 1e-3));
  EXPECT_TRUE(e2e.xent.ApproxEqual(plain.xent, 1e-3));
}

// Renumbers the states of an acyclic FST in order of their distance in
// arcs from the start.
void SortByTime(fst::StdVectorFst *f) {
  std::vector<int32> time(f->NumStates(), -1);
  std::vector<int32> queue(1, f->Start());
  time[f->Start()] = 0;
  // A breadth-first walk over a queue that grows while it is read, hence the index in place of an
  // iterator. A time of -1 marks a state not yet seen, so a state is queued once, at its smallest
  // distance.
  for (size_t i = 0; i < queue.size(); i++)
    for (fst::ArcIterator<fst::StdVectorFst> it(*f, queue[i]); !it.Done();
         it.Next())
      if (time[it.Value().nextstate] < 0) {
        time[it.Value().nextstate] = time[queue[i]] + 1;
        queue.push_back(it.Value().nextstate);
      }
  std::vector<fst::StdArc::StateId> order(f->NumStates());
  // Turns the visiting order round into new numbers by old state. A queue of 0, 3, 1 gives state 3
  // the number 1 and state 1 the number 2.
  for (size_t i = 0; i < queue.size(); i++) order[queue[i]] = i;
  fst::StateSort(f, order);
}

TEST(ChainTraining, SequencesSideBySide) {
  // The same supervision twice in one minibatch: frames interleaved,
  // twice the objective, each sequence's derivative as alone.
  Supervision one = GetGolden().sups[3], two(one);
  // Concat joins the copies with an epsilon arc, which takes up no frame and has to be removed.
  // After that the state numbers may no longer rise with time, so they are sorted before use.
  fst::Concat(&two.fst, one.fst);
  fst::RmEpsilon(&two.fst);
  SortByTime(&two.fst);
  two.num_sequences = 2;
  int32 T = one.frames_per_sequence;
  srand(2);
  CuMatrix<BaseFloat> out(T, kNumPdfs), out2(2 * T, kNumPdfs);
  out.SetRandn();
  // Row 2 * t + s holds frame t of sequence s, so frame 5 fills rows 10 and 11.
  for (int32 t = 0; t < T; t++)
    for (int32 s = 0; s < 2; s++) out2.Row(2 * t + s).CopyFromVec(out.Row(t));
  ChainTrainingOptions opts = TrainingOpts();
  opts.out_of_range_regularize = 0.0;
  Result r1 = Compute(opts, one, out), r2 = Compute(opts, two, out2);
  EXPECT_NEAR(r2.objf, 2 * r1.objf, 1e-4 * std::fabs(r1.objf));
  EXPECT_EQ(r2.weight, 2 * r1.weight);
  for (int32 t = 0; t < T; t++)
    for (int32 s = 0; s < 2; s++)
      for (int32 p = 0; p < kNumPdfs; p++)
        EXPECT_NEAR(r2.deriv.Mat()(2 * t + s, p), r1.deriv.Mat()(t, p), 1e-4);
}

TEST(ChainTraining, DrawsAsTheToolkit) {
  // One draw by the denominator, one for the out-of-range penalty when a
  // derivative is asked for.
  const Supervision &sup = GetGolden().sups[0];
  CuMatrix<BaseFloat> out(sup.frames_per_sequence, kNumPdfs);
  for (bool derivs : {false, true}) {
    // The same seed is used twice: once through Compute, once through a fixed number of plain rand
    // calls. If the next values agree, Compute took exactly that many draws.
    srand(7);
    Compute(TrainingOpts(), sup, out, derivs);
    int next = rand();
    srand(7);
    for (int i = 0; i < (derivs ? 2 : 1); i++) rand();
    EXPECT_EQ(next, rand()) << derivs;
  }
}

TEST(ChainTraining, OutOfRangePenalty) {
  const Supervision &sup = GetGolden().sups[0];
  CuMatrix<BaseFloat> out(sup.frames_per_sequence, kNumPdfs);
  out.Mat()(0, 0) = 40.0;
  ChainTrainingOptions opts = TrainingOpts();
  ChainTrainingOptions none = opts;
  none.out_of_range_regularize = 0.0;
  // Find seeds for which the penalty is applied (the second draw is even).
  bool seen = false;
  for (int seed = 0; seed < 20 && !seen; seed++) {
    srand(seed);
    // Skips the denominator's draw, so that RandInt sees the value the penalty will be decided by.
    // An odd one means no penalty, and the seed is passed over.
    rand();
    if (RandInt(0, 1) != 0) continue;
    seen = true;
    srand(seed);
    Result with = Compute(opts, sup, out);
    srand(seed);
    Result without = Compute(none, sup, out);
    // Both runs start from the same seed and differ in the penalty alone, so subtracting leaves
    // its derivative. The output of 40 is 10 above the limit of 30, giving -2 * 0.01 * 10 = -0.2.
    EXPECT_NEAR(with.deriv.Mat()(0, 0) - without.deriv.Mat()(0, 0),
                -2 * 0.01 * 10.0, 1e-5);
  }
  // Without this the test would pass with nothing compared if no seed qualified.
  EXPECT_TRUE(seen);
}

// The calls refused, each leaving its outputs as they were.
TEST(ChainTraining, RefusedArguments) {
  const Supervision &good = GetGolden().sups[0];
  int32 T = good.frames_per_sequence;
  struct Case {
    const char *name;
    int32 rows, cols, deriv_rows, deriv_cols;
    float leaky;
    // Changes the copied supervision before the call; a null pointer leaves it alone. The lambdas
    // capture nothing, which lets them convert to this plain function pointer.
    void (*edit)(Supervision *);
  };
  const Case cases[] = {
      {"no sequences", T, kNumPdfs, T, kNumPdfs, 0.1,
       [](Supervision *s) { s->num_sequences = 0; }},
      {"fewer columns", T, kNumPdfs - 1, T, kNumPdfs - 1, 0.1, nullptr},
      {"fewer rows", T - 1, kNumPdfs, T - 1, kNumPdfs, 0.1, nullptr},
      {"derivative shape", T, kNumPdfs, T, kNumPdfs + 1, 0.1, nullptr},
      {"leaky zero", T, kNumPdfs, T, kNumPdfs, 0.0, nullptr},
      {"leaky one", T, kNumPdfs, T, kNumPdfs, 1.0, nullptr},
      {"e2e count", T, kNumPdfs, T, kNumPdfs, 0.1,
       [](Supervision *s) {
         // Two FSTs for a supervision of one sequence.
         s->e2e_fsts.push_back(s->fst);
         s->e2e_fsts.push_back(s->fst);
       }},
      {"arc beyond the states", T, kNumPdfs, T, kNumPdfs, 0.1,
       [](Supervision *s) {
         s->fst.AddArc(0, fst::StdArc(1, 1, 0.0, s->fst.NumStates() + 5));
       }},
      {"label beyond label_dim", T, kNumPdfs, T, kNumPdfs, 0.1,
       [](Supervision *s) {
         // Rewrites the first arc of state 0 with label 68, one above the highest allowed. Both
         // labels are set so that the FST remains an acceptor and the range is what fails.
         fst::MutableArcIterator<fst::StdVectorFst> it(&s->fst, 0);
         fst::StdArc arc = it.Value();
         arc.ilabel = arc.olabel = kNumPdfs + 1;
         it.SetValue(arc);
       }},
  };
  for (const Case &c : cases) {
    Supervision sup(good);
    if (c.edit) c.edit(&sup);
    ChainTrainingOptions opts = TrainingOpts();
    opts.leaky_hmm_coefficient = c.leaky;
    // The values set here are markers that show whether a refused call touched its outputs. The 2
    // by 2 xent has a shape no successful call would leave, so a resize done too early is noticed
    // as well.
    CuMatrix<BaseFloat> out(c.rows, c.cols), deriv(c.deriv_rows, c.deriv_cols),
        xent(2, 2);
    deriv.Set(5.0);
    xent.Set(5.0);
    BaseFloat objf = 1, l2 = 2, weight = 3;
    EXPECT_THROW(ComputeChainObjfAndDeriv(opts, *GetGolden().den, sup, out,
                                          &objf, &l2, &weight, &deriv, &xent),
                 KaldiFatalError)
        << c.name;
    EXPECT_EQ(objf, 1) << c.name;
    EXPECT_EQ(l2, 2) << c.name;
    EXPECT_EQ(weight, 3) << c.name;
    EXPECT_EQ(deriv.Sum(), 5.0 * c.deriv_rows * c.deriv_cols) << c.name;
    EXPECT_EQ(xent.NumRows(), 2) << c.name;
  }
}

TEST(ChainTraining, NonFiniteGivesTheDefaultObjective) {
  // A supervision whose only path has weight infinity: the numerator is
  // -inf, so the objective is -10 per frame and no derivative is given.
  Supervision sup = GetGolden().sups[0];
  for (fst::MutableArcIterator<fst::StdVectorFst> it(&sup.fst, 0); !it.Done();
       it.Next()) {
    // All paths leave through state 0, so making its arcs infinitely costly removes every path
    // while the FST keeps its shape.
    fst::StdArc arc = it.Value();
    arc.weight = fst::TropicalWeight::Zero();
    it.SetValue(arc);
  }
  CuMatrix<BaseFloat> out(sup.frames_per_sequence, kNumPdfs);
  Result r = Compute(TrainingOpts(), sup, out);
  EXPECT_EQ(r.objf, -10 * r.weight);
  // The derivatives have to be zero rather than NaN, so that such an example leaves a model
  // unchanged.
  EXPECT_EQ(r.deriv.Sum(), 0.0);
  EXPECT_EQ(r.xent.Sum(), 0.0);
}

TEST(DenominatorGraph, RefusedFsts) {
  std::unique_ptr<fst::StdVectorFst> den(
      fst::ReadFstKaldi(DataPath("den.fst")));
  // The unedited FST is accepted first, which ties the refusal with one column fewer to the label
  // range.
  EXPECT_NO_THROW(DenominatorGraph(*den, kNumPdfs));
  EXPECT_THROW(DenominatorGraph(*den, kNumPdfs - 1), KaldiFatalError);
  fst::StdVectorFst empty;
  EXPECT_THROW(DenominatorGraph(empty, kNumPdfs), KaldiFatalError);
  fst::StdVectorFst no_start;
  no_start.AddState();
  no_start.SetFinal(0, 0.0);
  EXPECT_THROW(DenominatorGraph(no_start, kNumPdfs), KaldiFatalError);
  fst::StdVectorFst far;
  far.AddState();
  far.SetStart(0);
  // The FST has one state, so the target 3 does not exist.
  far.AddArc(0, fst::StdArc(1, 1, 0.5, 3));
  EXPECT_THROW(DenominatorGraph(far, kNumPdfs), KaldiFatalError);
  fst::StdVectorFst eps;
  eps.AddState();
  eps.SetStart(0);
  // An epsilon self-loop takes up no frame, which the frame by frame recursion can't use.
  eps.AddArc(0, fst::StdArc(0, 0, 0.5, 0));
  EXPECT_THROW(DenominatorGraph(eps, kNumPdfs), KaldiFatalError);
}

TEST(DenominatorGraph, InitialProbabilities) {
  std::unique_ptr<fst::StdVectorFst> den(
      fst::ReadFstKaldi(DataPath("den.fst")));
  DenominatorGraph g(*den, kNumPdfs);
  EXPECT_EQ(g.NumStates(), den->NumStates());
  EXPECT_EQ(g.NumPdfs(), kNumPdfs);
  EXPECT_NEAR(g.InitialProbs().Sum(), 1.0, 1e-5);
  // Every state has to keep some probability, so the minimum is tested as well as the sum.
  EXPECT_GT(g.InitialProbs().Min(), 0.0);
}

}  // namespace
}  // namespace chain
}  // namespace kaldi
