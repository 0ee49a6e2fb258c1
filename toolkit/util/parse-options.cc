#include "util/parse-options.h"

#include <cctype>
#include <cstring>

namespace kaldi {

namespace {
bool MustBeQuoted(const std::string &str) {
  if (str.empty()) return true;
  static const char *ok_chars = "[]~#^_-+=:.,/";
  for (char c : str) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::strchr(ok_chars, c) == nullptr)
      return true;
  }
  return false;
}

// Single quotes, with ' written as '\''; double quotes instead when the
// string has single quotes but none of "`$\ that would need escaping there.
std::string QuoteAndEscape(const std::string &str) {
  bool use_double = str.find('\'') != std::string::npos &&
                    str.find_first_of("\"`$\\") == std::string::npos;
  char quote = use_double ? '"' : '\'';
  std::string ans(1, quote);
  for (char c : str) {
    if (c == quote && !use_double)
      ans += "'\\''";
    else
      ans += c;
  }
  ans += quote;
  return ans;
}
}  // namespace

std::string ParseOptions::Escape(const std::string &str) {
  return MustBeQuoted(str) ? QuoteAndEscape(str) : str;
}

}  // namespace kaldi
