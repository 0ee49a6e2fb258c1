// A stream buffer over a C stdio FILE*, used for the streams of pipes
// ("cmd |" and "| cmd"). It does not own the FILE*: pclose() stays with the
// caller, who needs the command's exit status. A failed read throws
// std::ios_base::failure (the istream sets badbit), as the file buffer does.
#ifndef KALDI_UTIL_KALDI_PIPEBUF_H_
#define KALDI_UTIL_KALDI_PIPEBUF_H_

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ios>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace kaldi {

class StdioFileBuf : public std::streambuf {
 public:
  explicit StdioFileBuf(FILE *f, size_t buffer_size = 1 << 16)
      : file_(f), in_(buffer_size), out_(buffer_size) {
    setg(in_.data(), in_.data(), in_.data());
    setp(out_.data(), out_.data() + out_.size());
  }
  ~StdioFileBuf() override { sync(); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t n = std::fread(in_.data(), 1, in_.size(), file_);
    if (n == 0) {
      CheckRead();
      return traits_type::eof();
    }
    setg(in_.data(), in_.data(), in_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

  std::streamsize xsgetn(char *s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      std::streamsize avail = egptr() - gptr();
      if (avail == 0) {
        // Large reads go straight to the file.
        if (n - done >= static_cast<std::streamsize>(in_.size())) {
          size_t got = std::fread(s + done, 1, n - done, file_);
          if (got < static_cast<size_t>(n - done)) CheckRead();
          done += got;
          break;
        }
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
        avail = egptr() - gptr();
      }
      std::streamsize step = std::min(avail, n - done);
      traits_type::copy(s + done, gptr(), step);
      gbump(static_cast<int>(step));
      done += step;
    }
    return done;
  }

  int_type overflow(int_type c) override {
    if (FlushOut() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char *s, std::streamsize n) override {
    if (n >= static_cast<std::streamsize>(out_.size())) {
      if (FlushOut() != 0) return 0;
      return std::fwrite(s, 1, n, file_);
    }
    return std::streambuf::xsputn(s, n);
  }

  int sync() override {
    if (FlushOut() != 0) return -1;
    return std::fflush(file_) == 0 ? 0 : -1;
  }

 private:
  // Throws if the last read of file_ failed (rather than reached the end).
  void CheckRead() {
    if (!std::ferror(file_)) return;
    int error = errno;
    std::clearerr(file_);
    throw std::ios_base::failure(
        "error reading the pipe: " + std::string(std::strerror(error)),
        std::error_code(error, std::generic_category()));
  }

  int FlushOut() {
    std::ptrdiff_t n = pptr() - pbase();
    if (n > 0 && std::fwrite(pbase(), 1, n, file_) != static_cast<size_t>(n))
      return -1;
    setp(out_.data(), out_.data() + out_.size());
    return 0;
  }

  FILE *file_;
  std::vector<char> in_;
  std::vector<char> out_;
};

}  // namespace kaldi

#endif  // KALDI_UTIL_KALDI_PIPEBUF_H_
