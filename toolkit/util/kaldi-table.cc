/*
 * Parses the strings that name tables, and converts script files to and from lists of key and
 * value pairs. Both classifiers cut the specifier at its first colon, read the options on the left
 * one by one, and hand out file names from the right only once the whole left side has been
 * accepted. The script functions come in pairs: the file name overloads open a stream and pass it
 * to the stream overloads, which do the line checks. No state is kept between calls.
 */
#include "util/kaldi-table.h"

#include <cctype>

#include "util/text-utils.h"

namespace kaldi {

// Each output pointer may be null. When kNoWspecifier is returned the file names are empty, but
// `opts` may already hold options that came before the rejected one; without a colon `opts` is
// left as it was.
WspecifierType ClassifyWspecifier(const std::string &wspecifier,
                                  std::string *archive_wxfilename,
                                  std::string *script_wxfilename,
                                  WspecifierOptions *opts) {
  if (archive_wxfilename) archive_wxfilename->clear();
  if (script_wxfilename) script_wxfilename->clear();
  size_t pos = wspecifier.find(':');
  if (pos == std::string::npos) return kNoWspecifier;
  if (std::isspace(static_cast<unsigned char>(wspecifier.back())))
    return kNoWspecifier;
  std::string before_colon(wspecifier, 0, pos),
      after_colon(wspecifier, pos + 1);
  std::vector<std::string> options;
  SplitStringToVector(before_colon, ", ", false, &options);
  WspecifierType ws = kNoWspecifier;
  if (opts) *opts = WspecifierOptions();
  for (const std::string &opt : options) {
    if (opt == "b") {
      if (opts) opts->binary = true;
    } else if (opt == "f") {
      if (opts) opts->flush = true;
    } else if (opt == "nf") {
      if (opts) opts->flush = false;
    } else if (opt == "t") {
      if (opts) opts->binary = false;
    } else if (opt == "p") {
      if (opts) opts->permissive = true;
    } else if (opt == "ark") {
      if (ws != kNoWspecifier) return kNoWspecifier;  // "scp,ark" or repeated
      ws = kArchiveWspecifier;
    } else if (opt == "scp") {
      // "ark,scp" arrives here with the archive type set and becomes kBothWspecifier; a second
      // "scp" is refused.
      if (ws == kNoWspecifier)
        ws = kScriptWspecifier;
      else if (ws == kArchiveWspecifier)
        ws = kBothWspecifier;
      else
        return kNoWspecifier;
    } else {
      return kNoWspecifier;
    }
  }
  switch (ws) {
    case kArchiveWspecifier:
      if (archive_wxfilename) *archive_wxfilename = after_colon;
      break;
    case kScriptWspecifier:
      if (script_wxfilename) *script_wxfilename = after_colon;
      break;
    case kBothWspecifier:
      // The first comma divides the names: "a.ark,a.scp" gives "a.ark" and "a.scp". The archive
      // name therefore cannot contain a comma here, while the script name can.
      pos = after_colon.find(',');
      if (pos == std::string::npos) return kNoWspecifier;
      if (archive_wxfilename)
        *archive_wxfilename = std::string(after_colon, 0, pos);
      if (script_wxfilename)
        *script_wxfilename = std::string(after_colon, pos + 1);
      break;
    // Options alone, as in "t:foo", end here: the type is still kNoWspecifier and both names stay
    // empty.
    default:
      break;
  }
  return ws;
}

RspecifierType ClassifyRspecifier(const std::string &rspecifier,
                                  std::string *rxfilename,
                                  RspecifierOptions *opts) {
  if (rxfilename) rxfilename->clear();
  // Defaults are set before the checks, so a rejected rspecifier does not leave options from an
  // earlier call in `opts`.
  if (opts) *opts = RspecifierOptions();
  size_t pos = rspecifier.find(':');
  if (pos == std::string::npos) return kNoRspecifier;
  if (std::isspace(static_cast<unsigned char>(rspecifier.back())))
    return kNoRspecifier;
  std::string before_colon(rspecifier, 0, pos),
      after_colon(rspecifier, pos + 1);
  std::vector<std::string> options;
  SplitStringToVector(before_colon, ", ", false, &options);
  RspecifierType rs = kNoRspecifier;
  for (const std::string &opt : options) {
    if (opt == "b" || opt == "t") {
      // Accepted so that a wspecifier's options can be reused; no effect.
    } else if (opt == "o") {
      if (opts) opts->once = true;
    } else if (opt == "no") {
      if (opts) opts->once = false;
    } else if (opt == "p") {
      if (opts) opts->permissive = true;
    } else if (opt == "np") {
      if (opts) opts->permissive = false;
    } else if (opt == "s") {
      if (opts) opts->sorted = true;
    } else if (opt == "ns") {
      if (opts) opts->sorted = false;
    } else if (opt == "cs") {
      if (opts) opts->called_sorted = true;
    } else if (opt == "ncs") {
      if (opts) opts->called_sorted = false;
    } else if (opt == "bg") {
      if (opts) opts->background = true;
    } else if (opt == "ark") {
      // An rspecifier has one source, so a second "ark" or "scp", in either order, makes it
      // invalid; there is no combined type as for writing.
      if (rs != kNoRspecifier) return kNoRspecifier;
      rs = kArchiveRspecifier;
    } else if (opt == "scp") {
      if (rs != kNoRspecifier) return kNoRspecifier;
      rs = kScriptRspecifier;
    } else {
      return kNoRspecifier;
    }
  }
  // "scp,s:list.scp" gives kScriptRspecifier, the name "list.scp" and `sorted` set; "s:list.scp"
  // names no source, so the type stays kNoRspecifier and `rxfilename` stays empty.
  if (rs != kNoRspecifier && rxfilename) *rxfilename = after_colon;
  return rs;
}

bool ReadScriptFile(
    const std::string &rxfilename, bool warn,
    std::vector<std::pair<std::string, std::string> > *script_out) {
  bool is_binary;
  Input input;
  if (!input.Open(rxfilename, &is_binary)) {
    if (warn)
      KALDI_WARN << "Error opening script file: "
                 << PrintableRxfilename(rxfilename);
    return false;
  }
  if (is_binary) {
    if (warn)
      KALDI_WARN << "Error: script file appears to be binary: "
                 << PrintableRxfilename(rxfilename);
    return false;
  }
  bool ans = ReadScriptFile(input.Stream(), warn, script_out);
  // The stream overload knows only line numbers, so the file name is added in a second warning.
  if (warn && !ans)
    KALDI_WARN << "[script file was: " << PrintableRxfilename(rxfilename)
               << "]";
  return ans;
}

// Entries are appended and `script_out` is not cleared first. On failure the entries from the
// lines before the bad one remain in it, so callers must check the result before using the list.
bool ReadScriptFile(
    std::istream &is, bool warn,
    std::vector<std::pair<std::string, std::string> > *script_out) {
  KALDI_ASSERT(script_out != nullptr);
  std::string line;
  int line_number = 0;
  while (std::getline(is, line)) {
    line_number++;
    // A blank line fails the whole read, even at the end of the file; the newline that ends the
    // last entry does not count as one.
    if (line.empty()) {
      if (warn)
        KALDI_WARN << "Empty " << line_number << "'th line in script file";
      return false;
    }
    std::string key, rest;
    SplitStringOnFirstSpace(line, &key, &rest);
    if (key.empty() || rest.empty()) {
      if (warn)
        KALDI_WARN << "Invalid " << line_number << "'th line in script file"
                   << ":\"" << line << '"';
      return false;
    }
    script_out->emplace_back(key, rest);
  }
  return true;
}

bool WriteScriptFile(
    std::ostream &os,
    const std::vector<std::pair<std::string, std::string> > &script) {
  if (!os.good()) {
    KALDI_WARN << "WriteScriptFile: attempting to write to invalid stream.";
    return false;
  }
  for (const auto &entry : script) {
    // A key with a space in it would be cut at the wrong place when the line is read back.
    if (!IsToken(entry.first)) {
      KALDI_WARN << "WriteScriptFile: using invalid token \"" << entry.first
                 << '"';
      return false;
    }
    const std::string &value = entry.second;
    // A newline inside the value would spread one entry over two script lines.
    if (value.find('\n') != std::string::npos ||
        (!value.empty() &&
         (std::isspace(static_cast<unsigned char>(value.front())) ||
          std::isspace(static_cast<unsigned char>(value.back()))))) {
      KALDI_WARN << "WriteScriptFile: attempting to write invalid line \""
                 << value << '"';
      return false;
    }
    os << entry.first << ' ' << value << '\n';
  }
  // Failed writes in the loop only set the stream's error flags, so this one test covers them all.
  if (!os.good()) {
    KALDI_WARN << "WriteScriptFile: stream in error state.";
    return false;
  }
  return true;
}

bool WriteScriptFile(
    const std::string &wxfilename,
    const std::vector<std::pair<std::string, std::string> > &script) {
  Output output;
  // Opened as text without a binary header, because ReadScriptFile turns down a file that is
  // reported as binary.
  if (!output.Open(wxfilename, false, false))
    KALDI_ERR << "Error opening output stream for script file: "
              << PrintableWxfilename(wxfilename);
  if (!WriteScriptFile(output.Stream(), script))
    KALDI_ERR << "Error writing script file to stream "
              << PrintableWxfilename(wxfilename);
  return true;
}

}  // namespace kaldi
