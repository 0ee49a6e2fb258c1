// The cu:: functions that the network code uses: splicing, row copying and
// shuffling, L1 regularization, per-row normalization and the LSTM
// nonlinearity, computed on the CPU.
#ifndef KALDI_CUDAMATRIX_CU_MATH_H_
#define KALDI_CUDAMATRIX_CU_MATH_H_

#include "cudamatrix/cu-array.h"
#include "cudamatrix/cu-common.h"
#include "cudamatrix/cu-device.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace cu {

// L1 regularization with clipping at zero: each weight moves towards zero
// by learning_rate * l1_penalty, stopping at zero, unless the gradient
// would push it across zero (then weight and gradient are zeroed).
template <typename Real>
void RegularizeL1(CuMatrixBase<Real> *weight, CuMatrixBase<Real> *gradient,
                  Real l1_penalty, Real learning_rate);

// tgt->Row(i) = src.Row(copy_from_idx[i]).
template <typename Real>
void Randomize(const CuMatrixBase<Real> &src,
               const CuArray<int32> &copy_from_idx, CuMatrixBase<Real> *tgt);

// For each frame offset k (of K), block k of columns of tgt->Row(r) =
// src.Row(r + frame_offsets[k]) with the row clamped to src's rows.
template <typename Real>
void Splice(const CuMatrixBase<Real> &src, const CuArray<int32> &frame_offsets,
            CuMatrixBase<Real> *tgt);

// (*tgt)(r, c) = src(r, copy_from_indices[c]).
template <typename Real>
void Copy(const CuMatrixBase<Real> &src,
          const CuArray<int32> &copy_from_indices, CuMatrixBase<Real> *tgt);

// dest = src with every element of |x| < epsilon replaced by epsilon (for x
// >= 0) or -epsilon (for x < 0).  dest may be src.
template <typename Real>
void EnsureNonzero(const CuMatrixBase<Real> &src, Real epsilon,
                   CuMatrixBase<Real> *dest);
template <typename Real>
void EnsureNonzero(const CuVectorBase<Real> &src, Real epsilon,
                   CuVectorBase<Real> *dest);

// The forward pass of the LSTM nonlinearity.  input is N x 5C (i, f, c, o
// parts and c_{t-1}), or N x (5C + 3) with per-frame dropout scales of i_t,
// f_t and o_t; params is 3 x C (w_ic, w_fc, w_oc); output is N x 2C
// (c_t, m_t):
//   i_t = sigmoid(i_part + w_ic c_{t-1})   f_t = sigmoid(f_part + w_fc c_{t-1})
//   c_t = f_t c_{t-1} + i_t tanh(c_part)   o_t = sigmoid(o_part + w_oc c_t)
//   m_t = o_t tanh(c_t)
template <typename Real>
void ComputeLstmNonlinearity(const CuMatrixBase<Real> &input,
                             const CuMatrixBase<Real> &params,
                             CuMatrixBase<Real> *output);
template <typename Real>
void CpuComputeLstmNonlinearity(const MatrixBase<Real> &input,
                                const MatrixBase<Real> &params,
                                MatrixBase<Real> *output);

// The backward pass of ComputeLstmNonlinearity, with the self-repair terms
// and statistics of the LSTM nonlinearity component: deriv_sum_in (5 x C)
// and count_in give the average derivatives so far; self_repair_config has
// the 5 lower thresholds then the 5 scales.  input_deriv (may be NULL) is
// written; params_deriv (may be NULL) is written; value_sum_out and
// deriv_sum_out (5 x C, NULL iff params_deriv is) are added to;
// self_repair_sum_out (5 x C) is written with the self-repair counts.
template <typename Real>
void BackpropLstmNonlinearity(const CuMatrixBase<Real> &input,
                              const CuMatrixBase<Real> &params,
                              const CuMatrixBase<Real> &output_deriv,
                              const CuMatrixBase<double> &deriv_sum_in,
                              const CuVectorBase<Real> &self_repair_config,
                              double count_in, CuMatrixBase<Real> *input_deriv,
                              CuMatrixBase<Real> *params_deriv,
                              CuMatrixBase<double> *value_sum_out,
                              CuMatrixBase<double> *deriv_sum_out,
                              CuMatrixBase<Real> *self_repair_sum_out);
template <typename Real>
void CpuBackpropLstmNonlinearity(const MatrixBase<Real> &input,
                                 const MatrixBase<Real> &params,
                                 const MatrixBase<Real> &output_deriv,
                                 const MatrixBase<double> &deriv_sum_in,
                                 const VectorBase<Real> &self_repair_config,
                                 double count_in, MatrixBase<Real> *input_deriv,
                                 MatrixBase<Real> *params_deriv,
                                 MatrixBase<double> *value_sum_out,
                                 MatrixBase<double> *deriv_sum_out,
                                 MatrixBase<Real> *self_repair_sum_out);

// out = the rows of in scaled to root-mean-square target_rms (the mean
// square is floored at 2^-66 first); with add_log_stddev out has one more
// column, holding the log of each row's (floored) root-mean-square.
template <typename Real>
void NormalizePerRow(const CuMatrixBase<Real> &in, const Real target_rms,
                     const bool add_log_stddev, CuMatrixBase<Real> *out);

// The backward pass of NormalizePerRow; in_deriv may be the same matrix as
// out_deriv only if add_log_stddev is false.
template <typename Real>
void DiffNormalizePerRow(const CuMatrixBase<Real> &in_value,
                         const CuMatrixBase<Real> &out_deriv,
                         const Real target_rms, const bool add_log_stddev,
                         CuMatrixBase<Real> *in_deriv);

}  // namespace cu
}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_MATH_H_
