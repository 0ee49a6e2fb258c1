// Collapsing trained networks for decoding and the looped decodables: the
// collapsed network of the toolkit's trained model gives nnet3-compute's
// output, each foldable pair of components folds and the network computes
// what it did; looped decoding in chunks of 1, 7 and 50 frames gives the
// same output, and with i-vectors each frame reads the i-vector of the
// chunk that first needed it; the online form waits for its chunk's
// features and pads with the last frame once the input has finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "hmm/transition-model.h"
#include "itf/online-feature-itf.h"
#include "nnet3/am-nnet-simple.h"
#include "nnet3/decodable-online-looped.h"
#include "nnet3/decodable-simple-looped.h"
#include "nnet3/nnet-am-decodable-simple.h"
#include "nnet3/nnet-nnet.h"
#include "nnet3/nnet-simple-computer.h"
#include "nnet3/nnet-utils.h"
#include "util/table-types.h"

namespace kaldi {
namespace nnet3 {
namespace {

// The data directory is a macro that the build must define; without it this does not compile.
std::string DataPath(const std::string &name) {
  return std::string(ZEMBA_TEST_DATA) + "/" + name;
}

void ReadNnet(const std::string &path, Nnet *nnet) {
  bool binary;
  // Opening the file reads its header and sets `binary`, so the flag has a value only from here on
  // and has to be passed to Read.
  Input ki(path, &binary);
  nnet->Read(ki.Stream(), binary);
}

// The matrices come in archive order with their keys dropped. Features()[0] matches FirstUttGolden
// as long as both files start with the same utterance.
std::vector<Matrix<BaseFloat> > Features() {
  std::vector<Matrix<BaseFloat> > ans;
  SequentialBaseFloatMatrixReader reader("ark:" +
                                         DataPath("gmm/mono_input_feats.ark"));
  for (; !reader.Done(); reader.Next()) ans.push_back(reader.Value());
  return ans;
}

Matrix<BaseFloat> FirstUttGolden() {
  SequentialBaseFloatMatrixReader reader(
      "ark,t:" + DataPath("nnet3/model/compute_first_utt.txt"));
  // Takes the first entry. The return type is a matrix by value, so the data is copied before the
  // reader is destroyed.
  return reader.Value();
}

// Computes an utterance as a whole with the non-looped decodable. The tests use it on collapsed
// networks and as the reference for looped decoding where no stored output exists.
Matrix<BaseFloat> SimpleOutput(const Nnet &nnet,
                               const Matrix<BaseFloat> &feats) {
  NnetSimpleComputationOptions opts;
  // The default would scale the output down. With a scale of 1 and an empty vector of priors the
  // values are the network's own output, which is what the stored file holds.
  opts.acoustic_scale = 1.0;
  Vector<BaseFloat> no_priors;
  DecodableNnetSimple decodable(opts, nnet, no_priors, feats);
  Matrix<BaseFloat> ans(decodable.NumFrames(), decodable.OutputDim());
  for (int32 t = 0; t < decodable.NumFrames(); t++) {
    // A view of row t and not a copy, so GetOutputForFrame writes straight into the result.
    SubVector<BaseFloat> row(ans, t);
    decodable.GetOutputForFrame(t, &row);
  }
  return ans;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a size
// mismatch the loops go on over the common part, and std::min keeps them in range.
double MaxDiff(const MatrixBase<BaseFloat> &a, const MatrixBase<BaseFloat> &b) {
  EXPECT_EQ(a.NumRows(), b.NumRows());
  EXPECT_EQ(a.NumCols(), b.NumCols());
  double ans = 0;
  for (int32 r = 0; r < std::min(a.NumRows(), b.NumRows()); r++)
    for (int32 c = 0; c < std::min(a.NumCols(), b.NumCols()); c++)
      ans = std::max<double>(ans, std::fabs(a(r, c) - b(r, c)));
  return ans;
}

// Walks the nodes, not the component list: a component used by two nodes is listed twice and one
// that no node uses is left out. The tests count the components separately for that reason.
std::vector<std::string> ComponentTypes(const Nnet &nnet) {
  std::vector<std::string> ans;
  for (int32 n = 0; n < nnet.NumNodes(); n++)
    if (nnet.IsComponentNode(n))
      ans.push_back(nnet.GetComponent(nnet.GetNode(n).index)->Type());
  return ans;
}

TEST(Nnet3Collapse, TrainedNetworkGivesNnet3Compute) {
  Nnet nnet;
  ReadNnet(DataPath("nnet3/model/trained.raw"), &nnet);
  // Copied before the test modes are set, so CollapseModel must refuse it. Using a copy leaves the
  // network for the real run untouched.
  Nnet not_test_mode(nnet);
  EXPECT_THROW(CollapseModel(CollapseModelConfig(), &not_test_mode),
               KaldiFatalError);
  // Has to come before collapsing. In test mode a batch-norm is a fixed scale and offset that an
  // affine layer can take in; in training it depends on the minibatch.
  SetBatchnormTestMode(true, &nnet);
  SetDropoutTestMode(true, &nnet);
  CollapseModel(CollapseModelConfig(), &nnet);
  // The batch-norms fold into the affine layers after them.
  EXPECT_EQ(ComponentTypes(nnet),
            (std::vector<std::string>{
                "NaturalGradientAffineComponent", "RectifiedLinearComponent",
                "NaturalGradientAffineComponent", "RectifiedLinearComponent",
                "NaturalGradientAffineComponent", "LogSoftmaxComponent"}));
  // Six component nodes and six components: those that were folded away are removed, not left
  // unused.
  EXPECT_EQ(nnet.NumComponents(), 6);
  EXPECT_EQ(nnet.GetNodeIndex("tdnn1.batchnorm"), -1);
  // The folded component is named after the two it came from, joined by a dot, while the node
  // keeps the name of the later layer, so nodes that read it need no change.
  EXPECT_GE(nnet.GetComponentIndex("tdnn1.batchnorm.tdnn2.affine"), 0);
  std::vector<std::string> lines;
  nnet.GetConfigLines(false, &lines);
  // The offsets that were applied to the batch-norm now apply to the rectifier before it, so the
  // layer still sees the frames -1, 0 and 1.
  EXPECT_EQ(lines[3],
            "component-node name=tdnn2.affine "
            "component=tdnn1.batchnorm.tdnn2.affine "
            "input=Append(Offset(tdnn1.relu, -1), tdnn1.relu, "
            "Offset(tdnn1.relu, 1))");
  Matrix<BaseFloat> golden = FirstUttGolden();
  Matrix<BaseFloat> feats = Features()[0];
  EXPECT_LT(MaxDiff(SimpleOutput(nnet, feats), golden), 1e-4);
  // Collapsing again changes nothing; the collapsed network reads back.
  Nnet again(nnet);
  // The result must be a fixed point: nothing that can be folded is left after one call.
  CollapseModel(CollapseModelConfig(), &again);
  EXPECT_EQ(again.NumComponents(), 6);
  // Both file forms must keep the folded parameters. The check is on the computed output, so a
  // change that only shows in use is found as well.
  for (bool binary : {false, true}) {
    std::ostringstream os;
    nnet.Write(os, binary);
    std::istringstream is(os.str());
    Nnet read;
    read.Read(is, binary);
    EXPECT_LT(MaxDiff(SimpleOutput(read, feats), golden), 1e-4);
  }
}

// Its statistics are empty with zero counts, as in a network that was never trained. The dimension
// 4 fits the affine layers placed around it.
const char *kTanh =
    "<TanhComponent> <Dim> 4 <ValueAvg>  [ ]\n<DerivAvg>  [ ]\n<Count> 0 "
    "<OderivRms>  [ ]\n<OderivCount> 0 <NumDimsSelfRepaired> 0 "
    "<NumDimsProcessed> 0 </TanhComponent> ";

// Writes an affine layer in text form with fixed, irregular parameters. The term in r * c matters:
// the sine of a row part plus a column part alone gives a matrix of rank 2 at most. Different
// seeds keep two layers of one network from being equal.
std::string Affine(int32 out, int32 in, BaseFloat seed) {
  std::ostringstream os;
  os << "<AffineComponent> <LearningRate> 0.001 <LinearParams> [\n";
  for (int32 r = 0; r < out; r++) {
    for (int32 c = 0; c < in; c++)
      os << " " << std::sin(seed + 1.7 * r + 0.9 * c + 0.3 * r * c);
    // In the text form a newline ends a matrix row and the bracket ends the matrix, so the bracket
    // follows the last row on its line.
    os << (r + 1 == out ? " ]\n" : "\n");
  }
  os << "<BiasParams> [";
  for (int32 r = 0; r < out; r++) os << " " << std::cos(seed + r);
  os << " ]\n</AffineComponent> ";
  return os.str();
}

// Like Affine but without a learning rate, as this type is not trained. Row 0 is 0.25, -0.25,
// -0.75, and row r has the bias 0.1 * r.
std::string FixedAffine(int32 out, int32 in) {
  std::ostringstream os;
  os << "<FixedAffineComponent> <LinearParams> [\n";
  for (int32 r = 0; r < out; r++) {
    for (int32 c = 0; c < in; c++) os << " " << 0.25 * (r + 1) - 0.5 * c;
    os << (r + 1 == out ? " ]\n" : "\n");
  }
  os << "<BiasParams> [";
  for (int32 r = 0; r < out; r++) os << " " << 0.1 * r;
  os << " ]\n</FixedAffineComponent> ";
  return os.str();
}

// Builds a whole network text and reads it, so the tests go through the same parser as network
// files. Names in `comps` must match the component= entries in `nodes`.
Nnet MakeNnet(const std::string &nodes,
              const std::vector<std::pair<std::string, std::string> > &comps) {
  std::ostringstream os;
  // `nodes` ends in a newline, so the one added here makes the blank line that closes the config
  // section. The count must equal the number of components that follow.
  os << "<Nnet3> \n" << nodes << "\n<NumComponents> " << comps.size() << " \n";
  for (const auto &c : comps)
    os << "<ComponentName> " << c.first << " " << c.second << "\n";
  os << "</Nnet3> ";
  Nnet nnet;
  std::istringstream is(os.str());
  nnet.Read(is, false);
  return nnet;
}

TEST(Nnet3Collapse, FoldsPairsAndKeepsTheOutput) {
  struct Case {
    const char *what;
    // Held by value because CollapseModel changes it in place.
    Nnet nnet;
    std::vector<std::string> types;  // after collapsing
  };
  // Test mode is on, as collapsing refuses dropout that would still draw random masks.
  const std::string dropout =
      "<DropoutComponent> <Dim> 4 <DropoutProportion> 0.25 "
      "<DropoutPerFrame> F <TestMode> T </DropoutComponent> ";
  const std::string general_dropout =
      "<GeneralDropoutComponent> <Dim> 4 <BlockDim> 4 <TimePeriod> 0 "
      "<DropoutProportion> 0.5 <TestMode> </GeneralDropoutComponent> ";
  const std::string scale =
      "<FixedScaleComponent> <Scales>  [ 2 -0.5 ]\n</FixedScaleComponent> ";
  std::vector<Case> cases;
  // The three copies of the 4-dim `d` make the 12 columns that `a` reads. `f` and the dropout have
  // to be applied to each of the three blocks of `a`, and the scales to its 2 output rows, which
  // leaves one affine layer reading the input at three offsets.
  cases.push_back(
      {"fixed affine, dropout at three offsets, affine, fixed scale",
       MakeNnet("input-node name=input dim=3\n"
                "component-node name=f component=f input=input\n"
                "component-node name=d component=d input=f\n"
                "component-node name=a component=a input=Append(Offset(d, -1), "
                "d, Offset(d, 1))\n"
                "component-node name=s component=s input=a\n"
                "output-node name=output input=s objective=linear\n",
                {{"f", FixedAffine(4, 3)},
                 {"d", dropout},
                 {"a", Affine(2, 12, 0.5)},
                 {"s", scale}}),
       {"AffineComponent"}});
  // Two affine layers with nothing but a tanh between them: the product of their matrices would be
  // another function, so all three must stay.
  cases.push_back(
      {"a nonlinearity between affine layers stops folding",
       MakeNnet(
           "input-node name=input dim=3\n"
           "component-node name=a component=a input=input\n"
           "component-node name=t component=t input=a\n"
           "component-node name=b component=b input=t\n"
           "output-node name=output input=b objective=linear\n",
           {{"a", Affine(4, 3, 1.0)}, {"t", kTanh}, {"b", Affine(2, 4, 2.0)}}),
       {"AffineComponent", "TanhComponent", "AffineComponent"}});
  // `a` goes from 4 columns to 3. The pair is linear and could be folded without changing the
  // output, but it must be kept as it is.
  cases.push_back(
      {"an affine layer reducing the dimension stays",
       MakeNnet("input-node name=input dim=4\n"
                "component-node name=a component=a input=input\n"
                "component-node name=b component=b input=a\n"
                "output-node name=output input=b objective=linear\n",
                {{"a", Affine(3, 4, 1.0)}, {"b", Affine(2, 3, 2.0)}}),
       {"AffineComponent", "AffineComponent"}});
  // Offsets have to be combined when `d` goes: it reads the input at +1 and is read at 0 and -2,
  // so `a` must then read the input at +1 and -1.
  cases.push_back(
      {"general dropout before an affine layer is dropped",
       MakeNnet("input-node name=input dim=4\n"
                "component-node name=d component=d input=Offset(input, 1)\n"
                "component-node name=a component=a input=Append(d, "
                "Offset(d, -2))\n"
                "output-node name=output input=a objective=linear\n",
                {{"d", general_dropout}, {"a", Affine(2, 8, 3.0)}}),
       {"AffineComponent"}});
  // One component cannot serve both readers once it is folded, so each gets its own product. `b`
  // must keep its offset of 1, now applied to the input.
  cases.push_back(
      {"a node read by two layers folds into each",
       MakeNnet("input-node name=input dim=3\n"
                "component-node name=f component=f input=input\n"
                "component-node name=a component=a input=f\n"
                "component-node name=b component=b input=Offset(f, 1)\n"
                "output-node name=output input=Append(a, b) objective=linear\n",
                {{"f", FixedAffine(4, 3)},
                 {"a", Affine(2, 4, 1.0)},
                 {"b", Affine(2, 4, 2.0)}}),
       {"AffineComponent", "AffineComponent"}});
  Matrix<BaseFloat> input(9, 4);
  for (int32 r = 0; r < 9; r++)
    for (int32 c = 0; c < 4; c++) input(r, c) = std::sin(1.0 + r * 0.7 + c);
  for (Case &c : cases) {
    // The networks take 3 or 4 columns, so each gets as many of the shared input as its input node
    // asks for.
    Matrix<BaseFloat> in(input.ColRange(0, c.nnet.InputDim("input")));
    Matrix<BaseFloat> before, after;
    // Runs before collapsing, since the network is changed in place and its first form is then
    // gone. The second run builds a new computer for the changed network.
    SimpleNnetComputer(c.nnet, "output").Compute(in, NULL, 0, 9, &before);
    CollapseModel(CollapseModelConfig(), &c.nnet);
    EXPECT_EQ(ComponentTypes(c.nnet), c.types) << c.what;
    SimpleNnetComputer(c.nnet, "output").Compute(in, NULL, 0, 9, &after);
    EXPECT_LT(MaxDiff(before, after), 1e-5) << c.what;
  }
}

TEST(Nnet3Looped, ChunksGiveNnet3Compute) {
  Nnet nnet;
  ReadNnet(DataPath("nnet3/model/trained.raw"), &nnet);
  SetBatchnormTestMode(true, &nnet);
  CollapseModel(CollapseModelConfig(), &nnet);
  Matrix<BaseFloat> golden = FirstUttGolden();
  std::vector<Matrix<BaseFloat> > feats = Features();
  // One frame is less than the context of 2, so such a chunk relies on what several earlier chunks
  // computed. The larger sizes put the chunk borders elsewhere and must not change the output.
  for (int32 chunk : {1, 7, 50}) {
    NnetSimpleLoopedComputationOptions opts;
    opts.frames_per_chunk = chunk;
    opts.acoustic_scale = 1.0;
    DecodableNnetSimpleLoopedInfo info(opts, &nnet);
    EXPECT_EQ(info.frames_per_chunk, chunk);
    // The layers together look 2 frames to each side. With no subsampling and no extra context
    // these are the network's own numbers.
    EXPECT_EQ(info.frames_left_context, 2);
    EXPECT_EQ(info.frames_right_context, 2);
    for (size_t u = 0; u < feats.size(); u++) {
      // The prepared computation in `info` is shared by the utterances, but each needs its own
      // decodable, which holds the position and moves forward only.
      DecodableNnetSimpleLooped decodable(info, feats[u]);
      Matrix<BaseFloat> out(decodable.NumFrames(), decodable.OutputDim());
      for (int32 t = 0; t < decodable.NumFrames(); t++) {
        SubVector<BaseFloat> row(out, t);
        decodable.GetOutputForFrame(t, &row);
      }
      // Stored output exists for the first utterance. The others are compared with the
      // whole-utterance computation of the same network.
      const Matrix<BaseFloat> reference =
          u == 0 ? golden : SimpleOutput(nnet, feats[u]);
      EXPECT_LT(MaxDiff(out, reference), 1e-4) << "chunk " << chunk;
      // In order only, and within the utterance.
      if (chunk == 7 && u == 0) {
        // All frames have been read by now, so the chunk of frame 0 is gone. The last frame is in
        // the current chunk and can still be read again below.
        EXPECT_THROW(decodable.GetOutput(0, 0), KaldiFatalError);
        EXPECT_THROW(decodable.GetOutput(decodable.NumFrames(), 0),
                     KaldiFatalError);
        EXPECT_NEAR(decodable.GetOutput(decodable.NumFrames() - 1, 3),
                    golden(decodable.NumFrames() - 1, 3), 1e-4);
      }
    }
  }
}

TEST(Nnet3Looped, SubsamplingPriorsAndScale) {
  Nnet nnet;
  ReadNnet(DataPath("nnet3/model/trained.raw"), &nnet);
  SetBatchnormTestMode(true, &nnet);
  Matrix<BaseFloat> golden = FirstUttGolden();
  Matrix<BaseFloat> feats = Features()[0];
  NnetSimpleLoopedComputationOptions opts;
  opts.frame_subsampling_factor = 3;
  // The chunk must be a multiple of the subsampling factor 3, so 10 becomes 12, which gives 4
  // output frames per chunk.
  opts.frames_per_chunk = 10;  // rounded up to 12
  opts.acoustic_scale = 0.5;
  // Added to the context the network needs: 2 + 4 = 6 frames to the left.
  opts.extra_left_context_initial = 4;
  Vector<BaseFloat> priors(67);
  // Uniform over the 67 outputs, so subtracting the log prior adds log 67 to each value. The scale
  // of 0.5 then applies to the sum of both.
  priors.Set(1.0 / 67);
  DecodableNnetSimpleLoopedInfo info(opts, priors, &nnet);
  EXPECT_EQ(info.frames_per_chunk, 12);
  EXPECT_EQ(info.frames_left_context, 6);
  DecodableNnetSimpleLooped decodable(info, feats);
  // Rounded up, because a last group of fewer than 3 frames still gives an output: 100 input
  // frames give 102 / 3 = 34, for the frames 0, 3, up to 99. Output f therefore matches frame 3 *
  // f of the stored output.
  ASSERT_EQ(decodable.NumFrames(), (feats.NumRows() + 2) / 3);
  for (int32 f = 0; f < decodable.NumFrames(); f++)
    ASSERT_NEAR(decodable.GetOutput(f, 11),
                0.5 * (golden(3 * f, 11) + std::log(67.0)), 1e-4)
        << f;
  NnetSimpleLoopedComputationOptions bad;
  bad.frames_per_chunk = 0;
  EXPECT_THROW(DecodableNnetSimpleLoopedInfo(bad, &nnet), KaldiFatalError);
}

// input (1) and ivector (1) -> a on Append(-1, 0, 1, ivector) -> b on
// Append(a at -1, 0, 1) -> output.
Nnet IvectorNnet() {
  // The weights differ so that a mixed-up input shows in the result: `a` gives 0.5 + x(t - 1) + 2
  // x(t) + 4 x(t + 1) + 100 times the i-vector, and `b` gives a(t - 1) + 10 a(t) - 3 a(t + 1).
  // ReplaceIndex makes all frames read the i-vector at time 0 until looped decoding rewrites that.
  return MakeNnet(
      "input-node name=input dim=1\n"
      "input-node name=ivector dim=1\n"
      "component-node name=a component=a input=Append(Offset(input, -1), "
      "input, Offset(input, 1), ReplaceIndex(ivector, t, 0))\n"
      "component-node name=b component=b input=Append(Offset(a, -1), a, "
      "Offset(a, 1))\n"
      "output-node name=output input=b objective=linear\n",
      {{"a",
        "<AffineComponent> <LearningRate> 0.001 <LinearParams> [\n"
        " 1 2 4 100 ]\n<BiasParams> [ 0.5 ]\n</AffineComponent> "},
       {"b",
        "<AffineComponent> <LearningRate> 0.001 <LinearParams> [\n"
        " 1 10 -3 ]\n<BiasParams> [ 0 ]\n</AffineComponent> "}});
}

TEST(Nnet3Looped, EachFrameReadsTheIvectorOfItsChunk) {
  // One i-vector for 2 frames: 23 frames need 12 of them, row r serving the frames 2 r and 2 r +
  // 1.
  const int32 num_frames = 23, period = 2;
  Matrix<BaseFloat> feats(num_frames, 1), ivectors(12, 1);
  for (int32 t = 0; t < num_frames; t++) feats(t, 0) = 0.1 * t * t - t;
  // Each row has its own value, so the i-vector that a frame read can be told from the output.
  for (int32 r = 0; r < 12; r++) ivectors(r, 0) = r + 1;
  // 30 is longer than the utterance, so its frames all fall into the first chunk.
  for (int32 chunk : {1, 4, 5, 30}) {
    // Made anew for each size, because preparing the looped computation writes the chunk size into
    // the network.
    Nnet nnet = IvectorNnet();
    NnetSimpleLoopedComputationOptions opts;
    opts.frames_per_chunk = chunk;
    opts.acoustic_scale = 1.0;
    DecodableNnetSimpleLoopedInfo info(opts, &nnet);
    // The network now reads the i-vector every chunk.
    std::vector<std::string> lines;
    nnet.GetConfigLines(false, &lines);
    EXPECT_NE(lines[2].find("Round(ivector, " + std::to_string(chunk) + ")"),
              std::string::npos)
        << lines[2];
    // Chunk k gives the i-vector at its last input frame; it is read at
    // times j * chunk, given first by chunk max(0, j - 1); a frame t of
    // `a` reads time floor(t / chunk) * chunk.
    auto chunk_ivector = [&](int32 k) {
      // With chunks of 4, chunk 1 gives end = 2 * 4 + 2 = 10, so row 5 with the value 6. Chunks
      // that reach past the last row take row 11, with the value 12.
      int32 end = k == 0 ? chunk + 2 : (k + 1) * chunk + 2;
      return ivectors(std::min(end / period, ivectors.NumRows() - 1), 0);
    };
    auto x = [&](int32 t) {
      // Context before the first frame repeats that frame, and context after the last repeats the
      // last.
      return feats(std::min(std::max(t, 0), num_frames - 1), 0);
    };
    auto a = [&](int32 t) {
      // With chunks of 4, frame 8 has j = 2 and uses the i-vector of chunk 1, while frame 7 has j
      // = 1 and uses that of chunk 0. The division is done in double because t may be -1 here,
      // which must round down to j = -1; std::max then leads it to chunk 0.
      int32 j = static_cast<int32>(std::floor(t / double(chunk)));
      return 0.5 + x(t - 1) + 2 * x(t) + 4 * x(t + 1) +
             100 * chunk_ivector(std::max(0, j - 1));
    };
    DecodableNnetSimpleLooped decodable(info, feats, NULL, &ivectors, period);
    // `b` reads three frames of `a`, so near a chunk border one output mixes two i-vectors. With
    // chunks of 4, frame 7 takes 6 * 100 through a(8) but 4 * 100 through a(7), so a wrong border
    // shows at once.
    for (int32 t = 0; t < num_frames; t++)
      EXPECT_NEAR(decodable.GetOutput(t, 0),
                  a(t - 1) + 10 * a(t) - 3 * a(t + 1), 1e-3)
          << "chunk " << chunk << " frame " << t;
  }
  // One i-vector for the utterance: as the whole-utterance computation.
  Nnet nnet = IvectorNnet(), plain = IvectorNnet();
  NnetSimpleLoopedComputationOptions opts;
  opts.frames_per_chunk = 6;
  opts.acoustic_scale = 1.0;
  DecodableNnetSimpleLoopedInfo info(opts, &nnet);
  Vector<BaseFloat> ivector(1);
  // The same value is given at each time, so reading it once per chunk or once per utterance must
  // make no difference. `plain` stays out of the looped preparation and keeps its first form.
  ivector(0) = -2;
  DecodableNnetSimpleLooped decodable(info, feats, &ivector);
  Matrix<BaseFloat> whole;
  SimpleNnetComputer(plain, "output")
      .Compute(feats, &ivector, 0, num_frames, &whole);
  for (int32 t = 0; t < num_frames; t++)
    EXPECT_NEAR(decodable.GetOutput(t, 0), whole(t, 0), 1e-3) << t;
  // Both input nodes have dimension 1, so this two-column matrix is refused first as i-vectors and
  // then as features.
  Matrix<BaseFloat> wrong(3, 2);
  EXPECT_THROW(DecodableNnetSimpleLooped(info, feats, NULL, &wrong, 2),
               KaldiFatalError);
  EXPECT_THROW(DecodableNnetSimpleLooped(info, wrong), KaldiFatalError);
}

// Features handed over a few frames at a time.
class GrowingFeatures : public OnlineFeatureInterface {
 public:
  // Keeps a reference and no copy, so the matrix must outlive this object.
  explicit GrowingFeatures(const Matrix<BaseFloat> &feats) : feats_(feats) {}
  int32 Dim() const override { return feats_.NumCols(); }
  int32 NumFramesReady() const override { return ready_; }
  // No frame counts as the last until the input has finished, even if it is the newest one. A
  // reader can therefore tell a pause from the end.
  bool IsLastFrame(int32 frame) const override {
    return finished_ && frame == ready_ - 1;
  }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override {
    // Fails the test if the decodable asks for a frame that it was not yet told is ready.
    ASSERT_LT(frame, ready_);
    feat->CopyFromVec(feats_.Row(frame));
  }
  BaseFloat FrameShiftInSeconds() const override { return 0.01; }
  void Add(int32 n) {
    // Handing over more than is left stops at the end of the matrix, so a large n means the rest.
    // Input finishes in the same call that delivers the last frame.
    ready_ = std::min(ready_ + n, feats_.NumRows());
    finished_ = ready_ == feats_.NumRows();
  }

 private:
  const Matrix<BaseFloat> &feats_;
  int32 ready_ = 0;
  bool finished_ = false;
};

TEST(Nnet3Looped, OnlineWaitsForItsChunks) {
  TransitionModel trans_model;
  AmNnetSimple am;
  {
    // The transition model comes first in the file and the network after it, so both are read in
    // this order from one stream. The block closes the file.
    bool binary;
    Input ki(DataPath("nnet3/model/trained.mdl"), &binary);
    trans_model.Read(ki.Stream(), binary);
    am.Read(ki.Stream(), binary);
  }
  SetBatchnormTestMode(true, &am.GetNnet());
  CollapseModel(CollapseModelConfig(), &am.GetNnet());
  Matrix<BaseFloat> feats = Features()[0], golden = FirstUttGolden();
  NnetSimpleLoopedComputationOptions opts;
  opts.frames_per_chunk = 20;
  opts.acoustic_scale = 0.1;
  DecodableNnetSimpleLoopedInfo info(opts, &am);
  // The decodable keeps the address of this object and asks it for frames as they come, so the
  // test can add frames after building the decodable.
  GrowingFeatures features(feats);
  DecodableAmNnetLoopedOnline decodable(trans_model, info, &features, NULL);
  EXPECT_EQ(decodable.NumFramesReady(), 0);
  EXPECT_FALSE(decodable.IsLastFrame(0));
  // A chunk is ready once its right context is: 21 frames for the first
  // 20, 41 for 40.
  struct Step {
    int32 add, ready;
  };
  // Goes on across the steps, because the decodable cannot return to frames of a chunk it has
  // left.
  int32 next = 0;
  // The right context is 2, so the first chunk needs 20 + 2 = 22 frames and the second 42. The
  // totals handed over are 21, 22, 41 and 42, one short and then just enough for each. The last
  // step hands over the rest, after which the missing context is padded and all frames are ready.
  for (const Step &s : {Step{21, 0}, Step{1, 20}, Step{19, 20}, Step{1, 40},
                        Step{1000, feats.NumRows()}}) {
    features.Add(s.add);
    EXPECT_EQ(decodable.NumFramesReady(), s.ready);
    for (; next < decodable.NumFramesReady(); next++) {
      // Transition ids start at 1, so the remainder is shifted by one. The step of 7 varies the id
      // from frame to frame.
      int32 tid = 1 + (next * 7) % trans_model.NumTransitionIds();
      ASSERT_NEAR(decodable.LogLikelihood(next, tid),
                  0.1 * golden(next, trans_model.TransitionIdToPdf(tid)), 1e-5)
          << next;
    }
  }
  EXPECT_TRUE(decodable.IsLastFrame(feats.NumRows() - 1));
  EXPECT_FALSE(decodable.IsLastFrame(feats.NumRows() - 2));
  EXPECT_THROW(decodable.LogLikelihood(0, 1), KaldiFatalError);
  // The frame is still in the current chunk, so the refusal comes from the transition id 0.
  EXPECT_THROW(decodable.LogLikelihood(next - 1, 0), KaldiFatalError);
  // The frame offset shifts the frames.
  decodable.SetFrameOffset(100);
  // Frame f now means frame f + 100 of the input. The last input frame is therefore NumRows() -
  // 101, and it can be read because its chunk is still the current one.
  EXPECT_EQ(decodable.NumFramesReady(), feats.NumRows() - 100);
  EXPECT_NEAR(
      decodable.LogLikelihood(feats.NumRows() - 101, 1),
      0.1 * golden(feats.NumRows() - 1, trans_model.TransitionIdToPdf(1)),
      1e-5);
  EXPECT_THROW(decodable.SetFrameOffset(feats.NumRows() + 1), KaldiFatalError);
  // Reading ahead of the features is refused.
  GrowingFeatures few(feats);
  // 10 frames are fewer than the 22 that the first chunk needs, and the input has not finished, so
  // no padding can stand in for the rest.
  few.Add(10);
  DecodableNnetLoopedOnline early(info, &few, NULL);
  EXPECT_EQ(early.NumIndices(), 67);
  EXPECT_THROW(early.LogLikelihood(0, 1), KaldiFatalError);
  // No frames are handed over from this matrix, so the refusal rests on the dimension alone and
  // comes when the decodable is built.
  Matrix<BaseFloat> two_dims(3, 2);
  GrowingFeatures wrong_dim(two_dims);
  EXPECT_THROW(DecodableNnetLoopedOnline(info, &wrong_dim, NULL),
               KaldiFatalError);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
