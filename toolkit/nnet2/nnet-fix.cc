/*
 * Walks over neighbouring pairs of components and adjusts each affine component that feeds a
 * sigmoid, tanh or rectified-linear one. The stored derivative sums of the nonlinearity tell, unit
 * by unit, how steep it was on average. Units outside the configured range get new parameters in
 * working copies, which are put back once the whole layer is done. The statistics themselves are
 * only read, so a second call without fresh ones would apply the change again.
 */
#include "nnet2/nnet-fix.h"

#include <algorithm>

namespace kaldi {
namespace nnet2 {

void FixNnet(const NnetFixConfig &config, Nnet *nnet) {
  for (int32 c = 0; c + 1 < nnet->NumComponents(); c++) {
    auto *ac = dynamic_cast<AffineComponent *>(&nnet->GetComponent(c));
    auto *nc = dynamic_cast<NonlinearComponent *>(&nnet->GetComponent(c + 1));
    if (ac == NULL || nc == NULL) continue;
    BaseFloat max_deriv;
    bool is_relu = false;
    if (dynamic_cast<SigmoidComponent *>(nc) != NULL) {
      // The sigmoid's slope y(1 - y) peaks at 0.25 when y = 0.5; tanh and the rectifier peak at 1.
      max_deriv = 0.25;
    } else if (dynamic_cast<TanhComponent *>(nc) != NULL) {
      max_deriv = 1.0;
    } else if (dynamic_cast<RectifiedLinearComponent *>(nc) != NULL) {
      max_deriv = 1.0;
      is_relu = true;
    } else {
      continue;
    }
    double count = nc->Count();
    Vector<double> deriv_sum(nc->DerivSum());
    if (count == 0.0 || deriv_sum.Dim() == 0) {
      KALDI_WARN << "Cannot fix neural net because no statistics are stored.";
      continue;
    }
    int32 dim = nc->InputDim();
    if (deriv_sum.Dim() != dim || ac->OutputDim() != dim)
      KALDI_ERR << "Statistics of component " << (c + 1) << " have dimension "
                << deriv_sum.Dim() << " for " << dim << " units";
    Vector<BaseFloat> bias_params(ac->BiasParams());
    Matrix<BaseFloat> linear_params(ac->LinearParams());
    int32 num_small = 0, num_large = 0;
    for (int32 d = 0; d < dim; d++) {
      // Brings all three kinds to a common scale: a sigmoid unit with sum 50 over 1000 frames gets
      // 50 / (1000 * 0.25) = 0.2.
      BaseFloat deriv_ratio = deriv_sum(d) / (count * max_deriv);
      // The negated test also catches NaN, and the bound just above 1 leaves room for rounding.
      if (!(deriv_ratio >= 0.0 && deriv_ratio < 1.01))
        KALDI_ERR << "Statistics of component " << (c + 1)
                  << " give an average derivative ratio of " << deriv_ratio
                  << " for unit " << d;
      if (deriv_ratio < config.min_average_deriv) {
        if (is_relu) {
          // A rectifier's slope is 0 or 1 whatever the size of its input, so scaling would not
          // move the average; shifting the bias does.
          bias_params(d) += config.relu_bias_change;
        } else {
          // With the defaults, ratio 0.08 gives 0.1 / 0.08 = 1.25, while 0.02 gives 5, capped at
          // 2.
          BaseFloat factor = std::min(config.min_average_deriv / deriv_ratio,
                                      config.parameter_factor);
          bias_params(d) *= 1.0 / factor;
          linear_params.Row(d).Scale(1.0 / factor);
        }
        num_small++;
      } else if (deriv_ratio > config.max_average_deriv) {
        if (is_relu) {
          bias_params(d) -= config.relu_bias_change;
        } else {
          BaseFloat factor = std::min(deriv_ratio / config.max_average_deriv,
                                      config.parameter_factor);
          bias_params(d) *= factor;
          linear_params.Row(d).Scale(factor);
        }
        num_large++;
      }
    }
    KALDI_LOG << "For layer " << c << ", changed the parameters of "
              << num_small << " units of small and " << num_large
              << " of large average derivative, out of " << dim;
    ac->SetParams(bias_params, linear_params);
  }
}

}  // namespace nnet2
}  // namespace kaldi
