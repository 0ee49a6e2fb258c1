// The nnet1 network against files of the toolkit's own programs: reading and
// writing models byte for byte, initialising from prototypes with the
// toolkit's seed, the forward pass and one epoch of frame-level training.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet/nnet-activation.h"
#include "nnet/nnet-affine-transform.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-loss.h"
#include "nnet/nnet-nnet.h"
#include "nnet/nnet-various.h"
#include "tests/toolkit/matrix-archive.h"

namespace kaldi {
namespace nnet1 {
namespace {

const std::string kData = std::string(ZEMBA_TEST_DATA) + "/nnet1/";

std::string FileBytes(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  EXPECT_TRUE(is.good()) << path;
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

std::string FatalMessage(const std::function<void()> &f) {
  try {
    f();
  } catch (const KaldiFatalError &e) {
    return e.KaldiMessage();
  }
  ADD_FAILURE() << "no KaldiFatalError";
  return "";
}

// The bytes Nnet::Write gives, with the binary header a file would get.
std::string NnetBytes(const Nnet &nnet, bool binary) {
  std::ostringstream os;
  InitKaldiOutputStream(os, binary);
  nnet.Write(os, binary);
  return os.str();
}

void ExpectNear(const MatrixBase<BaseFloat> &a, const MatrixBase<BaseFloat> &b,
                double rtol, double atol) {
  ASSERT_EQ(a.NumRows(), b.NumRows());
  ASSERT_EQ(a.NumCols(), b.NumCols());
  int bad = 0;
  for (int32 r = 0; r < a.NumRows(); r++)
    for (int32 c = 0; c < a.NumCols(); c++)
      if (std::abs(a(r, c) - b(r, c)) > atol + rtol * std::abs(b(r, c))) {
        if (bad++ < 5)
          ADD_FAILURE() << "(" << r << "," << c << "): " << a(r, c) << " vs "
                        << b(r, c);
      }
  EXPECT_EQ(bad, 0);
}

// Every component of a model file, read one by one with Component::Read
// and written again, gives the file's bytes.
class ComponentStreamTest
    : public ::testing::TestWithParam<std::pair<const char *, bool> > {};

TEST_P(ComponentStreamTest, ReadWriteEachComponentGivesTheFileBytes) {
  std::string bytes = FileBytes(kData + GetParam().first);
  bool binary = GetParam().second;
  std::istringstream is(bytes);
  if (binary) {
    ASSERT_EQ(bytes.substr(0, 2), std::string("\0B", 2));
    is.seekg(2);
  }
  std::ostringstream os;
  InitKaldiOutputStream(os, binary);
  WriteToken(os, binary, "<Nnet>");
  if (!binary) os << std::endl;
  int n = 0;
  while (true) {
    std::unique_ptr<Component> c(Component::Read(is, binary));
    if (c == nullptr) break;
    c->Write(os, binary);
    n++;
  }
  WriteToken(os, binary, "</Nnet>");
  if (!binary) os << std::endl;
  EXPECT_GT(n, 0);
  EXPECT_TRUE(os.str() == bytes) << GetParam().first;
  // At the end, Read gives NULL again.
  EXPECT_EQ(Component::Read(is, binary), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Golden, ComponentStreamTest,
    ::testing::Values(std::make_pair("init.nnet", true),
                      std::make_pair("init.nnet.txt", false),
                      std::make_pair("trained.nnet", true),
                      std::make_pair("trained.nnet.txt", false),
                      std::make_pair("lstm_init.nnet", true),
                      std::make_pair("lstm_init.nnet.txt", false),
                      std::make_pair("feature_transform.nnet", false)));

TEST(NnetGolden, ReadWriteByFileName) {
  for (const char *name : {"init.nnet", "lstm_init.nnet", "trained.nnet"}) {
    Nnet nnet;
    nnet.Read(kData + name);
    EXPECT_TRUE(NnetBytes(nnet, true) == FileBytes(kData + name)) << name;
    Nnet text;
    text.Read(kData + name + ".txt");
    EXPECT_TRUE(NnetBytes(text, false) == FileBytes(kData + name + ".txt"))
        << name;
  }
  Nnet ft;
  ft.Read(kData + "feature_transform.nnet");
  EXPECT_EQ(ft.NumComponents(), 1);
  EXPECT_EQ(ft.GetComponent(0).GetType(), Component::kSplice);
  EXPECT_TRUE(NnetBytes(ft, false) ==
              FileBytes(kData + "feature_transform.nnet"));
}

// nnet-initialize --seed=777 seeds the C library's generator.
TEST(NnetGolden, InitFromPrototypeWithTheToolkitSeed) {
  std::pair<const char *, const char *> cases[] = {
      {"nnet.proto", "init.nnet"}, {"lstm.proto", "lstm_init.nnet"}};
  for (auto &c : cases) {
    srand(777);
    Nnet nnet;
    nnet.Init(kData + c.first);
    EXPECT_TRUE(NnetBytes(nnet, true) == FileBytes(kData + c.second))
        << c.first;
  }
}

TEST(NnetGolden, FeedforwardMatchesNnetForward) {
  Nnet transform, nnet;
  transform.Read(kData + "feature_transform.nnet");
  nnet.Read(kData + "init.nnet");
  Archive feats = ReadMatrixArchive(kData + "mono_input_feats.ark");
  Archive expected = ReadMatrixArchive(kData + "forward_2utt.txt");
  ASSERT_EQ(expected.size(), 2u);
  for (auto &kv : expected) {
    CuMatrix<BaseFloat> in(feats.at(kv.first)), spliced, out;
    transform.Feedforward(in, &spliced);
    nnet.Feedforward(spliced, &out);
    ExpectNear(out.Mat(), kv.second, 1e-4, 1e-6);
    // Propagate computes the same.
    CuMatrix<BaseFloat> out2;
    nnet.Propagate(spliced, &out2);
    ExpectNear(out2.Mat(), out.Mat(), 0, 0);
  }
}

TEST(NnetGolden, LstmFeedforwardStartsEachUtteranceAfresh) {
  Nnet nnet;
  nnet.Read(kData + "lstm_init.nnet");
  Archive feats = ReadMatrixArchive(kData + "mono_input_feats.ark");
  Archive expected = ReadMatrixArchive(kData + "lstm_forward.txt");
  ASSERT_EQ(expected.size(), 2u);
  // In the reverse order of the file: no state crosses calls.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    CuMatrix<BaseFloat> in(feats.at(it->first)), out;
    nnet.Feedforward(in, &out);
    ExpectNear(out.Mat(), it->second, 1e-4, 1e-6);
  }
}

// One epoch of nnet-train-frmshuff --randomize=false --minibatch-size=32
// --learn-rate=0.008 from init.nnet: minibatches of 32 consecutive frames of
// the spliced features in archive order, the last 4 frames left out.
TEST(NnetGolden, OneEpochOfFrameTrainingGivesTheTrainedModel) {
  Nnet transform, nnet, trained;
  transform.Read(kData + "feature_transform.nnet");
  nnet.Read(kData + "init.nnet");
  trained.Read(kData + "trained.nnet");
  NnetTrainOptions opts;
  opts.learn_rate = 0.008;
  nnet.SetTrainOptions(opts);

  Archive feats = ReadMatrixArchive(kData + "mono_input_feats.ark");
  std::map<std::string, std::vector<int32> > pdfs;
  {
    std::ifstream is(kData + "mono_pdf.txt");
    std::string line;
    while (std::getline(is, line)) {
      std::istringstream ls(line);
      std::string key;
      ls >> key;
      int32 p;
      while (ls >> p) pdfs[key].push_back(p);
    }
  }
  std::vector<CuMatrix<BaseFloat> > spliced;
  Posterior targets;
  int32 total = 0;
  for (auto &kv : feats) {
    CuMatrix<BaseFloat> in(kv.second), out;
    transform.Feedforward(in, &out);
    const std::vector<int32> &ali = pdfs.at(kv.first);
    ASSERT_EQ(static_cast<int32>(ali.size()), out.NumRows());
    for (int32 p : ali) targets.push_back({{p, 1.0}});
    total += out.NumRows();
    spliced.push_back(out);
  }
  ASSERT_EQ(total, 1412);
  CuMatrix<BaseFloat> all(total, spliced[0].NumCols());
  int32 row = 0;
  for (auto &m : spliced) {
    all.RowRange(row, m.NumRows()).CopyFromMat(m);
    row += m.NumRows();
  }

  LossOptions loss_opts;
  Xent xent(loss_opts);
  const int32 kBatch = 32;
  int32 batches = 0;
  CuMatrix<BaseFloat> out, diff;
  for (int32 start = 0; start + kBatch <= total; start += kBatch) {
    CuSubMatrix<BaseFloat> in(all.RowRange(start, kBatch));
    Posterior tgt(targets.begin() + start, targets.begin() + start + kBatch);
    Vector<BaseFloat> weights(kBatch);
    weights.Set(1.0);
    nnet.Propagate(in, &out);
    xent.Eval(weights, out, tgt, &diff);
    nnet.Backpropagate(diff, NULL);
    batches++;
  }
  EXPECT_EQ(batches, 44);

  // This training is chaotic (unnormalised features, gradients summed over
  // the minibatch, saturating sigmoids): even in double precision a relative
  // change of 1e-9 in the first layer's initial weights moves the trained
  // weights by about 0.4 and the loss by 0.01, and single against double
  // precision moves them by 0.5. The model matches the toolkit's only as
  // far as its BLAS and exponential kernels round alike: rounding changes
  // move the loss between about 4.04 and 4.18 and the accuracy by about one
  // point.
  Vector<BaseFloat> got, want;
  nnet.GetParams(&got);
  trained.GetParams(&want);
  ASSERT_EQ(got.Dim(), want.Dim());
  EXPECT_TRUE(got.ApproxEqual(want, 0.2)) << "trained models far apart";
  EXPECT_NEAR(xent.AvgLoss(), 4.1287, 0.1);
  std::string report = xent.Report();
  size_t pos = report.find("FRAME_ACCURACY >> ");
  ASSERT_NE(pos, std::string::npos) << report;
  EXPECT_NEAR(std::atof(report.c_str() + pos + 18), 18.0398, 2.0) << report;
  std::string log = FileBytes(kData + "train.log");
  std::string per_class = xent.ReportPerClass();
  std::string frames_line = log.substr(0, log.find('\n'));
  EXPECT_NE(per_class.find(frames_line), std::string::npos) << per_class;
}

TEST(Nnet, ReadRefusesChainsThatDoNotFitAndKeepsTheNetwork) {
  Nnet nnet;
  nnet.Read(kData + "init.nnet");
  std::string before = NnetBytes(nnet, true);
  // A second read appends; init.nnet's input (195) does not follow its
  // output (67).
  std::string msg = FatalMessage([&] { nnet.Read(kData + "init.nnet"); });
  EXPECT_NE(msg.find("Dimensionality mismatch!"), std::string::npos) << msg;
  EXPECT_TRUE(NnetBytes(nnet, true) == before);
  EXPECT_EQ(nnet.NumComponents(), 4);
}

TEST(Nnet, EditsCheckTheChainAndClearTheBuffers) {
  Nnet nnet;
  nnet.Read(kData + "init.nnet");
  CuMatrix<BaseFloat> in(3, 195), out, in_diff;
  in.SetRandn();
  nnet.Propagate(in, &out);
  std::string msg =
      FatalMessage([&] { nnet.ReplaceComponent(1, Sigmoid(65, 65)); });
  EXPECT_NE(msg.find("Component dimension mismatch!"), std::string::npos)
      << msg;
  EXPECT_EQ(nnet.GetComponent(1).InputDim(), 64);
  // A refused edit keeps the buffers: backpropagation still works.
  nnet.Backpropagate(out, &in_diff);
  EXPECT_EQ(in_diff.NumCols(), 195);
  nnet.Propagate(in, &out);
  nnet.ReplaceComponent(1, Tanh(64, 64));
  msg = FatalMessage([&] { nnet.Backpropagate(out, &in_diff); });
  EXPECT_NE(msg.find("Propagate first"), std::string::npos) << msg;
  // Info of the buffers after the edit reports none.
  std::string info = nnet.InfoPropagate();
  EXPECT_EQ(info.find("output of <Softmax>"), std::string::npos);
}

TEST(Nnet, ParamsAreTheConcatenationOfTheComponents) {
  Nnet nnet;
  nnet.Read(kData + "init.nnet");
  EXPECT_EQ(nnet.NumParams(), 195 * 64 + 64 + 64 * 67 + 67);
  Vector<BaseFloat> params;
  nnet.GetParams(&params);
  const AffineTransform &a =
      dynamic_cast<const AffineTransform &>(nnet.GetComponent(0));
  EXPECT_EQ(params(1), a.GetLinearity().Mat()(0, 1));
  EXPECT_EQ(params(195 * 64), a.GetBias().Vec()(0));
  params.Scale(0.5);
  nnet.SetParams(params);
  Vector<BaseFloat> again;
  nnet.GetParams(&again);
  EXPECT_TRUE(again.ApproxEqual(params, 0.0));
}

TEST(Nnet, CheckRefusesNanParameters) {
  Nnet nnet;
  nnet.Read(kData + "init.nnet");
  Vector<BaseFloat> params;
  nnet.GetParams(&params);
  params(7) = std::numeric_limits<BaseFloat>::quiet_NaN();
  nnet.SetParams(params);
  std::string msg = FatalMessage([&] { nnet.Check(); });
  EXPECT_NE(msg.find("'nan' in network parameters"), std::string::npos);
}

}  // namespace
}  // namespace nnet1
}  // namespace kaldi
