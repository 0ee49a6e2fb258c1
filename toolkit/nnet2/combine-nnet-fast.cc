/*
 * Searches for one scale per network and updatable component so that the scaled sum of the
 * networks gets the highest objective on the examples. CombineNnetsFast checks its input and hands
 * over to a combiner, which picks a starting point, estimates a Fisher matrix there, changes
 * variables with that matrix's Cholesky factor and runs L-BFGS. The order matters, as params_
 * holds plain weights until the factor exists and transformed ones afterwards. Weight vectors are
 * laid out network by network, with one entry per updatable component.
 */
#include "nnet2/combine-nnet-fast.h"

#include <limits>

#include "matrix/optimization.h"
#include "matrix/sp-matrix.h"
#include "matrix/tp-matrix.h"
#include "nnet2/combine-nnet.h"
#include "nnet2/nnet-update-parallel.h"
#include "nnet2/nnet-update.h"
#include "util/kaldi-thread.h"

namespace kaldi {
namespace nnet2 {

namespace {

// Each thread takes every num_threads_-th small minibatch, computes the
// gradient of the objective at `nnet` and sums the outer products of its
// dot products with the input networks; the sums meet in *scatter when the
// task objects go.
class FisherComputation : public MultiThreadable {
 public:
  FisherComputation(const Nnet &nnet, const std::vector<Nnet> &nnets,
                    const std::vector<NnetExample> &egs, int32 minibatch_size,
                    SpMatrix<double> *scatter)
      : nnet_(nnet),
        nnets_(nnets),
        egs_(egs),
        minibatch_size_(minibatch_size),
        scatter_ptr_(scatter) {}
  // MultiThreader works on copies of the object it is given, so the accumulator gets its size here
  // and stays empty in the original. Two networks with 3 updatable components give a 6 by 6
  // matrix.
  FisherComputation(const FisherComputation &other)
      : MultiThreadable(other),
        nnet_(other.nnet_),
        nnets_(other.nnets_),
        egs_(other.egs_),
        minibatch_size_(other.minibatch_size_),
        scatter_ptr_(other.scatter_ptr_),
        scatter_(nnets_.size() * nnet_.NumUpdatableComponents()) {}

  void operator()() {
    int32 num_egs = egs_.size();
    Nnet nnet_gradient(nnet_);
    for (int32 b = 0; b * minibatch_size_ < num_egs; b++) {
      // Shares out the minibatches without a common counter: 150 examples in minibatches of 64
      // give lengths 64, 64 and 22, and of two threads the first takes numbers 0 and 2, the second
      // number 1.
      if (b % num_threads_ != thread_id_) continue;
      int32 offset = b * minibatch_size_,
            length = std::min(minibatch_size_, num_egs - offset);
      // Backprop adds to the gradient it is given, so without this reset each outer product would
      // also contain the thread's earlier minibatches.
      nnet_gradient.SetZero(true);
      std::vector<NnetExample> minibatch(egs_.begin() + offset,
                                         egs_.begin() + offset + length);
      DoBackprop(nnet_, minibatch, &nnet_gradient);
      Vector<double> gradient(scatter_.NumRows());
      int32 i = 0;
      for (size_t n = 0; n < nnets_.size(); n++) {
        for (int32 c = 0; c < nnet_.NumComponents(); c++) {
          const UpdatableComponent *uc =
              dynamic_cast<const UpdatableComponent *>(
                  &nnet_gradient.GetComponent(c));
          if (uc == NULL) continue;
          // The combined parameters are linear in the weights, so the derivative by one weight is
          // the dot product of that network's component with the gradient of the same component.
          gradient(i++) =
              uc->DotProduct(dynamic_cast<const UpdatableComponent &>(
                  nnets_[n].GetComponent(c)));
        }
      }
      scatter_.AddVec2(1.0, gradient);
    }
  }

  // Needs no lock, because MultiThreader joins its threads before its copies are destroyed one
  // after another. The original has an empty scatter_ and adds nothing; the first copy to go gives
  // the shared matrix its size.
  ~FisherComputation() {
    if (scatter_.NumRows() == 0) return;
    if (scatter_ptr_->NumRows() == 0) scatter_ptr_->Resize(scatter_.NumRows());
    scatter_ptr_->AddSp(1.0, scatter_);
  }

 private:
  const Nnet &nnet_;
  const std::vector<Nnet> &nnets_;
  const std::vector<NnetExample> &egs_;
  int32 minibatch_size_;
  SpMatrix<double> *scatter_ptr_;
  SpMatrix<double> scatter_;
};

// The optimisation works on p_hat = C^T p, where F = C C^T is the smoothed
// Fisher matrix and p the weights (one per network and updatable
// component); its gradient is C^{-1} g.
class FastNnetCombiner {
 public:
  FastNnetCombiner(const NnetCombineFastConfig &config,
                   const std::vector<NnetExample> &egs,
                   const std::vector<Nnet> &nnets)
      : config_(config), egs_(egs), nnets_(nnets) {}

