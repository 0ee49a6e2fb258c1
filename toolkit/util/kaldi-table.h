// Table specifiers: how an rspecifier ("ark:file", "scp,s:list.scp") or a
// wspecifier ("ark,t:-", "ark,scp:a.ark,a.scp") is classified, and the
// reading and writing of script files.
#ifndef KALDI_UTIL_KALDI_TABLE_H_
#define KALDI_UTIL_KALDI_TABLE_H_

#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "util/kaldi-io.h"

namespace kaldi {

enum WspecifierType {
  kNoWspecifier,
  kArchiveWspecifier,
  kScriptWspecifier,
  kBothWspecifier
};

struct WspecifierOptions {
  bool binary;      // "b" (default) or "t"
  bool flush;       // "f" flushes after each entry, "nf" does not
  bool permissive;  // "p": script entries that are missing are ignored
  WspecifierOptions() : binary(true), flush(false), permissive(false) {}
};

// Classifies a wspecifier and splits off its file names; kNoWspecifier for
// anything that is not one.
WspecifierType ClassifyWspecifier(const std::string &wspecifier,
                                  std::string *archive_wxfilename,
                                  std::string *script_wxfilename,
                                  WspecifierOptions *opts);

struct RspecifierOptions {
  bool once;           // "o": each key is asked for at most once
  bool sorted;         // "s": the keys are sorted
  bool called_sorted;  // "cs": keys are asked for in sorted order
  bool permissive;     // "p": unreadable entries are skipped, not errors
  bool background;     // "bg": read ahead in a background thread
  RspecifierOptions()
      : once(false),
        sorted(false),
        called_sorted(false),
        permissive(false),
        background(false) {}
};

enum RspecifierType { kNoRspecifier, kArchiveRspecifier, kScriptRspecifier };

RspecifierType ClassifyRspecifier(const std::string &rspecifier,
                                  std::string *rxfilename,
                                  RspecifierOptions *opts);

// Reads "key rest-of-line" lines; false (with a warning if `warn`) on an
// empty or malformed line or an unreadable file.
bool ReadScriptFile(const std::string &rxfilename, bool warn,
                    std::vector<std::pair<std::string, std::string> > *script_out);
bool ReadScriptFile(std::istream &is, bool warn,
                    std::vector<std::pair<std::string, std::string> > *script_out);

bool WriteScriptFile(const std::string &wxfilename,
                     const std::vector<std::pair<std::string, std::string> > &script);
bool WriteScriptFile(std::ostream &os,
                     const std::vector<std::pair<std::string, std::string> > &script);

}  // namespace kaldi

#endif  // KALDI_UTIL_KALDI_TABLE_H_
