// Mixing up: more outputs for the softmax layer, as Gaussian splitting adds
// components to GMMs, summed back per pdf by a SumGroupComponent.
#ifndef KALDI_NNET2_MIXUP_NNET_H_
#define KALDI_NNET2_MIXUP_NNET_H_

#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetMixupConfig {
  BaseFloat power;           // exponent of the counts in sharing out mixtures
  BaseFloat min_count;       // least count per mixture
  int32 num_mixtures;        // target number of softmax outputs
  BaseFloat perturb_stddev;  // perturbation of the split rows

  NnetMixupConfig()
      : power(0.25),
        min_count(1000.0),
        num_mixtures(-1),
        perturb_stddev(0.01) {}
};

// The network must end in an affine, a softmax and optionally a
// SumGroupComponent (one is appended when missing); the softmax's output
// counts decide which outputs are split. Raises "Neural net has wrong
// topology: ..." otherwise.
void MixupNnet(const NnetMixupConfig &mixup_config, Nnet *nnet);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_MIXUP_NNET_H_
