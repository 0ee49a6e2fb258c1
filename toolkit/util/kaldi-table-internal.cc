// The non-template helpers of the table classes.
#include <cctype>

#include "util/kaldi-table.h"

namespace kaldi {
namespace table_internal {

KeyStatus ReadArchiveKey(std::istream &is,
                         const std::string &archive_rxfilename,
                         std::string *key) {
  // Reading the previous object may have left eofbit or failbit set, and the extraction below
  // would then fail without reading anything.
  is.clear();
  is >> *key;
  if (is.fail()) {
    if (is.eof()) return kKeyEof;  // only whitespace was left
    KALDI_WARN << "Error reading archive "
               << PrintableRxfilename(archive_rxfilename);
    return kKeyError;
  }
  int c = is.peek();
  if (c != ' ' && c != '\t' && c != '\n') {
    if (c == EOF)
      KALDI_WARN << "Archive " << PrintableRxfilename(archive_rxfilename)
                 << " ends after the key " << *key << " (truncated?)";
    else
      KALDI_WARN << "Invalid archive file format: expected space after key "
                 << *key << ", got character "
                 << CharToString(static_cast<char>(c)) << ", reading "
                 << PrintableRxfilename(archive_rxfilename);
    return kKeyError;
  }
  // One space or tab is consumed, so the stream stands at the object's first byte; a newline is
  // left in place, so that the object's reader can see that the rest of the line is empty.
  if (c != '\n') is.get();
  return kKeyRead;
}

bool SplitScriptEntry(const std::string &entry, std::string *rxfilename,
                      std::string *range) {
  // "feats.ark:1234[0:9]" ends in ']' and goes to ExtractRangeSpecifier, while "feats.ark:1234" is
  // copied whole with an empty range.
  if (!entry.empty() && entry.back() == ']')
    return ExtractRangeSpecifier(entry, rxfilename, range);
  *rxfilename = entry;
  range->clear();
  return true;
}

}  // namespace table_internal
}  // namespace kaldi
