/*
 * Checks how names given for reading and writing are classified, how Input and Output behave on
 * files, offsets and pipes, and how table specifiers and plain text are parsed. The stream tests
 * write real files in a temporary directory and read them back, so each writer must be closed or
 * go out of scope before the reader starts. Opening by constructor throws on failure, whereas Open
 * returns false.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/io-funcs.h"
#include "util/kaldi-io.h"
#include "util/kaldi-table.h"
#include "util/text-utils.h"

namespace kaldi {
namespace {

// Gives a test its own directory and removes it with all its contents. Declared before the
// streams, it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zemba-io-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(KaldiIo, ClassifyRxfilename) {
  // A pipe to read from ends in a bar, and an offset is a colon followed by digits only, so x:1x
  // is a plain file. Outer spaces, a bar elsewhere and a table specifier are refused.
  const std::pair<const char *, InputType> cases[] = {
      {"", kStandardInput},
      {"-", kStandardInput},
      {"gunzip -c a.gz |", kPipeInput},
      {"a.ark:123", kOffsetFileInput},
      {"a.ark", kFileInput},
      {"| cmd", kNoInput},
      {" a", kNoInput},
      {"a ", kNoInput},
      {"ark:a.ark", kNoInput},
      {"a|b", kNoInput},
      {"/d/x:1x", kFileInput},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ClassifyRxfilename(c.first), c.second) << c.first;
}

TEST(KaldiIo, ClassifyWxfilename) {
  // The bar comes first when writing, and an offset, which makes sense only for reading, is
  // refused.
  const std::pair<const char *, OutputType> cases[] = {
      {"", kStandardOutput},          {"-", kStandardOutput},
      {"| gzip -c > x", kPipeOutput}, {"a.ark", kFileOutput},
      {"a.ark:12", kNoOutput},        {"cmd |", kNoOutput},
      {"ark,t:-", kNoOutput},         {"a ", kNoOutput},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ClassifyWxfilename(c.first), c.second) << c.first;
}

TEST(KaldiIo, PrintableNames) {
  EXPECT_EQ(PrintableRxfilename("-"), "standard input");
  EXPECT_EQ(PrintableWxfilename(""), "standard output");
  EXPECT_EQ(PrintableRxfilename("a/b.ark"), "a/b.ark");
  // A command is quoted so that its spaces don't blend into the message around it.
  EXPECT_EQ(PrintableRxfilename("gunzip -c x |"), "'gunzip -c x |'");
}

TEST(KaldiIo, FileRoundTripWithHeader) {
  TempDir dir;
  std::string path = dir.File("x");
  {
    Output out(path, true);
    WriteToken(out.Stream(), true, "<A>");
    WriteBasicType(out.Stream(), true, static_cast<int32>(9));
    EXPECT_TRUE(out.Close());
    EXPECT_FALSE(out.Close());  // closing twice reports failure
  }
  // Starting from false shows that the true comes from the header that Output wrote.
  bool binary = false;
  Input in(path, &binary);
  EXPECT_TRUE(binary);
  ExpectToken(in.Stream(), binary, "<A>");
  int32 v;
  ReadBasicType(in.Stream(), binary, &v);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(in.Close(), 0);
  // Unlike Output, closing an Input again is no failure, but its stream can't be used any more.
  EXPECT_EQ(in.Close(), 0);
  EXPECT_THROW(in.Stream(), KaldiFatalError);
}

TEST(KaldiIo, OffsetsSeekIntoTheSameFile) {
  TempDir dir;
  std::string path = dir.File("o");
  {
    std::ofstream f(path);
    f << "abcdefghij";
  }
  Input in;
  ASSERT_TRUE(in.Open(path + ":3"));
  EXPECT_EQ(in.Stream().get(), 'd');
  // Opening again without Close must move to the new offset, counted from 0: forward to h at 7,
  // then back to b at 1.
  ASSERT_TRUE(in.Open(path + ":7"));
  EXPECT_EQ(in.Stream().get(), 'h');
  ASSERT_TRUE(in.Open(path + ":1"));
  EXPECT_EQ(in.Stream().get(), 'b');
}

TEST(KaldiIo, PipesBothWays) {
  TempDir dir;
  std::string path = dir.File("p");
  {
    Output out("| cat > " + path, false, false);
    out.Stream() << "through a pipe\n";
    // Closing waits for the command to finish, so the file is complete before it is read.
    EXPECT_TRUE(out.Close());
  }
  Input in("cat " + path + " |");
  std::string line;
  std::getline(in.Stream(), line);
  EXPECT_EQ(line, "through a pipe");
  EXPECT_EQ(in.Close(), 0);

  Input failing;
  // Opening succeeds because the shell itself starts; the exit status is known only at Close.
  ASSERT_TRUE(failing.Open("exit 3 |"));
  EXPECT_NE(failing.Close(), 0);
}

TEST(KaldiIo, StreamOutlivingCloseFailsCleanly) {
  TempDir dir;
  std::string path = dir.File("s");
  {
    std::ofstream f(path);
    f << "12345";
  }
  Input in(path);
  // The shared pointer keeps the stream object alive beyond Close, after which reads must fail and
  // not deliver the remaining digits.
  std::shared_ptr<std::istream> kept = in.SharedStream();
  EXPECT_EQ(kept->get(), '1');
  in.Close();
  EXPECT_EQ(kept->get(), std::char_traits<char>::eof());
  EXPECT_TRUE(kept->fail());

  Output out(path, false);
  std::shared_ptr<std::ostream> kept_out = out.SharedStream();
  // The kept stream belongs to the first file, so writing to it must not reach the second.
  ASSERT_TRUE(out.Open(dir.File("t"), false, false));  // reopen elsewhere
  *kept_out << "lost";
  EXPECT_TRUE(kept_out->fail());
}

TEST(KaldiIo, OpenFailuresAreReported) {
  Input in;
  EXPECT_FALSE(in.Open("/nonexistent/dir/file"));
  EXPECT_FALSE(in.IsOpen());
  EXPECT_FALSE(in.Open(" bad name"));
  // The constructor can't return false, so it throws, with the name in its message.
  try {
    Input again("/nonexistent/dir/file");
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_STREQ(e.KaldiMessage(),
                 "Error opening input stream /nonexistent/dir/file");
  }
  Output out;
  EXPECT_FALSE(out.Open("/nonexistent/dir/file", true, true));
  EXPECT_THROW(out.Stream(), KaldiFatalError);
  EXPECT_THROW(Output("/nonexistent/dir/file", true), KaldiFatalError);
}

TEST(KaldiTable, ClassifySpecifiers) {
  std::string ark, scp, rx;
  WspecifierOptions wopts;
  // The first name is the archive and the second the script. The letter t turns binary off and f
  // turns flushing on.
  EXPECT_EQ(ClassifyWspecifier("ark,scp,t,f:a.ark,a.scp", &ark, &scp, &wopts),
            kBothWspecifier);
  EXPECT_EQ(ark, "a.ark");
  EXPECT_EQ(scp, "a.scp");
  EXPECT_FALSE(wopts.binary);
  EXPECT_TRUE(wopts.flush);
  // The archive must be named first, and with both kinds the comma between the names is required.
  // The options pointer may be null.
  EXPECT_EQ(ClassifyWspecifier("scp,ark:a,b", &ark, &scp, nullptr),
            kNoWspecifier);
  EXPECT_EQ(ClassifyWspecifier("ark,scp:nocomma", &ark, &scp, nullptr),
            kNoWspecifier);
  RspecifierOptions ropts;
  // Everything after the first colon is the name, including the spaces and the bar of a command.
  EXPECT_EQ(ClassifyRspecifier("ark,s,cs,bg:gunzip -c x.gz |", &rx, &ropts),
            kArchiveRspecifier);
  EXPECT_EQ(rx, "gunzip -c x.gz |");
  EXPECT_TRUE(ropts.sorted && ropts.called_sorted && ropts.background);
  EXPECT_FALSE(ropts.once || ropts.permissive);
  // Reading takes an archive or a script, never both at once.
  EXPECT_EQ(ClassifyRspecifier("ark,scp:x", &rx, nullptr), kNoRspecifier);
  EXPECT_EQ(ClassifyRspecifier("foo:x", &rx, nullptr), kNoRspecifier);
  EXPECT_EQ(ClassifyRspecifier("scp:x ", &rx, nullptr), kNoRspecifier);
}

TEST(TextUtils, SplittingAndParsing) {
  std::vector<std::string> v;
  // Four commas make five pieces, three of them empty; with the flag set only the two others
  // remain.
  SplitStringToVector(",a,,b,", ",", false, &v);
  EXPECT_EQ(v, (std::vector<std::string>{"", "a", "", "b", ""}));
  SplitStringToVector(",a,,b,", ",", true, &v);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
  std::vector<int32> ints;
  EXPECT_TRUE(SplitStringToIntegers("1:2:-3", ":", false, &ints));
  EXPECT_EQ(ints, (std::vector<int32>{1, 2, -3}));
  EXPECT_FALSE(SplitStringToIntegers("1:x", ":", false, &ints));
  int32 i;
  // A trailing space is accepted, but a value too large for int32, or negative for an unsigned
  // type, is refused and not wrapped.
  EXPECT_TRUE(ConvertStringToInteger("42 ", &i));
  EXPECT_FALSE(ConvertStringToInteger("99999999999", &i));
  uint32 u;
  EXPECT_FALSE(ConvertStringToInteger("-1", &u));
  float f;
  EXPECT_TRUE(ConvertStringToReal("-inf", &f));
  EXPECT_TRUE(std::isinf(f) && f < 0);
  EXPECT_FALSE(ConvertStringToReal("1.5x", &f));
  std::string first, rest;
  // Spaces around the key and at the end are dropped, while the one inside the rest is kept.
  SplitStringOnFirstSpace("  key  a b  ", &first, &rest);
  EXPECT_EQ(first, "key");
  EXPECT_EQ(rest, "a b");
  EXPECT_TRUE(IsToken("utt_1"));
  EXPECT_FALSE(IsToken("a b"));
  // With three decimal places compared, a difference of 0.0001 passes and one of 0.0101 does not.
  EXPECT_TRUE(StringsApproxEqual("1.2345", "1.2346", 3));
  EXPECT_FALSE(StringsApproxEqual("1.2345", "1.2446", 3));
}

}  // namespace
}  // namespace kaldi
