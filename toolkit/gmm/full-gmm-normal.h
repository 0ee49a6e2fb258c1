// A full-covariance GMM in its normal form (weights, means, covariances), in
// double, for updates that work on those quantities.
#ifndef KALDI_GMM_FULL_GMM_NORMAL_H_
#define KALDI_GMM_FULL_GMM_NORMAL_H_

#include <vector>

#include "base/kaldi-common.h"
#include "gmm/full-gmm.h"
#include "gmm/model-common.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

class FullGmmNormal {
 public:
  FullGmmNormal() {}
  explicit FullGmmNormal(const FullGmm &gmm) { CopyFromFullGmm(gmm); }

  // Sizes the arrays; the values are not initialised.
  void Resize(int32 nMix, int32 dim);
  void CopyFromFullGmm(const FullGmm &fullgmm);
  // Writes the parameters named by `flags` into `fullgmm`, which must have
  // the same size; its constants then need recomputing.
  void CopyToFullGmm(FullGmm *fullgmm, GmmFlagsType flags = kGmmAll);
  // Fills each row of `feats` with a draw from the model.
  void Rand(MatrixBase<BaseFloat> *feats);

  Vector<double> weights_;
  Matrix<double> means_;
  std::vector<SpMatrix<double> > vars_;  // covariances

  KALDI_DISALLOW_COPY_AND_ASSIGN(FullGmmNormal);
};

}  // namespace kaldi

#endif  // KALDI_GMM_FULL_GMM_NORMAL_H_
