// The file stream buffer behind table inputs, against std::filebuf: random
// sequences of reads, peeks, seeks, tells and ungets give the same results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "util/kaldi-filebuf.h"
#include "util/kaldi-io.h"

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

}  // namespace
}  // namespace kaldi
