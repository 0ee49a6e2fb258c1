// Widening: larger hidden layers for a trained network, the new units
// random and feeding the next affine layer through zero weights, so that
// the network's outputs do not change.
#ifndef KALDI_NNET2_WIDEN_NNET_H_
#define KALDI_NNET2_WIDEN_NNET_H_

#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetWidenConfig {
  int32 hidden_layer_dim;         // target dimension of the hidden layers
  BaseFloat param_stddev_factor;  // new weights' stddev times sqrt(input dim)
  BaseFloat bias_stddev;          // stddev of the new biases

  NnetWidenConfig()
      : hidden_layer_dim(-1), param_stddev_factor(1.0), bias_stddev(0.5) {}
};

// Widens every affine component followed by one or two nonlinear
// components and another affine component.
void WidenNnet(const NnetWidenConfig &widen_config, Nnet *nnet);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_WIDEN_NNET_H_
