// Command-line style option handling. For now this holds the shell quoting
// used to print file names in messages.
#ifndef KALDI_UTIL_PARSE_OPTIONS_H_
#define KALDI_UTIL_PARSE_OPTIONS_H_

#include <string>

namespace kaldi {

class ParseOptions {
 public:
  // `str` as bash would need it to be passed unchanged: as it stands when it
  // holds only alphanumerics and []~#^_-+=:.,/ , otherwise quoted.
  static std::string Escape(const std::string &str);
};

}  // namespace kaldi

#endif  // KALDI_UTIL_PARSE_OPTIONS_H_
