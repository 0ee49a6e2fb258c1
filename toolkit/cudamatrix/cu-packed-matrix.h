// CuPackedMatrix: the GPU library's packed (lower-triangle) matrix, the base
// of CuSpMatrix and CuTpMatrix.  Without GPU support it holds a host packed
// matrix (Mat()) of the derived class's kind and forwards to it.
#ifndef KALDI_CUDAMATRIX_CU_PACKED_MATRIX_H_
#define KALDI_CUDAMATRIX_CU_PACKED_MATRIX_H_

#include <iosfwd>
#include <memory>

#include "cudamatrix/cu-common.h"
#include "cudamatrix/cu-value.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-common.h"
#include "matrix/packed-matrix.h"
#include "matrix/sp-matrix.h"
#include "matrix/tp-matrix.h"

namespace kaldi {

// Owns one host matrix through mat_, which every constructor fills from NewHost, so methods
// dereference it without a null check. The pointer's static type is PackedMatrix, but the object
// behind it may be an SpMatrix or TpMatrix, and derived classes rely on that kind when they cast
// it.
template <typename Real>
class CuPackedMatrix {
 public:
  friend class CuMatrixBase<Real>;
  friend class CuVectorBase<Real>;
  friend class CuSubMatrix<Real>;
  friend class CuRand<Real>;

  CuPackedMatrix() : mat_(NewHost(kPackedHost)) {}
  explicit CuPackedMatrix(MatrixIndexT r,
                          MatrixResizeType resize_type = kSetZero)
      : mat_(NewHost(kPackedHost)) {
    Resize(r, resize_type);
  }
  explicit CuPackedMatrix(const PackedMatrix<Real> &orig)
      : mat_(NewHost(kPackedHost)) {
    // CopyFromPacked asserts equal sizes and does not resize, so this must come first. kUndefined
    // avoids zeroing storage that is about to be overwritten.
    Resize(orig.NumRows(), kUndefined);
    CopyFromPacked(orig);
  }
  explicit CuPackedMatrix(const CuPackedMatrix<Real> &orig)
      : mat_(NewHost(kPackedHost)) {
    Resize(orig.NumRows(), kUndefined);
    CopyFromPacked(orig);
  }

  void SetZero() { mat_->SetZero(); }
  void SetUnit() { mat_->SetUnit(); }
  void SetRandn() { mat_->SetRandn(); }
  void SetDiag(Real alpha) { mat_->SetDiag(alpha); }
  void AddToDiag(Real r) { mat_->AddToDiag(r); }
  void Scale(Real alpha) { mat_->Scale(alpha); }
  void ScaleDiag(Real alpha) { mat_->ScaleDiag(alpha); }
  Real Trace() const { return mat_->Trace(); }

  ~CuPackedMatrix() {}

  void Resize(MatrixIndexT nRows, MatrixResizeType resize_type = kSetZero) {
    mat_->Resize(nRows, resize_type);
  }

  // Copies src, which must have the same size.
  void CopyFromPacked(const CuPackedMatrix<Real> &src) {
    KALDI_ASSERT(src.NumRows() == NumRows());
    mat_->CopyFromPacked(*src.mat_);
  }
  void CopyFromPacked(const PackedMatrix<Real> &src) {
    KALDI_ASSERT(src.NumRows() == NumRows());
    mat_->CopyFromPacked(src);
  }
  // *dst must have the same size.
  void CopyToPacked(PackedMatrix<Real> *dst) const {
    KALDI_ASSERT(dst->NumRows() == NumRows());
    dst->CopyFromPacked(*mat_);
  }

  // The packed forms ("FP"/"DP" or text), resizing.
  void Read(std::istream &in, bool binary) {
    // Reading into a temporary lets the stream decide the size, and a read that throws leaves the
    // old contents in place. Swapping contents also keeps the object held by mat_, and so its
    // kind, unchanged.
    PackedMatrix<Real> temp;
    temp.Read(in, binary);
    mat_->Swap(&temp);
  }
  void Write(std::ostream &out, bool binary) const { mat_->Write(out, binary); }

  // Empties the host matrix but keeps the object itself, so a later Resize can make it usable
  // again.
  void Destroy() { mat_->Resize(0); }

  // Exchanges the contents of the two host matrices, not the owning pointers, so each wrapper
  // keeps its own host kind and the deleter that matches it.
  void Swap(CuPackedMatrix<Real> *other) { mat_->Swap(other->mat_.get()); }
  void Swap(PackedMatrix<Real> *other) { mat_->Swap(other); }

  Real *Data() { return mat_->Data(); }
  const Real *Data() const { return mat_->Data(); }

  inline Real operator()(MatrixIndexT r, MatrixIndexT c) const {
    // Dereferencing mat_ gives a non-const matrix even inside a const method, so the cast is what
    // selects the const element accessor.
    return static_cast<const PackedMatrix<Real> &>(*mat_)(r, c);
  }

  inline MatrixIndexT NumRows() const { return mat_->NumRows(); }
  inline MatrixIndexT NumCols() const { return mat_->NumCols(); }

  size_t SizeInBytes() const { return mat_->SizeInBytes(); }

  // The host packed matrix.
  inline const PackedMatrix<Real> &Mat() const { return *mat_; }
  inline PackedMatrix<Real> &Mat() { return *mat_; }

 protected:
  enum HostKind { kPackedHost, kSpHost, kTpHost };
  // The deleter is a plain function pointer, which gives the three host kinds one common pointer
  // type. The lambdas in NewHost can convert to it because they capture nothing.
  typedef std::unique_ptr<PackedMatrix<Real>, void (*)(PackedMatrix<Real> *)>
      HostPtr;

  // For the derived classes: holds a host matrix of their kind.
  explicit CuPackedMatrix(HostKind kind) : mat_(NewHost(kind)) {}

  // Each deleter casts back to the type that was created, so the matching destructor runs although
  // the pointer is held as PackedMatrix. A new kind needs both its own case and its own deleter,
  // since anything unlisted falls through to a plain PackedMatrix.
  static HostPtr NewHost(HostKind kind) {
    switch (kind) {
      case kSpHost:
        return HostPtr(new SpMatrix<Real>(), [](PackedMatrix<Real> *p) {
          delete static_cast<SpMatrix<Real> *>(p);
        });
      case kTpHost:
        return HostPtr(new TpMatrix<Real>(), [](PackedMatrix<Real> *p) {
          delete static_cast<TpMatrix<Real> *>(p);
        });
      default:
        return HostPtr(new PackedMatrix<Real>(),
                       [](PackedMatrix<Real> *p) { delete p; });
    }
  }

  // *this += alpha * M.
  void AddPacked(const Real alpha, const CuPackedMatrix<Real> &M) {
    KALDI_ASSERT(M.NumRows() == NumRows());
    mat_->AddPacked(alpha, *M.mat_);
  }

  HostPtr mat_;

 private:
  // Private, so base objects cannot be assigned from outside. A derived class that wants
  // assignment has to define its own, as CuSpMatrix does with Resize and CopyFromPacked.
  CuPackedMatrix<Real> &operator=(const CuPackedMatrix<Real> &other);
};

template <typename Real>
std::ostream &operator<<(std::ostream &out, const CuPackedMatrix<Real> &mat) {
  mat.Write(out, false);
  return out;
}

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_PACKED_MATRIX_H_
