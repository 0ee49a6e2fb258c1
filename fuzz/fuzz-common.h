// Shared pieces of the fuzz targets in this folder.
//
// Each target is written once with ZEMBA_FUZZ_TARGET(name) { ... }. In the
// fuzz build the macro makes it libFuzzer's entry point; with
// ZEMBA_FUZZ_REGRESSION defined it becomes zemba_fuzz::Run_<name>(), which
// tests/toolkit/fuzz_regression_test.cc feeds the kept inputs to.
//
// A target returns normally when the toolkit refuses its input with
// KaldiFatalError; any other exception escapes and is reported.
#ifndef ZEMBA_FUZZ_FUZZ_COMMON_H_
#define ZEMBA_FUZZ_FUZZ_COMMON_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>

#include "base/kaldi-error.h"
#include "fstext/fst-error.h"

namespace zemba_fuzz {

inline void DropLogMessage(const kaldi::LogMessageEnvelope &, const char *) {}

// A stream buffer that swallows everything written to it.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

// Silences the toolkit's and OpenFst's messages (a fuzzer would spend most
// of its time printing them) and makes OpenFst errors non-fatal.
inline void Setup() {
  static const bool done = [] {
    kaldi::SetLogHandler(DropLogMessage);
    fst::SetFstErrorsNonFatal();
#ifndef ZEMBA_FUZZ_REGRESSION
    static NullBuffer null_buffer;
    std::cerr.rdbuf(&null_buffer);  // OpenFst logs to std::cerr.
#endif
    return true;
  }();
  (void)done;
}

// Runs f(); KaldiFatalError (the input was refused) ends it quietly.
template <class F>
bool Refusable(F f) {
  try {
    f();
    return true;
  } catch (const kaldi::KaldiFatalError &) {
    return false;
  }
}

inline std::string AsString(const uint8_t *data, size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

// A scratch file private to this process, holding `bytes`; its name is
// fixed by the target, never taken from the input.
inline std::string WriteScratch(const char *tag, const std::string &bytes) {
  static const std::string dir = [] {
    const char *tmp = getenv("TMPDIR");
    if (access("/dev/shm", W_OK) == 0) return std::string("/dev/shm");
    return std::string(tmp != nullptr ? tmp : "/tmp");
  }();
  std::string path =
      dir + "/zemba-fuzz-" + std::to_string(getpid()) + "-" + tag;
  std::ofstream os(path, std::ios::binary | std::ios::trunc);
  os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace zemba_fuzz

#ifdef ZEMBA_FUZZ_REGRESSION
#define ZEMBA_FUZZ_TARGET(name) \
  int zemba_fuzz::Run_##name(const uint8_t *data, size_t size)
#define ZEMBA_FUZZ_DECLARE(name)                    \
  namespace zemba_fuzz {                            \
  int Run_##name(const uint8_t *data, size_t size); \
  }
#else
#define ZEMBA_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
#define ZEMBA_FUZZ_DECLARE(name)
#endif

#endif  // ZEMBA_FUZZ_FUZZ_COMMON_H_
