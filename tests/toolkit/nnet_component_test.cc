// nnet1 components one by one: the text and binary forms of every class,
// the forward passes against plain formulas, input derivatives and
// parameter gradients against finite differences, the refusals of damaged
// configurations and files, and the losses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet/nnet-activation.h"
#include "nnet/nnet-affine-transform.h"
#include "nnet/nnet-average-pooling-component.h"
#include "nnet/nnet-blstm-projected.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-convolutional-component.h"
#include "nnet/nnet-frame-pooling-component.h"
#include "nnet/nnet-kl-hmm.h"
#include "nnet/nnet-linear-transform.h"
#include "nnet/nnet-loss.h"
#include "nnet/nnet-lstm-projected.h"
#include "nnet/nnet-max-pooling-component.h"
#include "nnet/nnet-nnet.h"
#include "nnet/nnet-parallel-component.h"
#include "nnet/nnet-parametric-relu.h"
#include "nnet/nnet-rbm.h"
#include "nnet/nnet-recurrent.h"
#include "nnet/nnet-sentence-averaging-component.h"
#include "nnet/nnet-various.h"

namespace kaldi {
namespace nnet1 {
namespace {

// Runs f and hands back the text of the KaldiFatalError it raises. If f returns normally, the test
// is marked failed and an empty string comes back, so a caller that searches for a phrase, or
// compares with "", fails as well. Other exception types are not caught here and reach gtest.
std::string FatalMessage(const std::function<void()> &f) {
  try {
    f();
  } catch (const KaldiFatalError &e) {
    return e.KaldiMessage();
  }
  ADD_FAILURE() << "no KaldiFatalError";
  return "";
}

std::string TempPath(const std::string &name) {
  const char *dir = getenv("TMPDIR");
  // The process id in the name keeps test processes that run at the same time from writing over
  // each other's files. Within one process the same name gives the same path, so a second write
  // replaces the first.
  return std::string(dir ? dir : "/tmp") + "/nnet_component_test_" +
         std::to_string(getpid()) + "_" + name;
}

std::string WriteTempFile(const std::string &name, const std::string &content) {
  std::string path = TempPath(name);
  // The stream is closed, and its buffer flushed, when it goes out of scope on return, so the file
  // is complete by the time a caller opens the returned path.
  std::ofstream os(path);
  os << content;
  return path;
}

CuMatrix<BaseFloat> RandMat(int32 rows, int32 cols, BaseFloat scale = 1.0) {
  CuMatrix<BaseFloat> m(rows, cols);
  m.SetRandn();
  m.Scale(scale);
  return m;
}

// A prototype line as Nnet::Init hands it over (with its newline).
Component *InitLine(const std::string &line) {
  // The caller owns the returned component and has to delete it or put it in a unique_ptr.
  return Component::Init(line + "\n");
}

std::string Serialise(const Component &c, bool binary) {
  std::ostringstream os;
  // In binary mode this puts the two-byte Kaldi header in front of the component's own bytes.
  // Deserialise has to step over it, so the two functions must change together.
  InitKaldiOutputStream(os, binary);
  c.Write(os, binary);
  return os.str();
}

std::unique_ptr<Component> Deserialise(const std::string &s, bool binary) {
  std::istringstream is(s);
  // Component::Read expects to start at the component's marker, so the two header bytes written by
  // InitKaldiOutputStream are skipped. The text form has no header and is read from the start.
  if (binary) is.seekg(2);
  return std::unique_ptr<Component>(Component::Read(is, binary));
}

// Prototype lines of every class, with files for the nested networks.
std::vector<std::string> PrototypeLines() {
  // This prototype has no <NnetProto> wrapper while the tanh one below has it, so both layouts of
  // a nested prototype file get parsed. Their sizes add up to those of the ParallelComponent line:
  // 3 + 2 = 5 inputs and 2 + 4 = 6 outputs.
  std::string affine_proto = WriteTempFile(
      "affine.proto",
      "<AffineTransform> <InputDim> 3 <OutputDim> 2 <ParamStddev> 0.5\n");
  std::string tanh_proto = WriteTempFile(
      "tanh.proto",
      "<NnetProto>\n<AffineTransform> <InputDim> 2 <OutputDim> 4\n"
      "<Tanh> <InputDim> 4 <OutputDim> 4\n</NnetProto>\n");
  std::string selector_proto =
      WriteTempFile("selector.proto",
                    "<AffineTransform> <InputDim> 2 <OutputDim> 3\n"
                    "<Softmax> <InputDim> 3 <OutputDim> 3\n");
  // The dimensions in each line have to agree with its options, or Init refuses it. The max
  // pooling line, for example, has 12 / 2 = 6 blocks, so pools of 2 at step 1 start at 5 places,
  // and 5 pools of 2 columns give the 10 outputs. The splice line has 3 offsets of 3 columns,
  // hence 9. The number of entries is repeated as the range bound where PrototypeTest is
  // instantiated.
  return {
      "<AffineTransform> <InputDim> 5 <OutputDim> 4 <ParamStddev> 0.3 "
      "<BiasMean> 0.1 <BiasRange> 0.4 <MaxNorm> 2.0",
      "<LinearTransform> <InputDim> 5 <OutputDim> 4 <ParamStddev> 0.3",
      "<ConvolutionalComponent> <InputDim> 24 <OutputDim> 12 <PatchDim> 4 "
      "<PatchStep> 2 <PatchStride> 8",
      "<LstmProjected> <InputDim> 5 <OutputDim> 3 <CellDim> 4",
      "<BlstmProjected> <InputDim> 5 <OutputDim> 6 <CellDim> 4",
      "<RecurrentComponent> <InputDim> 5 <OutputDim> 4 <ParamScale> 0.3",
      "<Softmax> <InputDim> 4 <OutputDim> 4",
      "<HiddenSoftmax> <InputDim> 4 <OutputDim> 4",
      "<BlockSoftmax> <InputDim> 5 <OutputDim> 5 <BlockDims> 2,3",
      "<Sigmoid> <InputDim> 4 <OutputDim> 4",
      "<Tanh> <InputDim> 4 <OutputDim> 4",
      "<ParametricRelu> <InputDim> 4 <OutputDim> 4 <Alpha> 1.5 <Beta> 0.25",
      "<Dropout> <InputDim> 4 <OutputDim> 4 <DropoutRate> 0.2",
      "<LengthNormComponent> <InputDim> 4 <OutputDim> 4",
      "<Rbm> <InputDim> 5 <OutputDim> 4 <VisibleType> gauss <HiddenType> bern",
      "<Splice> <InputDim> 3 <OutputDim> 9 <BuildVector> -1:1 </BuildVector>",
      "<Copy> <InputDim> 4 <OutputDim> 3 <BuildVector> 1 3 4 </BuildVector>",
      "<AddShift> <InputDim> 4 <OutputDim> 4 <InitParam> 0.5",
      "<Rescale> <InputDim> 4 <OutputDim> 4 <InitParam> 2.0",
      "<KlHmm> <InputDim> 4 <OutputDim> 3",
      "<AveragePoolingComponent> <InputDim> 12 <OutputDim> 6 <PoolSize> 2 "
      "<PoolStep> 2 <PoolStride> 2",
      "<MaxPoolingComponent> <InputDim> 12 <OutputDim> 10 <PoolSize> 2 "
      "<PoolStep> 1 <PoolStride> 2",
      "<FramePoolingComponent> <InputDim> 15 <OutputDim> 6 <FeatureDim> 3 "
      "<CentralOffset> [ -1 1 ] <PoolSize> [ 2 2 ]",
      "<SimpleSentenceAveragingComponent> <InputDim> 4 <OutputDim> 4 "
      "<GradientBoost> 1",
      "<SentenceAveragingComponent> <InputDim> 2 <OutputDim> 6 "
      "<NestedNnetProto> " +
          tanh_proto,
      "<ParallelComponent> <InputDim> 5 <OutputDim> 6 <NestedNnetProto> " +
          affine_proto + " " + tanh_proto + " </NestedNnetProto>",
      "<MultiBasisComponent> <InputDim> 5 <OutputDim> 3 <SelectorProto> " +
          selector_proto,
  };
}

// The parameter is an index into PrototypeLines() and not the line itself, so the nested prototype
// files are written when a case runs and not while gtest registers the suite.
class PrototypeTest : public ::testing::TestWithParam<int> {};

// Init, then Write, Read and Write again give the same bytes in both forms,
// and the copy computes what the original does.
TEST_P(PrototypeTest, RoundTripsInBothForms) {
  // Builds the whole list again for each case, which also writes the prototype files again with
  // the same content. The vector index is not checked, so the parameter must stay below the number
  // of lines.
  std::string line = PrototypeLines()[GetParam()];
  // Init draws the random starting parameters, so the seed has to be set before it for a case to
  // repeat.
  srand(17);
  std::unique_ptr<Component> c(InitLine(line));
  ASSERT_TRUE(c != nullptr) << line;
  // The part of the line up to and including the first '>' is the marker, such as "<Softmax>".
  // Looking it up must give the type that the created object reports for itself.
  EXPECT_EQ(Component::MarkerToType(line.substr(0, line.find('>') + 1)),
            c->GetType());
  for (bool binary : {true, false}) {
    std::string first = Serialise(*c, binary);
    std::unique_ptr<Component> back = Deserialise(first, binary);
    ASSERT_TRUE(back != nullptr) << line;
    EXPECT_EQ(back->GetType(), c->GetType());
    EXPECT_EQ(back->InputDim(), c->InputDim());
    EXPECT_EQ(back->OutputDim(), c->OutputDim());
    // Comparing the bytes, and not the parameters, also catches a field that is written but not
    // read back, since it would return to its default in the second output. The plain == inside
    // EXPECT_TRUE keeps raw binary data out of the failure message.
    EXPECT_TRUE(Serialise(*back, binary) == first) << line << " " << binary;
    // The copy writes the same too.
    std::unique_ptr<Component> copy(c->Copy());
    EXPECT_TRUE(Serialise(*copy, binary) == first) << line;
  }
  // Forward passes agree (dropout draws its masks, so it is left out).
  if (c->GetType() == Component::kDropout) return;
  CuMatrix<BaseFloat> in = RandMat(6, c->InputDim());
  // These two get rows that look like probability distributions: the exponential makes every value
  // positive, then each row is divided by its sum. KlHmm needs this because its output takes the
  // logarithm of the input, which has no value for the negative numbers RandMat also draws.
  if (c->GetType() == Component::kKlHmm || c->GetType() == Component::kRbm) {
    in.ApplyExp();
    Vector<BaseFloat> row_sums(in.NumRows());
    // Adds up the columns, which leaves one sum per row; the factor 0.0 discards what the vector
    // held. After InvertElements a row that summed to 4 is multiplied by 0.25 and so sums to 1.
    row_sums.AddColSumMat(1.0, in.Mat(), 0.0);
    row_sums.InvertElements();
    in.Mat().MulRowsVec(row_sums);
  }
  // The loop's copies are gone by now, so the component is read once more. The binary form is used
  // because it keeps the parameters bit for bit, while text rounds them to the printed digits.
  std::unique_ptr<Component> back = Deserialise(Serialise(*c, true), true);
  CuMatrix<BaseFloat> out1, out2;
  c->Propagate(in, &out1);
  back->Propagate(in, &out2);
  EXPECT_TRUE(out1.Mat().ApproxEqual(out2.Mat(), 1e-6)) << line;
  EXPECT_EQ(out1.NumCols(), c->OutputDim());
}

// Range leaves out its upper end, so the indices are 0 to 26 for the 27 lines of PrototypeLines().
// A line added there is not tested until this bound is raised, and a line removed without lowering
// it makes the last index run past the vector.
INSTANTIATE_TEST_SUITE_P(EveryClass, PrototypeTest, ::testing::Range(0, 27));

// Marker lookup ignores case, and the "Streams" spellings lead to the same types as the plain
// ones. Two enumerator values are pinned as numbers, so an enumerator inserted ahead of them in
// their group shows up here. kUpdatableComponent, 256, names a group and not a class, so it has no
// marker and asking for one raises.
TEST(Component, MarkerTable) {
  EXPECT_STREQ(Component::TypeToMarker(Component::kLstmProjected),
               "<LstmProjected>");
  EXPECT_EQ(Component::MarkerToType("<lstmprojectedstreams>"),
            Component::kLstmProjected);
  EXPECT_EQ(Component::MarkerToType("<BlstmProjectedStreams>"),
            Component::kBlstmProjected);
  EXPECT_EQ(static_cast<int>(Component::kParametricRelu), 518);
  EXPECT_EQ(static_cast<int>(Component::kMaxPoolingComponent), 2052);
  std::string msg = FatalMessage([] { Component::MarkerToType("<Nope>"); });
  EXPECT_NE(msg.find("Unknown 'Component' marker : '<Nope>'"),
            std::string::npos);
  msg = FatalMessage(
      [] { Component::TypeToMarker(Component::kUpdatableComponent); });
  EXPECT_NE(msg.find("Unknown type : 256"), std::string::npos) << msg;
}

// A null result is how Read tells its caller that there are no more components, as opposed to
// damaged input, which raises. It covers an exhausted stream, a closing </Nnet>, and an opening
// <Nnet> that is skipped and followed directly by the closing one.
TEST(Component, ReadAtTheEndOrAtTheNetworkEndGivesNull) {
  std::istringstream empty("");
  EXPECT_EQ(Component::Read(empty, false), nullptr);
  std::istringstream end("</Nnet> ");
  EXPECT_EQ(Component::Read(end, false), nullptr);
  std::istringstream only("<Nnet> </Nnet> ");
  EXPECT_EQ(Component::Read(only, false), nullptr);
}

// Damaged configurations and files raise, never crash.
class BadInputTest
    : public ::testing::TestWithParam<std::pair<const char *, const char *> > {
};

TEST_P(BadInputTest, Raises) {
  std::string text = GetParam().first;
  std::string expected = GetParam().second;
  std::string msg;
  // The text decides which parser is tried. Prototype lines carry <InputDim> and go through
  // Component::Init; the others are model files in text form and go through Nnet::Read. A new case
  // without <InputDim> therefore has to be written as a network.
  if (text.find("<InputDim>") != std::string::npos) {
    // The delete only matters when Init wrongly succeeds: the component is then freed, and
    // FatalMessage reports that nothing was raised.
    msg = FatalMessage([&] { delete InitLine(text); });
  } else {
    msg = FatalMessage([&] {
      std::istringstream is(text);
      Nnet nnet;
      nnet.Read(is, false);
    });
  }
  // An empty expected string is found in any message, so such a case only checks that an error is
  // raised, which FatalMessage sees to by itself.
  EXPECT_NE(msg.find(expected), std::string::npos) << text << "\n" << msg;
}

// Most cases break one rule and leave the rest intact. Block sizes 6,-1 do add up to 5, so only
// the check of each single size can refuse them. In model files the output dimension comes first:
// <Copy> 2 4 has 2 outputs and 4 inputs, and its one-based indices must lie in 1 to 4, which rules
// out both 7 and 0. The LSTM with 1 cell and 2 inputs expects a first matrix of 4 x 2 and gets a
// single number.
INSTANTIATE_TEST_SUITE_P(
    Damaged, BadInputTest,
    ::testing::Values(
        std::make_pair("<AffineTransform> <InputDim> 3 <OutputDim> 2 <Typo> 1",
                       "Unknown token <Typo>"),
        std::make_pair("<Sigmoid> <InputDim> -3 <OutputDim> 2",
                       "Negative dimension"),
        std::make_pair("<MaxPoolingComponent> <InputDim> 6 <OutputDim> 2",
                       "must be positive"),
        std::make_pair("<AveragePoolingComponent> <InputDim> 6 <OutputDim> 2 "
                       "<PoolSize> 1 <PoolStep> 1 <PoolStride> 4",
                       "not a multiple"),
        std::make_pair("<ConvolutionalComponent> <InputDim> 8 <OutputDim> 2",
                       "must be positive"),
        std::make_pair("<BlockSoftmax> <InputDim> 5 <OutputDim> 5 "
                       "<BlockDims> 2,4",
                       "sum to 6"),
        std::make_pair("<BlockSoftmax> <InputDim> 5 <OutputDim> 5 "
                       "<BlockDims> 6,-1",
                       "has dimension -1"),
        std::make_pair("<Copy> <InputDim> 4 <OutputDim> 2 <BuildVector> 1 5 "
                       "</BuildVector>",
                       "outside [1, 4]"),
        std::make_pair("<Dropout> <InputDim> 4 <OutputDim> 4 <DropoutRate> 1",
                       "outside [0, 1)"),
        std::make_pair("<LstmProjected> <InputDim> 4 <OutputDim> 4",
                       "<CellDim> must be positive"),
        std::make_pair("<Splice> <InputDim> 3 <OutputDim> 8 <BuildVector> "
                       "-1:1 </BuildVector>",
                       "do not give the output"),
        std::make_pair("<Nnet> <Bogus> 2 2 </Nnet>", "Unknown 'Component'"),
        std::make_pair("<Nnet> <AffineTransform> 2 3 <LearnRateCoef> 1 [ 1 2 3 "
                       "]",
                       ""),
        std::make_pair("<Nnet> <AffineTransform> 100000 100000 [ 1 ] [ 1 ] "
                       "</Nnet>",
                       "remain"),
        std::make_pair("<Nnet> <Copy> 2 4 [ 1 7 ] </Nnet>", "outside [1, 4]"),
        std::make_pair("<Nnet> <Copy> 2 4 [ 0 1 ] </Nnet>", "outside [1, 4]"),
        std::make_pair("<Nnet> <MaxPoolingComponent> 2 4 <PoolSize> 1 "
                       "<PoolStep> 1 <PoolStride> 0 </Nnet>",
                       "must be positive"),
        std::make_pair("<Nnet> <ConvolutionalComponent> 2 4 <PatchDim> 1 "
                       "<PatchStep> 0 <PatchStride> 2 </Nnet>",
                       "must be positive"),
        std::make_pair("<Nnet> <BlockSoftmax> 3 3 [ 1 1 ] </Nnet>", "sum to 2"),
        std::make_pair("<Nnet> <Sigmoid> 3 3 <Tanh> 4 4 </Nnet>",
                       "Dimensionality mismatch!"),
        std::make_pair("<Nnet> <ParallelComponent> 3 2 <NestedNnetCount> 1 "
                       "<NestedNnet> 1 <Nnet> <Sigmoid> 2 2 </Nnet> "
                       "</ParallelComponent> </Nnet>",
                       "OutputDim() == output_sum"),
        std::make_pair("<Nnet> <LstmProjected> 2 2 <CellDim> 1 [ 1 ] </Nnet>",
                       "expected 4 x 2")));

TEST(Component, NestingBeyondTheLimitIsRefused) {
  std::string text;
  // Two levels more than the limit. Every level is closed properly and has matching 2 x 2
  // dimensions, so the nesting depth is the only thing wrong with the text.
  const int depth = Component::kMaxNestingDepth + 2;
  for (int i = 0; i < depth; i++)
    text +=
        "<Nnet> <ParallelComponent> 2 2 <NestedNnetCount> 1 "
        "<NestedNnet> 1 ";
  text += "<Nnet> <Sigmoid> 2 2 </Nnet> ";
  for (int i = 0; i < depth; i++) text += "</ParallelComponent> </Nnet> ";
  std::string msg = FatalMessage([&] {
    std::istringstream is(text);
    Nnet nnet;
    nnet.Read(is, false);
  });
  EXPECT_NE(msg.find("nested deeper"), std::string::npos) << msg;
}

TEST(Component, UninitialisedComponentsRefuseToRun) {
  // The output is sized by hand because PropagateFnc is called directly below, without Propagate,
  // which otherwise sizes it.
  CuMatrix<BaseFloat> in(2, 6), out(2, 2);
  // These objects get their dimensions from the constructor but neither InitData nor a read, so
  // pool, patch and cell sizes are not set yet. The forward pass has to notice this and raise
  // before it computes with them.
  MaxPoolingComponent maxp(6, 2);
  AveragePoolingComponent avgp(6, 2);
  ConvolutionalComponent conv(6, 2);
  LstmProjected lstm(6, 2);
  Component *comps[] = {&maxp, &avgp, &conv, &lstm};
  for (Component *c : comps) {
    std::string msg = FatalMessage([&] { c->PropagateFnc(in, &out); });
    EXPECT_NE(msg.find("first"), std::string::npos) << msg;
  }
}

// ---- Forward passes against plain formulas.

TEST(Forward, AffineSoftmaxSigmoidTanhParametricRelu) {
  AffineTransform affine(3, 2);
  // The weight matrix is outputs by inputs, so the forward pass is in times W transposed plus the
  // bias. That is why the sum below takes w(i, j) with i as the output column and j as the input
  // column.
  CuMatrix<BaseFloat> w = RandMat(2, 3);
  CuVector<BaseFloat> b(2);
  b.SetRandn();
  affine.SetLinearity(w);
  affine.SetBias(b);
  CuMatrix<BaseFloat> in = RandMat(4, 3), out;
  affine.Propagate(in, &out);
  for (int32 r = 0; r < 4; r++)
    for (int32 i = 0; i < 2; i++) {
      double s = b.Vec()(i);
      for (int32 j = 0; j < 3; j++) s += in.Mat()(r, j) * w.Mat()(i, j);
      EXPECT_NEAR(out.Mat()(r, i), s, 1e-5);
    }

  Softmax softmax(3, 3);
  // The same 4 x 3 input is fed to the remaining components, and out is resized by each Propagate
  // call. It held the 4 x 2 affine result until here.
  softmax.Propagate(in, &out);
  for (int32 r = 0; r < 4; r++) {
    EXPECT_NEAR(out.Row(r).Sum(), 1.0, 1e-6);
    double z = 0;
    for (int32 j = 0; j < 3; j++) z += std::exp(in.Mat()(r, j));
    EXPECT_NEAR(out.Mat()(r, 1), std::exp(in.Mat()(r, 1)) / z, 1e-6);
  }
  Sigmoid sigmoid(3, 3);
  sigmoid.Propagate(in, &out);
  EXPECT_NEAR(out.Mat()(2, 1), 1.0 / (1.0 + std::exp(-in.Mat()(2, 1))), 1e-6);
  Tanh tanh_c(3, 3);
  tanh_c.Propagate(in, &out);
  EXPECT_NEAR(out.Mat()(3, 2), std::tanh(in.Mat()(3, 2)), 1e-6);

  std::istringstream conf("<Alpha> 2.0 <Beta> 0.5");
  ParametricRelu prelu(3, 3);
  // The dimensions came with the constructor, so InitData is given only the options that would
  // follow them in a prototype line. Alpha is the slope from zero upwards and Beta the slope
  // below: an input of 3 gives 6, and -2 gives -1.
  prelu.InitData(conf);
  prelu.Propagate(in, &out);
  for (int32 r = 0; r < 4; r++)
    for (int32 j = 0; j < 3; j++) {
      BaseFloat x = in.Mat()(r, j);
      EXPECT_FLOAT_EQ(out.Mat()(r, j), x >= 0 ? 2.0 * x : 0.5 * x);
    }
}

TEST(Forward, SpliceRepeatsTheEdgeRows) {
  std::unique_ptr<Component> splice(
      InitLine("<Splice> <InputDim> 2 <OutputDim> 6 <BuildVector> -2 0 1 "
               "</BuildVector>"));
  CuMatrix<BaseFloat> in = RandMat(4, 2), out;
  splice->Propagate(in, &out);
  // These repeat the BuildVector of the prototype line, and each offset fills its own pair of
  // output columns, in the order written.
  int offsets[] = {-2, 0, 1};
  for (int32 r = 0; r < 4; r++)
    for (int k = 0; k < 3; k++) {
      // The source row is clamped to 0 to 3. Row 0 with offset -2 reads row 0, and row 3 with
      // offset 1 would read row 4 and reads row 3. Values are copied, not computed, so exact
      // equality is right here.
      int src = std::min(3, std::max(0, r + offsets[k]));
      for (int32 c = 0; c < 2; c++)
        EXPECT_EQ(out.Mat()(r, 2 * k + c), in.Mat()(src, c));
    }
}

TEST(Forward, PoolingAndCopy) {
  // Six inputs at stride 2 are three blocks of two columns. Pools of two blocks at step 1 start at
  // block 0 and block 1, which gives 2 pools x 2 columns = 4 outputs.
  std::unique_ptr<Component> avg(InitLine(
      "<AveragePoolingComponent> <InputDim> 6 <OutputDim> 4 <PoolSize> 2 "
      "<PoolStep> 1 <PoolStride> 2"));
  std::unique_ptr<Component> mx(
      InitLine("<MaxPoolingComponent> <InputDim> 6 <OutputDim> 4 <PoolSize> 2 "
               "<PoolStep> 1 <PoolStride> 2"));
  CuMatrix<BaseFloat> in = RandMat(3, 6), a, m;
  avg->Propagate(in, &a);
  mx->Propagate(in, &m);
  for (int32 r = 0; r < 3; r++)
    for (int q = 0; q < 2; q++)
      for (int c = 0; c < 2; c++) {
        // Output column 2q + c combines the same column c of blocks q and q + 1. For q = 1 and c =
        // 0 these are input columns 2 and 4. The average is compared with a tolerance, while the
        // maximum is one of the inputs and must match exactly.
        BaseFloat x = in.Mat()(r, 2 * q + c), y = in.Mat()(r, 2 * q + 2 + c);
        EXPECT_NEAR(a.Mat()(r, 2 * q + c), (x + y) / 2, 1e-6);
        EXPECT_EQ(m.Mat()(r, 2 * q + c), std::max(x, y));
      }
  std::unique_ptr<Component> copy(InitLine(
      "<Copy> <InputDim> 6 <OutputDim> 3 <BuildVector> 6 1 2 </BuildVector>"));
  CuMatrix<BaseFloat> c;
  copy->Propagate(in, &c);
  // The build vector counts from 1 and the matrix from 0: its first entry, 6, is input column 5,
  // and its third, 2, is input column 1.
  EXPECT_EQ(c.Mat()(1, 0), in.Mat()(1, 5));
  EXPECT_EQ(c.Mat()(1, 2), in.Mat()(1, 1));
  CuMatrix<BaseFloat> in_diff;
  // Copy passes nothing back to its input, whatever output derivative it is given. It therefore
  // has no place among the finite difference cases further down.
  copy->Backpropagate(in, c, c, &in_diff);
  EXPECT_EQ(in_diff.Sum(), 0.0);
}

TEST(Forward, KlHmmIsMinusTheDivergenceToTheNormalisedStatistics) {
  KlHmm kl(3, 2);
  Matrix<BaseFloat> stats(2, 3);
  stats(0, 0) = 2;
  stats(0, 1) = 1;
  stats(0, 2) = 1;
  stats(1, 0) = 1;
  stats(1, 1) = 1;
  stats(1, 2) = 8;
  // The statistics are counts and are normalised per row: 2, 1, 1 becomes 0.5, 0.25, 0.25, and 1,
  // 1, 8 becomes 0.1, 0.1, 0.8. For the input 0.2, 0.3, 0.5 the divergences are about 0.218 and
  // 0.233, so the outputs are about -0.218 and -0.233.
  kl.SetStats(stats);
  CuMatrix<BaseFloat> in(1, 3), out;
  in.Mat()(0, 0) = 0.2;
  in.Mat()(0, 1) = 0.3;
  in.Mat()(0, 2) = 0.5;
  kl.Propagate(in, &out);
  for (int s = 0; s < 2; s++) {
    double total = stats.Row(s).Sum(), kl_div = 0;
    for (int k = 0; k < 3; k++) {
      double p = in.Mat()(0, k), q = stats(s, k) / total;
      kl_div += p * std::log(p / q);
    }
    EXPECT_NEAR(out.Mat()(0, s), -kl_div, 1e-5);
  }
  // New statistics are used at once (the cache is reset).
  stats.Row(0).Set(1.0);
  // State 0 is now uniform, so its output should move from about -0.218 to about -0.069. A cached
  // logarithm of the old statistics would leave it where it was, and the difference below would be
  // zero.
  kl.SetStats(stats);
  CuMatrix<BaseFloat> out2;
  kl.Propagate(in, &out2);
  EXPECT_GT(std::abs(out2.Mat()(0, 0) - out.Mat()(0, 0)), 1e-3);
  // Accumulate adds rows at the alignment, checked.
  Matrix<BaseFloat> post(2, 3);
  post.Set(1.0);
  // The second argument names one state per row of the posteriors. With two states only 0 and 1
  // are valid, and its length must equal the number of rows, which the two refusals below check.
  // SetStats likewise insists on the 2 x 3 shape of the component.
  kl.Accumulate(post, {1, 1});
  EXPECT_NE(FatalMessage([&] {
              kl.Accumulate(post, {0, 2});
            }).find("outside [0, 2)"),
            std::string::npos);
  EXPECT_NE(FatalMessage([&] { kl.Accumulate(post, {0}); }), "");
  EXPECT_NE(FatalMessage([&] { kl.SetStats(Matrix<BaseFloat>(3, 7)); }), "");
  CuMatrix<BaseFloat> in_diff(1, 3);
  EXPECT_NE(FatalMessage([&] {
              kl.BackpropagateFnc(in, out, out, &in_diff);
            }).find("Unimplemented"),
            std::string::npos);
}

TEST(Forward, RbmReconstructAndWriteAsNnet) {
  srand(3);
  std::unique_ptr<Component> c(InitLine(
      "<Rbm> <InputDim> 4 <OutputDim> 3 <VisibleType> bern <HiddenType> "
      "bern <ParamStddev> 0.5 <VisibleBiasRange> 1 <HiddenBiasRange> 1"));
  Rbm &rbm = dynamic_cast<Rbm &>(*c);
  std::ostringstream os;
  InitKaldiOutputStream(os, false);
  // WriteAsNnet writes only the components, so the opening and closing tokens are added around
  // them to make a network that Nnet::Read accepts.
  WriteToken(os, false, "<Nnet>");
  rbm.WriteAsNnet(os, false);
  WriteToken(os, false, "</Nnet>");
  std::istringstream is(os.str());
  Nnet nnet;
  nnet.Read(is, false);
  // The machine becomes two components, the affine transform with the weights and hidden bias,
  // then the nonlinearity. Component 0 is used below to get at the weights.
  ASSERT_EQ(nnet.NumComponents(), 2);
  CuMatrix<BaseFloat> in = RandMat(5, 4), hid, via_nnet, vis;
  rbm.Propagate(in, &hid);
  nnet.Feedforward(in, &via_nnet);
  EXPECT_TRUE(hid.Mat().ApproxEqual(via_nnet.Mat(), 1e-6));
  // Reconstruct = sigmoid(h W + b_v): through the parameters of the nnet.
  rbm.Reconstruct(hid, &vis);
  EXPECT_EQ(vis.NumCols(), 4);
  const AffineTransform &a =
      dynamic_cast<const AffineTransform &>(nnet.GetComponent(0));
  CuMatrix<BaseFloat> pre(5, 4);
  // Reconstruction runs the weights the other way round. The weights are 3 x 4, hidden by visible,
  // so the 5 x 3 hidden values are multiplied by them untransposed and give 5 x 4.
  pre.AddMatMat(1.0, hid, kNoTrans, a.GetLinearity(), kNoTrans, 0.0);
  CuMatrix<BaseFloat> diff(vis);
  diff.Mat().ApplyLog();  // log sigmoid(z) - log(1 - sigmoid(z)) = z
  CuMatrix<BaseFloat> one_minus(vis);
  one_minus.Scale(-1.0);
  one_minus.Add(1.0);
  one_minus.Mat().ApplyLog();
  // After these two subtractions diff holds the sigmoid's argument minus h W. The visible bias is
  // not known to the test, so the rows are compared with each other and not with a fixed value.
  diff.AddMat(-1.0, one_minus);
  diff.AddMat(-1.0, pre);
  // What is left is the visible bias, the same in every row.
  for (int32 r = 1; r < 5; r++)
    for (int32 j = 0; j < 4; j++)
      EXPECT_NEAR(diff.Mat()(r, j), diff.Mat()(0, j), 1e-4);
}

// ---- Derivatives by finite differences.

// L = sum(out .* R) for a fixed R; its input derivative is what
// Backpropagate gives for out_diff = R.
double Objective(Component *c, const CuMatrixBase<BaseFloat> &in,
                 const CuMatrixBase<BaseFloat> &r) {
  CuMatrix<BaseFloat> out;
  c->Propagate(in, &out);
  // The sum is kept in double because the callers subtract two nearly equal objectives; adding up
  // in single precision would blur the small difference they are after.
  double sum = 0;
  for (int32 i = 0; i < out.NumRows(); i++)
    for (int32 j = 0; j < out.NumCols(); j++)
      sum += static_cast<double>(out.Mat()(i, j)) * r.Mat()(i, j);
  return sum;
}

void CheckInputDerivative(Component *c, int32 rows, BaseFloat in_scale,
                          const std::string &what, int32 skip_edge_rows = 0) {
  CuMatrix<BaseFloat> in = RandMat(rows, c->InputDim(), in_scale),
                      r = RandMat(rows, c->OutputDim()), out, in_diff;
  // The analytic derivative has to be taken straight after this Propagate. The Objective calls
  // further down run the forward pass again on shifted inputs, which replaces whatever the
  // component remembers between its forward and backward passes.
  c->Propagate(in, &out);
  c->Backpropagate(in, out, r, &in_diff);
  // The step is fairly large because the forward pass is in single precision. Its rounding error
  // is divided by 2 * eps = 0.02, so a much smaller step would magnify the noise beyond the
  // tolerance.
  const BaseFloat eps = 1e-2;
  int bad = 0;
  // With 5 rows and skip_edge_rows at 1, rows 1 to 3 are checked. The forward and backward passes
  // still see all rows.
  for (int32 i = skip_edge_rows; i < rows - skip_edge_rows; i++)
    for (int32 j = 0; j < c->InputDim(); j++) {
      CuMatrix<BaseFloat> plus(in), minus(in);
      plus.Mat()(i, j) += eps;
      minus.Mat()(i, j) -= eps;
      double num = (Objective(c, plus, r) - Objective(c, minus, r)) / (2 * eps);
      double ana = in_diff.Mat()(i, j);
      // An absolute part covers derivatives near zero and a relative part the larger ones: for an
      // analytic value of 1 the allowed gap is 0.025. The counter goes up only when the comparison
      // fails, so at most three mismatches are printed per call.
      if (std::abs(num - ana) > 5e-3 + 2e-2 * std::abs(ana) && bad++ < 3)
        ADD_FAILURE() << what << " d/din(" << i << "," << j << "): numeric "
                      << num << ", analytic " << ana;
    }
}

// The gradient of the last Update (learning rate 0: nothing changes)
// against finite differences through SetParams.
void CheckParameterGradient(UpdatableComponent *c, int32 rows,
                            const std::string &what) {
  NnetTrainOptions opts;
  opts.learn_rate = 0.0;
  c->SetTrainOptions(opts);
  CuMatrix<BaseFloat> in = RandMat(rows, c->InputDim()),
                      r = RandMat(rows, c->OutputDim()), out, in_diff;
  c->Propagate(in, &out);
  c->Backpropagate(in, out, r, &in_diff);
  // Update comes after the forward and backward passes, in the order of training, so components
  // that collect their gradient during the backward pass have it ready. GetGradient must then be
  // read before the loop starts changing parameters.
  c->Update(in, r);
  Vector<BaseFloat> grad(c->NumParams()), params(c->NumParams());
  c->GetGradient(&grad);
  c->GetParams(&params);
  const BaseFloat eps = 1e-2;
  int bad = 0;
  for (int32 k = 0; k < params.Dim(); k++) {
    // Starts from the saved parameters each time, so only parameter k differs from them. The copy
    // is first moved up by eps and then down by twice that, which gives both sides of the central
    // difference.
    Vector<BaseFloat> p(params);
    p(k) += eps;
    c->SetParams(p);
    double plus = Objective(c, in, r);
    p(k) -= 2 * eps;
    c->SetParams(p);
    double minus = Objective(c, in, r);
    double num = (plus - minus) / (2 * eps);
    if (std::abs(num - grad(k)) > 5e-3 + 2e-2 * std::abs(grad(k)) && bad++ < 3)
      ADD_FAILURE() << what << " d/dparam(" << k << "): numeric " << num
                    << ", analytic " << grad(k);
  }
  // Puts the starting parameters back, as the loop leaves the last one shifted down by eps.
  c->SetParams(params);
}

class DerivativeTest : public ::testing::TestWithParam<const char *> {};

TEST_P(DerivativeTest, MatchFiniteDifferences) {
  std::string line = GetParam();
  // Seeds both the random parameters drawn by Init and the input and output weights drawn later by
  // the two checks.
  srand(5);
  std::unique_ptr<Component> c(InitLine(line));
  // Splice repeats the edge rows forwards but gives them nothing backwards
  // (the toolkit's rule): the first and last rows are left out.
  int32 skip = c->GetType() == Component::kSplice ? 1 : 0;
  CheckInputDerivative(c.get(), 5, 1.0, line, skip);
  // Only updatable classes have parameters to check, and the cast to UpdatableComponent is valid
  // only for them.
  if (c->IsUpdatable())
    CheckParameterGradient(dynamic_cast<UpdatableComponent *>(c.get()), 5,
                           line);
}

// The recurrent lines set the clipping options to 0, since a clipped derivative would no longer
// agree with a finite difference. BlockSoftmax is not listed because its backward pass hands the
// output derivative through instead of applying its own derivative, as its separate test shows.
INSTANTIATE_TEST_SUITE_P(
    EveryBackwardPass, DerivativeTest,
    ::testing::Values(
        "<AffineTransform> <InputDim> 4 <OutputDim> 3 <BiasRange> 1",
        "<LinearTransform> <InputDim> 4 <OutputDim> 3",
        "<ConvolutionalComponent> <InputDim> 12 <OutputDim> 6 <PatchDim> 2 "
        "<PatchStep> 1 <PatchStride> 4 <BiasRange> 1",
        "<LstmProjected> <InputDim> 3 <OutputDim> 2 <CellDim> 3 <ParamRange> "
        "0.5 <CellClip> 0 <DiffClip> 0 <GradClip> 0",
        "<BlstmProjected> <InputDim> 3 <OutputDim> 4 <CellDim> 2 "
        "<ParamRange> 0.5 <CellClip> 0 <DiffClip> 0 <GradClip> 0",
        "<RecurrentComponent> <InputDim> 3 <OutputDim> 2 <ParamScale> 0.5",
        "<HiddenSoftmax> <InputDim> 4 <OutputDim> 4",
        "<Sigmoid> <InputDim> 4 <OutputDim> 4",
        "<Tanh> <InputDim> 4 <OutputDim> 4",
        "<ParametricRelu> <InputDim> 4 <OutputDim> 4 <Alpha> 1.5 <Beta> 0.25 "
        "<AlphaLearnRateCoef> 1 <BetaLearnRateCoef> 1",
        "<AddShift> <InputDim> 4 <OutputDim> 4 <InitParam> 0.3",
        "<Rescale> <InputDim> 4 <OutputDim> 4 <InitParam> 1.5",
        // Pools that do not overlap: the toolkit divides the derivative of
        // a block by the number of pools it is in, exact only for one.
        "<AveragePoolingComponent> <InputDim> 8 <OutputDim> 4 <PoolSize> 2 "
        "<PoolStep> 2 <PoolStride> 2",
        "<MaxPoolingComponent> <InputDim> 8 <OutputDim> 4 <PoolSize> 2 "
        "<PoolStep> 2 <PoolStride> 2",
        "<Splice> <InputDim> 2 <OutputDim> 6 <BuildVector> -1 0 2 "
        "</BuildVector>",
        "<SimpleSentenceAveragingComponent> <InputDim> 3 <OutputDim> 3 "
        "<GradientBoost> 1"));

TEST(Derivative, ParallelComponentOfNestedNetworks) {
  std::string a = WriteTempFile("pa.proto",
                                "<AffineTransform> <InputDim> 2 <OutputDim> 3\n"
                                "<Sigmoid> <InputDim> 3 <OutputDim> 3\n");
  std::string b = WriteTempFile(
      "pb.proto", "<LinearTransform> <InputDim> 3 <OutputDim> 2\n");
  srand(9);
  // The two nested networks sit side by side on separate column ranges: inputs 2 + 3 = 5 and
  // outputs 3 + 2 = 5. The order of the files decides which columns each one gets.
  std::unique_ptr<Component> c(InitLine(
      "<ParallelComponent> <InputDim> 5 <OutputDim> 5 <NestedNnetProto> " + a +
      " " + b + " </NestedNnetProto>"));
  ParallelComponent &p = dynamic_cast<ParallelComponent &>(*c);
  NnetTrainOptions opts;
  opts.learn_rate = 0.0;  // the nested networks update in the backward pass
  p.SetTrainOptions(opts);
  CheckInputDerivative(c.get(), 4, 1.0, "parallel");
  // The affine transform has 6 weights and 3 biases, the linear one 6 weights, 15 in all; the
  // sigmoid adds none. The printed report counts the nested networks from 1, while GetNestedNnet
  // counts from 0, so index 2 is already past the end.
  EXPECT_EQ(p.NumParams(), 2 * 3 + 3 + 3 * 2);
  EXPECT_NE(p.InfoPropagate().find("nested_propagate #2"), std::string::npos);
  EXPECT_THROW(p.GetNestedNnet(2), std::out_of_range);
}

// FramePoolingComponent has no backward pass; its Update steps the weights
// by -lr * coef * dL/dw.
TEST(Derivative, FramePoolingUpdateIsAGradientStep) {
  // Twelve inputs of feature size 3 are 4 spliced frames, and two pools of 3 features give the 6
  // outputs. Each pool has two weights, one for every frame it covers, so there are 4 parameters.
  std::unique_ptr<Component> c(InitLine(
      "<FramePoolingComponent> <InputDim> 12 <OutputDim> 6 <FeatureDim> 3 "
      "<CentralOffset> [ -1 1 ] <PoolSize> [ 2 -2 ] <LearnRateCoef> 1"));
  FramePoolingComponent &fp = dynamic_cast<FramePoolingComponent &>(*c);
  CuMatrix<BaseFloat> in = RandMat(4, 12), r = RandMat(4, 6);
  Vector<BaseFloat> before(fp.NumParams()), after(fp.NumParams());
  fp.GetParams(&before);
  // The objective is linear in the weights: after a step of -grad it falls
  // by |grad|^2.
  NnetTrainOptions opts;
  // With both the learning rate and <LearnRateCoef> at 1, the change of the weights is exactly the
  // negative gradient and can be read off without scaling.
  opts.learn_rate = 1.0;
  fp.SetTrainOptions(opts);
  CuMatrix<BaseFloat> out;
  fp.Propagate(in, &out);
  double base = Objective(&fp, in, r);
  fp.Update(in, r);
  fp.GetParams(&after);
  Vector<BaseFloat> step(after);
  step.AddVec(-1.0, before);  // -grad
  double now = Objective(&fp, in, r);
  // For an objective linear in the weights the change equals gradient times step, and the gradient
  // is minus the step, so it is minus the squared length of the step. The tolerance grows with
  // that length because the rounding error does too.
  EXPECT_NEAR(now - base, -VecVec(step, step), 1e-3 * (1 + VecVec(step, step)));
  // 4 frames, the centre is frame 1: pool 0 takes frames 0 and 1 (size 2
  // after offset -1), pool 1 frames 1 and 2 (size -2 before offset +1).
  int frames[2][2] = {{0, 1}, {1, 2}};
  for (int p = 0; p < 2; p++)
    for (int i = 0; i < 2; i++) {
      double g = 0;
      for (int32 t = 0; t < 4; t++)
        for (int32 d = 0; d < 3; d++)
          g += in.Mat()(t, 3 * frames[p][i] + d) * r.Mat()(t, 3 * p + d);
      // Weight 2p + i belongs to frame i of pool p. Its gradient sums, over all rows and features,
      // that frame's input times the matching output derivative, which is what the loops above
      // build.
      EXPECT_NEAR(-step(2 * p + i), g, 1e-4);
    }
  // GetGradient is not available for this class, so CheckParameterGradient cannot be used on it,
  // and the gradient is taken from the change of the weights instead.
  EXPECT_NE(FatalMessage([&] {
              Vector<BaseFloat> g(fp.NumParams());
              fp.GetGradient(&g);
            }).find("Unimplemented."),
            std::string::npos);
}

TEST(Update, AffineStepIsMinusLearnRateTimesTheGradient) {
  AffineTransform affine(3, 2);
  CuMatrix<BaseFloat> w = RandMat(2, 3);
  affine.SetLinearity(w);
  NnetTrainOptions opts;
  opts.learn_rate = 0.1;
  affine.SetTrainOptions(opts);
  CuMatrix<BaseFloat> x = RandMat(4, 3), d = RandMat(4, 2);
  affine.Update(x, d);
  CuMatrix<BaseFloat> expected(w);
  // d transposed (2 x 4) times x (4 x 3) is the 2 x 3 gradient, added up over the four rows and
  // not averaged. The closing 1.0 keeps the starting weights. This holds for the default options,
  // where momentum is 0; the bias is not checked.
  expected.AddMatMat(-0.1, d, kTrans, x, kNoTrans, 1.0);
  EXPECT_TRUE(affine.GetLinearity().Mat().ApproxEqual(expected.Mat(), 1e-6));
}

TEST(Update, ShiftAndRescaleGradientsAreZeroBeforeTheFirstUpdate) {
  AddShift shift(3, 3);
  Rescale rescale(3, 3);
  Vector<BaseFloat> g(3);
  // Filled with 7 beforehand, so a zero afterwards proves that GetGradient wrote to the vector and
  // did not just leave it alone.
  g.Set(7);
  shift.GetGradient(&g);
  EXPECT_EQ(g.Norm(2.0), 0.0);
  g.Set(7);
  rescale.GetGradient(&g);
  EXPECT_EQ(g.Norm(2.0), 0.0);
  Vector<BaseFloat> wrong(2);
  EXPECT_NE(FatalMessage([&] { shift.GetGradient(&wrong); }), "");
}

TEST(Dropout, MasksAndScalesAndKeepsTheRateOnRefusal) {
  Dropout d(200, 200);
  d.SetDropoutRate(0.25);
  CuMatrix<BaseFloat> in(50, 200), out, in_diff;
  in.Set(1.0);
  d.Propagate(in, &out);
  int32 kept = 0;
  for (int32 r = 0; r < 50; r++)
    for (int32 c = 0; c < 200; c++) {
      BaseFloat v = out.Mat()(r, c);
      // Kept values are divided by the probability of keeping them, 1 - 0.25, so an input of 1
      // comes out as either 0 or about 1.333. The expected value of each output therefore stays
      // equal to its input.
      EXPECT_TRUE(v == 0.0 || std::abs(v - 1.0 / 0.75) < 1e-6);
      kept += v != 0.0;
    }
  // For 10000 independent draws the standard deviation of the kept share is about 0.0043, so the
  // margin of 0.03 is roughly seven of them and a random miss is practically excluded.
  EXPECT_NEAR(kept / 10000.0, 0.75, 0.03);
  // The matrix of ones also serves as the output derivative. The result can equal out only if the
  // backward pass uses the mask and scale of the preceding forward pass and does not draw a new
  // mask.
  d.Backpropagate(in, out, in, &in_diff);
  EXPECT_TRUE(in_diff.Mat().ApproxEqual(out.Mat(), 1e-6));
  EXPECT_NE(FatalMessage([&] { d.SetDropoutRate(1.0); }), "");
  EXPECT_NE(FatalMessage([&] { d.SetDropoutRate(-0.1); }), "");
  EXPECT_FLOAT_EQ(d.GetDropoutRate(), 0.25);
}

TEST(BlockSoftmax, BlocksAreSoftmaxedAndRowsWithoutTargetMasked) {
  std::unique_ptr<Component> c(
      InitLine("<BlockSoftmax> <InputDim> 5 <OutputDim> 5 <BlockDims> 2:3"));
  // The sizes are separated by a colon here and by a comma in the prototype list above; both are
  // accepted. Block 0 covers columns 0 and 1, block 1 columns 2 to 4.
  CuMatrix<BaseFloat> in = RandMat(2, 5), out, in_diff;
  c->Propagate(in, &out);
  EXPECT_NEAR(out.Mat().Row(0).Range(0, 2).Sum(), 1.0, 1e-6);
  EXPECT_NEAR(out.Mat().Row(0).Range(2, 3).Sum(), 1.0, 1e-6);
  // Row 0 has a target in block 0 only (y - t sums to 0 there, to 1 in
  // block 1): block 1 of row 0 is zeroed.
  CuMatrix<BaseFloat> diff(out);
  // Row 0 has its target in column 0, which is in block 0, and row 1 in column 3, which is in
  // block 1. Each row keeps the derivative of its own block and has the other one zeroed.
  diff.Mat()(0, 0) -= 1.0;
  diff.Mat()(1, 3) -= 1.0;
  c->Backpropagate(in, out, diff, &in_diff);
  EXPECT_NEAR(in_diff.Mat()(0, 0), diff.Mat()(0, 0), 1e-6);
  EXPECT_NEAR(in_diff.Mat()(0, 3), 0.0, 1e-6);
  EXPECT_NEAR(in_diff.Mat()(1, 0), 0.0, 1e-6);
  EXPECT_NEAR(in_diff.Mat()(1, 3), diff.Mat()(1, 3), 1e-6);
}

TEST(Convolutional, ReverseAndRearrangeIndexes) {
  ConvolutionalComponent conv(4, 2);
  std::vector<std::vector<int32> > back, rearranged;
  // Inverts a map from positions to input columns: entry k lists the positions that hold k. Value
  // 0 stands at positions 0 and 4, value 2 at 1 and 2, and value 1 nowhere, so its list is empty.
  // The result has one list per input column, here 4.
  conv.ReverseIndexes({0, 2, 2, 3, 0}, &back);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0], (std::vector<int32>{0, 4}));
  EXPECT_TRUE(back[1].empty());
  EXPECT_EQ(back[2], (std::vector<int32>{1, 2}));
  // Turns the lists sideways: row n holds the n-th position of every input column, with -1 where a
  // list is shorter. The longest list has two entries, so there are two rows, and column 1 is -1
  // in both.
  conv.RearrangeIndexes(back, &rearranged);
  ASSERT_EQ(rearranged.size(), 2u);
  EXPECT_EQ(rearranged[0], (std::vector<int32>{0, -1, 1, 3}));
  EXPECT_EQ(rearranged[1], (std::vector<int32>{4, -1, 2, -1}));
  EXPECT_NE(FatalMessage([&] {
              conv.ReverseIndexes({4}, &back);
            }).find("outside [0, 4)"),
            std::string::npos);
  EXPECT_NE(FatalMessage([&] { conv.ReverseIndexes({-1}, &back); }), "");
  // With an input dimension of 0 there is no valid index at all, and the call raises even though
  // the given list is empty.
  ConvolutionalComponent empty(0, 2);
  EXPECT_NE(FatalMessage([&] { empty.ReverseIndexes({}, &back); }), "");
}

TEST(Lstm, StreamsAndSequenceLengths) {
  srand(11);
  std::unique_ptr<Component> c(
      InitLine("<LstmProjected> <InputDim> 3 <OutputDim> 2 <CellDim> 4"));
  LstmProjected &lstm = dynamic_cast<LstmProjected &>(*c);
  // Two streams interleaved: each must compute what it computes alone.
  CuMatrix<BaseFloat> a = RandMat(3, 3), b = RandMat(3, 3);
  CuMatrix<BaseFloat> both(6, 3), out_a, out_b, out_both(6, 2);
  // Rows are ordered by time first and stream second, so frame t of the two streams sits in rows
  // 2t and 2t + 1.
  for (int t = 0; t < 3; t++) {
    both.Row(2 * t).CopyFromVec(a.Row(t));
    both.Row(2 * t + 1).CopyFromVec(b.Row(t));
  }
  lstm.Propagate(a, &out_a);
  lstm.Propagate(b, &out_b);
  // Two lengths announce two streams of 3 frames each. Both are then reset, since the streams are
  // compared with runs that treated a and b as separate sequences; state left over from the
  // earlier calls would change the first frames. A single reset flag for two streams is refused
  // below.
  lstm.SetSeqLengths({3, 3});
  lstm.ResetStreams({1, 1});
  lstm.PropagateFnc(both, &out_both);
  for (int t = 0; t < 3; t++) {
    EXPECT_TRUE(
        out_both.Row(2 * t).Vec().ApproxEqual(out_a.Row(t).Vec(), 1e-5));
    EXPECT_TRUE(
        out_both.Row(2 * t + 1).Vec().ApproxEqual(out_b.Row(t).Vec(), 1e-5));
  }
  EXPECT_NE(FatalMessage([&] { lstm.ResetStreams({1}); }), "");
}

// ---- Losses.

TEST(Loss, XentDiffAndAverageLoss) {
  LossOptions opts;
  Xent xent(opts);
  // Nothing has been evaluated yet, so there are no frames to divide by; the average must be 0 and
  // not an invalid number.
  EXPECT_EQ(xent.AvgLoss(), 0.0);
  CuMatrix<BaseFloat> y(2, 3), t(2, 3), diff;
  BaseFloat yv[2][3] = {{0.7, 0.2, 0.1}, {0.1, 0.3, 0.6}};
  BaseFloat tv[2][3] = {{1, 0, 0}, {0, 0.5, 0.5}};
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 3; c++) {
      y.Mat()(r, c) = yv[r][c];
      t.Mat()(r, c) = tv[r][c];
    }
  Vector<BaseFloat> w(2);
  w(0) = 1.0;
  w(1) = 2.0;
  xent.Eval(w, y, t, &diff);
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(diff.Mat()(r, c), (yv[r][c] - tv[r][c]) * w(r), 1e-6);
  // The entropy of the targets is subtracted, so a perfect match would give 0 even for the soft
  // target of row 1. The weights 1 and 2 count as frames: (2.0715 - 1.3863) / 3 is about 0.2284.
  double xe =
      -(1 * std::log(0.7)) - 2 * (0.5 * std::log(0.3) + 0.5 * std::log(0.6));
  double ent = -2 * (0.5 * std::log(0.5) + 0.5 * std::log(0.5));
  EXPECT_NEAR(xent.AvgLoss(), (xe - ent) / 3.0, 1e-5);
  // Row 0 is right and has weight 1. Row 1 has weight 2 and counts as wrong: its output peaks in
  // column 2, while its target is tied between columns 1 and 2. That leaves 1 of 3.
  EXPECT_NE(xent.Report().find("FRAME_ACCURACY >> 33.3333% <<"),
            std::string::npos)
      << xent.Report();
  // Outputs without columns are refused.
  CuMatrix<BaseFloat> none;
  Vector<BaseFloat> no_weights;
  Xent other(opts);
  EXPECT_NE(FatalMessage([&] {
              other.Eval(no_weights, none, none, &diff);
            }).find("no columns"),
            std::string::npos);
  // Posterior targets: ids outside the output, negative ones too.
  Posterior post = {{{0, 1.0}}, {{1, 0.5}, {2, 0.5}}};
  // These pairs of column and weight describe the same targets as tv. With three outputs the valid
  // ids are 0 to 2.
  xent.Eval(w, y, post, &diff);
  Posterior bad = {{{3, 1.0}}, {{-1, 1.0}}};
  EXPECT_NE(FatalMessage([&] { xent.Eval(w, y, bad, &diff); }), "");
}

