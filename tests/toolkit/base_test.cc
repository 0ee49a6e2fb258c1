/*
 * Checks errors, logging, numeric helpers and the stored forms of basic values against exact
 * strings, bytes and numbers. FatalMessage turns an expected error into its text, so that wording
 * can be tested too. Most of the I/O tests write to a string stream, compare the result, and read
 * it back in the order of writing. The log handler and the C library's random seed are
 * process-wide: the handler is put back afterwards, and the seed is set before each sequence that
 * must repeat.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/io-funcs.h"
#include "base/kaldi-common.h"

namespace kaldi {
namespace {

// Runs f and returns the text of the error it raises. If f returns normally, a failure is recorded
// and the result is empty, so the caller's comparison still runs. Exceptions of other types pass
// through.
std::string FatalMessage(const std::function<void()> &f) {
  try {
    f();
  } catch (const KaldiFatalError &e) {
    EXPECT_STREQ(e.what(), "kaldi::KaldiFatalError");
    return e.KaldiMessage();
  }
  ADD_FAILURE() << "no KaldiFatalError";
  return "";
}

TEST(KaldiError, ErrCarriesTextWithoutPrefix) {
  EXPECT_EQ(FatalMessage([] { KALDI_ERR << "bad value " << 42 << '.'; }),
            "bad value 42.");
}

TEST(KaldiError, AssertThrowsInsteadOfAborting) {
  int n = 3;
  EXPECT_EQ(FatalMessage([&] { KALDI_ASSERT(n == 4); }),
            "Assertion failed: (n == 4)");
}

// Global because a log handler is a plain function and cannot capture a local variable.
std::vector<std::pair<int, std::string>> handled;
void RecordingHandler(const LogMessageEnvelope &env, const char *msg) {
  handled.emplace_back(env.severity, msg);
}

TEST(KaldiError, LogHandlerSeesEverySeverity) {
  LogHandler old = SetLogHandler(&RecordingHandler);
  handled.clear();
  KALDI_WARN << "w";
  KALDI_LOG << "l";
  KALDI_VLOG(5) << "not composed above the verbose level";
  EXPECT_THROW(KALDI_ERR << "e", KaldiFatalError);
  // SetLogHandler returns the handler it replaces, so this one call both restores the old handler
  // and proves that ours was installed.
  EXPECT_EQ(SetLogHandler(old), &RecordingHandler);
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[0], std::make_pair(-1, std::string("w")));
  EXPECT_EQ(handled[1], std::make_pair(0, std::string("l")));
  // The error reached the handler before it was thrown.
  EXPECT_EQ(handled[2], std::make_pair(-2, std::string("e")));
}

TEST(KaldiMath, LogAddAndLogSub) {
  EXPECT_NEAR(LogAdd(std::log(2.0), std::log(3.0)), std::log(5.0), 1e-12);
  EXPECT_NEAR(LogAdd(std::log(2.0f), std::log(3.0f)), std::log(5.0f), 1e-6);
  EXPECT_EQ(LogAdd(kLogZeroDouble, 1.5), 1.5);
  // Adding exp(-1000) to 1 changes nothing in double precision, so the larger argument comes back
  // exactly.
  EXPECT_EQ(LogAdd(-1000.0, 0.0), 0.0);  // below the resolvable difference
  EXPECT_NEAR(LogSub(std::log(5.0), std::log(3.0)), std::log(2.0), 1e-12);
  EXPECT_EQ(LogSub(2.0, 2.0), kLogZeroDouble);
  // The difference would be negative and has no logarithm.
  EXPECT_THROW(LogSub(1.0, 2.0), KaldiFatalError);
}

TEST(KaldiMath, RandomDrawsFollowTheCLibraryGenerator) {
  srand(7);
  int32 a = RandInt(0, 9);
  float u = RandUniform();
  // The same seed replays the same two draws, so they must be checked in the order they were made:
  // first the integer, then the uniform value.
  srand(7);
  EXPECT_EQ(a, rand() % 10);
  // Adding 1 above and 2 below keeps the quotient strictly between 0 and 1, even when rand gives 0
  // or RAND_MAX.
  EXPECT_FLOAT_EQ(u, static_cast<float>((rand() + 1.0) / (RAND_MAX + 2.0)));
  for (int i = 0; i < 1000; i++) {
    int32 r = RandInt(-3, 3);
    EXPECT_GE(r, -3);
    EXPECT_LE(r, 3);
    float g = RandUniform();
    EXPECT_GT(g, 0.0f);
    EXPECT_LT(g, 1.0f);
  }
}

TEST(KaldiMath, IntegerHelpers) {
  EXPECT_EQ(RoundUpToNearestPowerOfTwo(17), 32);
  EXPECT_EQ(RoundUpToNearestPowerOfTwo(16), 16);
  // Rounds towards minus infinity: -3.5 becomes -4, where plain integer division would give -3.
  EXPECT_EQ(DivideRoundingDown(-7, 2), -4);
  EXPECT_EQ(DivideRoundingDown(7, 2), 3);
  EXPECT_EQ(Gcd(12, 18), 6);
  EXPECT_EQ(Lcm(4, 6), 12);
  std::vector<int> factors;
  Factorize(360, &factors);
  EXPECT_EQ(factors, (std::vector<int>{2, 2, 2, 3, 3, 5}));
}

TEST(IoFuncs, BinaryBasicTypesHaveSizeBytes) {
  std::ostringstream os;
  WriteBasicType(os, true, static_cast<int32>(-2));
  WriteBasicType(os, true, static_cast<uint16>(5));
  WriteBasicType(os, true, 1.5f);
  WriteBasicType(os, true, true);
  // A size byte comes before each number, but not before the bool: 5 + 3 + 5 + 1 = 14 bytes. The
  // length is explicit because the text contains zero bytes.
  const std::string expected(
      "\x04\xfe\xff\xff\xff\xfe\x05\x00\x04\x00\x00\xc0\x3fT", 14);
  EXPECT_EQ(os.str(), expected);

  std::istringstream is(os.str());
  int32 i;
  uint16 u;
  double d;  // a float field reads into a double
  bool b;
  ReadBasicType(is, true, &i);
  ReadBasicType(is, true, &u);
  ReadBasicType(is, true, &d);
  ReadBasicType(is, true, &b);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(u, 5);
  EXPECT_EQ(d, 1.5);
  EXPECT_TRUE(b);
}

TEST(IoFuncs, WrongIntegerWidthIsRefused) {
  std::ostringstream os;
  WriteBasicType(os, true, static_cast<int64>(1));
  std::istringstream is(os.str());
  int32 i;
  EXPECT_NE(FatalMessage([&] {
              ReadBasicType(is, true, &i);
            }).find("did not get expected integer type, 8 vs. 4"),
            std::string::npos);
}

TEST(IoFuncs, TextForms) {
  std::ostringstream os;
  WriteToken(os, false, "<Dim>");
  WriteBasicType(os, false, static_cast<int32>(7));
  WriteBasicType(os, false, static_cast<int8>(-3));
  WriteIntegerVector(os, false, std::vector<int32>{1, 2, 3});
  WriteIntegerPairVector(os, false,
                         std::vector<std::pair<int32, int32>>{{1, 2}, {3, 4}});
  EXPECT_EQ(os.str(), "<Dim> 7 -3 [ 1 2 3 ]\n[ 1,2 3,4 ]\n");

  std::istringstream is(os.str());
  ExpectToken(is, false, "<Dim>");
  int32 i;
  int8 c;
  std::vector<int32> v;
  std::vector<std::pair<int32, int32>> p;
  ReadBasicType(is, false, &i);
  ReadBasicType(is, false, &c);
  ReadIntegerVector(is, false, &v);
  ReadIntegerPairVector(is, false, &p);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(c, -3);
  EXPECT_EQ(v, (std::vector<int32>{1, 2, 3}));
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], std::make_pair(3, 4));
}

TEST(IoFuncs, BinaryIntegerVectorLayoutAndTruncation) {
  std::ostringstream os;
  WriteIntegerVector(os, true, std::vector<int32>{5, 6});
  EXPECT_EQ(
      os.str(),
      std::string("\x04\x02\x00\x00\x00\x05\x00\x00\x00\x06\x00\x00\x00", 13));
  // Keeps the size byte, the four-byte count and the first element, so the second promised element
  // is missing.
  std::string cut = os.str().substr(0, 9);
  std::istringstream is(cut);
  std::vector<int32> v{9};
  EXPECT_THROW(ReadIntegerVector(is, true, &v), KaldiFatalError);
  EXPECT_EQ(v, std::vector<int32>{9});  // untouched on failure

  // A huge length with no data behind it fails without a huge allocation.
  std::string huge("\x04\xff\xff\xff\x7f", 5);
  std::istringstream is2(huge);
  EXPECT_THROW(ReadIntegerVector(is2, true, &v), KaldiFatalError);
}

TEST(IoFuncs, TokensAndPeeking) {
  std::istringstream is("  <Foo> Bar> <Baz> ");
  // Peeking skips the leading spaces and looks past the '<' without consuming it, as the next
  // check shows.
  EXPECT_EQ(PeekToken(is, false), 'F');
  EXPECT_EQ(Peek(is, false), '<');
  ExpectToken(is, false, "<Foo>");
  // Older files wrote some tokens without their leading '<'.
  ExpectToken(is, false, "<Bar>");
  std::string message = FatalMessage([&] { ExpectToken(is, false, "<Qux>"); });
  EXPECT_EQ(message, "Expected token \"<Qux>\", got instead \"<Baz>\".");

  std::ostringstream os;
  EXPECT_THROW(WriteToken(os, false, "has space"), KaldiFatalError);
  EXPECT_THROW(WriteToken(os, false, ""), KaldiFatalError);

  // A token must be followed by white space, even when it already ends in '>'.
  std::istringstream no_space("<Foo>x");
  std::string tok;
  EXPECT_THROW(ReadToken(no_space, false, &tok), KaldiFatalError);
}

TEST(IoFuncs, BinaryHeader) {
  std::ostringstream os;
  InitKaldiOutputStream(os, true);
  EXPECT_EQ(os.str(), std::string("\0B", 2));
  bool binary = false;
  std::istringstream bin(os.str() + "x");
  EXPECT_TRUE(InitKaldiInputStream(bin, &binary));
  EXPECT_TRUE(binary);
  // The header is consumed exactly, leaving the stream at the first byte of content.
  EXPECT_EQ(bin.get(), 'x');
  std::istringstream text("[ 1 ]");
  EXPECT_TRUE(InitKaldiInputStream(text, &binary));
  EXPECT_FALSE(binary);
  // A zero byte not followed by 'B' is reported through the return value, not by an exception.
  std::istringstream bad(std::string("\0X", 2));
  EXPECT_FALSE(InitKaldiInputStream(bad, &binary));
}

}  // namespace
}  // namespace kaldi
