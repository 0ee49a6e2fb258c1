// Opening the toolkit's extended file names.
//
// An rxfilename (for reading) is one of: "" or "-" (standard input);
// "cmd |" (the output of a shell command); "file:offset" (a file, seeked to
// a byte offset); or a plain file name. A wxfilename (for writing) is ""
// or "-" (standard output), "| cmd" (the input of a shell command), or a
// plain file name. Running the command of a pipe name is its purpose: never
// open names that come from an untrusted source.
#ifndef KALDI_UTIL_KALDI_IO_H_
#define KALDI_UTIL_KALDI_IO_H_

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "base/kaldi-common.h"
#include "matrix/matrix-common.h"

namespace kaldi {

enum OutputType { kNoOutput, kFileOutput, kStandardOutput, kPipeOutput };

enum InputType {
  kNoInput,
  kFileInput,
  kStandardInput,
  kOffsetFileInput,
  kPipeInput
};

// What kind of wxfilename this is; kNoOutput for names that cannot be
// interpreted (leading or trailing space, a table specifier, "file:123", a
// '|' anywhere but the start).
OutputType ClassifyWxfilename(const std::string &wxfilename);

// What kind of rxfilename this is; kNoInput for names that cannot be
// interpreted.
InputType ClassifyRxfilename(const std::string &rxfilename);

// Names for messages: "standard input" / "standard output" for ""/"-",
// otherwise the name quoted for the shell where needed.
std::string PrintableRxfilename(const std::string &rxfilename);
std::string PrintableWxfilename(const std::string &wxfilename);

class OutputImplBase;
class InputImplBase;

// An output stream opened on a wxfilename.
class Output {
 public:
  // Opens like Open(); throws "Error opening output stream ..." on failure.
  Output(const std::string &filename, bool binary, bool write_header = true);
  Output();

  // Opens (closing what was open first; throws if that close fails). With
  // write_header and binary, writes the binary-mode header "\0B". Returns
  // false on failure.
  bool Open(const std::string &wxfilename, bool binary, bool write_header);

  bool IsOpen() const { return impl_ != nullptr; }

  // The open stream; throws if not open.
  std::ostream &Stream();

  // The open stream, shared: it stays a valid object after Close(), in a
  // failed state that makes every later write fail.
  std::shared_ptr<std::ostream> SharedStream();

  // Flushes and closes; returns false if writing or closing failed (also
  // when not open).
  bool Close();

  // Closes an open stream. A failure to close is logged, not thrown.
  ~Output();

 private:
  std::unique_ptr<OutputImplBase> impl_;
  std::string filename_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(Output);
};

// An input stream opened on an rxfilename.
class Input {
 public:
  // Opens like Open(rxfilename, contents_binary); throws "Error opening
  // input stream ..." on failure.
  explicit Input(const std::string &rxfilename,
                 bool *contents_binary = nullptr);
  Input();

  // Opens the name (in binary mode; reopening an open object closes it
  // first, except that "file:offset" on the same file just seeks). With a
  // non-null contents_binary, reads the binary-mode header and reports
  // whether the contents are binary. Returns false on failure.
  bool Open(const std::string &rxfilename, bool *contents_binary = nullptr) {
    return OpenInternal(rxfilename, true, contents_binary);
  }

  // Like Open, but opens the file in text mode (no difference on this
  // platform).
  bool OpenTextMode(const std::string &rxfilename) {
    return OpenInternal(rxfilename, false, nullptr);
  }

  bool IsOpen() const { return impl_ != nullptr; }

  // Closes; returns the exit status of a pipe's command, otherwise 0. Never
  // throws.
  int32 Close();

  // The open stream; throws "Input::Stream(), not open." if not open.
  std::istream &Stream();

  // The open stream, shared: it stays a valid object after Close(), in a
  // failed state that makes every later read fail.
  std::shared_ptr<std::istream> SharedStream();

  ~Input();

 private:
  bool OpenInternal(const std::string &rxfilename, bool file_binary,
                    bool *contents_binary);
  std::unique_ptr<InputImplBase> impl_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(Input);
};

// Reads an object with a Read(std::istream&, bool) method from an
// rxfilename, detecting the binary header.
template <class C>
void ReadKaldiObject(const std::string &filename, C *c) {
  bool binary_in;
  Input ki(filename, &binary_in);
  c->Read(ki.Stream(), binary_in);
}

// Matrices may also be read from a range of a stored matrix,
// "foo.ark:1234[0:9]" (see ExtractObjectRange in util/kaldi-holder.h).
template <>
void ReadKaldiObject(const std::string &filename, Matrix<float> *m);
template <>
void ReadKaldiObject(const std::string &filename, Matrix<double> *m);

// Writes an object with a Write(std::ostream&, bool) method to a
// wxfilename, with the binary header when binary.
template <class C>
inline void WriteKaldiObject(const C &c, const std::string &filename,
                             bool binary) {
  Output ko(filename, binary);
  c.Write(ko.Stream(), binary);
}

}  // namespace kaldi

#endif  // KALDI_UTIL_KALDI_IO_H_
