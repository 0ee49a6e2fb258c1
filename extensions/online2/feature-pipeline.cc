// The online feature pipeline's configurations: the command-line form
// naming option files, and the processed form holding the options.
#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/online2/online2.h"
#include "online2/online-feature-pipeline.h"

namespace py = pybind11;

// Registers two Python classes that are the two stages of configuring an online feature pipeline.
// The first carries the names of option files; the second is either default-constructed and filled
// in field by field, or built from an instance of the first. That conversion goes one way and
// happens at construction, so later edits to the command-line object do not reach a configuration
// already made from it.
void pybind_online2_feature_pipeline(py::module &m) {
  using Cmd = kaldi::OnlineFeaturePipelineCommandLineConfig;
  zemba::OptionsBinder<Cmd>(
      m, "OnlineFeaturePipelineCommandLineConfig",
      "This configuration class is to set up OnlineFeaturePipelineConfig, "
      "which in turn is the configuration of OnlineFeaturePipeline: it "
      "holds the names of option files and input files, as a command line "
      "gives them, where that configuration holds the options themselves.")
      .init()
      .field("feature_type", &Cmd::feature_type)
      .field("mfcc_config", &Cmd::mfcc_config)
      .field("plp_config", &Cmd::plp_config)
      .field("fbank_config", &Cmd::fbank_config)
      .field("add_pitch", &Cmd::add_pitch)
      .field("pitch_config", &Cmd::pitch_config)
      .field("pitch_process_config", &Cmd::pitch_process_config)
      .field("cmvn_config", &Cmd::cmvn_config)
      .field("global_cmvn_stats_rxfilename", &Cmd::global_cmvn_stats_rxfilename)
      .field("add_deltas", &Cmd::add_deltas)
      .field("delta_config", &Cmd::delta_config)
      .field("splice_feats", &Cmd::splice_feats)
      .field("splice_config", &Cmd::splice_config)
      .field("lda_rxfilename", &Cmd::lda_rxfilename);

  using Config = kaldi::OnlineFeaturePipelineConfig;
  zemba::OptionsBinder<Config>(m, "OnlineFeaturePipelineConfig")
      .init()
      .def(py::init([](const Cmd &cmdline_config) {
             // The conversion works on a local copy, so the Python caller's object keeps its
             // values whatever the constructor does with its argument. The copy dies when this
             // lambda returns.
             Cmd copy(cmdline_config);
             // A factory given to py::init may return a raw pointer, and pybind11 then takes
             // ownership of it, so nothing here deletes it. An exception thrown while constructing
             // passes to Python and leaves no object behind.
             return new Config(copy);
           }),
           py::arg("cmdline_config"))
      .def("FrameShiftInSeconds", &Config::FrameShiftInSeconds)
      .field("feature_type", &Config::feature_type)
      .field("mfcc_opts", &Config::mfcc_opts)
      .field("plp_opts", &Config::plp_opts)
      .field("fbank_opts", &Config::fbank_opts)
      .field("add_pitch", &Config::add_pitch)
      .field("pitch_opts", &Config::pitch_opts)
      .field("pitch_process_opts", &Config::pitch_process_opts)
      .field("cmvn_opts", &Config::cmvn_opts)
      .field("add_deltas", &Config::add_deltas)
      .field("delta_opts", &Config::delta_opts)
      .field("splice_feats", &Config::splice_feats)
      .field("splice_opts", &Config::splice_opts)
      .field("lda_rxfilename", &Config::lda_rxfilename)
      .field("global_cmvn_stats_rxfilename",
             &Config::global_cmvn_stats_rxfilename);
}
