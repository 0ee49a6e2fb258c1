/*
 * Finds each hidden layer by its pattern of component types and enlarges it in place. A widening
 * alters the affine component, the nonlinearities after it and the input side of the next affine
 * component together, so their dimensions stay matched; Check() confirms this at the end.
 */
#include "nnet2/widen-nnet.h"

#include <cmath>
#include <vector>

namespace kaldi {
namespace nnet2 {

void WidenNnet(const NnetWidenConfig &widen_config, Nnet *nnet) {
  if (widen_config.hidden_layer_dim <= 0)
    KALDI_ERR << "WidenNnet: hidden_layer_dim must be set (positive), got "
              << widen_config.hidden_layer_dim;
  int32 C = nnet->NumComponents();
  for (int32 c = 0; c < C - 3; c++) {
    AffineComponent *c1 =
        dynamic_cast<AffineComponent *>(&nnet->GetComponent(c));
    if (c1 == NULL) continue;
    std::vector<NonlinearComponent *> c2;
    c2.push_back(
        dynamic_cast<NonlinearComponent *>(&nnet->GetComponent(c + 1)));
    if (c2.back() == NULL) continue;
    // The second nonlinearity is optional: affine, sigmoid, affine puts c3 at c + 2, while affine,
    // tanh, normalize, affine puts it at c + 3.
    c2.push_back(
        dynamic_cast<NonlinearComponent *>(&nnet->GetComponent(c + 2)));
    AffineComponent *c3;
    if (c2.back() == NULL) {
      c2.pop_back();
      c3 = dynamic_cast<AffineComponent *>(&nnet->GetComponent(c + 2));
    } else {
      if (c + 3 >= C) continue;
      c3 = dynamic_cast<AffineComponent *>(&nnet->GetComponent(c + 3));
    }
    if (c3 == NULL) continue;
    // With 400 inputs and factor 1 this is 0.05. InputDim() already includes units added when the
    // preceding layer was widened.
    BaseFloat param_stddev =
        widen_config.param_stddev_factor / std::sqrt(1.0 * c1->InputDim());
    KALDI_LOG << "Widening component " << c << " from " << c1->OutputDim()
              << " to " << widen_config.hidden_layer_dim;
    c1->Widen(widen_config.hidden_layer_dim, param_stddev,
              widen_config.bias_stddev, c2, c3);
  }
  nnet->Check();
}

}  // namespace nnet2
}  // namespace kaldi
