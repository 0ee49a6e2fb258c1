#include "nnet2/nnet-update-parallel.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "nnet2/minibatch-queue.h"
#include "nnet2/nnet-update.h"

namespace kaldi {
namespace nnet2 {

int32 g_num_backprop_threads = 8;

namespace {

typedef MinibatchQueue<std::vector<NnetExample> > ExampleQueue;

// Gives a thread its next minibatch; false when there are no more.
typedef std::function<bool(std::vector<NnetExample> *)> MinibatchSource;

// What one thread did.
struct ThreadTotals {
  double objf = 0.0, weight = 0.0;
  std::unique_ptr<Nnet> gradient;  // its own gradient, when summing
};

// Backpropagates minibatches until the source is spent or a thread has
// failed; an error is handed to `errors` (which keeps the first).
void Work(const Nnet &nnet, Nnet *nnet_to_update, const MinibatchSource &next,
          ExampleQueue *errors, ThreadTotals *totals) {
  try {
    Nnet *target = nnet_to_update;
    if (totals->gradient) target = totals->gradient.get();
    std::vector<NnetExample> egs;
    while (!errors->Failed() && next(&egs)) {
      totals->objf += (target != NULL ? DoBackprop(nnet, egs, target)
                                      : ComputeNnetObjf(nnet, egs));
      totals->weight += TotalNnetTrainingWeight(egs);
    }
  } catch (...) {
    errors->Fail(std::current_exception());
  }
}

// Runs num_threads workers over the minibatches of `next`, while `feed`
// (on the calling thread) fills `queue` for sources that read from it;
// joins them all and raises the first error; sums the threads' objectives,
// weights and (for a gradient other than `nnet`) gradients in thread
// order.
double RunThreads(const Nnet &nnet, int32 num_threads, Nnet *nnet_to_update,
                  double *tot_weight, ExampleQueue *queue,
                  const std::function<void()> &feed,
                  const MinibatchSource &next) {
  if (num_threads < 1)
    KALDI_ERR << "Number of threads must be positive, got " << num_threads;
  bool separate = (nnet_to_update != NULL && nnet_to_update != &nnet);
  std::vector<ThreadTotals> totals(num_threads);
  if (separate) {
    for (ThreadTotals &t : totals) {
      t.gradient.reset(new Nnet(*nnet_to_update));
      t.gradient->SetZero(true);
    }
  }
  std::vector<std::thread> threads;
  try {
    for (int32 i = 0; i < num_threads; i++)
      threads.emplace_back(Work, std::cref(nnet), nnet_to_update,
                           std::cref(next), queue, &totals[i]);
  } catch (...) {
    queue->Abandon();
    for (std::thread &t : threads) t.join();
    throw;
  }
  try {
    feed();
  } catch (...) {
    queue->Fail(std::current_exception());
  }
  queue->Finish();
  for (std::thread &t : threads) t.join();
  if (std::exception_ptr error = queue->Error()) std::rethrow_exception(error);
  double objf = 0.0;
  *tot_weight = 0.0;
  for (ThreadTotals &t : totals) {
    objf += t.objf;
    *tot_weight += t.weight;
    if (separate) nnet_to_update->AddNnet(1.0, *t.gradient);
  }
  return objf;
}

void CheckMinibatchSize(int32 minibatch_size) {
  if (minibatch_size <= 0)
    KALDI_ERR << "Minibatch size must be positive, got " << minibatch_size;
}

}  // namespace

double DoBackpropParallel(const Nnet &nnet, int32 minibatch_size,
                          SequentialNnetExampleReader *example_reader,
                          double *tot_weight, Nnet *nnet_to_update) {
  CheckMinibatchSize(minibatch_size);
  ExampleQueue queue(g_num_backprop_threads);
  auto feed = [&]() {
    std::vector<NnetExample> egs;
    for (; !example_reader->Done(); example_reader->Next()) {
      egs.push_back(example_reader->Value());
      if (static_cast<int32>(egs.size()) == minibatch_size) {
        if (!queue.Push(&egs)) return;
        egs.clear();
      }
    }
    if (!egs.empty()) queue.Push(&egs);
  };
  double ans = RunThreads(
      nnet, g_num_backprop_threads, nnet_to_update, tot_weight, &queue, feed,
      [&](std::vector<NnetExample> *egs) { return queue.Pop(egs); });
  if (example_reader->Failed())
    KALDI_ERR << "Reading the examples failed after " << *tot_weight
              << " frames (weighted); the network has been trained on those";
  return ans;
}

double DoBackpropParallel(const Nnet &nnet, int32 minibatch_size,
                          int32 num_threads,
                          const std::vector<NnetExample> &egs,
                          double *num_frames, Nnet *nnet_to_update) {
  CheckMinibatchSize(minibatch_size);
  int32 num_egs = egs.size();
  if (num_threads == 1) {
    double ans = 0.0;
    *num_frames = TotalNnetTrainingWeight(egs);
    std::vector<NnetExample> batch;
    for (int32 start = 0; start < num_egs; start += minibatch_size) {
      batch.assign(egs.begin() + start,
                   egs.begin() + std::min(start + minibatch_size, num_egs));
      ans += (nnet_to_update != NULL ? DoBackprop(nnet, batch, nnet_to_update)
                                     : ComputeNnetObjf(nnet, batch));
    }
    return ans;
  }
  // The threads take the minibatches by number and copy them themselves.
  int32 num_batches = (num_egs + minibatch_size - 1) / minibatch_size;
  std::atomic<int32> next_batch(0);
  ExampleQueue errors(1);
  return RunThreads(
      nnet, num_threads, nnet_to_update, num_frames, &errors, []() {},
      [&](std::vector<NnetExample> *batch) {
        int32 b = next_batch++;
        if (b >= num_batches) return false;
        int32 start = b * minibatch_size;
        batch->assign(egs.begin() + start,
                      egs.begin() + std::min(start + minibatch_size, num_egs));
        return true;
      });
}

}  // namespace nnet2
}  // namespace kaldi
