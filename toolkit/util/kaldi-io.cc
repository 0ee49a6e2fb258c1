/*
 * Turns extended filenames into C++ streams: plain files, standard input and output, shell pipes,
 * and files entered at a byte offset. The Classify functions decide the kind from the text alone,
 * without touching the file system. Output and Input then create the matching implementation
 * object, open it, and write or read the header that marks binary data. Each implementation lends
 * out a stream over a buffer, and closing has to separate the two before the buffer or its pipe
 * goes away. Closing also reports what a destructor cannot return: failed writes and a command's
 * exit status.
 */
#include "util/kaldi-io.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "util/kaldi-filebuf.h"
#include "util/kaldi-pipebuf.h"
#include "util/kaldi-table.h"
#include "util/parse-options.h"
#include "util/text-utils.h"

namespace kaldi {

// For messages only: the result may be escaped or a description, so it cannot be opened as a
// filename.
std::string PrintableRxfilename(const std::string &rxfilename) {
  if (rxfilename.empty() || rxfilename == "-") return "standard input";
  return ParseOptions::Escape(rxfilename);
}

std::string PrintableWxfilename(const std::string &wxfilename) {
  if (wxfilename.empty() || wxfilename == "-") return "standard output";
  return ParseOptions::Escape(wxfilename);
}

namespace {
// Catches a table specifier such as "ark:foo.ark" given where a single file is expected. The name
// must not be empty, because its first character is read; both callers have dealt with the empty
// name by then. The cheap character tests come before the full classification.
bool LooksLikeTableSpecifier(const std::string &name) {
  char first = name[0];
  return (first == 'a' || first == 's') &&
         name.find(':') != std::string::npos &&
         (ClassifyWspecifier(name, nullptr, nullptr, nullptr) !=
              kNoWspecifier ||
          ClassifyRspecifier(name, nullptr, nullptr) != kNoRspecifier);
}

// True if the name ends in ":<digits>", the form of a byte offset.
bool EndsInOffset(const std::string &name) {
  if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.back())))
    return false;
  // Walks back over the digits. For "foo.ark:12" it stops on ':' and the result is true; for "12"
  // it stops at index 0 on a digit, so the result is false.
  size_t i = name.size() - 1;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i]))) i--;
  return name[i] == ':';
}
}  // namespace

OutputType ClassifyWxfilename(const std::string &filename) {
  size_t length = filename.length();
  if (length == 0 || filename == "-") return kStandardOutput;
  char first = filename[0], last = filename[length - 1];
  // Tested before the whitespace and '|' checks below, so a command may end in a space or contain
  // further pipes.
  if (first == '|') return kPipeOutput;
  if (std::isspace(static_cast<unsigned char>(first)) ||
      std::isspace(static_cast<unsigned char>(last)) || last == '|')
    return kNoOutput;
  if (LooksLikeTableSpecifier(filename)) return kNoOutput;
  // Writing at an offset is not supported, and a file with such a name could not be read back,
  // since the reader would take the digits as an offset.
  if (EndsInOffset(filename)) return kNoOutput;
  if (filename.find('|') != std::string::npos) {
    KALDI_WARN << "Trying to classify wxfilename with pipe symbol in the"
                  " wrong place (pipe without | at the beginning?): "
               << filename;
    return kNoOutput;
  }
  return kFileOutput;
}

InputType ClassifyRxfilename(const std::string &filename) {
  size_t length = filename.length();
  if (length == 0 || filename == "-") return kStandardInput;
  char first = filename[0], last = filename[length - 1];
  if (first == '|') return kNoInput;
  // Accepted before the whitespace check, so a command may start with a space. A leading '|' has
  // already been refused, because that form is for output.
  if (last == '|') return kPipeInput;
  if (std::isspace(static_cast<unsigned char>(first)) ||
      std::isspace(static_cast<unsigned char>(last)))
    return kNoInput;
  if (LooksLikeTableSpecifier(filename)) return kNoInput;
  // Comes after the table test, so a specifier that happens to end in digits is not mistaken for a
  // file with an offset.
  if (EndsInOffset(filename)) return kOffsetFileInput;
  if (filename.find('|') != std::string::npos) {
    KALDI_WARN << "Trying to classify rxfilename with pipe symbol in the"
                  " wrong place (pipe without | at the end?): "
               << filename;
    return kNoInput;
  }
  return kFileInput;
}

