// Backpropagation over many minibatches on several threads.
#ifndef KALDI_NNET2_NNET_UPDATE_PARALLEL_H_
#define KALDI_NNET2_NNET_UPDATE_PARALLEL_H_

#include <vector>

#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

// The threads of the reader form of DoBackpropParallel.
extern int32 g_num_backprop_threads;

// Reads every example of `example_reader`, in minibatches of
// minibatch_size, and backpropagates them on g_num_backprop_threads
// threads. When nnet_to_update is `nnet` itself the threads update it
// together, unsynchronised (Hogwild); another network receives the summed
// gradient (each thread sums into a copy of its own, added at the end);
// NULL computes the objective only. Returns the summed objective, the
// total weight in *tot_weight. The first error of a thread is raised once
// all have stopped; a read error of the table is raised after training on
// what was read.
double DoBackpropParallel(const Nnet &nnet, int32 minibatch_size,
                          SequentialNnetExampleReader *example_reader,
                          double *tot_weight, Nnet *nnet_to_update);

// As above over a vector of examples on num_threads threads (one thread:
// the minibatches in order on the calling thread); the total weight in
// *num_frames.
double DoBackpropParallel(const Nnet &nnet, int32 minibatch_size,
                          int32 num_threads,
                          const std::vector<NnetExample> &examples,
                          double *num_frames, Nnet *nnet_to_update);

// The objective alone: DoBackpropParallel with no network to update.
inline double ComputeNnetObjfParallel(const Nnet &nnet, int32 minibatch_size,
                                      int32 num_threads,
                                      const std::vector<NnetExample> &examples,
                                      double *num_frames) {
  return DoBackpropParallel(nnet, minibatch_size, num_threads, examples,
                            num_frames, NULL);
}

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_UPDATE_PARALLEL_H_
