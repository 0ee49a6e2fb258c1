// A hand-over of minibatches between threads: one producer, any number of
// consumers, a bounded queue, and the first error any of them raises.
#ifndef KALDI_NNET2_MINIBATCH_QUEUE_H_
#define KALDI_NNET2_MINIBATCH_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "base/kaldi-common.h"

namespace kaldi {
namespace nnet2 {

template <class Item>
class MinibatchQueue {
 public:
  explicit MinibatchQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room and queues the item; false (item dropped) once the
  // queue has failed or been abandoned.
  bool Push(Item *item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock,
                   [this]() { return items_.size() < capacity_ || stopped(); });
    if (stopped()) return false;
    items_.emplace_back(std::move(*item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; false once the queue is empty and finished or
  // failed, or once it has been abandoned (what was queued before a failure
  // is still handed out).
  bool Pop(Item *item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock,
                    [this]() { return !items_.empty() || done_ || stopped(); });
    if (abandoned_ || items_.empty()) return false;
    *item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return true;
  }

  // No more items will come.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    not_empty_.notify_all();
  }

  // Keeps the first error and wakes every waiter: no more items are
  // queued or handed out.
  void Fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
    failed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // As Fail without an error: the other side stops.
  void Abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Whether Fail has been called.
  bool Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

  std::exception_ptr Error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  bool stopped() const { return failed_ || abandoned_; }

  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Item> items_;
  bool done_ = false, failed_ = false, abandoned_ = false;
  std::exception_ptr error_;
};

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_MINIBATCH_QUEUE_H_
