// The GPU-library matrices, computed with the host matrix code; the
// operations that only the GPU library has are computed here.
#include "cudamatrix/cu-matrix.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "cudamatrix/cu-rand.h"
#include "cudamatrix/cu-sp-matrix.h"
#include "cudamatrix/cu-sparse-matrix.h"
#include "cudamatrix/cu-tp-matrix.h"
#include "matrix/sparse-matrix.h"

namespace kaldi {

namespace {

// Checks that every index in [0, n) of 'indexes' is below 'limit' (negative
// ones allowed when allow_negative).
void CheckIndexes(const MatrixIndexT *indexes, MatrixIndexT n,
                  MatrixIndexT limit, bool allow_negative, const char *what) {
  // With n == 0 nothing is checked. With limit == 0 every non-negative index is refused, but a
  // list of only negative ones still passes when allow_negative is set. The first bad index raises
  // the error, so callers in this file run this before they touch any element.
  for (MatrixIndexT i = 0; i < n; i++)
    if (indexes[i] >= limit || (indexes[i] < 0 && !allow_negative))
      KALDI_ERR << what << ": index " << indexes[i] << " at position " << i
                << " is out of range [0, " << limit << ")";
}

}  // namespace

// ---------------------------------------------------------------------------
// CuMatrix

template <typename Real>
void CuMatrix<Real>::Resize(MatrixIndexT rows, MatrixIndexT cols,
                            MatrixResizeType resize_type,
                            MatrixStrideType stride_type) {
  // Only these two modes are accepted, so a caller cannot ask for the old contents to be kept
  // across a change of size.
  KALDI_ASSERT(resize_type == kSetZero || resize_type == kUndefined);
  KALDI_ASSERT(rows >= 0 && cols >= 0);
  // A matrix is either empty in both dimensions or in neither: 0 x 5 is refused, 0 x 0 is
  // accepted. The product is taken in 64 bits so that large dimensions cannot overflow to a false
  // zero.
  if (static_cast<int64>(rows) * cols == 0)
    KALDI_ASSERT(rows == 0 && cols == 0);
  // With unchanged dimensions the storage is reused and stride_type is not looked at. Under
  // kUndefined the old values then simply stay in place, so callers must overwrite every element.
  if (this->NumRows() == rows && this->NumCols() == cols) {
    if (resize_type == kSetZero) this->SetZero();
    return;
  }
  mat_storage_.Resize(rows, cols, resize_type, stride_type);
}

// The copy constructors build their own storage instead of taking over the pointer of other: mat_
// has to refer to this object's mat_storage_, or two matrices would share one buffer.
template <typename Real>
CuMatrix<Real>::CuMatrix(const CuMatrix<Real> &other, MatrixTransposeType trans)
    : CuMatrixBase<Real>() {
  this->mat_ = &mat_storage_;
  // The size is that of the result, so a transposed copy swaps the dimensions: a 2 x 3 source
  // gives a 3 x 2 matrix. kUndefined is enough because CopyFromMat then fills every element.
  if (trans == kNoTrans)
    Resize(other.NumRows(), other.NumCols(), kUndefined);
  else
    Resize(other.NumCols(), other.NumRows(), kUndefined);
  this->CopyFromMat(other, trans);
}

// The same steps as for a CuMatrix source, for any other matrix derived from the base, such as a
// sub-matrix. The one above is still needed, since a template or base-class constructor does not
// replace the compiler's own copy constructor.
template <typename Real>
CuMatrix<Real>::CuMatrix(const CuMatrixBase<Real> &other,
                         MatrixTransposeType trans)
    : CuMatrixBase<Real>() {
  this->mat_ = &mat_storage_;
  if (trans == kNoTrans)
    Resize(other.NumRows(), other.NumCols(), kUndefined);
  else
    Resize(other.NumCols(), other.NumRows(), kUndefined);
  this->CopyFromMat(other, trans);
}

// Expands the symmetric matrix to a full square one. CopyFromSp insists on matching dimensions, so
// the Resize has to come first.
template <typename Real>
CuMatrix<Real>::CuMatrix(const CuSpMatrix<Real> &M) : CuMatrixBase<Real>() {
  this->mat_ = &mat_storage_;
  Resize(M.NumRows(), M.NumRows(), kUndefined);
  this->CopyFromSp(M);
}

// Expands a triangular matrix to a full square one, transposed on request. A triangular matrix is
// square, so the same size serves for both values of trans.
template <typename Real>
template <typename OtherReal>
CuMatrix<Real>::CuMatrix(const CuTpMatrix<OtherReal> &M,
                         MatrixTransposeType trans)
    : CuMatrixBase<Real>() {
  this->mat_ = &mat_storage_;
  Resize(M.NumCols(), M.NumRows(), kUndefined);
  this->CopyFromTp(M, trans);
}

// Works through a transposed copy and a swap, so it also handles non-square matrices, at the price
// of holding two copies for a moment. Sub-matrices or pointers taken from this matrix before the
// call must not be used after it.
template <typename Real>
void CuMatrix<Real>::Transpose() {
  if (this->NumRows() == 0) return;
  CuMatrix<Real> tmp(*this, kTrans);
  this->Swap(&tmp);
}

template <typename Real>
void CuMatrix<Real>::Read(std::istream &is, bool binary) {
  // The stream is read into a temporary first, so a read that throws leaves this matrix as it was.
  // The swap exchanges the contents of mat_storage_, not the object, so mat_ stays valid, and the
  // dimensions become those found in the stream.
  Matrix<Real> temp;
  temp.Read(is, binary);
  mat_storage_.Swap(&temp);
}

// Computes the weighted log-probability objective over a sparse list of labels and adds its
// derivative to *this. With weight 2 and output 0.5, tot_objf gains 2 log(0.5) = -1.386,
// tot_weight gains 2 and the element of *this gains 2 / 0.5 = 4.
template <typename Real>
void CuMatrix<Real>::CompObjfAndDeriv(
    const std::vector<MatrixElement<Real> > &sv_labels,
    const CuMatrix<Real> &output, Real *tot_objf, Real *tot_weight) {
  MatrixIndexT num_rows = this->NumRows(), num_cols = this->NumCols();
  // All labels are checked before the results are written, so a bad label cannot leave a partly
  // updated derivative.
  for (const MatrixElement<Real> &e : sv_labels)
    KALDI_ASSERT(e.row < num_rows && e.row >= 0 && e.column < num_cols &&
                 e.column >= 0);
  KALDI_ASSERT(SameDim(*this, output));
  *tot_objf = 0.0;
  *tot_weight = 0.0;
  // The derivative is added, not assigned: *this must hold zeros beforehand if only this objective
  // is wanted, and two labels on the same element both count.
  for (const MatrixElement<Real> &e : sv_labels) {
    Real weight = e.weight;
    // This value is a divisor and the argument of a logarithm, so a zero or negative one must be
    // stopped. The bound in the assertion lies a little under 1e-20 so that a floored value that
    // was rounded down still passes.
    Real this_prob = output(e.row, e.column);
    // The softmax output is floored at 1e-20.
    KALDI_ASSERT(this_prob >= 0.99e-20);
    *tot_objf += weight * kaldi::Log(this_prob);
    *tot_weight += weight;
    (*this)(e.row, e.column) += weight / this_prob;
  }
}

// ---------------------------------------------------------------------------
// Copying

template <typename Real>
void CuMatrixBase<Real>::CopyFromMat(const MatrixBase<Real> &src,
                                     MatrixTransposeType trans) {
  Mat().CopyFromMat(src, trans);
}

// A GeneralMatrix hands out BaseFloat data, so only a matrix of that type can be its direct
// target.
template <typename Real>
void CuMatrixBase<Real>::CopyFromGeneralMat(const GeneralMatrix &src,
                                            MatrixTransposeType trans) {
  // The choice must be made at compile time: for the other precision the direct call would not
  // compile, as the pointer types differ.
  if constexpr (std::is_same<Real, BaseFloat>::value) {
    src.CopyToMat(&Mat(), trans);
  } else {
    // The temporary is filled untransposed and trans is applied once, in the final copy that also
    // converts the precision. Applying it in both steps would cancel it.
    Matrix<BaseFloat> mat;
    src.GetMatrix(&mat);
    Mat().CopyFromMat(mat, trans);
  }
}

template <typename Real>
void CuMatrixBase<Real>::CopyFromSp(const CuSpMatrix<Real> &M) {
  KALDI_ASSERT(NumRows() == M.NumRows() && NumCols() == NumRows());
  Mat().CopyFromSp(M.Mat());
}

// Matrix and triangle must have the same square dimension. OtherReal allows for a change of
// precision, but a pair of types is usable elsewhere only if it is instantiated at the end of this
// file.
template <typename Real>
template <typename OtherReal>
void CuMatrixBase<Real>::CopyFromTp(const CuTpMatrix<OtherReal> &M,
                                    MatrixTransposeType trans) {
  KALDI_ASSERT(NumRows() == M.NumRows() && NumCols() == NumRows());
  Mat().CopyFromTp(M.Mat(), trans);
}

// Row t - start_range of *this becomes row t of src, with t first limited to [clamp_low,
// clamp_high]. For the range [-2, 3) with limits 0 and 1, the rows taken from src are 0, 0, 0, 1,
// 1.
template <typename Real>
void CuMatrixBase<Real>::CopyRangeFromMatClamped(const CuMatrixBase<Real> &src,
                                                 int32_t start_range,
                                                 int32_t end_range,
                                                 int32_t clamp_low,
                                                 int32_t clamp_high) {
  KALDI_ASSERT(NumCols() == src.NumCols());
  // end_range is exclusive, so -2 to 3 needs five rows here.
  KALDI_ASSERT(NumRows() == end_range - start_range);
  for (int32 t = start_range; t < end_range; t++) {
    int32 t_clamped = t;
    if (t_clamped < clamp_low) t_clamped = clamp_low;
    // Unlike end_range, clamp_high is itself a row that gets copied, so it has to be below
    // src.NumRows(); the assertion after it catches a limit that is not.
    if (t_clamped >= clamp_high) t_clamped = clamp_high;
    KALDI_ASSERT(t_clamped >= 0 && t_clamped < src.NumRows());
    // The copy goes row by row because the two matrices may have different strides. memcpy also
    // requires that the rows of *this and src do not overlap.
    std::memcpy(RowData(t - start_range), src.RowData(t_clamped),
                sizeof(Real) * NumCols());
  }
}

template <typename Real>
void CuMatrixBase<Real>::CopyRowsFromVec(const CuVectorBase<Real> &v) {
  Mat().CopyRowsFromVec(v.Vec());
}

template <typename Real>
void CuMatrixBase<Real>::CopyRowsFromVec(const VectorBase<Real> &v) {
  Mat().CopyRowsFromVec(v);
}

template <typename Real>
void CuMatrixBase<Real>::CopyColsFromVec(const CuVectorBase<Real> &v) {
  Mat().CopyColsFromVec(v.Vec());
}

// The host routine gets an already checked column; only that column changes.
template <typename Real>
void CuMatrixBase<Real>::CopyColFromVec(const CuVectorBase<Real> &v,
                                        const MatrixIndexT col) {
  KALDI_ASSERT(v.Dim() == NumRows() && col >= 0 && col < NumCols());
  Mat().CopyColFromVec(v.Vec(), col);
}

template <typename Real>
void CuMatrixBase<Real>::CopyLowerToUpper() {
  KALDI_ASSERT(NumRows() == NumCols());
  Mat().CopyLowerToUpper();
}

template <typename Real>
void CuMatrixBase<Real>::CopyUpperToLower() {
  KALDI_ASSERT(NumRows() == NumCols());
  Mat().CopyUpperToLower();
}

template <typename Real>
void CuMatrixBase<Real>::Write(std::ostream &os, bool binary) const {
  Mat().Write(os, binary);
}

// ---------------------------------------------------------------------------
// Elementwise functions

#define KALDI_CU_UNARY(Name)                                     \
  template <typename Real>                                       \
  void CuMatrixBase<Real>::Name(const CuMatrixBase<Real> &src) { \
    KALDI_ASSERT(SameDim(*this, src));                           \
    Mat().Name(src.Mat());                                       \
  }
// Each use defines one member that checks that src has the size of *this and then calls the host
// member of the same name. No resizing takes place, so the result matrix must have its size
// beforehand.
KALDI_CU_UNARY(Sigmoid)
KALDI_CU_UNARY(Heaviside)
KALDI_CU_UNARY(Exp)
KALDI_CU_UNARY(Log)
KALDI_CU_UNARY(ExpSpecial)
KALDI_CU_UNARY(SoftHinge)
KALDI_CU_UNARY(Tanh)
#undef KALDI_CU_UNARY

template <typename Real>
void CuMatrixBase<Real>::Pow(const CuMatrixBase<Real> &src, Real power) {
  KALDI_ASSERT(SameDim(*this, src));
  Mat().Pow(src.Mat(), power);
}

template <typename Real>
void CuMatrixBase<Real>::PowAbs(const CuMatrixBase<Real> &src, Real power,
                                bool include_sign) {
  KALDI_ASSERT(SameDim(*this, src));
  Mat().PowAbs(src.Mat(), power, include_sign);
}

template <typename Real>
void CuMatrixBase<Real>::Floor(const CuMatrixBase<Real> &src, Real floor_val) {
  KALDI_ASSERT(SameDim(*this, src));
  Mat().Floor(src.Mat(), floor_val);
}

template <typename Real>
void CuMatrixBase<Real>::Ceiling(const CuMatrixBase<Real> &src,
                                 Real ceiling_val) {
  KALDI_ASSERT(SameDim(*this, src));
  Mat().Ceiling(src.Mat(), ceiling_val);
}

template <typename Real>
void CuMatrixBase<Real>::ExpLimited(const CuMatrixBase<Real> &src,
                                    Real lower_limit, Real upper_limit) {
  // The sizes are compared first, and the limits must differ: equal limits are refused as well as
  // reversed ones.
  KALDI_ASSERT(SameDim(*this, src));
  KALDI_ASSERT(upper_limit > lower_limit);
  Mat().ExpLimited(src.Mat(), lower_limit, upper_limit);
}

// The scores are copied into *this and each row is then normalized in place, independently of the
// others. src itself is left unchanged unless it is *this.
template <typename Real>
void CuMatrixBase<Real>::SoftMaxPerRow(const CuMatrixBase<Real> &src) {
  KALDI_ASSERT(SameDim(*this, src));
  MatrixBase<Real> &mat = Mat();
  mat.CopyFromMat(src.Mat());
  for (MatrixIndexT r = 0; r < mat.NumRows(); r++) mat.Row(r).ApplySoftMax();
}

template <typename Real>
void CuMatrixBase<Real>::LogSoftMaxPerRow(const CuMatrixBase<Real> &src) {
  KALDI_ASSERT(SameDim(*this, src));
  MatrixBase<Real> &mat = Mat();
  mat.CopyFromMat(src.Mat());
  for (MatrixIndexT r = 0; r < mat.NumRows(); r++) mat.Row(r).ApplyLogSoftMax();
}

// Each column of *this takes one group of neighbouring columns of src: with 6 columns in src and 2
// here, the groups have 3 columns each. NumCols() is tested before the remainder is taken, as a
// zero divisor would be undefined.
template <typename Real>
void CuMatrixBase<Real>::GroupPnorm(const CuMatrixBase<Real> &src, Real power) {
  KALDI_ASSERT(NumCols() != 0 && src.NumCols() % NumCols() == 0 &&
               NumRows() == src.NumRows());
  Mat().GroupPnorm(src.Mat(), power);
}

// Turns the derivative with respect to the p-norm outputs into one with respect to the inputs:
// each input's local derivative is multiplied by the output derivative of its group.
template <typename Real>
void CuMatrixBase<Real>::DiffGroupPnorm(const CuMatrixBase<Real> &in_value,
                                        const CuMatrixBase<Real> &out_value,
                                        const CuMatrixBase<Real> &out_deriv,
                                        Real power) {
  KALDI_ASSERT(out_value.NumCols() > 0);
  KALDI_ASSERT(out_value.NumCols() == out_deriv.NumCols());
  int32 group_size = this->NumCols() / out_value.NumCols();
  // The division above truncates, so this test catches a width that is not a whole number of
  // groups: 10 columns for 4 outputs give group_size 2, and 4 * 2 is not 10.
  KALDI_ASSERT(this->NumCols() == out_value.NumCols() * group_size);
  KALDI_ASSERT(SameDim(*this, in_value) && out_value.NumRows() == NumRows() &&
               out_deriv.NumRows() == NumRows());
  // Other powers take two steps: the local derivatives are written to *this, then every group is
  // scaled by its column of out_deriv. out_deriv is therefore read after *this was written and
  // must not share its memory.
  if (power != 2.0) {
    Mat().GroupPnormDeriv(in_value.Mat(), out_value.Mat(), power);
    MulRowsGroupMat(out_deriv);
    return;
  }
  // The 2-norm in one pass: (in / out) * out_deriv per group, zero where
  // the group's norm is; the same products, in the same order, as the
  // derivative followed by the scaling of each group.
  int32 num_groups = out_value.NumCols();
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    const Real *in = in_value.RowData(r), *out = out_value.RowData(r),
               *deriv = out_deriv.RowData(r);
    Real *row = RowData(r);
    // in and row move on by a whole group while g indexes the one output and derivative of that
    // group, so both must advance together.
    for (int32 g = 0; g < num_groups;
         g++, in += group_size, row += group_size) {
      // For inputs (3, 4) the norm is 5; with an output derivative of 10 the results are 3 / 5 *
      // 10 = 6 and 4 / 5 * 10 = 8. An all-zero group has norm 0, and the test gives it derivative
      // 0 instead of a division by zero.
      Real factor = (out[g] == 0 ? 0 : 1 / out[g]), scale = deriv[g];
      for (int32 k = 0; k < group_size; k++) row[k] = (in[k] * factor) * scale;
    }
  }
}

