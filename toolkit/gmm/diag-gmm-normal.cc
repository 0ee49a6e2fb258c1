/*
 * Converts between a model's stored form, inverse variances and means multiplied by them, and
 * plain means and variances in double. Writing back can be limited to some of the parameters.
 */
#include "gmm/diag-gmm-normal.h"

namespace kaldi {

void DiagGmmNormal::Resize(int32 nmix, int32 dim) {
  if (nmix <= 0 || dim <= 0)
    KALDI_ERR << "DiagGmmNormal::Resize: " << nmix
              << " components of dimension " << dim
              << " (both must be positive)";
  weights_.Resize(nmix);
  means_.Resize(nmix, dim);
  vars_.Resize(nmix, dim);
}

void DiagGmmNormal::CopyFromDiagGmm(const DiagGmm &diaggmm) {
  int32 num_comp = diaggmm.weights_.Dim(), dim = diaggmm.Dim();
  if (num_comp == 0) {  // an empty model gives an empty normal form
    weights_.Resize(0);
    means_.Resize(0, 0);
    vars_.Resize(0, 0);
    return;
  }
  Resize(num_comp, dim);
  weights_.CopyFromVec(diaggmm.weights_);
  vars_.CopyFromMat(diaggmm.inv_vars_);
  vars_.InvertElements();
  means_.CopyFromMat(diaggmm.means_invvars_);
  // Needs vars_ inverted already: a stored 1.5 times variance 2 gives mean 3.
  means_.MulElements(vars_);
}

void DiagGmmNormal::CopyToDiagGmm(DiagGmm *diaggmm, GmmFlagsType flags) const {
  KALDI_ASSERT(diaggmm != NULL);
  if (diaggmm->Dim() != means_.NumCols() ||
      diaggmm->weights_.Dim() != weights_.Dim())
    KALDI_ERR << "DiagGmmNormal::CopyToDiagGmm: normal form of "
              << weights_.Dim() << "x" << means_.NumCols()
              << " into a model of " << diaggmm->NumGauss() << "x"
              << diaggmm->Dim();
  // Taken before anything is overwritten, since the old means can be recovered only with the old
  // variances. With mean 3 and the variance going from 2 to 4, the stored 1.5 must become 0.75.
  DiagGmmNormal oldg(*diaggmm);
  if (flags & kGmmWeights) diaggmm->weights_.CopyFromVec(weights_);
  if (flags & kGmmVariances) {
    diaggmm->inv_vars_.CopyFromMat(vars_);
    diaggmm->inv_vars_.InvertElements();
    // With the means kept, they are re-expressed over the new variances.
    if (!(flags & kGmmMeans)) {
      diaggmm->means_invvars_.CopyFromMat(oldg.means_);
      diaggmm->means_invvars_.MulElements(diaggmm->inv_vars_);
    }
  }
  // Comes after the variances so that the product uses the new ones when both are written.
  if (flags & kGmmMeans) {
    diaggmm->means_invvars_.CopyFromMat(means_);
    diaggmm->means_invvars_.MulElements(diaggmm->inv_vars_);
  }
  diaggmm->valid_gconsts_ = false;
}

}  // namespace kaldi
