// Maximum-likelihood linear transform (MLLT, also global semi-tied
// covariance) for diagonal GMMs: a square transform of the features, found
// from per-dimension statistics G_i = sum_t,m gamma invvar_mi (mu_m - x)
// (mu_m - x)^T by row-by-row updates.
#ifndef KALDI_TRANSFORM_MLLT_H_
#define KALDI_TRANSFORM_MLLT_H_

#include <istream>
#include <ostream>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/diag-gmm.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sp-matrix.h"

namespace kaldi {

class MlltAccs {
 public:
  MlltAccs() : rand_prune_(0.0), beta_(0.0) {}
  // rand_prune >= 0: a Gaussian posterior p below it becomes rand_prune with
  // probability p / rand_prune and zero otherwise (0: exact).
  explicit MlltAccs(int32 dim, BaseFloat rand_prune = 0.25) {
    Init(dim, rand_prune);
  }

  // Zeroed statistics of dimension dim > 0 (anything held is dropped).
  void Init(int32 dim, BaseFloat rand_prune = 0.25);
  // Read with add sums statistics of the same dimension (an empty object
  // takes what is read); nothing changes when reading fails.
  void Read(std::istream &is, bool binary, bool add = false);
  void Write(std::ostream &os, bool binary) const;
  int32 Dim() const { return static_cast<int32>(G_.size()); }

  // The ML update of *M (Dim() x Dim(); at input the transform the
  // improvement is measured from, normally the unit matrix).  objf_impr_out
  // and count_out may be NULL.
  void Update(MatrixBase<BaseFloat> *M, BaseFloat *objf_impr_out,
              BaseFloat *count_out) const {
    Update(beta_, G_, M, objf_impr_out, count_out);
  }
  // The same on given statistics (count beta, one G per dimension).
  static void Update(double beta, const std::vector<SpMatrix<double> > &G,
                     MatrixBase<BaseFloat> *M, BaseFloat *objf_impr_out,
                     BaseFloat *count_out);

  void AccumulateFromPosteriors(const DiagGmm &gmm,
                                const VectorBase<BaseFloat> &data,
                                const VectorBase<BaseFloat> &posteriors);
  // Returns the frame's log-likelihood under gmm.
  BaseFloat AccumulateFromGmm(const DiagGmm &gmm,
                              const VectorBase<BaseFloat> &data,
                              BaseFloat weight);
  BaseFloat AccumulateFromGmmPreselect(const DiagGmm &gmm,
                                       const std::vector<int32> &gselect,
                                       const VectorBase<BaseFloat> &data,
                                       BaseFloat weight);

  BaseFloat rand_prune_;              // Random-pruning threshold.
  double beta_;                       // Count.
  std::vector<SpMatrix<double> > G_;  // Dim() matrices of Dim() rows.
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_MLLT_H_
