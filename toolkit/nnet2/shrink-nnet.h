// Shrinking: one scale per updatable layer, chosen by BFGS on the log
// scales to maximise the validation objective.
#ifndef KALDI_NNET2_SHRINK_NNET_H_
#define KALDI_NNET2_SHRINK_NNET_H_

#include <vector>

#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetShrinkConfig {
  int32 num_bfgs_iters;    // objective evaluations of the BFGS
  BaseFloat initial_step;  // length of the first step (in log scale)

  NnetShrinkConfig() : num_bfgs_iters(10), initial_step(0.1) {}
};

void ShrinkNnet(const NnetShrinkConfig &shrink_config,
                const std::vector<NnetExample> &validation_set, Nnet *nnet);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_SHRINK_NNET_H_
