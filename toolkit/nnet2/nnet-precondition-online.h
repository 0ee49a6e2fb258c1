// OnlinePreconditioner: multiplies minibatches of gradient directions by an
// online estimate of the inverse of their smoothed covariance, kept as a
// low-rank-plus-identity matrix updated from each minibatch.
#ifndef KALDI_NNET2_NNET_PRECONDITION_ONLINE_H_
#define KALDI_NNET2_NNET_PRECONDITION_ONLINE_H_

#include <mutex>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-matrix-lib.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sp-matrix.h"

namespace kaldi {
namespace nnet2 {

// With X the N x D rows of a minibatch, the estimate of the uncentred
// covariance F_t = R_t^T D_t R_t + rho_t I is smoothed over about
// num_samples_history frames and made better conditioned by alpha (a
// multiple of the identity times the mean diagonal is added). Rows are
// multiplied by the inverse and rescaled to keep their total squared norm.
// The estimate is updated on every call for the first 10 minibatches, then
// once every update_period calls.
class OnlinePreconditioner {
 public:
  OnlinePreconditioner();

  void SetRank(int32 rank);                                  // > 0
  void SetUpdatePeriod(int32 update_period);                 // > 0
  void SetNumSamplesHistory(BaseFloat num_samples_history);  // (0, 1e6)
  void SetAlpha(BaseFloat alpha);                            // >= 0
  void TurnOnDebug() { self_debug_ = true; }
  BaseFloat GetNumSamplesHistory() const { return num_samples_history_; }
  BaseFloat GetAlpha() const { return alpha_; }
  int32 GetRank() const { return rank_; }
  int32 GetUpdatePeriod() const { return update_period_; }

  // Preconditions the rows of *R in place. *row_prod (if not NULL; of
  // dimension R->NumRows()) receives the squared norm of each output row
  // before scaling, and *scale the factor by which the caller should scale
  // the output so its total squared norm equals the input's. The first call
  // initialises the estimate from R.
  void PreconditionDirections(CuMatrixBase<BaseFloat> *R,
                              CuVectorBase<BaseFloat> *row_prod,
                              BaseFloat *scale);

  explicit OnlinePreconditioner(const OnlinePreconditioner &other);
  OnlinePreconditioner &operator=(const OnlinePreconditioner &other);

 private:
  // The update from W_t (in the top-left block of *WJKL_t, the rest being
  // work space), rho_t and d_t of step t.
  void PreconditionDirectionsInternal(int32 t, BaseFloat rho_t,
                                      const Vector<BaseFloat> &d_t,
                                      CuMatrixBase<BaseFloat> *WJKL_t,
                                      CuMatrixBase<BaseFloat> *X_t,
                                      CuVectorBase<BaseFloat> *row_prod,
                                      BaseFloat *scale);
  // e_i = 1 / (beta_t / d_i + 1), with its square root and inverse.
  void ComputeEt(const VectorBase<BaseFloat> &d_t, BaseFloat beta_t,
                 VectorBase<BaseFloat> *e_t, VectorBase<BaseFloat> *sqrt_e_t,
                 VectorBase<BaseFloat> *inv_sqrt_e_t) const;
  void ComputeZt(int32 N, BaseFloat rho_t, const VectorBase<BaseFloat> &d_t,
                 const VectorBase<BaseFloat> &inv_sqrt_e_t,
                 const MatrixBase<BaseFloat> &K_t,
                 const MatrixBase<BaseFloat> &L_t, SpMatrix<double> *Z_t) const;
  void ComputeWt1(int32 N, const VectorBase<BaseFloat> &d_t,
                  const VectorBase<BaseFloat> &d_t1, BaseFloat rho_t,
                  BaseFloat rho_t1, const MatrixBase<BaseFloat> &U_t,
                  const VectorBase<BaseFloat> &sqrt_c_t,
                  const VectorBase<BaseFloat> &inv_sqrt_e_t,
                  const CuMatrixBase<BaseFloat> &W_t,
                  CuMatrixBase<BaseFloat> *J_t,
                  CuMatrixBase<BaseFloat> *W_t1) const;
  // Restores the orthogonality of the rows of W_{t+1} (scaled by e) that
  // rounding loses, by Cholesky or, failing that, Gram-Schmidt.
  void ReorthogonalizeXt1(const VectorBase<BaseFloat> &d_t1, BaseFloat rho_t1,
                          CuMatrixBase<BaseFloat> *W_t1,
                          CuMatrixBase<BaseFloat> *temp_W,
                          CuMatrixBase<BaseFloat> *temp_O);
  void Init(const CuMatrixBase<BaseFloat> &R0);
  void InitDefault(int32 D);
  // Orthonormal rows of a fixed pattern (a 1.1 and ones every num_rows
  // columns).
  static void InitOrthonormalSpecial(CuMatrixBase<BaseFloat> *R);
  // Forgetting factor for a minibatch of N rows.
  BaseFloat Eta(int32 N) const;
  void SelfTest() const;

  int32 rank_;
  int32 update_period_;
  BaseFloat num_samples_history_;
  BaseFloat alpha_;
  BaseFloat epsilon_;
  BaseFloat delta_;
  int32 t_;  // -1 before initialisation
  int32 num_updates_skipped_;
  bool self_debug_;
  CuMatrix<BaseFloat> W_t_;
  BaseFloat rho_t_;
  Vector<BaseFloat> d_t_;
  std::mutex read_write_mutex_;
  std::mutex update_mutex_;
};

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_PRECONDITION_ONLINE_H_
