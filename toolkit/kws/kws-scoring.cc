/*
 * Scores keyword-search output against reference occurrences. KwsTermsAligner pairs each
 * hypothesis with at most one free reference and appends the references left over, giving a
 * KwsAlignment that can be written as CSV or passed to TwvMetrics. TwvMetrics only adds up counts
 * per keyword as events arrive, both at the decision threshold and at each swept threshold. The
 * measures are computed from those counts on request, so all alignments must be added first, and
 * Reset starts a new tally.
 */
#include "kws/kws-scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kaldi {

namespace {

// The frame of `value` as an int, truncated toward zero; refuses values
// outside int (and NaN).
int FrameOf(double value, const char *what) {
  // Written as a negated range test because NaN fails both comparisons and is thus refused too;
  // converting such values to int would be undefined.
  if (!(value >= -2147483648.0 && value < 2147483648.0))
    KALDI_ERR << "KwsTerm: the " << what << " " << value
              << " is outside the range of int";
  return static_cast<int>(value);
}

// Every target falls in exactly one of three counts, so nof_targets = nof_corr + nof_misses +
// nof_unseen. A miss here was paired but scored below the decision threshold, while an unseen
// target had no hypothesis at all. nof_fa and nof_corr_ndet count unpaired hypotheses and stay
// outside that sum.
struct KwScoreStats {
  int32 nof_corr = 0;
  int32 nof_fa = 0;
  int32 nof_misses = 0;
  int32 nof_corr_ndet = 0;
  int32 nof_unseen = 0;
  int32 nof_targets = 0;
};

// Counts of the hypotheses accepted at one swept threshold. Misses need no field, since they
// follow from nof_targets.
struct ThrSweepStats {
  int32 nof_corr = 0;
  int32 nof_fa = 0;
};

}  // namespace

// Numbers after the fourth are ignored. The score is stored without the range check that the three
// integer fields get.
KwsTerm::KwsTerm(const std::string &kw_id, const std::vector<double> &vec)
    : KwsTerm() {
  if (vec.size() < 4)
    KALDI_ERR << "KwsTerm: " << vec.size()
              << " numbers given; it takes four (utterance, start, end, "
              << "score)";
  set_kw_id(kw_id);
  set_utt_id(FrameOf(vec[0], "utterance id"));
  set_start_time(FrameOf(vec[1], "start time"));
  set_end_time(FrameOf(vec[2], "end time"));
  set_score(vec[3]);
}

void KwsTermsAlignerOptions::Register(OptionsItf *opts) {
  opts->Register("max_distance", &max_distance,
                 "Largest distance between the centres of a reference and "
                 "a hypothesis that may match");
}

KwsTermsAligner::KwsTermsAligner(const KwsTermsAlignerOptions &opts)
    : opts_(opts), nof_refs_(0), nof_hyps_(0) {}

// Symmetric in its arguments, so FindBestRefIndex may pass the hypothesis first. The sum is taken
// in 64 bits, and the integer division drops half frames: a term from 10 to 15 has its centre at
// 12.
bool KwsTermsAligner::Matches(const KwsTerm &ref, const KwsTerm &hyp) const {
  if (ref.kw_id() != hyp.kw_id() || ref.utt_id() != hyp.utt_id()) return false;
  // The centres, in whole frames.
  float center_ref = static_cast<float>(
      (static_cast<int64>(ref.start_time()) + ref.end_time()) / 2);
  float center_hyp = static_cast<float>(
      (static_cast<int64>(hyp.start_time()) + hyp.end_time()) / 2);
  return std::fabs(center_ref - center_hyp) <= opts_.max_distance;
}

