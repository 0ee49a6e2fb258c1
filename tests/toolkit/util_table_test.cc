// Tables over the basic holders: archives, scripts, both, background
// reading, the random-access variants, ranges and bad input.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "util/const-integer-set.h"
#include "util/kaldi-holder.h"
#include "util/kaldi-table.h"
#include "util/stl-utils.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

// Owns the files of one test. It must outlive the readers and writers that use them, so the tests
// declare it first.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zemba-table-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns the bytes unchanged, including zero bytes, which lets binary archives be compared as
// strings.
std::string ReadFile(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  // Opening truncates, so a test can reuse one path for several contents. The data is on file once
  // the function returns.
  std::ofstream os(path, std::ios::binary);
  os << text;
}

typedef std::vector<std::pair<std::string, std::vector<int32> > > Entries;

// The keys are in sorted order, which the "s" and "cs" variants below depend on. The values cover
// an empty vector, a negative number and differing lengths.
Entries SampleEntries() {
  return {{"a", {1, 2, 3}}, {"b", {}}, {"c", {-7}}, {"d", {100000, 5}}};
}

void WriteEntries(const std::string &wspecifier, const Entries &entries) {
  Int32VectorWriter writer(wspecifier);
  for (const auto &e : entries) writer.Write(e.first, e.second);
  // Closing explicitly makes a late write error visible. A failed ASSERT leaves only this helper;
  // the calling test continues.
  ASSERT_TRUE(writer.Close());
}

// Collects the entries up to the end or the first error. Done() becomes true in both cases, so
// only the result of Close(), passed out through close_ok, tells a complete walk from a broken
// one. If the table cannot be opened, the reader's constructor throws out of this function.
Entries ReadAll(const std::string &rspecifier, bool *close_ok = nullptr) {
  Entries out;
  SequentialInt32VectorReader reader(rspecifier);
  for (; !reader.Done(); reader.Next())
    out.emplace_back(reader.Key(), reader.Value());
  bool ok = reader.Close();
  if (close_ok) *close_ok = ok;
  return out;
}

TEST(Tables, TextArchiveBytes) {
  TempDir dir;
  WriteEntries("ark,t:" + dir.File("a.ark"), SampleEntries());
  // In text form a space follows every element, including the last, so the empty vector under b
  // leaves just the key and its separator.
  EXPECT_EQ(ReadFile(dir.File("a.ark")), "a 1 2 3 \nb \nc -7 \nd 100000 5 \n");
  Int32Writer ints("ark,t:" + dir.File("i.ark"));
  ints.Write("x", 5);
  ints.Write("y", -1);
  ASSERT_TRUE(ints.Close());
  EXPECT_EQ(ReadFile(dir.File("i.ark")), "x 5 \ny -1 \n");
  Int32VectorVectorWriter vv("ark,t:" + dir.File("vv.ark"));
  vv.Write("u", {{1, 2}, {}, {3}});
  ASSERT_TRUE(vv.Close());
  // Each inner vector is closed by its own semicolon, so the empty one appears as a lone ";".
  EXPECT_EQ(ReadFile(dir.File("vv.ark")), "u 1 2 ; ; 3 ; \n");
  Int32PairVectorWriter pv("ark,t:" + dir.File("pv.ark"));
  pv.Write("u", {{1, 2}, {3, 4}});
  ASSERT_TRUE(pv.Close());
  // For pairs the semicolon only separates, so none follows the last pair.
  EXPECT_EQ(ReadFile(dir.File("pv.ark")), "u 1 2 ; 3 4 \n");
}

TEST(Tables, BinaryArchiveBytes) {
  TempDir dir;
  Int32VectorWriter writer("ark:" + dir.File("b.ark"));
  writer.Write("k", {1, -2});
  ASSERT_TRUE(writer.Close());
  // After the key and a space comes the binary marker, then the count 2 and the elements 1 and -2,
  // each as a size byte of 4 followed by four bytes, low byte first. That makes 2 + 2 + 3 * 5 = 19
  // bytes.
  const char expected[] = "k \0B\4\2\0\0\0\4\1\0\0\0\4\xfe\xff\xff\xff";
  // The length is passed explicitly because the data contains zero bytes; the 1 taken off is the
  // literal's own terminator.
  EXPECT_EQ(ReadFile(dir.File("b.ark")),
            std::string(expected, sizeof(expected) - 1));
}