template <typename Real>
void CuMatrixBase<Real>::GroupMax(const CuMatrixBase<Real> &src) {
  KALDI_ASSERT(NumCols() != 0 && src.NumCols() % NumCols() == 0 &&
               NumRows() == src.NumRows());
  Mat().GroupMax(src.Mat());
}

// src1 has the size of *this and holds the inputs; src2 has one column per group and holds the
// maxima. The group size is found by a truncating division and then multiplied back, to refuse
// widths that do not divide evenly.
template <typename Real>
void CuMatrixBase<Real>::GroupMaxDeriv(const CuMatrixBase<Real> &src1,
                                       const CuMatrixBase<Real> &src2) {
  KALDI_ASSERT(src2.NumCols() > 0);
  int group_size = this->NumCols() / src2.NumCols();
  KALDI_ASSERT(this->NumCols() == src2.NumCols() * group_size &&
               SameDim(*this, src1) && src2.NumRows() == NumRows());
  Mat().GroupMaxDeriv(src1.Mat(), src2.Mat());
}

// Every column has its own two slopes: alpha where the input is zero or more, beta where it is
// negative. With alpha 1 and beta 0.25 in a column, an input of -4 gives -1. Each output depends
// only on the input at its own place, so src may be *this.
template <typename Real>
void CuMatrixBase<Real>::ParametricRelu(const CuMatrixBase<Real> &src,
                                        const CuVectorBase<Real> &alpha,
                                        const CuVectorBase<Real> &beta) {
  KALDI_ASSERT(SameDim(*this, src));
  KALDI_ASSERT(alpha.Dim() == NumCols() && beta.Dim() == NumCols());
  const Real *a = alpha.Data(), *b = beta.Data();
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    const Real *in = src.RowData(r);
    Real *out = RowData(r);
    for (MatrixIndexT c = 0; c < NumCols(); c++)
      out[c] = in[c] * (in[c] >= 0.0 ? a[c] : b[c]);
  }
}

