// Wall-clock timer.
#ifndef KALDI_BASE_TIMER_H_
#define KALDI_BASE_TIMER_H_

#include <chrono>

namespace kaldi {

class Timer {
 public:
  Timer() { Reset(); }
  void Reset() { start_ = std::chrono::steady_clock::now(); }
  // Seconds since construction or the last Reset().
  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kaldi

#endif  // KALDI_BASE_TIMER_H_