// ---------------------------------------------------------------------------
// Output implementations. Each owns its buffer and hands out one shared
// std::ostream over it; Close() detaches the buffer from that stream first,
// so a stream object that outlives the close fails instead of touching
// freed memory.

class OutputImplBase {
 public:
  virtual ~OutputImplBase() {}
  virtual bool Open(const std::string &filename, bool binary) = 0;
  // Flushes and closes; false on any failure.
  virtual bool Close() = 0;
  std::ostream &Stream() { return *stream_; }
  std::shared_ptr<std::ostream> SharedStream() { return stream_; }

 protected:
  // The stream does not own buf: the derived class must keep it alive until Detach().
  void Attach(std::streambuf *buf) {
    stream_ = std::make_shared<std::ostream>(buf);
  }
  // Flushes the stream and detaches it from its buffer; false if the flush
  // failed or the stream was already in a failed state.
  bool Detach() {
    if (!stream_) return true;
    stream_->flush();
    bool ok = !stream_->fail();
    // Setting a null buffer puts the stream into a bad state, so anyone still holding it from
    // SharedStream() sees failed writes. The flush result is saved beforehand because this step
    // would spoil it.
    stream_->rdbuf(nullptr);
    stream_.reset();
    return ok;
  }
  std::shared_ptr<std::ostream> stream_;
};

class FileOutputImpl : public OutputImplBase {
 public:
  bool Open(const std::string &filename, bool binary) override {
    std::ios_base::openmode mode = std::ios_base::out | std::ios_base::trunc;
    if (binary) mode |= std::ios_base::binary;
    if (!buf_.open(filename, mode)) return false;
    Attach(&buf_);
    return true;
  }
  bool Close() override {
    bool ok = Detach();
    // Closing the file can fail even after a good flush, so both results count. The is_open() test
    // lets Close() run again from the destructor after an explicit close.
    if (buf_.is_open() && buf_.close() == nullptr) ok = false;
    return ok;
  }
  // Close() has to run here, while buf_ still exists; by the time the base class is destroyed, the
  // buffer is gone.
  ~FileOutputImpl() override { Close(); }

 private:
  std::filebuf buf_;
};

class StandardOutputImpl : public OutputImplBase {
 public:
  bool Open(const std::string &, bool) override {
    if (!std::cout.good()) return false;
    // Shares the buffer of std::cout, so closing flushes it but leaves standard output usable for
    // the rest of the process.
    Attach(std::cout.rdbuf());
    return true;
  }
  bool Close() override { return Detach(); }
  ~StandardOutputImpl() override { Close(); }
};

class PipeOutputImpl : public OutputImplBase {
 public:
  bool Open(const std::string &wxfilename, bool binary) override {
    KALDI_ASSERT(!wxfilename.empty() && wxfilename[0] == '|');
    filename_ = wxfilename;
    // Drops the leading '|': "|gzip -c" runs "gzip -c".
    std::string command(wxfilename, 1);
    file_ = popen(command.c_str(), "w");
    if (file_ == nullptr) {
      KALDI_WARN << "Failed opening pipe for writing, command is: " << command
                 << ", errno is " << std::strerror(errno);
      return false;
    }
    buf_.reset(new StdioFileBuf(file_));
    Attach(buf_.get());
    return stream_->good();
  }
  bool Close() override {
    if (file_ == nullptr) return true;
    bool ok = Detach();
    // The order matters: Detach() flushes through the buffer, the buffer goes before the FILE it
    // uses, and pclose() then waits for the command to finish.
    buf_.reset();
    int status = pclose(file_);
    file_ = nullptr;
    if (status != 0) {
      KALDI_WARN << "Pipe " << filename_ << " had nonzero return status "
                 << status;
    }
    // A command that failed did not take the data: closing failed.
    return ok && status == 0;
  }
  ~PipeOutputImpl() override { Close(); }

