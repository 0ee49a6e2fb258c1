/*
 * Scores weighted sums of several networks on validation examples and climbs towards the best
 * weights with BFGS. CombineNnets checks the input, chooses a start, by measured objective if the
 * config leaves it open, and then alternates between taking proposed weights and reporting their
 * objective and gradient. Each evaluation builds a whole combined network. The weights form one
 * vector with a block per network and an entry per updatable component, and the functions that use
 * it share that order.
 */
#include "nnet2/combine-nnet.h"

#include <limits>

#include "matrix/optimization.h"
#include "nnet2/nnet-update.h"

namespace kaldi {
namespace nnet2 {

// A failed check ends in KALDI_ERR, which throws. min_nnets has to be at least 1, because nnets[0]
// is read once the count has passed.
void CheckCombineInputs(const std::vector<NnetExample> &validation_set,
                        const std::vector<Nnet> &nnets, size_t min_nnets) {
  if (nnets.size() < min_nnets)
    KALDI_ERR << "Combining networks needs at least " << min_nnets
              << " networks, got " << nnets.size();
  if (validation_set.empty())
    KALDI_ERR << "Combining networks needs validation examples";
  if (nnets[0].NumUpdatableComponents() == 0)
    KALDI_ERR << "Combining networks needs updatable components";
  for (size_t n = 1; n < nnets.size(); n++) {
    const Nnet &a = nnets[0], &b = nnets[n];
    bool same = (a.NumComponents() == b.NumComponents());
    // The component counts are compared first, so c is valid in both networks. Equal types put the
    // updatable components at the same positions, which lets the combiners test one network's
    // component and cast the other's by reference.
    for (int32 c = 0; same && c < a.NumComponents(); c++)
      same = (a.GetComponent(c).Type() == b.GetComponent(c).Type() &&
              a.GetComponent(c).InputDim() == b.GetComponent(c).InputDim() &&
              a.GetComponent(c).OutputDim() == b.GetComponent(c).OutputDim());
    if (!same)
      KALDI_ERR << "Network " << n << " differs in structure from network 0";
  }
}

namespace {

// dest = sum_n scale_params[block n] (per updatable component) * nnets[n].
void CombineWithScales(const Vector<BaseFloat> &scale_params,
                       const std::vector<Nnet> &nnets, Nnet *dest) {
  int32 num_uc = nnets[0].NumUpdatableComponents();
  *dest = nnets[0];
  dest->ScaleComponents(SubVector<BaseFloat>(scale_params, 0, num_uc));
  // Network n owns num_uc entries from n * num_uc on: with 3 updatable components, network 2 reads
  // entries 6 to 8.
  for (size_t n = 1; n < nnets.size(); n++)
    dest->AddNnet(SubVector<BaseFloat>(scale_params, n * num_uc, num_uc),
                  nnets[n]);
}

// The best single network, or N for the average when that is better.
int32 GetInitialModel(const std::vector<NnetExample> &validation_set,
                      const std::vector<Nnet> &nnets) {
  const int32 minibatch_size = 1024;
  int32 num_nnets = nnets.size(), best_n = 0;
  BaseFloat tot_frames = validation_set.size(),
            best_objf = -std::numeric_limits<BaseFloat>::infinity();
  for (int32 n = 0; n < num_nnets; n++) {
    BaseFloat objf =
        ComputeNnetObjf(nnets[n], validation_set, minibatch_size) / tot_frames;
    // The first network is taken whatever its objective; a later one must be strictly better, so a
    // tie keeps the lower index.
    if (n == 0 || objf > best_objf) {
      best_objf = objf;
      best_n = n;
    }
  }
  int32 num_uc = nnets[0].NumUpdatableComponents();
  Vector<BaseFloat> scale_params(num_uc * num_nnets);
  scale_params.Set(1.0 / num_nnets);
  Nnet average;
  CombineWithScales(scale_params, nnets, &average);
  BaseFloat objf =
      ComputeNnetObjf(average, validation_set, minibatch_size) / tot_frames;
  KALDI_LOG << "Objf with all neural nets averaged is " << objf;
  return objf > best_objf ? num_nnets : best_n;
}

// Backpropagates once through the combined network and gets the derivative by each weight as a dot
// product of the input network's component with the gradient, since the combination is linear in
// the weights. With a null gradient the dot products are skipped and the objective alone is
// returned.
double ComputeObjfAndGradient(const std::vector<NnetExample> &validation_set,
                              const Vector<double> &scale_params,
                              const std::vector<Nnet> &nnets,
                              Vector<double> *gradient) {
  Vector<BaseFloat> scale_params_float(scale_params);
  Nnet combined;
  CombineWithScales(scale_params_float, nnets, &combined);
  Nnet nnet_gradient(combined);
  nnet_gradient.SetZero(true);
  const int32 batch_size = 1024;
  double ans =
      ComputeNnetGradient(combined, validation_set, batch_size, &nnet_gradient);
  if (gradient != NULL) {
    double tot_frames = validation_set.size();
    int32 i = 0;
    for (size_t n = 0; n < nnets.size(); n++) {
      for (int32 c = 0; c < combined.NumComponents(); c++) {
        const UpdatableComponent *uc =
            dynamic_cast<const UpdatableComponent *>(&nnets[n].GetComponent(c));
        if (uc == NULL) continue;
        const UpdatableComponent &g = dynamic_cast<const UpdatableComponent &>(
            nnet_gradient.GetComponent(c));
        (*gradient)(i++) = uc->DotProduct(g) / tot_frames;
      }
    }
  }
  return ans;
}

}  // namespace

void CombineNnets(const NnetCombineConfig &config,
                  const std::vector<NnetExample> &validation_set,
                  const std::vector<Nnet> &nnets, Nnet *nnet_out) {
  CheckCombineInputs(validation_set, nnets, 1);
  int32 num_nnets = nnets.size(), num_uc = nnets[0].NumUpdatableComponents(),
        initial_model = config.initial_model;
  if (initial_model < 0 || initial_model > num_nnets)
    initial_model = GetInitialModel(validation_set, nnets);
  // For 2 networks of 3 updatable components, starting from network 1 gives 0 0 0 1 1 1, and
  // starting from the average gives 0.5 six times.
  Vector<double> scale_params(num_uc * num_nnets);
  if (initial_model < num_nnets)
    SubVector<double>(scale_params, num_uc * initial_model, num_uc).Set(1.0);
  else
    scale_params.Set(1.0 / num_nnets);

  int32 dim = scale_params.Dim();
  Vector<double> gradient(dim);
  LbfgsOptions lbfgs_options;
  lbfgs_options.minimize = false;
  lbfgs_options.m = dim;  // as many pairs as dimensions: BFGS
  lbfgs_options.first_step_impr = config.initial_impr;
  OptimizeLbfgs<double> lbfgs(scale_params, lbfgs_options);
  double objf = 0.0, initial_objf = 0.0;
  for (int32 i = 0; i < config.num_bfgs_iters; i++) {
    scale_params.CopyFromVec(lbfgs.GetProposedValue());
    objf =
        ComputeObjfAndGradient(validation_set, scale_params, nnets, &gradient);
    // The check only logs; the search goes on with the computed gradient. It costs one more
    // evaluation per weight in each iteration.
    if (config.test_gradient) {
      for (int32 j = 0; j < dim; j++) {
        // Picks a step whose predicted change of the objective is at least about 1e-5, so that it
        // stands out from rounding: a gradient of 0.5 keeps the step 1e-4, one of 0.01 gets 1e-3.
        // The floor on fg prevents a division by zero.
        double delta = 1.0e-04, fg = std::max(std::abs(gradient(j)), 1.0e-07);
        if (fg * delta < 1.0e-05) delta = 1.0e-05 / fg;
        Vector<double> moved(scale_params);
        moved(j) += delta;
        double numeric =
            (ComputeObjfAndGradient(validation_set, moved, nnets, NULL) -
             objf) /
            delta;
        KALDI_LOG << "Gradient element " << j << ": " << gradient(j)
                  << " computed, " << numeric << " by finite differences";
      }
    }
    if (i == 0) initial_objf = objf;
    lbfgs.DoStep(objf, gradient);
  }
  // Takes the best point seen, as the last proposal may have scored worse.
  scale_params.CopyFromVec(lbfgs.GetValue(&objf));
  KALDI_LOG << "Combining nnets, validation objf per frame changed from "
            << initial_objf << " to " << objf;
  // Rounds the weights to BaseFloat just as ComputeObjfAndGradient does, so the network written is
  // the one that was scored.
  CombineWithScales(Vector<BaseFloat>(scale_params), nnets, nnet_out);
}

}  // namespace nnet2
}  // namespace kaldi