TEST(Tables, RoundTripEveryForm) {
  TempDir dir;
  for (const char *options : {"ark", "ark,t", "ark,f"}) {
    // The file name contains the options, such as "ark,t.ark". A comma in the path does no harm
    // here, but in the "ark,scp:" form below the comma separates the two paths.
    std::string path = dir.File(std::string(options) + ".ark");
    WriteEntries(std::string(options) + ":" + path, SampleEntries());
    // Text and binary archives are read with the same rspecifier, since each value shows its own
    // mode by its first bytes.
    EXPECT_EQ(ReadAll("ark:" + path), SampleEntries()) << options;
    EXPECT_EQ(ReadAll("ark,bg:" + path), SampleEntries()) << options;
  }
  // Archive and script of offsets, then reading through the script.
  std::string ark = dir.File("both.ark"), scp = dir.File("both.scp");
  WriteEntries("ark,scp:" + ark + "," + scp, SampleEntries());
  std::string script = ReadFile(scp);
  // The offset points at the value and not at the key: "a " takes two bytes, so the first value
  // begins at 2. The line is the archive path plus five characters: "a ", ":2" and the newline.
  EXPECT_EQ(script.substr(0, ark.size() + 5), "a " + ark + ":2\n");
  EXPECT_EQ(ReadAll("scp:" + scp), SampleEntries());
  EXPECT_EQ(ReadAll("scp,bg:" + scp), SampleEntries());
  RandomAccessInt32VectorReader ra("scp:" + scp);
  // Requests go from the last entry to the first, as the stored offsets let each value be reached
  // without reading the others.
  EXPECT_EQ(ra.Value("d"), (std::vector<int32>{100000, 5}));
  EXPECT_EQ(ra.Value("a"), (std::vector<int32>{1, 2, 3}));
  EXPECT_FALSE(ra.HasKey("zz"));
  EXPECT_TRUE(ra.Close());
}

TEST(Tables, ScriptWriter) {
  TempDir dir;
  // The script lists b before a while the writes come in the other order, so each file has to be
  // found by key and not by position.
  WriteFile(dir.File("out.scp"),
            "b " + dir.File("b.txt") + "\na " + dir.File("a.txt") + "\n");
  Int32Writer writer("scp,t:" + dir.File("out.scp"));
  writer.Write("a", 3);
  writer.Write("b", 4);
  // A key missing from the script throws, yet the writer stays usable and the later Close still
  // succeeds.
  EXPECT_THROW(writer.Write("c", 5), KaldiFatalError);
  EXPECT_TRUE(writer.Close());
  // A file named by a script holds the bare value, without a key.
  EXPECT_EQ(ReadFile(dir.File("a.txt")), "3 \n");
  EXPECT_EQ(ReadFile(dir.File("b.txt")), "4 \n");
  Int32Writer permissive("scp,t,p:" + dir.File("out.scp"));
  permissive.Write("c", 5);  // no entry: dropped
  EXPECT_TRUE(permissive.Close());
}

TEST(Tables, PipesBothWays) {
  TempDir dir;
  std::string gz = dir.File("x.ark.gz");
  // WriteEntries closes the writer, which waits for gzip to end, so the compressed file is
  // complete before it is read.
  WriteEntries("ark:| gzip -c > " + gz, SampleEntries());
  EXPECT_EQ(ReadAll("ark:gunzip -c " + gz + " |"), SampleEntries());
  bool ok = true;
  // The shell starts even though gunzip then fails, so opening succeeds and the archive merely
  // looks empty. The command's exit status is seen only at Close.
  EXPECT_TRUE(
      ReadAll("ark:gunzip -c " + dir.File("missing.gz") + " |", &ok).empty());
  EXPECT_FALSE(ok);  // the command failed
  // With "p" the same failed command no longer makes Close return false.
  EXPECT_TRUE(
      ReadAll("ark,p:gunzip -c " + dir.File("missing.gz") + " |", &ok).empty());
  EXPECT_TRUE(ok);
}