 private:
  std::string filename_;
  FILE *file_ = nullptr;
  std::unique_ptr<StdioFileBuf> buf_;
};

Output::Output() {}

// Throws where Open() would return false, so a constructed object is open.
Output::Output(const std::string &wxfilename, bool binary, bool write_header) {
  if (!Open(wxfilename, binary, write_header)) {
    impl_.reset();
    KALDI_ERR << "Error opening output stream "
              << PrintableWxfilename(wxfilename);
  }
}

bool Output::Open(const std::string &wxfilename, bool binary,
                  bool write_header) {
  // An Output can be reused, but data lost from the previous file raises an error instead of being
  // hidden by the new open. filename_ still holds the old name for the message.
  if (IsOpen() && !Close()) {
    KALDI_ERR << "Output::Open(), failed to close output stream: "
              << PrintableWxfilename(filename_);
  }
  filename_ = wxfilename;
#ifdef ZEMBA_FUZZING
  // Fuzz builds: bytes under test must never start a command or touch the
  // process's own standard streams.
  if (ClassifyWxfilename(wxfilename) == kStandardOutput ||
      ClassifyWxfilename(wxfilename) == kPipeOutput)
    KALDI_ERR << "Pipes and standard output are disabled in this build: "
              << PrintableWxfilename(wxfilename);
#endif
  switch (ClassifyWxfilename(wxfilename)) {
    case kFileOutput:
      impl_.reset(new FileOutputImpl());
      break;
    case kStandardOutput:
      impl_.reset(new StandardOutputImpl());
      break;
    case kPipeOutput:
      impl_.reset(new PipeOutputImpl());
      break;
    default:
      KALDI_WARN << "Invalid output filename format "
                 << PrintableWxfilename(wxfilename);
      // Any earlier stream has been closed by now, so a false result leaves the object not open.
      return false;
  }
  if (!impl_->Open(wxfilename, binary)) {
    impl_.reset();
    return false;
  }
  if (write_header) {
    InitKaldiOutputStream(impl_->Stream(), binary);
    // A header that could not be written counts as a failed open, so the caller never gets a
    // stream whose start is missing.
    if (!impl_->Stream().good()) {
      impl_->Close();
      impl_.reset();
      return false;
    }
  }
  return true;
}

std::ostream &Output::Stream() {
  if (!impl_) KALDI_ERR << "Output::Stream() called but not open.";
  return impl_->Stream();
}

std::shared_ptr<std::ostream> Output::SharedStream() {
  if (!impl_) KALDI_ERR << "Output::Stream() called but not open.";
  return impl_->SharedStream();
}

bool Output::Close() {
  // Closing something that is not open counts as failure here, unlike Input::Close(), which
  // returns 0.
  if (!impl_) return false;
  bool ok = impl_->Close();
  // The object is released even when closing failed, so a second Close() does not try again.
  impl_.reset();
  return ok;
}

// A failure can only be logged from here. Callers that need to know whether the data was written
// must call Close() themselves and test the result.
Output::~Output() {
  if (impl_ && !Close()) {
    KALDI_WARN << "Error closing output file " << PrintableWxfilename(filename_)
               << (ClassifyWxfilename(filename_) == kFileOutput
                       ? " (disk full?)"
                       : "");
  }
}

// ---------------------------------------------------------------------------
// Input implementations, with the same detach-on-close rule.

class InputImplBase {
 public:
  virtual ~InputImplBase() {}
  virtual bool Open(const std::string &filename, bool binary) = 0;
  // Closes; returns a pipe's exit status, else 0.
  virtual int32 Close() = 0;
  virtual InputType MyType() const = 0;
  std::istream &Stream() { return *stream_; }
  std::shared_ptr<std::istream> SharedStream() { return stream_; }

