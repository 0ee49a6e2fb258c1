// Single-threaded SGD over an example table, with the examples read and
// formatted on a thread of their own.
#ifndef KALDI_NNET2_TRAIN_NNET_H_
#define KALDI_NNET2_TRAIN_NNET_H_

#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetSimpleTrainerConfig {
  int32 minibatch_size;         // examples per minibatch
  int32 minibatches_per_phase;  // minibatches between objective reports

  NnetSimpleTrainerConfig() : minibatch_size(500), minibatches_per_phase(50) {}
};

// Trains `nnet` in place on every example the reader yields, one SGD step
// (DoBackprop into the network itself) per minibatch, in table order; a
// second thread reads and formats the next minibatch meanwhile. Returns the
// number of examples trained on, the total weight and the summed objective
// in *tot_weight and *tot_logprob when they are not NULL. Both threads
// have ended when it returns or raises: an error of either is raised after
// the other has stopped, a read error of the table after training on what
// was read.
int64 TrainNnetSimple(const NnetSimpleTrainerConfig &config, Nnet *nnet,
                      SequentialNnetExampleReader *reader,
                      double *tot_weight = NULL, double *tot_logprob = NULL);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_TRAIN_NNET_H_