// Greedy, in the stored order of the hypotheses: an earlier one keeps the reference it takes even
// if a later one would overlap it more. The output has one entry per hypothesis, then one per
// unused reference.
KwsAlignment KwsTermsAligner::AlignTerms() {
  KwsAlignment alignment;
  // Frees all references again, so a repeated call does not see those taken by the previous one.
  used_ref_terms_.clear();
  for (const KwsTerm &hyp : hyps_) {
    AlignedTermsPair pair;
    pair.hyp = hyp;
    // Stays at minus infinity when no reference is found, in which case pair.ref also keeps its
    // default state.
    pair.aligner_score = -std::numeric_limits<float>::infinity();
    int ref_idx = FindBestRefIndex(hyp);
    if (ref_idx >= 0) {
      pair.ref = refs_[hyp.utt_id()][hyp.kw_id()][ref_idx];
      used_ref_terms_[hyp.utt_id()][hyp.kw_id()][ref_idx] = true;
      pair.aligner_score = AlignerScore(pair.ref, pair.hyp);
    }
    alignment.Add(pair);
  }
  KALDI_LOG << "Alignment size before adding unseen: " << alignment.size();
  FillUnmatchedRefs(&alignment);
  KALDI_LOG << "Alignment size after  adding unseen: " << alignment.size();
  return alignment;
}

// Must run after all hypotheses have been aligned, since it takes any reference not yet marked as
// used to be missed.
void KwsTermsAligner::FillUnmatchedRefs(KwsAlignment *ali) {
  for (auto &utt : refs_) {
    for (auto &kw : utt.second) {
      TermUseMap &used = used_ref_terms_[utt.first][kw.first];
      for (size_t idx = 0; idx < kw.second.size(); idx++) {
        if (!used[idx]) {
          AlignedTermsPair missed;
          missed.aligner_score = -std::numeric_limits<float>::infinity();
          missed.ref = kw.second[idx];
          ali->Add(missed);
        }
      }
    }
  }
}

// Returns an index into the references of the same utterance and keyword, or -1 if none is both
// matching and free. It does not mark the result as used; AlignTerms does that.
int KwsTermsAligner::FindBestRefIndex(const KwsTerm &term) {
  auto utt = refs_.find(term.utt_id());
  if (utt == refs_.end()) return -1;
  auto kw = utt->second.find(term.kw_id());
  if (kw == utt->second.end()) return -1;
  const TermArray &refs = kw->second;
  TermUseMap &used = used_ref_terms_[term.utt_id()][term.kw_id()];
  int best_ref_idx = -1;
  float best_ref_score = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < refs.size(); i++) {
    if (!Matches(term, refs[i])) continue;
    float score = AlignerScore(refs[i], term);
    // The strict comparison keeps the first of equally good references. A negative score still
    // beats the initial minus infinity, so a reference within max_distance can be chosen without
    // any overlap.
    if (score > best_ref_score && !used[i]) {
      best_ref_idx = static_cast<int>(i);
      best_ref_score = score;
    }
  }
  return best_ref_idx;
}

// Overlap divided by the total extent of both terms. Spans 10-20 and 15-25 give 5 / 15 = 0.33,
// identical spans of non-zero length give 1, and the disjoint spans 10-20 and 30-40 give -10 / 30
// = -0.33, so nearer terms rank higher even when they do not touch.
float KwsTermsAligner::AlignerScore(const KwsTerm &ref, const KwsTerm &hyp) {
  float overlap = std::min(ref.end_time(), hyp.end_time()) -
                  std::max(ref.start_time(), hyp.start_time());
  float join = std::max(ref.end_time(), hyp.end_time()) -
               std::min(ref.start_time(), hyp.start_time());
  return overlap / join;
}

