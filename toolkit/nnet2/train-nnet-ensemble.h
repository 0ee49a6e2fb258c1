// Training an ensemble of nnet2 networks together: each network learns
// from the labels and from the posteriors averaged over the ensemble.
#ifndef KALDI_NNET2_TRAIN_NNET_ENSEMBLE_H_
#define KALDI_NNET2_TRAIN_NNET_ENSEMBLE_H_

#include <vector>

#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetEnsembleTrainerConfig {
  int32 minibatch_size;         // examples per minibatch
  int32 minibatches_per_phase;  // minibatches between progress logs
  double beta;  // weight of the cross-entropy with the averaged posteriors

  NnetEnsembleTrainerConfig()
      : minibatch_size(500), minibatches_per_phase(50), beta(0.5) {}
};

// Buffers examples into minibatches; for each, every network is run
// forward, their posteriors are averaged, and each network is
// backpropagated (and updated in place) towards the labels plus beta
// times that average. The networks must outlive the trainer and share
// their output dimension.
class NnetEnsembleTrainer {
 public:
  NnetEnsembleTrainer(const NnetEnsembleTrainerConfig &config,
                      std::vector<Nnet *> nnet_ensemble);

  // Adds the example to the buffer and trains on a full minibatch.
  void TrainOnExample(const NnetExample &value);

  // Trains on the examples left in the buffer (a partial minibatch).
  void Finish();

  // Calls Finish(); an error there is logged, not raised.
  ~NnetEnsembleTrainer();

 private:
  NnetEnsembleTrainer(const NnetEnsembleTrainer &) = delete;
  NnetEnsembleTrainer &operator=(const NnetEnsembleTrainer &) = delete;

  void TrainOneMinibatch();
  void BeginNewPhase(bool first_time);

  NnetEnsembleTrainerConfig config_;
  std::vector<Nnet *> nnet_ensemble_;
  int32 num_phases_ = 0;
  int32 minibatches_seen_this_phase_ = 0;
  std::vector<NnetExample> buffer_;
  double beta_;
  double avg_logprob_this_phase_ = 0.0;
  double count_this_phase_ = 0.0;
};

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_TRAIN_NNET_ENSEMBLE_H_
