#include "nnet2/nnet-compute-discriminative-parallel.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kaldi {
namespace nnet2 {

namespace {

// A bounded queue of examples between the reading thread and the workers.
// Abort() releases every waiting thread at once; Finish() says that no
// more examples come.
class ExampleQueue {
 public:
  explicit ExampleQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was aborted (the example is dropped).
  bool Push(std::unique_ptr<DiscriminativeNnetExample> eg) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock,
                   [this] { return aborted_ || queue_.size() < capacity_; });
    if (aborted_) return false;
    queue_.push_back(std::move(eg));
    not_empty_.notify_one();
    return true;
  }

  // NULL when there are no more examples, or after Abort().
  std::unique_ptr<DiscriminativeNnetExample> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock,
                    [this] { return aborted_ || done_ || !queue_.empty(); });
    if (aborted_ || queue_.empty()) return nullptr;
    std::unique_ptr<DiscriminativeNnetExample> eg = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return eg;
  }

  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    not_empty_.notify_all();
  }

  void Abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<std::unique_ptr<DiscriminativeNnetExample> > queue_;
  bool done_ = false;
  bool aborted_ = false;
};

// The first error raised by any thread.
class FirstError {
 public:
  void Set(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = e;
  }
  std::exception_ptr Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace

void NnetDiscriminativeUpdateParallel(
    const AmNnet &am_nnet, const TransitionModel &tmodel,
    const NnetDiscriminativeUpdateOptions &opts, int32 num_threads,
    const std::function<bool(DiscriminativeNnetExample *)> &next,
    Nnet *nnet_to_update, NnetDiscriminativeStats *stats) {
  int32 n = std::max<int32>(1, num_threads);
  // Hogwild on the model's own network; otherwise each thread sums into a
  // zeroed copy of its own.
  bool separate = (nnet_to_update != &am_nnet.GetNnet());
  std::vector<std::unique_ptr<Nnet> > gradients(n);
  std::vector<Nnet *> targets(n, nnet_to_update);
  if (separate && nnet_to_update != NULL) {
    for (int32 i = 0; i < n; i++) {
      gradients[i].reset(new Nnet(*nnet_to_update));
      gradients[i]->SetZero(true);
      targets[i] = gradients[i].get();
    }
  }
  std::vector<NnetDiscriminativeStats> thread_stats(n);
  ExampleQueue queue(4);
  FirstError error;
  auto work = [&](int32 i) {
    try {
      while (std::unique_ptr<DiscriminativeNnetExample> eg = queue.Pop())
        NnetDiscriminativeUpdate(am_nnet, tmodel, opts, *eg, targets[i],
                                 &thread_stats[i]);
    } catch (...) {
      error.Set(std::current_exception());
      queue.Abort();
    }
  };
  std::vector<std::thread> threads;
  for (int32 i = 0; i < n; i++) {
    try {
      threads.emplace_back(work, i);
    } catch (...) {  // no more threads to be had: the others do the work
      if (i == 0) {
        error.Set(std::current_exception());
        queue.Abort();
      }
      break;
    }
  }
  try {
    if (!threads.empty()) {
      std::unique_ptr<DiscriminativeNnetExample> eg(
          new DiscriminativeNnetExample());
      while (next(eg.get())) {
        if (!queue.Push(std::move(eg))) break;
        eg.reset(new DiscriminativeNnetExample());
      }
    }
  } catch (...) {
    // The examples read so far are still trained on.
    error.Set(std::current_exception());
  }
  queue.Finish();
  for (std::thread &t : threads) t.join();
  for (int32 i = 0; i < n; i++) {
    if (gradients[i] != nullptr) nnet_to_update->AddNnet(1.0, *gradients[i]);
    stats->Add(thread_stats[i]);
  }
  if (std::exception_ptr e = error.Get()) std::rethrow_exception(e);
  stats->Print(opts.criterion);
}

void NnetDiscriminativeUpdateParallel(
    const AmNnet &am_nnet, const TransitionModel &tmodel,
    const NnetDiscriminativeUpdateOptions &opts, int32 num_threads,
    SequentialDiscriminativeNnetExampleReader *example_reader,
    Nnet *nnet_to_update, NnetDiscriminativeStats *stats) {
  auto next = [example_reader](DiscriminativeNnetExample *eg) {
    if (example_reader->Done()) return false;
    *eg = example_reader->Value();
    example_reader->Next();
    return true;
  };
  NnetDiscriminativeUpdateParallel(am_nnet, tmodel, opts, num_threads, next,
                                   nnet_to_update, stats);
}

}  // namespace nnet2
}  // namespace kaldi
