// A diagonal GMM in its normal form (weights, means, variances), in double,
// for updates that work on those quantities.
#ifndef KALDI_GMM_DIAG_GMM_NORMAL_H_
#define KALDI_GMM_DIAG_GMM_NORMAL_H_

#include "base/kaldi-common.h"
#include "gmm/diag-gmm.h"
#include "gmm/model-common.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

class DiagGmmNormal {
 public:
  DiagGmmNormal() {}
  explicit DiagGmmNormal(const DiagGmm &gmm) { CopyFromDiagGmm(gmm); }

  void Resize(int32 nMix, int32 dim);
  void CopyFromDiagGmm(const DiagGmm &diaggmm);
  // Writes the parameters named by `flags` into `diaggmm`, which must have
  // the same size; its constants then need recomputing.
  void CopyToDiagGmm(DiagGmm *diaggmm, GmmFlagsType flags = kGmmAll) const;

  int32 NumGauss() const { return weights_.Dim(); }
  int32 Dim() const { return means_.NumCols(); }

  Vector<double> weights_;
  Matrix<double> means_;
  Matrix<double> vars_;  // diagonal variances

  KALDI_DISALLOW_COPY_AND_ASSIGN(DiagGmmNormal);
};

}  // namespace kaldi

#endif  // KALDI_GMM_DIAG_GMM_NORMAL_H_
