// Combination of networks of one structure into one: for each updatable
// layer, the weighted sum of the input networks' parameters whose weights
// maximise the validation objective (BFGS over the weights).
#ifndef KALDI_NNET2_COMBINE_NNET_H_
#define KALDI_NNET2_COMBINE_NNET_H_

#include <vector>

#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetCombineConfig {
  int32 initial_model;     // 0..N-1: start from that network; N: from their
                           // average; otherwise the better of the two
  int32 num_bfgs_iters;    // objective evaluations of the optimisation
  BaseFloat initial_impr;  // objective change aimed at by the first step
  bool test_gradient;      // also check the gradient by finite differences

  NnetCombineConfig()
      : initial_model(-1),
        num_bfgs_iters(30),
        initial_impr(0.01),
        test_gradient(false) {}
};

// Writes into *nnet_out the combination of nnets_in (one weight per
// network and updatable component) that is best on validation_set.
void CombineNnets(const NnetCombineConfig &combine_config,
                  const std::vector<NnetExample> &validation_set,
                  const std::vector<Nnet> &nnets_in, Nnet *nnet_out);

// Checks what every combiner needs: examples, networks, one structure.
void CheckCombineInputs(const std::vector<NnetExample> &validation_set,
                        const std::vector<Nnet> &nnets, size_t min_nnets);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_COMBINE_NNET_H_
