// The file stream buffer behind table inputs, against std::filebuf: random
// sequences of reads, peeks, seeks, tells and ungets give the same results;
// a failed read is an error for the stream and the tables, never an end.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/kaldi-error.h"
#include "matrix/kaldi-matrix.h"
#include "util/kaldi-filebuf.h"
#include "util/kaldi-io.h"
#include "util/kaldi-pipebuf.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

std::string TempFile(const std::string &content) {
  char tmpl[] = "/tmp/zemba-filebuf-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(tmpl, std::ios::binary) << content;
  return tmpl;
}

TEST(FileReadBuf, AgreesWithTheFile) {
  std::mt19937 rng(7);
  std::string content(300000, '\0');
  for (char &c : content) c = static_cast<char>(rng() % 251);
  std::string path = TempFile(content);
  const std::streamoff size = content.size();
  for (size_t buffer_size : {7, 4096, 1 << 16}) {
    FileReadBuf buf(buffer_size);
    ASSERT_TRUE(buf.open(path));
    std::istream is(&buf);
    std::streamoff pos = 0;  // where the stream should be
    for (int step = 0; step < 20000; step++) {
      int op = rng() % 7;
      bool ok = true;
      if (op == 0) {
        std::streamoff n = rng() % 3 == 0 ? rng() % 200000 : rng() % 100;
        std::string got(n, ' ');
        is.read(&got[0], n);
        std::streamoff expected = std::max<std::streamoff>(
            0, std::min<std::streamoff>(n, size - pos));
        ASSERT_EQ(is.gcount(), expected) << step;
        if (expected > 0)
          ASSERT_EQ(got.substr(0, expected), content.substr(pos, expected));
        pos += expected;
        ok = (expected == n);
      } else if (op == 1 || op == 2) {
        int c = op == 1 ? is.peek() : is.get();
        int expected =
            pos < size ? static_cast<unsigned char>(content[pos]) : EOF;
        ASSERT_EQ(c, expected) << step;
        if (op == 2 && c != EOF) pos++;
        ok = (op == 1 || c != EOF);
        if (op == 1 && c == EOF) {
          ASSERT_TRUE(is.eof());
          is.clear();
        }
      } else if (op == 3) {
        pos = rng() % (size + 10);
        is.seekg(pos);
      } else if (op == 4) {
        std::streamoff off = static_cast<int>(rng() % 100) - 50;
        bool from_end = rng() % 2;
        std::streamoff target = (from_end ? size : pos) + off;
        is.seekg(off, from_end ? std::ios::end : std::ios::cur);
        ok = target >= 0;
        if (ok) pos = target;
      } else if (op == 5) {
        ASSERT_EQ(is.tellg(), pos) << step;
      } else {
        is.unget();
        ok = pos > 0 && pos <= size;  // past the end there is nothing
        if (ok) pos--;
      }
      ASSERT_EQ(is.good(), ok) << step << " op " << op;
      is.clear();
    }
  }
  std::remove(path.c_str());
}

TEST(FileReadBuf, InputsAtOffsetsAndFifos) {
  std::string path = TempFile("0123456789abcdef");
  Input input;
  ASSERT_TRUE(input.Open(path + ":10"));
  EXPECT_EQ(input.Stream().get(), 'a');
  ASSERT_TRUE(input.Open(path + ":2"));  // the same file: only seeks
  EXPECT_EQ(input.Stream().get(), '2');
  input.Stream().seekg(0, std::ios::end);
  EXPECT_EQ(input.Stream().tellg(), 16);
  EXPECT_EQ(input.Close(), 0);
  // A FIFO reads in order and cannot seek, like std::filebuf.
  std::string fifo = path + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(std::system(("cat " + path + " > " + fifo + " &").c_str()), 0);
  Input piped(fifo);
  std::string all;
  std::getline(piped.Stream(), all);
  EXPECT_EQ(all, "0123456789abcdef");
  EXPECT_EQ(piped.Stream().tellg(), std::streampos(-1));
  std::remove(fifo.c_str());
  std::remove(path.c_str());
}

std::string TempDirectory() {
  char tmpl[] = "/tmp/zemba-filebuf-dir-XXXXXX";
  const char *made = mkdtemp(tmpl);
  EXPECT_NE(made, nullptr);
  return tmpl;
}

// Makes the open descriptor of `path` in this process refer to a directory,
// so that its next read fails with EISDIR: an I/O error in the middle of a
// file, without a hook in the code under test. Returns false if no open
// descriptor refers to `path`.
bool BreakOpenFile(const std::string &path, const std::string &directory) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return false;
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  int target = -1;
  while (dirent *entry = readdir(fds)) {
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    if (std::string(buf) == real) target = std::atoi(entry->d_name);
  }
  closedir(fds);
  if (target < 0) return false;
  int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return false;
  bool ok = dup2(dir_fd, target) == target;
  close(dir_fd);
  return ok;
}