 protected:
  void Attach(std::streambuf *buf) {
    stream_ = std::make_shared<std::istream>(buf);
  }
  void Detach() {
    if (!stream_) return;
    // No flush is needed for input; a stream kept from SharedStream() simply fails on its next
    // read.
    stream_->rdbuf(nullptr);
    stream_.reset();
  }
  std::shared_ptr<std::istream> stream_;
};

class FileInputImpl : public InputImplBase {
 public:
  bool Open(const std::string &filename, bool binary) override {
    if (!buf_.open(filename)) return false;
    Attach(&buf_);
    return true;
  }
  int32 Close() override {
    Detach();
    if (buf_.is_open()) buf_.close();
    return 0;
  }
  InputType MyType() const override { return kFileInput; }
  ~FileInputImpl() override { Close(); }

 private:
  FileReadBuf buf_;
};

class StandardInputImpl : public InputImplBase {
 public:
  bool Open(const std::string &, bool) override {
    Attach(std::cin.rdbuf());
    return true;
  }
  int32 Close() override {
    Detach();
    return 0;
  }
  InputType MyType() const override { return kStandardInput; }
  ~StandardInputImpl() override { Close(); }
};

class PipeInputImpl : public InputImplBase {
 public:
  bool Open(const std::string &rxfilename, bool binary) override {
    KALDI_ASSERT(!rxfilename.empty() && rxfilename.back() == '|');
    filename_ = rxfilename;
    // Drops the trailing '|': "gzip -dc foo.gz |" runs "gzip -dc foo.gz ".
    std::string command(rxfilename, 0, rxfilename.size() - 1);
    file_ = popen(command.c_str(), "r");
    if (file_ == nullptr) {
      KALDI_WARN << "Failed opening pipe for reading, command is: " << command
                 << ", errno is " << std::strerror(errno);
      return false;
    }
    buf_.reset(new StdioFileBuf(file_));
    Attach(buf_.get());
    if (stream_->fail() || stream_->bad()) return false;
    return true;
  }
  int32 Close() override {
    if (file_ == nullptr) return 0;
    Detach();
    buf_.reset();
    // The value is the raw status from pclose(); on Linux an exit code of 1 shows up as 256. Zero
    // means success.
    int32 status = pclose(file_);
    file_ = nullptr;
    if (status != 0)
      KALDI_WARN << "Pipe " << filename_ << " had nonzero return status "
                 << status;
    return status;
  }
  InputType MyType() const override { return kPipeInput; }
  ~PipeInputImpl() override { Close(); }

 private:
  std::string filename_;
  FILE *file_ = nullptr;
  std::unique_ptr<StdioFileBuf> buf_;
};

// "file:offset": a file seeked to a byte offset. Reopening on the same file
// only seeks, which makes reading many entries of one archive cheap.
class OffsetFileInputImpl : public InputImplBase {
 public:
  static void SplitFilename(const std::string &rxfilename,
                            std::string *filename, size_t *offset) {
    // The last colon is the separator, so "a:b.ark:12" is file "a:b.ark" at offset 12.
    size_t pos = rxfilename.find_last_of(':');
    KALDI_ASSERT(pos != std::string::npos);
    *filename = std::string(rxfilename, 0, pos);
    std::string number(rxfilename, pos + 1);
    if (!ConvertStringToInteger(number, offset))
      KALDI_ERR << "Cannot get offset from filename " << rxfilename
                << " (possibly you compiled in 32-bit and have a >32-bit"
                << " byte offset into a file; you'll have to compile 64-bit.";
  }

