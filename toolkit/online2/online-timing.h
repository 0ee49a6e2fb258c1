// Timing of online decoding against real time: OnlineTimer times one
// utterance, really sleeping (SleepUntil) or only counting the time it would
// have slept (WaitUntil) until each chunk of audio would have arrived, and
// OnlineTimingStats accumulates the timers of many utterances and logs the
// average real-time factor and delay.
#ifndef KALDI_ONLINE2_ONLINE_TIMING_H_
#define KALDI_ONLINE2_ONLINE_TIMING_H_

#include <string>

#include "base/kaldi-common.h"
#include "base/timer.h"

namespace kaldi {

class OnlineTimer;

class OnlineTimingStats {
 public:
  OnlineTimingStats();
  // Logs the real-time factor, average and longest delay (and the share of
  // time spent idling when the timers used WaitUntil). With online false the
  // setup decoded each utterance in one chunk: the simulated wait is taken
  // off before the offline real-time factor is logged.
  void Print(bool online = true);

 protected:
  friend class OnlineTimer;
  int32 num_utts_;
  // All times in seconds.
  double total_audio_;        // length of the audio of every utterance
  double total_time_taken_;   // time spent processing it
  double total_time_waited_;  // simulated wait (zero with SleepUntil)
  double max_delay_;          // longest delay at an utterance's end
  std::string max_delay_utt_;
};

class OnlineTimer {
 public:
  // Starts the timer of the utterance utterance_id.
  explicit OnlineTimer(const std::string &utterance_id);

  // Sleeps until cur_utterance_length seconds after construction, or
  // returns at once when that time has passed. Must not follow WaitUntil.
  void SleepUntil(double cur_utterance_length);

  // Counts as waited the time SleepUntil would have slept, without sleeping.
  void WaitUntil(double cur_utterance_length);

  // Adds this utterance's figures to stats; called after decoding.
  void OutputStats(OnlineTimingStats *stats);

  // Simulated time since construction: the real time plus the time waited.
  double Elapsed();

 private:
  std::string utterance_id_;
  Timer timer_;
  double waited_;            // seconds
  double utterance_length_;  // seconds
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_TIMING_H_
