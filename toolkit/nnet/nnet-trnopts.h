// Training options of nnet1 networks and RBMs.
#ifndef KALDI_NNET_NNET_TRNOPTS_H_
#define KALDI_NNET_NNET_TRNOPTS_H_

#include <ostream>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"

namespace kaldi {
namespace nnet1 {

// Stochastic-gradient hyper-parameters of the updatable components.
struct NnetTrainOptions {
  BaseFloat learn_rate;  // step size
  BaseFloat momentum;    // weight of the previous gradient
  BaseFloat l2_penalty;  // weight decay
  BaseFloat l1_penalty;  // sparsity penalty

  NnetTrainOptions()
      : learn_rate(0.008), momentum(0.0), l2_penalty(0.0), l1_penalty(0.0) {}

  void Register(OptionsItf *opts) {
    opts->Register("learn-rate", &learn_rate, "Learning rate");
    opts->Register("momentum", &momentum, "Momentum");
    opts->Register("l2-penalty", &l2_penalty, "L2 penalty (weight decay)");
    opts->Register("l1-penalty", &l1_penalty, "L1 penalty (promote sparsity)");
  }

  friend std::ostream &operator<<(std::ostream &os,
                                  const NnetTrainOptions &opts) {
    os << "NnetTrainOptions : "
       << "learn_rate" << opts.learn_rate << ", "
       << "momentum" << opts.momentum << ", "
       << "l2_penalty" << opts.l2_penalty << ", "
       << "l1_penalty" << opts.l1_penalty;
    return os;
  }
};

// Contrastive-divergence options of RBM pre-training.
struct RbmTrainOptions {
  BaseFloat learn_rate;        // step size
  BaseFloat momentum;          // momentum at the start of the schedule
  BaseFloat momentum_max;      // momentum at its end
  int32 momentum_steps;        // number of linear increases
  int32 momentum_step_period;  // frames between two increases
  BaseFloat l2_penalty;        // weight decay

  RbmTrainOptions()
      : learn_rate(0.4),
        momentum(0.5),
        momentum_max(0.9),
        momentum_steps(40),
        momentum_step_period(500000),
        l2_penalty(0.0002) {}

  void Register(OptionsItf *opts) {
    opts->Register("learn-rate", &learn_rate, "Learning rate");
    opts->Register("momentum", &momentum,
                   "Initial momentum for linear scheduling");
    opts->Register("momentum-max", &momentum_max,
                   "Final momentum for linear scheduling");
    opts->Register("momentum-steps", &momentum_steps,
                   "Number of steps of linear momentum scheduling");
    opts->Register("momentum-step-period", &momentum_step_period,
                   "Number of datapoints per single momentum increase step");
    opts->Register("l2-penalty", &l2_penalty,
                   "L2 penalty (weight decay, increases mixing-rate)");
  }

  friend std::ostream &operator<<(std::ostream &os,
                                  const RbmTrainOptions &opts) {
    os << "RbmTrainOptions : "
       << "learn_rate" << opts.learn_rate << ", "
       << "momentum" << opts.momentum << ", "
       << "momentum_max" << opts.momentum_max << ", "
       << "momentum_steps" << opts.momentum_steps << ", "
       << "momentum_step_period" << opts.momentum_step_period << ", "
       << "l2_penalty" << opts.l2_penalty;
    return os;
  }
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_TRNOPTS_H_