TEST(Loss, MseIsHalfTheSquaredErrorPerFrame) {
  LossOptions opts;
  Mse mse(opts);
  EXPECT_EQ(mse.AvgLoss(), 0.0);
  CuMatrix<BaseFloat> y = RandMat(3, 2), t = RandMat(3, 2), diff;
  Vector<BaseFloat> w(3);
  w.Set(1.0);
  mse.Eval(w, y, t, &diff);
  CuMatrix<BaseFloat> e(y);
  e.AddMat(-1.0, t);
  EXPECT_TRUE(diff.Mat().ApproxEqual(e.Mat(), 1e-6));
  // Multiplying the matrix by itself element by element squares the errors. The frame weights are
  // all 1, so their sum is the 3 frames in the check below.
  e.MulElements(e);
  EXPECT_NEAR(mse.AvgLoss(), 0.5 * e.Sum() / 3, 1e-5);
}

TEST(Loss, MultiTaskIsTheWeightedSum) {
  LossOptions opts;
  MultiTaskLoss multi(opts);
  // Each group gives a loss, its number of columns and its weight: cross entropy on columns 0 and
  // 1, squared error on columns 2 to 4 with half weight. Together they must cover the 5 columns of
  // y.
  multi.InitFromString("multitask,xent,2,1.0,mse,3,0.5");
  CuMatrix<BaseFloat> y(2, 5), diff;
  y.Mat()(0, 0) = 0.4;
  y.Mat()(0, 1) = 0.6;
  y.Mat()(1, 0) = 0.9;
  y.Mat()(1, 1) = 0.1;
  y.Mat()(0, 3) = 0.5;
  // The ids count over the whole output, so id 3 is the second column of the squared error part.
  // Frame 0 has a target for both losses, frame 1 only for the first.
  Posterior post = {{{1, 1.0}, {3, 1.0}}, {{0, 1.0}}};
  Vector<BaseFloat> w(2);
  w.Set(1.0);
  multi.Eval(w, y, post, &diff);
  LossOptions o2;
  Xent xent(o2);
  Mse mse(o2);
  CuMatrix<BaseFloat> d;
  CuMatrix<BaseFloat> t(2, 5);
  t.Mat()(0, 1) = 1;
  t.Mat()(0, 3) = 1;
  t.Mat()(1, 0) = 1;
  xent.Eval(w, y.ColRange(0, 2), t.ColRange(0, 2), &d);
  Vector<BaseFloat> w_mse(2);
  w_mse(0) = 1.0;  // frame 1 has no target in the mse range
  mse.Eval(w_mse, y.ColRange(2, 3), t.ColRange(2, 3), &d);
  // Each loss is averaged over its own frames before weighting. Cross entropy gives about 0.308
  // over two frames and the squared error 0.5 * 0.25 = 0.125 over one, so the sum is about 0.308 +
  // 0.0625 = 0.371.
  EXPECT_NEAR(multi.AvgLoss(), xent.AvgLoss() + 0.5 * mse.AvgLoss(), 1e-5);
  EXPECT_EQ(diff.Mat()(1, 3), 0.0);
  // The derivative carries the task weight too: 0.5 * (0.5 - 1.0) = -0.25.
  EXPECT_NEAR(diff.Mat()(0, 3), 0.5 * (0.5 - 1.0), 1e-6);
  EXPECT_NE(FatalMessage([&] {
              // Targets given as a dense matrix are refused by the combined loss; it accepts only
              // posteriors.
              multi.Eval(w, y, y, &diff);
            }).find("This is not supposed to be called!"),
            std::string::npos);
  MultiTaskLoss zero(opts);
  EXPECT_NE(FatalMessage([&] { zero.InitFromString("multitask,xent,0,1"); }),
            "");
  EXPECT_NE(FatalMessage([&] {
              zero.InitFromString("multitask,foo,2,1");
            }).find("Unknown objective function code : foo"),
            std::string::npos);
}

TEST(TrainOptions, Defaults) {
  NnetTrainOptions o;
  EXPECT_FLOAT_EQ(o.learn_rate, 0.008);
  EXPECT_EQ(o.momentum, 0.0);
  RbmTrainOptions r;
  EXPECT_FLOAT_EQ(r.learn_rate, 0.4);
  EXPECT_EQ(r.momentum_steps, 40);
  EXPECT_EQ(r.momentum_step_period, 500000);
  std::ostringstream os;
  os << o;
  // Position 0 means the printed text starts with this string. Name and value are printed without
  // a space between them, and the check depends on that.
  EXPECT_EQ(os.str().find("NnetTrainOptions : learn_rate0.008"), 0u);
}

}  // namespace
}  // namespace nnet1
}  // namespace kaldi