TEST(Tables, EmptyAndClosedObjects) {
  SequentialInt32Reader seq;
  EXPECT_FALSE(seq.IsOpen());
  // On a reader that is not open these calls are usage errors and throw, where a false result
  // could be mistaken for an answer.
  EXPECT_THROW(seq.Done(), KaldiFatalError);
  EXPECT_THROW(seq.Close(), KaldiFatalError);
  RandomAccessInt32Reader ra("");
  EXPECT_THROW(ra.HasKey("a"), KaldiFatalError);
  Int32Writer writer("");
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_THROW(writer.Write("a", 1), KaldiFatalError);
  EXPECT_FALSE(writer.Open("nonsense"));
  // Open reports failure through its return value, while the constructor below throws for the same
  // rspecifier.
  EXPECT_FALSE(seq.Open("ark:/nonexistent/x.ark"));
  try {
    SequentialInt32Reader bad("ark:/nonexistent/x.ark");
    // Reached only when nothing was thrown, so the catch block cannot be skipped unnoticed.
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()),
              "Error constructing TableReader: rspecifier is "
              "ark:/nonexistent/x.ark");
  }
  TempDir dir;
  // A file of no bytes is a valid archive with no entries.
  WriteFile(dir.File("empty.ark"), "");
  SequentialInt32Reader empty("ark:" + dir.File("empty.ark"));
  EXPECT_TRUE(empty.Done());
  EXPECT_TRUE(empty.Close());
}

TEST(Tables, WriterErrors) {
  TempDir dir;
  Int32Writer writer("ark,t:" + dir.File("w.ark"));
  try {
    // The key is refused before any output is made: the file checked below holds only the later
    // entry, and the writer remains usable after the exception.
    writer.Write("has space", 1);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()), "Using invalid key has space");
  }
  writer.Write("ok", 1);
  EXPECT_TRUE(writer.Close());
  EXPECT_EQ(ReadFile(dir.File("w.ark")), "ok 1 \n");
  // The first Close left the writer closed, so a second one is a usage error.
  EXPECT_THROW(writer.Close(), KaldiFatalError);
  try {
    Int32Writer bad("ark:/nonexistent/dir/x.ark");
    FAIL();
  } catch (const KaldiFatalError &e) {
    // Requiring position 0 means the message must begin with this text. The system's error
    // description follows it and is left unchecked because it varies.
    EXPECT_EQ(std::string(e.KaldiMessage())
                  .find("Failed to open table for writing with wspecifier: "
                        "ark:/nonexistent/dir/x.ark: errno (in case it's "
                        "relevant) is: "),
              0u);
  }
  // A writer left open is closed by its destructor, without throwing.
  {
    Int32Writer dropped("ark,t:" + dir.File("d.ark"));
    dropped.Write("z", 9);
  }
  EXPECT_EQ(ReadFile(dir.File("d.ark")), "z 9 \n");
}

TEST(Tables, FailingPipeOutput) {
  // By default, writing to a pipe whose reader has gone kills the process. With the signal ignored
  // the write fails with an error instead. The setting lasts for the rest of the test program.
  std::signal(SIGPIPE, SIG_IGN);
  Int32VectorWriter writer("ark:| exit 3");
  // At five bytes per element an entry is about 500 kB, and twenty of them about 10 MB. That is
  // more than the pipe can buffer, so a write must fail once the command has exited.
  std::vector<int32> big(100000, 7);
  bool failed = false;
  try {
    for (int i = 0; i < 20; i++) writer.Write("k" + std::to_string(i), big);
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()), "Error in TableWriter::Write");
    failed = true;
  }
  EXPECT_TRUE(failed);
  // After a failed write, Close reports the error by its return value and does not throw.
  EXPECT_FALSE(writer.Close());
  // A small entry fits in the pipe; the command's status fails the close.
  Int32Writer small("ark:| exit 3");
  // Whether this write fails depends on how soon the command exits. Both outcomes are accepted,
  // since Close has to return false in either case.
  try {
    small.Write("k", 1);
  } catch (const KaldiFatalError &) {
  }
  EXPECT_FALSE(small.Close());
}

