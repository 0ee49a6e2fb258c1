/*
 * Stores named options as typed pointers to the caller's variables and fills those variables from
 * "--name=value" strings. Registration puts a kind and a pointer into `options_` under a
 * normalized name. Command-line arguments and config lines then take the same path: they are split
 * at the first '=', the key is normalized, the value trimmed, and SetOption converts the value and
 * writes it through the pointer. Options must be registered before they are parsed, since an
 * unknown name is refused, and the variables must outlive the parsing. Shell quoting of strings is
 * a separate helper that uses none of this state.
 */
#include "util/parse-options.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/kaldi-error.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {
bool MustBeQuoted(const std::string &str) {
  // An empty string printed bare would vanish from a shell command line, so it needs quotes to
  // remain an argument.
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
    // Inside single quotes a shell has no escape, so the quote is closed, an escaped ' is added
    // and the quote is reopened: a'$b becomes 'a'\''$b'. In double-quote mode nothing needs
    // escaping, as `use_double` has ruled out those characters; it's becomes "it's".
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

// The pointer loses its type here, and `kind` is the only record of it. SetOption casts by `kind`,
// so the two must agree.
void ParseOptions::RegisterCommon(const std::string &name, Kind kind,
                                  void *ptr) {
  KALDI_ASSERT(ptr != nullptr);
  std::string idx = NormalizeArgName(name);
  // The test uses the normalized name, so "num_jobs" and "num-jobs" collide; the first
  // registration keeps its pointer.
  if (options_.count(idx) != 0) {
    KALDI_WARN << "Registering option twice, ignoring second time: " << name;
    return;
  }
  options_[idx] = Option{kind, ptr};
}

// Each Register overload passes the Kind that matches its pointer type; the last argument is not
// used. A new type needs an overload, a Kind and a case in SetOption.
void ParseOptions::Register(const std::string &name, bool *ptr,
                            const std::string &) {
  RegisterCommon(name, Kind::kBool, ptr);
}
void ParseOptions::Register(const std::string &name, int32 *ptr,
                            const std::string &) {
  RegisterCommon(name, Kind::kInt, ptr);
}
void ParseOptions::Register(const std::string &name, uint32 *ptr,
                            const std::string &) {
  RegisterCommon(name, Kind::kUint, ptr);
}
void ParseOptions::Register(const std::string &name, float *ptr,
                            const std::string &) {
  RegisterCommon(name, Kind::kFloat, ptr);
}
void ParseOptions::Register(const std::string &name, double *ptr,
                            const std::string &) {
  RegisterCommon(name, Kind::kDouble, ptr);
}
void ParseOptions::Register(const std::string &name, std::string *ptr,
                            const std::string &) {
  RegisterCommon(name, Kind::kString, ptr);
}

// "Max_Active" becomes "max-active". Registration and lookup must both go through here, or a
// registered option would not be found.
std::string ParseOptions::NormalizeArgName(const std::string &name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    out += (c == '_')
               ? '-'
               : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  KALDI_ASSERT(!out.empty());
  return out;
}

// Only the first '=' splits, so "--a=b=c" gives the key "a" and the value "b=c". "--a" and "--a="
// both give an empty value, and `has_equal_sign` is what tells them apart.
void ParseOptions::SplitLongArg(const std::string &in, std::string *key,
                                std::string *value, bool *has_equal_sign) {
  KALDI_ASSERT(in.substr(0, 2) == "--");
  size_t pos = in.find('=');
  if (pos == std::string::npos) {
    *key = in.substr(2);
    value->clear();
    *has_equal_sign = false;
  } else if (pos == 2) {
    KALDI_ERR << "Invalid option (no key): " << in;
  } else {
    *key = in.substr(2, pos - 2);
    *value = in.substr(pos + 1);
    *has_equal_sign = true;
  }
  // This catches a bare "--", which has no '=' and leaves nothing after the prefix.
  if (key->empty()) KALDI_ERR << "Invalid option (no key): " << in;
}

namespace {
bool ToBool(std::string str) {
  std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  // Empty counts as true so that a plain "--flag" switches the option on; SetOption stops
  // "--flag=" before it gets here.
  if (str == "true" || str == "t" || str == "1" || str.empty()) return true;
  if (str == "false" || str == "f" || str == "0") return false;
  KALDI_ERR << "Invalid format for boolean argument [expected true or false]: "
            << str;
  return false;
}
template <class Int>
Int ToInteger(const std::string &str) {
  Int ret;
  // `ret` has no value until the conversion succeeds, so it must not be read before this test.
  if (!ConvertStringToInteger(str, &ret))
    KALDI_ERR << "Invalid integer option \"" << str << "\"";
  return ret;
}
template <class Real>
Real ToReal(const std::string &str) {
  Real ret;
  if (!ConvertStringToReal(str, &ret))
    KALDI_ERR << "Invalid floating-point option \"" << str << "\"";
  return ret;
}
}  // namespace

// `key` must already be normalized. False means only that the name is unknown; a malformed value
// for a known option is raised through KALDI_ERR.
bool ParseOptions::SetOption(const std::string &key, const std::string &value,
                             bool has_equal_sign) {
  auto it = options_.find(key);
  if (it == options_.end()) return false;
  void *ptr = it->second.ptr;
  switch (it->second.kind) {
    case Kind::kBool:
      if (has_equal_sign && value.empty())
        KALDI_ERR << "Invalid option --" << key << "=";
      *static_cast<bool *>(ptr) = ToBool(value);
      break;
    case Kind::kInt:
      *static_cast<int32 *>(ptr) = ToInteger<int32>(value);
      break;
    case Kind::kUint:
      *static_cast<uint32 *>(ptr) = ToInteger<uint32>(value);
      break;
    case Kind::kFloat:
      *static_cast<float *>(ptr) = ToReal<float>(value);
      break;
    case Kind::kDouble:
      *static_cast<double *>(ptr) = ToReal<double>(value);
      break;
    case Kind::kString:
      // A string option needs the '=' sign: "--name=" sets it to the empty string, while "--name"
      // is an error.
      if (!has_equal_sign)
        KALDI_ERR << "Invalid option --" << key << " (option format is --x=y).";
      *static_cast<std::string *>(ptr) = value;
      break;
  }
  return true;
}

bool ParseOptions::SetOptionFromArg(const std::string &arg) {
  // Tested before SplitLongArg, which asserts the same prefix, so that a bad argument gives a
  // readable error.
  if (arg.substr(0, 2) != "--") KALDI_ERR << "Invalid option " << arg;
  std::string key, value;
  bool has_equal_sign;
  SplitLongArg(arg, &key, &value, &has_equal_sign);
  key = NormalizeArgName(key);
  Trim(&value);
  return SetOption(key, value, has_equal_sign);
}

// Options take effect line by line: a later line overrides an earlier one, and if a line fails,
// the settings made before it stay.
void ParseOptions::ReadConfigText(const std::string &text,
                                  const std::string &filename) {
  std::istringstream is(text);
  std::string line, key, value;
  int32 line_number = 0;
  while (std::getline(is, line)) {
    line_number++;
    size_t pos = line.find('#');
    // A '#' starts a comment even inside a value, so "--name=a#b" sets "a".
    if (pos != std::string::npos) line.erase(pos);
    Trim(&line);
    if (line.empty()) continue;
    if (line.substr(0, 2) != "--")
      KALDI_ERR << "Reading config file " << filename << ": line "
                << line_number << " does not look like a line "
                << "from a Kaldi command-line program's config file: should "
                << "be of the form --x=y.  Note: config files intended to "
                << "be sourced by shell scripts lack the '--'.";
    bool has_equal_sign;
    SplitLongArg(line, &key, &value, &has_equal_sign);
    key = NormalizeArgName(key);
    // "--beam= 10" gives the value "10". The key is not trimmed, so a space before the '=' stays
    // part of the name that is looked up.
    Trim(&value);
    if (!SetOption(key, value, has_equal_sign))
      KALDI_ERR << "Invalid option " << line << " in config file " << filename;
  }
}

void ParseOptions::ReadConfigFile(const std::string &filename) {
  std::ifstream is(filename.c_str(), std::ifstream::in);
  if (!is.good()) KALDI_ERR << "Cannot open config file: " << filename;
  std::ostringstream text;
  // For an empty file this sets failbit on `text`, but str() still returns an empty string and no
  // option is changed.
  text << is.rdbuf();
  ReadConfigText(text.str(), filename);
}

}  // namespace kaldi
