// Rescaling: each affine layer that feeds a sigmoid or tanh is scaled so
// that the nonlinearity's average derivative over some examples reaches a
// target (first, middle and last hidden layers have targets of their own).
#ifndef KALDI_NNET2_RESCALE_NNET_H_
#define KALDI_NNET2_RESCALE_NNET_H_

#include <vector>

#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetRescaleConfig {
  BaseFloat target_avg_deriv;              // for tanh; a quarter for sigmoid
  BaseFloat target_first_layer_avg_deriv;  // the first hidden layer's
  BaseFloat target_last_layer_avg_deriv;   // the last hidden layer's
  BaseFloat num_iters;                     // Newton iterations per layer
  BaseFloat delta;       // change of the scale for the numeric derivative
  BaseFloat max_change;  // largest relative change of the scale per step
  BaseFloat min_change;  // the iterations stop below this change

  NnetRescaleConfig()
      : target_avg_deriv(0.2),
        target_first_layer_avg_deriv(0.3),
        target_last_layer_avg_deriv(0.1),
        num_iters(10),
        delta(0.01),
        max_change(0.2),
        min_change(1.0e-05) {}
};

void RescaleNnet(const NnetRescaleConfig &rescale_config,
                 const std::vector<NnetExample> &examples, Nnet *nnet);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_RESCALE_NNET_H_