// Each row fills the header's twelve columns: language is left empty, channel is always 1, and a
// missing side writes empty fields so that later columns stay in place. Times are divided by
// frames_per_sec, so frame 300 at 100 frames per second becomes 3. The decisions use a fixed 0.5,
// independent of the threshold given to TwvMetrics.
void KwsAlignment::WriteCsv(std::iostream &os, const float frames_per_sec) {
  os << "language,file,channel,termid,term,ref_bt,ref_et,"
     << "sys_bt,sys_et,sys_score,sys_decision,alignment\n";
  for (const AlignedTermsPair &p : alignment_) {
    int file = p.ref.valid() ? p.ref.utt_id() : p.hyp.utt_id();
    std::string termid = p.ref.valid() ? p.ref.kw_id() : p.hyp.kw_id();
    os << "," << file << "," << 1 << "," << termid << "," << termid << ",";
    if (p.ref.valid())
      os << p.ref.start_time() / frames_per_sec << ","
         << p.ref.end_time() / frames_per_sec << ",";
    else
      os << ",,";
    if (p.hyp.valid())
      os << p.hyp.start_time() / frames_per_sec << ","
         << p.hyp.end_time() / frames_per_sec << "," << p.hyp.score() << ","
         << (p.hyp.score() >= 0.5 ? "YES" : "NO") << ",";
    else
      os << ",,,,";
    // A paired hypothesis below 0.5 is labelled MISS, just like a reference with no hypothesis; an
    // unpaired one below 0.5 is a correct rejection.
    if (p.ref.valid() && p.hyp.valid())
      os << (p.hyp.score() >= 0.5 ? "CORR" : "MISS");
    else if (p.ref.valid())
      os << "MISS";
    else if (p.hyp.valid())
      os << (p.hyp.score() >= 0.5 ? "FA" : "CORR!DET");
    os << std::endl;
  }
}

TwvMetricsOptions::TwvMetricsOptions()
    : cost_fa(0.1f),
      value_corr(1.0f),
      prior_probability(1e-4f),
      score_threshold(0.5f),
      sweep_step(0.05f),
      audio_duration(0.0f) {}

void TwvMetricsOptions::Register(OptionsItf *opts) {
  opts->Register("cost-fa", &cost_fa, "The cost of a false alarm");
  opts->Register("value-corr", &value_corr, "The value of a correct detection");
  opts->Register("prior-kw-probability", &prior_probability,
                 "The prior probability of a keyword");
  opts->Register("score-threshold", &score_threshold,
                 "The decision threshold of the actual TWV");
  opts->Register("sweep-step", &sweep_step,
                 "The step of the thresholds swept for the oracle measures");
}

// All that TwvMetrics accumulates, kept in one object so that Reset can discard it whole while the
// thresholds and options stay.
class TwvMetricsStats {
 public:
  KwScoreStats global_keyword_stats;
  std::unordered_map<std::string, KwScoreStats> keyword_stats;
  // Per keyword, the counts at each swept threshold (empty until used).
  std::unordered_map<std::string, std::vector<ThrSweepStats>> sweep;
};

// A sweep step of zero or less leaves thresholds_ empty; Atwv and Stwv still work then, but the
// assertions in GetOracleMeasures fail.
TwvMetrics::TwvMetrics(const TwvMetricsOptions &opts)
    : audio_duration_(opts.audio_duration),
      atwv_decision_threshold_(opts.score_threshold),
      beta_(opts.beta()),
      stats_(new TwvMetricsStats()) {
  if (opts.sweep_step > 0.0) {
    // The thresholds 0, step, 2 step, ... up to 1, summed in single
    // precision; refused if a sum stops growing before 1.
    size_t count = 0;
    // This dry run proves that the filling loop below ends, and gives the size to reserve. A step
    // of 0.25 yields five thresholds: 0, 0.25, 0.5, 0.75 and 1.
    for (float i = 0.0; i <= 1; count++) {
      float next = i + opts.sweep_step;
      if (next == i)
        KALDI_ERR << "TwvMetrics: sweep_step " << opts.sweep_step
                  << " is too small to advance beyond " << i;
      i = next;
    }
    thresholds_.reserve(count);
    for (float i = 0.0; i <= 1; i += opts.sweep_step) thresholds_.push_back(i);
  }
}

TwvMetrics::~TwvMetrics() {}

void TwvMetrics::AddEvent(const KwsTerm &ref, const KwsTerm &hyp,
                          float ali_score) {
  if (ref.valid() && hyp.valid())
    RefAndHypSeen(hyp.kw_id(), hyp.score());
  else if (hyp.valid())
    OnlyHypSeen(hyp.kw_id(), hyp.score());
  else if (ref.valid())
    OnlyRefSeen(ref.kw_id(), ref.score());
  else
    KALDI_ASSERT(ref.valid() || hyp.valid());
}

