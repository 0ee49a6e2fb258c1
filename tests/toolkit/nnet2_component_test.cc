/*
 * Checks neural network components against stored model files, an info listing and a config, so
 * that reading, writing, describing and building them keep to the expected bytes and texts.
 * ReadModelComponents walks a model file up to its component list and cuts out the bytes each
 * component was read from. Written turns a component back into bytes, and the tests compare the
 * two. The later tests need no files: they pin down error messages, option parsing and the index
 * arithmetic of ChunkInfo.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-error.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "nnet2/nnet-component.h"

namespace kaldi {
namespace nnet2 {
namespace {

using testing_util::DataPath;
using testing_util::Slurp;

std::string Written(const Component &c, bool binary) {
  std::ostringstream os;
  os.precision(7);  // as the toolkit's output streams
  c.Write(os, binary);
  return os.str();
}

// The components of an acoustic model file, each with the bytes it came
// from.
struct ModelComponents {
  // Parallel lists: bytes[i] is the stretch of the file that components[i] was read from.
  std::vector<std::unique_ptr<Component> > components;
  std::vector<std::string> bytes;
};

// The slices come from the stream position before and after each component, taken as offsets into
// the whole file's data. The stream therefore has to run over that same string from its start,
// header included.
ModelComponents ReadModelComponents(const std::string &name, bool binary) {
  std::string data = Slurp(DataPath("nnet2/" + name));
  std::istringstream is(data);
  // A binary file opens with a zero byte and a B. The length 2 is passed explicitly because the
  // zero byte would otherwise end the literal at once. The header is stepped over here, since the
  // readers below start at the content.
  if (binary) {
    EXPECT_EQ(data.substr(0, 2), std::string("\0B", 2));
    is.seekg(2);
  }
  // The transition model stands before the network in the file. It is read just to move the stream
  // on to <Nnet>, and is then dropped.
  TransitionModel tm;
  tm.Read(is, binary);
  ExpectToken(is, binary, "<Nnet>");
  ExpectToken(is, binary, "<NumComponents>");
  int32 n = 0;
  ReadBasicType(is, binary, &n);
  ExpectToken(is, binary, "<Components>");
  ModelComponents ans;
  for (int32 i = 0; i < n; i++) {
    // Blanks before a text component must be gone before the position is taken, or the slice would
    // start with them and differ from the written form at its first character. Binary data must
    // not be skipped this way, as a byte there may merely look like a blank.
    if (!binary) is >> std::ws;
    std::streamoff begin = is.tellg();
    ans.components.emplace_back(Component::ReadNew(is, binary));
    std::streamoff end = is.tellg();
    ans.bytes.push_back(data.substr(begin, end - begin));
  }
  ExpectToken(is, binary, "</Components>");
  return ans;
}

// Expected types in file order, shared by the initial and the trained model, so both must have
// this same sequence of five.
const char *kTypes[] = {
    "SpliceComponent", "AffineComponentPreconditionedOnline", "TanhComponent",
    "AffineComponentPreconditionedOnline", "SoftmaxComponent"};

// The pair holds the file name and whether that file is binary. The flag drives both reading and
// writing, so it has to match the file's real form.
class GoldenModel
    : public ::testing::TestWithParam<std::pair<const char *, bool> > {};

TEST_P(GoldenModel, ComponentsWriteTheBytesTheyWereReadFrom) {
  ModelComponents m = ReadModelComponents(GetParam().first, GetParam().second);
  ASSERT_EQ(m.components.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(m.components[i]->Type(), kTypes[i]);
    std::string written = Written(*m.components[i], GetParam().second);
    if (!GetParam().second) {
      // A text component ends with the blank after its closing token.
      EXPECT_EQ(written, m.bytes[i].substr(0, written.size())) << i;
    } else {
      EXPECT_EQ(written, m.bytes[i]) << i;
    }
    // And a copy writes the same.
    std::unique_ptr<Component> copy(m.components[i]->Copy());
    // Both sides are written in binary even for a text model, so a difference too small to show in
    // seven printed digits still counts.
    EXPECT_EQ(Written(*copy, true), Written(*m.components[i], true));
  }
  EXPECT_EQ(m.components[0]->OutputDim(), 195);
  EXPECT_EQ(m.components[4]->InputDim(), 67);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GoldenModel,
    ::testing::Values(std::make_pair("init.mdl", true),
                      std::make_pair("init.mdl.txt", false),
                      std::make_pair("trained.mdl", true),
                      std::make_pair("trained.mdl.txt", false)));

// Lines are matched in order: with i at 2, anything not starting with "component 2 : " is passed
// over. A missing or misplaced component line thus leaves i short of 5, which the check after the
// loop reports.
TEST(Info, DescribesTheComponentsAsTheToolkitsInfoTool) {
  for (const char *name : {"init", "trained"}) {
    ModelComponents m = ReadModelComponents(std::string(name) + ".mdl", true);
    std::istringstream info(
        Slurp(DataPath("nnet2/" + std::string(name) + "_info.txt")));
    std::string line;
    size_t i = 0;
    while (std::getline(info, line)) {
      std::string prefix = "component " + std::to_string(i) + " : ";
      // A line shorter than the prefix simply compares as unequal here, so no length check is
      // needed before it.
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      ASSERT_LT(i, m.components.size());
      EXPECT_EQ(m.components[i]->Info(), line.substr(prefix.size()))
          << name << " component " << i;
      i++;
    }
    EXPECT_EQ(i, 5u) << name;
  }
}

// The bytes match only if the parameters are drawn from the same random sequence, so the seed is
// set once and the lines are then built in file order. Reseeding inside the loop, reordering the
// lines or drawing another random number in between would change the later components.
TEST(NewFromString, ConfigLinesAfterSrandGiveTheInitialModel) {
  ModelComponents m = ReadModelComponents("init.mdl", true);
  std::istringstream config(Slurp(DataPath("nnet2/nnet.config")));
  std::string line;
  srand(0);
  size_t i = 0;
  // Each line goes straight to NewFromString, so the config may hold no blank or comment lines.
  while (std::getline(config, line)) {
    ASSERT_LT(i, m.bytes.size());
    std::unique_ptr<Component> c(Component::NewFromString(line));
    EXPECT_EQ(Written(*c, true), m.bytes[i]) << line;
    i++;
  }
  EXPECT_EQ(i, 5u);
}

// Covers an unknown name, a name without its angle brackets, an empty name and lone brackets. All
// must end in the same error.
TEST(ReadNew, RefusesTokensNotNamingAComponent) {
  for (const char *text : {"<Foo> ", "SigmoidComponent ", "<> ", "< ", "> "}) {
    std::istringstream is(text);
    try {
      // Deleting the result frees a component that was wrongly created; FAIL then leaves the test.
      delete Component::ReadNew(is, false);
      FAIL() << text;
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find("Unknown component type"),
                std::string::npos)
          << e.KaldiMessage();
    }
  }
}

// The texts are searched for within the message, so a case may give just its telling part. The two
// splice lines share one expected text but differ in their context: 1:2 has no 0, while 0:0
// repeats it.
TEST(NewFromString, ErrorsCarryTheToolkitTexts) {
  struct Case {
    const char *line, *text;
  } cases[] = {
      {"FooComponent dim=3",
       "Bad initializer line (no such type of Component): FooComponent dim=3"},
      {"TanhComponent dim=abc", "Bad option dim=abc"},
      {"TanhComponent dim=3 foo=4",
       "Invalid initializer for layer of type TanhComponent: \"dim=3 foo=4\""},
      {"TanhComponent", "Invalid initializer for layer of type TanhComponent"},
      {"AffineComponent input-dim=3 output-dim=4 bar=1",
       "Could not process these elements in initializer: bar=1"},
      {"SpliceComponent input-dim=3 context=1:2",
       "SpliceComponent: input dimension 3"},
      {"SpliceComponent input-dim=3 context=0:0",
       "SpliceComponent: input dimension 3"},
  };
  for (const Case &c : cases) {
    try {
      delete Component::NewFromString(c.line);
      FAIL() << c.line;
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find(c.text), std::string::npos)
          << c.line << ": " << e.KaldiMessage();
    }
  }
  // Looking up a type by name answers an unknown one with null, whereas NewFromString above throws
  // for it.
  EXPECT_EQ(Component::NewComponentOfType("NoSuchComponent"), nullptr);
}

TEST(ParseFromString, FindsAndRemovesTheField) {
  std::string s = "foo=12";
  int32 i = 0;
  EXPECT_TRUE(ParseFromString("foo", &s, &i));
  EXPECT_EQ(s, "");
  EXPECT_EQ(i, 12);
  // When the field is absent, neither the string nor the value may change, so a caller's default
  // such as 7 survives.
  s = "bar=3";
  i = 7;
  EXPECT_FALSE(ParseFromString("foo", &s, &i));
  EXPECT_EQ(s, "bar=3");
  EXPECT_EQ(i, 7);
  // What remains is joined again with single blanks: the double blank and the tab around foo=0.5
  // both vanish, leaving "a=1 b=2".
  s = "a=1  foo=0.5\tb=2";
  BaseFloat f = 1.0;
  EXPECT_TRUE(ParseFromString("foo", &s, &f));
  EXPECT_EQ(s, "a=1 b=2");
  EXPECT_FLOAT_EQ(f, 0.5);
  std::vector<int32> v;
  s = "context=-1:0:3";
  EXPECT_TRUE(ParseFromString("context", &s, &v));
  EXPECT_EQ(v, std::vector<int32>({-1, 0, 3}));
  bool b = false;
  s = "flag=True";
  EXPECT_TRUE(ParseFromString("flag", &s, &b));
  EXPECT_TRUE(b);
  s = "flag=x";
  // A field that is present but has a bad value throws; false is kept for a field that is not
  // there.
  EXPECT_THROW(ParseFromString("flag", &s, &b), KaldiFatalError);
}

TEST(ChunkInfo, LayoutsAndTheirChecks) {
  // Three chunks covering offsets 2 to 6 have 5 rows each, so 15 in all. Offset 4 has index 4 - 2
  // = 2, and offset 7 lies outside the range.
  ChunkInfo contiguous(5, 3, 2, 6);
  EXPECT_EQ(contiguous.NumRows(), 15);
  EXPECT_EQ(contiguous.ChunkSize(), 5);
  EXPECT_EQ(contiguous.GetIndex(4), 2);
  EXPECT_EQ(contiguous.GetOffset(2), 4);
  EXPECT_THROW(contiguous.GetIndex(7), KaldiFatalError);
  // With a list, the index is the position in it: 7 is at position 2. Offset 4 is refused although
  // it lies between 0 and 7, because it is not listed.
  ChunkInfo listed(5, 2, std::vector<int32>({0, 3, 7}));
  EXPECT_EQ(listed.NumRows(), 6);
  EXPECT_EQ(listed.GetIndex(7), 2);
  EXPECT_EQ(listed.GetOffset(1), 3);
  EXPECT_THROW(listed.GetIndex(4), KaldiFatalError);
  // A list without gaps is the contiguous range.
  ChunkInfo gapless(5, 1, std::vector<int32>({2, 3, 4}));
  EXPECT_EQ(gapless.NumRows(), 3);
  EXPECT_EQ(gapless.GetOffset(0), 2);
  // Division by zero and reading an empty list are errors.
  EXPECT_THROW(ChunkInfo().ChunkSize(), KaldiFatalError);
  EXPECT_THROW(ChunkInfo(5, 1, std::vector<int32>()), KaldiFatalError);
  // Refused in turn are a zero dimension, zero chunks and a last offset before the first. In the
  // final case 2^30 chunks of 101 rows would not fit a 32-bit row count.
  EXPECT_THROW(ChunkInfo(0, 1, 0, 3), KaldiFatalError);
  EXPECT_THROW(ChunkInfo(5, 0, 0, 3), KaldiFatalError);
  EXPECT_THROW(ChunkInfo(5, 1, 3, 2), KaldiFatalError);
  EXPECT_THROW(ChunkInfo(5, 1 << 30, 0, 100), KaldiFatalError);
}

}  // namespace
}  // namespace nnet2
}  // namespace kaldi
