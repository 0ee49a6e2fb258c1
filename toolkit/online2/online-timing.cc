#include "online2/online-timing.h"

#include "base/kaldi-utils.h"

namespace kaldi {

OnlineTimingStats::OnlineTimingStats()
    : num_utts_(0),
      total_audio_(0.0),
      total_time_taken_(0.0),
      total_time_waited_(0.0),
      max_delay_(0.0) {}

void OnlineTimingStats::Print(bool online) {
  if (!online) {
    // Each utterance was decoded in one chunk after a simulated wait for
    // its whole audio; that wait is not part of an offline figure.
    double taken = total_time_taken_ - total_time_waited_;
    KALDI_LOG << "Timing stats: real-time factor for offline decoding was "
              << taken / total_audio_ << " = " << taken << " seconds "
              << " / " << total_audio_ << " seconds.";
    return;
  }
  double real_time_factor = total_time_taken_ / total_audio_;
  double average_wait = (total_time_taken_ - total_audio_) / num_utts_;
  double idle_percent = 100.0 * total_time_waited_ / total_audio_;
  KALDI_LOG << "Timing stats: real-time factor was " << real_time_factor
            << " (note: this cannot be less than one.)";
  KALDI_LOG << "Average delay was " << average_wait << " seconds.";
  // With SleepUntil nothing is waited: the line would always say zero.
  if (idle_percent != 0.0)
    KALDI_LOG << "Percentage of time spent idling was " << idle_percent;
  KALDI_LOG << "Longest delay was " << max_delay_ << " seconds for utterance "
            << '\'' << max_delay_utt_ << '\'';
}

OnlineTimer::OnlineTimer(const std::string &utterance_id)
    : utterance_id_(utterance_id), waited_(0.0), utterance_length_(0.0) {}

void OnlineTimer::WaitUntil(double cur_utterance_length) {
  // The audio up to cur_utterance_length would have arrived by now in real
  // time; what the processing and earlier waits have not used up is waited.
  double to_wait = cur_utterance_length - (timer_.Elapsed() + waited_);
  if (to_wait > 0.0) waited_ += to_wait;
  utterance_length_ = cur_utterance_length;
}

void OnlineTimer::SleepUntil(double cur_utterance_length) {
  KALDI_ASSERT(waited_ == 0 && "Do not mix SleepUntil with WaitUntil.");
  double to_wait = cur_utterance_length - timer_.Elapsed();
  if (to_wait > 0.0) Sleep(to_wait);
  utterance_length_ = cur_utterance_length;
}

double OnlineTimer::Elapsed() { return timer_.Elapsed() + waited_; }

void OnlineTimer::OutputStats(OnlineTimingStats *stats) {
  double processing_time = timer_.Elapsed() + waited_;
  double wait_time = processing_time - utterance_length_;
  // Clocks may step backwards: a warning, not an error.
  if (wait_time < 0.0)
    KALDI_WARN << "Negative wait time " << wait_time << " does not make sense.";
  KALDI_VLOG(2) << "Latency " << wait_time << " seconds out of "
                << utterance_length_ << ", for utterance " << utterance_id_;
  stats->num_utts_++;
  stats->total_audio_ += utterance_length_;
  stats->total_time_taken_ += processing_time;
  stats->total_time_waited_ += waited_;
  if (wait_time > stats->max_delay_) {
    stats->max_delay_ = wait_time;
    stats->max_delay_utt_ = utterance_id_;
  }
}

}  // namespace kaldi
