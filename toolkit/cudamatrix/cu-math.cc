/*
 * Implements matrix operations for neural-network training: L1 shrinkage, row and column
 * selection, context splicing, flooring away from zero, row normalisation with its derivative, and
 * an LSTM cell step with its backward pass. The simple operations loop directly over row pointers,
 * and the normalisation is composed from matrix and vector calls. The LSTM work is done by
 * functions on host matrices, which thin wrappers call with the host view of each argument. The
 * backward pass recomputes the forward values from the same input and parameters, so the formulas
 * of the two must be changed together.
 */
#include "cudamatrix/cu-math.h"

#include <cmath>
#include <cstring>

#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"

namespace kaldi {
namespace cu {

// Shrinks each nonzero weight towards zero by l1. The gradient step lr * g is only used to predict
// where the weight would land and is not applied here. With w = 0.5, g = 2 and lr = 0.1, an l1 of
// 0.1 predicts 0.2 and leaves w = 0.4, while an l1 of 0.4 predicts -0.1 and so sets w to 0.
template <typename Real>
void RegularizeL1(CuMatrixBase<Real> *weight, CuMatrixBase<Real> *grad, Real l1,
                  Real lr) {
  KALDI_ASSERT(SameDim(*weight, *grad));
  for (MatrixIndexT r = 0; r < weight->NumRows(); r++) {
    Real *w = weight->RowData(r), *g = grad->RowData(r);
    for (MatrixIndexT c = 0; c < weight->NumCols(); c++) {
      // Zero has no sign to shrink along, so such a weight and its gradient are left as they are.
      if (w[c] == 0.0) continue;
      Real l1_signed = (w[c] < 0.0 ? -l1 : l1);
      Real before = w[c], after = w[c] - lr * g[c] - l1_signed;
      if ((after > 0.0) ^ (before > 0.0)) {
        // The step would cross zero: the weight stops there.
        w[c] = 0.0;
        // With the gradient cleared as well, a later update that uses it does not move the weight
        // off zero again.
        g[c] = 0.0;
      } else {
        w[c] -= l1_signed;
      }
    }
  }
}

// Row i of tgt becomes row copy_from_idx[i] of src. Indices may repeat, and rows of tgt past the
// end of the index list keep their contents. The copy uses memcpy, so source and target rows must
// not overlap.
template <typename Real>
void Randomize(const CuMatrixBase<Real> &src,
               const CuArray<int32> &copy_from_idx, CuMatrixBase<Real> *tgt) {
  KALDI_ASSERT(src.NumCols() == tgt->NumCols());
  KALDI_ASSERT(src.NumRows() == tgt->NumRows());
  KALDI_ASSERT(copy_from_idx.Dim() <= tgt->NumRows());
  const int32 *idx = copy_from_idx.Data();
  for (int32 i = 0; i < copy_from_idx.Dim(); i++) {
    // Indices are checked one at a time, so a bad one stops the loop after the rows before it have
    // been written.
    KALDI_ASSERT(idx[i] >= 0 && idx[i] < src.NumRows());
    std::memcpy(tgt->RowData(i), src.RowData(idx[i]),
                sizeof(Real) * src.NumCols());
  }
}

// Row r of tgt is the concatenation of the src rows r + offset, one block of src columns per
// offset. Rows outside the matrix are replaced by its first or last row: with 10 rows and offsets
// -1, 0, 1, row 0 is built from rows 0, 0, 1 and row 9 from rows 8, 9, 9.
template <typename Real>
void Splice(const CuMatrixBase<Real> &src, const CuArray<int32> &frame_offsets,
            CuMatrixBase<Real> *tgt) {
  KALDI_ASSERT(src.NumCols() * frame_offsets.Dim() == tgt->NumCols());
  KALDI_ASSERT(src.NumRows() == tgt->NumRows());
  const int32 *offsets = frame_offsets.Data();
  int32 num_offsets = frame_offsets.Dim(), src_rows = src.NumRows(),
        src_cols = src.NumCols();
  for (int32 r = 0; r < tgt->NumRows(); r++) {
    Real *out = tgt->RowData(r);
    for (int32 k = 0; k < num_offsets; k++) {
      // The sum is taken in 64 bits so that a large offset cannot overflow before it is clamped.
      int64 r_off = static_cast<int64>(r) + offsets[k];
      if (r_off < 0) r_off = 0;
      if (r_off >= src_rows) r_off = src_rows - 1;
      std::memcpy(out + k * src_cols, src.RowData(r_off),
                  sizeof(Real) * src_cols);
    }
  }
}

// Column c of tgt becomes column copy_from_indices[c] of src, so indices {2, 0} give a two-column
// result holding columns 2 and 0. Matrices that share memory would not work for a general index
// list, since a column may be overwritten before a later one reads it.
template <typename Real>
void Copy(const CuMatrixBase<Real> &src,
          const CuArray<int32> &copy_from_indices, CuMatrixBase<Real> *tgt) {
  KALDI_ASSERT(copy_from_indices.Dim() == tgt->NumCols());
  KALDI_ASSERT(src.NumRows() == tgt->NumRows());
  const int32 *idx = copy_from_indices.Data();
  int32 dim = copy_from_indices.Dim();
  // Checking the whole list first means a bad index stops the call before tgt is touched, and
  // keeps the check out of the inner loop.
  for (int32 c = 0; c < dim; c++)
    KALDI_ASSERT(idx[c] >= 0 && idx[c] < src.NumCols());
  for (int32 r = 0; r < tgt->NumRows(); r++) {
    const Real *in = src.RowData(r);
    Real *out = tgt->RowData(r);
    for (int32 c = 0; c < dim; c++) out[c] = in[idx[c]];
  }
}

// Moves values strictly between -epsilon and epsilon out to the nearer bound by sign, with zero
// going to +epsilon. With epsilon = 0.1, 0.05 becomes 0.1, -0.05 becomes -0.1 and 0.3 is kept.
// Each element is read before its own result is written, so dest may be src.
template <typename Real>
void EnsureNonzero(const CuMatrixBase<Real> &src, Real epsilon,
                   CuMatrixBase<Real> *dest) {
  KALDI_ASSERT(SameDim(*dest, src) && epsilon > 0.0);
  for (int32 r = 0; r < src.NumRows(); r++) {
    const Real *in = src.RowData(r);
    Real *out = dest->RowData(r);
    for (int32 c = 0; c < src.NumCols(); c++) {
      Real x = in[c];
      if (x <= -epsilon || x >= epsilon)
        out[c] = x;
      else
        out[c] = (x >= 0.0 ? epsilon : -epsilon);
    }
  }
}

// Treats both vectors as one-row matrices over the same memory and reuses the matrix version, so
// the result lands directly in dest.
template <typename Real>
void EnsureNonzero(const CuVectorBase<Real> &src, Real epsilon,
                   CuVectorBase<Real> *dest) {
  KALDI_ASSERT(src.Dim() == dest->Dim());
  int32 dim = src.Dim();
  if (dim == 0) return;
  CuSubMatrix<Real> src_mat(src.Data(), 1, dim, dim),
      dest_mat(dest->Data(), 1, dim, dim);
  EnsureNonzero(src_mat, epsilon, &dest_mat);
}

// Scales each row so that its root mean square becomes target_rms, optionally appending the log of
// the row's original root mean square. For the row (3, 4) and a target of 1, the sum of squares
// over d_scaled is 25 / 2 = 12.5, the scale is 0.283 and the result is (0.849, 1.131), whose mean
// square is 1. The appended value would be log(3.54) = 1.26.
template <typename Real>
void NormalizePerRow(const CuMatrixBase<Real> &in, const Real target_rms,
                     const bool add_log_stddev, CuMatrixBase<Real> *out) {
  const Real kSquaredNormFloor = 1.3552527156068805425e-20;  // 2^-66
  if (add_log_stddev) {
    KALDI_ASSERT(in.NumRows() == out->NumRows());
    KALDI_ASSERT(in.NumCols() + 1 == out->NumCols());
  } else {
    KALDI_ASSERT(SameDim(in, *out));
  }
  CuSubMatrix<Real> out_no_log(*out, 0, out->NumRows(), 0, in.NumCols());
  // When the output already shares the input's memory the copy is skipped. The norms must then be
  // taken before MulRowsVec, which overwrites the input.
  if (in.Data() != out_no_log.Data()) out_no_log.CopyFromMat(in);
  // scale(r) = (mean square of row r / target_rms^2, floored)^-1/2.
  CuVector<Real> in_norm(in.NumRows());
  Real d_scaled = in.NumCols() * target_rms * target_rms;
  in_norm.AddDiagMat2(1.0 / d_scaled, in, kNoTrans, 0.0);
  // Without the floor an all-zero row would give an infinite scale, and zero times infinity is
  // NaN. With it the scale is at most 2^33 and a zero row stays zero.
  in_norm.ApplyFloor(kSquaredNormFloor);
  in_norm.ApplyPow(-0.5);
  out_no_log.MulRowsVec(in_norm);
  if (add_log_stddev) {
    // The scale is target_rms / rms, so log(rms) = log(target_rms) - log(scale). A floored row
    // yields the log of its floored value rather than minus infinity.
    in_norm.ApplyLog();
    in_norm.Scale(-1.0);
    in_norm.Add(std::log(target_rms));
    out->CopyColFromVec(in_norm, in.NumCols());
  }
}

// Back-propagates through NormalizePerRow. With s the row's scale, x the input and g the output
// derivative, the input derivative is s * g - (s^3 / d_scaled) * (x . g) * x, where the second
// term comes from s itself depending on x. For x = (3, 4), g = (1, 0) and a target of 1, this
// gives about (0.181, -0.136), which is orthogonal to x because rescaling a row does not change
// its normalised output.
template <typename Real>
void DiffNormalizePerRow(const CuMatrixBase<Real> &in_value,
                         const CuMatrixBase<Real> &out_deriv,
                         const Real target_rms, const bool add_log_stddev,
                         CuMatrixBase<Real> *in_deriv) {
  const Real kSquaredNormFloor = 1.3552527156068805425e-20;  // 2^-66
  KALDI_ASSERT(out_deriv.NumRows() == in_value.NumRows() &&
               out_deriv.NumCols() ==
                   in_value.NumCols() + (add_log_stddev ? 1 : 0));
  if (in_deriv != NULL) KALDI_ASSERT(SameDim(*in_deriv, in_value));
  const CuSubMatrix<Real> out_deriv_no_log(out_deriv, 0, out_deriv.NumRows(), 0,
                                           in_value.NumCols());
  // Holds x . g for each row. It has to be taken now, because in_deriv may share memory with
  // out_deriv and is modified further down.
  CuVector<Real> dot_products(out_deriv.NumRows());
  dot_products.AddDiagMatMat(1.0, out_deriv_no_log, kNoTrans, in_value, kTrans,
                             0.0);
  CuVector<Real> in_norm(in_value.NumRows());
  Real d_scaled = (in_value.NumCols() * target_rms * target_rms);
  // The plain sum of squares is kept unscaled at first because the log-stddev term needs it in
  // that form; the division by d_scaled follows later.
  in_norm.AddDiagMat2(1.0, in_value, kNoTrans, 0.0);
  if (add_log_stddev) {
    // The log-stddev column's derivative: dF/dy / (x^T x), times x.
    CuVector<Real> log_stddev_deriv(in_norm),
        out_deriv_for_stddev(out_deriv.NumRows(), kUndefined);
    // The floor keeps the reciprocal finite for rows that are zero or nearly so.
    log_stddev_deriv.ApplyFloor(in_value.NumCols() * kSquaredNormFloor);
    log_stddev_deriv.ApplyPow(-1.0);
    out_deriv_for_stddev.CopyColFromMat(out_deriv, (out_deriv.NumCols() - 1));
    log_stddev_deriv.MulElements(out_deriv_for_stddev);
    if (in_deriv)
      in_deriv->AddDiagVecMat(1.0, log_stddev_deriv, in_value, kNoTrans, 1.0);
  }
  in_norm.Scale(1.0 / d_scaled);
  in_norm.ApplyFloor(kSquaredNormFloor);
  in_norm.ApplyPow(-0.5);
  if (in_deriv) {
    // With separate memory the term is added to what in_deriv already holds. With shared memory
    // in_deriv already contains the output derivative, so it is scaled in place instead of being
    // added to itself.
    if (in_deriv->Data() != out_deriv_no_log.Data())
      in_deriv->AddDiagVecMat(1.0, in_norm, out_deriv_no_log, kNoTrans, 1.0);
    else
      in_deriv->MulRowsVec(in_norm);
    // Rows whose norm was floored get no second term.
    in_norm.ReplaceValue(1.0 / std::sqrt(kSquaredNormFloor), 0.0);
    // A floored row has a constant scale, so the term from the scale's own derivative vanishes.
    // Such rows were found by equality with 2^33, the floor to the power -1/2, so that expression
    // must change together with the floor. Cubing has to come after the replacement.
    in_norm.ApplyPow(3.0);
    dot_products.MulElements(in_norm);
    in_deriv->AddDiagVecMat(-1.0 / d_scaled, dot_products, in_value, kNoTrans,
                            1.0);
  }
}

namespace {

// Both branches give Exp a non-positive argument, so it cannot overflow. For a = 100 in float, the
// form Exp(a) / (Exp(a) + 1) would be infinity over infinity, while the branch taken here returns
// 1.
template <typename Real>
inline Real ScalarSigmoid(Real a) {
  if (a > Real(0)) {
    return Real(1) / (Real(1) + Exp(-a));
  } else {
    Real x = Exp(a);
    return x / (x + Real(1));
  }
}

// Uses tanh(a) = 2 / (1 + exp(-2a)) - 1 for positive a and the mirrored form otherwise, again
// keeping the exponent non-positive. Squaring one exponential supplies the factor 2 in the
// exponent, and a = 0 gives exactly 1 - 2 / 2 = 0.
template <typename Real>
inline Real ScalarTanh(Real a) {
  if (a > Real(0)) {
    Real inv_expa = Exp(-a);
    return -Real(1) + Real(2) / (Real(1) + inv_expa * inv_expa);
  } else {
    Real expa = Exp(a);
    return Real(1) - Real(2) / (Real(1) + expa * expa);
  }
}

// Callers get cell_dim by integer division of the column count by 5, so the three optional dropout
// columns drop out of it: 23 columns give cell_dim 4 and pass as 4 * 5 + 3, whereas 22 columns
// fail.
template <typename Real>
void CheckLstmDims(int32 num_rows, int32 input_cols, int32 cell_dim,
                   int32 params_rows, int32 params_cols) {
  KALDI_ASSERT(input_cols == (cell_dim * 5) ||
               input_cols == (cell_dim * 5) + 3);
  KALDI_ASSERT(params_rows == 3);
  KALDI_ASSERT(params_cols == cell_dim);
}

}  // namespace

// Runs one LSTM cell step per row. The input holds five blocks of cell_dim columns: the
// input-gate, forget-gate, cell and output-gate parts, then the previous cell. The output holds
// the new cell followed by the cell's output. With c_prev = 2 and the other parts and the weights
// all zero, both gates are 0.5, so c_t = 0.5 * 2 + 0.5 * 0 = 1 and m_t = 0.5 * tanh(1) = 0.381.
template <typename Real>
void CpuComputeLstmNonlinearity(const MatrixBase<Real> &input_mat,
                                const MatrixBase<Real> &params_mat,
                                MatrixBase<Real> *output) {
  int32 num_rows = input_mat.NumRows(), input_cols = input_mat.NumCols(),
        cell_dim = input_cols / 5;
  CheckLstmDims<Real>(num_rows, input_cols, cell_dim, params_mat.NumRows(),
                      params_mat.NumCols());
  KALDI_ASSERT(output->NumRows() == num_rows);
  KALDI_ASSERT(output->NumCols() == 2 * cell_dim);
  const Real *params_data = params_mat.Data();
  int32 params_stride = params_mat.Stride();
  bool have_dropout = (input_cols != cell_dim * 5);
  for (int32 r = 0; r < num_rows; r++) {
    const Real *in = input_mat.RowData(r);
    // The three extra columns hold one dropout scale per gate for the whole row, shared by its
    // cells; without them the scales are 1.
    Real i_scale = (have_dropout ? in[cell_dim * 5] : 1.0),
         f_scale = (have_dropout ? in[cell_dim * 5 + 1] : 1.0),
         o_scale = (have_dropout ? in[cell_dim * 5 + 2] : 1.0);
    Real *out = output->RowData(r);
    for (int32 c = 0; c < cell_dim; c++) {
      Real i_part = in[c], f_part = in[c + cell_dim],
           c_part = in[c + 2 * cell_dim], o_part = in[c + 3 * cell_dim],
           c_prev = in[c + 4 * cell_dim];
      Real w_ic = params_data[c], w_fc = params_data[c + params_stride],
           w_oc = params_data[c + params_stride * 2];
      Real i_t = ScalarSigmoid(i_part + w_ic * c_prev);
      Real f_t = ScalarSigmoid(f_part + w_fc * c_prev);
      Real c_t = f_t * f_scale * c_prev + i_t * i_scale * ScalarTanh(c_part);
      // The output gate looks at the new cell value, unlike the other two gates, which use c_prev.
      // It can therefore only be computed after c_t.
      Real o_t = ScalarSigmoid(o_part + w_oc * c_t);
      Real m_t = o_t * o_scale * ScalarTanh(c_t);
      out[c] = c_t;
      out[c + cell_dim] = m_t;
    }
  }
}

template <typename Real>
void ComputeLstmNonlinearity(const CuMatrixBase<Real> &input,
                             const CuMatrixBase<Real> &params,
                             CuMatrixBase<Real> *output) {
  CpuComputeLstmNonlinearity(input.Mat(), params.Mat(), &output->Mat());
}

// Computes derivatives for CpuComputeLstmNonlinearity and gathers statistics on its five
// nonlinearities, in the order input gate, forget gate, cell tanh, output gate, output tanh. The
// value and derivative sums are added to their matrices, while the parameter derivative, the
// self-repair counts and the five input blocks are overwritten. Dropout columns of input_deriv are
// not written. The outer loop runs over cells, so the weights and repair settings are fetched once
// per cell.
template <typename Real>
void CpuBackpropLstmNonlinearity(
    const MatrixBase<Real> &input, const MatrixBase<Real> &params,
    const MatrixBase<Real> &output_deriv,
    const MatrixBase<double> &deriv_sum_in, const VectorBase<Real> &sr_config,
    double count_in, MatrixBase<Real> *input_deriv,
    MatrixBase<Real> *params_deriv, MatrixBase<double> *value_sum_out,
    MatrixBase<double> *deriv_sum_out, MatrixBase<Real> *self_repair_sum_out) {
  int32 num_rows = input.NumRows(), input_cols = input.NumCols(),
        cell_dim = input.NumCols() / 5;
  CheckLstmDims<Real>(num_rows, input_cols, cell_dim, params.NumRows(),
                      params.NumCols());
  KALDI_ASSERT(output_deriv.NumRows() == num_rows);
  KALDI_ASSERT(output_deriv.NumCols() == 2 * cell_dim);
  KALDI_ASSERT(deriv_sum_in.NumRows() == 5);
  KALDI_ASSERT(deriv_sum_in.NumCols() == cell_dim);
  KALDI_ASSERT(sr_config.Dim() == 10);
  if (input_deriv != NULL) KALDI_ASSERT(SameDim(input, *input_deriv));
  // The parameter derivative and the three statistics matrices are requested together or not at
  // all; input_deriv is optional independently of them.
  if (params_deriv == NULL) {
    KALDI_ASSERT(value_sum_out == NULL);
    KALDI_ASSERT(deriv_sum_out == NULL);
    KALDI_ASSERT(self_repair_sum_out == NULL);
  } else {
    KALDI_ASSERT(value_sum_out != NULL);
    KALDI_ASSERT(deriv_sum_out != NULL);
    KALDI_ASSERT(self_repair_sum_out != NULL);
    KALDI_ASSERT(SameDim(params, *params_deriv));
    KALDI_ASSERT(value_sum_out->NumRows() == 5);
    KALDI_ASSERT(value_sum_out->NumCols() == cell_dim);
    KALDI_ASSERT(SameDim(*value_sum_out, *deriv_sum_out));
    KALDI_ASSERT(self_repair_sum_out->NumRows() == 5);
    KALDI_ASSERT(self_repair_sum_out->NumCols() == cell_dim);
  }
  bool have_dropout = (input_cols != cell_dim * 5);
  // The extra 1 avoids a division by zero before any statistics exist, at the price of slightly
  // lowering the average: a derivative sum of 3 over 9 frames counts as 0.3.
  Real count = 1.0 + count_in;
  for (int32 c = 0; c < cell_dim; c++) {
    Real w_ic = params(0, c), w_fc = params(1, c), w_oc = params(2, c);
    Real w_ic_deriv_sum = 0.0, w_fc_deriv_sum = 0.0, w_oc_deriv_sum = 0.0;
    // Self-repair is active for a nonlinearity whose average derivative so
    // far is below its threshold.
    Real repair[5];
    // The first five entries of sr_config are thresholds and the last five are the matching repair
    // strengths. An average of 0.3 against a threshold of 0.35 switches the repair on at its full
    // strength, and one of 0.4 leaves it at 0.
    for (int32 i = 0; i < 5; i++)
      repair[i] =
          (deriv_sum_in(i, c) / count < sr_config(i) ? sr_config(i + 5) : 0.0);
    Real i_t_self_repair = repair[0], f_t_self_repair = repair[1],
         c_part_self_repair = repair[2], o_t_self_repair = repair[3],
         c_t_self_repair = repair[4];
    Real i_t_value_sum = 0.0, i_t_deriv_sum = 0.0;
    Real f_t_value_sum = 0.0, f_t_deriv_sum = 0.0;
    Real c_part_value_sum = 0.0, c_part_deriv_sum = 0.0;
    Real o_t_value_sum = 0.0, o_t_deriv_sum = 0.0;
    Real c_t_value_sum = 0.0, c_t_deriv_sum = 0.0;
    for (int32 r = 0; r < num_rows; r++) {
      const Real *in = input.RowData(r);
      Real i_part = in[c], f_part = in[c + cell_dim],
           c_part = in[c + 2 * cell_dim], o_part = in[c + 3 * cell_dim],
           c_prev = in[c + 4 * cell_dim];
      Real i_scale = (have_dropout ? in[cell_dim * 5] : 1.0),
           f_scale = (have_dropout ? in[cell_dim * 5 + 1] : 1.0),
           o_scale = (have_dropout ? in[cell_dim * 5 + 2] : 1.0);
      // The forward pass again.
      Real i_t = ScalarSigmoid(i_part + w_ic * c_prev),
           f_t = ScalarSigmoid(f_part + w_fc * c_prev),
           tanh_c_part = ScalarTanh(c_part),
           c_t = f_t * f_scale * c_prev + i_t * i_scale * tanh_c_part,
           o_t = ScalarSigmoid(o_part + w_oc * c_t), tanh_c_t = ScalarTanh(c_t);
      // The statistics use the raw gate values before any dropout scale, with y * (1 - y) as the
      // derivative of a sigmoid and 1 - y^2 as that of a tanh.
      i_t_value_sum += i_t;
      i_t_deriv_sum += i_t * (1.0F - i_t);
      f_t_value_sum += f_t;
      f_t_deriv_sum += f_t * (1.0F - f_t);
      c_part_value_sum += tanh_c_part;
      c_part_deriv_sum += 1.0F - tanh_c_part * tanh_c_part;
      o_t_value_sum += o_t;
      o_t_deriv_sum += o_t * (1.0F - o_t);
      c_t_value_sum += tanh_c_t;
      c_t_deriv_sum += 1.0F - tanh_c_t * tanh_c_t;

      // The backward pass; each self-repair term pushes its nonlinearity's
      // input towards zero.
      Real dc_t_out = output_deriv(r, c), dm_t = output_deriv(r, c + cell_dim);
      // The steps run in reverse order of the forward pass, because each derivative needs those of
      // the values computed from it.
      Real dtanh_c_t = o_t * o_scale * dm_t;
      Real do_t = o_scale * tanh_c_t * dm_t;
      // For a sigmoid, 2 * o_t - 1 has the sign of the gate's input, so o_t = 0.9 with a repair
      // strength of 0.01 subtracts 0.008, and a gate at 0.5 is not pushed at all.
      Real do_t_input =
          (o_t * (1.0F - o_t) * do_t - (2.0F * o_t - 1.0F) * o_t_self_repair);
      // The cell value reaches the output along three paths, which are summed: through its tanh
      // into m_t, directly as the first output block, and through the output gate by way of w_oc.
      // The last path is why do_t_input has to be ready first.
      Real dc_t = ((1.0F - tanh_c_t * tanh_c_t) * dtanh_c_t + dc_t_out +
                   do_t_input * w_oc) -
                  tanh_c_t * c_t_self_repair;
      Real dtanh_c_part = i_t * i_scale * dc_t;
      Real df_t = dc_t * f_scale * c_prev;
      Real df_t_input =
          ((df_t * f_t * (1.0F - f_t) - (2.0F * f_t - 1.0F) * f_t_self_repair));
      Real di_t = dc_t * i_scale * tanh_c_part;
      Real di_t_input =
          ((di_t * i_t * (1.0F - i_t) - (2.0F * i_t - 1.0F) * i_t_self_repair));
      // Each weight multiplies a cell value, so its derivative is that value times the derivative
      // at the gate's input, summed over the rows. The output gate pairs with c_t, matching the
      // forward pass.
      w_ic_deriv_sum += c_prev * di_t_input;
      w_fc_deriv_sum += c_prev * df_t_input;
      w_oc_deriv_sum += c_t * do_t_input;
      // The previous cell feeds both the input and forget gates through their weights, and also
      // the new cell directly, scaled by the forget gate.
      Real dc_prev =
          w_ic * di_t_input + w_fc * df_t_input + f_t * f_scale * dc_t;
      Real dc_part = ((1.0F - tanh_c_part * tanh_c_part) * dtanh_c_part -
                      tanh_c_part * c_part_self_repair);
      // The sums above are gathered even when no input derivative is wanted, since the parameter
      // derivative depends on them. The blocks here follow the input's column layout.
      if (input_deriv != NULL) {
        Real *d = input_deriv->RowData(r);
        d[c] = di_t_input;
        d[c + cell_dim] = df_t_input;
        d[c + 2 * cell_dim] = dc_part;
        d[c + 3 * cell_dim] = do_t_input;
        d[c + 4 * cell_dim] = dc_prev;
      }
    }
    if (params_deriv != NULL) {
      (*params_deriv)(0, c) = w_ic_deriv_sum;
      (*params_deriv)(1, c) = w_fc_deriv_sum;
      (*params_deriv)(2, c) = w_oc_deriv_sum;
      (*value_sum_out)(0, c) += i_t_value_sum;
      (*value_sum_out)(1, c) += f_t_value_sum;
      (*value_sum_out)(2, c) += c_part_value_sum;
      (*value_sum_out)(3, c) += o_t_value_sum;
      (*value_sum_out)(4, c) += c_t_value_sum;
      // Repeats the activation test used for repair[] and records the number of rows it applied
      // to, or 0. It must run before deriv_sum_out is updated below: if a caller passes the same
      // matrix as deriv_sum_in, the test would otherwise see the new sums and could disagree with
      // the repair actually used.
      for (int32 i = 0; i < 5; i++)
        (*self_repair_sum_out)(i, c) =
            (deriv_sum_in(i, c) / count < sr_config(i) ? num_rows : 0);
      (*deriv_sum_out)(0, c) += i_t_deriv_sum;
      (*deriv_sum_out)(1, c) += f_t_deriv_sum;
      (*deriv_sum_out)(2, c) += c_part_deriv_sum;
      (*deriv_sum_out)(3, c) += o_t_deriv_sum;
      (*deriv_sum_out)(4, c) += c_t_deriv_sum;
    }
  }
}

// Passes the host view of each argument on. Absent outputs are forwarded as NULL rather than
// dereferenced, so the rules on which outputs may be omitted are enforced in one place.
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
                              CuMatrixBase<Real> *self_repair_sum_out) {
  CpuBackpropLstmNonlinearity(
      input.Mat(), params.Mat(), output_deriv.Mat(), deriv_sum_in.Mat(),
      self_repair_config.Vec(), count_in,
      input_deriv ? &input_deriv->Mat() : NULL,
      params_deriv ? &params_deriv->Mat() : NULL,
      value_sum_out ? &value_sum_out->Mat() : NULL,
      deriv_sum_out ? &deriv_sum_out->Mat() : NULL,
      self_repair_sum_out ? &self_repair_sum_out->Mat() : NULL);
}

// The template bodies live in this source file, so other source files can link only against the
// versions instantiated here. A new function template meant for outside use needs an entry in this
// list, which then covers both float and double.
#define KALDI_CU_MATH_INSTANTIATE(Real)                                        \
  template void RegularizeL1(CuMatrixBase<Real> *, CuMatrixBase<Real> *, Real, \
                             Real);                                            \
  template void Randomize(const CuMatrixBase<Real> &, const CuArray<int32> &,  \
                          CuMatrixBase<Real> *);                               \
  template void Splice(const CuMatrixBase<Real> &, const CuArray<int32> &,     \
                       CuMatrixBase<Real> *);                                  \
  template void Copy(const CuMatrixBase<Real> &, const CuArray<int32> &,       \
                     CuMatrixBase<Real> *);                                    \
  template void EnsureNonzero(const CuMatrixBase<Real> &, Real,                \
                              CuMatrixBase<Real> *);                           \
  template void EnsureNonzero(const CuVectorBase<Real> &, Real,                \
                              CuVectorBase<Real> *);                           \
  template void NormalizePerRow(const CuMatrixBase<Real> &, const Real,        \
                                const bool, CuMatrixBase<Real> *);             \
  template void DiffNormalizePerRow(const CuMatrixBase<Real> &,                \
                                    const CuMatrixBase<Real> &, const Real,    \
                                    const bool, CuMatrixBase<Real> *);         \
  template void CpuComputeLstmNonlinearity(                                    \
      const MatrixBase<Real> &, const MatrixBase<Real> &, MatrixBase<Real> *); \
  template void ComputeLstmNonlinearity(const CuMatrixBase<Real> &,            \
                                        const CuMatrixBase<Real> &,            \
                                        CuMatrixBase<Real> *);                 \
  template void CpuBackpropLstmNonlinearity(                                   \
      const MatrixBase<Real> &, const MatrixBase<Real> &,                      \
      const MatrixBase<Real> &, const MatrixBase<double> &,                    \
      const VectorBase<Real> &, double, MatrixBase<Real> *,                    \
      MatrixBase<Real> *, MatrixBase<double> *, MatrixBase<double> *,          \
      MatrixBase<Real> *);                                                     \
  template void BackpropLstmNonlinearity(                                      \
      const CuMatrixBase<Real> &, const CuMatrixBase<Real> &,                  \
      const CuMatrixBase<Real> &, const CuMatrixBase<double> &,                \
      const CuVectorBase<Real> &, double, CuMatrixBase<Real> *,                \
      CuMatrixBase<Real> *, CuMatrixBase<double> *, CuMatrixBase<double> *,    \
      CuMatrixBase<Real> *);

KALDI_CU_MATH_INSTANTIATE(float)
KALDI_CU_MATH_INSTANTIATE(double)
#undef KALDI_CU_MATH_INSTANTIATE

}  // namespace cu
}  // namespace kaldi
