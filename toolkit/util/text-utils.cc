/*
 * Splits and joins delimited text, parses real numbers, trims whitespace, and checks or compares
 * strings. SplitStringToFloats chains two of the others: SplitStringToVector cuts the fields and
 * ConvertStringToReal parses each one. Results leave through pointer arguments, while a bool
 * return reports success or the answer to a test. No state is kept between calls, but the decimal
 * point and the character classes follow the current C locale.
 */
#include "util/text-utils.h"

#include <cctype>
#include <cstring>

namespace kaldi {

void SplitStringToVector(const std::string &full, const char *delim,
                         bool omit_empty_strings,
                         std::vector<std::string> *out) {
  size_t start = 0, found = 0, end = full.size();
  out->clear();
  while (found != std::string::npos) {
    found = full.find_first_of(delim, start);
    // The test start != end drops the empty field after a final delimiter: for "a," the last round
    // has start = end = 2 and found = npos, which differs from start.
    if (!omit_empty_strings || (found != start && start != end))
      out->push_back(full.substr(start, found - start));
    // At npos this wraps to 0, which is harmless because the loop then ends.
    start = found + 1;
  }
}

void JoinVectorToString(const std::vector<std::string> &vec_in,
                        const char *delim, bool omit_empty_strings,
                        std::string *str_out) {
  str_out->clear();
  // A flag rather than an index, so that omitted leading fields bring no delimiter: "", "a" joins
  // to "a".
  bool first = true;
  for (const std::string &s : vec_in) {
    if (omit_empty_strings && s.empty()) continue;
    if (!first) str_out->append(delim);
    str_out->append(s);
    first = false;
  }
}

namespace {
template <class T>
bool ConvertStringToRealTpl(const std::string &str, T *out) {
  const char *begin = str.c_str();
  while (std::isspace(static_cast<unsigned char>(*begin))) begin++;
  char *end = nullptr;
  double d = std::strtod(begin, &end);
  if (end == begin) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) end++;
  if (*end != '\0') return false;
  *out = static_cast<T>(d);
  return true;
}
}  // namespace

bool ConvertStringToReal(const std::string &str, float *out) {
  return ConvertStringToRealTpl(str, out);
}

bool ConvertStringToReal(const std::string &str, double *out) {
  return ConvertStringToRealTpl(str, out);
}

template <class F>
bool SplitStringToFloats(const std::string &full, const char *delim,
                         bool omit_empty_strings, std::vector<F> *out) {
  KALDI_ASSERT(out != nullptr);
  out->clear();
  // Without this, empty text split with omit_empty_strings false would give one empty field, which
  // does not parse.
  if (full.empty()) return true;
  std::vector<std::string> split;
  SplitStringToVector(full, delim, omit_empty_strings, &split);
  // Values gather in a local vector, so a bad field leaves *out empty rather than partly filled.
  std::vector<F> result(split.size());
  for (size_t i = 0; i < split.size(); i++) {
    if (!ConvertStringToReal(split[i], &result[i])) return false;
  }
  out->swap(result);
  return true;
}

template bool SplitStringToFloats(const std::string &, const char *, bool,
                                  std::vector<float> *);
template bool SplitStringToFloats(const std::string &, const char *, bool,
                                  std::vector<double> *);

namespace {
const char *kWhiteChars = " \t\n\r\f\v";
}

void Trim(std::string *str) {
  std::string::size_type pos = str->find_last_not_of(kWhiteChars);
  if (pos == std::string::npos) {
    str->clear();
    return;
  }
  str->erase(pos + 1);
  pos = str->find_first_not_of(kWhiteChars);
  if (pos != std::string::npos) str->erase(0, pos);
}

// str must be a different object from *first and *rest, which are cleared before the later
// searches. "  a  b c " gives "a" and "b c".
void SplitStringOnFirstSpace(const std::string &str, std::string *first,
                             std::string *rest) {
  const size_t npos = std::string::npos;
  size_t first_nonwhite = str.find_first_not_of(kWhiteChars);
  first->clear();
  rest->clear();
  if (first_nonwhite == npos) return;
  size_t next_white = str.find_first_of(kWhiteChars, first_nonwhite);
  if (next_white == npos) {
    *first = str.substr(first_nonwhite);
    return;
  }
  *first = str.substr(first_nonwhite, next_white - first_nonwhite);
  size_t next_nonwhite = str.find_first_not_of(kWhiteChars, next_white);
  if (next_nonwhite == npos) return;
  size_t last_nonwhite = str.find_last_not_of(kWhiteChars);
  *rest = str.substr(next_nonwhite, last_nonwhite + 1 - next_nonwhite);
}

bool IsToken(const std::string &token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    // Bytes 128 to 254 pass whatever the locale says of them; 255 never occurs in UTF-8 and gets
    // no such exemption.
    if ((!std::isprint(c) || std::isspace(c)) && (c < 128 || c == 255))
      return false;
  }
  return true;
}

bool IsLine(const std::string &line) {
  if (line.find('\n') != std::string::npos) return false;
  // Must precede front() and back(), which are undefined on an empty string.
  if (line.empty()) return true;
  if (std::isspace(static_cast<unsigned char>(line.front()))) return false;
  if (std::isspace(static_cast<unsigned char>(line.back()))) return false;
  for (unsigned char c : line)
    if (!std::isprint(c)) return false;
  return true;
}

bool StringsApproxEqual(const std::string &a_str, const std::string &b_str,
                        int32 decimal_places_tolerance) {
  const char *a = a_str.c_str(), *b = b_str.c_str();
  // -1 outside the decimals of a number, else the number of decimal places
  // consumed so far.
  int32 places = -1;
  while (true) {
    char ca = *a, cb = *b;
    if (ca == cb) {
      if (ca == '\0') return true;
      if (places >= 0)
        places = std::isdigit(static_cast<unsigned char>(ca)) ? places + 1 : -1;
      else if (ca == '.')
        places = 0;
      a++;
      b++;
      continue;
    }
    bool da = std::isdigit(static_cast<unsigned char>(ca)),
         db = std::isdigit(static_cast<unsigned char>(cb));
    // Past the tolerance, differing digits are skipped on whichever side has them. With tolerance
    // 2, "1.23" and "1.234" reach places = 2, the extra '4' is skipped, and both strings end
    // together. A terminator is not a digit, so neither pointer runs past its end.
    if (places >= decimal_places_tolerance && (da || db)) {
      if (da) a++;
      if (db) b++;
      continue;
    }
    // Within the tolerance, a '0' facing a non-digit counts as padding: "1.5" equals "1.50". A '0'
    // facing another digit is a real difference, so "1.0" and "1.1" fail.
    if (places >= 0 && ((ca == '0' && !db) || (cb == '0' && !da))) {
      if (ca == '0')
        a++;
      else
        b++;
      places++;
      continue;
    }
    return false;
  }
}

}  // namespace kaldi
