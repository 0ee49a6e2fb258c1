// The GPU-library vectors, computed with the host vector code.
#include "cudamatrix/cu-vector.h"

#include <cmath>
#include <cstring>

#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-rand.h"
#include "cudamatrix/cu-sp-matrix.h"
#include "cudamatrix/cu-tp-matrix.h"

namespace kaldi {

// Carries out the vector operations in host memory: a method checks dimensions where it needs to,
// unwraps its arguments with Vec() or Mat() and hands the work to the host code, usually to a
// method of the same name. The elements sit behind vec_, which the CuVector constructors point at
// vec_storage_ before Dim() or Data() is used. Mixed-precision calls either convert inside the
// host copy or build a temporary CuVector of the target type. The explicit instantiations at the
// end give other source files the float and double versions to link against.
template <typename Real>
Real VecVec(const CuVectorBase<Real> &a, const CuVectorBase<Real> &b) {
  KALDI_ASSERT(a.Dim() == b.Dim());
  // Vec() yields host vectors, so this resolves to the host VecVec and not to this template again.
  return VecVec(a.Vec(), b.Vec());
}

template <typename Real, typename OtherReal>
Real VecVec(const CuVectorBase<Real> &A, const CuVectorBase<OtherReal> &B) {
  // B is converted to A's precision first. With both types equal, the next call picks the
  // same-type overload above, and the result has the precision of the first argument.
  CuVector<Real> B2(B);
  return VecVec(A, B2);
}

template <typename Real>
Real VecMatVec(const CuVectorBase<Real> &v1, const CuMatrixBase<Real> &M,
               const CuVectorBase<Real> &v2) {
  KALDI_ASSERT(v1.Dim() == M.NumRows() && M.NumCols() == v2.Dim());
  // Multiply by the longer vector first.
  if (v1.Dim() > v2.Dim()) {
    // The temporary takes the dimension of the longer vector. With M of 3 rows and 2 columns, v1
    // has 3 elements and v2 has 2, so M v2 gives 3 elements to multiply with v1.
    CuVector<Real> v2M(v1.Dim());
    v2M.AddMatVec(1.0, M, kNoTrans, v2, 0.0);
    return VecVec(v2M, v1);
  } else {
    // Here v1 is no longer than v2: M^T v1 has one element per column of M, which matches v2.
    // Equal dimensions also come this way.
    CuVector<Real> v1M(v2.Dim());
    v1M.AddMatVec(1.0, M, kTrans, v1, 0.0);
    return VecVec(v1M, v2);
  }
}

template <typename Real>
void CuVectorBase<Real>::CopyFromVec(const CuVectorBase<Real> &src) {
  KALDI_ASSERT(src.Dim() == Dim());
  // Copying a vector onto itself is skipped because memcpy requires separate ranges. An empty
  // vector is skipped because its data pointer may be null, which memcpy does not allow even for
  // zero bytes.
  if (&src != this && Dim() != 0)
    std::memcpy(Data(), src.Data(), Dim() * sizeof(Real));
}

template <typename Real>
template <typename OtherReal>
void CuVectorBase<Real>::CopyFromVec(const CuVectorBase<OtherReal> &src) {
  KALDI_ASSERT(src.Dim() == Dim());
  // The precisions differ, so a byte copy will not do; the host code converts element by element.
  Vec().CopyFromVec(src.Vec());
}

template <typename Real>
template <typename OtherReal>
void CuVectorBase<Real>::CopyFromVec(const VectorBase<OtherReal> &src) {
  Vec().CopyFromVec(src);
}

template <typename Real>
template <typename OtherReal>
void CuVectorBase<Real>::CopyToVec(VectorBase<OtherReal> *dst) const {
  KALDI_ASSERT(Dim() == dst->Dim());
  // Passing Vec() selects the host overload. The overload of VectorBase::CopyFromVec that takes a
  // CuVectorBase calls CopyToVec, so passing *this would recurse without end.
  dst->CopyFromVec(Vec());
}

template <typename Real>
void CuVectorBase<Real>::CopyRowsFromMat(const CuMatrixBase<Real> &mat) {
  // Element (r, c) lands at r * NumCols() + c. A 2 by 3 matrix needs Dim() 6, and its element (1,
  // 2) goes to index 5.
  KALDI_ASSERT(Dim() == mat.NumCols() * mat.NumRows());
  Vec().CopyRowsFromMat(mat.Mat());
}

template <typename Real>
void CuVectorBase<Real>::CopyRowsFromMat(const MatrixBase<Real> &mat) {
  KALDI_ASSERT(Dim() == mat.NumCols() * mat.NumRows());
  Vec().CopyRowsFromMat(mat);
}

template <typename Real>
void CuVectorBase<Real>::CopyColFromMat(const CuMatrixBase<Real> &mat,
                                        MatrixIndexT col) {
  // col counts from zero, and a column has one element per row, hence the check against NumRows()
  // below.
  KALDI_ASSERT(col >= 0 && col < mat.NumCols());
  KALDI_ASSERT(Dim() == mat.NumRows());
  Vec().CopyColFromMat(mat.Mat(), col);
}

// The overload for a matrix of the other precision; the host copy converts each element.
template <typename Real>
template <typename OtherReal>
void CuVectorBase<Real>::CopyColFromMat(const CuMatrixBase<OtherReal> &mat,
                                        MatrixIndexT col) {
  KALDI_ASSERT(col >= 0 && col < mat.NumCols());
  KALDI_ASSERT(Dim() == mat.NumRows());
  Vec().CopyColFromMat(mat.Mat(), col);
}

template <typename Real>
void CuVectorBase<Real>::SetZero() {
  if (Dim() != 0) Vec().SetZero();
}

template <typename Real>
void CuVectorBase<Real>::Set(Real value) {
  Vec().Set(value);
}

template <typename Real>
void CuVectorBase<Real>::Add(Real value) {
  Vec().Add(value);
}

template <typename Real>
void CuVectorBase<Real>::Scale(Real value) {
  Vec().Scale(value);
}

template <typename Real>
void CuVectorBase<Real>::AddVec(Real alpha, const CuVectorBase<Real> &vec,
                                Real beta) {
  KALDI_ASSERT(vec.Dim() == Dim());
  // Scaling comes before the addition so that beta applies to the old contents only. With alpha 2,
  // beta 0.5, an old element 4 and a vec element 3, the result is 2 + 6 = 8. The default beta of 1
  // saves the extra pass.
  if (beta != 1.0) Vec().Scale(beta);
  Vec().AddVec(alpha, vec.Vec());
}

template <typename Real>
template <typename OtherReal>
void CuVectorBase<Real>::AddVec(Real alpha, const CuVectorBase<OtherReal> &vec,
                                Real beta) {
  // The temporary brings vec to this precision, so the same-type AddVec can do the arithmetic.
  CuVector<Real> temp(vec);
  this->AddVec(alpha, temp, beta);
}

template <typename Real>
void CuVectorBase<Real>::AddRowSumMat(Real alpha, const CuMatrixBase<Real> &mat,
                                      Real beta) {
  // Summing the rows leaves one value per column: rows (1, 2) and (3, 4) give (4, 6).
  KALDI_ASSERT(mat.NumCols() == Dim());
  if (Dim() == 0) return;
  Vec().AddRowSumMat(alpha, mat.Mat(), beta);
}

template <typename Real>
void CuVectorBase<Real>::AddColSumMat(Real alpha, const CuMatrixBase<Real> &mat,
                                      Real beta) {
  // Summing the columns leaves one value per row: rows (1, 2) and (3, 4) give (3, 7).
  KALDI_ASSERT(mat.NumRows() == Dim());
  if (Dim() == 0) return;
  Vec().AddColSumMat(alpha, mat.Mat(), beta);
}

template <typename Real>
void CuVectorBase<Real>::AddTpVec(const Real alpha, const CuTpMatrix<Real> &M,
                                  const MatrixTransposeType trans,
                                  const CuVectorBase<Real> &v,
                                  const Real beta) {
  // M is square, so one dimension serves for both values of trans.
  KALDI_ASSERT(Dim() == v.Dim() && Dim() == M.NumRows());
  Vec().AddTpVec(alpha, M.Mat(), trans, v.Vec(), beta);
}

template <typename Real>
void CuVectorBase<Real>::MulTp(const CuTpMatrix<Real> &M,
                               const MatrixTransposeType trans) {
  KALDI_ASSERT(M.NumRows() == Dim());
  Vec().MulTp(M.Mat(), trans);
}

template <typename Real>
bool CuVectorBase<Real>::ApproxEqual(const CuVectorBase<Real> &other,
                                     float tol) const {
  // Different dimensions are an error here, not a result of false.
  if (Dim() != other.Dim())
    KALDI_ERR << "ApproxEqual: size mismatch " << Dim() << " vs. "
              << other.Dim();
  KALDI_ASSERT(tol >= 0.0);
  // The difference is formed in a copy, so neither operand changes.
  CuVector<Real> tmp(*this);
  tmp.AddVec(-1.0, other);
  BaseFloat tmp_norm = std::sqrt(VecVec(tmp, tmp)),
            this_norm = std::sqrt(VecVec(*this, *this));
  // The tolerance is relative to the norm of *this, not of other, so swapping the operands can
  // change the answer. With norm 5 and tol 0.01, the difference may have a norm of up to about
  // 0.05. If *this is all zeros, the difference must be zero too.
  return tmp_norm <= static_cast<Real>(tol) * this_norm;
}

template <typename Real>
void CuVectorBase<Real>::InvertElements() {
  Vec().InvertElements();
}

template <typename Real>
void CuVectorBase<Real>::CopyElements(const CuMatrixBase<Real> &mat,
                                      const MatrixTransposeType trans,
                                      const CuArrayBase<int32> &elements) {
  KALDI_ASSERT(elements.Dim() == Dim());
  // One element is taken from each row (kNoTrans) or from each column (kTrans), so Dim() must
  // match that count.
  KALDI_ASSERT((Dim() == mat.NumRows() && trans == kNoTrans) ||
               (Dim() == mat.NumCols() && trans == kTrans));
  Real *data = Data();
  const int32 *index = elements.Data();
  const MatrixBase<Real> &m = mat.Mat();
  for (MatrixIndexT i = 0; i < Dim(); i++) {
    int32 j = index[i];
    if (trans == kNoTrans) {
      KALDI_ASSERT(j >= 0 && j < mat.NumCols());
      // Rows start Stride() elements apart, which may exceed NumCols(). With stride 4, i = 2 and j
      // = 1 this reads offset 9. The cast to size_t keeps the product from overflowing a 32-bit
      // index.
      data[i] = m.Data()[static_cast<size_t>(i) * m.Stride() + j];
    } else {
      KALDI_ASSERT(j >= 0 && j < mat.NumRows());
      // The roles swap: j is now the row and i the column, so stride 4, i = 2 and j = 1 reads
      // offset 6.
      data[i] = m.Data()[static_cast<size_t>(j) * m.Stride() + i];
    }
  }
}

template <typename Real>
void CuVectorBase<Real>::Floor(const CuVectorBase<Real> &src, Real floor_val,
                               MatrixIndexT *floored_count) {
  // ApplyFloor passes *this as src, so source and destination may be the same vector.
  // floored_count is NULL unless the caller wants the count.
  Vec().Floor(src.Vec(), floor_val, floored_count);
}

template <typename Real>
void CuVectorBase<Real>::Ceiling(const CuVectorBase<Real> &src,
                                 Real ceiling_val, MatrixIndexT *ceiled_count) {
  Vec().Ceiling(src.Vec(), ceiling_val, ceiled_count);
}

template <typename Real>
void CuVectorBase<Real>::Pow(const CuVectorBase<Real> &src, Real power) {
  // ApplyPow calls this with src equal to *this, so it has to work in place.
  Vec().Pow(src.Vec(), power);
}

template <typename Real>
void CuVectorBase<Real>::ApplySoftMax() {
  Vec().ApplySoftMax();
}

template <typename Real>
void CuVectorBase<Real>::ApplyLogSoftMax() {
  Vec().ApplyLogSoftMax();
}

template <typename Real>
void CuVectorBase<Real>::ApplyExp() {
  Vec().ApplyExp();
}

template <typename Real>
void CuVectorBase<Real>::ApplyLog() {
  Vec().ApplyLog();
}

template <typename Real>
Real CuVectorBase<Real>::Sum() const {
  // An empty vector sums to zero without reaching the host code.
  if (Dim() == 0) return 0.0;
  return Vec().Sum();
}

template <typename Real>
void CuVectorBase<Real>::SetRandn() {
  if (Dim() == 0) return;
  // The generator lives only for this call; the vector keeps no random state of its own.
  CuRand<Real> tmp;
  tmp.RandGaussian(this);
}

template <typename Real>
void CuVectorBase<Real>::SetRandUniform() {
  if (Dim() == 0) return;
  CuRand<Real> tmp;
  tmp.RandUniform(this);
}

template <typename Real>
void CuVectorBase<Real>::AddMatVec(const Real alpha,
                                   const CuMatrixBase<Real> &M,
                                   MatrixTransposeType trans,
                                   const CuVectorBase<Real> &v,
                                   const Real beta) {
  // For M of 2 rows and 3 columns, kNoTrans takes 3 elements in v and fills 2 here; kTrans takes 2
  // and fills 3.
  KALDI_ASSERT(
      (trans == kNoTrans && M.NumCols() == v.Dim() && M.NumRows() == Dim()) ||
      (trans == kTrans && M.NumRows() == v.Dim() && M.NumCols() == Dim()));
  // Each result element depends on many elements of v, so writing the result over v would spoil
  // inputs still to be read.
  KALDI_ASSERT(&v != this);
  Vec().AddMatVec(alpha, M.Mat(), trans, v.Vec(), beta);
}

template <typename Real>
void CuVectorBase<Real>::AddVecVec(Real alpha, const CuVectorBase<Real> &v,
                                   const CuVectorBase<Real> &r, Real beta) {
  KALDI_ASSERT(Dim() == v.Dim() && Dim() == r.Dim());
  // v and r may be the same vector as each other, which adds squares, but neither may be the
  // destination.
  KALDI_ASSERT(this != &v && this != &r);
  Vec().AddVecVec(alpha, v.Vec(), r.Vec(), beta);
}

template <typename Real>
void CuVectorBase<Real>::AddSpVec(const Real alpha, const CuSpMatrix<Real> &M,
                                  const CuVectorBase<Real> &v,
                                  const Real beta) {
  // A symmetric matrix equals its transpose, so there is no trans argument.
  KALDI_ASSERT(M.NumCols() == v.Dim() && M.NumRows() == Dim());
  KALDI_ASSERT(&v != this);
  Vec().AddSpVec(alpha, M.Mat(), v.Vec(), beta);
}

template <typename Real>
void CuVectorBase<Real>::AddDiagMat2(Real alpha, const CuMatrixBase<Real> &M,
                                     MatrixTransposeType trans, Real beta) {
  // With kNoTrans, element i gets alpha times the sum of squares of row i: a row (3, 4) with alpha
  // 1 and beta 0 gives 25. With kTrans, the columns of M are used instead.
  Vec().AddDiagMat2(alpha, M.Mat(), trans, beta);
}

template <typename Real>
void CuVectorBase<Real>::AddDiagMatMat(Real alpha, const CuMatrixBase<Real> &M,
                                       MatrixTransposeType transM,
                                       const CuMatrixBase<Real> &N,
                                       MatrixTransposeType transN, Real beta) {
  // Element i pairs row i of op(M) with column i of op(N): (1, 2) and (3, 4) contribute 1 * 3 + 2
  // * 4 = 11, times alpha.
  Vec().AddDiagMatMat(alpha, M.Mat(), transM, N.Mat(), transN, beta);
}

template <typename Real>
Real CuVectorBase<Real>::Norm(Real p) {
  return Vec().Norm(p);
}

template <typename Real>
void CuVectorBase<Real>::CopyDiagFromPacked(const CuPackedMatrix<Real> &M) {
  Vec().CopyDiagFromPacked(M.Mat());
}

template <typename Real>
void CuVectorBase<Real>::CopyDiagFromMat(const CuMatrix<Real> &M) {
  Vec().CopyDiagFromMat(M.Mat());
}

template <typename Real>
Real CuVectorBase<Real>::Max() const {
  return Vec().Max();
}

template <typename Real>
Real CuVectorBase<Real>::Min() const {
  return Vec().Min();
}

template <typename Real>
void CuVectorBase<Real>::ReplaceValue(Real orig, Real changed) {
  Vec().ReplaceValue(orig, changed);
}

template <typename Real>
void CuVectorBase<Real>::MulElements(const CuVectorBase<Real> &v) {
  KALDI_ASSERT(Dim() == v.Dim());
  Vec().MulElements(v.Vec());
}

template <typename Real>
void CuVectorBase<Real>::DivElements(const CuVectorBase<Real> &v) {
  KALDI_ASSERT(Dim() == v.Dim());
  Vec().DivElements(v.Vec());
}

template <typename Real>
CuVector<Real>::CuVector(const CuVectorBase<Real> &v) {
  // The base constructor leaves vec_ null, and CopyFromVec reads through it, so it is set first.
  this->vec_ = &vec_storage_;
  // CopyFromVec asserts equal dimensions and never resizes, so the size is set beforehand; the old
  // contents do not matter.
  Resize(v.Dim(), kUndefined);
  this->CopyFromVec(v);
}

template <typename Real>
CuVector<Real>::CuVector(const VectorBase<Real> &v) {
  this->vec_ = &vec_storage_;
  Resize(v.Dim(), kUndefined);
  this->CopyFromVec(v);
}

template <typename Real>
void CuVector<Real>::Resize(MatrixIndexT dim, MatrixResizeType t) {
  // kCopyData is refused: callers cannot count on old elements surviving a resize.
  KALDI_ASSERT(t == kSetZero || t == kUndefined);
  KALDI_ASSERT(dim >= 0);
  // Only the buffer inside vec_storage_ can change, so vec_ stays valid.
  vec_storage_.Resize(dim, t);
}

template <typename Real>
void CuVector<Real>::Read(std::istream &is, bool binary) {
  Vector<Real> temp;
  // Reading into a temporary lets the stream decide the dimension and leaves *this as it was if
  // reading throws.
  temp.Read(is, binary);
  // Swap exchanges the buffers instead of copying, and temp then releases the old one.
  Swap(&temp);
}

template <typename Real>
void CuVector<Real>::Write(std::ostream &os, bool binary) const {
  // CopyToVec asserts equal dimensions, so temp gets its size here; the copy fills it, converting
  // double elements when BaseFloat is float.
  Vector<BaseFloat> temp(this->Dim(), kUndefined);
  this->CopyToVec(&temp);
  temp.Write(os, binary);
}

template <typename Real>
std::ostream &operator<<(std::ostream &out, const CuVectorBase<Real> &vec) {
  out << vec.Vec();
  return out;
}

// The host vector's member that takes a GPU matrix.
template <typename Real>
void VectorBase<Real>::CopyRowsFromMat(const CuMatrixBase<Real> &mat) {
  KALDI_ASSERT(Dim() == mat.NumCols() * mat.NumRows());
  // Mat() returns a host matrix, so this calls the MatrixBase overload and not this method again.
  CopyRowsFromMat(mat.Mat());
}

// The method bodies are in this source file, so the types other files use must be instantiated
// here. Instantiating a class leaves out its member templates, which is why those with an
// OtherReal are listed one by one below.
template class CuVectorBase<float>;
template class CuVectorBase<double>;
template class CuVector<float>;
template class CuVector<double>;

// For one pair of types, instantiates the copies from and to a host vector. The pairs of equal
// type are needed too, as these methods have no plain overload for them.
#define KALDI_CU_VECTOR_INSTANTIATE(Real, Other)                            \
  template void CuVectorBase<Real>::CopyFromVec(const VectorBase<Other> &); \
  template void CuVectorBase<Real>::CopyToVec(VectorBase<Other> *) const;

KALDI_CU_VECTOR_INSTANTIATE(float, float)
KALDI_CU_VECTOR_INSTANTIATE(float, double)
KALDI_CU_VECTOR_INSTANTIATE(double, float)
KALDI_CU_VECTOR_INSTANTIATE(double, double)
template void CuVectorBase<float>::CopyFromVec(const CuVectorBase<double> &);
template void CuVectorBase<double>::CopyFromVec(const CuVectorBase<float> &);
// Only mixed pairs appear here, since the non-template overload handles equal types and comes with
// the class.
template void CuVectorBase<float>::CopyColFromMat(const CuMatrixBase<double> &,
                                                  MatrixIndexT);
template void CuVectorBase<double>::CopyColFromMat(const CuMatrixBase<float> &,
                                                   MatrixIndexT);
#undef KALDI_CU_VECTOR_INSTANTIATE

// The same holds for AddVec: equal types use the ordinary member.
template void CuVectorBase<float>::AddVec(float, const CuVectorBase<double> &,
                                          float);
template void CuVectorBase<double>::AddVec(double, const CuVectorBase<float> &,
                                           double);
// Free functions do not come with the class instantiations, so every combination in use needs its
// own line.
template float VecVec(const CuVectorBase<float> &, const CuVectorBase<float> &);
template double VecVec(const CuVectorBase<double> &,
                       const CuVectorBase<double> &);
template float VecVec(const CuVectorBase<float> &,
                      const CuVectorBase<double> &);
template double VecVec(const CuVectorBase<double> &,
                       const CuVectorBase<float> &);
template float VecMatVec(const CuVectorBase<float> &,
                         const CuMatrixBase<float> &,
                         const CuVectorBase<float> &);
template double VecMatVec(const CuVectorBase<double> &,
                          const CuMatrixBase<double> &,
                          const CuVectorBase<double> &);
template std::ostream &operator<<(std::ostream &, const CuVectorBase<float> &);
template std::ostream &operator<<(std::ostream &, const CuVectorBase<double> &);
// These are members of the host class, instantiated here because their body is defined above.
template void VectorBase<float>::CopyRowsFromMat(const CuMatrixBase<float> &);
template void VectorBase<double>::CopyRowsFromMat(const CuMatrixBase<double> &);

}  // namespace kaldi