  void Run(Nnet *nnet_out) {
    GetInitialParams();
    ComputePreconditioner();
    int32 dim = params_.Dim();
    Vector<double> gradient(dim);
    LbfgsOptions lbfgs_options;
    lbfgs_options.minimize = false;
    lbfgs_options.m = std::min(dim, config_.max_lbfgs_dim);
    lbfgs_options.first_step_impr = config_.initial_impr;
    OptimizeLbfgs<double> lbfgs(params_, lbfgs_options);
    double objf = 0.0, initial_objf = 0.0;
    for (int32 i = 0; i < config_.num_lbfgs_iters; i++) {
      params_.CopyFromVec(lbfgs.GetProposedValue());
      objf = ComputeObjfAndGradient(&gradient);
      if (i == 0) initial_objf = objf;
      lbfgs.DoStep(objf, gradient);
    }
    // GetValue returns the best point seen, which need not be the last one tried. With zero
    // iterations params_ keeps its starting value.
    if (config_.num_lbfgs_iters > 0) params_ = lbfgs.GetValue(&objf);
    KALDI_LOG << "Combining nnets, objf per frame changed from " << initial_objf
              << " to " << objf;
    ComputeCurrentNnet(nnet_out);
  }

 private:
  static void CombineWithScales(const Vector<double> &scale_params,
                                const std::vector<Nnet> &nnets, Nnet *dest) {
    int32 num_uc = nnets[0].NumUpdatableComponents();
    *dest = nnets[0];
    // The copy of network 0 supplies the structure and whatever is not updatable. It is scaled in
    // place by the first block of weights, and the other networks are added to it.
    dest->ScaleComponents(
        Vector<BaseFloat>(SubVector<double>(scale_params, 0, num_uc)));
    for (size_t n = 1; n < nnets.size(); n++)
      dest->AddNnet(Vector<BaseFloat>(
                        SubVector<double>(scale_params, n * num_uc, num_uc)),
                    nnets[n]);
  }

  double Objf(const Nnet &nnet) const {
    double num_frames;
    double objf = ComputeNnetObjfParallel(
        nnet, config_.minibatch_size, config_.num_threads, egs_, &num_frames);
    if (num_frames == 0)
      KALDI_ERR << "The validation examples have total weight 0";
    return objf / num_frames;
  }

  int32 GetInitialModel() const {
    int32 num_nnets = nnets_.size(), best_n = 0;
    double best_objf = -std::numeric_limits<double>::infinity();
    for (int32 n = 0; n < num_nnets; n++) {
      double objf = Objf(nnets_[n]);
      if (n == 0 || objf > best_objf) {
        best_objf = objf;
        best_n = n;
      }
    }
    if (num_nnets == 1) return best_n;
    Vector<double> scale_params(num_nnets * nnets_[0].NumUpdatableComponents());
    scale_params.Set(1.0 / num_nnets);
    Nnet average;
    CombineWithScales(scale_params, nnets_, &average);
    return Objf(average) > best_objf ? num_nnets : best_n;
  }

  void GetInitialParams() {
    int32 num_nnets = nnets_.size(), initial_model = config_.initial_model;
    if (initial_model > num_nnets) initial_model = num_nnets;
    if (initial_model < 0) initial_model = GetInitialModel();
    int32 num_uc = nnets_[0].NumUpdatableComponents();
    params_.Resize(num_uc * num_nnets);
    if (initial_model < num_nnets)
      SubVector<double>(params_, num_uc * initial_model, num_uc).Set(1.0);
    else
      params_.Set(1.0 / num_nnets);
  }