// Here value only selects the slope, by its sign, and diff is what gets scaled. The test has to be
// the same as in ParametricRelu, including zero going to alpha, or the derivative would not fit
// the forward pass.
template <typename Real>
void CuMatrixBase<Real>::DiffParametricRelu(const CuMatrixBase<Real> &value,
                                            const CuMatrixBase<Real> &diff,
                                            const CuVectorBase<Real> &alpha,
                                            const CuVectorBase<Real> &beta) {
  KALDI_ASSERT(SameDim(*this, value) && SameDim(*this, diff));
  KALDI_ASSERT(alpha.Dim() == NumCols() && beta.Dim() == NumCols());
  const Real *a = alpha.Data(), *b = beta.Data();
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    const Real *v = value.RowData(r), *d = diff.RowData(r);
    Real *out = RowData(r);
    for (MatrixIndexT c = 0; c < NumCols(); c++)
      out[c] = d[c] * (v[c] >= 0.0 ? a[c] : b[c]);
  }
}

template <typename Real>
void CuMatrixBase<Real>::DiffSigmoid(const CuMatrixBase<Real> &value,
                                     const CuMatrixBase<Real> &diff) {
  KALDI_ASSERT(SameDim(*this, value) && SameDim(*this, diff));
  Mat().DiffSigmoid(value.Mat(), diff.Mat());
}

template <typename Real>
void CuMatrixBase<Real>::DiffTanh(const CuMatrixBase<Real> &value,
                                  const CuMatrixBase<Real> &diff) {
  KALDI_ASSERT(SameDim(*this, value) && SameDim(*this, diff));
  Mat().DiffTanh(value.Mat(), diff.Mat());
}

template <typename Real>
void CuMatrixBase<Real>::DiffSoftmaxPerRow(const CuMatrixBase<Real> &value,
                                           const CuMatrixBase<Real> &diff) {
  // value is read again in the last step, after *this has been overwritten, hence the check that
  // they are different objects.
  KALDI_ASSERT(SameDim(value, diff) && SameDim(value, *this) && this != &value);
  // d = p .* e - (p . e) p, row by row.
  CuVector<Real> pe_vec(NumRows());
  // Only the diagonal of value * diff^T is formed, which is the dot product p . e of each row. It
  // must be taken before *this is written, as diff may be the same matrix.
  pe_vec.AddDiagMatMat(1.0, value, kNoTrans, diff, kTrans, 0.0);
  this->CopyFromMat(diff);
  this->MulElements(value);
  // For p = (0.25, 0.75) and e = (1, 0), p . e is 0.25 and p .* e is (0.25, 0), so the row becomes
  // (0.1875, -0.1875). When p sums to one, so does each row of the result sum to zero.
  this->AddDiagVecMat(-1.0, pe_vec, value, kNoTrans, 1.0);
}

