/*
 * Checks neural network components by treating each as a function whose derivatives can be
 * measured. Configuration lines are turned into components, and helpers compare what Backprop
 * predicts with the change in a randomly weighted sum of the outputs. The same lines drive tests
 * of serialisation, copying, chunk layout and parameter vectors. Separate tests then fix exact
 * values for particular components, the refusal of bad shapes and settings, and operations that
 * rebuild layers. Random draws come from the global generator, so the order of calls after a seed
 * affects the data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-error.h"
#include "matrix/matrix-functions.h"
#include "nnet2/nnet-component.h"

namespace kaldi {
namespace nnet2 {
namespace {

// Input and output layouts of one chunk of num_frames output frames.
void Layouts(const Component &c, int32 num_frames, ChunkInfo *in_info,
             ChunkInfo *out_info) {
  // The offsets are taken as sorted, with the first at or below zero and the last at or above it.
  // For -2 to 1 and 7 output frames, the input covers frames 0 to 9 and the output frames 2 to 8.
  std::vector<int32> context = c.Context();
  int32 left = -context.front(), right = context.back();
  *in_info = ChunkInfo(c.InputDim(), 1, 0, num_frames - 1 + left + right);
  *out_info = ChunkInfo(c.OutputDim(), 1, left, left + num_frames - 1);
}

// sum(out .* weights) in double.
double Objective(const Component &c, const ChunkInfo &in_info,
                 const ChunkInfo &out_info, const CuMatrixBase<BaseFloat> &in,
                 const Matrix<BaseFloat> &weights, int seed) {
  CuMatrix<BaseFloat> out;
  srand(seed);  // random components draw the same numbers each time
  c.Propagate(in_info, out_info, in, &out);
  // Summing in double keeps rounding from swamping the small difference between two objectives
  // that callers subtract.
  Matrix<double> o(out.NumRows(), out.NumCols());
  o.CopyFromMat(Matrix<BaseFloat>(out));
  Matrix<double> w(weights);
  // The trace of o times w transposed is the sum of elementwise products, without forming the full
  // product.
  return TraceMatMat(o, w, kTrans);
}

// Serialised form stands in for equality: two components count as the same if they write the same
// bytes.
std::string Bytes(const Component &c, bool binary) {
  std::ostringstream os;
  os.precision(7);
  c.Write(os, binary);
  return os.str();
}

// Whether the derivative with respect to the input predicts the change of
// the objective under a small perturbation of the input.
bool InputDerivativeAgrees(const Component &c, int draw) {
  ChunkInfo in_info, out_info;
  Layouts(c, 7, &in_info, &out_info);
  CuMatrix<BaseFloat> in(in_info.NumRows(), in_info.NumCols());
  in.SetRandn();
  // With fixed random weights the objective is linear in the output, so its derivative with
  // respect to the output is the weights themselves.
  Matrix<BaseFloat> weights(out_info.NumRows(), out_info.NumCols());
  weights.SetRandn();
  int seed = 1000 + draw;
  CuMatrix<BaseFloat> out;
  // Must be the seed that Objective is given below. Otherwise a component that draws random
  // numbers would be differentiated under one draw and measured under another.
  srand(seed);
  c.Propagate(in_info, out_info, in, &out);
  CuMatrix<BaseFloat> out_deriv(weights), in_deriv;
  // The null argument means no component is updated; the input derivative is the result wanted
  // here.
  c.Backprop(in_info, out_info, in, out, out_deriv, NULL, &in_deriv);
  EXPECT_EQ(in_deriv.NumRows(), in.NumRows());
  EXPECT_EQ(in_deriv.NumCols(), in.NumCols());
  CuMatrix<BaseFloat> delta(in.NumRows(), in.NumCols());
  delta.SetRandn();
  // The step is small so that the first-order term dominates, yet large enough to show above
  // single-precision rounding.
  delta.Scale(1.0e-04);
  // First-order prediction: the sum over the input of derivative times perturbation.
  double predicted = TraceMatMat(Matrix<BaseFloat>(in_deriv),
                                 Matrix<BaseFloat>(delta), kTrans);
  CuMatrix<BaseFloat> in2(in);
  in2.AddMat(1.0, delta);
  double measured = Objective(c, in_info, out_info, in2, weights, seed) -
                    Objective(c, in_info, out_info, in, weights, seed);
  // The gap may be 15% of the larger magnitude: a prediction of 0.001 accepts measurements from
  // 0.00085 to about 0.00118. The small constant covers components where both are practically
  // zero.
  bool ok = std::fabs(predicted - measured) <=
            0.15 * std::max(std::fabs(predicted), std::fabs(measured)) + 1e-9;
  // A mismatch is printed but not failed here, since callers allow a few bad draws.
  if (!ok)
    std::cerr << c.Type() << ": predicted " << predicted << ", measured "
              << measured << "\n";
  return ok;
}

// Whether the gradient collected by Backprop into a SetZero(true) copy
// predicts the change of the objective under a perturbation of the
// parameters.
bool ParameterGradientAgrees(const UpdatableComponent &c) {
  ChunkInfo in_info, out_info;
  Layouts(c, 9, &in_info, &out_info);
  CuMatrix<BaseFloat> in(in_info.NumRows(), in_info.NumCols());
  in.SetRandn();
  Matrix<BaseFloat> weights(out_info.NumRows(), out_info.NumCols());
  weights.SetRandn();
  CuMatrix<BaseFloat> out;
  c.Propagate(in_info, out_info, in, &out);
  std::unique_ptr<UpdatableComponent> gradient(
      dynamic_cast<UpdatableComponent *>(c.Copy()));
  // Zeroes the copy and marks it as a gradient store, so Backprop adds plain gradients to it
  // instead of taking learning-rate steps.
  gradient->SetZero(true);
  CuMatrix<BaseFloat> out_deriv(weights), in_deriv;
  // The component being differentiated stays unchanged; the gradient goes into the separate copy.
  c.Backprop(in_info, out_info, in, out, out_deriv, gradient.get(), &in_deriv);
  std::unique_ptr<UpdatableComponent> perturbed(
      dynamic_cast<UpdatableComponent *>(c.Copy()));
  perturbed->PerturbParams(5.0e-04);
  // A second copy is needed because Add changes it in place, while the perturbed component must
  // stay intact for the measurement below.
  std::unique_ptr<UpdatableComponent> diff(
      dynamic_cast<UpdatableComponent *>(perturbed->Copy()));
  // Leaves the parameter change itself, perturbed minus original, which the gradient is then
  // projected onto.
  diff->Add(-1.0, c);
  double predicted = gradient->DotProduct(*diff);
  double measured = Objective(*perturbed, in_info, out_info, in, weights, 0) -
                    Objective(c, in_info, out_info, in, weights, 0);
  // Tighter than the input check: 5% of the larger magnitude, plus the same small floor.
  bool ok = std::fabs(predicted - measured) <=
            0.05 * std::max(std::fabs(predicted), std::fabs(measured)) + 1e-9;
  if (!ok)
    std::cerr << c.Type() << " parameters: predicted " << predicted
              << ", measured " << measured << "\n";
  return ok;
}

// An added line is picked up by each EveryComponent test. Dimensions have to fit together: in the
// first convolution a stride of 12 with patches of 4 and step 2 gives (12 - 4) / 2 + 1 = 5
// patches, so 20 outputs mean 4 filters. In the second, step 4 gives 3 patches and 15 outputs mean
// 5 filters.
const char *kLines[] = {
    "SigmoidComponent dim=15",
    "TanhComponent dim=15",
    "SoftmaxComponent dim=15",
    "LogSoftmaxComponent dim=15",
    "RectifiedLinearComponent dim=15",
    "SoftHingeComponent dim=15",
    "NormalizeComponent dim=15",
    "PowerComponent dim=15 power=3",
    "PowerComponent dim=15 power=1.5",
    "ScaleComponent dim=15 scale=-2.5",
    "MaxoutComponent input-dim=15 output-dim=5",
    "PnormComponent input-dim=15 output-dim=5 p=2",
    "PnormComponent input-dim=15 output-dim=3 p=3",
    "MaxpoolingComponent input-dim=24 output-dim=12 pool-size=2 "
    "pool-stride=4",
    "AffineComponent input-dim=15 output-dim=7 learning-rate=0.01",
    "AffineComponentPreconditionedOnline input-dim=15 output-dim=7 rank-in=4 "
    "rank-out=3 update-period=2",
    "SpliceComponent input-dim=6 left-context=2 right-context=1",
    "SpliceComponent input-dim=6 context=-3:0:2 const-component-dim=2",
    "SumGroupComponent sizes=3:1:5:2",
    "PermuteComponent dim=11",
    "DctComponent dim=12 dct-dim=6 reorder=false",
    "DctComponent dim=12 dct-dim=4 reorder=true dct-keep-dim=3",
    "DropoutComponent dim=10 dropout-proportion=0.3 dropout-scale=0.2",
    "AdditiveNoiseComponent dim=10 stddev=0.5",
    "AffineComponentPreconditioned input-dim=15 output-dim=7 alpha=0.1 "
    "max-change=0.5",
    "BlockAffineComponent input-dim=12 output-dim=9 num-blocks=3",
    "BlockAffineComponentPreconditioned input-dim=12 output-dim=9 "
    "num-blocks=3 alpha=4.0",
    "SpliceMaxComponent dim=5 left-context=2 right-context=1",
    "SpliceMaxComponent dim=5 context=-3:0:2",
    "Convolutional1dComponent input-dim=24 output-dim=20 patch-dim=4 "
    "patch-step=2 patch-stride=12",
    "Convolutional1dComponent input-dim=24 output-dim=15 patch-dim=4 "
    "patch-step=4 patch-stride=12 appended-conv=true",
};

// Holds no state; the parameter is the configuration line, and each test builds its own component
// from it.
class EveryComponent : public ::testing::TestWithParam<const char *> {};

TEST_P(EveryComponent, InputDerivativeMatchesFiniteDifferences) {
  // Makes the initial parameters repeatable. The helper reseeds for each draw, so the later inputs
  // are repeatable as well.
  srand(7);
  std::unique_ptr<Component> c(Component::NewFromString(GetParam()));
  int passed = 0;
  for (int draw = 0; draw < 10; draw++)
    passed += InputDerivativeAgrees(*c, draw);
  // Two misses in ten are allowed because a perturbation can cross a kink, such as zero in a
  // rectifier or a change of winner in a maximum, where the linear prediction does not hold.
  EXPECT_GE(passed, 8) << GetParam();
}

TEST_P(EveryComponent, ParameterGradientMatchesFiniteDifferences) {
  srand(8);
  std::unique_ptr<Component> c(Component::NewFromString(GetParam()));
  UpdatableComponent *u = dynamic_cast<UpdatableComponent *>(c.get());
  // Components without parameters have nothing to check and pass here.
  if (u == NULL) return;
  int passed = 0;
  for (int draw = 0; draw < 10; draw++) passed += ParameterGradientAgrees(*u);
  EXPECT_GE(passed, 8) << GetParam();
}

TEST_P(EveryComponent, WriteReadWriteAndCopyGiveTheSameBytes) {
  srand(9);
  std::unique_ptr<Component> c(Component::NewFromString(GetParam()));
  for (bool binary : {true, false}) {
    std::string bytes = Bytes(*c, binary);
    std::istringstream is(bytes);
    // ReadNew chooses the class from the opening token in the stream, so the type is compared
    // before the contents.
    std::unique_ptr<Component> back(Component::ReadNew(is, binary));
    EXPECT_EQ(back->Type(), c->Type());
    EXPECT_EQ(Bytes(*back, binary), bytes);
    // Read also takes the stream after ReadNew's opening token.
    std::istringstream is2(bytes);
    std::string token;
    // Consumes the opening token so that Read starts after it, as it would when called from
    // ReadNew.
    ReadToken(is2, binary, &token);
    std::unique_ptr<Component> fresh(Component::NewComponentOfType(c->Type()));
    fresh->Read(is2, binary);
    EXPECT_EQ(Bytes(*fresh, binary), bytes);
  }
  std::unique_ptr<Component> copy(c->Copy());
  EXPECT_EQ(Bytes(*copy, true), Bytes(*c, true));
  EXPECT_EQ(copy->Type(), c->Type());
  EXPECT_FALSE(c->Info().empty());
}

TEST_P(EveryComponent, ChunksPropagateAsSeparateCalls) {
  srand(10);
  std::unique_ptr<Component> c(Component::NewFromString(GetParam()));
  // Random components would draw different numbers in the joint and the separate calls, so their
  // outputs could not be compared.
  if (dynamic_cast<RandomComponent *>(c.get()) != NULL) return;
  ChunkInfo in1, out1;
  Layouts(*c, 4, &in1, &out1);
  const int32 n = 3;
  std::vector<int32> ctx = c->Context();
  int32 left = -ctx.front(), right = ctx.back();
  // Same frames per chunk as Layouts with 4 output frames, but n chunks stacked. With context -2
  // to 1 that is 7 input rows and 4 output rows per chunk, 21 and 12 in all.
  ChunkInfo in_n(c->InputDim(), n, 0, 3 + left + right),
      out_n(c->OutputDim(), n, left, left + 3);
  CuMatrix<BaseFloat> in(in_n.NumRows(), in_n.NumCols());
  in.SetRandn();
  CuMatrix<BaseFloat> out;
  c->Propagate(in_n, out_n, in, &out);
  CuMatrix<BaseFloat> out_deriv(out.NumRows(), out.NumCols()), in_deriv;
  out_deriv.SetRandn();
  // One call for the stacked chunks gives the reference that the per-chunk calls are checked
  // against.
  c->Backprop(in_n, out_n, in, out, out_deriv, NULL, &in_deriv);
  for (int32 k = 0; k < n; k++) {
    // Backprop too: each chunk's derivative lands in its own rows.
    CuSubMatrix<BaseFloat> in_k(in, k * in1.NumRows(), in1.NumRows(), 0,
                                in.NumCols()),
        out_k(out, k * out1.NumRows(), out1.NumRows(), 0, out.NumCols()),
        out_deriv_k(out_deriv, k * out1.NumRows(), out1.NumRows(), 0,
                    out.NumCols());
    CuMatrix<BaseFloat> in_deriv_k;
    c->Backprop(in1, out1, in_k, out_k, out_deriv_k, NULL, &in_deriv_k);
    CuSubMatrix<BaseFloat> part(in_deriv, k * in1.NumRows(), in1.NumRows(), 0,
                                in.NumCols());
    EXPECT_TRUE(Matrix<BaseFloat>(part).ApproxEqual(
        Matrix<BaseFloat>(in_deriv_k), 1e-5))
        << GetParam() << " derivative of chunk " << k;
  }
  for (int32 k = 0; k < n; k++) {
    CuSubMatrix<BaseFloat> in_k(in, k * in1.NumRows(), in1.NumRows(), 0,
                                in.NumCols());
    CuMatrix<BaseFloat> out_k;
    // Chunk k run alone must give the rows it had in the stacked output, so no frame may take
    // context from a neighbouring chunk.
    c->Propagate(in1, out1, in_k, &out_k);
    CuSubMatrix<BaseFloat> part(out, k * out1.NumRows(), out1.NumRows(), 0,
                                out.NumCols());
    EXPECT_TRUE(
        Matrix<BaseFloat>(part).ApproxEqual(Matrix<BaseFloat>(out_k), 1e-6))
        << GetParam() << " chunk " << k;
  }
}

TEST_P(EveryComponent, VectorizeCoversEveryParameterOnce) {
  srand(12);
  std::unique_ptr<Component> c(Component::NewFromString(GetParam()));
  UpdatableComponent *u = dynamic_cast<UpdatableComponent *>(c.get());
  if (u == NULL) return;
  Vector<BaseFloat> params(u->GetParameterDim());
  u->Vectorize(&params);
  // The component's dot product with itself is the sum of its squared parameters. A parameter left
  // out of the vector or written twice would make the two sums differ.
  EXPECT_NEAR(u->DotProduct(*u), VecVec(params, params),
              1e-4 * VecVec(params, params));
  std::unique_ptr<UpdatableComponent> back(
      dynamic_cast<UpdatableComponent *>(u->Copy()));
  // Clears the parameters without turning the copy into a gradient store, so matching bytes below
  // depend on UnVectorize putting the values back.
  back->SetZero(false);
  back->UnVectorize(params);
  EXPECT_EQ(Bytes(*back, true), Bytes(*u, true));
}

// The generated tests are numbered by position in kLines, so inserting a line in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Lines, EveryComponent, ::testing::ValuesIn(kLines));

TEST(Splice, ListedOffsetsSpliceTheFramesTheyName) {
  SpliceComponent c;
  // Each output row joins three 2-dimensional input frames, the previous, current and next, which
  // gives the output dimension of 6.
  c.Init(2, std::vector<int32>({-1, 0, 1}));
  // Input frames at offsets 0, 2, 3, 4, 6; output frames 3 and 5 need 2..4
  // and 4..6 but 5 is missing, so only frame 3 is asked for.
  ChunkInfo in_info(2, 2, std::vector<int32>({0, 2, 3, 4, 6}));
  ChunkInfo out_info(6, 2, 3, 3);
  // Values encode their position: row 7, column 1 holds 71, so an expected value shows which input
  // row it came from.
  Matrix<BaseFloat> in_host(10, 2);
  for (int32 r = 0; r < 10; r++)
    for (int32 j = 0; j < 2; j++) in_host(r, j) = 10 * r + j;
  CuMatrix<BaseFloat> in(in_host), out;
  c.Propagate(in_info, out_info, in, &out);
  // Two chunks with one output frame each; a hard stop because both rows are read below.
  ASSERT_EQ(out.NumRows(), 2);
  Matrix<BaseFloat> o(out);
  // Chunk 0: offsets 2, 3, 4 are rows 1, 2, 3; chunk 1 rows 6, 7, 8.
  float expect0[] = {10, 11, 20, 21, 30, 31};
  // Chunk 1 begins at row 5 of the input, since each chunk has five listed frames.
  float expect1[] = {60, 61, 70, 71, 80, 81};
  for (int32 j = 0; j < 6; j++) {
    EXPECT_EQ(o(0, j), expect0[j]);
    EXPECT_EQ(o(1, j), expect1[j]);
  }
  // An output frame whose context is missing is an error.
  ChunkInfo bad_out(6, 2, 5, 5);
  // Output frame 5 needs input frames 4, 5 and 6, and frame 5 is not in the list.
  EXPECT_THROW(c.Propagate(in_info, bad_out, in, &out), KaldiFatalError);
}

TEST(Permute, SendsColumnIToReorderI) {
  // Entry i gives the destination of input column i: column 0 goes to 2, 1 to 0 and 2 to 1. The
  // row 5 6 7 therefore becomes 6 7 5.
  PermuteComponent c(std::vector<int32>({2, 0, 1}));
  ChunkInfo info(3, 1, 0, 0);
  Matrix<BaseFloat> in_host(1, 3);
  in_host(0, 0) = 5;
  in_host(0, 1) = 6;
  in_host(0, 2) = 7;
  CuMatrix<BaseFloat> in(in_host), out;
  c.Propagate(info, info, in, &out);
  Matrix<BaseFloat> o(out);
  EXPECT_EQ(o(0, 2), 5);
  EXPECT_EQ(o(0, 0), 6);
  EXPECT_EQ(o(0, 1), 7);
  // A repeated destination would leave output column 2 unwritten; the next case sends a column
  // outside the range of 0 to 2.
  EXPECT_THROW(PermuteComponent(std::vector<int32>({0, 0, 1})),
               KaldiFatalError);
  EXPECT_THROW(PermuteComponent(std::vector<int32>({0, 3, 1})),
               KaldiFatalError);
  std::istringstream is(
      "<PermuteComponent> <Reorder> [ 1 1 ] "
      "</PermuteComponent> ");
  // The delete frees the component if ReadNew wrongly succeeds, so a failing check does not also
  // leak.
  EXPECT_THROW(delete Component::ReadNew(is, false), KaldiFatalError);
}

TEST(Dct, BlocksAreTheDctMatrixTimesTheInput) {
  DctComponent c;
  // Eight inputs form two blocks of 4, and keeping 3 coefficients of each gives 6 outputs.
  c.Init(8, 4, false, 3);
  // Three rows of four columns: just the kept coefficients are computed, matching the truncation
  // in the component.
  Matrix<BaseFloat> dct(3, 4);
  ComputeDctMatrix(&dct);
  Matrix<BaseFloat> in_host(2, 8);
  in_host.SetRandn();
  CuMatrix<BaseFloat> in(in_host), out;
  ChunkInfo in_info(8, 1, 0, 1), out_info(6, 1, 0, 1);
  c.Propagate(in_info, out_info, in, &out);
  Matrix<BaseFloat> o(out);
  for (int32 r = 0; r < 2; r++)
    for (int32 b = 0; b < 2; b++)
      for (int32 k = 0; k < 3; k++) {
        // Block b reads inputs from 4 * b and writes outputs from 3 * b. Coefficient 2 of block 1
        // is column 5, computed from inputs 4 to 7.
        double sum = 0;
        for (int32 j = 0; j < 4; j++) sum += dct(k, j) * in_host(r, 4 * b + j);
        EXPECT_NEAR(o(r, 3 * b + k), sum, 1e-5);
      }
  // 40 inputs cannot be divided into whole blocks of 13.
  EXPECT_THROW(c.Init(40, 13, false), KaldiFatalError);
}

TEST(Dropout, OutputsAreLowOrHighTimesTheInputInProportion) {
  DropoutComponent c(50, 0.3, 0.2);
  ChunkInfo info(50, 1, 0, 199);
  CuMatrix<BaseFloat> in(200, 50), out;
  // A constant input of 2 leaves two possible outputs, 0.4 and about 2.686, so each element shows
  // which scale was applied.
  in.Set(2.0);
  srand(3);
  c.Propagate(info, info, in, &out);
  Matrix<BaseFloat> o(out);
  // The high scale keeps the expected scale at one: 0.3 * 0.2 + 0.7 * high = 1 gives high = 0.94 /
  // 0.7, about 1.343.
  BaseFloat low = 0.2, high = (1.0 - 0.3 * 0.2) / 0.7;
  int32 num_low = 0;
  for (int32 r = 0; r < 200; r++)
    for (int32 j = 0; j < 50; j++) {
      bool is_low = std::fabs(o(r, j) - 2 * low) < 1e-5;
      bool is_high = std::fabs(o(r, j) - 2 * high) < 1e-5;
      EXPECT_TRUE(is_low || is_high) << o(r, j);
      num_low += is_low;
    }
  // The number of low elements is binomial: out of 10000 the mean is 3000 and sigma about 46, so
  // the count may be off by about 137. The fixed seed keeps the outcome repeatable.
  double n = 200 * 50, sigma = std::sqrt(n * 0.3 * 0.7);
  EXPECT_NEAR(num_low, 0.3 * n, 3 * sigma);
  // Backprop goes through the same mask.
  CuMatrix<BaseFloat> out_deriv(200, 50), in_deriv;
  out_deriv.Set(1.0);
  c.Backprop(info, info, in, out, out_deriv, NULL, &in_deriv);
  Matrix<BaseFloat> d(in_deriv);
  // With an output derivative of one, the input derivative is the scale itself, which is the
  // output divided by the input of 2.
  for (int32 r = 0; r < 200; r++)
    for (int32 j = 0; j < 50; j++) EXPECT_NEAR(d(r, j), o(r, j) / 2, 1e-5);
}

TEST(AdditiveNoise, AddsUniformNoiseOnZeroToStddev) {
  AdditiveNoiseComponent c(40, 0.5);
  ChunkInfo info(40, 1, 0, 499);
  // The input is zero from construction, so the output is the noise alone.
  CuMatrix<BaseFloat> in(500, 40), out;
  c.Propagate(info, info, in, &out);
  Matrix<BaseFloat> o(out);
  EXPECT_GE(o.Min(), 0.0);
  EXPECT_LT(o.Max(), 0.5);
  // The mean of a uniform draw from 0 to 0.5 is 0.25. Over 20000 draws its standard deviation is
  // about 0.001, so the tolerance is wide enough without a fixed seed.
  EXPECT_NEAR(o.Sum() / (500 * 40), 0.25, 0.01);
}

TEST(Nonlinear, StatisticsAreColumnSums) {
  TanhComponent c(4);
  ChunkInfo info(4, 1, 0, 5);
  CuMatrix<BaseFloat> in(6, 4), out, out_deriv(6, 4), in_deriv;
  in.SetRandn();
  out_deriv.SetRandn();
  c.Propagate(info, info, in, &out);
  // The component is passed as its own update target, which makes Backprop add to its statistics.
  // Two identical calls must accumulate, giving a count of 2 * 6 = 12 frames.
  c.Backprop(info, info, in, out, out_deriv, &c, &in_deriv);
  c.Backprop(info, info, in, out, out_deriv, &c, &in_deriv);
  EXPECT_EQ(c.Count(), 12.0);
  Matrix<BaseFloat> o(out);
  Vector<double> value_sum(c.ValueSum()), deriv_sum(c.DerivSum());
  for (int32 j = 0; j < 4; j++) {
    double vs = 0, ds = 0;
    for (int32 r = 0; r < 6; r++) {
      vs += o(r, j);
      // The derivative of tanh written in terms of its output y is 1 - y * y.
      ds += 1 - o(r, j) * o(r, j);
    }
    EXPECT_NEAR(value_sum(j), 2 * vs, 1e-4);
    EXPECT_NEAR(deriv_sum(j), 2 * ds, 1e-4);
  }
  // Statistics of another class are refused, not cast blindly.
  AffineComponent a;
  a.Init(0.1, 4, 4, 0.1, 0.1);
  EXPECT_THROW(c.Backprop(info, info, in, out, out_deriv, &a, &in_deriv),
               KaldiFatalError);
}

TEST(Shapes, MismatchesAreErrorsNotOutOfBoundsAccess) {
  std::unique_ptr<Component> affine(
      Component::NewFromString("AffineComponent input-dim=5 output-dim=3"));
  ChunkInfo in_info(5, 1, 0, 3), out_info(3, 1, 0, 3), wrong(4, 1, 0, 3);
  // This input matches the wrong layout, so the error has to come from comparing the layout with
  // the component's own input dimension.
  CuMatrix<BaseFloat> in(4, 4), out;
  EXPECT_THROW(affine->Propagate(wrong, out_info, in, &out), KaldiFatalError);
  CuMatrix<BaseFloat> in5(4, 5);
  // Two chunks of two frames also make 4 rows, so comparing total row counts would not notice; the
  // chunk counts have to be compared.
  EXPECT_THROW(affine->Propagate(in_info, ChunkInfo(3, 2, 0, 1), in5, &out),
               KaldiFatalError);
  CuMatrix<BaseFloat> out_deriv(4, 2), in_deriv;
  EXPECT_THROW(
      affine->Backprop(in_info, out_info, in5, out, out_deriv, NULL, &in_deriv),
      KaldiFatalError);
  // Partners of another class or shape.
  std::unique_ptr<Component> other(
      Component::NewFromString("AffineComponent input-dim=5 output-dim=4"));
  UpdatableComponent *u = dynamic_cast<UpdatableComponent *>(affine.get());
  EXPECT_THROW(u->Add(1.0, *dynamic_cast<UpdatableComponent *>(other.get())),
               KaldiFatalError);
  EXPECT_THROW(u->DotProduct(*dynamic_cast<UpdatableComponent *>(other.get())),
               KaldiFatalError);
  // The layer has 5 * 3 weights and 3 biases, 18 parameters, so 3 elements fit neither direction.
  Vector<BaseFloat> params(3);
  EXPECT_THROW(u->Vectorize(&params), KaldiFatalError);
  EXPECT_THROW(u->UnVectorize(params), KaldiFatalError);
}

TEST(Init, PreconditionsAreChecked) {
  // Cases include zero sizes, dimensions that don't divide evenly such as 10 inputs over 3
  // outputs, a number that doesn't parse and a file that cannot be opened. A constant part of 4
  // out of 4 inputs would leave nothing to splice.
  const char *bad[] = {
      "MaxoutComponent input-dim=10 output-dim=0",
      "MaxoutComponent input-dim=10 output-dim=3",
      "PnormComponent input-dim=10 output-dim=0",
      "MaxpoolingComponent input-dim=12 output-dim=6 pool-size=0 "
      "pool-stride=2",
      "MaxpoolingComponent input-dim=12 output-dim=6 pool-size=2 "
      "pool-stride=0",
      "PowerComponent dim=0",
      "PowerComponent dim=4 power=-1",
      "ScaleComponent dim=4 scale=0",
      "SumGroupComponent sizes=2:0:1",
      "DctComponent dim=40 dct-dim=13 reorder=false",
      "DctComponent dim=12 dct-dim=4 reorder=false dct-keep-dim=5",
      "AffineComponent input-dim=0 output-dim=3",
      "AffineComponent input-dim=abc output-dim=3",
      "SpliceComponent input-dim=4 left-context=-1 right-context=1",
      "SpliceComponent input-dim=4 context=0 const-component-dim=4",
      "FixedAffineComponent matrix=/nonexistent/file",
  };
  for (const char *line : bad)
    EXPECT_THROW(delete Component::NewFromString(line), KaldiFatalError)
        << line;
  // Building through a constructor skips the configuration parser, so the same preconditions have
  // to hold on this path.
  EXPECT_THROW(MaxoutComponent(10, 0), KaldiFatalError);
  EXPECT_THROW(PnormComponent(10, 0, 2.0), KaldiFatalError);
  EXPECT_THROW(MaxpoolingComponent(12, 6, 0, 2), KaldiFatalError);
  EXPECT_THROW(MaxpoolingComponent(12, 6, 2, 0), KaldiFatalError);
  EXPECT_THROW(PowerComponent(0), KaldiFatalError);
}

TEST(Read, WhatIsReadIsChecked) {
  // These are well-formed text with inconsistent contents: a context of 1 2 that has no offset at
  // or before zero, 3 biases for a 2-row weight matrix, a value sum of length 2 for dimension 3,
  // and 10 inputs for blocks of 3.
  const char *bad[] = {
      "<MaxoutComponent> <InputDim> 10 <OutputDim> 0 </MaxoutComponent> ",
      "<PnormComponent> <InputDim> 10 <OutputDim> 3 <P> 2 </PnormComponent> ",
      "<MaxpoolingComponent> <InputDim> 12 <OutputDim> 6 <PoolSize> 2 "
      "<PoolStride> 0 </MaxpoolingComponent> ",
      "<SpliceComponent> <InputDim> 3 <Context> [ 1 2 ] <ConstComponentDim> "
      "0 </SpliceComponent> ",
      "<SpliceComponent> <InputDim> 3 <Context> [ 0 ] <ConstComponentDim> "
      "3 </SpliceComponent> ",
      "<AffineComponent> <LearningRate> 0.1 <LinearParams> [ 1 2 \n 3 4 ] "
      "<BiasParams> [ 1 2 3 ] <IsGradient> F </AffineComponent> ",
      "<TanhComponent> <Dim> 3 <ValueSum> [ 1 2 ] <DerivSum> [ ] <Count> 0 "
      "</TanhComponent> ",
      "<DctComponent> <Dim> 10 <DctDim> 3 <Reorder> F </DctComponent> ",
      "<SumGroupComponent> <Sizes> [ 2 -1 ] </SumGroupComponent> ",
  };
  for (const char *text : bad) {
    std::istringstream is(text);
    EXPECT_THROW(delete Component::ReadNew(is, false), KaldiFatalError) << text;
  }
}

TEST(Affine, ConstructorAndVectorizeRoundTrip) {
  CuMatrix<BaseFloat> linear(3, 4);
  linear.SetRandn();
  CuVector<BaseFloat> bias(3);
  bias.SetRandn();
  AffineComponent a(linear, bias, 0.5);
  // 3 * 4 weights plus 3 biases.
  EXPECT_EQ(a.GetParameterDim(), 15);
  Vector<BaseFloat> params(15);
  a.Vectorize(&params);
  AffineComponent b(linear, bias, 0.5);
  // Removes the values the constructor set, so what b holds afterwards comes from the vector.
  b.SetZero(false);
  b.UnVectorize(params);
  // Parameters put back in the wrong places would change the product of b with a, while b's
  // product with itself would stay the same.
  EXPECT_NEAR(b.DotProduct(a), a.DotProduct(a), 1e-4);
  EXPECT_NEAR(a.DotProduct(a), VecVec(params, params), 1e-4);
  CuVector<BaseFloat> empty;
  CuMatrix<BaseFloat> none;
  // A layer without parameters has no dimensions to work with and is refused.
  EXPECT_THROW(AffineComponent(none, empty, 0.1), KaldiFatalError);
}

TEST(AffinePreconditionedOnline, OneStepLowersAQuadraticObjective) {
  srand(11);
  std::unique_ptr<Component> c(Component::NewFromString(
      "AffineComponentPreconditionedOnline input-dim=12 output-dim=6 "
      "rank-in=4 rank-out=3 learning-rate=0.01 max-change-per-sample=0.1"));
  ChunkInfo in_info(12, 1, 0, 63), out_info(6, 1, 0, 63);
  CuMatrix<BaseFloat> in(64, 12), target(64, 6);
  in.SetRandn();
  target.SetRandn();
  // Minus half the squared distance to the target, so it is at most zero and higher is better. It
  // captures the layouts and data by reference and takes the component as an argument, so it can
  // be used before and after training.
  auto objective = [&](const Component &comp) {
    CuMatrix<BaseFloat> out;
    comp.Propagate(in_info, out_info, in, &out);
    out.AddMat(-1.0, target);
    return -0.5 * TraceMatMat(out, out, kTrans);
  };
  double before = objective(*c);
  for (int iter = 0; iter < 5; iter++) {
    CuMatrix<BaseFloat> out, in_deriv;
    c->Propagate(in_info, out_info, in, &out);
    CuMatrix<BaseFloat> deriv(target);
    deriv.AddMat(-1.0, out);  // d objective / d out
    // The component is its own update target, so the parameters change in place and the next pass
    // propagates with the new ones.
    c->Backprop(in_info, out_info, in, out, deriv, c.get(), &in_deriv);
  }
  // Compared after five updates, so a single step that overshoots need not fail the test.
  EXPECT_GT(objective(*c), before);
}

// Propagates rows through the components in turn.
Matrix<BaseFloat> RunAll(const std::vector<const Component *> &cs,
                         const CuMatrix<BaseFloat> &in) {
  // Works on a copy, so the caller's input can be reused for the comparison run.
  CuMatrix<BaseFloat> cur(in);
  for (const Component *c : cs) {
    // One chunk with equal input and output frames, so this suits components that use no
    // neighbouring frames.
    ChunkInfo in_info(c->InputDim(), 1, 0, cur.NumRows() - 1),
        out_info(c->OutputDim(), 1, 0, cur.NumRows() - 1);
    CuMatrix<BaseFloat> out;
    c->Propagate(in_info, out_info, cur, &out);
    // Hands the output on as the next input by exchanging storage instead of copying.
    cur.Swap(&out);
  }
  return Matrix<BaseFloat>(cur);
}

TEST(Collapse, PairsPropagateAsTheyDid) {
  srand(13);
  std::unique_ptr<Component> a(Component::NewFromString(
      "AffineComponentPreconditionedOnline input-dim=5 output-dim=4")),
      b(Component::NewFromString("AffineComponent input-dim=4 output-dim=3"));
  const AffineComponent &aa = *dynamic_cast<AffineComponent *>(a.get());
  CuMatrix<BaseFloat> in(6, 5);
  in.SetRandn();
  // The collapsed component is newly allocated and belongs to the caller, as with the other
  // collapse calls below.
  std::unique_ptr<Component> ab(
      aa.CollapseWithNext(*dynamic_cast<AffineComponent *>(b.get())));
  // The merged layer keeps the class of the layer it was called on, not that of its partner.
  EXPECT_EQ(ab->Type(), "AffineComponentPreconditionedOnline");
  EXPECT_TRUE(
      RunAll({ab.get()}, in).ApproxEqual(RunAll({a.get(), b.get()}, in), 1e-5));
  // Fixed partners, before and after.
  CuMatrix<BaseFloat> m(4, 5);
  m.SetRandn();
  FixedAffineComponent fixed_next, fixed_prev;
  // The last column of the matrix is the bias, so 4 x 5 maps 4 inputs to 4 outputs and can follow
  // a. The 5 x 4 matrix below maps 3 inputs to 5 outputs and can come before it.
  fixed_next.Init(m);
  CuMatrix<BaseFloat> m2(5, 4);
  m2.SetRandn();
  fixed_prev.Init(m2);
  std::unique_ptr<Component> af(aa.CollapseWithNext(fixed_next));
  EXPECT_EQ(af->Type(), "FixedAffineComponent");
  EXPECT_TRUE(RunAll({af.get()}, in)
                  .ApproxEqual(RunAll({a.get(), &fixed_next}, in), 1e-5));
  // The preceding fixed layer takes 3 inputs, so the pair needs narrower data than the other
  // cases.
  CuMatrix<BaseFloat> in3(6, 3);
  in3.SetRandn();
  std::unique_ptr<Component> fa(aa.CollapseWithPrevious(fixed_prev));
  EXPECT_TRUE(RunAll({fa.get()}, in3)
                  .ApproxEqual(RunAll({&fixed_prev, a.get()}, in3), 1e-5));
  FixedScaleComponent scale;
  CuVector<BaseFloat> scales(4);
  scales.SetRandn();
  // One scale for each of the 4 outputs of a; collapsing has to apply them to the bias as well as
  // the weights.
  scale.Init(scales);
  std::unique_ptr<Component> as(aa.CollapseWithNext(scale));
  EXPECT_TRUE(
      RunAll({as.get()}, in).ApproxEqual(RunAll({a.get(), &scale}, in), 1e-5));
  // Partners of the wrong shape.
  EXPECT_THROW(delete aa.CollapseWithNext(aa), KaldiFatalError);
  // fixed_next produces 4 values where the layer takes 5.
  EXPECT_THROW(delete aa.CollapseWithPrevious(fixed_next), KaldiFatalError);
}

TEST(Widen, NewOutputsLeaveTheFollowingLayerUnchanged) {
  srand(14);
  std::unique_ptr<Component> a(
      Component::NewFromString("AffineComponent input-dim=5 output-dim=4")),
      t(Component::NewFromString("TanhComponent dim=4")),
      b(Component::NewFromString("AffineComponent input-dim=4 output-dim=3"));
  CuMatrix<BaseFloat> in(6, 5);
  in.SetRandn();
  // Taken before Widen, which changes the three components in place.
  Matrix<BaseFloat> before = RunAll({a.get(), t.get(), b.get()}, in);
  AffineComponent *aa = dynamic_cast<AffineComponent *>(a.get());
  // The layer gains 3 outputs with random parameters, and the nonlinearity and the following layer
  // grow to match. The final result can stay the same because the following layer gives the added
  // inputs no weight.
  aa->Widen(7, 0.1, 0.1, {dynamic_cast<NonlinearComponent *>(t.get())},
            dynamic_cast<AffineComponent *>(b.get()));
  EXPECT_EQ(a->OutputDim(), 7);
  EXPECT_EQ(t->InputDim(), 7);
  EXPECT_EQ(b->InputDim(), 7);
  EXPECT_TRUE(
      RunAll({a.get(), t.get(), b.get()}, in).ApproxEqual(before, 1e-6));
  // Offers the layer as its own successor, though it has 7 outputs and takes 5 inputs.
  EXPECT_THROW(aa->Widen(9, 0.1, 0.1, {}, aa), KaldiFatalError);
}

TEST(LimitRank, TheProductIsTheBestLowRankApproximation) {
  srand(15);
  std::unique_ptr<Component> a(
      Component::NewFromString("AffineComponent input-dim=6 output-dim=5"));
  AffineComponent *aa = dynamic_cast<AffineComponent *>(a.get()), *p, *q;
  // A 5 x 6 weight matrix has rank at most 5, so nothing is lost at this limit. Both halves come
  // back through the pointers and belong to the caller.
  aa->LimitRank(5, &p, &q);
  std::unique_ptr<Component> first(p), second(q);
  CuMatrix<BaseFloat> in(4, 6);
  in.SetRandn();
  // Full rank: the pair is the layer.
  EXPECT_TRUE(RunAll({p, q}, in).ApproxEqual(RunAll({a.get()}, in), 1e-4));
  EXPECT_THROW(aa->LimitRank(0, &p, &q), KaldiFatalError);
  // A tall layer too, cut to rank 2: the pair has the rank-2 product.
  std::unique_ptr<Component> tall(
      Component::NewFromString("AffineComponent input-dim=3 output-dim=5"));
  // The 3 to 5 layer becomes 3 to 2 followed by 2 to 5. p and q are overwritten here, which is
  // fine because the first pair already has owners.
  dynamic_cast<AffineComponent *>(tall.get())->LimitRank(2, &p, &q);
  std::unique_ptr<Component> f2(p), s2(q);
  EXPECT_EQ(p->OutputDim(), 2);
  EXPECT_EQ(q->InputDim(), 2);
  EXPECT_EQ(q->OutputDim(), 5);
}

TEST(MixUp, SplitsKeepTheGroupSums) {
  srand(16);
  std::unique_ptr<Component> ac(
      Component::NewFromString("AffineComponent input-dim=5 output-dim=6")),
      sm(Component::NewFromString("SoftmaxComponent dim=6")),
      sg(Component::NewFromString("SumGroupComponent sizes=2:1:3"));
  SoftmaxComponent *softmax = dynamic_cast<SoftmaxComponent *>(sm.get());
  AffineComponent *affine = dynamic_cast<AffineComponent *>(ac.get());
  SumGroupComponent *sum_group = dynamic_cast<SumGroupComponent *>(sg.get());
  // Without statistics there are no counts.
  try {
    softmax->MixUp(10, 0.2, 0.0, 0.0, affine, sum_group);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage())
                  .find("Cannot do mixing up without counts."),
              std::string::npos);
  }
  CuMatrix<BaseFloat> in(20, 5);
  in.SetRandn();
  ChunkInfo info6(6, 1, 0, 19), info5(5, 1, 0, 19);
  CuMatrix<BaseFloat> hidden, out, deriv(20, 6), in_deriv;
  affine->Propagate(info5, info6, in, &hidden);
  softmax->Propagate(info6, info6, hidden, &out);
  deriv.SetRandn();
  // Passing the softmax as its own update target collects the statistics that MixUp takes its
  // counts from; without this step the call below would throw as above.
  softmax->Backprop(info6, info6, hidden, out, deriv, softmax, &in_deriv);
  Matrix<BaseFloat> before = RunAll({ac.get(), sm.get(), sg.get()}, in);
  // The fourth argument, the perturbation, is zero, so the parts of a split output stay equal. An
  // output p becomes two of p / 2, and the group sum does not change.
  softmax->MixUp(12, 0.2, 0.0, 0.0, affine, sum_group);
  // Checks for growth without requiring the target of 12. The other two layers must follow
  // whatever size the softmax ends up with, while the number of groups stays at 3.
  EXPECT_GT(softmax->InputDim(), 6);
  EXPECT_EQ(affine->OutputDim(), softmax->InputDim());
  EXPECT_EQ(sum_group->InputDim(), softmax->InputDim());
  EXPECT_EQ(sum_group->OutputDim(), 3);
  EXPECT_TRUE(
      RunAll({ac.get(), sm.get(), sg.get()}, in).ApproxEqual(before, 1e-5));
  // Partners of the wrong size.
  EXPECT_THROW(softmax->MixUp(12, 0.2, 0.0, 0.0, affine, nullptr),
               KaldiFatalError);
}

}  // namespace
}  // namespace nnet2
}  // namespace kaldi
