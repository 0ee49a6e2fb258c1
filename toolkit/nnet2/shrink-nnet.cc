/*
 * Searches for one positive factor per updatable layer that maximises the objective on the
 * validation set, then multiplies the layers by the factors found. L-BFGS proposes log scales,
 * ComputeObjfAndGradient() evaluates them on a scaled copy, and the caller's network changes only
 * at the end.
 */
#include "nnet2/shrink-nnet.h"

#include "matrix/optimization.h"
#include "nnet2/nnet-update.h"

namespace kaldi {
namespace nnet2 {

namespace {

// The objective per frame with the layers scaled by exp(log_scale), and its
// gradient with respect to the log scales.
BaseFloat ComputeObjfAndGradient(const std::vector<NnetExample> &validation_set,
                                 const Vector<double> &log_scale,
                                 const Nnet &nnet, Vector<double> *gradient) {
  Vector<BaseFloat> scale(log_scale);
  scale.ApplyExp();
  Nnet scaled(nnet);
  scaled.ScaleComponents(scale);
  Nnet nnet_gradient(nnet);
  // With true, the copy is treated as a gradient, so backpropagation adds up plain derivatives
  // without learning rates.
  nnet_gradient.SetZero(true);
  const int32 batch_size = 1024;
  BaseFloat ans =
      ComputeNnetGradient(scaled, validation_set, batch_size, &nnet_gradient);
  BaseFloat tot_count = validation_set.size();
  int32 i = 0;
  for (int32 c = 0; c < scaled.NumComponents(); c++) {
    const UpdatableComponent *uc =
        dynamic_cast<const UpdatableComponent *>(&nnet.GetComponent(c));
    // i counts updatable components only, the order in which ScaleComponents() takes its factors.
    // By the chain rule the derivative for a log scale is s * (w . g), with w the unscaled
    // parameters: for w . g = 200, 100 examples and s = 1.5 it is 3.
    if (uc == NULL) continue;
    const UpdatableComponent &g =
        dynamic_cast<const UpdatableComponent &>(nnet_gradient.GetComponent(c));
    (*gradient)(i) = uc->DotProduct(g) / tot_count * scale(i);
    i++;
  }
  return ans;
}

}  // namespace

void ShrinkNnet(const NnetShrinkConfig &shrink_config,
                const std::vector<NnetExample> &validation_set, Nnet *nnet) {
  int32 dim = nnet->NumUpdatableComponents();
  if (dim == 0) KALDI_ERR << "Shrinking a network without updatable layers";
  if (validation_set.empty())
    KALDI_ERR << "Shrinking a network needs validation examples";
  // Zero log scales mean factors of 1, so the search starts at the network as given.
  Vector<double> log_scale(dim), gradient(dim);
  LbfgsOptions lbfgs_options;
  lbfgs_options.minimize = false;
  lbfgs_options.m = dim;
  lbfgs_options.first_step_length = shrink_config.initial_step;
  OptimizeLbfgs<double> lbfgs(log_scale, lbfgs_options);
  double objf = 0.0;
  for (int32 i = 0; i < shrink_config.num_bfgs_iters; i++) {
    // DoStep() must receive the objective and gradient of exactly the point proposed last.
    log_scale.CopyFromVec(lbfgs.GetProposedValue());
    objf = ComputeObjfAndGradient(validation_set, log_scale, *nnet, &gradient);
    lbfgs.DoStep(objf, gradient);
  }
  if (shrink_config.num_bfgs_iters <= 0) return;
  // Takes the best point evaluated, which need not be the last one.
  log_scale.CopyFromVec(lbfgs.GetValue(&objf));
  Vector<BaseFloat> scale(log_scale);
  scale.ApplyExp();
  KALDI_LOG << "Shrinking nnet, scale factors per layer are " << scale;
  nnet->ScaleComponents(scale);
}

}  // namespace nnet2
}  // namespace kaldi