template <typename Real>
void CuMatrixBase<Real>::DiffLogSoftmaxPerRow(
    const CuMatrixBase<Real> &out_value, const CuMatrixBase<Real> &out_deriv) {
  KALDI_ASSERT(SameDim(out_value, out_deriv) && SameDim(out_value, *this) &&
               this != &out_value);
  // The steps below overwrite *this while out_deriv is still needed, so an in-place call goes
  // through a temporary. The inner call does not come back here, because its target is a new
  // matrix.
  if (this == &out_deriv) {
    CuMatrix<Real> temp(NumRows(), NumCols(), kUndefined);
    temp.DiffLogSoftmaxPerRow(out_value, out_deriv);
    this->CopyFromMat(temp);
    return;
  }
  // d = e - exp(y) sum(e), row by row.
  this->CopyFromMat(out_value);
  // out_value holds log-probabilities, so this gives p back. For p = (0.25, 0.75) and e = (1, 0)
  // the sum of e is 1, and the steps that follow yield e - p = (0.75, -0.75).
  this->ApplyExp();
  CuVector<Real> e_sum(NumRows());
  e_sum.AddColSumMat(1.0, out_deriv);
  this->MulRowsVec(e_sum);
  this->Scale(-1.0);
  this->AddMat(1.0, out_deriv, kNoTrans);
}

// Turns posteriors into the cross-entropy derivative in place, by subtracting 1 at the target
// column of each row, and returns the log of the target posterior. The other columns do not
// change.
template <typename Real>
void CuMatrixBase<Real>::DiffXent(const CuArrayBase<int32> &tgt,
                                  CuVector<Real> *log_post_tgt) {
  KALDI_ASSERT(tgt.Dim() == NumRows());
  // Each row needs a real target, so negative indexes are refused here, unlike in the row and
  // column selection below.
  CheckIndexes(tgt.Data(), tgt.Dim(), NumCols(), false, "DiffXent");
  log_post_tgt->Resize(tgt.Dim());
  Real *log_post = log_post_tgt->Data();
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    Real &value = RowData(r)[tgt.Data()[r]];
    // The logarithm has to be taken before the subtraction. A target posterior of 0.7 gives -0.357
    // in log_post and leaves -0.3 in the matrix.
    log_post[r] = kaldi::Log(value);
    value -= 1.0;
  }
}

// Replaces *this by its lower-triangular Cholesky factor C, with *this = C C^T, and optionally
// returns the inverse of C. The matrix must be symmetric positive definite.
template <typename Real>
void CuMatrixBase<Real>::Cholesky(CuMatrixBase<Real> *inv_cholesky) {
  KALDI_ASSERT(NumRows() == NumCols());
  if (NumRows() == 0) return;
  int32 dim = NumRows();
  // Only the lower triangle is read, so the upper one need not be filled in by the caller.
  SpMatrix<Real> sp(Mat(), kTakeLower);
  TpMatrix<Real> C(dim);
  C.Cholesky(sp);
  // The factor is stored before C is inverted below, since the inversion overwrites C.
  Mat().CopyFromTp(C);
  if (inv_cholesky != NULL) {
    KALDI_ASSERT(SameDim(*this, *inv_cholesky));
    C.Invert();
    inv_cholesky->Mat().CopyFromTp(C);
  }
}

template <typename Real>
void CuMatrixBase<Real>::SymInvertPosDef() {
  KALDI_ASSERT(NumRows() == NumCols());
  if (NumRows() == 0) return;
  // As in Cholesky, the input is taken from the lower triangle alone.
  SpMatrix<Real> temp_sp(Mat(), kTakeLower);
  TpMatrix<Real> C(temp_sp.NumRows(), kUndefined);
  C.Cholesky(temp_sp);
  C.Invert();
  // With A = C C^T the inverse of A is C^-T C^-1. C holds its own inverse by now, so kTrans gives
  // that product. The 0.0 drops the old contents of temp_sp, which serves as input and then as
  // result.
  temp_sp.AddTp2(1.0, C, kTrans, 0.0);
  // Copying from the packed symmetric form fills both triangles, so the result is a full matrix
  // even if only the lower half of the input was valid.
  Mat().CopyFromSp(temp_sp);
}

template <typename Real>
void CuMatrixBase<Real>::FindRowMaxId(CuArray<int32> *id) const {
  id->Resize(NumRows());
  int32 *ids = id->Data();
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    // The search starts from -1e21 and column -1, so a row with no element above that value, or
    // with NaN only, yields -1. Callers must not use the id as an index without allowing for this.
    Real max = -1e21;
    int32 max_id = -1;
    const Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < NumCols(); c++) {
      // The strict comparison keeps the first of several equal maxima: (2, 5, 5) gives column 1.
      if (max < row[c]) {
        max = row[c];
        max_id = c;
      }
    }
    ids[r] = max_id;
  }
}

// ---------------------------------------------------------------------------
// Setting, scaling, adding

template <typename Real>
void CuMatrixBase<Real>::SetZero() {
  Mat().SetZero();
}

template <typename Real>
void CuMatrixBase<Real>::Set(Real value) {
  Mat().Set(value);
}

template <typename Real>
void CuMatrixBase<Real>::Add(Real value) {
  Mat().Add(value);
}

template <typename Real>
void CuMatrixBase<Real>::AddToDiag(Real value) {
  Mat().AddToDiag(value);
}

template <typename Real>
void CuMatrixBase<Real>::SetZeroAboveDiag() {
  for (MatrixIndexT r = 0; r + 1 < NumRows(); r++) {
    MatrixIndexT start = r + 1;
    // In a matrix with more rows than columns, the lower rows have nothing to the right of the
    // diagonal. Without the test, start could lie beyond the end of the row and std::fill would
    // get a reversed range.
    if (start < NumCols())
      std::fill(RowData(r) + start, RowData(r) + NumCols(), Real(0));
  }
}

template <typename Real>
void CuMatrixBase<Real>::Scale(Real value) {
  Mat().Scale(value);
}

template <typename Real>
bool CuMatrixBase<Real>::IsUnit(Real tol) const {
  // ||*this - I||_F^2 <= tol * NumRows(), as the toolkit tests it.
  KALDI_ASSERT(NumRows() == NumCols());
  // The sum is kept in double so that many small squares are not lost in single precision. tol
  // bounds a squared norm per row: with tol 0.001 and 100 rows the total may reach 0.1. An empty
  // matrix passes.
  double sq = 0.0;
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    const Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < NumCols(); c++) {
      double d = row[c] - (r == c ? 1.0 : 0.0);
      sq += d * d;
    }
  }
  return sq <= static_cast<double>(tol) * NumRows();
}

// The tolerance is relative to the norm of *this, not of other, so swapping the two can change the
// answer. If *this is all zero, only an all-zero matrix is accepted. Differing sizes fail in
// AddMat.
template <typename Real>
bool CuMatrixBase<Real>::ApproxEqual(const CuMatrixBase<Real> &other,
                                     float tol) const {
  CuMatrix<Real> diff(*this);
  diff.AddMat(-1.0, other);
  return (diff.FrobeniusNorm() <= tol * (*this).FrobeniusNorm());
}

#define KALDI_CU_BINARY(Name)                                  \
  template <typename Real>                                     \
  void CuMatrixBase<Real>::Name(const CuMatrixBase<Real> &A) { \
    KALDI_ASSERT(SameDim(*this, A));                           \
    Mat().Name(A.Mat());                                       \
  }
// These members combine *this with A element by element and keep the result in *this. Max and Min
// here take a matrix argument and are different functions from the reductions of the same names
// further down.
KALDI_CU_BINARY(MulElements)
KALDI_CU_BINARY(DivElements)
KALDI_CU_BINARY(Max)
KALDI_CU_BINARY(Min)
#undef KALDI_CU_BINARY

template <typename Real>
void CuMatrixBase<Real>::MulColsVec(const CuVectorBase<Real> &scale) {
  KALDI_ASSERT(scale.Dim() == NumCols());
  Mat().MulColsVec(scale.Vec());
}

template <typename Real>
void CuMatrixBase<Real>::MulRowsVec(const CuVectorBase<Real> &scale) {
  KALDI_ASSERT(scale.Dim() == NumRows());
  Mat().MulRowsVec(scale.Vec());
}

