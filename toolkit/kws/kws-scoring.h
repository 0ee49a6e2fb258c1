// Scoring of keyword search: reference and hypothesised occurrences of
// keywords, their alignment, and the term-weighted values (actual, oracle
// and supremum) of the NIST evaluations.
#ifndef KALDI_KWS_KWS_SCORING_H_
#define KALDI_KWS_KWS_SCORING_H_

#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"

namespace kaldi {

// One occurrence of a keyword: utterance, keyword, frames and score.
class KwsTerm {
 public:
  KwsTerm() : utt_id_(0), kw_id_(""), start_time_(0), end_time_(0), score_(0) {}
  // From the keyword and (utterance, start, end, score); `vec` has at least
  // four numbers (later ones are ignored), the first three within the
  // range of int.
  KwsTerm(const std::string &kw_id, const std::vector<double> &vec);

  bool valid() const { return !kw_id_.empty(); }
  int utt_id() const { return utt_id_; }
  void set_utt_id(int utt_id) { utt_id_ = utt_id; }
  std::string kw_id() const { return kw_id_; }
  void set_kw_id(const std::string &kw_id) { kw_id_ = kw_id; }
  int start_time() const { return start_time_; }
  void set_start_time(int start_time) { start_time_ = start_time; }
  int end_time() const { return end_time_; }
  void set_end_time(int end_time) { end_time_ = end_time; }
  float score() const { return score_; }
  void set_score(float score) { score_ = score; }

 private:
  int utt_id_;
  std::string kw_id_;
  int start_time_;  // In frames.
  int end_time_;    // In frames.
  float score_;
};

enum DetectionDecision {
  kKwsFalseAlarm,      // Marked as a hit, wrongly.
  kKwsMiss,            // Not marked as a hit, wrongly.
  kKwsCorr,            // Marked as a hit, rightly.
  kKwsCorrUndetected,  // Not marked as a hit, rightly.
  kKwsUnseen           // A reference no hypothesis matched.
};

struct AlignedTermsPair {
  KwsTerm ref;
  KwsTerm hyp;
  float aligner_score = 0.0f;
};

// Pairs of a reference and a hypothesis (either may be invalid).
class KwsAlignment {
  friend class KwsTermsAligner;

 public:
  // Writes the alignment as the NIST CSV table, times in seconds.
  void WriteCsv(std::iostream &os, const float frames_per_sec);

  typedef std::vector<AlignedTermsPair> AlignedTerms;
  AlignedTerms::const_iterator begin() const { return alignment_.begin(); }
  AlignedTerms::const_iterator end() const { return alignment_.end(); }
  int size() const { return alignment_.size(); }

 private:
  AlignedTerms alignment_;
  void Add(const AlignedTermsPair &next) { alignment_.push_back(next); }
};

struct KwsTermsAlignerOptions {
  int max_distance;  // Largest distance in frames between the centres of a
                     // reference and a hypothesis that may match.
  KwsTermsAlignerOptions() : max_distance(50) {}
  void Register(OptionsItf *opts);
};

class KwsTermsAligner {
 public:
  explicit KwsTermsAligner(const KwsTermsAlignerOptions &opts);
  virtual ~KwsTermsAligner() {}

  void AddRef(const KwsTerm &ref) {
    refs_[ref.utt_id()][ref.kw_id()].push_back(ref);
    nof_refs_++;
  }
  void AddHyp(const KwsTerm &hyp) {
    hyps_.push_back(hyp);
    nof_hyps_++;
  }
  int nof_hyps() const { return nof_hyps_; }
  int nof_refs() const { return nof_refs_; }

  // Each hypothesis, in the order added, takes the unused reference of its
  // utterance and keyword within max_distance of the best aligner score;
  // then every reference left unused follows alone.
  KwsAlignment AlignTerms();
  // The overlap of the two spans over their union.
  virtual float AlignerScore(const KwsTerm &ref, const KwsTerm &hyp);

 private:
  typedef std::vector<KwsTerm> TermArray;
  typedef std::unordered_map<int, bool> TermUseMap;
  int FindBestRefIndex(const KwsTerm &term);
  bool Matches(const KwsTerm &ref, const KwsTerm &hyp) const;
  void FillUnmatchedRefs(KwsAlignment *ali);

  std::unordered_map<int, std::unordered_map<std::string, TermArray>> refs_;
  std::unordered_map<int, std::unordered_map<std::string, TermUseMap>>
      used_ref_terms_;
  std::list<KwsTerm> hyps_;
  KwsTermsAlignerOptions opts_;
  int nof_refs_;
  int nof_hyps_;
};

struct TwvMetricsOptions {
  float cost_fa;            // Cost of a false alarm.
  float value_corr;         // Value of a correct detection.
  float prior_probability;  // Prior probability of a keyword.
  float score_threshold;    // Decision threshold of the actual TWV.
  float sweep_step;         // Step of the thresholds swept for the oracle
                            // measures.
  float audio_duration;     // Duration of the audio, in the units of the
                            // number of trials (seconds in NIST's rules).
  TwvMetricsOptions();
  float beta() const {
    return (cost_fa / value_corr) * (1.0 / prior_probability - 1);
  }
  void Register(OptionsItf *opts);
};

class TwvMetricsStats;

// Accumulates aligned pairs and computes the term-weighted values. Where
// audio_duration does not exceed a keyword's number of targets, the
// probability of false alarm has no meaning: such a keyword with false
// alarms is refused, one without counts it as 0.
class TwvMetrics {
 public:
  // Refuses a positive sweep_step too small for the thresholds from 0 to 1
  // to advance in single precision.
  explicit TwvMetrics(const TwvMetricsOptions &opts);
  ~TwvMetrics();
  TwvMetrics(const TwvMetrics &) = delete;
  TwvMetrics &operator=(const TwvMetrics &) = delete;

  void AddAlignment(const KwsAlignment &ali);
  void Reset();
  // The actual TWV, averaged over the keywords with targets.
  float Atwv();
  // The supremum TWV (the recall of the hypotheses).
  float Stwv();
  // The maximum TWV over the swept thresholds, its threshold, and the
  // average over keywords of each one's best TWV.
  void GetOracleMeasures(float *final_mtwv, float *final_mtwv_threshold,
                         float *final_otwv);

 private:
  float PFalseAlarm(const std::string &kw_id, float nof_fa,
                    float nof_targets) const;
  void AddEvent(const KwsTerm &ref, const KwsTerm &hyp, float ali_score);
  void RefAndHypSeen(const std::string &kw_id, float score);
  void OnlyRefSeen(const std::string &kw_id, float score);
  void OnlyHypSeen(const std::string &kw_id, float score);

  float audio_duration_;
  float atwv_decision_threshold_;
  float beta_;
  std::vector<float> thresholds_;
  std::unique_ptr<TwvMetricsStats> stats_;
};

}  // namespace kaldi

#endif  // KALDI_KWS_KWS_SCORING_H_