TEST(Tables, TruncatedAndGarbledArchives) {
  TempDir dir;
  std::string path = dir.File("t.ark");
  WriteEntries("ark:" + path, SampleEntries());
  std::string full = ReadFile(path);
  // Cut inside the value of "d".
  WriteFile(path, full.substr(0, full.size() - 3));
  bool ok = true;
  Entries got = ReadAll("ark:" + path, &ok);
  // The cut removes three of the four bytes of the last integer, so a, b and c are intact and d is
  // not delivered.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(ok);
  // With "p" the damaged tail is still not readable, but Close no longer counts it as an error.
  ReadAll("ark,p:" + path, &ok);
  EXPECT_TRUE(ok);
  // Here the archive is read on another thread, and its error must still reach the caller's Close.
  got = ReadAll("ark,bg:" + path, &ok);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(ok);
  // A key at the end of the file with nothing after it.
  WriteFile(path, full + "e");
  got = ReadAll("ark:" + path, &ok);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_FALSE(ok);
  // A key glued to garbage.
  WriteFile(path, "a\x01\x02 junk\n");
  SequentialInt32VectorReader reader;
  // Open already reads the first entry, so damage there fails the open and not a later Next.
  EXPECT_FALSE(reader.Open("ark:" + path));
  // Random access over a truncated archive: keys before the cut are found,
  // the error shows at Close.
  WriteFile(path, full.substr(0, full.size() - 3));
  RandomAccessInt32VectorReader ra("ark:" + path);
  // The search for c ends before the damaged part. Asking for d runs into it and answers false
  // without throwing.
  EXPECT_TRUE(ra.HasKey("c"));
  EXPECT_FALSE(ra.HasKey("d"));
  EXPECT_FALSE(ra.Close());
  // Destroying an open reader in an error state does not throw.
  {
    SequentialInt32VectorReader dropped("ark:" + path);
    while (!dropped.Done()) dropped.Next();
  }
  {
    // A reader that stopped on an error still counts as open. Open first closes it, that close
    // fails, and the exception leaves the reader closed, so the next Open can succeed.
    SequentialInt32VectorReader reopened("ark:" + path);
    while (!reopened.Done()) reopened.Next();
    try {
      reopened.Open("ark:" + path);
      FAIL();
    } catch (const KaldiFatalError &e) {
      EXPECT_EQ(std::string(e.KaldiMessage()),
                "Could not close previously open object.");
    }
    EXPECT_FALSE(reopened.IsOpen());
    EXPECT_TRUE(reopened.Open("ark,p:" + path));
  }
}

TEST(Tables, WrongValueType) {
  TempDir dir;
  std::string path = dir.File("v.ark");
  WriteEntries("ark,t:" + path, SampleEntries());
  SequentialInt32Reader ints;
  EXPECT_FALSE(ints.Open("ark:" + path));  // "1 2 3" is not one integer
  Int32Writer writer("ark:" + dir.File("i.ark"));
  writer.Write("a", 1);
  writer.Close();
  SequentialInt32VectorReader vectors;
  // The stored int32 1 has the same bytes as an element count of 1, but no element follows it, so
  // reading the first entry fails.
  EXPECT_FALSE(vectors.Open("ark:" + dir.File("i.ark")));
  // A later entry of the wrong type ends the walk with an error.
  WriteFile(path, "x 1 \ny 1 2 \n");
  SequentialInt32Reader mixed("ark:" + path);
  EXPECT_EQ(mixed.Value(), 1);
  // The first entry was good, so the open succeeded. Next meets "1 2", ends the walk, and leaves
  // the error for Close.
  mixed.Next();
  EXPECT_TRUE(mixed.Done());
  EXPECT_FALSE(mixed.Close());
}