// The sweep counts do not depend on the decision threshold. With thresholds 0, 0.25, 0.5, 0.75 and
// 1, a score of 0.6 raises nof_corr at the first three.
void TwvMetrics::RefAndHypSeen(const std::string &kw_id, float score) {
  std::vector<ThrSweepStats> &sweep = stats_->sweep[kw_id];
  // Creates zeroed counts on the keyword's first event and changes nothing later, as the
  // thresholds are fixed at construction.
  sweep.resize(thresholds_.size());
  for (size_t i = 0; i < thresholds_.size(); i++)
    if (score >= thresholds_[i]) sweep[i].nof_corr++;
  KwScoreStats &kw = stats_->keyword_stats[kw_id];
  if (score >= atwv_decision_threshold_) {
    stats_->global_keyword_stats.nof_corr++;
    kw.nof_corr++;
  } else {
    stats_->global_keyword_stats.nof_misses++;
    kw.nof_misses++;
  }
  stats_->global_keyword_stats.nof_targets++;
  kw.nof_targets++;
}

// Leaves nof_targets alone, so a keyword that gets only such events is skipped by all the
// measures.
void TwvMetrics::OnlyHypSeen(const std::string &kw_id, float score) {
  std::vector<ThrSweepStats> &sweep = stats_->sweep[kw_id];
  sweep.resize(thresholds_.size());
  for (size_t i = 0; i < thresholds_.size(); i++)
    if (score >= thresholds_[i]) sweep[i].nof_fa++;
  KwScoreStats &kw = stats_->keyword_stats[kw_id];
  if (score >= atwv_decision_threshold_) {
    stats_->global_keyword_stats.nof_fa++;
    kw.nof_fa++;
  } else {
    stats_->global_keyword_stats.nof_corr_ndet++;
    kw.nof_corr_ndet++;
  }
}

// Adds no sweep entry, since an undetected reference is accepted at no threshold;
// GetOracleMeasures reads the absent entry as zeros.
void TwvMetrics::OnlyRefSeen(const std::string &kw_id, float score) {
  KwScoreStats &kw = stats_->keyword_stats[kw_id];
  stats_->global_keyword_stats.nof_targets++;
  kw.nof_targets++;
  stats_->global_keyword_stats.nof_unseen++;
  kw.nof_unseen++;
}

// Adds to the existing counts, so several alignments can be pooled into one result.
void TwvMetrics::AddAlignment(const KwsAlignment &ali) {
  int k = 0;
  for (const AlignedTermsPair &p : ali) {
    AddEvent(p.ref, p.hyp, p.aligner_score);
    ++k;
  }
  KALDI_VLOG(4) << "Processed " << k << " alignment entries";
}

void TwvMetrics::Reset() { stats_.reset(new TwvMetricsStats()); }

// Treats each unit of audio_duration_ as one trial and takes out those holding targets: 2 false
// alarms and 10 targets in a duration of 3600 give 2 / 3590. With no false alarms the rate is 0
// whatever the duration, so an unset duration only matters once there is one.
float TwvMetrics::PFalseAlarm(const std::string &kw_id, float nof_fa,
                              float nof_targets) const {
  float non_targets = audio_duration_ - nof_targets;
  if (non_targets > 0) return nof_fa / non_targets;
  if (nof_fa > 0)
    KALDI_ERR << "TwvMetrics: keyword " << kw_id << " has " << nof_fa
              << " false alarms and " << nof_targets
              << " targets in audio of duration " << audio_duration_
              << "; the duration must exceed the number of targets";
  return 0.0;
}

// Averages over keywords, not occurrences, so a rare keyword weighs as much as a frequent one.
// Keywords without targets have no miss rate and are left out; if none remain the result is 0.
float TwvMetrics::Atwv() {
  int32 nof_kw = 0;
  float atwv = 0;
  for (const auto &entry : stats_->keyword_stats) {
    const KwScoreStats &kw = entry.second;
    if (kw.nof_targets == 0) continue;
    float nof_targets = static_cast<float>(kw.nof_targets);
    float pmiss = 1 - kw.nof_corr / nof_targets;
    float pfa = PFalseAlarm(entry.first, kw.nof_fa, nof_targets);
    // With 3 of 4 targets correct, beta_ at 1000 and pfa at 0.0001, this is 1 - 0.25 - 0.1 = 0.65.
    float twv = 1 - pmiss - beta_ * pfa;
    // Updates the mean in place: after a first value of 0.5, a second of 1 gives 0.5 * 1 / 2 + 1 /
    // 2 = 0.75.
    atwv = atwv * (nof_kw) / (nof_kw + 1.0) + twv / (nof_kw + 1.0);
    nof_kw++;
  }
  return atwv;
}

