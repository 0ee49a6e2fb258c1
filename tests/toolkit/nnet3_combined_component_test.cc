// The older convolution and max-pooling components and the LSTM and GRU
// nonlinearities: the toolkit's text and binary forms read and written
// back byte for byte, Propagate against the layers' equations written out
// element by element (in double precision), Info, refused forms and new
// components that are defined before anything is read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet3-component-test-util.h"
#include "nnet3/nnet-combined-component.h"
#include "nnet3/nnet-component-itf.h"

namespace kaldi {
namespace nnet3 {
namespace {

using testing_util::ExpectEditRefused;
using testing_util::Input;
using testing_util::ReadBack;

// Checks recurrent nonlinearities, convolution and max pooling against independent reference
// formulas. A test typically reads a component's text through ReadBack, builds a deterministic
// input with Input, and hands CheckPropagate a lambda that computes one output element from that
// same input in double. The lambdas capture the input by reference and spell out its column
// layout, so they show how each component orders its input and output. The LSTM and projected GRU
// texts at file level are shared with the refusal test, which edits them by exact substring, so a
// change of spacing there can break those edits.
double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Propagates `in` and compares with `expect(row, col)` of the same input.
void CheckPropagate(const Component &comp, const Matrix<BaseFloat> &in,
                    const std::function<double(int32, int32)> &expect) {
  // The output is given its full size before Propagate fills it, and `expect` is then asked for
  // each row and column. The tolerance is absolute and leaves room for the single precision of the
  // component against the double of the formula.
  CuMatrix<BaseFloat> cin(in), out(in.NumRows(), comp.OutputDim());
  comp.Propagate(cin, &out);
  for (int32 r = 0; r < out.NumRows(); r++)
    for (int32 c = 0; c < out.NumCols(); c++)
      EXPECT_NEAR(out.Mat()(r, c), expect(r, c), 1e-5)
          << comp.Type() << " row " << r << " column " << c;
}

// The spacing matters, since ReadBack compares the written text with this one exactly. Two columns
// mean a cell dimension of 2. <Params> has three rows, the weights from the cell to the i, f and o
// gates; the averages have five rows, one for each nonlinearity. <SelfRepairConfig> holds five
// thresholds followed by five scales.
const char kLstm[] =
    "<LstmNonlinearityComponent> <LearningRate> 0.001 <Params>  [\n"
    "  0.5 -0.25 \n  0.75 1 \n  -1.5 0.125 ]\n"
    "<ValueAvg>  [\n  0.5 0.25 \n  0.5 0.5 \n  0 0.25 \n  0.5 0.75 \n"
    "  -0.25 0 ]\n"
    "<DerivAvg>  [\n  0.25 0.125 \n  0.25 0.25 \n  1 0.5 \n  0.25 0.125 \n"
    "  0.5 1 ]\n"
    "<SelfRepairConfig>  [ 0.05 0.05 0.2 0.05 0.2 1e-05 1e-05 1e-05 1e-05 "
    "1e-05 ]\n"
    "<SelfRepairProb>  [ 0 0.125 0 0.5 0 ]\n"
    "<Count> 4 </LstmNonlinearityComponent> ";

TEST(Nnet3CombinedComponents, LstmNonlinearity) {
  std::unique_ptr<Component> comp = ReadBack(kLstm);
  // The input has five blocks of C = 2 columns and the output two, giving 10 and 4; the parameters
  // are the 3 x 2 weights.
  ASSERT_EQ(comp->InputDim(), 10);
  ASSERT_EQ(comp->OutputDim(), 4);
  EXPECT_EQ(comp->NumParameters(), 6);
  const double w[3][2] = {{0.5, -0.25}, {0.75, 1}, {-1.5, 0.125}};
  Matrix<BaseFloat> in = Input(5, 10);
  const int32 C = 2;
  // Input blocks are, in order, the i, f, c and o parts and the previous cell. The first C output
  // columns are the new cell c_t, the rest the gated output. The o gate looks at the new c_t, the
  // other two at c_prev, so c_t must be computed before o_t. For row 0, column 0: in(0, 0) =
  // -1.6875 and c_prev = in(0, 8) = -0.1875, so i_t is the sigmoid of -1.6875 + 0.5 * -0.1875 =
  // -1.78125.
  auto expect = [&](int32 r, int32 col) {
    int32 c = col % C;
    double c_prev = in(r, 4 * C + c),
           i_t = Sigmoid(in(r, c) + w[0][c] * c_prev),
           f_t = Sigmoid(in(r, C + c) + w[1][c] * c_prev),
           c_t = f_t * c_prev + i_t * std::tanh(in(r, 2 * C + c)),
           o_t = Sigmoid(in(r, 3 * C + c) + w[2][c] * c_t);
    return col < C ? c_t : o_t * std::tanh(c_t);
  };
  CheckPropagate(*comp, in, expect);
  const std::string info = comp->Info();
  // 105 is the length of the expected string, so a change to that text needs a new number here.
  EXPECT_EQ(info.substr(0, 105),
            "LstmNonlinearityComponent, input-dim=10, output-dim=4, "
            "learning-rate=0.001, cell-dim=2, use-dropout=false");
  // Each rms covers one row of <Params>: for the first, sqrt((0.25 + 0.0625) / 2) = 0.3953. The
  // averages appear as they stand in the text, not divided by the count of 4 again; 0.125 prints
  // as 0.12.
  EXPECT_NE(info.find(", w_ic-rms=0.3953, w_fc-rms=0.8839, "
                      "w_oc-rms=1.064, count=4, i_t_sigmoid={ "
                      "self-repair-lower-threshold=0.05, "
                      "self-repair-scale=1e-05, self-repaired-proportion=0, "
                      "value-avg=[ 0.50 0.25 ], deriv-avg=[ 0.25 0.12 ] }"),
            std::string::npos)
      << info;
  // The proportion 0.5 is the fourth entry of <SelfRepairProb>, which belongs to the o gate.
  EXPECT_NE(info.find("o_t_sigmoid={ self-repair-lower-threshold=0.05, "
                      "self-repair-scale=1e-05, "
                      "self-repaired-proportion=0.5,"),
            std::string::npos)
      << info;
}

TEST(Nnet3CombinedComponents, LstmNonlinearityWithDropoutScales) {
  std::string text = kLstm;
  // Replacing zero characters inserts the flag just before <Count>, the place where the component
  // writes it, so that ReadBack still finds equal text.
  text.replace(text.find("<Count>"), 0, "<UseDropout> T ");
  std::unique_ptr<Component> comp = ReadBack(text);
  ASSERT_EQ(comp->InputDim(), 13);
  EXPECT_NE(comp->Info().find("use-dropout=true"), std::string::npos);
  const double w[3][2] = {{0.5, -0.25}, {0.75, 1}, {-1.5, 0.125}};
  Matrix<BaseFloat> in = Input(4, 13);
  const int32 C = 2;
  // Dropout adds three columns at the end, 10 to 12, each holding one scale for the whole row and
  // not one per cell. The i and f scales act inside c_t, so the o gate sees the scaled cell; the o
  // scale acts on the output half only.
  auto expect = [&](int32 r, int32 col) {
    int32 c = col % C;
    double is = in(r, 10), fs = in(r, 11), os = in(r, 12),
           c_prev = in(r, 4 * C + c),
           i_t = Sigmoid(in(r, c) + w[0][c] * c_prev),
           f_t = Sigmoid(in(r, C + c) + w[1][c] * c_prev),
           c_t = f_t * fs * c_prev + i_t * is * std::tanh(in(r, 2 * C + c)),
           o_t = Sigmoid(in(r, 3 * C + c) + w[2][c] * c_t);
    return col < C ? c_t : o_t * os * std::tanh(c_t);
  };
  CheckPropagate(*comp, in, expect);
}

// <w_h> has one row per cell and one column per recurrent dimension, here 3 x 2. <SelfRepairTotal>
// is a sum over cells and frames: 3 / (2 * 3) gives the proportion 0.5 that Info reports.
const char kGruProjected[] =
    "<GruNonlinearityComponent> <LearningRate> 0.002 <CellDim> 3 "
    "<RecurrentDim> 2 <w_h>  [\n  0.5 -1 \n  0.25 0.75 \n  -0.5 2 ]\n"
    "<ValueAvg>  [ 0.25 0.5 -0.25 ]\n<DerivAvg>  [ 0.5 0.75 1 ]\n"
    "<SelfRepairTotal> 3 <Count> 2 <SelfRepairThreshold> 0.2 "
    "<SelfRepairScale> 1e-05 <Alpha> 4 <RankInOut> 20 80 <UpdatePeriod> 4 "
    "</GruNonlinearityComponent> ";

TEST(Nnet3CombinedComponents, GruNonlinearity) {
  // Projected (R = 2 < C = 3) and plain (R = C = 2).
  const std::string plain =
      "<GruNonlinearityComponent> <LearningRate> 0.002 <CellDim> 2 "
      "<RecurrentDim> 2 <w_h>  [\n  0.5 -1 \n  0.25 0.75 ]\n"
      "<ValueAvg>  [ 0 0 ]\n<DerivAvg>  [ 0 0 ]\n"
      "<SelfRepairTotal> 0 <Count> 0 <SelfRepairThreshold> 0.2 "
      "<SelfRepairScale> 1e-05 <Alpha> 4 <RankInOut> 20 80 <UpdatePeriod> 4 "
      "</GruNonlinearityComponent> ";
  // The plain form uses just the first two rows, which equal its own <w_h>, so one table serves
  // both texts.
  const double w[3][2] = {{0.5, -1}, {0.25, 0.75}, {-0.5, 2}};
  for (const std::string &text : {std::string(kGruProjected), plain}) {
    std::unique_ptr<Component> comp = ReadBack(text);
    int32 C = text == plain ? 2 : 3, R = 2;
    // With C = 3 and R = 2 the blocks add up to 3 + 2 + 3 + 3 + 2 = 13 columns. When C equals R
    // there is no separate s_{t-1} block and the input has 4 * 2 = 8 columns.
    ASSERT_EQ(comp->InputDim(), C == R ? 4 * C : 3 * C + 2 * R);
    ASSERT_EQ(comp->OutputDim(), 2 * C);
    Matrix<BaseFloat> in = Input(6, comp->InputDim());
    auto expect = [&](int32 r, int32 col) {
      int32 c = col % C;
      // z_t, r_t, hpart_t, c_{t-1} and s_{t-1} (the last R columns).
      double h = in(r, C + R + c);
      // Counting s_{t-1} from the end works for both forms: in the plain one the last two columns,
      // 6 and 7, are also c_{t-1}. In the projected form, cell 0 adds 0.5 * in(r, 3) * in(r, 11) -
      // 1 * in(r, 4) * in(r, 12) to column 5.
      for (int32 j = 0; j < R; j++)
        h += w[c][j] * in(r, C + j) * in(r, in.NumCols() - R + j);
      h = std::tanh(h);
      double z = in(r, c), c_prev = in(r, 2 * C + R + c);
      // The first half of the output is the candidate h, the second the new cell. A z of 1 would
      // keep the previous cell and a z of 0 would take h alone.
      return col < C ? h : (1 - z) * h + z * c_prev;
    };
    CheckPropagate(*comp, in, expect);
  }
  std::unique_ptr<Component> comp = ReadBack(kGruProjected);
  EXPECT_EQ(comp->Info(),
            "GruNonlinearityComponent, input-dim=13, output-dim=6, "
            "learning-rate=0.002, cell-dim=3, recurrent-dim=2, "
            "w_h-rms=1.01, self-repair-threshold=0.2, "
            "self-repair-scale=1e-05, count=2, self-repaired-proportion=0.5, "
            "value-avg=[ 0.25 0.50 -0.25 ], deriv-avg=[ 0.50 0.75 1.0 ], "
            "alpha=4, rank-in=20, rank-out=80, update-period=4");
}

TEST(Nnet3CombinedComponents, OutputGruNonlinearity) {
  const std::string text =
      "<OutputGruNonlinearityComponent> <LearningRate> 0.001 <CellDim> 2 "
      "<w_h>  [ 0.5 -1.5 ]\n<ValueAvg>  [ 0 0 ]\n<DerivAvg>  [ 0 0 ]\n"
      "<SelfRepairTotal> 0 <Count> 0 <SelfRepairThreshold> 0.2 "
      "<SelfRepairScale> 1e-05 <Alpha> 4 <Rank> 8 <UpdatePeriod> 10 "
      "</OutputGruNonlinearityComponent> ";
  std::unique_ptr<Component> comp = ReadBack(text);
  ASSERT_EQ(comp->InputDim(), 6);
  ASSERT_EQ(comp->OutputDim(), 4);
  const double w[2] = {0.5, -1.5};
  Matrix<BaseFloat> in = Input(5, 6);
  // Here the recurrent weight is a vector applied cell by cell, and there is no reset gate. The
  // three input blocks of two columns are z, the h part and the previous cell.
  auto expect = [&](int32 r, int32 col) {
    int32 c = col % 2;
    double z = in(r, c), c_prev = in(r, 4 + c),
           h = std::tanh(in(r, 2 + c) + w[c] * c_prev);
    return col < 2 ? h : (1 - z) * h + z * c_prev;
  };
  CheckPropagate(*comp, in, expect);
  // With a count of 0, Info leaves out the count, the self-repaired proportion and the averages,
  // unlike the projected GRU text above, whose count is 2.
  EXPECT_EQ(comp->Info(),
            "OutputGruNonlinearityComponent, input-dim=6, output-dim=4, "
            "learning-rate=0.001, cell-dim=2, w_h-rms=1.118, "
            "self-repair-threshold=0.2, self-repair-scale=1e-05, alpha=4, "
            "rank=8, update-period=10");
}

// The older convolution: filters of 2 x 2 x 2 over a 3 x 4 x 2 input,
// stepped by 1 along x and 2 along y, in both vectorisations.
TEST(Nnet3CombinedComponents, Convolution) {
  const int32 X = 3, Y = 4, Z = 2, FX = 2, FY = 2, SX = 1, SY = 2, F = 2;
  for (int32 vectorization : {0, 1}) {
    std::ostringstream text;
    text << "<ConvolutionComponent> <LearningRate> 0.001 <InputXDim> 3 "
         << "<InputYDim> 4 <InputZDim> 2 <FiltXDim> 2 <FiltYDim> 2 "
         << "<FiltXStep> 1 <FiltYStep> 2 <InputVectorization> " << vectorization
         << " <FilterParams>  [\n";
    Matrix<BaseFloat> filters(F, FX * FY * Z);
    for (int32 f = 0; f < F; f++) {
      text << " ";
      for (int32 k = 0; k < FX * FY * Z; k++) {
        // The values are multiples of 0.5 from -1.5 to 1.5, exact in binary and short in decimal,
        // so they print and read back without loss. For f = 1, k = 2: 11 % 7 = 4, which gives 0.5.
        filters(f, k) = ((f * 5 + k * 3) % 7 - 3) * 0.5;
        text << " " << filters(f, k);
      }
      // Row ends follow the matrix text format, with a space before each newline and the bracket
      // after the last row, as ReadBack needs the same characters.
      text << (f + 1 < F ? " \n" : " ]\n");
    }
    text << "<BiasParams>  [ 0.5 -1 ]\n<IsGradient> F "
         << "</ConvolutionComponent> ";
    std::unique_ptr<Component> comp = ReadBack(text.str());
    ASSERT_EQ(comp->InputDim(), X * Y * Z);
    // Positions along x are (3 - 2) / 1 + 1 = 2 and along y (4 - 2) / 2 + 1 = 2, so two filters
    // give 8 outputs.
    const int32 NX = 2, NY = 2;
    ASSERT_EQ(comp->OutputDim(), NX * NY * F);
    Matrix<BaseFloat> in = Input(4, X * Y * Z);
    // Vectorization 1 runs z fastest and 0 runs y fastest; x is slowest in both. The element x =
    // 1, y = 2, z = 1 is column (1 * 4 + 2) * 2 + 1 = 13 in the first and (1 * 2 + 1) * 4 + 2 = 14
    // in the second.
    auto at = [&](int32 r, int32 x, int32 y, int32 z) {
      return vectorization == 1 ? in(r, (x * Y + y) * Z + z)
                                : in(r, (x * Z + z) * Y + y);
    };
    // Filters vary fastest in the output, then the y position, then x: column 5 is filter 1 at xs
    // = 1, ys = 0. The filter weights keep z fastest whichever input order is chosen, so only `at`
    // depends on the vectorization. The sum starts from the filter's bias.
    auto expect = [&](int32 r, int32 col) {
      int32 f = col % F, patch = col / F, xs = patch / NY, ys = patch % NY;
      double sum = f == 0 ? 0.5 : -1;
      for (int32 x = 0; x < FX; x++)
        for (int32 y = 0; y < FY; y++)
          for (int32 z = 0; z < Z; z++)
            sum += filters(f, (x * FY + y) * Z + z) *
                   at(r, xs * SX + x, ys * SY + y, z);
      return sum;
    };
    CheckPropagate(*comp, in, expect);
    const std::string prefix =
        "ConvolutionComponent, input-dim=24, output-dim=8, "
        "learning-rate=0.001, input-x-dim=3, input-y-dim=4, input-z-dim=2, "
        "filt-x-dim=2, filt-y-dim=2, filt-x-step=1, filt-y-step=2, "
        "input-vectorization=" +
        std::to_string(vectorization) + ", num-filters=2, filter-params-rms=";
    EXPECT_EQ(comp->Info().substr(0, prefix.size()), prefix);
    EXPECT_NE(comp->Info().find(", bias-params-{mean,stddev}=-0.25,0.75"),
              std::string::npos)
        << comp->Info();
  }
}

// Pools of 2 x 3 x 1 stepped by 2, 3, 1 over a 4 x 3 x 2 input; the first
// form is binary, as the toolkit writes it.
TEST(Nnet3CombinedComponents, Maxpooling) {
  std::string bin = "<MaxpoolingComponent> ";
  const std::pair<const char *, int32> fields[] = {
      {"<InputXDim> ", 4}, {"<InputYDim> ", 3}, {"<InputZDim> ", 2},
      {"<PoolXSize> ", 2}, {"<PoolYSize> ", 3}, {"<PoolZSize> ", 1},
      {"<PoolXStep> ", 2}, {"<PoolYStep> ", 3}, {"<PoolZStep> ", 1}};
  for (const auto &f : fields) {
    bin += f.first;
    // In binary each integer is a size byte of 4 and then four bytes, lowest first, so the value 4
    // becomes 04 04 00 00 00. The shift count is 8 * b, as the product binds before the shift.
    bin += '\4';
    for (int32 b = 0; b < 4; b++) bin += static_cast<char>(f.second >> 8 * b);
  }
  bin += "</MaxpoolingComponent> ";
  std::istringstream is(bin);
  std::unique_ptr<Component> comp(Component::ReadNew(is, true));
  std::ostringstream os;
  comp->Write(os, true);
  EXPECT_EQ(os.str(), bin);
  std::ostringstream text;
  comp->Write(text, false);
  EXPECT_EQ(text.str(),
            "<MaxpoolingComponent> <InputXDim> 4 <InputYDim> 3 <InputZDim> 2 "
            "<PoolXSize> 2 <PoolYSize> 3 <PoolZSize> 1 <PoolXStep> 2 "
            "<PoolYStep> 3 <PoolZStep> 1 </MaxpoolingComponent> ");
  ReadBack(text.str());
  ASSERT_EQ(comp->InputDim(), 24);
  // There are 2 pools along x, 1 along y and 2 along z.
  ASSERT_EQ(comp->OutputDim(), 4);
  EXPECT_EQ(comp->Info(),
            "MaxpoolingComponent, input-x-dim=4, input-y-dim=3, "
            "input-z-dim=2, pool-x-size=2, pool-y-size=3, pool-z-size=1, "
            "pool-x-step=2, pool-y-step=3, pool-z-step=1");
  Matrix<BaseFloat> in = Input(5, 24);
  // z varies fastest in both input and output. Output column 3 is px = 1, pz = 1 and takes the
  // largest of input columns 13, 15, 17, 19, 21 and 23. The start value lies far below the inputs,
  // which are at least -2.
  auto expect = [&](int32 r, int32 col) {
    int32 px = col / 2, pz = col % 2;
    double m = -1e30;
    for (int32 x = 0; x < 2; x++)
      for (int32 y = 0; y < 3; y++)
        m = std::max<double>(m, in(r, ((px * 2 + x) * 3 + y) * 2 + pz));
    return m;
  };
  CheckPropagate(*comp, in, expect);
}

TEST(Nnet3CombinedComponents, NewComponentsAreDefined) {
  const char *types[] = {"ConvolutionComponent", "MaxpoolingComponent",
                         "LstmNonlinearityComponent",
                         "GruNonlinearityComponent",
                         "OutputGruNonlinearityComponent"};
  // Each type is created by name without reading anything, so Info, the dimensions and Copy depend
  // on what the constructor set.
  for (const char *type : types) {
    std::unique_ptr<Component> c(Component::NewComponentOfType(type));
    ASSERT_TRUE(c != NULL) << type;
    EXPECT_EQ(c->Type(), type);
    EXPECT_EQ(c->Info().substr(0, c->Type().size()), type);
    EXPECT_EQ(c->OutputDim(), 0) << type;
    // Nothing to propagate through yet.
    CuMatrix<BaseFloat> in, out;
    EXPECT_THROW(c->Propagate(in, &out), KaldiFatalError) << type;
    std::unique_ptr<Component> copy(c->Copy());
    EXPECT_EQ(copy->Info(), c->Info());
  }
  std::unique_ptr<Component> gru(
      Component::NewComponentOfType("GruNonlinearityComponent"));
  const std::string info = gru->Info();
  // The prefix stops before the value of w_h-rms, so the rms of an empty matrix is left open; the
  // fields behind it are looked up separately.
  const std::string prefix =
      "GruNonlinearityComponent, input-dim=0, output-dim=0, "
      "learning-rate=0.001, cell-dim=0, recurrent-dim=0, w_h-rms=";
  EXPECT_EQ(info.substr(0, prefix.size()), prefix);
  EXPECT_NE(info.find(", self-repair-threshold=0.2, self-repair-scale=1e-05, "
                      "alpha=4, rank-in=40, rank-out=40, update-period=1"),
            std::string::npos)
      << info;
}

// Edits of valid forms that must be refused, leaving the component as it
// was.
TEST(Nnet3CombinedComponents, RefusedForms) {
  // The edit holds plain pointers, so the strings passed through c_str() have to outlive the
  // table. `from` must occur in `base`, and only its first occurrence is replaced.
  struct Edit {
    const char *base, *from, *to;
  };
  // This form has no <IsGradient> part; it serves as input and is not compared with written text.
  // The edits below include a filter of 4 along an input of 3, a second bias for the single
  // filter, and three weights where 2 * 2 * 1 = 4 are needed. Dimensions of 65536 x 65536 multiply
  // to 2^32, beyond int32.
  const std::string conv =
      "<ConvolutionComponent> <LearningRate> 0.001 <InputXDim> 3 "
      "<InputYDim> 4 <InputZDim> 1 <FiltXDim> 2 <FiltYDim> 2 <FiltXStep> 1 "
      "<FiltYStep> 2 <InputVectorization> 1 <FilterParams>  [\n"
      "  1 2 3 4 ]\n<BiasParams>  [ 0.5 ]\n</ConvolutionComponent> ";
  // Pools must fit the input and cover it in whole steps. Along x, (4 - 2) / 2 is whole, while a
  // step of 3 leaves 2 / 3 and an input of 5 leaves 3 / 2; a pool of 5 is wider than the input.
  const std::string pool =
      "<MaxpoolingComponent> <InputXDim> 4 <InputYDim> 3 <InputZDim> 2 "
      "<PoolXSize> 2 <PoolYSize> 3 <PoolZSize> 1 <PoolXStep> 2 "
      "<PoolYStep> 3 <PoolZStep> 1 </MaxpoolingComponent> ";
  const std::string ogru =
      "<OutputGruNonlinearityComponent> <LearningRate> 0.001 <CellDim> 2 "
      "<w_h>  [ 0.5 -1.5 ]\n<ValueAvg>  [ 0 0 ]\n<DerivAvg>  [ 0 0 ]\n"
      "<SelfRepairTotal> 0 <Count> 0 <SelfRepairThreshold> 0.2 "
      "<SelfRepairScale> 1e-05 <Alpha> 4 <Rank> 8 <UpdatePeriod> 10 "
      "</OutputGruNonlinearityComponent> ";
  // The LSTM edits remove a row or single entries, or rename or drop a tag. The GRU ones make a
  // dimension disagree with the matrices, such as a recurrent dimension of 4 above the cell
  // dimension of 3, or give a setting out of range, including a scale that is not a number.
  const Edit edits[] = {
      {kLstm, "<Params>  [\n  0.5 -0.25 \n", "<Params>  [\n"},
      {kLstm, "  -0.25 0 ]\n<DerivAvg>", " ]\n<DerivAvg>"},
      {kLstm, "1e-05 ]\n<SelfRepairProb>", "]\n<SelfRepairProb>"},
      {kLstm, "[ 0 0.125 0 0.5 0 ]", "[ 0 0.125 0 0.5 ]"},
      {kLstm, "<Count> 4", "<Cnt> 4"},
      {kLstm, "<LearningRate> 0.001 ", ""},
      {kGruProjected, "<RecurrentDim> 2", "<RecurrentDim> 4"},
      {kGruProjected, "<CellDim> 3", "<CellDim> 0"},
      {kGruProjected, "<DerivAvg>  [ 0.5 0.75 1 ]", "<DerivAvg>  [ 0.5 ]"},
      {kGruProjected, "<RankInOut> 20 80", "<RankInOut> 0 80"},
      {kGruProjected, "<UpdatePeriod> 4", "<UpdatePeriod> -4"},
      {kGruProjected, "<Alpha> 4", "<Alpha> -1"},
      {kGruProjected, "<SelfRepairScale> 1e-05", "<SelfRepairScale> nan"},
      {ogru.c_str(), "<CellDim> 2", "<CellDim> 3"},
      {ogru.c_str(), "<Rank> 8", "<Rank> 0"},
      {conv.c_str(), "<FiltXStep> 1", "<FiltXStep> 0"},
      {conv.c_str(), "<FiltXDim> 2", "<FiltXDim> 4"},
      {conv.c_str(), "<InputVectorization> 1", "<InputVectorization> 2"},
      {conv.c_str(), "<BiasParams>  [ 0.5 ]", "<BiasParams>  [ 0.5 1 ]"},
      {conv.c_str(), "  1 2 3 4 ]", "  1 2 3 ]"},
      {conv.c_str(), "<InputXDim> 3 <InputYDim> 4 <InputZDim> 1",
       "<InputXDim> 65536 <InputYDim> 65536 <InputZDim> 1"},
      {pool.c_str(), "<PoolXStep> 2", "<PoolXStep> 0"},
      {pool.c_str(), "<PoolXSize> 2", "<PoolXSize> 5"},
      {pool.c_str(), "<PoolXStep> 2", "<PoolXStep> 3"},
      {pool.c_str(), "<InputXDim> 4", "<InputXDim> 5"},
      {pool.c_str(), "<InputXDim> 4 <InputYDim> 3",
       "<InputXDim> 65536 <InputYDim> 65536"},
  };
  // A failed ASSERT inside the helper returns from the helper alone, so the remaining edits still
  // run.
  for (const Edit &e : edits) ExpectEditRefused(e.base, e.from, e.to);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
