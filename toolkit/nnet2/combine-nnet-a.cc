/*
 * Looks for one scale per updatable component along the direction from the old network to the
 * average of the new ones. The old network is scored first, L-BFGS then raises the validation
 * objective, and a small gain leads to a trial overshoot. The final scales build the output
 * network and also adjust its learning rates. Scale vectors follow the order of updatable
 * components, so loops over all components advance a separate counter.
 */
#include "nnet2/combine-nnet-a.h"

#include "matrix/optimization.h"
#include "nnet2/combine-nnet.h"
#include "nnet2/nnet-update.h"

namespace kaldi {
namespace nnet2 {

namespace {

// The average of the new networks minus the old one.
void GetUpdateDirection(const std::vector<Nnet> &nnets, Nnet *direction) {
  // Entry 0 is the old network. With three entries num_new is 2 and the direction is half of each
  // new network minus the old one.
  int32 num_new = nnets.size() - 1;
  Vector<BaseFloat> scales(nnets[0].NumUpdatableComponents());
  scales.Set(1.0 / num_new);
  *direction = nnets[1];
  direction->ScaleComponents(scales);
  for (int32 n = 2; n <= num_new; n++) direction->AddNnet(scales, nnets[n]);
  scales.Set(-1.0);
  direction->AddNnet(scales, nnets[0]);
}

void AddDirection(const Nnet &orig, const Nnet &direction,
                  const VectorBase<BaseFloat> &scales, Nnet *dest) {
  *dest = orig;
  dest->AddNnet(scales, direction);
}

BaseFloat ComputeObjfAndGradient(const std::vector<NnetExample> &validation_set,
                                 const Vector<double> &scale_params,
                                 const Nnet &orig, const Nnet &direction,
                                 Vector<double> *gradient) {
  Vector<BaseFloat> scale_params_float(scale_params);
  Nnet combined;
  AddDirection(orig, direction, scale_params_float, &combined);
  Nnet nnet_gradient(combined);
  nnet_gradient.SetZero(true);
  const int32 batch_size = 1024;
  BaseFloat ans =
      ComputeNnetGradient(combined, validation_set, batch_size, &nnet_gradient);
  BaseFloat tot_count = validation_set.size();
  // Parameters of a component are orig + scale * direction, so by the chain rule the derivative
  // for its scale is the dot product of direction and parameter gradient.
  int32 i = 0;
  for (int32 c = 0; c < combined.NumComponents(); c++) {
    const UpdatableComponent *uc =
        dynamic_cast<const UpdatableComponent *>(&direction.GetComponent(c));
    if (uc == NULL) continue;
    const UpdatableComponent &g =
        dynamic_cast<const UpdatableComponent &>(nnet_gradient.GetComponent(c));
    (*gradient)(i++) = uc->DotProduct(g) / tot_count;
  }
  return ans;
}

}  // namespace

void CombineNnetsA(const NnetCombineAconfig &config,
                   const std::vector<NnetExample> &validation_set,
                   const std::vector<Nnet> &nnets, Nnet *nnet_out) {
  CheckCombineInputs(validation_set, nnets, 2);
  Nnet direction;
  GetUpdateDirection(nnets, &direction);
  int32 dim = nnets[0].NumUpdatableComponents();
  Vector<double> scale_params(dim), gradient(dim);
  // The scales are still zero here, so this scores the old network itself.
  double zero_objf = ComputeObjfAndGradient(validation_set, scale_params,
                                            nnets[0], direction, &gradient);
  scale_params.Set(1.0);  // from the average of the new networks
  LbfgsOptions lbfgs_options;
  lbfgs_options.minimize = false;
  lbfgs_options.m = dim;
  lbfgs_options.first_step_length = config.initial_step;
  OptimizeLbfgs<double> lbfgs(scale_params, lbfgs_options);
  double objf = zero_objf;
  for (int32 i = 0; i < config.num_bfgs_iters; i++) {
    scale_params.CopyFromVec(lbfgs.GetProposedValue());
    objf = ComputeObjfAndGradient(validation_set, scale_params, nnets[0],
                                  direction, &gradient);
    lbfgs.DoStep(objf, gradient);
  }
  // Fetches the best point found and stores its objective in objf, replacing that of the last
  // evaluation.
  scale_params.CopyFromVec(lbfgs.GetValue(&objf));
  BaseFloat objf_change = objf - zero_objf;
  if (config.num_bfgs_iters > 0 && objf_change < config.valid_impr_thresh) {
    // Overshoot, less so as the improvement nears the threshold.
    BaseFloat overshoot = config.overshoot;
    // With a threshold of 0.5, a gain of 0.4 limits the factor to 1.25, while a gain of 0.1 would
    // allow 5 and leaves 1.8. Without a gain the ratio is skipped, avoiding a zero or negative
    // factor.
    if (objf_change > 0.0)
      overshoot = std::min<BaseFloat>(overshoot,
                                      config.valid_impr_thresh / objf_change);
    // Written as a negation so that a NaN is refused too.
    if (!(overshoot < 2.0))
      KALDI_ERR << "overshoot must be below 2.0 (got " << overshoot
                << "), or the combination becomes unstable";
    scale_params.Scale(overshoot);
    double overshot_objf = ComputeObjfAndGradient(
        validation_set, scale_params, nnets[0], direction, &gradient);
    // Compared with the old network, not with the optimum, so an overshoot that gives up part of
    // the gain is kept.
    if (overshot_objf < zero_objf) {
      KALDI_WARN << "After overshooting, objf was worse than not updating; "
                 << "not doing the overshoot.";
      scale_params.Scale(1.0 / overshoot);
    }
  }
  Vector<BaseFloat> scale_params_float(scale_params);
  AddDirection(nnets[0], direction, scale_params_float, nnet_out);
  int32 i = 0;
  for (int32 c = 0; c < nnet_out->NumComponents(); c++) {
    UpdatableComponent *uc =
        dynamic_cast<UpdatableComponent *>(&nnet_out->GetComponent(c));
    if (uc == NULL) continue;
    // A scale of 3 is limited to 2 by the default settings, turning a rate of 0.01 into 0.02; a
    // negative scale becomes 0.5.
    BaseFloat factor = scale_params(i++);
    factor = std::max(factor, config.min_learning_rate_factor);
    factor = std::min(factor, config.max_learning_rate_factor);
    BaseFloat rate =
        std::max(factor * uc->LearningRate(), config.min_learning_rate);
    uc->SetLearningRate(rate);
  }
}

}  // namespace nnet2
}  // namespace kaldi