// Averages the share of targets that were paired at all, ignoring scores and false alarms. A
// keyword with 4 targets, 1 of them unseen, gives 0.75 even if the other three scored below the
// decision threshold.
float TwvMetrics::Stwv() {
  int32 nof_kw = 0;
  float stwv = 0;
  for (const auto &entry : stats_->keyword_stats) {
    const KwScoreStats &kw = entry.second;
    if (kw.nof_targets == 0) continue;
    float nof_targets = static_cast<float>(kw.nof_targets);
    float recall = 1 - kw.nof_unseen / nof_targets;
    stwv = stwv * (nof_kw) / (nof_kw + 1.0) + recall / (nof_kw + 1.0);
    nof_kw++;
  }
  return stwv;
}

// The MTWV uses one threshold for all keywords, the one with the best mean, whereas the OTWV
// averages each keyword's own best value. If no keyword has targets, the outputs are 0 at
// threshold 0.
void TwvMetrics::GetOracleMeasures(float *final_mtwv,
                                   float *final_mtwv_threshold,
                                   float *final_otwv) {
  int32 nof_kw = 0;
  float otwv = 0;
  std::vector<double> mtwv_sweep(thresholds_.size(), 0.0);
  for (const auto &entry : stats_->keyword_stats) {
    const KwScoreStats &kw = entry.second;
    if (kw.nof_targets == 0) continue;
    auto found = stats_->sweep.find(entry.first);
    // Null for a keyword whose references were never paired and which had no false alarms.
    const std::vector<ThrSweepStats> *sweep =
        found == stats_->sweep.end() ? nullptr : &found->second;
    float local_otwv = -9999;
    float local_otwv_threshold = -1.0;
    for (size_t i = 0; i < thresholds_.size(); i++) {
      float nof_targets = static_cast<float>(kw.nof_targets);
      float nof_true = sweep != nullptr ? (*sweep)[i].nof_corr : 0;
      float nof_fa = sweep != nullptr ? (*sweep)[i].nof_fa : 0;
      float pmiss = 1 - nof_true / nof_targets;
      float pfa = PFalseAlarm(entry.first, nof_fa, nof_targets);
      float twv = 1 - pmiss - beta_ * pfa;
      // Among equal values the lowest threshold is kept, as the sweep runs upwards.
      if (twv > local_otwv) {
        local_otwv = twv;
        local_otwv_threshold = thresholds_[i];
      }
      // Each threshold keeps its own running mean; nof_kw must not change until the loop ends, so
      // that all of them weight this keyword alike.
      mtwv_sweep[i] =
          twv / (nof_kw + 1.0) + mtwv_sweep[i] * (nof_kw) / (nof_kw + 1.0);
    }
    KALDI_ASSERT(local_otwv_threshold >= 0);
    otwv = otwv * (nof_kw) / (nof_kw + 1.0) + local_otwv / (nof_kw + 1.0);
    nof_kw++;
  }
  float mtwv = -9999;
  float mtwv_threshold = -1;
  for (size_t i = 0; i < thresholds_.size(); i++) {
    if (mtwv_sweep[i] > mtwv) {
      mtwv = mtwv_sweep[i];
      mtwv_threshold = thresholds_[i];
    }
  }
  // Fails when there are no thresholds, which the per-keyword assertion cannot detect if no
  // keyword has targets.
  KALDI_ASSERT(mtwv_threshold >= 0);
  *final_mtwv = mtwv;
  *final_mtwv_threshold = mtwv_threshold;
  *final_otwv = otwv;
}

}  // namespace kaldi