TEST(FileReadBuf, AFailedReadIsAnErrorNotTheEnd) {
  std::string dir = TempDirectory();
  FileReadBuf buf;
  ASSERT_TRUE(buf.open(dir));  // open(2) accepts a directory
  std::istream is(&buf);
  EXPECT_EQ(is.peek(), EOF);
  EXPECT_TRUE(is.bad());
  EXPECT_FALSE(is.eof());
  is.clear();
  char c;
  EXPECT_FALSE(is.read(&c, 1));
  EXPECT_TRUE(is.bad());
  EXPECT_FALSE(is.eof());
  rmdir(dir.c_str());
}

TEST(StdioFileBuf, AFailedReadIsAnErrorNotTheEnd) {
  // The buffer of pipes, over a FILE* whose reads fail (a directory).
  std::string dir = TempDirectory();
  FILE *file = std::fopen(dir.c_str(), "r");
  ASSERT_NE(file, nullptr);
  {
    StdioFileBuf buf(file);
    std::istream is(&buf);
    EXPECT_EQ(is.peek(), EOF);
    EXPECT_TRUE(is.bad());
    EXPECT_FALSE(is.eof());
    is.clear();
    std::string big(1 << 17, ' ');
    EXPECT_FALSE(is.read(&big[0], big.size()));  // straight to the file
    EXPECT_TRUE(is.bad());
    EXPECT_FALSE(is.eof());
  }
  std::fclose(file);
  rmdir(dir.c_str());
}

TEST(FileReadBuf, ADirectoryIsNoArchive) {
  std::string dir = TempDirectory();
  try {
    SequentialBaseFloatMatrixReader reader("ark:" + dir);
    ADD_FAILURE() << "a directory opened as an archive";
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()),
              "Error constructing TableReader: rspecifier is ark:" + dir);
  }
  SequentialBaseFloatMatrixReader reader;
  EXPECT_FALSE(reader.Open("ark:" + dir));
  EXPECT_FALSE(reader.IsOpen());
  for (const char *options : {"ark:", "ark,s:", "ark,cs:"}) {
    RandomAccessBaseFloatMatrixReader random(options + dir);
    EXPECT_FALSE(random.HasKey("a")) << options;
    EXPECT_FALSE(random.Close()) << options;
  }
  RandomAccessBaseFloatMatrixReader permissive("ark,p:" + dir);
  EXPECT_FALSE(permissive.HasKey("a"));
  EXPECT_TRUE(permissive.Close());
  rmdir(dir.c_str());
}

// An archive whose entries are 65536 bytes each (a key of 4 characters and
// a binary 11 x 1489 float matrix), the size of the file buffer: every key
// is read by a read of its own.
std::string WriteArchiveOfBufferSizedEntries(const std::string &path,
                                             int entries) {
  BaseFloatMatrixWriter writer("ark:" + path);
  for (int i = 0; i < entries; i++) {
    Matrix<BaseFloat> m(11, 1489);
    m.Set(i);
    writer.Write("utt" + std::to_string(i), m);
  }
  EXPECT_TRUE(writer.Close());
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65536 * entries);
  return path;
}

TEST(FileReadBuf, AnErrorBetweenEntriesEndsTheArchiveWithAnError) {
  std::string dir = TempDirectory();
  std::string ark = WriteArchiveOfBufferSizedEntries(dir + "/m.ark", 3);
  {
    SequentialBaseFloatMatrixReader reader("ark:" + ark);
    ASSERT_FALSE(reader.Done());
    EXPECT_EQ(reader.Key(), "utt0");
    ASSERT_TRUE(BreakOpenFile(ark, dir));
    reader.Next();
    EXPECT_TRUE(reader.Done());
    EXPECT_FALSE(reader.Close());
  }
  {
    SequentialBaseFloatMatrixReader reader("ark,p:" + ark);
    ASSERT_TRUE(BreakOpenFile(ark, dir));
    reader.Next();
    EXPECT_TRUE(reader.Done());
    EXPECT_TRUE(reader.Close());  // permissive
  }
  for (const char *options : {"ark:", "ark,s:", "ark,cs:"}) {
    RandomAccessBaseFloatMatrixReader random(options + ark);
    ASSERT_TRUE(random.HasKey("utt0")) << options;
    ASSERT_TRUE(BreakOpenFile(ark, dir));
    EXPECT_FALSE(random.HasKey("utt2")) << options;
    EXPECT_FALSE(random.Close()) << options;
  }
  std::remove(ark.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kaldi