// Each column of src scales one group of neighbouring columns here. DiffGroupPnorm uses this to
// apply the output derivatives to the groups.
template <typename Real>
void CuMatrixBase<Real>::MulRowsGroupMat(const CuMatrixBase<Real> &src) {
  KALDI_ASSERT(src.NumCols() > 0 && NumCols() % src.NumCols() == 0 &&
               NumRows() == src.NumRows());
  Mat().MulRowsGroupMat(src.Mat());
}

template <typename Real>
void CuMatrixBase<Real>::DivRowsVec(const CuVectorBase<Real> &div) {
  KALDI_ASSERT(div.Dim() == NumRows());
  // The reciprocals are formed in a copy, so div keeps its values. Multiplying by a reciprocal can
  // differ from a true division in the last bit, and a zero in div does not raise an error here.
  Vector<Real> temp(div.Vec());
  temp.InvertElements();
  Mat().MulRowsVec(temp);
}

template <typename Real>
void CuMatrixBase<Real>::InvertElements() {
  Mat().InvertElements();
}

template <typename Real>
void CuMatrixBase<Real>::AddMat(Real alpha, const CuMatrixBase<Real> &A,
                                MatrixTransposeType trans) {
  // The sizes are checked even for an empty matrix, as the early return comes only afterwards.
  if (trans == kNoTrans)
    KALDI_ASSERT(A.NumRows() == NumRows() && A.NumCols() == NumCols());
  else
    KALDI_ASSERT(A.NumCols() == NumRows() && A.NumRows() == NumCols());
  if (NumRows() == 0) return;
  Mat().AddMat(alpha, A.Mat(), trans);
}

template <typename Real>
void CuMatrixBase<Real>::AddSmat(Real alpha, const CuSparseMatrix<Real> &A,
                                 MatrixTransposeType trans) {
  Mat().AddSmat(alpha, A.Smat(), trans);
}

template <typename Real>
void CuMatrixBase<Real>::AddSmatMat(Real alpha, const CuSparseMatrix<Real> &A,
                                    MatrixTransposeType transA,
                                    const CuMatrixBase<Real> &B, Real beta) {
  Mat().AddSmatMat(alpha, A.Smat(), transA, B.Mat(), beta);
}

template <typename Real>
void CuMatrixBase<Real>::AddMatSmat(Real alpha, const CuMatrixBase<Real> &A,
                                    const CuSparseMatrix<Real> &B,
                                    MatrixTransposeType transB, Real beta) {
  Mat().AddMatSmat(alpha, A.Mat(), B.Smat(), transB, beta);
}

// Adds alpha to at most one element per row: elements[r] is the column for row r, and -1 leaves
// the row alone. With elements (2, -1) only the element (0, 2) changes.
template <typename Real>
void CuMatrixBase<Real>::AddToElements(Real alpha,
                                       const CuArrayBase<int32> &elements) {
  KALDI_ASSERT(elements.Dim() == NumRows());
  const int32 *row_to_col = elements.Data();
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    // The check runs together with the update, so when it fails the rows before r have already
    // been changed.
    KALDI_ASSERT(row_to_col[r] >= -1 && row_to_col[r] < NumCols());
    if (row_to_col[r] >= 0) RowData(r)[row_to_col[r]] += alpha;
  }
}

// Either sums the blocks of a larger A into *this or repeats a smaller A over it. The sizes alone
// decide which, and equal sizes count as the first case with a single block.
template <typename Real>
void CuMatrixBase<Real>::AddMatBlocks(Real alpha, const CuMatrixBase<Real> &A,
                                      MatrixTransposeType transA) {
  MatrixIndexT rows = NumRows(), cols = NumCols();
  if (rows == 0 || cols == 0) return;
  // Rows and columns of one block of op(A) that matches *this.
  MatrixIndexT nr = (transA == kNoTrans ? rows : cols),
               nc = (transA == kNoTrans ? cols : rows);
  // nr and nc are measured in A's own orientation. For a 2 x 3 target and kTrans, a block of A is
  // 3 x 2, so a 6 x 2 A holds two blocks, each transposed as it is added.
  if (A.NumRows() >= nr && A.NumCols() >= nc) {
    // *this += alpha * the sum of the blocks of op(A).
    if (A.NumRows() % nr != 0 || A.NumCols() % nc != 0)
      KALDI_ERR << "AddMatBlocks: " << A.NumRows() << " x " << A.NumCols()
                << " is not a whole number of " << nr << " x " << nc
                << " blocks";
    for (MatrixIndexT i = 0; i < A.NumRows() / nr; i++)
      for (MatrixIndexT j = 0; j < A.NumCols() / nc; j++)
        Mat().AddMat(alpha, SubMatrix<Real>(A.Mat(), i * nr, nr, j * nc, nc),
                     transA);
  } else {
    // A is repeated over *this.
    if (transA != kNoTrans)
      KALDI_ERR << "Transposed operation not supported currently.";
    // The zero tests come first so that the remainders never have a zero divisor. An A that is
    // larger in one dimension and smaller in the other also arrives here and is refused, since a
    // remainder by a larger number is not zero.
    if (A.NumRows() == 0 || A.NumCols() == 0 || rows % A.NumRows() != 0 ||
        cols % A.NumCols() != 0)
      KALDI_ERR << "Invalid sizes of arguments";
    // Each copy of A is added to its own part of *this: a 2 x 3 A over a 4 x 6 target goes to the
    // corners (0, 0), (0, 3), (2, 0) and (2, 3).
    for (MatrixIndexT ro = 0; ro < rows; ro += A.NumRows())
      for (MatrixIndexT co = 0; co < cols; co += A.NumCols())
        SubMatrix<Real>(Mat(), ro, A.NumRows(), co, A.NumCols())
            .AddMat(alpha, A.Mat());
  }
}

template <typename Real>
void CuMatrixBase<Real>::SetMatMatDivMat(const CuMatrixBase<Real> &A,
                                         const CuMatrixBase<Real> &B,
                                         const CuMatrixBase<Real> &C) {
  KALDI_ASSERT(SameDim(*this, A) && SameDim(A, B) && SameDim(B, C));
  Mat().SetMatMatDivMat(A.Mat(), B.Mat(), C.Mat());
}

template <typename Real>
void CuMatrixBase<Real>::AddVecToCols(Real alpha, const CuVectorBase<Real> &col,
                                      Real beta) {
  KALDI_ASSERT(col.Dim() == NumRows());
  // beta applies to the old contents only, so the scaling must come before the vector is added. A
  // beta of 1 skips the pass over the matrix.
  if (beta != 1.0) Mat().Scale(beta);
  Mat().AddVecToCols(alpha, col.Vec());
}

template <typename Real>
void CuMatrixBase<Real>::AddVecToRows(Real alpha, const CuVectorBase<Real> &row,
                                      Real beta) {
  KALDI_ASSERT(row.Dim() == NumCols());
  if (beta != 1.0) Mat().Scale(beta);
  Mat().AddVecToRows(alpha, row.Vec());
}

template <typename Real>
void CuMatrixBase<Real>::AddMatMat(Real alpha, const CuMatrixBase<Real> &A,
                                   MatrixTransposeType transA,
                                   const CuMatrixBase<Real> &B,
                                   MatrixTransposeType transB, Real beta) {
  // m and n are the columns and rows of the product, k and k1 the inner dimension as seen from B
  // and from A. For a 3 x 4 A and a 4 x 5 B without transposes: n = 3, m = 5 and k = k1 = 4.
  MatrixIndexT m = (transB == kTrans ? B.NumRows() : B.NumCols()),
               n = (transA == kTrans ? A.NumCols() : A.NumRows()),
               k = (transB == kTrans ? B.NumCols() : B.NumRows()),
               k1 = (transA == kTrans ? A.NumRows() : A.NumCols());
  KALDI_ASSERT(m == NumCols());
  KALDI_ASSERT(n == NumRows());
  KALDI_ASSERT(k == k1);
  if (m == 0) return;
  Mat().AddMatMat(alpha, A.Mat(), transA, B.Mat(), transB, beta);
}