  void ComputePreconditioner() {
    SpMatrix<double> F;
    Nnet nnet;
    ComputeCurrentNnet(&nnet);  // at the initial weights
    {
      // The inner block makes the accumulators go before F is read; until their destructors run, F
      // is empty.
      FisherComputation fc(nnet, nnets_, egs_, config_.fisher_minibatch_size,
                           &F);
      // With 0, MultiThreader runs the task in the calling thread instead of starting one.
      int32 num_threads = config_.num_threads == 1 ? 0 : config_.num_threads;
      MultiThreader<FisherComputation> m(num_threads, fc);
    }
    if (!(F.Trace() > 0))
      KALDI_ERR << "The Fisher matrix of the combination weights has trace "
                << F.Trace() << " (the gradients are all zero)";
    // Brings the mean of the diagonal to 1, so that the floor does not depend on the scale of the
    // gradients: a 6 by 6 matrix with trace 0.003 is multiplied by 2000.
    F.Scale(F.NumRows() / F.Trace());
    for (int32 i = 0; i < F.NumRows(); i++)
      F(i, i) = std::max<BaseFloat>(F(i, i), config_.fisher_floor);
    // A sum of fewer outer products than there are weights is singular. With the diagonal already
    // floored above zero, a positive alpha makes the matrix positive definite, as Cholesky
    // requires; at 0.01 an entry of 2 becomes 2.02.
    for (int32 i = 0; i < F.NumRows(); i++) F(i, i) *= (1.0 + config_.alpha);
    C_.Resize(F.NumRows());
    C_.Cholesky(F);
    C_inv_ = C_;
    C_inv_.Invert();
    // From here on params_ holds C^T p. ComputeCurrentNnet tells the two meanings apart by whether
    // C_inv_ is filled, so both changes belong together.
    Vector<double> raw_params(params_);
    params_.AddTpVec(1.0, C_, kTrans, raw_params, 0.0);
  }

  double ComputeObjfAndGradient(Vector<double> *gradient) {
    Nnet nnet;
    ComputeCurrentNnet(&nnet);
    Nnet nnet_gradient(nnet);
    nnet_gradient.SetZero(true);
    double tot_weight = 0.0;
    double objf =
        DoBackpropParallel(nnet, config_.minibatch_size, config_.num_threads,
                           egs_, &tot_weight, &nnet_gradient) /
        egs_.size();
    Vector<double> raw_gradient(params_.Dim());
    double regularizer_objf = 0.0;
    int32 i = 0;
    for (size_t n = 0; n < nnets_.size(); n++) {
      for (int32 c = 0; c < nnet.NumComponents(); c++) {
        const UpdatableComponent *uc = dynamic_cast<const UpdatableComponent *>(
            &nnets_[n].GetComponent(c));
        if (uc == NULL) continue;
        const UpdatableComponent &g = dynamic_cast<const UpdatableComponent &>(
                                     nnet_gradient.GetComponent(c)),
                                 &p = dynamic_cast<const UpdatableComponent &>(
                                     nnet.GetComponent(c));
        double grad = uc->DotProduct(g) / tot_weight;
        if (config_.regularizer != 0.0) {
          grad -= config_.regularizer * uc->DotProduct(p);
          // The penalty depends on the combined network alone, so it is summed during the pass
          // over network 0 and not once per network. With regularizer 0.01, a component of squared
          // norm 200 contributes -1.
          if (n == 0)
            regularizer_objf += -0.5 * config_.regularizer * p.DotProduct(p);
        }
        raw_gradient(i++) = grad;
      }
    }
    // Since p = C^-T p_hat, the chain rule turns the gradient g by p into C^-1 g.
    gradient->AddTpVec(1.0, C_inv_, kNoTrans, raw_gradient, 0.0);
    return objf + regularizer_objf;
  }

  void ComputeCurrentNnet(Nnet *dest) const {
    Vector<double> raw_params(params_.Dim());
    if (C_inv_.NumRows() > 0)
      raw_params.AddTpVec(1.0, C_inv_, kTrans, params_, 0.0);
    else
      raw_params = params_;
    CombineWithScales(raw_params, nnets_, dest);
  }

  const NnetCombineFastConfig &config_;
  const std::vector<NnetExample> &egs_;
  const std::vector<Nnet> &nnets_;
  TpMatrix<double> C_, C_inv_;
  Vector<double> params_;
};

}  // namespace

void CombineNnetsFast(const NnetCombineFastConfig &combine_config,
                      const std::vector<NnetExample> &validation_set,
                      const std::vector<Nnet> &nnets_in, Nnet *nnet_out) {
  CheckCombineInputs(validation_set, nnets_in, 1);
  // A Fisher minibatch size of 0 would keep the loop over minibatches from ending, as its offset
  // would stay at 0. The negated comparison also rejects a floor that is NaN.
  if (combine_config.num_threads < 1 ||
      combine_config.fisher_minibatch_size < 1 ||
      combine_config.minibatch_size < 1 || combine_config.max_lbfgs_dim < 1 ||
      !(combine_config.fisher_floor > 0.0))
    KALDI_ERR << "CombineNnetsFast: num-threads, the minibatch sizes and "
              << "max-lbfgs-dim must be positive, and so must fisher-floor";
  FastNnetCombiner combiner(combine_config, validation_set, nnets_in);
  combiner.Run(nnet_out);
}

}  // namespace nnet2
}  // namespace kaldi
