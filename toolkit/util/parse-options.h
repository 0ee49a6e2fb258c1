// Command-line style option handling: option records register their fields
// by name, and a configuration file of "--name=value" lines sets them.
#ifndef KALDI_UTIL_PARSE_OPTIONS_H_
#define KALDI_UTIL_PARSE_OPTIONS_H_

#include <map>
#include <string>

#include "base/kaldi-types.h"
#include "itf/options-itf.h"

namespace kaldi {

class ParseOptions : public OptionsItf {
 public:
  // `usage` is the text that names the parser in messages.
  explicit ParseOptions(const std::string &usage = "") : usage_(usage) {}

  void Register(const std::string &name, bool *ptr,
                const std::string &doc) override;
  void Register(const std::string &name, int32 *ptr,
                const std::string &doc) override;
  void Register(const std::string &name, uint32 *ptr,
                const std::string &doc) override;
  void Register(const std::string &name, float *ptr,
                const std::string &doc) override;
  void Register(const std::string &name, double *ptr,
                const std::string &doc) override;
  void Register(const std::string &name, std::string *ptr,
                const std::string &doc) override;

  // Sets the registered options from a file of "--name=value" lines (a
  // bool also as "--name"); '#' starts a comment, blank lines are skipped.
  // Names are matched with '_' read as '-' and letters in lower case. A line
  // of another form, an unknown name or a value that does not parse raises.
  // Options set before a failing line keep their new values.
  void ReadConfigFile(const std::string &filename);

  // As ReadConfigFile over text already read; `filename` names it in
  // messages.
  void ReadConfigText(const std::string &text, const std::string &filename);

  // Sets one option from its long form "--name=value"; false if the name is
  // not registered. A malformed value raises.
  bool SetOptionFromArg(const std::string &arg);

  // `str` as bash would need it to be passed unchanged: as it stands when it
  // holds only alphanumerics and []~#^_-+=:.,/ , otherwise quoted.
  static std::string Escape(const std::string &str);

 private:
  enum class Kind { kBool, kInt, kUint, kFloat, kDouble, kString };
  struct Option {
    Kind kind;
    void *ptr;
  };
  void RegisterCommon(const std::string &name, Kind kind, void *ptr);
  bool SetOption(const std::string &key, const std::string &value,
                 bool has_equal_sign);
  static void SplitLongArg(const std::string &in, std::string *key,
                           std::string *value, bool *has_equal_sign);
  static std::string NormalizeArgName(const std::string &name);

  std::string usage_;
  std::map<std::string, Option> options_;
};

// Reads the options of `c` (anything with Register(OptionsItf *)) from the
// configuration file `config_filename`.
template <class C>
void ReadConfigFromFile(const std::string &config_filename, C *c) {
  ParseOptions po("Parsing config from from '" + config_filename + "'");
  c->Register(&po);
  po.ReadConfigFile(config_filename);
}

// As ReadConfigFromFile, for two option records set from one file.
template <class C1, class C2>
void ReadConfigsFromFile(const std::string &conf, C1 *c1, C2 *c2) {
  ParseOptions po("Parsing config from from '" + conf + "'");
  c1->Register(&po);
  c2->Register(&po);
  po.ReadConfigFile(conf);
}

}  // namespace kaldi

#endif  // KALDI_UTIL_PARSE_OPTIONS_H_