template <typename Real>
void CuMatrixBase<Real>::AddVecVec(Real alpha, const CuVectorBase<Real> &x,
                                   const CuVectorBase<Real> &y) {
  KALDI_ASSERT(NumRows() == x.Dim() && NumCols() == y.Dim());
  Mat().AddVecVec(alpha, x.Vec(), y.Vec());
}

template <typename Real>
void CuMatrixBase<Real>::SymAddMat2(Real alpha, const CuMatrixBase<Real> &A,
                                    MatrixTransposeType transA, Real beta) {
  KALDI_ASSERT(NumRows() == NumCols() &&
               ((transA == kNoTrans && A.NumRows() == NumRows()) ||
                (transA == kTrans && A.NumCols() == NumCols())));
  // This return has to precede the pointer comparison: two empty matrices can both have a null
  // data pointer and would be taken for the same one.
  if (NumRows() == 0) return;
  // The result is written while A is still being read, so updating a matrix from itself is
  // refused.
  KALDI_ASSERT(A.Data() != Data());
  Mat().SymAddMat2(alpha, A.Mat(), transA, beta);
}

template <typename Real>
void CuMatrixBase<Real>::AddDiagVecMat(const Real alpha,
                                       const CuVectorBase<Real> &v,
                                       const CuMatrixBase<Real> &M,
                                       MatrixTransposeType transM, Real beta) {
  if (transM == kNoTrans)
    KALDI_ASSERT(SameDim(*this, M));
  else
    KALDI_ASSERT(M.NumRows() == NumCols() && M.NumCols() == NumRows());
  // v has one factor per row of the result, that is, per row of M after the transpose.
  // AddMatDiagVec is the counterpart with one factor per column.
  KALDI_ASSERT(v.Dim() == NumRows());
  Mat().AddDiagVecMat(alpha, v.Vec(), M.Mat(), transM, beta);
}

template <typename Real>
void CuMatrixBase<Real>::AddMatDiagVec(const Real alpha,
                                       const CuMatrixBase<Real> &M,
                                       MatrixTransposeType transM,
                                       CuVectorBase<Real> &v, Real beta) {
  if (transM == kNoTrans)
    KALDI_ASSERT(SameDim(*this, M));
  else
    KALDI_ASSERT(M.NumRows() == NumCols() && M.NumCols() == NumRows());
  KALDI_ASSERT(v.Dim() == NumCols());
  Mat().AddMatDiagVec(alpha, M.Mat(), transM, v.Vec(), beta);
}

template <typename Real>
void CuMatrixBase<Real>::AddMatMatElements(Real alpha,
                                           const CuMatrixBase<Real> &A,
                                           const CuMatrixBase<Real> &B,
                                           Real beta) {
  KALDI_ASSERT(SameDim(*this, A) && SameDim(A, B));
  Mat().AddMatMatElements(alpha, A.Mat(), B.Mat(), beta);
}

// The symmetric matrix is expanded to a full one so that the general product can be used. That
// costs a temporary of dimension squared on each call; AddSpMat and the two triangular versions
// work the same way.
template <typename Real>
void CuMatrixBase<Real>::AddMatSp(const Real alpha, const CuMatrixBase<Real> &A,
                                  MatrixTransposeType transA,
                                  const CuSpMatrix<Real> &B, const Real beta) {
  CuMatrix<Real> M(B);
  AddMatMat(alpha, A, transA, M, kNoTrans, beta);
}

template <typename Real>
void CuMatrixBase<Real>::AddSpMat(const Real alpha, const CuSpMatrix<Real> &A,
                                  const CuMatrixBase<Real> &B,
                                  MatrixTransposeType transB, const Real beta) {
  CuMatrix<Real> M(A);
  AddMatMat(alpha, M, kNoTrans, B, transB, beta);
}

template <typename Real>
void CuMatrixBase<Real>::AddTpMat(const Real alpha, const CuTpMatrix<Real> &A,
                                  MatrixTransposeType transA,
                                  const CuMatrixBase<Real> &B,
                                  MatrixTransposeType transB, const Real beta) {
  // M is expanded untransposed and transA is left to the multiplication, so the transpose is
  // applied exactly once.
  CuMatrix<Real> M(A);
  AddMatMat(alpha, M, transA, B, transB, beta);
}

template <typename Real>
void CuMatrixBase<Real>::AddMatTp(const Real alpha, const CuMatrixBase<Real> &A,
                                  MatrixTransposeType transA,
                                  const CuTpMatrix<Real> &B,
                                  MatrixTransposeType transB, const Real beta) {
  CuMatrix<Real> M(B);
  AddMatMat(alpha, A, transA, M, transB, beta);
}

// ---------------------------------------------------------------------------
// Row and column selection

template <typename Real>
void CuMatrixBase<Real>::CopyCols(const CuMatrixBase<Real> &src,
                                  const CuArrayBase<MatrixIndexT> &indexes) {
  KALDI_ASSERT(indexes.Dim() == NumCols() && NumRows() == src.NumRows());
  // The host routine gets a bare pointer without a length, so the count and the range are checked
  // here. Negative indexes are let through for the host code to deal with.
  CheckIndexes(indexes.Data(), indexes.Dim(), src.NumCols(), true, "CopyCols");
  Mat().CopyCols(src.Mat(), indexes.Data());
}

template <typename Real>
void CuMatrixBase<Real>::AddCols(const CuMatrixBase<Real> &src,
                                 const CuArrayBase<MatrixIndexT> &indexes) {
  KALDI_ASSERT(indexes.Dim() == NumCols() && NumRows() == src.NumRows());
  CheckIndexes(indexes.Data(), indexes.Dim(), src.NumCols(), true, "AddCols");
  Mat().AddCols(src.Mat(), indexes.Data());
}

template <typename Real>
void CuMatrixBase<Real>::CopyRows(const CuMatrixBase<Real> &src,
                                  const CuArrayBase<MatrixIndexT> &indexes) {
  KALDI_ASSERT(indexes.Dim() == NumRows() && NumCols() == src.NumCols());
  CheckIndexes(indexes.Data(), indexes.Dim(), src.NumRows(), true, "CopyRows");
  Mat().CopyRows(src.Mat(), indexes.Data());
}

// This version takes one source pointer per row. There is no index to check, so the caller must
// see to it that every row pointed to has NumCols() elements.
template <typename Real>
void CuMatrixBase<Real>::CopyRows(const CuArrayBase<const Real *> &src) {
  if (NumRows() == 0) return;
  KALDI_ASSERT(src.Dim() == NumRows());
  Mat().CopyRows(src.Data());
}

template <typename Real>
void CuMatrixBase<Real>::CopyToRows(const CuArrayBase<Real *> &dst) const {
  if (NumRows() == 0) return;
  KALDI_ASSERT(dst.Dim() == NumRows());
  Mat().CopyToRows(dst.Data());
}

template <typename Real>
void CuMatrixBase<Real>::AddRows(Real alpha, const CuMatrixBase<Real> &src,
                                 const CuArrayBase<MatrixIndexT> &indexes) {
  if (NumRows() == 0) return;
  KALDI_ASSERT(indexes.Dim() == NumRows() && src.NumCols() == NumCols());
  CheckIndexes(indexes.Data(), indexes.Dim(), src.NumRows(), true, "AddRows");
  Mat().AddRows(alpha, src.Mat(), indexes.Data());
}