  bool Open(const std::string &rxfilename, bool binary) override {
    std::string filename;
    size_t offset;
    SplitFilename(rxfilename, &filename, &offset);
    if (buf_.is_open() && filename == filename_ && binary == binary_) {
      // Reading the previous entry may have left the end-of-file or fail flag set, and the seek
      // would not work with the fail flag on. The stream object stays the same, so a pointer from
      // an earlier SharedStream() moves to the new offset too.
      stream_->clear();
      return Seek(offset);
    }
    if (buf_.is_open()) {
      // For another file the old stream is detached before its buffer is closed and reused, and
      // Attach() then makes a new stream.
      Detach();
      buf_.close();
    }
    filename_ = filename;
    binary_ = binary;
    if (!buf_.open(filename_)) return false;
    Attach(&buf_);
    return Seek(offset);
  }
  int32 Close() override {
    Detach();
    if (buf_.is_open()) buf_.close();
    return 0;
  }
  InputType MyType() const override { return kOffsetFileInput; }
  ~OffsetFileInputImpl() override { Close(); }

 private:
  bool Seek(size_t offset) {
    std::istream &is = *stream_;
    std::streamoff cur = is.tellg();
    // When entries are read in sequence the position is often right already, and returning here
    // avoids a needless seek.
    if (cur == static_cast<std::streamoff>(offset)) return true;
    is.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
    if (is.fail()) return false;
    is.clear();
    return true;
  }

  std::string filename_;
  bool binary_ = true;
  FileReadBuf buf_;
};

Input::Input() {}

Input::Input(const std::string &rxfilename, bool *binary) {
  if (!Open(rxfilename, binary)) {
    KALDI_ERR << "Error opening input stream "
              << PrintableRxfilename(rxfilename);
  }
}

// contents_binary is null when the caller wants no header check; otherwise the header is consumed
// and the mode stored there.
bool Input::OpenInternal(const std::string &rxfilename, bool file_binary,
                         bool *contents_binary) {
  InputType type = ClassifyRxfilename(rxfilename);
#ifdef ZEMBA_FUZZING
  // Fuzz builds: bytes under test must never start a command or read the
  // process's own standard input.
  if (type == kStandardInput || type == kPipeInput)
    KALDI_ERR << "Pipes and standard input are disabled in this build: "
              << PrintableRxfilename(rxfilename);
#endif
  if (IsOpen()) {
    // Offset files are the one kind whose open object is used again, so that its own Open() can
    // decide between a seek and a new file. The other kinds are closed and built afresh.
    if (type == kOffsetFileInput && impl_->MyType() == kOffsetFileInput) {
      if (!impl_->Open(rxfilename, file_binary)) {
        // After a failed reopen the object is dropped, so the Input no longer counts as open.
        impl_.reset();
        return false;
      }
      if (contents_binary != nullptr)
        return InitKaldiInputStream(impl_->Stream(), contents_binary);
      return true;
    }
    // The status of a previous pipe is not passed on here; a caller who needs it must call Close()
    // before opening the next input.
    Close();
  }
  switch (type) {
    case kFileInput:
      impl_.reset(new FileInputImpl());
      break;
    case kStandardInput:
      impl_.reset(new StandardInputImpl());
      break;
    case kPipeInput:
      impl_.reset(new PipeInputImpl());
      break;
    case kOffsetFileInput:
      impl_.reset(new OffsetFileInputImpl());
      break;
    default:
      KALDI_WARN << "Invalid input filename format "
                 << PrintableRxfilename(rxfilename);
      return false;
  }
  if (!impl_->Open(rxfilename, file_binary)) {
    impl_.reset();
    return false;
  }
  if (contents_binary != nullptr)
    return InitKaldiInputStream(impl_->Stream(), contents_binary);
  return true;
}

// For a pipe, nonzero means the command failed, which may be the only sign that the data read was
// cut short.
int32 Input::Close() {
  if (!impl_) return 0;
  int32 ans = impl_->Close();
  impl_.reset();
  return ans;
}

std::istream &Input::Stream() {
  if (!IsOpen()) KALDI_ERR << "Input::Stream(), not open.";
  return impl_->Stream();
}

std::shared_ptr<std::istream> Input::SharedStream() {
  if (!IsOpen()) KALDI_ERR << "Input::Stream(), not open.";
  return impl_->SharedStream();
}

// The status is discarded; for a failed pipe, the warning logged while closing is all that
// remains.
Input::~Input() { Close(); }

}  // namespace kaldi
