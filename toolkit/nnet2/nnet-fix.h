// Rescaling the hidden units of an nnet2 network whose nonlinearities are
// saturated (or hardly ever past their knee), from the statistics its
// nonlinear components gathered.
#ifndef KALDI_NNET2_NNET_FIX_H_
#define KALDI_NNET2_NNET_FIX_H_

#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetFixConfig {
  // Below this average derivative (relative to the nonlinearity's largest),
  // a unit's input parameters are scaled down.
  BaseFloat min_average_deriv;
  // Above this one they are scaled up.
  BaseFloat max_average_deriv;
  // The largest factor a unit's parameters are scaled by.
  BaseFloat parameter_factor;
  // What the bias of a rectified-linear unit changes by instead.
  BaseFloat relu_bias_change;
  NnetFixConfig()
      : min_average_deriv(0.1),
        max_average_deriv(0.75),
        parameter_factor(2.0),
        relu_bias_change(1.0) {}
};

// For each affine component followed by a sigmoid, tanh or rectified-linear
// component with statistics, rescales the rows of the affine parameters of
// units whose average derivative is out of range.
void FixNnet(const NnetFixConfig &config, Nnet *nnet);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_FIX_H_
