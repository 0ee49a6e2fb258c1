// Combination of an old network with the networks trained from it: the old
// one plus, per updatable layer, a scale times the average update, the
// scales maximising the validation objective; the learning rates follow
// the scales.
#ifndef KALDI_NNET2_COMBINE_NNET_A_H_
#define KALDI_NNET2_COMBINE_NNET_A_H_

#include <vector>

#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetCombineAconfig {
  int32 num_bfgs_iters;                // objective evaluations of the BFGS
  BaseFloat initial_step;              // length of the first step
  BaseFloat valid_impr_thresh;         // below this improvement, overshoot
  BaseFloat overshoot;                 // factor on the optimised scales
  BaseFloat min_learning_rate_factor;  // limits on the change of each
  BaseFloat max_learning_rate_factor;  // layer's learning rate
  BaseFloat min_learning_rate;         // floor on the learning rates

  NnetCombineAconfig()
      : num_bfgs_iters(15),
        initial_step(0.1),
        valid_impr_thresh(0.5),
        overshoot(1.8),
        min_learning_rate_factor(0.5),
        max_learning_rate_factor(2.0),
        min_learning_rate(0.0001) {}
};

// nnets_in is (old network, new networks...), at least two.
void CombineNnetsA(const NnetCombineAconfig &combine_config,
                   const std::vector<NnetExample> &validation_set,
                   const std::vector<Nnet> &nnets_in, Nnet *nnet_out);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_COMBINE_NNET_A_H_
