// String splitting, joining and number parsing used by the readers of
// scripts, options and text formats.
#ifndef KALDI_UTIL_TEXT_UTILS_H_
#define KALDI_UTIL_TEXT_UTILS_H_

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

// Splits `full` on any character of `delim`. With omit_empty_strings, empty
// fields (between adjacent delimiters or at the ends) are left out.
void SplitStringToVector(const std::string &full, const char *delim,
                         bool omit_empty_strings,
                         std::vector<std::string> *out);

// Joins with `delim` between fields, optionally leaving out empty ones.
void JoinVectorToString(const std::vector<std::string> &vec_in,
                        const char *delim, bool omit_empty_strings,
                        std::string *str_out);

// Parses a whole string (trailing whitespace allowed) as an integer that
// fits in Int; false otherwise.
template <class Int>
bool ConvertStringToInteger(const std::string &str, Int *out) {
  KALDI_ASSERT_IS_INTEGER_TYPE(Int);
  const char *begin = str.c_str();
  char *end = nullptr;
  errno = 0;
  long long i = std::strtoll(begin, &end, 10);
  if (end != begin)
    while (std::isspace(static_cast<unsigned char>(*end))) end++;
  if (end == begin || *end != '\0' || errno != 0) return false;
  Int converted = static_cast<Int>(i);
  if (static_cast<long long>(converted) != i ||
      (i < 0 && !std::numeric_limits<Int>::is_signed))
    return false;
  *out = converted;
  return true;
}

// Splits on `delim` and parses each field as an integer; false (and *out
// cleared) if any field does not parse or fit.
template <class I>
bool SplitStringToIntegers(const std::string &full, const char *delim,
                           bool omit_empty_strings, std::vector<I> *out) {
  KALDI_ASSERT(out != nullptr);
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  out->clear();
  if (full.empty()) return true;
  std::vector<std::string> split;
  SplitStringToVector(full, delim, omit_empty_strings, &split);
  std::vector<I> result(split.size());
  for (size_t i = 0; i < split.size(); i++) {
    const char *s = split[i].c_str();
    char *end = nullptr;
    errno = 0;
    long long j = std::strtoll(s, &end, 10);
    if (end == s || *end != '\0' || errno != 0) return false;
    I converted = static_cast<I>(j);
    if (static_cast<long long>(converted) != j) return false;
    result[i] = converted;
  }
  out->swap(result);
  return true;
}

// Parses a real number; accepts "inf", "-inf" and "nan" in any case.
bool ConvertStringToReal(const std::string &str, float *out);
bool ConvertStringToReal(const std::string &str, double *out);

template <class F>
bool SplitStringToFloats(const std::string &full, const char *delim,
                         bool omit_empty_strings, std::vector<F> *out);

// Removes leading and trailing whitespace.
void Trim(std::string *str);

// First whitespace-delimited field and the rest with outer whitespace
// removed.
void SplitStringOnFirstSpace(const std::string &line, std::string *first,
                             std::string *rest);

// Non-empty, printable, no whitespace (bytes above 127 other than 255 are
// allowed, for UTF-8 keys).
bool IsToken(const std::string &token);

// No newline, no leading or trailing whitespace, printable characters only.
bool IsLine(const std::string &line);

// True if the strings agree except for digits beyond
// decimal_places_check places after a decimal point.
bool StringsApproxEqual(const std::string &a, const std::string &b,
                        int32 decimal_places_check = 2);

}  // namespace kaldi

#endif  // KALDI_UTIL_TEXT_UTILS_H_
