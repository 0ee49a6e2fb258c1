// The time-height convolution and restricted attention components: the
// toolkit's text and binary forms read and written back byte for byte,
// Propagate over consecutive frames against the convolution and attention
// formulas written out element by element (double precision), the time
// context a network and its computer take from them, Info, refused forms
// and new components that are defined.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet3-component-test-util.h"
#include "nnet3/decodable-simple-looped.h"
#include "nnet3/nnet-am-decodable-simple.h"
#include "nnet3/nnet-attention-component.h"
#include "nnet3/nnet-component-itf.h"
#include "nnet3/nnet-convolutional-component.h"
#include "nnet3/nnet-nnet.h"
#include "nnet3/nnet-simple-computer.h"

namespace kaldi {
namespace nnet3 {
namespace {

using testing_util::ExpectEditRefused;
using testing_util::Input;
using testing_util::ReadBack;

// Kaldi's text form opens with a space and a bracket and ends with a newline, so ConvText adds no
// line break after the matrix.
std::string MatrixText(const Matrix<BaseFloat> &m) {
  std::ostringstream os;
  m.Write(os, false);
  return os.str();
}

// The shape of one convolution layer. The offsets must be sorted by time and then by height: the
// formula test takes the first and last of them as the ends of the time range, and a list out of
// order is among the refused forms.
struct ConvCase {
  int32 filters_in, filters_out, height_in, height_out, subsample;
  std::vector<std::pair<int32, int32> > offsets;  // (time, height)
  std::vector<int32> required;
};

// Builds the layer's text form with the exact tokens and spacing the component writes, because the
// test compares bytes and RefusedForms searches this text for substrings. The params need
// filters_out rows and filters_in columns per offset; the bias arrives as text that already
// carries its leading space and newline.
std::string ConvText(const ConvCase &c, const Matrix<BaseFloat> &params,
                     const std::string &bias) {
  std::ostringstream os;
  os << "<TimeHeightConvolutionComponent> <LearningRate> 0.001 <Model> "
     << "<ConvolutionModel> <NumFiltersIn> " << c.filters_in
     << " <NumFiltersOut> " << c.filters_out << " <HeightIn> " << c.height_in
     << " <HeightOut> " << c.height_out << " <HeightSubsampleOut> "
     << c.subsample << " <Offsets> [ ";
  for (const auto &o : c.offsets) os << o.first << ',' << o.second << ' ';
  os << "]\n<RequiredTimeOffsets> [ ";
  for (int32 t : c.required) os << t << ' ';
  os << "]\n</ConvolutionModel> <LinearParams> " << MatrixText(params)
     << "<BiasParams> " << bias << "<MaxMemoryMb> 200 <UseNaturalGradient> "
     << "T <NumMinibatchesHistory> 4 <AlphaInOut> 4 4 <RankInOut> 20 80 "
     << "</TimeHeightConvolutionComponent> ";
  return os.str();
}

TEST(Nnet3ConvolutionAttention, TimeHeightConvolution) {
  const ConvCase cases[] = {
      // 3 x 3 patches with zero padding in height.
      {2,
       3,
       4,
       4,
       1,
       {{-1, -1},
        {-1, 0},
        {-1, 1},
        {0, -1},
        {0, 0},
        {0, 1},
        {1, -1},
        {1, 0},
        {1, 1}},
       {-1, 0, 1}},
      // Height subsampled by 2, time offsets -3, 0, 3 with only 0 required.
      {1, 2, 6, 3, 2, {{-3, 0}, {0, 0}, {0, 1}, {3, 1}}, {0}},
      // A plain TDNN-like layer: one height, offsets in time only.
      {3, 2, 1, 1, 1, {{-2, 0}, {0, 0}, {1, 0}}, {-2, 0, 1}},
      // Large enough for the frames to be computed in two chunks.
      {128, 8, 64, 64, 1, {{0, -1}, {0, 0}, {0, 1}, {1, 0}}, {0}},
  };
  for (const ConvCase &c : cases) {
    int32 num_offsets = c.offsets.size();
    // Each offset owns a block of filters_in columns, in the order of the offsets. In the first
    // case, with two input filters, offset number 4 and input filter 1 meet in column 4 * 2 + 1 =
    // 9.
    Matrix<BaseFloat> params(c.filters_out, num_offsets * c.filters_in);
    // The values are multiples of 0.25 from -1 to 1, such as (7 + 6) % 9 - 4 = 0 for f = 1, k = 2.
    // They are exact in both float and short decimal text, so the trip through text changes
    // nothing that the formula below uses.
    for (int32 f = 0; f < params.NumRows(); f++)
      for (int32 k = 0; k < params.NumCols(); k++)
        params(f, k) = ((f * 7 + k * 3) % 9 - 4) * 0.25;
    std::ostringstream bias;
    std::vector<double> b;
    bias << " [ ";
    for (int32 f = 0; f < c.filters_out; f++) {
      // Multiples of one half starting at -0.5, kept as numbers for the formula and written as
      // text for the component from the same value.
      b.push_back(f * 0.5 - 0.5);
      bias << b.back() << ' ';
    }
    bias << "]\n";
    std::unique_ptr<Component> comp = ReadBack(ConvText(c, params, bias.str()));
    ASSERT_EQ(comp->InputDim(), c.filters_in * c.height_in);
    ASSERT_EQ(comp->OutputDim(), c.filters_out * c.height_out);
    int32 first, last;
    comp->InputTimeRange(&first, &last);
    // This holds because the offsets are sorted by time; with offsets -3, 0, 0 and 3 the range is
    // -3 to 3.
    EXPECT_EQ(first, c.offsets.front().first);
    EXPECT_EQ(last, c.offsets.back().first);
    // The last case gives 128 * 64 = 8192 and takes 200 rows. The others give 8, 3 and 3 and stay
    // at 5 rows, which keeps the element by element check short.
    const int32 rows = c.filters_in * c.height_out > 1000 ? 200 : 5;
    // The output has one row for each position at which the whole time range fits in the input, so
    // the input needs last - first extra rows: 5 + 3 + 3 = 11 in the subsampled case.
    Matrix<BaseFloat> in = Input(rows + last - first, comp->InputDim());
    CuMatrix<BaseFloat> cin(in), out(rows, comp->OutputDim());
    comp->Propagate(cin, &out);
    for (int32 r = 0; r < rows; r++) {
      for (int32 h = 0; h < c.height_out; h++) {
        for (int32 f = 0; f < c.filters_out; f++) {
          double sum = b[f];
          for (int32 o = 0; o < num_offsets; o++) {
            // Input row 0 stands for time offset first, so offset 0 of the subsampled case reads
            // row r + 3. Its output height 2 with height offset 1 reads input height 2 * 2 + 1 =
            // 5, the last of the six.
            int32 t = r + c.offsets[o].first - first,
                  hi = h * c.subsample + c.offsets[o].second;
            // Heights outside the image count as zeros, so their terms drop out. In the first case
            // output height 0 with height offset -1 would read height -1.
            if (hi < 0 || hi >= c.height_in) continue;
            for (int32 k = 0; k < c.filters_in; k++)
              sum += params(f, o * c.filters_in + k) *
                     in(t, hi * c.filters_in + k);
          }
          // Filters lie side by side within a height, on the output as on the input, so height is
          // the slower index of a row.
          EXPECT_NEAR(out.Mat()(r, h * c.filters_out + f), sum, 1e-4)
              << r << " " << h << " " << f;
        }
      }
    }
  }
  // Info of the subsampled case.
  const ConvCase &c = cases[1];
  // One constant value gives a root mean square of exactly 0.5, and the biases 1 and -1 give mean
  // 0 and deviation 1. The parameter count is 2 * 4 weights plus 2 biases, or 10.
  Matrix<BaseFloat> params(2, 4);
  params.Set(0.5);
  std::unique_ptr<Component> comp =
      ReadBack(ConvText(c, params, " [ 1 -1 ]\n"));
  EXPECT_EQ(comp->Info(),
            "TimeHeightConvolutionComponent, input-dim=6, output-dim=6, "
            "learning-rate=0.001 num-filters-in=1, num-filters-out=2, "
            "height-in=6, height-out=3, height-subsample-out=2, "
            "{time,height}-offsets=[-3,0 0,0 0,1 3,1], "
            "required-time-offsets=[0], input-dim=6, output-dim=6, "
            "filter-params-rms=0.5, bias-params-{mean,stddev}=0,1, "
            "num-params=10, max-memory-mb=200, use-natural-gradient=1, "
            "num-minibatches-history=4, rank-in=20, rank-out=80, alpha=4");
}

// The shape of one attention layer. left and right count the neighbours a frame attends to on each
// side, and stride is the distance in frames between them, so two left inputs at stride 2 reach
// back four frames.
struct AttentionCase {
  int32 heads, key_dim, value_dim, left, right, stride;
  bool output_context;
};

// Builds the component's text form with all the neighbours required and with empty statistics. The
// tests replace pieces of this text by exact match, so a change in its spacing must be carried
// over to them.
std::string AttentionText(const AttentionCase &a, BaseFloat key_scale) {
  std::ostringstream os;
  os << "<RestrictedAttentionComponent> <NumHeads> " << a.heads << " <KeyDim> "
     << a.key_dim << " <ValueDim> " << a.value_dim << " <NumLeftInputs> "
     << a.left << " <NumRightInputs> " << a.right << " <TimeStride> "
     << a.stride << " <NumLeftInputsRequired> " << a.left
     << " <NumRightInputsRequired> " << a.right << " <OutputContext> "
     << (a.output_context ? 'T' : 'F') << " <KeyScale> " << key_scale
     << " <StatsCount> 0 <EntropyStats>  [ ]\n<PosteriorStats>  [ ]\n"
     << "</RestrictedAttentionComponent> ";
  return os.str();
}

TEST(Nnet3ConvolutionAttention, RestrictedAttention) {
  const AttentionCase cases[] = {{2, 2, 3, 2, 1, 2, true},
                                 {1, 3, 2, 0, 2, 1, false},
                                 {3, 1, 1, 1, 1, 3, true}};
  for (const AttentionCase &a : cases) {
    const BaseFloat key_scale = 0.5;
    std::unique_ptr<Component> comp = ReadBack(AttentionText(a, key_scale));
    // Each head's input holds a key, a value and a query, and the query is longer than the key by
    // one element per context position. The first case has context 2 + 1 + 1 = 4, so a head takes
    // 2 * 2 + 3 + 4 = 11 columns and gives 3 + 4 = 7, which makes 22 and 14 for two heads.
    int32 context = a.left + 1 + a.right,
          in_head = 2 * a.key_dim + a.value_dim + context,
          out_head = a.value_dim + (a.output_context ? context : 0);
    ASSERT_EQ(comp->InputDim(), a.heads * in_head);
    ASSERT_EQ(comp->OutputDim(), a.heads * out_head);
    int32 first, last;
    comp->InputTimeRange(&first, &last);
    ASSERT_EQ(first, -a.left * a.stride);
    ASSERT_EQ(last, a.right * a.stride);
    const int32 rows = 4;
    Matrix<BaseFloat> in = Input(rows + last - first, comp->InputDim(), 3);
    CuMatrix<BaseFloat> cin(in), out(rows, comp->OutputDim());
    comp->Propagate(cin, &out);
    for (int32 r = 0; r < rows; r++) {
      for (int32 h = 0; h < a.heads; h++) {
        // The query comes from the output's own frame, which lies left * stride rows below the
        // earliest frame it attends to. In the first case output row 0 has its query in input row
        // 4 and attends to rows 0, 2, 4 and 6.
        int32 col = h * in_head, q = r + a.left * a.stride;
        std::vector<double> w(context);
        double total = 0.0;
        for (int32 j = 0; j < context; j++) {
          int32 t = r + j * a.stride;
          double dot = 0.0;
          for (int32 k = 0; k < a.key_dim; k++)
            dot += in(q, col + a.key_dim + a.value_dim + k) * in(t, col + k);
          // The unnormalised softmax weight: the scaled product of query and key, plus the extra
          // query element that belongs to position j. That element depends on the relative
          // position alone and is not scaled by key_scale.
          w[j] = std::exp(key_scale * dot +
                          in(q, col + 2 * a.key_dim + a.value_dim + j));
          total += w[j];
        }
        // The output value is the average of the attended frames' values under the normalised
        // weights, so total must be complete before this loop starts.
        for (int32 k = 0; k < a.value_dim; k++) {
          double v = 0.0;
          for (int32 j = 0; j < context; j++)
            v += w[j] / total * in(r + j * a.stride, col + a.key_dim + k);
          EXPECT_NEAR(out.Mat()(r, h * out_head + k), v, 1e-5);
        }
        // With output context on, the weights themselves follow the values in the head's output;
        // otherwise out_head leaves no columns for them.
        if (a.output_context)
          for (int32 j = 0; j < context; j++)
            EXPECT_NEAR(out.Mat()(r, h * out_head + a.value_dim + j),
                        w[j] / total, 1e-6);
      }
    }
  }
  std::unique_ptr<Component> comp = ReadBack(AttentionText(cases[0], 0.5));
  EXPECT_EQ(comp->Info(),
            "RestrictedAttentionComponent, input-dim=22, output-dim=14, "
            "num-heads=2, time-stride=2, key-dim=2, value-dim=3, "
            "num-left-inputs=2, num-right-inputs=1, context-dim=4, "
            "num-left-inputs-required=2, num-right-inputs-required=1, "
            "output-context=true, key-scale=0.5");
  // With statistics.
  std::string text = AttentionText(cases[1], 0.5);
  // This must match what AttentionText writes character for character, because a failed find would
  // make replace throw.
  const std::string no_stats =
      "<StatsCount> 0 <EntropyStats>  [ ]\n<PosteriorStats>  [ ]\n";
  // The second case has one head and three context positions, so it takes one entropy and a 1 x 3
  // posterior matrix. Info divides the sums by the count: entropy 1 / 2 = 0.5, and posteriors
  // 0.25, 0.5 and 0.25.
  text.replace(text.find(no_stats), no_stats.size(),
               "<StatsCount> 2 <EntropyStats>  [ 1 ]\n"
               "<PosteriorStats>  [\n  0.5 1 0.5 ]\n");
  comp = ReadBack(text);
  EXPECT_NE(comp->Info().find(", key-scale=0.5, entropy=0.5, "
                              "posterior-stats[0]=0.25,0.5,0.25, "
                              "stats-count=2"),
            std::string::npos)
      << comp->Info();
}

// A network of a convolution (time offsets -2 to 1) and an attention layer
// (one frame each side): conv's 6 outputs feed attention's key (1), value
// (1) and query (1 + 3).
std::string ConvAttentionNetwork() {
  // One input filter over three heights takes the 3 input columns, and two output filters give 2 *
  // 3 = 6 columns, the width the attention layer needs.
  const ConvCase c = {1, 2, 3, 3, 1, {{-2, 0}, {0, -1}, {0, 0}, {1, 1}}, {0}};
  Matrix<BaseFloat> params(2, 4);
  for (int32 k = 0; k < 8; k++) params(k / 4, k % 4) = (k % 5 - 2) * 0.5;
  const AttentionCase a = {1, 1, 1, 1, 1, 1, false};  // 6 -> 1
  return "<Nnet3> \ninput-node name=input dim=3\n"
         "component-node name=conv component=conv input=input\n"
         "component-node name=att component=att input=conv\n"
         "output-node name=output input=att objective=linear\n\n"
         "<NumComponents> 2 \n<ComponentName> conv " +
         ConvText(c, params, " [ 0.5 -0.5 ]\n") + "\n<ComponentName> att " +
         AttentionText(a, 1.0) + "\n</Nnet3> ";
}

// The network's context, and the computer's output frame by frame against
// Propagate over the input with its first and last frames repeated.
TEST(Nnet3ConvolutionAttention, NetworkContext) {
  std::string text = ConvAttentionNetwork();
  Nnet nnet;
  std::istringstream is(text);
  nnet.Read(is, false);
  // The contexts of the layers add up: 2 frames back for the convolution and 1 for the attention
  // make 3, and 1 + 1 ahead make 2.
  EXPECT_NE(nnet.Info().find("left-context: 3\nright-context: 2\n"),
            std::string::npos)
      << nnet.Info();
  const int32 frames = 7;
  Matrix<BaseFloat> feats = Input(frames, 3, 1);
  SimpleNnetComputer computer(nnet, "output");
  Matrix<BaseFloat> output;
  computer.Compute(feats, NULL, 0, frames, &output);
  ASSERT_EQ(output.NumRows(), frames);
  // By hand: pad 3 frames before and 2 after, then the two components.
  Matrix<BaseFloat> padded(frames + 5, 3);
  // Row r holds frame r - 3 held within 0 to 6, so rows 0 to 3 all repeat frame 0 and the last two
  // repeat frame 6.
  for (int32 r = 0; r < frames + 5; r++)
    padded.Row(r).CopyFromVec(feats.Row(std::min(std::max(r - 3, 0), 6)));
  const Component &conv = *nnet.GetComponent(0), &att = *nnet.GetComponent(1);
  // Each Propagate shortens the sequence by its own time range. The 12 padded rows lose 3 in the
  // convolution, which leaves 9, and 2 in the attention, which leaves one for each of the 7
  // frames.
  CuMatrix<BaseFloat> x(padded), mid(frames + 2, 6), y(frames, 1);
  conv.Propagate(x, &mid);
  att.Propagate(mid, &y);
  for (int32 r = 0; r < frames; r++)
    EXPECT_NEAR(output(r, 0), y.Mat()(r, 0), 1e-6) << r;
}

// The decodables give the whole utterance's output in chunks of any size,
// the looped one too.
TEST(Nnet3ConvolutionAttention, DecodablesInChunks) {
  // The reference is the output computed in one piece. Chunk 1 puts a border at each frame, 7
  // leaves a short last chunk of 23 - 21 = 2 frames, and 50 is longer than the utterance.
  Nnet nnet;
  std::istringstream is(ConvAttentionNetwork());
  nnet.Read(is, false);
  const int32 frames = 23;
  Matrix<BaseFloat> feats = Input(frames, 3, 2), whole;
  SimpleNnetComputer(nnet, "output").Compute(feats, NULL, 0, frames, &whole);
  // An empty prior vector means no priors are subtracted, and the scale of 1 set below leaves the
  // outputs as the network gives them, so they can be compared directly.
  Vector<BaseFloat> no_priors, row(1);
  for (int32 chunk : {1, 7, 50}) {
    NnetSimpleComputationOptions opts;
    opts.frames_per_chunk = chunk;
    opts.acoustic_scale = 1.0;
    DecodableNnetSimple decodable(opts, nnet, no_priors, feats);
    ASSERT_EQ(decodable.NumFrames(), frames);
    NnetSimpleLoopedComputationOptions looped_opts;
    looped_opts.frames_per_chunk = chunk;
    looped_opts.acoustic_scale = 1.0;
    DecodableNnetSimpleLoopedInfo info(looped_opts, &nnet);
    DecodableNnetSimpleLooped looped(info, feats);
    ASSERT_EQ(looped.NumFrames(), frames);
    for (int32 t = 0; t < frames; t++) {
      decodable.GetOutputForFrame(t, &row);
      EXPECT_NEAR(row(0), whole(t, 0), 1e-5) << chunk << " " << t;
      looped.GetOutputForFrame(t, &row);
      EXPECT_NEAR(row(0), whole(t, 0), 1e-5) << "looped " << chunk << " " << t;
    }
  }
}

TEST(Nnet3ConvolutionAttention, NewComponentsAreDefined) {
  for (const char *type :
       {"TimeHeightConvolutionComponent", "RestrictedAttentionComponent"}) {
    std::unique_ptr<Component> c(Component::NewComponentOfType(type));
    ASSERT_TRUE(c != NULL) << type;
    EXPECT_EQ(c->Type(), type);
    EXPECT_EQ(c->InputDim(), 0);
    EXPECT_EQ(c->OutputDim(), 0);
    // The start value 5 differs from the expected 0, so a call that left its arguments untouched
    // would be noticed.
    int32 first = 5, last = 5;
    c->InputTimeRange(&first, &last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
    CuMatrix<BaseFloat> in, out;
    // A component without a configuration has dimensions to report but nothing to compute, so
    // Propagate must raise an error even on empty matrices.
    EXPECT_THROW(c->Propagate(in, &out), KaldiFatalError);
    std::unique_ptr<Component> copy(c->Copy());
    EXPECT_EQ(copy->Info(), c->Info());
  }
  std::unique_ptr<Component> att(
      Component::NewComponentOfType("RestrictedAttentionComponent"));
  // The context dimension is 1 although there are no neighbours, because the frame itself counts:
  // 0 + 1 + 0.
  EXPECT_EQ(att->Info(),
            "RestrictedAttentionComponent, input-dim=0, output-dim=0, "
            "num-heads=0, time-stride=1, key-dim=0, value-dim=0, "
            "num-left-inputs=0, num-right-inputs=0, context-dim=1, "
            "num-left-inputs-required=0, num-right-inputs-required=0, "
            "output-context=true, key-scale=1");
  std::unique_ptr<Component> conv(
      Component::NewComponentOfType("TimeHeightConvolutionComponent"));
  EXPECT_NE(
      conv->Info().find(" num-filters-in=0, num-filters-out=0, height-in=0, "
                        "height-out=0, height-subsample-out=1, "
                        "{time,height}-offsets=[], required-time-offsets=[], "
                        "input-dim=0, output-dim=0, "),
      std::string::npos)
      << conv->Info();
}

TEST(Nnet3ConvolutionAttention, RefusedForms) {
  // The same subsampled layer that the formula test accepts, so a refusal below comes from the
  // edit and not from the base text.
  const ConvCase c = {1, 2, 6, 3, 2, {{-3, 0}, {0, 0}, {0, 1}, {3, 1}}, {0}};
  Matrix<BaseFloat> params(2, 4);
  const std::string conv = ConvText(c, params, " [ 1 -1 ]\n");
  const AttentionCase a = {2, 2, 3, 2, 1, 2, true};
  const std::string att = AttentionText(a, 0.5);
  struct Edit {
    std::string base;
    const char *from, *to;
  };
  // Several edits break a relation between fields. Height offset 9 lies outside six heights for
  // all outputs; a fourth output height would start at 3 * 2 = 6, past the last input height 5;
  // two input filters would need 8 parameter columns where there are 4; and three entropies do not
  // fit two heads. The very large numbers are about 32-bit overflow: 300000000 heads of 11
  // columns, a stride of 1500000000 taken twice, or a time range of 4000000000.
  const Edit edits[] = {
      // Offsets out of order, repeated, or never reading the image.
      {conv, "[ -3,0 0,0 0,1 3,1 ]", "[ -3,0 0,1 0,0 3,1 ]"},
      {conv, "[ -3,0 0,0 0,1 3,1 ]", "[ -3,0 0,0 0,0 3,1 ]"},
      {conv, "[ -3,0 0,0 0,1 3,1 ]", "[ -3,0 0,0 0,1 3,9 ]"},
      // A required time offset that is not among the offsets.
      {conv, "<RequiredTimeOffsets> [ 0 ]", "<RequiredTimeOffsets> [ 1 ]"},
      {conv, "<RequiredTimeOffsets> [ 0 ]", "<RequiredTimeOffsets> [ ]"},
      // Output heights that read nothing at the required offsets.
      {conv, "<HeightOut> 3", "<HeightOut> 4"},
      {conv, "<HeightSubsampleOut> 2", "<HeightSubsampleOut> 0"},
      {conv, "<NumFiltersIn> 1", "<NumFiltersIn> 2"},
      {conv, "<BiasParams>  [ 1 -1 ]", "<BiasParams>  [ 1 ]"},
      {conv, "<NumMinibatchesHistory> 4", "<NumMinibatchesHistory> 1"},
      {conv, "<RankInOut> 20 80", "<RankInOut> 20 0"},
      {conv, "<HeightIn> 6 <HeightOut> 3",
       "<HeightIn> 2000000000 <HeightOut> 1100000000"},
      {conv, "[ -3,0 0,0 0,1 3,1 ]", "[ -2000000000,0 0,0 0,1 2000000000,1 ]"},
      {att, "<NumHeads> 2", "<NumHeads> 0"},
      {att, "<KeyDim> 2", "<KeyDim> 0"},
      {att, "<NumLeftInputs> 2 <NumRightInputs> 1",
       "<NumLeftInputs> 0 <NumRightInputs> 0"},
      {att, "<NumLeftInputsRequired> 2", "<NumLeftInputsRequired> 3"},
      {att, "<TimeStride> 2", "<TimeStride> 0"},
      {att, "<TimeStride> 2", "<TimeStride> 1500000000"},
      {att, "<KeyScale> 0.5", "<KeyScale> 2"},
      {att, "<NumHeads> 2", "<NumHeads> 300000000"},
      {att, "<EntropyStats>  [ ]", "<EntropyStats>  [ 1 2 3 ]"},
      {att, "<PosteriorStats>  [ ]", "<PosteriorStats>  [\n  1 2 ]"},
  };
  // Each edit is applied to a fresh copy of its base text, so the cases do not depend on their
  // order.
  for (const Edit &e : edits) ExpectEditRefused(e.base, e.from, e.to);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
