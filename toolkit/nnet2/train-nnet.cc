/*
 * Splits SGD over two threads: one reads and formats minibatches, the calling one trains on them.
 * Minibatches travel through a bounded channel and, once used, return through SpentMinibatches to
 * be freed by the reading thread. An error on either side is stored, and raised only after the
 * reading thread has been joined.
 */
#include "nnet2/train-nnet.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "nnet2/minibatch-queue.h"
#include "nnet2/nnet-update.h"

namespace kaldi {
namespace nnet2 {

namespace {

struct Minibatch {
  Minibatch() = default;
  // Moved by swapping: the matrix type has no moves of its own.
  Minibatch(Minibatch &&other) noexcept { *this = std::move(other); }
  // Swapping hands the target's old contents to the source. The move constructor starts from empty
  // members, so there the source ends up empty.
  Minibatch &operator=(Minibatch &&other) noexcept {
    examples.swap(other.examples);
    formatted.Swap(&other.formatted);
    std::swap(weight, other.weight);
    return *this;
  }

  std::vector<NnetExample> examples;
  Matrix<BaseFloat> formatted;
  double weight = 0.0;
};

typedef MinibatchQueue<Minibatch> MinibatchChannel;

// Trained minibatches on their way back to the reading thread, which frees
// them: the training thread spends no time on their examples' memory.
class SpentMinibatches {
 public:
  // Leaves *mb empty, so its destruction in the training loop has almost nothing to release.
  void Add(Minibatch *mb) {
    std::lock_guard<std::mutex> lock(mutex_);
    spent_.push_back(std::move(*mb));
  }
  void Free() {
    // The list is taken under the lock but destroyed after it is released, so Add() does not wait
    // for the memory to be freed.
    std::vector<Minibatch> spent;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      spent.swap(spent_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Minibatch> spent_;
};

// The reading thread: minibatches in table order, each formatted as the
// network's input, one waiting at most while the previous one trains.
void ReadMinibatches(int32 minibatch_size, const Nnet *nnet,
                     SequentialNnetExampleReader *reader,
                     MinibatchChannel *channel, SpentMinibatches *spent) {
  try {
    while (true) {
      spent->Free();
      Minibatch mb;
      mb.examples.reserve(minibatch_size);
      // The last minibatch may be smaller: 1200 examples at size 500 give 500, 500 and 200, and
      // the empty one after them ends the loop.
      for (; static_cast<int32>(mb.examples.size()) < minibatch_size &&
             !reader->Done();
           reader->Next())
        mb.examples.push_back(reader->Value());
      if (mb.examples.empty()) break;
      // The other thread may be updating *nnet meanwhile, so this must depend only on what
      // training leaves alone, such as dimensions and context.
      FormatNnetInput(*nnet, mb.examples, &mb.formatted);
      mb.weight = TotalNnetTrainingWeight(mb.examples);
      // Push() returns false once the training side has abandoned the channel.
      if (!channel->Push(&mb)) return;
    }
  } catch (...) {
    // An exception escaping a thread's function would terminate the process, so it is handed over
    // instead.
    channel->Fail(std::current_exception());
    return;
  }
  channel->Finish();
}

}  // namespace

int64 TrainNnetSimple(const NnetSimpleTrainerConfig &config, Nnet *nnet,
                      SequentialNnetExampleReader *reader,
                      double *tot_weight_ptr, double *tot_logprob_ptr) {
  if (config.minibatch_size <= 0)
    KALDI_ERR << "minibatch-size must be positive, got "
              << config.minibatch_size;
  if (config.minibatches_per_phase <= 0)
    KALDI_ERR << "minibatches-per-phase must be positive, got "
              << config.minibatches_per_phase;
  int64 num_egs_processed = 0;
  double tot_weight = 0.0, tot_logprob = 0.0;
  // One minibatch waits while one trains, as the toolkit reads ahead.
  MinibatchChannel channel(1);
  SpentMinibatches spent;
  // Started after the settings are checked, because raising past a joinable std::thread would
  // terminate. The thread holds pointers to channel and spent, hence the join before they go out
  // of scope.
  std::thread reader_thread(ReadMinibatches, config.minibatch_size, nnet,
                            reader, &channel, &spent);
  std::exception_ptr error;
  try {
    bool more = true;
    while (more) {
      double phase_weight = 0.0, phase_logprob = 0.0;
      int32 i = 0;
      for (; i < config.minibatches_per_phase; i++) {
        Minibatch mb;
        // False means the reader finished or failed; channel.Error() tells which after the join.
        if (!channel.Pop(&mb)) {
          more = false;
          break;
        }
        phase_logprob +=
            DoBackprop(*nnet, mb.examples, &mb.formatted, nnet, NULL);
        phase_weight += mb.weight;
        num_egs_processed += mb.examples.size();
        spent.Add(&mb);
      }
      // When the data ends exactly at a phase boundary, the last phase is empty and has no average
      // to report.
      if (i != 0)
        KALDI_LOG << "Training objective function (this phase) is "
                  << (phase_logprob / phase_weight) << " over " << phase_weight
                  << " frames.";
      tot_weight += phase_weight;
      tot_logprob += phase_logprob;
    }
  } catch (...) {
    error = std::current_exception();
    // Without this the reader could stay blocked in Push() and the join would never return.
    channel.Abandon();
  }
  reader_thread.join();
  if (error) std::rethrow_exception(error);
  if (std::exception_ptr read_error = channel.Error())
    std::rethrow_exception(read_error);
  // Examined only after the join, since the other thread was using the reader until then.
  if (reader->Failed())
    KALDI_ERR << "Reading the training examples failed after "
              << num_egs_processed
              << " examples; the network has been trained on those";
  if (tot_weight == 0.0) {
    KALDI_WARN << "No data seen.";
  } else {
    KALDI_LOG << "Did backprop on " << tot_weight
              << " examples, average log-prob per frame is "
              << (tot_logprob / tot_weight);
    KALDI_LOG << "[this line is to be parsed by a script:] log-prob-per-frame="
              << (tot_logprob / tot_weight);
  }
  if (tot_weight_ptr) *tot_weight_ptr = tot_weight;
  if (tot_logprob_ptr) *tot_logprob_ptr = tot_logprob;
  return num_egs_processed;
}

}  // namespace nnet2
}  // namespace kaldi