// Multiplies row r by row indexes[r] of src, element by element. A negative index leaves the row
// as it is: with indexes (2, -1), row 0 is multiplied by row 2 of src and row 1 keeps its values.
template <typename Real>
void CuMatrixBase<Real>::MulRows(const CuMatrixBase<Real> &src,
                                 const CuArrayBase<MatrixIndexT> &indexes) {
  if (NumRows() == 0) return;
  KALDI_ASSERT(indexes.Dim() == NumRows() && src.NumCols() == NumCols());
  CheckIndexes(indexes.Data(), indexes.Dim(), src.NumRows(), true, "MulRows");
  const MatrixIndexT *index = indexes.Data();
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    if (index[r] < 0) continue;
    Real *row = RowData(r);
    const Real *src_row = src.RowData(index[r]);
    for (MatrixIndexT c = 0; c < NumCols(); c++) row[c] *= src_row[c];
  }
}

template <typename Real>
void CuMatrixBase<Real>::AddRows(Real alpha,
                                 const CuArrayBase<const Real *> &src) {
  if (NumRows() == 0) return;
  KALDI_ASSERT(src.Dim() == NumRows());
  Mat().AddRows(alpha, src.Data());
}

// Here the indexes name rows of dst, one for each row of *this, so the limit is the number of rows
// of dst and *this is only read.
template <typename Real>
void CuMatrixBase<Real>::AddToRows(Real alpha,
                                   const CuArrayBase<MatrixIndexT> &indexes,
                                   CuMatrixBase<Real> *dst) const {
  if (NumRows() == 0) return;
  KALDI_ASSERT(indexes.Dim() == NumRows() && dst->NumCols() == NumCols());
  CheckIndexes(indexes.Data(), indexes.Dim(), dst->NumRows(), true,
               "AddToRows");
  Mat().AddToRows(alpha, indexes.Data(), &(dst->Mat()));
}

template <typename Real>
void CuMatrixBase<Real>::AddToRows(Real alpha,
                                   const CuArrayBase<Real *> &dst) const {
  if (NumRows() == 0) return;
  KALDI_ASSERT(dst.Dim() == NumRows());
  Mat().AddToRows(alpha, dst.Data());
}

// Element (r, c) is set to the sum of row r of src over the columns from first up to but not
// including second. The pair (1, 3) adds columns 1 and 2, and (2, 2) gives zero.
template <typename Real>
void CuMatrixBase<Real>::SumColumnRanges(
    const CuMatrixBase<Real> &src, const CuArrayBase<Int32Pair> &indices) {
  KALDI_ASSERT(indices.Dim() == NumCols());
  KALDI_ASSERT(NumRows() == src.NumRows());
  if (NumRows() == 0) return;
  const Int32Pair *ranges = indices.Data();
  // All ranges are checked before anything is written, which leaves the inner loops free of tests.
  // first may equal second, but not exceed it.
  for (MatrixIndexT c = 0; c < NumCols(); c++)
    KALDI_ASSERT(ranges[c].first >= 0 && ranges[c].first <= ranges[c].second &&
                 ranges[c].second <= src.NumCols());
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    const Real *src_row = src.RowData(r);
    Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < NumCols(); c++) {
      Real sum = 0.0;
      for (int32 j = ranges[c].first; j < ranges[c].second; j++)
        sum += src_row[j];
      // The old value is replaced, not added to. src must not be *this, because later columns
      // would then read sums already written here.
      row[c] = sum;
    }
  }
}

// Adds to row r the sum of a range of rows of src, again without the last one: (2, 5) adds rows 2,
// 3 and 4. Unlike SumColumnRanges it keeps the old contents, so an empty range leaves the values
// as they were.
template <typename Real>
void CuMatrixBase<Real>::AddRowRanges(const CuMatrixBase<Real> &src,
                                      const CuArrayBase<Int32Pair> &indexes) {
  KALDI_ASSERT(indexes.Dim() == NumRows());
  KALDI_ASSERT(src.NumCols() == NumCols());
  if (NumRows() == 0) return;
  const Int32Pair *ranges = indexes.Data();
  for (MatrixIndexT r = 0; r < NumRows(); r++)
    KALDI_ASSERT(ranges[r].first >= 0 && ranges[r].first <= ranges[r].second &&
                 ranges[r].second <= src.NumRows());
  // Row by row of src (contiguous reads), each column's sum taken in the
  // order of j from zero before it is added.
  std::vector<Real> sum_storage(NumCols());
  // __restrict promises the compiler that the buffer does not overlap the matrix rows, which lets
  // it vectorize the loops. One buffer serves all rows and so must be cleared at the start of
  // each.
  Real *__restrict sum = sum_storage.data();
  const MatrixIndexT cols = NumCols();
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    std::fill(sum, sum + cols, Real(0));
    for (int32 j = ranges[r].first; j < ranges[r].second; j++) {
      const Real *__restrict src_row = src.RowData(j);
      for (MatrixIndexT c = 0; c < cols; c++) sum[c] += src_row[c];
    }
    Real *__restrict row = RowData(r);
    for (MatrixIndexT c = 0; c < cols; c++) row[c] += sum[c];
  }
}

// ---------------------------------------------------------------------------
// Reductions, random fills, element lists

template <typename Real>
Real CuMatrixBase<Real>::Sum() const {
  return Mat().Sum();
}

template <typename Real>
Real CuMatrixBase<Real>::Max() const {
  // An empty matrix has no largest element, so it is an error here and in Min, whereas Sum makes
  // no such demand.
  KALDI_ASSERT(NumRows() > 0 && NumCols() > 0);
  return Mat().Max();
}

template <typename Real>
Real CuMatrixBase<Real>::Min() const {
  KALDI_ASSERT(NumRows() > 0 && NumCols() > 0);
  return Mat().Min();
}

template <typename Real>
Real CuMatrixBase<Real>::Trace(bool check_square) const {
  return Mat().Trace(check_square);
}

template <typename Real>
void CuMatrixBase<Real>::SetRandn() {
  if (NumRows() == 0) return;
  Mat().SetRandn();
}

template <typename Real>
void CuMatrixBase<Real>::SetRandUniform() {
  if (NumRows() == 0) return;
  Mat().SetRandUniform();
}

template <typename Real>
void CuMatrixBase<Real>::AddElements(
    Real alpha, const std::vector<MatrixElement<Real> > &input) {
  // The whole list is checked in a first pass, so a bad entry is found before the matrix changes.
  // Entries for the same element add up.
  for (const MatrixElement<Real> &e : input)
    KALDI_ASSERT(e.row < NumRows() && e.row >= 0 && e.column < NumCols() &&
                 e.column >= 0);
  for (const MatrixElement<Real> &e : input)
    RowData(e.row)[e.column] += alpha * e.weight;
}

template <typename Real>
void CuMatrixBase<Real>::AddElements(Real alpha,
                                     const CuArrayBase<Int32Pair> &indexes,
                                     const Real *input) {
  // An empty list returns before the pointer is tested, so input may be NULL in that case.
  // Otherwise input must hold one value for each index pair, in the same order.
  if (indexes.Dim() == 0) return;
  KALDI_ASSERT(input != NULL);
  const Int32Pair *index = indexes.Data();
  for (MatrixIndexT i = 0; i < indexes.Dim(); i++) {
    KALDI_ASSERT(index[i].first < NumRows() && index[i].first >= 0 &&
                 index[i].second < NumCols() && index[i].second >= 0);
    RowData(index[i].first)[index[i].second] += alpha * input[i];
  }
}

template <typename Real>
void CuMatrixBase<Real>::Lookup(const std::vector<Int32Pair> &indices,
                                Real *output) const {
  for (const Int32Pair &p : indices)
    KALDI_ASSERT(p.first < NumRows() && p.first >= 0 && p.second < NumCols() &&
                 p.second >= 0);
  if (indices.empty()) return;
  KALDI_ASSERT(output != NULL);
  // output is filled in the order of the index list and must have room for indices.size() values.
  // Repeated pairs are simply read again.
  for (size_t i = 0; i < indices.size(); i++)
    output[i] = RowData(indices[i].first)[indices[i].second];
}

