// Runs copies of a task object on several threads and waits for them.
#ifndef KALDI_UTIL_KALDI_THREAD_H_
#define KALDI_UTIL_KALDI_THREAD_H_

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

// Base of the task classes given to MultiThreader: each copy learns its
// thread index and the number of threads before its operator() runs, and
// typically works on the share `thread_id_` of `num_threads_`.
class MultiThreadable {
 public:
  virtual ~MultiThreadable() {}
  int32 thread_id_ = 0;
  int32 num_threads_ = 1;
};

// Makes max(1, num_threads) copies of `c_in` and runs operator() of each on
// its own thread (on the calling thread when num_threads is 0), then joins
// them all before the constructor returns. An error raised by a copy is
// raised again in the calling thread once every thread has finished.
// The copies live until the MultiThreader is destroyed, so that their
// destructors can hand results back.
template <class C>
class MultiThreader {
 public:
  MultiThreader(int32 num_threads, const C &c_in)
      : cvec_(std::max<int32>(1, num_threads), c_in) {
    int32 n = static_cast<int32>(cvec_.size());
    std::vector<std::exception_ptr> errors(n);
    for (int32 i = 0; i < n; i++) {
      cvec_[i].thread_id_ = i;
      cvec_[i].num_threads_ = n;
    }
    auto run = [this, &errors](int32 i) {
      try {
        (cvec_[i])();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    };
    if (num_threads <= 1) {
      run(0);
    } else {
      std::vector<std::thread> threads;
      threads.reserve(n);
      for (int32 i = 0; i < n; i++) {
        try {
          threads.emplace_back(run, i);
        } catch (...) {  // no more threads to be had: run it here
          run(i);
        }
      }
      for (auto &t : threads) t.join();
    }
    for (auto &e : errors)
      if (e) std::rethrow_exception(e);
  }

  std::vector<C> &Tasks() { return cvec_; }

 private:
  std::vector<C> cvec_;
};

}  // namespace kaldi

#endif  // KALDI_UTIL_KALDI_THREAD_H_
