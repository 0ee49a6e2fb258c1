// A read-only stream buffer over a file, for the inputs of plain files and
// of "file:offset" names.
//
// Seeking is cheap: a seek within the bytes already buffered only moves the
// read position, a seek elsewhere only records the new position (the next
// read fetches from there, with pread), and the end of the file is found
// with fstat. So reading an object at an offset costs one read of the file,
// even when the reader looks at the end of the stream to check a size
// before allocating. Reads larger than the buffer go straight into the
// caller's memory. Files that cannot seek (FIFOs, /dev/fd/N of a process
// substitution) are read sequentially and report every seek as failed, as
// std::filebuf does.
//
// A failed read (EISDIR for a directory, EIO) is an error, never the end of
// the file: the buffer throws std::ios_base::failure, which the istream
// catches and turns into badbit, so the reader sees fail() without eof().
#ifndef KALDI_UTIL_KALDI_FILEBUF_H_
#define KALDI_UTIL_KALDI_FILEBUF_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace kaldi {

class FileReadBuf : public std::streambuf {
 public:
  explicit FileReadBuf(size_t buffer_size = 1 << 16) : buffer_(buffer_size) {
    Empty(0);
  }
  ~FileReadBuf() override { close(); }

  // Opens the file; false on failure (errno tells why).
  bool open(const std::string &filename) {
    close();
    int fd;
    do {
      fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    seekable_ = (fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
    fd_ = fd;
    window_size_ = 0;
    Empty(0);
    return true;
  }

  bool is_open() const { return fd_ >= 0; }

  // Closes; false if the system reports an error.
  bool close() {
    if (fd_ < 0) return true;
    int ret = ::close(fd_);
    fd_ = -1;
    window_size_ = 0;
    Empty(0);
    return ret == 0;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (fd_ < 0) return traits_type::eof();
    off_t pos = Position();
    ssize_t n = ReadAt(buffer_.data(), buffer_.size(), pos);
    Empty(pos);
    if (n == 0) return traits_type::eof();
    window_start_ = pos;
    window_size_ = n;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

  std::streamsize xsgetn(char *s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      std::streamsize avail = egptr() - gptr();
      if (avail > 0) {
        std::streamsize step = std::min(avail, n - done);
        std::memcpy(s + done, gptr(), step);
        gbump(static_cast<int>(step));
        done += step;
        continue;
      }
      if (fd_ < 0) break;
      if (n - done >= static_cast<std::streamsize>(buffer_.size())) {
        // A large read: straight into the caller's memory.
        off_t pos = Position();
        ssize_t got = ReadAt(s + done, n - done, pos);
        if (got == 0) break;
        done += got;
        Empty(pos + got);
        continue;
      }
      if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
    }
    return done;
  }

  std::streamsize showmanyc() override {
    if (fd_ < 0 || !seekable_) return 0;
    struct stat st;
    if (fstat(fd_, &st) != 0) return 0;
    off_t left = st.st_size - Position();
    return left > 0 ? static_cast<std::streamsize>(left) : -1;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if (fd_ < 0 || !seekable_ || !(which & std::ios_base::in))
      return pos_type(off_type(-1));
    off_type target;
    if (dir == std::ios_base::beg) {
      target = off;
    } else if (dir == std::ios_base::cur) {
      target = Position() + off;
    } else {
      struct stat st;
      if (fstat(fd_, &st) != 0) return pos_type(off_type(-1));
      target = st.st_size + off;
    }
    return Seek(target);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

  // Steps back one character (for unget or putback at the start of the
  // buffer): re-reads from one byte earlier.
  int_type pbackfail(int_type c) override {
    if (gptr() > eback()) {
      gbump(-1);
    } else {
      off_t pos = Position();
      if (!seekable_ || pos == 0) return traits_type::eof();
      window_size_ = 0;
      Empty(pos - 1);
      int_type got;
      try {
        got = underflow();
      } catch (...) {
        Empty(pos);  // stay where we were
        throw;
      }
      if (traits_type::eq_int_type(got, traits_type::eof())) {
        Empty(pos);  // nothing there: stay where we were
        return traits_type::eof();
      }
    }
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      *gptr() = traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }

 private:
  // The file offset of the next character to be read.
  off_t Position() const { return start_ + (gptr() - eback()); }

  // Nothing to read in the get area; the next read starts at pos. The
  // bytes of the window stay in the buffer for a seek back into them.
  void Empty(off_t pos) {
    start_ = pos;
    char *b = buffer_.data();
    setg(b, b, b);
  }

  pos_type Seek(off_type target) {
    if (target < 0) return pos_type(off_type(-1));
    char *b = buffer_.data();
    if (target >= window_start_ && target < window_start_ + window_size_) {
      start_ = window_start_;
      setg(b, b + (target - window_start_), b + window_size_);
    } else {
      Empty(target);
    }
    return pos_type(target);
  }

  // Reads up to n bytes at pos (sequentially for files that cannot seek);
  // the count read, 0 at the end. Throws std::ios_base::failure if the
  // system reports an error.
  ssize_t ReadAt(char *dest, size_t n, off_t pos) {
    ssize_t got;
    do {
      got = seekable_ ? ::pread(fd_, dest, n, pos) : ::read(fd_, dest, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      int error = errno;
      throw std::ios_base::failure(
          "error reading the file: " + std::string(std::strerror(error)),
          std::error_code(error, std::generic_category()));
    }
    return got;
  }

  std::vector<char> buffer_;
  int fd_ = -1;
  bool seekable_ = false;
  off_t start_ = 0;  // file offset of eback()
  // The bytes in buffer_: window_size_ of them, from file offset
  // window_start_.
  off_t window_start_ = 0;
  off_t window_size_ = 0;
};

}  // namespace kaldi

#endif  // KALDI_UTIL_KALDI_FILEBUF_H_
