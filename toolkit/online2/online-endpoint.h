// End-of-utterance detection for streaming decoding: five rules over the
// length of the utterance, the trailing silence in the decoder's best path
// and the relative cost of its best final state.
#ifndef KALDI_ONLINE2_ONLINE_ENDPOINT_H_
#define KALDI_ONLINE2_ONLINE_ENDPOINT_H_

#include <limits>
#include <string>

#include "base/kaldi-common.h"
#include "decoder/lattice-faster-online-decoder.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"

namespace kaldi {

// One rule: it fires once all its conditions hold.
struct OnlineEndpointRule {
  bool must_contain_nonsilence;    // Something but silence was decoded.
  BaseFloat min_trailing_silence;  // Seconds of silence at the end, at least.
  BaseFloat max_relative_cost;     // Final-state relative cost, at most
                                   // (infinity: no condition).
  BaseFloat min_utterance_length;  // Seconds decoded, at least.

  OnlineEndpointRule(
      bool must_contain_nonsilence = true, BaseFloat min_trailing_silence = 1.0,
      BaseFloat max_relative_cost = std::numeric_limits<BaseFloat>::infinity(),
      BaseFloat min_utterance_length = 0.0)
      : must_contain_nonsilence(must_contain_nonsilence),
        min_trailing_silence(min_trailing_silence),
        max_relative_cost(max_relative_cost),
        min_utterance_length(min_utterance_length) {}

  // Registers the four fields under "<rule_name>.<field>" names.
  void Register(OptionsItf *opts, const std::string &rule_name);
};

struct OnlineEndpointConfig {
  std::string silence_phones;  // Colon-separated silence phones.
  OnlineEndpointRule rule1;    // 5 s of silence, even with nothing decoded.
  OnlineEndpointRule rule2;    // 0.5 s of silence at a good final state.
  OnlineEndpointRule rule3;    // 1 s of silence at an acceptable final state.
  OnlineEndpointRule rule4;    // 2 s of silence after decoding something.
  OnlineEndpointRule rule5;    // 20 s of utterance, whatever else holds.

  OnlineEndpointConfig()
      : rule1(false, 5.0, std::numeric_limits<BaseFloat>::infinity(), 0.0),
        rule2(true, 0.5, 2.0, 0.0),
        rule3(true, 1.0, 8.0, 0.0),
        rule4(true, 2.0, std::numeric_limits<BaseFloat>::infinity(), 0.0),
        rule5(false, 0.0, std::numeric_limits<BaseFloat>::infinity(), 20.0) {}

  // Registers "endpoint.silence-phones" and "endpoint.ruleN.<field>".
  void Register(OptionsItf *opts);
};

// True if a rule of `config` fires for an utterance of num_frames_decoded
// frames whose last trailing_silence_frames are silence (at most
// num_frames_decoded), frames being frame_shift_in_seconds long.
bool EndpointDetected(const OnlineEndpointConfig &config,
                      int32 num_frames_decoded, int32 trailing_silence_frames,
                      BaseFloat frame_shift_in_seconds,
                      BaseFloat final_relative_cost);

// The number of frames at the end of the decoder's best path (final
// weights not used) whose phones are among silence_phones_str, a
// colon-separated list that must be non-empty, without duplicates.
template <typename DEC>
int32 TrailingSilenceLength(const TransitionInformation &tmodel,
                            const std::string &silence_phones_str,
                            const DEC &decoder);

// EndpointDetected over the decoder's state: false while nothing is decoded.
template <typename DEC>
bool EndpointDetected(const OnlineEndpointConfig &config,
                      const TransitionInformation &tmodel,
                      BaseFloat frame_shift_in_seconds, const DEC &decoder);

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_ENDPOINT_H_