TEST(Tables, ScriptWithMissingFile) {
  TempDir dir;
  WriteEntries("ark,scp:" + dir.File("x.ark") + "," + dir.File("x.scp"),
               SampleEntries());
  std::string script = ReadFile(dir.File("x.scp"));
  // The paths contain no spaces, so "c " first matches at the start of the line for c. The keys
  // become a, b, bad, c, d, with the unreadable one in the middle.
  script.insert(script.find("c "), "bad " + dir.File("missing.ark") + "\n");
  WriteFile(dir.File("y.scp"), script);
  {
    SequentialInt32VectorReader reader("scp:" + dir.File("y.scp"));
    std::vector<std::string> keys;
    bool threw = false;
    for (; !reader.Done(); reader.Next()) {
      // The key comes from the script line, so it is available even when the file behind it cannot
      // be read.
      keys.push_back(reader.Key());
      try {
        reader.Value();
      } catch (const KaldiFatalError &e) {
        threw = true;
        EXPECT_NE(std::string(e.KaldiMessage()).find("bad"), std::string::npos);
      }
    }
    EXPECT_TRUE(threw);
    // A failed Value does not end the walk: all five keys are visited, and Close still returns
    // true because the script itself was well formed.
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_TRUE(reader.Close());
  }
  // With "p" unreadable entries are skipped, so exactly the original four remain.
  EXPECT_EQ(ReadAll("scp,p:" + dir.File("y.scp")), SampleEntries());
  EXPECT_EQ(ReadAll("scp,p,bg:" + dir.File("y.scp")), SampleEntries());
  {
    // In background mode the load error is likewise thrown from Value, on the caller's thread, and
    // only for the entry concerned.
    SequentialInt32VectorReader reader("scp,bg:" + dir.File("y.scp"));
    int failures = 0;
    for (; !reader.Done(); reader.Next()) {
      try {
        reader.Value();
      } catch (const KaldiFatalError &) {
        failures++;
      }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(reader.Close());
  }
  RandomAccessInt32VectorReader ra("scp:" + dir.File("y.scp"));
  // Without "p", HasKey is true for a key the script lists even though its file is missing, and
  // the failure comes from Value. With "p", HasKey is false for the same key.
  EXPECT_TRUE(ra.HasKey("bad"));
  EXPECT_THROW(ra.Value("bad"), KaldiFatalError);
  EXPECT_EQ(ra.Value("c"), std::vector<int32>{-7});
  RandomAccessInt32VectorReader rap("scp,p:" + dir.File("y.scp"));
  EXPECT_FALSE(rap.HasKey("bad"));
  EXPECT_TRUE(rap.HasKey("c"));
  // A malformed line ends the walk with an error.
  WriteFile(dir.File("z.scp"),
            script.substr(0, script.find('\n') + 1) + "lonely\n");
  // The script keeps its first line, which is valid, followed by a key without a location. One
  // entry is therefore delivered before the error.
  bool ok = true;
  EXPECT_EQ(ReadAll("scp:" + dir.File("z.scp"), &ok).size(), 1u);
  EXPECT_FALSE(ok);
}

TEST(Tables, RandomAccessVariants) {
  TempDir dir;
  std::string sorted = dir.File("sorted.ark"), unsorted = dir.File("u.ark");
  WriteEntries("ark:" + sorted, SampleEntries());
  Entries shuffled = SampleEntries();
  // Exchanging the first and third entries gives the order c, b, a, d.
  std::swap(shuffled[0], shuffled[2]);
  WriteEntries("ark:" + unsorted, shuffled);
  // The requests below go a, bb, c, cc, d, in ascending order and with each value fetched once.
  // They therefore keep the promises of "s" (sorted archive), "cs" (sorted requests) and "o" (each
  // value once) alike.
  for (const char *opts : {"ark", "ark,s", "ark,s,cs", "ark,o", "ark,s,o"}) {
    RandomAccessInt32VectorReader reader(std::string(opts) + ":" + sorted);
    EXPECT_TRUE(reader.HasKey("a")) << opts;
    EXPECT_EQ(reader.Value("a"), (std::vector<int32>{1, 2, 3})) << opts;
    EXPECT_FALSE(reader.HasKey("bb")) << opts;
    EXPECT_EQ(reader.Value("c"), std::vector<int32>{-7}) << opts;
    try {
      reader.Value("cc");
      FAIL() << opts;
    } catch (const KaldiFatalError &e) {
      std::string message = e.KaldiMessage();
      // The message has to name both the key and the archive, so that a failed lookup can be
      // traced.
      EXPECT_NE(message.find("cc"), std::string::npos) << message;
      EXPECT_NE(message.find(sorted), std::string::npos) << message;
    }
    EXPECT_TRUE(reader.Value("d").size() == 2) << opts;
    EXPECT_TRUE(reader.Close()) << opts;
  }
  {
    // Without options the reader must keep entries it has passed: finding a means reading over c
    // and b, which are then still available.
    RandomAccessInt32VectorReader reader("ark:" + unsorted);
    EXPECT_EQ(reader.Value("a"), (std::vector<int32>{1, 2, 3}));
    EXPECT_EQ(reader.Value("c"), std::vector<int32>{-7});
    EXPECT_TRUE(reader.HasKey("b"));
  }
  {
    RandomAccessInt32VectorReader reader("ark,s:" + unsorted);
    // On the way to d the reader meets b after c, which contradicts the promised order, and it
    // throws instead of giving a possibly wrong answer.
    EXPECT_THROW(reader.HasKey("d"), KaldiFatalError);
  }
  {
    RandomAccessInt32VectorReader reader("ark,s,cs:" + sorted);
    reader.HasKey("c");
    // Going back from c to a breaks the "cs" promise.
    EXPECT_THROW(reader.HasKey("a"), KaldiFatalError);
  }
  {
    RandomAccessInt32VectorReader reader("ark,o:" + sorted);
    reader.Value("b");
    reader.Value("c");
    // Under "o" a value that was fetched once may not be asked for again.
    EXPECT_THROW(reader.Value("b"), KaldiFatalError);
  }
  {
    RandomAccessInt32VectorReader reader("ark:" + sorted);
    EXPECT_THROW(reader.HasKey("bad key"), KaldiFatalError);
    // Unlike a sequential reader, which closes and reopens, a random-access reader refuses Open
    // while it is open and stays as it was.
    EXPECT_THROW(reader.Open("ark:" + sorted), KaldiFatalError);
    EXPECT_TRUE(reader.IsOpen());
  }
  // A script whose keys are not sorted, read with "s", fails to open.
  WriteFile(dir.File("u.scp"), "b x\na y\n");
  RandomAccessInt32VectorReader reader;
  // The order of a script's keys is checked at Open. Without "s" the same reader then opens it,
  // although x and y were never created, because no value is loaded yet.
  EXPECT_FALSE(reader.Open("scp,s:" + dir.File("u.scp")));
  EXPECT_TRUE(reader.Open("scp:" + dir.File("u.scp")));
}

TEST(Tables, Tokens) {
  TempDir dir;
  {
    // Both writers are destroyed at the end of this block, which completes the files before they
    // are read.
    TokenWriter tokens("ark:" + dir.File("t.ark"));
    tokens.Write("u1", "spk1");
    tokens.Write("u2", "spk2");
    TokenVectorWriter words("ark:" + dir.File("w.ark"));
    words.Write("u1", {"one", "two"});
  }
  // Tokens are written as plain text even without "t". A single token is followed directly by the
  // newline, while a token list has a space after each item.
  EXPECT_EQ(ReadFile(dir.File("t.ark")), "u1 spk1\nu2 spk2\n");
  EXPECT_EQ(ReadFile(dir.File("w.ark")), "u1 one two \n");
  RandomAccessTokenReader reader("ark:" + dir.File("t.ark"));
  EXPECT_EQ(reader.Value("u2"), "spk2");
  SequentialTokenVectorReader words("ark:" + dir.File("w.ark"));
  // A sequential reader stands on its first entry as soon as it is opened, so no Next is needed.
  EXPECT_EQ(words.Value(), (std::vector<std::string>{"one", "two"}));
  // Mapped access through utt2spk.
  Int32Writer per_speaker("ark:" + dir.File("s.ark"));
  per_speaker.Write("spk1", 10);
  per_speaker.Write("spk2", 20);
  per_speaker.Close();
  RandomAccessTableReaderMapped<BasicHolder<int32> > mapped(
      "ark:" + dir.File("s.ark"), "ark:" + dir.File("t.ark"));
  // The key goes through two lookups: u2 maps to spk2, whose value is 20.
  EXPECT_EQ(mapped.Value("u2"), 20);
  EXPECT_TRUE(mapped.HasKey("u1"));
  // An utterance absent from the map is an error, not a plain "no".
  EXPECT_THROW(mapped.HasKey("u3"), KaldiFatalError);
  RandomAccessTableReaderMapped<BasicHolder<int32> > unmapped(
      "ark:" + dir.File("s.ark"), "");
  EXPECT_EQ(unmapped.Value("spk1"), 10);
}

TEST(Tables, BasicHolderTypes) {
  TempDir dir;
  {
    BaseFloatWriter floats("ark,t:" + dir.File("f.ark"));
    floats.Write("a", 0.5);
    // 1.0 / 3 has no short decimal form, so it is written in binary to make the exact comparison
    // below hold.
    DoubleWriter doubles("ark:" + dir.File("d.ark"));
    doubles.Write("a", 1.0 / 3);
    BoolWriter bools("ark,t:" + dir.File("b.ark"));
    bools.Write("a", true);
    bools.Write("b", false);
  }
  EXPECT_EQ(ReadFile(dir.File("f.ark")), "a 0.5 \n");
  EXPECT_EQ(ReadFile(dir.File("b.ark")), "a T \nb F \n");
  RandomAccessDoubleReader doubles("ark:" + dir.File("d.ark"));
  EXPECT_EQ(doubles.Value("a"), 1.0 / 3);
  RandomAccessBoolReader bools("ark:" + dir.File("b.ark"));
  EXPECT_FALSE(bools.Value("b"));
  EXPECT_TRUE(bools.Value("a"));
}

TEST(Tables, HugeCountIsRefused) {
  TempDir dir;
  // A binary vector claiming two billion elements, with four bytes behind.
  const char data[] = "k \0B\4\xff\xff\xff\x7f\4\1\0\0\0";
  // The size is given explicitly because the data contains zero bytes.
  WriteFile(dir.File("h.ark"), std::string(data, sizeof(data) - 1));
  SequentialInt32VectorReader reader;
  // Reading the first entry runs out of data long before the claimed count, and Open reports that
  // as an ordinary failure.
  EXPECT_FALSE(reader.Open("ark:" + dir.File("h.ark")));
}

TEST(Tables, BackgroundEarlyClose) {
  TempDir dir;
  Entries many;
  // Keys run from k1000 to k1199, all of one width, so they sort in numeric order. Entry i holds i
  // elements, which varies the size of what is read ahead.
  for (int i = 0; i < 200; i++)
    many.emplace_back("k" + std::to_string(1000 + i), std::vector<int32>(i, i));
  WriteEntries("ark:" + dir.File("m.ark"), many);
  // Stopping after 0, 1 or 50 of the 200 entries leaves the background reader with work pending.
  // Close has to end it without a hang, and leaving early is not an error.
  for (int stop : {0, 1, 50}) {
    SequentialInt32VectorReader reader("ark,bg:" + dir.File("m.ark"));
    for (int i = 0; i < stop; i++) {
      EXPECT_EQ(reader.Key(), many[i].first);
      // The value is released before the move to the next entry, so the key is checked first.
      reader.FreeCurrent();
      reader.Next();
    }
    EXPECT_TRUE(reader.Close());
  }
  { SequentialInt32VectorReader dropped("ark,bg:" + dir.File("m.ark")); }
}

TEST(ConstIntegerSet, Basics) {
  ConstIntegerSet<int32> set(std::vector<int32>{3, 1, 3});
  // The repeated 3 is stored once.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(1), 1);
  EXPECT_EQ(set.count(2), 0);
  EXPECT_EQ(set.count(3), 1);
  // The distance between the extremes is 4000000000, more than an int32 can hold, so any
  // arithmetic on the range must be done in a wider type.
  ConstIntegerSet<int32> sparse(std::set<int32>{-2000000000, 5, 2000000000});
  EXPECT_EQ(sparse.count(5), 1);
  EXPECT_EQ(sparse.count(6), 0);
  EXPECT_EQ(sparse.count(2000000000), 1);
  ConstIntegerSet<int32> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.count(0), 0);
  // Read keeps an unsorted vector as it is, and still answers correctly.
  std::istringstream is("[ 9 2 4 2 ]");
  ConstIntegerSet<int32> read;
  read.Read(is, false);
  EXPECT_EQ(read.size(), 4u);
  EXPECT_EQ(read.count(4), 1);
  // 9 stands first in the unsorted data, where a binary search could miss it. The size of 4 above
  // shows that the repeated 2 is kept as well.
  EXPECT_EQ(read.count(9), 1);
  EXPECT_EQ(read.count(3), 0);
  std::ostringstream os;
  read.Write(os, false);
  EXPECT_EQ(os.str(), "[ 9 2 4 2 ]\n");
}

TEST(StlUtils, MergeAndHash) {
  std::vector<std::pair<int32, float> > v = {{3, 1}, {1, 2}, {3, -1}, {1, 1}};
  // Pairs with equal keys are summed: key 1 gives 2 + 1 = 3, while key 3 gives 1 - 1 = 0 and is
  // removed, leaving one pair.
  MergePairVectorSumming(&v);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], std::make_pair(1, 3.0f));
  std::vector<int32> w = {3, 1, 3};
  SortAndUniq(&w);
  EXPECT_EQ(w, (std::vector<int32>{1, 3}));
  EXPECT_TRUE(IsSortedAndUniq(w));
  // Each step multiplies the running hash by 7853 and adds the element, so {1, 3} gives 1 * 7853 +
  // 3.
  EXPECT_EQ(VectorHasher<int32>()(w), 7853u + 3u);
}

}  // namespace
}  // namespace kaldi
