// Combination of networks as CombineNnets does, preconditioned by a Fisher
// matrix of the weights' gradients over small minibatches, with L-BFGS and
// the gradients computed on several threads.
#ifndef KALDI_NNET2_COMBINE_NNET_FAST_H_
#define KALDI_NNET2_COMBINE_NNET_FAST_H_

#include <vector>

#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetCombineFastConfig {
  int32 initial_model;     // 0..N-1: that network; >= N: the average; < 0:
                           // the better of the two
  int32 num_lbfgs_iters;   // objective evaluations of the L-BFGS
  int32 num_threads;       // threads of the gradient computations
  BaseFloat initial_impr;  // objective change aimed at by the first step
  BaseFloat fisher_floor;  // floor on the Fisher matrix's diagonal
  BaseFloat alpha;         // smoothing of the Fisher matrix by its diagonal
  int32 fisher_minibatch_size;  // minibatch of the Fisher matrix's gradients
  int32 minibatch_size;         // minibatch of the objective's gradient
  int32 max_lbfgs_dim;          // most vector pairs the L-BFGS keeps
  BaseFloat regularizer;        // -0.5 regularizer |params|^2 is added

  NnetCombineFastConfig()
      : initial_model(-1),
        num_lbfgs_iters(10),
        num_threads(1),
        initial_impr(0.01),
        fisher_floor(1.0e-20),
        alpha(0.01),
        fisher_minibatch_size(64),
        minibatch_size(1024),
        max_lbfgs_dim(10),
        regularizer(0.0) {}
};

void CombineNnetsFast(const NnetCombineFastConfig &combine_config,
                      const std::vector<NnetExample> &validation_set,
                      const std::vector<Nnet> &nnets_in, Nnet *nnet_out);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_COMBINE_NNET_FAST_H_
