/*
 * Reads and writes the two text-only table values, a single token and a line of tokens, and splits
 * a trailing "[...]" off an extended filename. The writers check each token with IsToken because
 * whitespace is what separates tokens on reading. The readers fill t_, which callers reach through
 * Value(), and report bad input by returning false, whereas asking these types for a range raises
 * an error.
 */
#include "util/kaldi-holder.h"

#include <cctype>

namespace kaldi {

bool TokenHolder::Write(std::ostream &os, bool, const T &t) {
  if (!IsToken(t)) {
    KALDI_WARN << "Writing a table entry: \"" << t << "\" is not a token.";
    return false;
  }
  os << t << '\n';
  return os.good();
}

bool TokenHolder::Read(std::istream &is) {
  is >> t_;
  if (is.fail()) return false;
  int c;
  // Trailing blanks are skipped up to the newline, which must be there: end of file straight after
  // the token counts as a failure.
  while ((c = is.peek()) != EOF && c != '\n' &&
         std::isspace(static_cast<unsigned char>(c)))
    is.get();
  if (is.peek() != '\n') {
    KALDI_WARN << "Reading a token: expected a newline, got "
               << CharToString(static_cast<char>(is.peek()));
    return false;
  }
  is.get();
  return true;
}

bool TokenHolder::ExtractRange(const TokenHolder &, const std::string &) {
  KALDI_ERR << "ExtractRange is not defined for this type of holder.";
  return false;
}

bool TokenVectorHolder::Write(std::ostream &os, bool, const T &t) {
  for (const std::string &token : t) {
    if (!IsToken(token)) {
      KALDI_WARN << "Writing a table entry: \"" << token
                 << "\" is not a token.";
      return false;
    }
    os << token << ' ';
  }
  os << '\n';
  return os.good();
}

bool TokenVectorHolder::Read(std::istream &is) {
  t_.clear();
  std::string line;
  std::getline(is, line);
  if (is.fail()) {
    KALDI_WARN << "Error reading a line of tokens"
               << (is.eof() ? " [end of file]" : "");
    return false;
  }
  // Empty fields are dropped, so the space written after the last token adds no extra token, and a
  // blank line gives an empty vector.
  SplitStringToVector(line, " \t\n\r\f\v", true, &t_);
  return true;
}

bool TokenVectorHolder::ExtractRange(const TokenVectorHolder &,
                                     const std::string &) {
  KALDI_ERR << "ExtractRange is not defined for this type of holder.";
  return false;
}

bool ExtractRangeSpecifier(const std::string &rxfilename_with_range,
                           std::string *data_rxfilename, std::string *range) {
  if (rxfilename_with_range.empty() || rxfilename_with_range.back() != ']')
    KALDI_ERR << "ExtractRangeSpecifier called on \"" << rxfilename_with_range
              << "\", which does not end in ']'.";
  size_t open = rxfilename_with_range.find('[');
  if (open == std::string::npos || open == 0 ||
      rxfilename_with_range.find('[', open + 1) != std::string::npos)
    return false;
  // For "foo.ark:12[0:9]" the size is 15 and open is 10, so length is 3 and the range is "0:9".
  size_t length = rxfilename_with_range.size() - open - 2;  // without "[]"
  if (length == 0) return false;
  *data_rxfilename = rxfilename_with_range.substr(0, open);
  *range = rxfilename_with_range.substr(open + 1, length);
  return true;
}

}  // namespace kaldi
