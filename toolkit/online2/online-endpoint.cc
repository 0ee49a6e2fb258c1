/*
 * Decides whether an utterance has ended. Options are registered through a chain of prefixing
 * objects, so each rule's fields land in the caller's parser under dotted names. At run time the
 * templated EndpointDetected takes frame counts and the final-state cost from a decoder, and calls
 * TrailingSilenceLength to walk its best path backwards. It hands these to the plain overload,
 * which converts frames to seconds and tries the rules in turn. Nothing is kept between calls, so
 * each call judges the decoder as it stands.
 */
#include "online2/online-endpoint.h"

#include <algorithm>
#include <vector>

#include "decoder/lattice-incremental-online-decoder.h"
#include "util/const-integer-set.h"
#include "util/parse-options.h"
#include "util/stl-utils.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {
// Registers the options of another record under "<prefix>.<name>".
class PrefixOptions : public OptionsItf {
 public:
  // Keeps the bare pointer, so other must outlive this object. The ptr arguments pass straight
  // through, so parsed values land in the caller's fields and this object is needed only while
  // registering.
  PrefixOptions(const std::string &prefix, OptionsItf *other)
      : prefix_(prefix), other_(other) {}
  void Register(const std::string &name, bool *ptr,
                const std::string &doc) override {
    other_->Register(prefix_ + "." + name, ptr, doc);
  }
  void Register(const std::string &name, int32 *ptr,
                const std::string &doc) override {
    other_->Register(prefix_ + "." + name, ptr, doc);
  }
  void Register(const std::string &name, uint32 *ptr,
                const std::string &doc) override {
    other_->Register(prefix_ + "." + name, ptr, doc);
  }
  void Register(const std::string &name, float *ptr,
                const std::string &doc) override {
    other_->Register(prefix_ + "." + name, ptr, doc);
  }
  void Register(const std::string &name, double *ptr,
                const std::string &doc) override {
    other_->Register(prefix_ + "." + name, ptr, doc);
  }
  void Register(const std::string &name, std::string *ptr,
                const std::string &doc) override {
    other_->Register(prefix_ + "." + name, ptr, doc);
  }

 private:
  std::string prefix_;
  OptionsItf *other_;
};

// All four conditions must hold, and the bounds are inclusive. With a cost of 1.5, 3.0 s decoded
// and 0.6 s of silence, the default rule2 fires, since 0.6 >= 0.5 and 1.5 <= 2.0. An infinite cost
// still passes a rule whose limit is infinity.
bool RuleActivated(const OnlineEndpointRule &rule, BaseFloat trailing_silence,
                   BaseFloat relative_cost, BaseFloat utterance_length) {
  // Both lengths are frame counts times the same shift, so they are equal exactly when every
  // decoded frame is trailing silence.
  bool contains_nonsilence = utterance_length > trailing_silence;
  return (contains_nonsilence || !rule.must_contain_nonsilence) &&
         trailing_silence >= rule.min_trailing_silence &&
         relative_cost <= rule.max_relative_cost &&
         utterance_length >= rule.min_utterance_length;
}
}  // namespace

void OnlineEndpointRule::Register(OptionsItf *opts,
                                  const std::string &rule_name) {
  // When opts is itself a PrefixOptions the prefixes nest: this one turns "min-trailing-silence"
  // into "rule1.min-trailing-silence", and the outer one makes that
  // "endpoint.rule1.min-trailing-silence".
  PrefixOptions po(rule_name, opts);
  po.Register("must-contain-nonsilence", &must_contain_nonsilence,
              "If true, the rule fires only after something but silence "
              "was decoded.");
  po.Register("min-trailing-silence", &min_trailing_silence,
              "Seconds of trailing silence the rule needs.");
  po.Register("max-relative-cost", &max_relative_cost,
              "Largest relative cost of the best final state the rule "
              "accepts (infinity: any).");
  po.Register("min-utterance-length", &min_utterance_length,
              "Seconds of utterance the rule needs.");
}

void OnlineEndpointConfig::Register(OptionsItf *opts) {
  PrefixOptions po("endpoint", opts);
  po.Register("silence-phones", &silence_phones,
              "Colon-separated list of the phones counted as silence for "
              "endpointing.");
  rule1.Register(&po, "rule1");
  rule2.Register(&po, "rule2");
  rule3.Register(&po, "rule3");
  rule4.Register(&po, "rule4");
  rule5.Register(&po, "rule5");
}

