// The nnet3 forward computation: the decodable over the toolkit's trained
// network gives nnet3-compute's output in chunks of 1, 7 and 50 frames,
// with priors and scale applied as the toolkit does, a TDNN component
// computes as its spliced affine equivalent, and decoding the toolkit's
// graph with the acoustic model gives nnet3-latgen-faster's words and
// alignments, and the chain objective of the trained networks is
// nnet3-chain-compute-prob's.
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "chain/chain-den-graph.h"
#include "chain/chain-training.h"
#include "decoder/lattice-faster-decoder.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "nnet3/am-nnet-simple.h"
#include "nnet3/nnet-am-decodable-simple.h"
#include "nnet3/nnet-chain-example.h"
#include "nnet3/nnet-nnet.h"
#include "nnet3/nnet-simple-computer.h"
#include "nnet3/nnet-tdnn-component.h"
#include "util/table-types.h"

namespace kaldi {
namespace nnet3 {
namespace {

std::string DataPath(const std::string &name) {
  return std::string(ZEMBA_TEST_DATA) + "/" + name;
}

// Opens a file in either form: Input looks for Kaldi's binary header, sets the flag and leaves the
// stream after the header, and the object is then read in the form found. It suits files that hold
// a single object.
template <class T>
void ReadFile(const std::string &path, T *obj) {
  bool binary;
  Input ki(path, &binary);
  obj->Read(ki.Stream(), binary);
}

// Loads the whole archive into memory in file order. The order matters, because the first test
// pairs element 0 with the expected output of the first utterance.
std::vector<std::pair<std::string, Matrix<BaseFloat> > > Features() {
  std::vector<std::pair<std::string, Matrix<BaseFloat> > > ans;
  SequentialBaseFloatMatrixReader reader("ark:" +
                                         DataPath("gmm/mono_input_feats.ark"));
  for (; !reader.Done(); reader.Next())
    ans.emplace_back(reader.Key(), reader.Value());
  return ans;
}

// Reads lines of a key followed by integers. A key with no integers gets no entry, and a file that
// cannot be opened gives an empty map; a lookup with square brackets then yields an empty vector,
// which the decoding test would compare as an empty sequence.
std::map<std::string, std::vector<int32> > ReadIntLines(
    const std::string &path) {
  std::map<std::string, std::vector<int32> > ans;
  std::ifstream is(path);
  std::string line;
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    int32 v;
    while (ls >> v) ans[key].push_back(v);
  }
  return ans;
}

TEST(Nnet3Decodable, ChunksGiveNnet3Compute) {
  Nnet nnet;
  ReadFile(DataPath("nnet3/model/trained.raw"), &nnet);
  // In test mode batch norm uses its stored statistics instead of those of the frames at hand.
  // Without it a frame's output would depend on which other frames share its chunk, and the chunk
  // sizes could not agree.
  SetBatchnormTestMode(true, &nnet);
  Matrix<BaseFloat> expected;
  {
    SequentialBaseFloatMatrixReader reader(
        "ark,t:" + DataPath("nnet3/model/compute_first_utt.txt"));
    expected = reader.Value();
  }
  // The expected matrix belongs to the first utterance of the archive; the row count check guards
  // against a mismatch before elements are compared.
  Matrix<BaseFloat> feats = Features()[0].second;
  ASSERT_EQ(expected.NumRows(), feats.NumRows());
  // One frame at a time, a size that puts borders inside the utterance, and a larger one must give
  // the same matrix.
  for (int32 chunk : {1, 7, 50}) {
    NnetSimpleComputationOptions opts;
    opts.frames_per_chunk = chunk;
    opts.acoustic_scale = 1.0;
    Vector<BaseFloat> no_priors;
    DecodableNnetSimple decodable(opts, nnet, no_priors, feats);
    ASSERT_EQ(decodable.NumFrames(), feats.NumRows());
    Vector<BaseFloat> row(decodable.OutputDim());
    // The largest difference over all elements is gathered and checked once, so a failing chunk
    // size gives one message and not one per element.
    double max_diff = 0;
    for (int32 t = 0; t < decodable.NumFrames(); t++) {
      decodable.GetOutputForFrame(t, &row);
      for (int32 p = 0; p < row.Dim(); p++)
        max_diff =
            std::max<double>(max_diff, std::fabs(row(p) - expected(t, p)));
    }
    EXPECT_LT(max_diff, 1e-4) << "chunk " << chunk;
    // Both indexes are one past the end, first for the frame and then for the output column, so
    // the bounds are checked at their tightest.
    EXPECT_THROW(decodable.GetOutput(decodable.NumFrames(), 0),
                 KaldiFatalError);
    EXPECT_THROW(decodable.GetOutput(0, decodable.OutputDim()),
                 KaldiFatalError);
  }
  // Priors are subtracted in the log domain before the scale.
  NnetSimpleComputationOptions opts;
  opts.acoustic_scale = 0.5;
  // Uniform priors over the 67 outputs have log -log(67), so subtracting them adds about 4.205 to
  // each output before the scale halves the sum. Scaling first would add the full 4.205 and fail
  // the check.
  Vector<BaseFloat> priors(67);
  priors.Set(1.0 / 67);
  DecodableNnetSimple scaled(opts, nnet, priors, feats);
  EXPECT_NEAR(scaled.GetOutput(3, 5), 0.5 * (expected(3, 5) + std::log(67.0)),
              1e-4);
  // Features of the wrong dimension are refused.
  Matrix<BaseFloat> wrong(10, 38);
  // The refusal comes from the constructor, before any output is asked for.
  EXPECT_THROW(DecodableNnetSimple(opts, nnet, priors, wrong), KaldiFatalError);
}

TEST(Nnet3Decodable, DecodesAsTheToolkit) {
  TransitionModel trans_model;
  AmNnetSimple am;
  {
    bool binary;
    Input ki(DataPath("nnet3/model/trained.mdl"), &binary);
    // The file holds the transition model and then the acoustic model in one stream, so both reads
    // share the stream and the flag and must keep this order.
    trans_model.Read(ki.Stream(), binary);
    am.Read(ki.Stream(), binary);
  }
  SetBatchnormTestMode(true, &am.GetNnet());
  // The reader hands over ownership of the graph. The decoder below refers to the graph without
  // copying it, so the graph has to outlive the decoder.
  std::unique_ptr<fst::Fst<fst::StdArc> > graph(
      fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
  // Pruning and the acoustic scale below decide which paths survive, so the expected words and
  // alignments hold for these settings.
  LatticeFasterDecoderConfig config;
  config.max_active = 7000;
  config.beam = 13.0;
  config.lattice_beam = 4.0;
  LatticeFasterDecoder decoder(*graph, config);
  auto words = ReadIntLines(DataPath("nnet3/model/decode_words.txt")),
       ali = ReadIntLines(DataPath("nnet3/model/decode_ali.txt"));
  NnetSimpleComputationOptions opts;
  opts.frames_per_chunk = 50;
  opts.acoustic_scale = 0.1;
  for (const auto &utt : Features()) {
    // The decodable is made anew for each utterance and uses the transition model to turn the
    // graph's input labels into network outputs. The decoder is shared, as Decode starts afresh on
    // each call.
    DecodableAmNnetSimple decodable(opts, trans_model, am, utt.second);
    ASSERT_TRUE(decoder.Decode(&decodable)) << utt.first;
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    std::vector<int32> a, w;
    LatticeWeight weight;
    // Splits the single best path into its input labels, the transition ids that form the
    // alignment, and its output labels, the words. Comparing both catches a path with the right
    // words but different timing.
    fst::GetLinearSymbolSequence(best, &a, &w, &weight);
    EXPECT_EQ(w, words[utt.first]) << utt.first;
    EXPECT_EQ(a, ali[utt.first]) << utt.first;
  }
}

// nnet3-chain-compute-prob of the trained chain network and of the nnet3
// network (its log-softmax output taken as the chain output) on the chain
// examples, batch norm in test mode, training's chain options.
TEST(Nnet3Computer, ChainObjectiveOfTheTrainedNetworks) {
  std::unique_ptr<fst::StdVectorFst> den_fst(
      fst::ReadFstKaldi(DataPath("chain/den.fst")));
  // The denominator graph is built once for the 67 network outputs and serves both models.
  chain::DenominatorGraph den(*den_fst, 67);
  chain::ChainTrainingOptions opts;
  opts.leaky_hmm_coefficient = 0.1;
  opts.xent_regularize = 0.1;
  struct Case {
    const char *model;
    double per_frame;
  };
  // Both models run over the same examples and differ in the expected objective per frame.
  for (const Case &c : {Case{"nnet3/model/chain_trained.raw", -0.0643403},
                        Case{"nnet3/model/trained.raw", -0.772664}}) {
    Nnet nnet;
    ReadFile(DataPath(c.model), &nnet);
    SetBatchnormTestMode(true, &nnet);
    SimpleNnetComputer computer(nnet, "output");
    double tot_objf = 0, tot_weight = 0;
    SequentialNnetChainExampleReader reader("ark:" + DataPath("chain/egs.ark"));
    for (; !reader.Done(); reader.Next()) {
      const NnetChainExample &eg = reader.Value();
      Matrix<BaseFloat> input;
      eg.inputs[0].features.GetMatrix(&input);
      const chain::Supervision &sup = eg.outputs[0].supervision;
      // The input's first row is frame indexes[0].t of the example.
      Matrix<BaseFloat> out;
      // The third argument is the first output frame, counted in input rows. An example whose
      // input starts at t = -2 has its frame 0 in row 2, so the negated first t is the right
      // start; the rows before it serve as left context.
      computer.Compute(input, NULL, -eg.inputs[0].indexes[0].t,
                       sup.frames_per_sequence, &out);
      CuMatrix<BaseFloat> nnet_output(out);
      BaseFloat objf, l2_term, weight;
      // With null pointers for the two derivatives the call gives the objective and its weight
      // alone. The l2 term is received but not added to the sum.
      chain::ComputeChainObjfAndDeriv(opts, den, sup, nnet_output, &objf,
                                      &l2_term, &weight, NULL, NULL);
      // Objective and weight are summed separately and divided at the end, so longer examples
      // count in proportion to their frames.
      tot_objf += objf;
      tot_weight += weight;
    }
    // The weight comes from the examples' supervision and not from the network, so it is the same
    // for both models.
    EXPECT_EQ(tot_weight, 1412);
    // The tolerance is relative: about 0.0000064 for the first model and 0.000077 for the second.
    EXPECT_NEAR(tot_objf / tot_weight, c.per_frame,
                1e-4 * std::fabs(c.per_frame))
        << c.model;
  }
}

TEST(Nnet3Computer, TdnnAsSplicedAffine) {
  // A TDNN with offsets -1, 0, 2 equals an affine map of the frames at
  // those offsets appended.
  std::string text =
      "<TdnnComponent> <LearningRate> 0.001 <TimeOffsets> [ -1 0 2 ]\n"
      "<LinearParams>  [\n  1 2 3 4 5 6 \n  -1 0.5 0 2 1 -3 ]\n"
      "<BiasParams>  [ 0.25 -1 ]\n<OrthonormalConstraint> 0 "
      "<UseNaturalGradient> T <NumSamplesHistory> 2000 <AlphaInOut> 4 4 "
      "<RankInOut> 20 80 </TdnnComponent> ";
  TdnnComponent tdnn;
  std::istringstream is(text);
  tdnn.Read(is, false);
  EXPECT_EQ(tdnn.InputDim(), 2);
  EXPECT_EQ(tdnn.OutputDim(), 2);
  std::ostringstream os;
  tdnn.Write(os, false);
  EXPECT_EQ(os.str(), text);
  // The offsets span 2 - (-1) = 3 frames, so 3 output rows need 6 input rows.
  CuMatrix<BaseFloat> in(6, 2), out(3, 2);
  for (int32 r = 0; r < 6; r++)
    for (int32 c = 0; c < 2; c++) in.Mat()(r, c) = r * 2 + c + 1;
  tdnn.Propagate(in, &out);
  // Output row r reads input rows r, r + 1 and r + 3.
  for (int32 r = 0; r < 3; r++) {
    const BaseFloat w[2][6] = {{1, 2, 3, 4, 5, 6}, {-1, 0.5, 0, 2, 1, -3}};
    const BaseFloat b[2] = {0.25, -1};
    for (int32 o = 0; o < 2; o++) {
      double sum = b[o];
      int32 rows[3] = {r, r + 1, r + 3};
      for (int32 k = 0; k < 3; k++)
        for (int32 c = 0; c < 2; c++)
          sum += w[o][k * 2 + c] * in.Mat()(rows[k], c);
      EXPECT_NEAR(out.Mat()(r, o), sum, 1e-4);
    }
  }
  TdnnComponent fresh;
  EXPECT_EQ(fresh.InputDim(), 0);
  (void)fresh.Info();
  std::istringstream bad(
      "<TdnnComponent> <LearningRate> 0.001 <TimeOffsets> [ 0 0 ] "
      "<LinearParams> [\n 1 2 ]\n<BiasParams> [ 0 ]\n<OrthonormalConstraint> "
      "0 <UseNaturalGradient> T <NumSamplesHistory> 2000 <AlphaInOut> 4 4 "
      "<RankInOut> 20 80 </TdnnComponent> ");
  // The time offset 0 appears twice and is refused. The dimension check after it shows that the
  // failed read leaves the old input dimension in place: the refused text has 2 columns for 2
  // offsets, which would make it 1.
  EXPECT_THROW(tdnn.Read(bad, false), KaldiFatalError);
  EXPECT_EQ(tdnn.InputDim(), 2);
}

TEST(Nnet3Computer, TdnnNetworkContextAndOutput) {
  // input -> TDNN at offsets -1, 0, 2 -> affine on Append(t, Offset(t, 1)):
  // left context 1, right context 3.
  std::string text =
      "<Nnet3> \ninput-node name=input dim=2\n"
      "component-node name=t component=t input=input\n"
      "component-node name=f component=f input=Append(t, Offset(t, 1))\n"
      "output-node name=output input=f objective=linear\n\n"
      "<NumComponents> 2 \n<ComponentName> t <TdnnComponent> <LearningRate> "
      "0.001 <TimeOffsets> [ -1 0 2 ]\n<LinearParams>  [\n  1 2 3 4 5 6 \n"
      "  -1 0.5 0 2 1 -3 ]\n<BiasParams>  [ 0.25 -1 ]\n<OrthonormalConstraint>"
      " 0 <UseNaturalGradient> T <NumSamplesHistory> 2000 <AlphaInOut> 4 4 "
      "<RankInOut> 20 80 </TdnnComponent> \n<ComponentName> f "
      "<FixedAffineComponent> <LinearParams>  [\n  1 0 0 1 ]\n<BiasParams>  "
      "[ 0.5 ]\n</FixedAffineComponent> \n</Nnet3> ";
  Nnet nnet;
  std::istringstream is(text);
  nnet.Read(is, false);
  int32 left, right;
  // The TDNN reaches from -1 to 2, and the affine layer also reads the TDNN one frame later, which
  // moves the right end to 3 and leaves the left end at 1.
  ComputeSimpleNnetContext(nnet, &left, &right);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 3);
  std::ostringstream os;
  nnet.Write(os, false);
  EXPECT_EQ(os.str(), text);
  // Frame by frame from the definitions, the input clamped at the edges.
  Matrix<BaseFloat> input(5, 2);
  for (int32 r = 0; r < 5; r++)
    for (int32 c = 0; c < 2; c++) input(r, c) = 0.5 * r - c;
  // Frames before the first or after the last repeat the edge frame, which is how the computer
  // fills in missing context.
  auto x = [&](int32 t, int32 c) {
    return input(std::min(std::max(t, 0), 4), c);
  };
  const BaseFloat w[2][6] = {{1, 2, 3, 4, 5, 6}, {-1, 0.5, 0, 2, 1, -3}};
  const BaseFloat b[2] = {0.25, -1};
  // The TDNN formula at any frame, even past the end: the check below asks for frame 5 of a
  // 5-frame input, and the clamping in x covers it.
  auto tdnn = [&](int32 t, int32 o) {
    double sum = b[o];
    const int32 offsets[3] = {-1, 0, 2};
    for (int32 k = 0; k < 3; k++)
      for (int32 c = 0; c < 2; c++)
        sum += w[o][k * 2 + c] * x(t + offsets[k], c);
    return sum;
  };
  SimpleNnetComputer computer(nnet, "output");
  Matrix<BaseFloat> out;
  computer.Compute(input, NULL, 0, 5, &out);
  ASSERT_EQ(out.NumRows(), 5);
  ASSERT_EQ(out.NumCols(), 1);
  // The affine row 1 0 0 1 picks the TDNN's output 0 at t and its output 1 at t + 1. For t = 0
  // these are -0.75 and -2.5, so with the bias of 0.5 the result is -2.75.
  for (int32 t = 0; t < 5; t++)
    EXPECT_NEAR(out(t, 0), tdnn(t, 0) + tdnn(t + 1, 1) + 0.5, 1e-4) << t;
  Matrix<BaseFloat> part;
  // Asks for two frames starting at frame 2. They must equal rows 2 and 3 of the full run, so the
  // context has to come from the real neighbouring frames and not from repeated edges of the
  // requested part.
  computer.Compute(input, NULL, 2, 2, &part);
  for (int32 t = 0; t < 2; t++) EXPECT_NEAR(part(t, 0), out(t + 2, 0), 1e-5);
}

TEST(Nnet3Computer, RecurrentNetworksAreRefused) {
  std::string text =
      "<Nnet3> \ninput-node name=input dim=2\n"
      "component-node name=a component=a input=Append(input, "
      "IfDefined(Offset(a, -1)))\n"
      "output-node name=output input=a objective=linear\n\n"
      "<NumComponents> 1 \n<ComponentName> a <AffineComponent> "
      "<LearningRate> 0.001 <LinearParams> [\n 1 0 0 1\n 0 1 1 0 ]\n"
      "<BiasParams> [ 0 0 ]\n</AffineComponent> \n</Nnet3> ";
  Nnet nnet;
  std::istringstream is(text);
  nnet.Read(is, false);
  // The node a reads its own output one frame back. The network itself can be read in this form;
  // the refusal comes when a computer is built for it.
  EXPECT_THROW(SimpleNnetComputer(nnet, "output"), KaldiFatalError);
  EXPECT_THROW(SimpleNnetComputer(nnet, "nosuch"), KaldiFatalError);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