template <typename Real>
void CuMatrixBase<Real>::Lookup(const CuArrayBase<Int32Pair> &indices,
                                Real *output) const {
  if (indices.Dim() == 0) return;
  KALDI_ASSERT(output != NULL);
  const Int32Pair *index = indices.Data();
  for (MatrixIndexT i = 0; i < indices.Dim(); i++) {
    // Each pair is checked just before it is read, so on failure the earlier entries of output are
    // already filled, unlike in the vector version above.
    KALDI_ASSERT(index[i].first < NumRows() && index[i].first >= 0 &&
                 index[i].second < NumCols() && index[i].second >= 0);
    output[i] = RowData(index[i].first)[index[i].second];
  }
}

template <typename Real>
void CuMatrixBase<Real>::EqualElementMask(const CuMatrixBase<Real> &mat,
                                          CuMatrix<Real> *mask) const {
  KALDI_ASSERT(SameDim(*this, mat));
  KALDI_ASSERT(mask != NULL);
  // This clears mask before the comparison, so mask must not be *this or mat.
  mask->Resize(NumRows(), NumCols(), kSetZero);
  for (MatrixIndexT r = 0; r < NumRows(); r++) {
    const Real *a = RowData(r), *b = mat.RowData(r);
    Real *m = mask->RowData(r);
    // The comparison is exact, without a tolerance: 0.0 and -0.0 count as equal, while NaN is not
    // equal even to itself and gives 0.
    for (MatrixIndexT c = 0; c < NumCols(); c++)
      m[c] = (a[c] == b[c] ? 1.0 : 0.0);
  }
}

template <typename Real>
Real TraceMatMat(const CuMatrixBase<Real> &A, const CuMatrixBase<Real> &B,
                 MatrixTransposeType trans) {
  // An empty product has trace zero and needs no call to the host code. An empty A with a
  // non-empty B is a mismatch and fails.
  if (A.NumRows() == 0) {
    KALDI_ASSERT(B.NumRows() == 0);
    return 0.0;
  }
  return TraceMatMat(A.Mat(), B.Mat(), trans);
}

template <typename Real>
void AddMatMatBatched(const Real alpha, std::vector<CuSubMatrix<Real> *> &C,
                      const std::vector<CuSubMatrix<Real> *> &A,
                      MatrixTransposeType transA,
                      const std::vector<CuSubMatrix<Real> *> &B,
                      MatrixTransposeType transB, const Real beta) {
  // The three lists run in parallel, one product per position, all with the same alpha, beta and
  // transposes. The products are done one after another, so a C that is an input of a later
  // position is seen in its updated form.
  KALDI_ASSERT(A.size() == B.size() && B.size() == C.size());
  for (size_t i = 0; i < A.size(); i++)
    C[i]->AddMatMat(alpha, *A[i], transA, *B[i], transB, beta);
}

template <typename Real>
std::ostream &operator<<(std::ostream &out, const CuMatrixBase<Real> &mat) {
  out << mat.Mat();
  return out;
}

// The host matrices' members that take GPU matrices.
template <typename Real>
void Matrix<Real>::Swap(CuMatrix<Real> *mat) {
  // The host matrix passes itself to the GPU-library matrix, whose Swap does the exchange. Both
  // sides end up with the other's contents and dimensions.
  mat->Swap(this);
}

template <typename Real>
void MatrixBase<Real>::CopyRowsFromVec(const CuVectorBase<Real> &v) {
  CopyRowsFromVec(v.Vec());
}

template <typename Real>
SpMatrix<Real>::SpMatrix(const CuSpMatrix<Real> &cu) : PackedMatrix<Real>() {
  // The storage must have its size before CopyToSp fills it. The triangular constructor below
  // follows the same order.
  this->Resize(cu.NumRows());
  cu.CopyToSp(this);
}

template <typename Real>
TpMatrix<Real>::TpMatrix(const CuTpMatrix<Real> &cu) : PackedMatrix<Real>() {
  this->Resize(cu.NumRows());
  cu.CopyToPacked(this);
}

// In contrast to the constructor above, there is no Resize here before the packed elements are
// copied.
template <typename Real>
void TpMatrix<Real>::CopyFromMat(const CuTpMatrix<Real> &other) {
  other.CopyToPacked(this);
}

// GeneralMatrix's members that take GPU matrices.
void GeneralMatrix::CopyToMat(CuMatrixBase<BaseFloat> *cu_mat,
                              MatrixTransposeType trans) const {
  // Mat() returns a reference to the underlying host matrix, so the overload for host matrices
  // writes straight into cu_mat without a temporary. The argument type picks that overload, so
  // this is not a recursion.
  CopyToMat(&(cu_mat->Mat()), trans);
}

void GeneralMatrix::AddToMat(BaseFloat alpha, CuMatrixBase<BaseFloat> *cu_mat,
                             MatrixTransposeType trans) const {
  AddToMat(alpha, &(cu_mat->Mat()), trans);
}

// ---------------------------------------------------------------------------
// Instantiations.

template class CuMatrixBase<float>;
// The definitions above are visible only in this source file, so other files can link only to the
// types instantiated from here on: float and double.
template class CuMatrixBase<double>;
template class CuMatrix<float>;
template class CuMatrix<double>;

// Member templates are not covered by instantiating their class, so the triangular copy and
// constructor are listed separately for each pair of types. A new pair, such as float from double,
// needs its own line below.
#define KALDI_CU_MATRIX_INSTANTIATE(Real, Other)                          \
  template void CuMatrixBase<Real>::CopyFromTp(const CuTpMatrix<Other> &, \
                                               MatrixTransposeType);      \
  template CuMatrix<Real>::CuMatrix(const CuTpMatrix<Other> &,            \
                                    MatrixTransposeType);

KALDI_CU_MATRIX_INSTANTIATE(float, float)
KALDI_CU_MATRIX_INSTANTIATE(double, double)
#undef KALDI_CU_MATRIX_INSTANTIATE

template float TraceMatMat(const CuMatrixBase<float> &,
                           const CuMatrixBase<float> &, MatrixTransposeType);
// Free function templates also need explicit instantiation for each type; a changed signature
// above has to be changed here too.
template double TraceMatMat(const CuMatrixBase<double> &,
                            const CuMatrixBase<double> &, MatrixTransposeType);
template void AddMatMatBatched(const float, std::vector<CuSubMatrix<float> *> &,
                               const std::vector<CuSubMatrix<float> *> &,
                               MatrixTransposeType,
                               const std::vector<CuSubMatrix<float> *> &,
                               MatrixTransposeType, const float);
template void AddMatMatBatched(const double,
                               std::vector<CuSubMatrix<double> *> &,
                               const std::vector<CuSubMatrix<double> *> &,
                               MatrixTransposeType,
                               const std::vector<CuSubMatrix<double> *> &,
                               MatrixTransposeType, const double);
template std::ostream &operator<<(std::ostream &, const CuMatrixBase<float> &);
template std::ostream &operator<<(std::ostream &, const CuMatrixBase<double> &);
// For the host classes only the members defined in this file are instantiated, not the whole
// classes.
template void Matrix<float>::Swap(CuMatrix<float> *);
template void Matrix<double>::Swap(CuMatrix<double> *);
template void MatrixBase<float>::CopyRowsFromVec(const CuVectorBase<float> &);
template void MatrixBase<double>::CopyRowsFromVec(const CuVectorBase<double> &);
template SpMatrix<float>::SpMatrix(const CuSpMatrix<float> &);
template SpMatrix<double>::SpMatrix(const CuSpMatrix<double> &);
template TpMatrix<float>::TpMatrix(const CuTpMatrix<float> &);
template TpMatrix<double>::TpMatrix(const CuTpMatrix<double> &);
template void TpMatrix<float>::CopyFromMat(const CuTpMatrix<float> &);
template void TpMatrix<double>::CopyFromMat(const CuTpMatrix<double> &);

}  // namespace kaldi
