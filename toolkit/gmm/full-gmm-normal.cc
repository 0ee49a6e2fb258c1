/*
 * Converts a full-covariance GMM between its exponential form (inverse covariances, and means
 * times them) and plain weights, means and covariances, and draws random frames from the plain
 * form. Parameters are meant to be edited between CopyFromFullGmm and CopyToFullGmm; the latter
 * writes back just the parts named by its flags and needs a target of the same size.
 */
#include "gmm/full-gmm-normal.h"

#include <vector>

namespace kaldi {

// Storage that already has the right size is left as it is, old contents included, so callers must
// fill every element.
void FullGmmNormal::Resize(int32 nmix, int32 dim) {
  if (nmix <= 0 || dim <= 0)
    KALDI_ERR << "FullGmmNormal::Resize: " << nmix
              << " components of dimension " << dim
              << " (both must be positive)";
  if (weights_.Dim() != nmix) weights_.Resize(nmix);
  if (means_.NumRows() != nmix || means_.NumCols() != dim)
    means_.Resize(nmix, dim);
  if (vars_.size() != static_cast<size_t>(nmix)) vars_.resize(nmix);
  for (int32 i = 0; i < nmix; i++)
    if (vars_[i].NumRows() != dim) vars_[i].Resize(dim);
}

void FullGmmNormal::CopyFromFullGmm(const FullGmm &fullgmm) {
  int32 dim = fullgmm.Dim(), num_gauss = fullgmm.NumGauss();
  // An empty model is handled apart because Resize refuses zero sizes.
  if (num_gauss == 0) {
    weights_.Resize(0);
    means_.Resize(0, 0);
    vars_.clear();
    return;
  }
  Resize(num_gauss, dim);
  weights_.CopyFromVec(fullgmm.weights_);
  Vector<double> mean_times_invcovar(dim);
  for (int32 i = 0; i < num_gauss; i++) {
    vars_[i].CopyFromSp(fullgmm.inv_covars_[i]);
    // The inversion must come first: the mean is recovered as the covariance times the stored
    // product.
    vars_[i].InvertDouble();
    mean_times_invcovar.CopyFromVec(fullgmm.means_invcovars_.Row(i));
    means_.Row(i).AddSpVec(1.0, vars_[i], mean_times_invcovar, 0.0);
  }
}

void FullGmmNormal::CopyToFullGmm(FullGmm *fullgmm, GmmFlagsType flags) {
  KALDI_ASSERT(fullgmm != NULL);
  if (weights_.Dim() != fullgmm->NumGauss() ||
      means_.NumCols() != fullgmm->Dim() ||
      vars_.size() != static_cast<size_t>(weights_.Dim()))
    KALDI_ERR << "FullGmmNormal::CopyToFullGmm: a model of " << weights_.Dim()
              << "x" << means_.NumCols() << " into one of "
              << fullgmm->NumGauss() << "x" << fullgmm->Dim();
  // Taken before anything is written, since the old means cannot be recovered once the inverse
  // covariances are replaced.
  FullGmmNormal oldg(*fullgmm);
  if (flags & kGmmWeights) fullgmm->weights_.CopyFromVec(weights_);
  int32 num_comp = fullgmm->NumGauss(), dim = fullgmm->Dim();
  Vector<BaseFloat> mean_times_inv(dim), mean(dim);
  for (int32 i = 0; i < num_comp; i++) {
    // Covariances go before means, because the stored mean product must use the final inverse
    // covariance. In one dimension, mean 3 with variance 2 is stored as 1.5; if only the variance
    // changes, to 4, it must become 0.75.
    if (flags & kGmmVariances) {
      fullgmm->inv_covars_[i].CopyFromSp(vars_[i]);
      fullgmm->inv_covars_[i].InvertDouble();
      // The old mean under the new covariance, when the means stay.
      if (!(flags & kGmmMeans)) {
        mean.CopyFromVec(oldg.means_.Row(i));
        mean_times_inv.AddSpVec(1.0, fullgmm->inv_covars_[i], mean, 0.0);
        fullgmm->means_invcovars_.Row(i).CopyFromVec(mean_times_inv);
      }
    }
    if (flags & kGmmMeans) {
      mean.CopyFromVec(means_.Row(i));
      mean_times_inv.AddSpVec(1.0, fullgmm->inv_covars_[i], mean, 0.0);
      fullgmm->means_invcovars_.Row(i).CopyFromVec(mean_times_inv);
    }
  }
  // The constants depend on all the parameters and are not recomputed here, so the caller has to
  // do that before using them.
  fullgmm->valid_gconsts_ = false;
}

void FullGmmNormal::Rand(MatrixBase<BaseFloat> *feats) {
  KALDI_ASSERT(feats != NULL);
  int32 dim = means_.NumCols(), num_frames = feats->NumRows(),
        num_gauss = means_.NumRows();
  if (feats->NumCols() != dim)
    KALDI_ERR << "FullGmmNormal::Rand: features of dimension "
              << feats->NumCols() << ", model dimension " << dim;
  if (num_frames == 0) return;
  if (num_gauss == 0) KALDI_ERR << "FullGmmNormal::Rand: the model is empty";
  // Each covariance is factored once, ahead of the frame loop; the Cholesky step requires it to be
  // positive definite.
  std::vector<TpMatrix<BaseFloat> > sqrt_var(num_gauss);
  for (int32 i = 0; i < num_gauss; i++) {
    sqrt_var[i].Resize(dim);
    sqrt_var[i].Cholesky(SpMatrix<BaseFloat>(vars_[i]));
  }
  Vector<BaseFloat> rand(dim);
  for (int32 t = 0; t < num_frames; t++) {
    int32 i = weights_.RandCategorical();  // in proportion to the weights
    // A view of row t, so the writes below go straight into `feats`.
    SubVector<BaseFloat> frame(*feats, t);
    frame.CopyFromVec(means_.Row(i));
    rand.SetRandn();
    // Multiplying unit Gaussian noise by the factor L gives it covariance L times L transposed,
    // which is the component's own; the final 1.0 keeps the mean already in the frame.
    frame.AddTpVec(1.0, sqrt_var[i], kNoTrans, rand, 1.0);
  }
}

}  // namespace kaldi
