// What the two online feature pipelines' configurations share: the base
// feature type and the option files of the three base features.
#ifndef KALDI_ONLINE2_FEATURE_TYPE_CONFIGS_H_
#define KALDI_ONLINE2_FEATURE_TYPE_CONFIGS_H_

#include <string>

#include "base/kaldi-common.h"
#include "util/parse-options.h"

namespace kaldi {
namespace internal {

// Sets info->feature_type from config.feature_type (mfcc, plp or fbank;
// anything else raises) and reads the mfcc, plp and fbank option files the
// command-line configuration names into info's options, warning for those
// of another type than the one in use.
template <class CommandLineConfig, class Info>
void ReadBaseFeatureConfigs(const CommandLineConfig &config, Info *info) {
  if (config.feature_type == "mfcc" || config.feature_type == "plp" ||
      config.feature_type == "fbank")
    info->feature_type = config.feature_type;
  else
    KALDI_ERR << "Invalid feature type: " << config.feature_type << ". "
              << "Supported feature types: mfcc, plp, fbank.";
  auto read = [&info](const std::string &file, const char *type, auto *opts) {
    if (file.empty()) return;
    ReadConfigFromFile(file, opts);
    if (info->feature_type != type)
      KALDI_WARN << "--" << type << "-config option has no effect "
                 << "since feature type is set to " << info->feature_type
                 << ".";
  };
  read(config.mfcc_config, "mfcc", &info->mfcc_opts);
  read(config.plp_config, "plp", &info->plp_opts);
  read(config.fbank_config, "fbank", &info->fbank_opts);
}

}  // namespace internal
}  // namespace kaldi

#endif  // KALDI_ONLINE2_FEATURE_TYPE_CONFIGS_H_