bool EndpointDetected(const OnlineEndpointConfig &config,
                      int32 num_frames_decoded, int32 trailing_silence_frames,
                      BaseFloat frame_shift_in_seconds,
                      BaseFloat final_relative_cost) {
  // More silence than decoded frames means the caller's counts disagree, for instance because they
  // come from different moments, so this raises rather than judging the rules on them.
  if (num_frames_decoded < trailing_silence_frames)
    KALDI_ERR << "EndpointDetected: " << trailing_silence_frames
              << " frames of trailing silence in " << num_frames_decoded
              << " decoded frames.";
  BaseFloat utterance_length = num_frames_decoded * frame_shift_in_seconds,
            trailing_silence = trailing_silence_frames * frame_shift_in_seconds;
  const OnlineEndpointRule *rules[] = {&config.rule1, &config.rule2,
                                       &config.rule3, &config.rule4,
                                       &config.rule5};
  // The rules are alternatives: the first that fires settles the answer, and their order doesn't
  // change the result.
  for (const OnlineEndpointRule *rule : rules)
    if (RuleActivated(*rule, trailing_silence, final_relative_cost,
                      utterance_length))
      return true;
  return false;
}

// Counts back from the newest frame until a phone outside the silence set appears. The option
// string is parsed and checked on each call, before the decoder is looked at.
template <typename DEC>
int32 TrailingSilenceLength(const TransitionInformation &tmodel,
                            const std::string &silence_phones_str,
                            const DEC &decoder) {
  std::vector<int32> silence_phones;
  // With false, empty fields are not skipped, so a list such as "1::2" is rejected instead of
  // being read as 1 and 2.
  if (!SplitStringToIntegers(silence_phones_str, ":", false, &silence_phones))
    KALDI_ERR << "Bad --silence-phones option in endpointing config: "
              << silence_phones_str;
  // Sorting puts equal phones side by side for the duplicate check, so "3:1:2" is accepted and
  // "2:1:2" raises.
  std::sort(silence_phones.begin(), silence_phones.end());
  if (!IsSortedAndUniq(silence_phones))
    KALDI_ERR << "Duplicates in --silence-phones option in endpointing config";
  if (silence_phones.empty())
    KALDI_ERR << "Endpointing requires nonempty --endpoint.silence-phones "
                 "option";
  ConstIntegerSet<int32> silence_set(silence_phones);
  // Without a decoded frame there is no path to trace, so this must come before BestPathEnd.
  if (decoder.NumFramesDecoded() == 0) return 0;
  // False leaves final weights out, so the path ends in the best current state even if that state
  // isn't final; nullptr says the final cost isn't wanted.
  typename DEC::BestPathIterator iter = decoder.BestPathEnd(false, nullptr);
  int32 num_silence_frames = 0;
  while (!iter.Done()) {
    LatticeArc arc;
    iter = decoder.TraceBackBestPath(iter, &arc);
    // Arcs with input label 0 consume no frame, so they neither count nor end the run. Going back
    // over silence, label 0, silence and then a speech phone gives 2. If all phones are silence,
    // the loop ends at the start of the path.
    if (arc.ilabel != 0) {
      int32 phone = tmodel.TransitionIdToPhone(arc.ilabel);
      if (silence_set.count(phone) == 0) break;
      num_silence_frames++;
    }
  }
  return num_silence_frames;
}

// With no frames decoded it returns before the silence list is parsed, so a bad --silence-phones
// value raises only once decoding has begun.
template <typename DEC>
bool EndpointDetected(const OnlineEndpointConfig &config,
                      const TransitionInformation &tmodel,
                      BaseFloat frame_shift_in_seconds, const DEC &decoder) {
  if (decoder.NumFramesDecoded() == 0) return false;
  BaseFloat final_relative_cost = decoder.FinalRelativeCost();
  int32 num_frames_decoded = decoder.NumFramesDecoded(),
        trailing_silence_frames =
            TrailingSilenceLength(tmodel, config.silence_phones, decoder);
  return EndpointDetected(config, num_frames_decoded, trailing_silence_frames,
                          frame_shift_in_seconds, final_relative_cost);
}

// The template bodies live in this source file, so they are instantiated here for the decoders
// that use them; another decoder type needs its own pair or fails to link.
template int32 TrailingSilenceLength<LatticeFasterOnlineDecoder>(
    const TransitionInformation &, const std::string &,
    const LatticeFasterOnlineDecoder &);
template bool EndpointDetected<LatticeFasterOnlineDecoder>(
    const OnlineEndpointConfig &, const TransitionInformation &, BaseFloat,
    const LatticeFasterOnlineDecoder &);
template int32 TrailingSilenceLength<LatticeIncrementalOnlineDecoder>(
    const TransitionInformation &, const std::string &,
    const LatticeIncrementalOnlineDecoder &);
template bool EndpointDetected<LatticeIncrementalOnlineDecoder>(
    const OnlineEndpointConfig &, const TransitionInformation &, BaseFloat,
    const LatticeIncrementalOnlineDecoder &);

}  // namespace kaldi
