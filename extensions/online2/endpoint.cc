// Endpointing: the rules that declare an utterance ended and the
// configuration of five of them with the silence phones.
#include <pybind11/pybind11.h>

#include <limits>

#include "extensions/common/options.h"
#include "extensions/online2/online2.h"
#include "online2/online-endpoint.h"

namespace py = pybind11;

// Registers the rule type before the configuration, whose rule1 to rule5 fields hold values of
// that type.
void pybind_online2_endpoint(py::module &m) {
  using Rule = kaldi::OnlineEndpointRule;
  // A rule fires when all its conditions hold together. The infinite default for max_relative_cost
  // switches that test off, as any cost is within it. With the defaults, a 3.0 second utterance
  // ending in 1.2 seconds of silence fires: it has 1.8 seconds that are not trailing silence, and
  // 1.2 is at least 1.0.
  zemba::OptionsBinder<Rule>(m, "OnlineEndpointRule")
      .init<bool, kaldi::BaseFloat, kaldi::BaseFloat, kaldi::BaseFloat>(
          py::arg("must_contain_nonsilence") = true,
          py::arg("min_trailing_silence") = 1.0,
          py::arg("max_relative_cost") =
              std::numeric_limits<kaldi::BaseFloat>::infinity(),
          py::arg("min_utterance_length") = 0.0)
      .field("must_contain_nonsilence", &Rule::must_contain_nonsilence)
      .field("min_trailing_silence", &Rule::min_trailing_silence)
      .field("max_relative_cost", &Rule::max_relative_cost)
      .field("min_utterance_length", &Rule::min_utterance_length);

  using Config = kaldi::OnlineEndpointConfig;
  // The five rules are alternatives: the utterance ends as soon as one of them fires.
  // silence_phones is a single colon-separated string, not a Python list.
  zemba::OptionsBinder<Config>(m, "OnlineEndpointConfig")
      .init()
      .field("silence_phones", &Config::silence_phones,
             "e.g. 1:2:3:4, colon separated list of phones that we consider "
             "as silence for purposes of endpointing.")
      .field("rule1", &Config::rule1,
             "rule1 times out after 5 seconds of silence, even if we decoded "
             "nothing.")
      .field("rule2", &Config::rule2,
             "rule2 times out after 0.5 seconds of silence if we reached the "
             "final-state with good probability (relative_cost < 2.0) after "
             "decoding something.")
      .field("rule3", &Config::rule3,
             "rule3 times out after 1.0 seconds of silence if we reached the "
             "final-state with OK probability (relative_cost < 8.0) after "
             "decoding something")
      .field("rule4", &Config::rule4,
             "rule4 times out after 2.0 seconds of silence after decoding "
             "something, even if we did not reach a final-state at all.")
      .field("rule5", &Config::rule5,
             "rule5 times out after the utterance is 20 seconds long, "
             "regardless of anything else.");
}
