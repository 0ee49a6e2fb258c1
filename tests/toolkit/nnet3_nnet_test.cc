// nnet3 networks: the toolkit's networks and acoustic model read and
// written back to the same bytes, binary and text (the trained networks
// through their text, their statistics being stored as averages), Info()
// as nnet3-info prints it, components from the factory, descriptors, and
// what the readers refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "hmm/transition-model.h"
#include "nnet3/am-nnet-simple.h"
#include "nnet3/nnet-nnet.h"
#include "nnet3/nnet-normalize-component.h"
#include "nnet3/nnet-simple-component.h"

namespace kaldi {
namespace nnet3 {
namespace {

// Compares networks, components and descriptors with stored reference files or with values worked
// out in the test, and expects KaldiFatalError for malformed input. Fixture bytes come in through
// DataPath and Slurp, become objects in ReadFrom, and go back to bytes in WriteTo. FirstDiff then
// cuts a mismatch down to a readable excerpt. ReadFrom strips the two-byte binary header and
// WriteTo puts it back, so results can be compared with whole files. The tests share no objects,
// so they can run in any order.
std::string DataPath(const std::string &name) {
  return std::string(ZEMBA_TEST_DATA) + "/nnet3/model/" + name;
}

// Opened in binary mode so that no byte is translated, which the exact comparisons depend on. A
// file that cannot be opened gives an empty string rather than an error, and the failure then
// shows up in the caller.
std::string Slurp(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

// Empty if equal, else the two texts around their first difference.
std::string FirstDiff(const std::string &a, const std::string &b) {
  if (a == b) return "";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  // Both substr calls stay in range because i never passes the end of the shorter text, even when
  // one is a prefix of the other. With i = 100 the excerpt covers positions 40 to 159, so the
  // difference has context on both sides.
  size_t from = i < 60 ? 0 : i - 60;
  return "at " + std::to_string(i) + ":\n" + a.substr(from, 120) + "\n---\n" +
         b.substr(from, 120);
}

// The size is tested first, so an empty or one-byte string counts as text and is not indexed past
// its end.
bool IsBinary(const std::string &bytes) {
  return bytes.size() >= 2 && bytes[0] == '\0' && bytes[1] == 'B';
}

template <class T>
T ReadFrom(const std::string &bytes) {
  std::istringstream is(bytes);
  bool binary = IsBinary(bytes);
  // Read expects the stream to stand just after the header, so its two bytes are consumed here.
  // Text files have no header and are read from their first character.
  if (binary) is.get(), is.get();
  T ans;
  ans.Read(is, binary);
  return ans;
}

template <class T>
std::string WriteTo(const T &obj, bool binary) {
  std::ostringstream os;
  // In binary mode this writes the header that IsBinary looks for. Without it the result would be
  // two bytes short of the file it is compared with.
  InitKaldiOutputStream(os, binary);
  obj.Write(os, binary);
  return os.str();
}

TEST(Nnet3Nnet, ReadAndWriteBack) {
  struct Case {
    const char *file, *twin;
    // True where reading the text twin loses nothing, so that the stricter byte comparisons can be
    // made as well.
    bool binary_exact;
  };
  const Case cases[] = {
      {"init.raw", "init.raw.txt", true},
      {"trained.raw", "trained.raw.txt", false},
      {"chain_trained.raw", "chain_trained.raw.txt", false},
  };
  for (const Case &c : cases) {
    std::string bin = Slurp(DataPath(c.file)), txt = Slurp(DataPath(c.twin));
    Nnet from_bin = ReadFrom<Nnet>(bin), from_txt = ReadFrom<Nnet>(txt);
    // The binary form written as text gives the twin.
    EXPECT_EQ(FirstDiff(WriteTo(from_bin, false), txt), "") << c.file;
    if (c.binary_exact) {
      EXPECT_EQ(FirstDiff(WriteTo(from_bin, true), bin), "") << c.file;
      EXPECT_EQ(FirstDiff(WriteTo(from_txt, false), txt), "") << c.twin;
    } else {
      // Statistics are stored as averages: read from text (in double
      // precision) they come back a unit in the last place apart, so only
      // the structure is compared.
      std::vector<std::string> a, b;
      from_txt.GetConfigLines(true, &a);
      from_bin.GetConfigLines(true, &b);
      EXPECT_EQ(a, b) << c.twin;
      EXPECT_EQ(from_txt.GetComponentNames(), from_bin.GetComponentNames());
    }
  }
}

TEST(Nnet3Nnet, InfoAsTheToolkit) {
  EXPECT_EQ(FirstDiff(ReadFrom<Nnet>(Slurp(DataPath("init.raw"))).Info(),
                      Slurp(DataPath("init_info.txt"))),
            "");
  EXPECT_EQ(FirstDiff(ReadFrom<Nnet>(Slurp(DataPath("trained.raw"))).Info(),
                      Slurp(DataPath("trained_info.txt"))),
            "");
}

TEST(Nnet3Nnet, AcousticModel) {
  std::string bin = Slurp(DataPath("init.mdl"));
  std::istringstream is(bin);
  // One header serves the whole model file. The transition model and the acoustic model follow
  // each other in the same stream without another, so they must be read in this order.
  is.get(), is.get();
  TransitionModel trans_model;
  trans_model.Read(is, true);
  AmNnetSimple am;
  am.Read(is, true);
  EXPECT_EQ(am.NumPdfs(), 67);
  EXPECT_EQ(am.LeftContext(), 2);
  EXPECT_EQ(am.RightContext(), 2);
  std::ostringstream os;
  // The header is written once and the two objects follow in the order they were read, so the
  // bytes can match the file from start to end.
  InitKaldiOutputStream(os, true);
  trans_model.Write(os, true);
  am.Write(os, true);
  EXPECT_EQ(FirstDiff(os.str(), bin), "");
  EXPECT_EQ(FirstDiff(am.Info(), Slurp(DataPath("init_am_info.txt"))), "");
  // A model file read where a network is expected gives its network.
  Nnet nnet = ReadFrom<Nnet>(bin);
  // ReadFrom<Nnet> was given the bytes of the whole model, so Nnet's Read has to get past the
  // transition model by itself to arrive at the same network as am holds.
  EXPECT_EQ(WriteTo(nnet, true), WriteTo(am.GetNnet(), true));
}

TEST(Nnet3Components, Factory) {
  const char *types[] = {
      "SigmoidComponent",         "TanhComponent",
      "SoftmaxComponent",         "LogSoftmaxComponent",
      "RectifiedLinearComponent", "AffineComponent",
      "LinearComponent",          "NaturalGradientAffineComponent",
      "BatchNormComponent"};
  for (const char *type : types) {
    // The factory hands over ownership, hence the unique_ptr.
    std::unique_ptr<Component> c(Component::NewComponentOfType(type));
    ASSERT_TRUE(c != NULL) << type;
    EXPECT_EQ(c->Type(), type);
    // A new component is defined: its Info reads nothing unset.
    EXPECT_EQ(c->Info().substr(0, c->Type().size()), type);
  }
  // An unknown type name is reported by NULL and not by an exception, so callers have to test the
  // result.
  EXPECT_TRUE(Component::NewComponentOfType("NoSuchComponent") == NULL);
  EXPECT_EQ(std::unique_ptr<Component>(
                Component::NewComponentOfType("BatchNormComponent"))
                ->Info(),
            "BatchNormComponent, dim=0, block-dim=0, epsilon=0.001, "
            "target-rms=1, count=0, test-mode=false");
}

TEST(Nnet3Components, PropagateOfTheTrainedNetwork) {
  Nnet nnet = ReadFrom<Nnet>(Slurp(DataPath("trained.raw")));
  // In test mode batch normalisation uses its stored statistics instead of those of the current
  // rows. The Scale() and Offset() checks further down rely on this.
  SetBatchnormTestMode(true, &nnet);
  srand(0);
  CuMatrix<BaseFloat> x(5, 117), y(5, 64), z(5, 64);
  x.SetRandn();
  // The component still belongs to nnet, so this pointer is usable only while nnet lives.
  const Component *affine = nnet.GetComponent(0);
  affine->Propagate(x, &y);
  const AffineComponent *a = dynamic_cast<const AffineComponent *>(affine);
  ASSERT_TRUE(a != NULL);
  for (int32 r = 0; r < 5; r++)
    for (int32 o = 0; o < 64; o++) {
      // The reference value is summed in double from the bias and one row of weights times one row
      // of x. Its own rounding thus stays well below the 1e-4 tolerance.
      double sum = a->BiasParams().Vec()(o);
      for (int32 i = 0; i < 117; i++)
        sum += a->LinearParams().Mat()(o, i) * x.Mat()(r, i);
      EXPECT_NEAR(y.Mat()(r, o), sum, 1e-4);
    }
  nnet.GetComponent(1)->Propagate(y, &z);
  // Exact equality is possible here because taking the maximum with zero involves no rounding.
  for (int32 r = 0; r < 5; r++)
    for (int32 o = 0; o < 64; o++)
      EXPECT_EQ(z.Mat()(r, o), std::max<BaseFloat>(y.Mat()(r, o), 0));
  BatchNormComponent *bn =
      dynamic_cast<BatchNormComponent *>(nnet.GetComponent(2));
  ASSERT_TRUE(bn != NULL);
  ASSERT_EQ(bn->Offset().Dim(), 64);
  // This overwrites y, the input of the previous step, so the checks on the affine and rectified
  // outputs have to come before it.
  bn->Propagate(z, &y);
  for (int32 o = 0; o < 64; o++)
    EXPECT_NEAR(y.Mat()(0, o),
                z.Mat()(0, o) * bn->Scale().Vec()(o) + bn->Offset().Vec()(o),
                1e-5);
  bn->SetTestMode(false);
  // Leaving test mode drops the derived offset, which had 64 elements a few lines above.
  EXPECT_EQ(bn->Offset().Dim(), 0);
  // Out of test mode each column is normalised over the rows.
  bn->Propagate(z, &y);
  for (int32 o = 0; o < 64; o++) {
    double mean = 0;
    for (int32 r = 0; r < 5; r++) mean += y.Mat()(r, o) / 5;
    EXPECT_NEAR(mean, 0.0, 1e-4);
  }
  // The output y still has the right shape, so the refusal comes from the input, which has 63
  // columns instead of 117.
  CuMatrix<BaseFloat> wrong(5, 63);
  EXPECT_THROW(affine->Propagate(wrong, &y), KaldiFatalError);
}

TEST(Nnet3Descriptors, WrittenAsParsed) {
  // A descriptor refers to a node by its position in this list, so a is node 0 and b is node 2.
  std::vector<std::string> names = {"a", "", "b"};
  const char *good[] = {"a",
                        "Append(Offset(a, -1), a, Offset(a, 1))",
                        "Sum(a, b)",
                        "Failover(a, b)",
                        "IfDefined(Offset(a, -3))",
                        "Round(a, 3)",
                        "ReplaceIndex(a, t, 0)",
                        "ReplaceIndex(b, x, 2)",
                        "Scale(0.5, a)",
                        "Const(1, 4)",
                        "Switch(a, b)",
                        "Offset(a, 1, 2)",
                        "Append(Sum(a, Scale(-2, b)), Const(0.25, 3))"};
  for (const char *text : good) {
    Descriptor d;
    d.Parse(text, names);
    std::ostringstream os;
    d.WriteConfig(os, names);
    EXPECT_EQ(os.str(), text);
  }
  Descriptor d;
  d.Parse("Append( Offset(a,-1) ,b )", names);
  std::ostringstream os;
  d.WriteConfig(os, names);
  // Writing does not keep the spacing of the input. It gives the same canonical form that the
  // strings above are already in.
  EXPECT_EQ(os.str(), "Append(Offset(a, -1), b)");
  // Dimensions are given by node index: 3 for a and 4 for b, and Append adds them to 7. The -1
  // belongs to node 1, which the descriptor does not use.
  EXPECT_EQ(d.Dim({3, -1, 4}), 7);
  Descriptor sum;
  sum.Parse("Sum(a, b)", names);
  // The terms of a Sum must have equal dimensions, and 3 differs from 4. Parse accepts the text
  // because it knows only names, so the mismatch appears when Dim is called.
  EXPECT_THROW(sum.Dim({3, -1, 4}), KaldiFatalError);
  const char *bad[] = {"Foo(a)",
                       "Append(a",
                       "nosuch",
                       "Offset(a)",
                       "Round(a, 0)",
                       "Append(a))",
                       "",
                       "Const(1, 0)",
                       "ReplaceIndex(a, n, 0)",
                       "Failover(a)",
                       "Offset(a, x)",
                       "a b"};
  for (const char *text : bad)
    EXPECT_THROW(Descriptor().Parse(text, names), KaldiFatalError) << text;
  // Nesting deep enough to exhaust the stack is refused.
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += "IfDefined(";
  EXPECT_THROW(Descriptor().Parse(deep + "a", names), KaldiFatalError);
}

TEST(Nnet3Nnet, RefusedNetworks) {
  std::string txt = Slurp(DataPath("init.raw.txt"));
  // Edits a copy, so txt stays intact for the next case, and changes the first occurrence only. If
  // the pattern is missing, the expectation records it and replace then throws std::out_of_range,
  // which ends the test.
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string s = txt;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char *what;
    std::string text;
  };
  const Case cases[] = {
      {"unknown node", replaced("input=tdnn1.relu", "input=tdnn9.relu")},
      {"dimension", replaced("input-node name=input dim=39",
                             "input-node name=input dim=38")},
      {"no output", replaced("output-node name=output input=output.log-softmax "
                             "objective=linear\n",
                             "")},
      {"twice", replaced("input-node name=input dim=39\n",
                         "input-node name=input dim=39\n"
                         "input-node name=input dim=39\n")},
      {"component line",
       replaced("input-node name=input dim=39\n",
                "input-node name=input dim=39\ncomponent name=x "
                "type=SigmoidComponent dim=3\n")},
      {"unused field", replaced("input-node name=input dim=39",
                                "input-node name=input dim=39 foo=1")},
      {"count", replaced("<NumComponents> 8", "<NumComponents> 1000000")},
      {"objective", replaced("objective=linear", "objective=cubic")},
      {"bias", replaced("<BiasParams>  [ ", "<BiasParams>  [ 1 ")},
  };
  // One valid network takes every failed read in turn. Its bytes must not change after any of
  // them, so Read may not leave a half-read network behind.
  Nnet nnet = ReadFrom<Nnet>(txt);
  std::string before = WriteTo(nnet, true);
  for (const Case &c : cases) {
    std::istringstream is(c.text);
    EXPECT_THROW(nnet.Read(is, false), KaldiFatalError) << c.what;
    EXPECT_EQ(WriteTo(nnet, true), before) << c.what;
  }
  // The network has 8 components, numbered 0 to 7, so 8 is the first index past the end and -1
  // lies before the start.
  EXPECT_THROW(nnet.GetComponent(8), KaldiFatalError);
  EXPECT_THROW(nnet.GetComponentName(-1), KaldiFatalError);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
