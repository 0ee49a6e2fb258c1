// Training options of nnet1 components and RBMs.
#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-trnopts.h"

namespace py = pybind11;

// Registers two independent option structs, one for network training and one for RBM training, as
// default-constructible Python classes with their fields.
void pybind_nnet_train_options(py::module &m) {
  using N = kaldi::nnet1::NnetTrainOptions;
  zemba::OptionsBinder<N>(m, "NnetTrainOptions")
      .init()
      .field("learn_rate", &N::learn_rate, "Learning rate")
      .field("momentum", &N::momentum, "Momentum")
      .field("l2_penalty", &N::l2_penalty, "L2 penalty (weight decay)")
      .field("l1_penalty", &N::l1_penalty, "L1 penalty (promote sparsity)");
  using R = kaldi::nnet1::RbmTrainOptions;
  // The momentum fields work together: going from 0.5 to 0.9 in 40 steps adds 0.01 per step, and
  // with a period of 1000 the maximum is reached after 40,000 datapoints.
  zemba::OptionsBinder<R>(m, "RbmTrainOptions")
      .init()
      .field("learn_rate", &R::learn_rate, "Learning rate")
      .field("momentum", &R::momentum, "Initial momentum for linear scheduling")
      .field("momentum_max", &R::momentum_max,
             "Final momentum for linear scheduling")
      .field("momentum_steps", &R::momentum_steps,
             "Number of steps of linear momentum scheduling")
      .field("momentum_step_period", &R::momentum_step_period,
             "Number of datapoints per single momentum increase step")
      .field("l2_penalty", &R::l2_penalty,
             "L2 penalty (weight decay, increases mixing-rate)");
}
