// Dense matrix storage, copying, views and I/O.
#include "matrix/kaldi-matrix.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/cblas-wrappers.h"
#include "matrix/compressed-matrix.h"
#include "matrix/elementwise-kernels.h"
#include "matrix/matrix-io-limits.h"
#include "matrix/sp-matrix.h"
#include "matrix/tp-matrix.h"

namespace kaldi {

// ---------------------------------------------------------------------------
// Storage

template <typename Real>
void Matrix<Real>::Init(const MatrixIndexT rows, const MatrixIndexT cols,
                        const MatrixStrideType stride_type) {
  // The product is taken in 64 bits because a pair such as 65536 x 65536 would wrap to 0 in 32-bit
  // arithmetic and be taken for an empty matrix.
  if (static_cast<int64_t>(rows) * cols == 0) {
    // The empty matrix has one form, 0 x 0 with a null pointer. A size such as 0 x 5 fails here,
    // so other methods can test the row count alone to recognise it.
    KALDI_ASSERT(rows == 0 && cols == 0 &&
                 "A matrix with zero rows must have zero columns and "
                 "vice versa");
    // Init overwrites the members without freeing what they held, so a caller that owns a block
    // must call Destroy first, as Resize does.
    this->num_rows_ = 0;
    this->num_cols_ = 0;
    this->stride_ = 0;
    this->data_ = NULL;
    return;
  }
  KALDI_ASSERT(rows > 0 && cols > 0);
  int64_t stride = cols;
  if (stride_type == kDefaultStride) {
    // Elements per 16 bytes: 4 floats or 2 doubles. The stride is rounded up to a multiple of
    // that, so that each row starts on a 16-byte boundary when the block does. With 5 float
    // columns the remainder is 1, 3 elements are added and the stride is 8; with 8 columns the
    // outer modulus turns the 4 into 0 and nothing is added.
    const int64_t per16 = 16 / sizeof(Real);
    stride = cols + (per16 - cols % per16) % per16;
  }
  // The row stride must fit the index type, and rows * stride * sizeof(Real)
  // (which can exceed 64 bits for the largest dimensions) the size limit.
  if (stride > std::numeric_limits<MatrixIndexT>::max() ||
      static_cast<size_t>(rows) > kMaxMatrixAllocationBytes / sizeof(Real) /
                                      static_cast<size_t>(stride))
    KALDI_ERR << "Matrix of " << rows << " x " << cols << " is too large";
  // The size check above was done by division, so this multiplication cannot wrap.
  size_t size =
      static_cast<size_t>(rows) * static_cast<size_t>(stride) * sizeof(Real);
  void *data = NULL;
  // posix_memalign reports failure through its return value, not through errno or an exception.
  // The block it gives must be released with free, as Destroy does, and not with delete.
  if (posix_memalign(&data, 16, size) != 0 || data == NULL)
    KALDI_ERR << "Memory allocation failed for a matrix of " << rows << " x "
              << cols;
  // The members are filled in after the allocation has succeeded, so the object does not describe
  // a block that it does not have.
  this->data_ = static_cast<Real *>(data);
  this->num_rows_ = rows;
  this->num_cols_ = cols;
  this->stride_ = static_cast<MatrixIndexT>(stride);
}

// Frees the block and returns to the empty form. Nulling the pointer makes a second call harmless
// and lets Resize see that there is nothing to keep.
template <typename Real>
void Matrix<Real>::Destroy() {
  if (this->data_ != NULL) std::free(this->data_);
  this->data_ = NULL;
  this->num_rows_ = this->num_cols_ = this->stride_ = 0;
}

// Gives the matrix a new size. With kCopyData the overlapping top left corner is kept, which needs
// a second block; otherwise the old block is kept if the dimensions agree, or freed before the new
// one is allocated, so that the two are not held at the same time.
template <typename Real>
void Matrix<Real>::Resize(const MatrixIndexT rows, const MatrixIndexT cols,
                          MatrixResizeType resize_type,
                          MatrixStrideType stride_type) {
  KALDI_ASSERT(rows >= 0 && cols >= 0);
  if (resize_type == kCopyData) {
    // There is nothing to copy from or to, so the request becomes a zeroing resize and goes on to
    // the general path below.
    if (this->data_ == NULL || rows == 0) {
      resize_type = kSetZero;
    } else if (rows == this->num_rows_ && cols == this->num_cols_ &&
               (stride_type == kDefaultStride ||
                this->stride_ == this->num_cols_)) {
      return;
    } else {
      // New elements appear if either dimension grows, and they must read as zero. If both shrink
      // or stay, the copy below fills the whole of tmp and zeroing it would be wasted work. Going
      // from 2 x 3 to 3 x 2 zeroes tmp and then copies the 2 x 2 corner.
      MatrixResizeType new_type =
          (rows > this->num_rows_ || cols > this->num_cols_) ? kSetZero
                                                             : kUndefined;
      Matrix<Real> tmp(rows, cols, new_type, stride_type);
      MatrixIndexT rmin = std::min(rows, this->num_rows_),
                   cmin = std::min(cols, this->num_cols_);
      // Range builds views on both blocks, so the two strides may differ and the copy still goes
      // row by row.
      if (rmin > 0 && cmin > 0)
        tmp.Range(0, rmin, 0, cmin).CopyFromMat(this->Range(0, rmin, 0, cmin));
      // After the swap tmp holds the old block and releases it on leaving the scope.
      tmp.Swap(this);
      return;
    }
  }
  if (this->data_ != NULL) {
    // With unchanged dimensions the block is reused, so pointers and views into it stay valid.
    // Under kUndefined the old values are simply left in place.
    if (rows == this->num_rows_ && cols == this->num_cols_) {
      if (resize_type == kSetZero) this->SetZero();
      return;
    }
    Destroy();
  }
  Init(rows, cols, stride_type);
  if (resize_type == kSetZero) this->SetZero();
}

// Exchanges the two blocks without touching an element, so it takes the same time for any size.
// Each pointer must travel with its own dimensions and stride.
template <typename Real>
void Matrix<Real>::Swap(Matrix<Real> *other) {
  std::swap(this->data_, other->data_);
  std::swap(this->num_cols_, other->num_cols_);
  std::swap(this->num_rows_, other->num_rows_);
  std::swap(this->stride_, other->stride_);
}

// Copies M, or its transpose, into a block of its own. The base constructor has to leave an empty
// matrix, since Resize looks at the pointer and the sizes. The elements can start undefined
// because CopyFromMat then writes them all.
template <typename Real>
Matrix<Real>::Matrix(const MatrixBase<Real> &M, MatrixTransposeType trans)
    : MatrixBase<Real>() {
  if (trans == kNoTrans) {
    Resize(M.NumRows(), M.NumCols(), kUndefined);
    this->CopyFromMat(M);
  } else {
    Resize(M.NumCols(), M.NumRows(), kUndefined);
    this->CopyFromMat(M, kTrans);
  }
}

// The copy constructor proper. It is written out because C++ would otherwise generate one that
// copies the pointer, and two matrices would then free the same block; a constructor from the base
// class or a template does not prevent that.
template <typename Real>
Matrix<Real>::Matrix(const Matrix<Real> &M) : MatrixBase<Real>() {
  Resize(M.NumRows(), M.NumCols(), kUndefined);
  this->CopyFromMat(M);
}

// The same construction from the other precision: CopyFromMat converts element by element.
template <typename Real>
template <typename OtherReal>
Matrix<Real>::Matrix(const MatrixBase<OtherReal> &M, MatrixTransposeType trans)
    : MatrixBase<Real>() {
  if (trans == kNoTrans) {
    Resize(M.NumRows(), M.NumCols(), kUndefined);
    this->CopyFromMat(M);
  } else {
    Resize(M.NumCols(), M.NumRows(), kUndefined);
    this->CopyFromMat(M, kTrans);
  }
}

// Deletes row i by moving the later rows up one place. The block is not reallocated and the stride
// stays, so the cost is the copying of the rows after i; removing row 1 of 4 copies rows 2 and 3.
template <typename Real>
void Matrix<Real>::RemoveRow(MatrixIndexT i) {
  // The casts to unsigned turn a negative index into a very large one, so one comparison checks
  // both ends of the range.
  KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                   static_cast<UnsignedMatrixIndexT>(this->num_rows_) &&
               "Access out of matrix");
  // The rows must be moved in rising order, since row j is the source of one step and the
  // destination of the next. Two different rows do not overlap, so memcpy is allowed.
  for (MatrixIndexT j = i + 1; j < this->num_rows_; j++)
    std::memcpy(this->RowData(j - 1), this->RowData(j),
                sizeof(Real) * this->num_cols_);
  this->num_rows_--;
  // A matrix without rows must also have no columns and no block, so the last removal goes through
  // Destroy.
  if (this->num_rows_ == 0) Destroy();
}

// Transposes in place. A square matrix swaps its elements across the diagonal through the base
// class method; another shape changes its dimensions and so needs a transposed copy first.
template <typename Real>
void Matrix<Real>::Transpose() {
  if (this->num_rows_ != this->num_cols_) {
    Matrix<Real> tmp(*this, kTrans);
    // Both sizes are passed by value, so they survive the Destroy inside Resize that sets the
    // members to 0.
    Resize(this->num_cols_, this->num_rows_, kUndefined);
    this->CopyFromMat(tmp);
  } else {
    static_cast<MatrixBase<Real> &>(*this).Transpose();
  }
}

// A view of r rows from ro and c columns from co in M. It shares M's memory and takes no
// ownership, so it must not outlive M's block, and a Resize of M that reallocates leaves it
// dangling.
template <typename Real>
SubMatrix<Real>::SubMatrix(const MatrixBase<Real> &M, const MatrixIndexT ro,
                           const MatrixIndexT r, const MatrixIndexT co,
                           const MatrixIndexT c) {
  // The sums are formed in 64 bits so that a large offset plus a large count cannot wrap around
  // and pass the test.
  KALDI_ASSERT(ro >= 0 && r >= 0 && co >= 0 && c >= 0 &&
               static_cast<int64_t>(ro) + r <= M.num_rows_ &&
               static_cast<int64_t>(co) + c <= M.num_cols_ &&
               "SubMatrix: range out of the matrix");
  if (r == 0 || c == 0) {
    // An empty view is 0 x 0, like an empty matrix.
    this->data_ = NULL;
    this->num_cols_ = 0;
    this->num_rows_ = 0;
    this->stride_ = 0;
    return;
  }
  this->num_rows_ = r;
  this->num_cols_ = c;
  // The view keeps the parent's stride, because stepping to the next row still has to pass over
  // the parent's columns outside the view. With stride 8, ro = 2 and co = 3 the first element is
  // at offset 3 + 2 * 8 = 19.
  this->stride_ = M.Stride();
  this->data_ = M.Data_workaround() + static_cast<size_t>(co) +
                static_cast<size_t>(ro) * static_cast<size_t>(M.Stride());
}

// A view of memory that the caller owns and must keep alive. The base constructor is handed the
// column count before the row count, the reverse of the order here.
template <typename Real>
SubMatrix<Real>::SubMatrix(Real *data, MatrixIndexT num_rows,
                           MatrixIndexT num_cols, MatrixIndexT stride)
    : MatrixBase<Real>(data, num_cols, num_rows, stride) {
  KALDI_ASSERT(num_rows >= 0 && num_cols >= 0);
  if (data == NULL || num_rows == 0 || num_cols == 0) {
    // A null pointer is accepted for an empty view but not together with two nonzero dimensions.
    KALDI_ASSERT(static_cast<int64_t>(num_rows) * num_cols == 0 ||
                 data != NULL);
    this->data_ = NULL;
    this->num_rows_ = 0;
    this->num_cols_ = 0;
    this->stride_ = 0;
  } else {
    // A stride smaller than the column count would make consecutive rows overlap.
    KALDI_ASSERT(this->stride_ >= this->num_cols_);
  }
}

// ---------------------------------------------------------------------------
// Setting and copying

template <typename Real>
void MatrixBase<Real>::SetZero() {
  // An empty matrix has a null pointer, which must not be passed to memset.
  if (num_rows_ == 0) return;
  // Without padding the rows form one run of memory and a single call clears them. Otherwise each
  // row is cleared on its own: in a view the gap between rows belongs to the parent matrix and
  // must not be overwritten.
  if (num_cols_ == stride_)
    std::memset(data_, 0,
                sizeof(Real) * static_cast<size_t>(num_rows_) * num_cols_);
  else
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      std::memset(RowData(r), 0, sizeof(Real) * num_cols_);
}

// Goes row by row so that padding, or the parent's other columns in the case of a view, is left
// alone.
template <typename Real>
void MatrixBase<Real>::Set(Real value) {
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) row[c] = value;
  }
}

// Zeroes everything and then puts ones on the diagonal. The matrix need not be square: a 2 x 3
// matrix gets ones at (0,0) and (1,1).
template <typename Real>
void MatrixBase<Real>::SetUnit() {
  SetZero();
  for (MatrixIndexT r = 0; r < std::min(num_rows_, num_cols_); r++)
    (*this)(r, r) = 1.0;
}

// Fills the matrix with normally distributed values. RandGauss2 delivers two at a time, so the
// columns are taken in pairs.
template <typename Real>
void MatrixBase<Real>::SetRandn() {
  RandomState rstate;
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r);
    // The largest even number of columns: for 5 columns the pairs cover 0 to 3 and column 4 gets a
    // single draw from RandGauss below.
    MatrixIndexT nc = (num_cols_ % 2 == 1) ? num_cols_ - 1 : num_cols_;
    for (MatrixIndexT c = 0; c < nc; c += 2)
      RandGauss2(row + c, row + c + 1, &rstate);
    if (nc != num_cols_) row[nc] = static_cast<Real>(RandGauss(&rstate));
  }
}

// Draws one uniform value per element in row order, with a random state that lives for this call.
template <typename Real>
void MatrixBase<Real>::SetRandUniform() {
  RandomState rstate;
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      row[c] = static_cast<Real>(RandUniform(&rstate));
  }
}

// Copies M, or its transpose, into this matrix, converting the element type where the two differ.
// The destination is not resized: its dimensions must already fit, which is why the constructors
// and Read call Resize first.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyFromMat(const MatrixBase<OtherReal> &M,
                                   MatrixTransposeType trans) {
  // Recognises a copy onto itself by the shared start address. The same shape and stride then mean
  // there is nothing to do, while a transposed or differently shaped view of the same memory is
  // refused, since the loops below would read elements they had already overwritten.
  if (sizeof(Real) == sizeof(OtherReal) && M.NumRows() > 0 &&
      static_cast<const void *>(M.Data()) ==
          static_cast<const void *>(this->Data())) {
    KALDI_ASSERT(trans == kNoTrans && M.NumRows() == NumRows() &&
                 M.NumCols() == NumCols() && M.Stride() == Stride());
    return;
  }
  if (trans == kNoTrans) {
    KALDI_ASSERT(num_rows_ == M.NumRows() && num_cols_ == M.NumCols());
    for (MatrixIndexT i = 0; i < num_rows_; i++) {
      Real *dst = RowData(i);
      const OtherReal *src = M.RowData(i);
      // With float and double as the instantiated types, equal size means equal type, so the bytes
      // of a row can be copied as they are. Padding is left out of the copy.
      if (sizeof(Real) == sizeof(OtherReal))
        std::memcpy(dst, src, sizeof(Real) * num_cols_);
      else
        for (MatrixIndexT j = 0; j < num_cols_; j++)
          dst[j] = static_cast<Real>(src[j]);
    }
  } else {
    KALDI_ASSERT(num_cols_ == M.NumRows() && num_rows_ == M.NumCols());
    MatrixIndexT this_stride = stride_, other_stride = M.Stride();
    Real *this_data = data_;
    const OtherReal *other_data = M.Data();
    // Blocked so that both sides stay in cache.
    const MatrixIndexT kBlock = 32;
    // Walks over tiles of at most 32 x 32. In a plain double loop one side steps a whole stride
    // per element, and for a large matrix its cache lines would be gone before their other
    // elements were used. With 70 rows the tiles start at 0, 32 and 64 and the last one is 6 rows
    // high.
    for (MatrixIndexT i0 = 0; i0 < num_rows_; i0 += kBlock)
      for (MatrixIndexT j0 = 0; j0 < num_cols_; j0 += kBlock) {
        MatrixIndexT i1 = std::min(num_rows_, i0 + kBlock),
                     j1 = std::min(num_cols_, j0 + kBlock);
        for (MatrixIndexT i = i0; i < i1; i++)
          for (MatrixIndexT j = j0; j < j1; j++)
            this_data[static_cast<size_t>(i) * this_stride + j] =
                static_cast<Real>(
                    other_data[static_cast<size_t>(j) * other_stride + i]);
      }
  }
}

// Fills the matrix from a vector in one of two ways, chosen by its length: rows * cols values are
// the rows one after another, and cols values are one row to be repeated. For a 2 x 3 matrix that
// is 6 or 3 values; with a single row both readings give the same result.
template <typename Real>
void MatrixBase<Real>::CopyRowsFromVec(const VectorBase<Real> &rv) {
  if (rv.Dim() == static_cast<int64_t>(num_rows_) * num_cols_) {
    const Real *src = rv.Data();
    for (MatrixIndexT r = 0; r < num_rows_; r++, src += num_cols_)
      std::memcpy(RowData(r), src, sizeof(Real) * num_cols_);
  } else if (rv.Dim() == num_cols_) {
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      std::memcpy(RowData(r), rv.Data(), sizeof(Real) * num_cols_);
  } else {
    KALDI_ERR << "Wrong sized arguments: vector of dimension " << rv.Dim()
              << " to the rows of a " << num_rows_ << " x " << num_cols_
              << " matrix";
  }
}

// The version for a vector of the other precision, with the same two layouts. Each value needs a
// conversion, so memcpy is not possible.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyRowsFromVec(const VectorBase<OtherReal> &rv) {
  if (rv.Dim() == static_cast<int64_t>(num_rows_) * num_cols_) {
    const OtherReal *src = rv.Data();
    for (MatrixIndexT r = 0; r < num_rows_; r++) {
      Real *row = RowData(r);
      for (MatrixIndexT c = 0; c < num_cols_; c++)
        row[c] = static_cast<Real>(*src++);
    }
  } else if (rv.Dim() == num_cols_) {
    for (MatrixIndexT r = 0; r < num_rows_; r++) {
      Real *row = RowData(r);
      const OtherReal *src = rv.Data();
      for (MatrixIndexT c = 0; c < num_cols_; c++)
        row[c] = static_cast<Real>(src[c]);
    }
  } else {
    KALDI_ERR << "Wrong sized arguments: vector of dimension " << rv.Dim()
              << " to the rows of a " << num_rows_ << " x " << num_cols_
              << " matrix";
  }
}

// The column counterpart: rows * cols values are the columns one after another, and rows values
// are one column to be repeated. For 2 x 3 the values 1 to 6 give the rows 1 3 5 and 2 4 6.
template <typename Real>
void MatrixBase<Real>::CopyColsFromVec(const VectorBase<Real> &rv) {
  if (rv.Dim() == static_cast<int64_t>(num_rows_) * num_cols_) {
    const Real *src = rv.Data();
    // The vector is read in sequence, so the column loop has to be the outer one.
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      for (MatrixIndexT r = 0; r < num_rows_; r++) (*this)(r, c) = *src++;
  } else if (rv.Dim() == num_rows_) {
    // A repeated column means that each row holds one value throughout, so this branch can write
    // along the rows.
    for (MatrixIndexT r = 0; r < num_rows_; r++) {
      Real value = rv(r), *row = RowData(r);
      for (MatrixIndexT c = 0; c < num_cols_; c++) row[c] = value;
    }
  } else {
    KALDI_ERR << "Wrong size of arguments: vector of dimension " << rv.Dim()
              << " to the columns of a " << num_rows_ << " x " << num_cols_
              << " matrix";
  }
}

// Overwrites one row, whose elements are contiguous, so a block copy does. The unsigned comparison
// also rejects a negative row.
template <typename Real>
void MatrixBase<Real>::CopyRowFromVec(const VectorBase<Real> &rv,
                                      const MatrixIndexT row) {
  KALDI_ASSERT(rv.Dim() == num_cols_ &&
               static_cast<UnsignedMatrixIndexT>(row) <
                   static_cast<UnsignedMatrixIndexT>(num_rows_));
  std::memcpy(RowData(row), rv.Data(), num_cols_ * sizeof(Real));
}

// Overwrites one column; its elements lie a stride apart, so they are written one at a time.
template <typename Real>
void MatrixBase<Real>::CopyColFromVec(const VectorBase<Real> &rv,
                                      const MatrixIndexT col) {
  KALDI_ASSERT(rv.Dim() == num_rows_ &&
               static_cast<UnsignedMatrixIndexT>(col) <
                   static_cast<UnsignedMatrixIndexT>(num_cols_));
  for (MatrixIndexT r = 0; r < num_rows_; r++) (*this)(r, col) = rv(r);
}

// Sets the diagonal and leaves the other elements as they are. For a matrix that is not square the
// vector has the length of the shorter side.
template <typename Real>
void MatrixBase<Real>::CopyDiagFromVec(const VectorBase<Real> &rv) {
  KALDI_ASSERT(rv.Dim() == std::min(num_cols_, num_rows_));
  for (MatrixIndexT i = 0; i < rv.Dim(); i++) (*this)(i, i) = rv(i);
}

// Swaps across the diagonal without extra memory. A view cannot change its shape, so the matrix
// must be square here; Matrix::Transpose deals with the other shapes.
template <typename Real>
void MatrixBase<Real>::Transpose() {
  KALDI_ASSERT(num_rows_ == num_cols_ &&
               "MatrixBase::Transpose needs a square matrix");
  // Visits the elements below the diagonal alone. Going over the whole matrix would swap each pair
  // twice and restore the original.
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < i; j++)
      std::swap((*this)(i, j), (*this)(j, i));
}

// ---------------------------------------------------------------------------
// I/O

template <typename Real>
void MatrixBase<Real>::Write(std::ostream &os, bool binary) const {
  if (!os.good())
    KALDI_ERR << "Failed to write matrix to stream: stream not good";
  if (binary) {
    // The token names the element type, FM for 4-byte and DM for 8-byte elements. Matrix::Read
    // uses its first letter to tell whether a conversion is needed.
    std::string my_token = (sizeof(Real) == 4 ? "FM" : "DM");
    WriteToken(os, binary, my_token);
    // The dimensions go through int32 variables because the reader reads them back as int32;
    // WriteBasicType picks the stored form from the type it is given.
    int32 rows = num_rows_, cols = num_cols_;
    WriteBasicType(os, binary, rows);
    WriteBasicType(os, binary, cols);
    // Padding is not written, so the bytes in the file depend on the dimensions and values and not
    // on the stride. Without padding one write covers everything; otherwise there is one per row.
    if (Stride() == NumCols())
      os.write(reinterpret_cast<const char *>(Data()),
               sizeof(Real) * static_cast<size_t>(num_rows_) *
                   static_cast<size_t>(num_cols_));
    else
      for (MatrixIndexT i = 0; i < num_rows_; i++)
        os.write(reinterpret_cast<const char *>(RowData(i)),
                 sizeof(Real) * num_cols_);
    if (!os.good()) KALDI_ERR << "Failed to write matrix to stream";
  } else {
    if (num_cols_ == 0) {
      // The empty matrix is written on one line. The reader meets the opening bracket, skips the
      // space, finds the closing bracket with no rows collected and resizes to 0 x 0.
      os << " [ ]\n";
    } else {
      os << " [";
      // The line break in front of each row is what separates rows on reading. The closing bracket
      // follows the last row on the same line, so the reader has to add that row when it meets the
      // bracket.
      for (MatrixIndexT i = 0; i < num_rows_; i++) {
        os << "\n  ";
        const Real *row = RowData(i);
        for (MatrixIndexT j = 0; j < num_cols_; j++) os << row[j] << " ";
      }
      os << "]\n";
    }
    if (!os.good()) KALDI_ERR << "Failed to write matrix to stream";
  }
}

// Reads into a matrix of fixed size, which may be a view. The data goes into a temporary Matrix
// that can take whatever size the stream holds, and the size is compared before anything here is
// changed.
template <typename Real>
void MatrixBase<Real>::Read(std::istream &is, bool binary, bool add) {
  if (add) {
    // The temporary starts at the expected size, so a matching binary matrix is read without
    // another allocation. Read may still resize it, hence the comparison afterwards.
    Matrix<Real> tmp(num_rows_, num_cols_);
    tmp.Read(is, binary, false);
    if (tmp.num_rows_ != this->num_rows_ || tmp.num_cols_ != this->num_cols_)
      KALDI_ERR << "MatrixBase::Read, size mismatch " << this->num_rows_ << ", "
                << this->num_cols_ << " vs. " << tmp.num_rows_ << ", "
                << tmp.num_cols_;
    this->AddMat(1.0, tmp);
    return;
  }
  Matrix<Real> tmp;
  tmp.Read(is, binary, false);
  if (tmp.NumRows() != NumRows() || tmp.NumCols() != NumCols())
    KALDI_ERR << "MatrixBase<Real>::Read, size mismatch " << NumRows() << " x "
              << NumCols() << " versus " << tmp.NumRows() << " x "
              << tmp.NumCols();
  CopyFromMat(tmp);
}

// Reads a matrix and takes on its size. Binary input may be compressed, of the other precision or
// of this one; text input is a bracketed list of rows. The successful paths return from inside, so
// reaching the end of the function means failure, with the reason collected in specific_error.
template <typename Real>
void Matrix<Real>::Read(std::istream &is, bool binary, bool add) {
  // Adding reads a complete matrix first and then adds it. An empty target takes the size of the
  // data, and empty data leaves a target that has elements unchanged; any other difference in size
  // is an error.
  if (add) {
    Matrix<Real> tmp;
    tmp.Read(is, binary, false);
    if (this->num_rows_ == 0) {
      this->Resize(tmp.num_rows_, tmp.num_cols_);
    } else if (this->num_rows_ != tmp.num_rows_ ||
               this->num_cols_ != tmp.num_cols_) {
      if (tmp.num_rows_ == 0) return;
      KALDI_ERR << "Matrix::Read, size mismatch " << this->num_rows_ << ", "
                << this->num_cols_ << " vs. " << tmp.num_rows_ << ", "
                << tmp.num_cols_;
    }
    this->AddMat(1.0, tmp);
    return;
  }
  // Kept for the error message, which gives both the position where the matrix began and the one
  // where reading stopped.
  std::streamoff pos_at_start = is.tellg();
  std::ostringstream specific_error;
  if (binary) {
    // One byte is looked at without consuming it, so the reader chosen here still finds the
    // complete token.
    int peekval = Peek(is, binary);
    if (peekval == 'C') {
      ReadCompressedMatrixInto(is, this);
      return;
    }
    const char *my_token = (sizeof(Real) == 4 ? "FM" : "DM");
    // Input of the other precision is read by a Matrix of that type and converted. That inner call
    // sees its own letter, so the recursion goes one level deep.
    char other_token_start = (sizeof(Real) == 4 ? 'D' : 'F');
    if (peekval == other_token_start) {
      typedef typename OtherReal<Real>::Real OtherType;
      Matrix<OtherType> other;
      other.Read(is, binary, false);
      this->Resize(other.NumRows(), other.NumCols(), kUndefined);
      this->CopyFromMat(other);
      return;
    }
    std::string token;
    ReadToken(is, binary, &token);
    if (token != my_token) {
      // Whatever stands in place of the token may be long; 17 characters and three dots keep the
      // message at 20.
      if (token.length() > 20) token = token.substr(0, 17) + "...";
      specific_error << ": Expected token " << my_token << ", got " << token;
    } else {
      int32 rows, cols;
      ReadBasicType(is, binary, &rows);
      ReadBasicType(is, binary, &cols);
      // The dimensions come from the stream, so they are checked against it before the Resize that
      // allocates memory for them.
      CheckReadSize(is, rows, cols, sizeof(Real), "matrix");
      // A matrix with one zero dimension has no valid form, and Init would stop on it with an
      // assertion. Here it is reported as a fault of the input instead.
      if (static_cast<int64_t>(rows) * cols == 0 && rows + cols != 0)
        KALDI_ERR << "Failed to read matrix from stream: invalid size " << rows
                  << " x " << cols;
      // A matrix that already has the right size keeps its block and stride, which is why both
      // ways of reading below are needed.
      if (rows != this->num_rows_ || cols != this->num_cols_)
        this->Resize(rows, cols, kUndefined);
      bool ok = true;
      // Rows without padding arrive in a single read. With padding each row is read to its own
      // start, and the loop stops at the first row that fails.
      if (this->Stride() == this->NumCols() && rows != 0) {
        is.read(reinterpret_cast<char *>(this->Data()),
                sizeof(Real) * static_cast<size_t>(rows) * cols);
        ok = !is.fail();
      } else {
        for (MatrixIndexT i = 0; i < rows && ok; i++) {
          is.read(reinterpret_cast<char *>(this->RowData(i)),
                  sizeof(Real) * cols);
          ok = !is.fail();
        }
      }
      // With 0 rows neither branch reads anything, ok stays true and the empty matrix is complete.
      if (ok) return;
      specific_error << ": truncated matrix data (" << rows << " x " << cols
                     << ")";
    }
  } else {
    std::string str;
    is >> str;
    // Extraction skips leading white space, so failing here means that the stream had no further
    // word.
    if (is.fail()) {
      specific_error << ": Expected \"[\", got EOF";
    } else if (str == "[]") {
      Resize(0, 0);
      return;
    } else if (str != "[") {
      if (str.length() > 20) str = str.substr(0, 17) + "...";
      specific_error << ": Expected \"[\", got \"" << str << '"';
    } else {
      // The number of rows and columns is not known until the closing bracket, so the values are
      // collected in vectors and copied into the matrix at the end.
      std::vector<std::vector<Real> > data;
      std::vector<Real> cur_row;
      while (true) {
        // Each pass looks at one character and decides by it: end of input, closing bracket, row
        // separator, start of a number, white space, or a word such as nan.
        int i = is.peek();
        if (i == -1) {
          specific_error << "Got EOF while reading matrix data";
          break;
        } else if (static_cast<char>(i) == ']') {
          is.get();
          // The rest of the line after the bracket is consumed too, either a single line feed or a
          // carriage return with the character after it, so that the next reader starts on a new
          // line.
          i = is.peek();
          if (static_cast<char>(i) == '\r') {
            is.get();
            is.get();
          } else if (static_cast<char>(i) == '\n') {
            is.get();
          }
          if (is.fail()) {
            // The matrix itself is complete at this point, so trouble with the line ending gives a
            // warning, and the error state is cleared to let the data be used.
            KALDI_WARN << "After end of matrix data, read error.";
            is.clear();
          }
          // The last row usually has no separator between it and the bracket, so it is still in
          // cur_row. In "[ 1 2 \n 3 4 ]" the row 3 4 is added here.
          if (!cur_row.empty()) data.push_back(cur_row);
          if (data.empty()) {
            this->Resize(0, 0);
            return;
          }
          // The first row sets the number of columns, and the loop below requires the others to
          // match it. Rows of 3 and 2 values end in an error and leave the matrix as it was.
          MatrixIndexT num_rows = data.size(), num_cols = data[0].size();
          bool consistent = true;
          for (MatrixIndexT r = 0; r < num_rows; r++)
            if (static_cast<MatrixIndexT>(data[r].size()) != num_cols) {
              specific_error << "Matrix has inconsistent #cols: " << num_cols
                             << " vs." << data[r].size() << " (processing row"
                             << r << ")";
              consistent = false;
              break;
            }
          if (!consistent) break;
          this->Resize(num_rows, num_cols, kUndefined);
          for (MatrixIndexT r = 0; r < num_rows; r++)
            std::copy(data[r].begin(), data[r].end(), this->RowData(r));
          return;
        } else if (static_cast<char>(i) == '\n' ||
                   static_cast<char>(i) == ';') {
          // A line feed or a semicolon ends a row. Blank lines, such as the one right after the
          // opening bracket, leave cur_row empty and so add no row.
          is.get();
          if (!cur_row.empty()) {
            data.push_back(cur_row);
            cur_row.clear();
            // The rows should all have the same length, so the previous one tells how much room to
            // reserve.
            cur_row.reserve(data.back().size());
          }
        } else if ((i >= '0' && i <= '9') || i == '-') {
          Real r;
          is >> r;
          if (is.fail()) {
            specific_error << "Stream failure/EOF while reading matrix data.";
            break;
          }
          // The value joins the current row; the separator after it stays in the stream and
          // decides in the next pass whether the row goes on.
          cur_row.push_back(r);
        } else if (std::isspace(i)) {
          is.get();
        } else {
          // Any other text is taken as a whole word and compared without regard to case. Infinity
          // and NaN are stored with a warning; another word stops the reading.
          std::string s;
          is >> s;
          if (!strcasecmp(s.c_str(), "inf") ||
              !strcasecmp(s.c_str(), "infinity")) {
            cur_row.push_back(std::numeric_limits<Real>::infinity());
            KALDI_WARN << "Reading infinite value into matrix.";
          } else if (!strcasecmp(s.c_str(), "nan")) {
            cur_row.push_back(std::numeric_limits<Real>::quiet_NaN());
            KALDI_WARN << "Reading NaN value into matrix.";
          } else {
            if (s.length() > 20) s = s.substr(0, 17) + "...";
            specific_error << "Expecting numeric matrix data, got " << s;
            break;
          }
        }
      }
    }
  }
  // tellg returns -1 on a failed stream, so the error state is cleared before the message asks for
  // the current position.
  is.clear();
  KALDI_ERR << "Failed to read matrix from stream.  " << specific_error.str()
            << " File position at start is " << pos_at_start << ", currently "
            << is.tellg();
}

// ---------------------------------------------------------------------------
// Elementwise and reduction operations

// Applies f(dst, src) to every element of two same-sized matrices.
template <typename Real, typename F>
static inline void ForEachPair(MatrixBase<Real> *dst,
                               const MatrixBase<Real> &src, F f) {
  // The functions passed in take the destination by reference and the source by value, so dst and
  // src may be the same matrix: the old value has been read before the new one is stored.
  KALDI_ASSERT(SameDim(*dst, src));
  for (MatrixIndexT r = 0; r < dst->NumRows(); r++) {
    Real *d = dst->RowData(r);
    const Real *s = src.RowData(r);
    for (MatrixIndexT c = 0; c < dst->NumCols(); c++) f(d[c], s[c]);
  }
}

// Adds up in double even for a float matrix, because small terms would be lost against a large
// running sum in single precision. The result is rounded once, at the end.
template <typename Real>
Real MatrixBase<Real>::Sum() const {
  double sum = 0.0;
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    const Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) sum += row[c];
  }
  return static_cast<Real>(sum);
}

// Sums the diagonal, whose elements lie stride + 1 apart. With check_square false a rectangular
// matrix is accepted and the sum runs over the shorter side.
template <typename Real>
Real MatrixBase<Real>::Trace(bool check_square) const {
  KALDI_ASSERT(!check_square || num_rows_ == num_cols_);
  Real ans = 0.0;
  for (MatrixIndexT r = 0; r < std::min(num_rows_, num_cols_); r++)
    ans += data_[r + static_cast<size_t>(stride_) * r];
  return ans;
}

template <typename Real>
Real MatrixBase<Real>::Max() const {
  // An empty matrix has no maximum, and its null pointer could not be read for the starting value.
  KALDI_ASSERT(num_rows_ > 0 && num_cols_ > 0);
  Real ans = *data_;
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    const Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      if (row[c] > ans) ans = row[c];
  }
  return ans;
}

// The mirror image of Max, with the same requirement that there is at least one element.
template <typename Real>
Real MatrixBase<Real>::Min() const {
  KALDI_ASSERT(num_rows_ > 0 && num_cols_ > 0);
  Real ans = *data_;
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    const Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      if (row[c] < ans) ans = row[c];
  }
  return ans;
}

// Multiplies element by element, not as a matrix product; both matrices must have the same shape.
template <typename Real>
void MatrixBase<Real>::MulElements(const MatrixBase<Real> &a) {
  ForEachPair(this, a, [](Real &d, Real s) { d *= s; });
}

// Divides element by element with no test of the divisor, so a zero in a gives an infinity or NaN
// under the IEEE rules.
template <typename Real>
void MatrixBase<Real>::DivElements(const MatrixBase<Real> &a) {
  ForEachPair(this, a, [](Real &d, Real s) { d /= s; });
}

template <typename Real>
void MatrixBase<Real>::Scale(Real alpha) {
  // A factor of 1 changes nothing, and an empty matrix has no memory to pass on.
  if (alpha == 1.0 || num_rows_ == 0) return;
  // Without padding the matrix is scaled as one long vector. With padding it is done by rows, so
  // that in a view the parent's other columns keep their values.
  if (num_cols_ == stride_) {
    cblas_Xscal(static_cast<size_t>(num_rows_) * num_cols_, alpha, data_, 1);
  } else {
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      cblas_Xscal(num_cols_, alpha, RowData(r), 1);
  }
}

// Keeps the larger of the two elements at each position. This overload changes the matrix, unlike
// the Max without arguments that returns its largest element.
template <typename Real>
void MatrixBase<Real>::Max(const MatrixBase<Real> &a) {
  ForEachPair(this, a, [](Real &d, Real s) { d = std::max(d, s); });
}

template <typename Real>
void MatrixBase<Real>::Min(const MatrixBase<Real> &a) {
  ForEachPair(this, a, [](Real &d, Real s) { d = std::min(d, s); });
}

// Multiplies column c by scale(c), which is the product with a diagonal matrix from the right. The
// loop still runs along the rows, since they are contiguous in memory.
template <typename Real>
void MatrixBase<Real>::MulColsVec(const VectorBase<Real> &scale) {
  KALDI_ASSERT(scale.Dim() == num_cols_);
  const Real *s = scale.Data();
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) row[c] *= s[c];
  }
}

// Multiplies row r by scale(r), the product with a diagonal matrix from the left. One factor holds
// for a whole row, so the BLAS scaling routine can do it.
template <typename Real>
void MatrixBase<Real>::MulRowsVec(const VectorBase<Real> &scale) {
  KALDI_ASSERT(scale.Dim() == num_rows_);
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    cblas_Xscal(num_cols_, scale(r), RowData(r), 1);
}

// Scales groups of adjacent columns, one factor per group and row. With 6 columns here and 2 in
// src the group size is 3: columns 0 to 2 of row r are multiplied by src(r, 0) and columns 3 to 5
// by src(r, 1).
template <typename Real>
void MatrixBase<Real>::MulRowsGroupMat(const MatrixBase<Real> &src) {
  KALDI_ASSERT(src.NumRows() == num_rows_ && src.NumCols() > 0 &&
               num_cols_ % src.NumCols() == 0);
  MatrixIndexT group_size = num_cols_ / src.NumCols();
  MatrixIndexT num_groups = src.NumCols();
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r);
    const Real *s = src.RowData(r);
    // The row pointer moves on one group at a time, so k counts within the group.
    for (MatrixIndexT g = 0; g < num_groups; g++, row += group_size)
      for (MatrixIndexT k = 0; k < group_size; k++) row[k] *= s[g];
  }
}

// Replaces each element by its reciprocal; this is not the matrix inverse, which Invert computes.
// A zero element becomes an infinity.
template <typename Real>
void MatrixBase<Real>::InvertElements() {
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      row[c] = static_cast<Real>(1.0 / row[c]);
  }
}

// Computes 1 / (1 + exp(-x)) in two forms, so that the exponential is taken of a value that is not
// positive and cannot overflow. At x = -1000 the second form gives 0 / 1 = 0, where exp(1000)
// would have been infinite and exp(x) / (1 + exp(x)) at x = +1000 would be infinity over infinity.
template <typename Real>
void MatrixBase<Real>::Sigmoid(const MatrixBase<Real> &src) {
  ForEachPair(this, src, [](Real &d, Real x) {
    if (x > 0.0) {
      d = 1.0 / (1.0 + kaldi::Exp(-x));
    } else {
      Real e = kaldi::Exp(x);
      d = e / (e + 1.0);
    }
  });
}

// Passes each row to the shared kernel, which works in place, so src may be this matrix.
template <typename Real>
void MatrixBase<Real>::Tanh(const MatrixBase<Real> &src) {
  KALDI_ASSERT(SameDim(*this, src));
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    TanhElements(src.RowData(r), RowData(r), num_cols_);
}

// A step function: 1 for values above zero and 0 otherwise, with zero itself giving 0.
template <typename Real>
void MatrixBase<Real>::Heaviside(const MatrixBase<Real> &src) {
  ForEachPair(this, src, [](Real &d, Real x) { d = (x > 0 ? 1.0 : 0.0); });
}

template <typename Real>
void MatrixBase<Real>::Exp(const MatrixBase<Real> &src) {
  ForEachPair(this, src, [](Real &d, Real x) { d = kaldi::Exp(x); });
}

// Raises each element to the power with the kernel that the vectors share, so that matrices and
// vectors give identical results.
template <typename Real>
void MatrixBase<Real>::Pow(const MatrixBase<Real> &src, Real power) {
  KALDI_ASSERT(SameDim(*this, src));
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    PowElements(src.RowData(r), RowData(r), num_cols_, power);
}

// Takes the power of the magnitude, which keeps fractional powers of negative elements real. With
// include_sign the sign is put back afterwards: -4 to the power 0.5 gives -2, and 2 without it.
template <typename Real>
void MatrixBase<Real>::PowAbs(const MatrixBase<Real> &src, Real power,
                              bool include_sign) {
  ForEachPair(this, src, [power, include_sign](Real &d, Real x) {
    Real y = std::pow(std::abs(x), power);
    d = (include_sign && x < 0) ? -y : y;
  });
}

template <typename Real>
void MatrixBase<Real>::Log(const MatrixBase<Real> &src) {
  ForEachPair(this, src, [](Real &d, Real x) { d = kaldi::Log(x); });
}

// Raises the elements below floor_val to it. Ceiling does the opposite with an upper bound.
template <typename Real>
void MatrixBase<Real>::Floor(const MatrixBase<Real> &src, Real floor_val) {
  ForEachPair(this, src,
              [floor_val](Real &d, Real x) { d = std::max(x, floor_val); });
}

template <typename Real>
void MatrixBase<Real>::Ceiling(const MatrixBase<Real> &src, Real ceiling_val) {
  ForEachPair(this, src,
              [ceiling_val](Real &d, Real x) { d = std::min(x, ceiling_val); });
}

// Uses exp(x) below zero and x + 1 from zero on. Both pieces have the value 1 and the slope 1 at
// zero, so they join smoothly, and large inputs grow linearly and do not overflow.
template <typename Real>
void MatrixBase<Real>::ExpSpecial(const MatrixBase<Real> &src) {
  ForEachPair(this, src, [](Real &d, Real x) {
    d = (x < Real(0) ? kaldi::Exp(x) : (x + Real(1)));
  });
}

// The exponential of x after limiting it to the range from lower_limit to upper_limit.
template <typename Real>
void MatrixBase<Real>::ExpLimited(const MatrixBase<Real> &src, Real lower_limit,
                                  Real upper_limit) {
  KALDI_ASSERT(upper_limit > lower_limit);
  // The first test is written as a negation so that NaN, for which every comparison is false, also
  // takes that branch and gives exp(lower_limit).
  ForEachPair(this, src, [lower_limit, upper_limit](Real &d, Real x) {
    if (!(x >= lower_limit))
      d = kaldi::Exp(lower_limit);
    else if (x > upper_limit)
      d = kaldi::Exp(upper_limit);
    else
      d = kaldi::Exp(x);
  });
}

// Computes log(1 + exp(x)). Above 10 the result is taken to be x itself, which avoids overflow of
// the exponential; at that point the difference is log(1 + exp(-10)), about 0.000045.
template <typename Real>
void MatrixBase<Real>::SoftHinge(const MatrixBase<Real> &src) {
  ForEachPair(this, src, [](Real &d, Real x) {
    d = (x > 10.0) ? x : Log1p(kaldi::Exp(x));
  });
}

// Reduces each group of adjacent columns of src to its p-norm. The group size follows from the two
// widths: 6 columns into 2 makes groups of 3. The group (3, 4) with power 2 gives 5.
template <typename Real>
void MatrixBase<Real>::GroupPnorm(const MatrixBase<Real> &src, Real power) {
  KALDI_ASSERT(num_cols_ > 0 && src.NumCols() % num_cols_ == 0 &&
               src.NumRows() == num_rows_);
  MatrixIndexT group_size = src.NumCols() / num_cols_;
  for (MatrixIndexT i = 0; i < num_rows_; i++) {
    const Real *in = src.RowData(i);
    Real *out = RowData(i);
    if (power == 2.0) {  // the common case, as Norm(2) computes it
      for (MatrixIndexT j = 0; j < num_cols_; j++, in += group_size) {
        Real sum = 0.0;
        for (MatrixIndexT k = 0; k < group_size; k++) sum += in[k] * in[k];
        out[j] = std::sqrt(sum);
      }
    } else {
      // For other powers the group is wrapped in a vector view, without copying, and Norm does the
      // work.
      for (MatrixIndexT j = 0; j < num_cols_; j++, in += group_size)
        out[j] = SubVector<Real>(in, group_size).Norm(power);
    }
  }
}

// The derivative of the norms from GroupPnorm with respect to the elements that went in: sign(in)
// * |in|^(p-1) * out^(1-p). Input is the matrix given to GroupPnorm and output is what it
// returned; the result has the shape of input.
template <typename Real>
void MatrixBase<Real>::GroupPnormDeriv(const MatrixBase<Real> &input,
                                       const MatrixBase<Real> &output,
                                       Real power) {
  KALDI_ASSERT(SameDim(input, *this));
  KALDI_ASSERT(output.NumCols() > 0 && num_cols_ % output.NumCols() == 0 &&
               num_rows_ == output.NumRows());
  MatrixIndexT group_size = num_cols_ / output.NumCols(),
               num_groups = output.NumCols();
  const Real inf = std::numeric_limits<Real>::infinity();
  for (MatrixIndexT i = 0; i < num_rows_; i++) {
    const Real *in_row = input.RowData(i), *out_row = output.RowData(i);
    Real *row = RowData(i);
    if (power == 2.0) {  // the common case: in / out, zero where out is
      for (MatrixIndexT g = 0; g < num_groups; g++) {
        // One division per group, with the result 0 where the norm is 0, since in / out would be 0
        // / 0 there. The group (3, 4) has norm 5, hence the factor 0.2 and the derivatives 0.6 and
        // 0.8.
        Real out = out_row[g], factor = (out == 0 ? 0 : 1 / out);
        const Real *in = in_row + g * group_size;
        Real *d = row + g * group_size;
        // in * factor: |in| * factor with in's sign, without a branch on
        // the sign (which costs a misprediction per element).
        for (MatrixIndexT k = 0; k < group_size; k++) d[k] = in[k] * factor;
      }
      continue;
    }
    // The powers without a shortcut. Power 1 gives the sign of the element, with 0 for 0. Infinity
    // gives 1 or -1 to the elements whose magnitude equals the norm and 0 to the others. A group
    // with norm 0 gets zeros throughout.
    for (MatrixIndexT g = 0; g < num_groups; g++) {
      Real out = out_row[g];
      // out^(1-p), the same for the whole group.
      Real out_factor =
          (power == 1.0 || power == inf || out == 0)
              ? 0
              : (power == 2.0 ? 1 / out : std::pow(out, 1 - power));
      // The index k runs over the columns of the whole row that belong to group g. For p = 3 and
      // the group (2, 0) the norm is 2, and the first element gets 2^2 * 2^(-2) = 1.
      for (MatrixIndexT k = g * group_size; k < (g + 1) * group_size; k++) {
        Real in = in_row[k], ans;
        if (power == 1.0) {
          ans = (in == 0 ? 0 : (in > 0 ? 1 : -1));
        } else if (power == inf) {
          ans = (out == 0
                     ? 0
                     : (std::abs(in) == out ? 1.0 : 0.0) * (in >= 0 ? 1 : -1));
        } else if (out == 0) {
          ans = 0;
        } else {
          // |in|^(p-1), exact for p = 2.
          Real in_factor =
              (power == 2.0) ? std::abs(in) : std::pow(std::abs(in), power - 1);
          ans = in_factor * out_factor * (in >= 0 ? 1 : -1);
        }
        row[k] = ans;
      }
    }
  }
}

// Reduces each group of adjacent columns of src to its largest value, with groups laid out as in
// GroupPnorm: the rows of src are split into num_cols_ runs of group_size.
template <typename Real>
void MatrixBase<Real>::GroupMax(const MatrixBase<Real> &src) {
  KALDI_ASSERT(num_cols_ > 0 && src.NumCols() % num_cols_ == 0 &&
               src.NumRows() == num_rows_);
  MatrixIndexT group_size = src.NumCols() / num_cols_;
  for (MatrixIndexT i = 0; i < num_rows_; i++) {
    const Real *s = src.RowData(i);
    for (MatrixIndexT j = 0; j < num_cols_; j++) {
      Real m = -1e20;
      for (MatrixIndexT k = 0; k < group_size; k++)
        m = std::max(m, s[j * group_size + k]);
      (*this)(i, j) = m;
    }
  }
}

// The derivative of GroupMax: 1 where an input equals the maximum of its group and 0 elsewhere.
// Equal maxima are not told apart, so the group (4, 4, 1) gives 1, 1, 0.
template <typename Real>
void MatrixBase<Real>::GroupMaxDeriv(const MatrixBase<Real> &input,
                                     const MatrixBase<Real> &output) {
  KALDI_ASSERT(SameDim(input, *this));
  KALDI_ASSERT(output.NumCols() > 0 && num_cols_ % output.NumCols() == 0 &&
               num_rows_ == output.NumRows());
  MatrixIndexT group_size = num_cols_ / output.NumCols();
  // The integer division j / group_size leads from an input column to its group; with groups of 3,
  // columns 3 to 5 belong to output column 1.
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      (*this)(i, j) = (input(i, j) == output(i, j / group_size) ? 1 : 0);
}

// Takes a derivative back through the sigmoid. Value is the output v of the sigmoid, not its
// input, because the slope is v * (1 - v). For v = 0.25 and an incoming derivative of 2 the result
// is 2 * 0.25 * 0.75 = 0.375.
template <typename Real>
void MatrixBase<Real>::DiffSigmoid(const MatrixBase<Real> &value,
                                   const MatrixBase<Real> &diff) {
  KALDI_ASSERT(SameDim(*this, value) && SameDim(*this, diff));
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *d = RowData(r);
    const Real *v = value.RowData(r), *g = diff.RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      d[c] = g[c] * v[c] * (1.0 - v[c]);
  }
}

// The same for tanh, whose slope in terms of its output v is 1 - v^2. For v = 0.5 and an incoming
// derivative of 2 the result is 1.5. This matrix may also be value or diff, since both are read
// before the element is written.
template <typename Real>
void MatrixBase<Real>::DiffTanh(const MatrixBase<Real> &value,
                                const MatrixBase<Real> &diff) {
  KALDI_ASSERT(SameDim(*this, value) && SameDim(*this, diff));
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *d = RowData(r);
    const Real *v = value.RowData(r), *g = diff.RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      d[c] = g[c] * (1.0 - v[c] * v[c]);
  }
}

// Compares the antisymmetric part of the matrix with its symmetric part, summed over the pairs
// below the diagonal. The pair 3 and 1 adds 2 to the good sum and 1 to the bad one. The test is
// relative, so scaling the matrix does not change the answer.
template <typename Real>
bool MatrixBase<Real>::IsSymmetric(Real cutoff) const {
  if (num_rows_ != num_cols_) return false;
  Real bad_sum = 0.0, good_sum = 0.0;
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < i; j++) {
      Real a = (*this)(i, j), b = (*this)(j, i), avg = 0.5 * (a + b),
           diff = 0.5 * (a - b);
      good_sum += std::abs(avg);
      bad_sum += std::abs(diff);
    }
  // Written as a negation with a strict comparison so that a diagonal or zero matrix, where both
  // sums are 0, counts as symmetric.
  return !(bad_sum > good_sum * cutoff);
}

// Compares the total magnitude off the diagonal with the total on it. A matrix of zeros passes
// with 0 on both sides, and rectangular shapes are allowed.
template <typename Real>
bool MatrixBase<Real>::IsDiagonal(Real cutoff) const {
  Real bad_sum = 0.0, good_sum = 0.0;
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++) {
      if (i == j)
        good_sum += std::abs((*this)(i, j));
      else
        bad_sum += std::abs((*this)(i, j));
    }
  return !(bad_sum > good_sum * cutoff);
}

// Looks at the largest deviation from the unit matrix. Unlike the two tests above, the cutoff is
// absolute here, as the expected values are known to be 0 and 1.
template <typename Real>
bool MatrixBase<Real>::IsUnit(Real cutoff) const {
  Real bad_max = 0.0;
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      bad_max = std::max(
          bad_max,
          static_cast<Real>(std::abs((*this)(i, j) - (i == j ? 1.0 : 0.0))));
  return bad_max <= cutoff;
}

template <typename Real>
bool MatrixBase<Real>::IsZero(Real cutoff) const {
  Real bad_max = 0.0;
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      bad_max = std::max(bad_max, static_cast<Real>(std::abs((*this)(i, j))));
  return bad_max <= cutoff;
}

// The sum of the squared elements is the trace of A times its own transpose, which TraceMatMat
// computes as a row by row dot product without forming the matrix product.
template <typename Real>
Real MatrixBase<Real>::FrobeniusNorm() const {
  return std::sqrt(TraceMatMat(*this, *this, kTrans));
}

// Tests whether the norm of the difference is at most tol times the norm of this matrix. The scale
// is taken from this matrix alone, so swapping the operands can change the answer, and a zero
// matrix is close to another zero matrix and to nothing else.
template <typename Real>
bool MatrixBase<Real>::ApproxEqual(const MatrixBase<Real> &other,
                                   float tol) const {
  // A difference in size is an error and not merely unequal, so callers that may have different
  // shapes must compare those first. Equal behaves the same way.
  if (num_rows_ != other.num_rows_ || num_cols_ != other.num_cols_)
    KALDI_ERR << "ApproxEqual: size mismatch " << num_rows_ << " x "
              << num_cols_ << " vs. " << other.num_rows_ << " x "
              << other.num_cols_;
  Matrix<Real> tmp(*this);
  tmp.AddMat(-1.0, other);
  return tmp.FrobeniusNorm() <= static_cast<Real>(tol) * this->FrobeniusNorm();
}

// Exact comparison without tolerance. A matrix that contains NaN is not equal even to itself,
// while 0 and -0 count as equal.
template <typename Real>
bool MatrixBase<Real>::Equal(const MatrixBase<Real> &other) const {
  if (num_rows_ != other.num_rows_ || num_cols_ != other.num_cols_)
    KALDI_ERR << "Equal: size mismatch " << num_rows_ << " x " << num_cols_
              << " vs. " << other.num_rows_ << " x " << other.num_cols_;
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      if ((*this)(i, j) != other(i, j)) return false;
  return true;
}

template <typename Real>
Real MatrixBase<Real>::LargestAbsElem() const {
  Real largest = 0.0;
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      largest = std::max(largest, static_cast<Real>(std::abs((*this)(i, j))));
  return largest;
}

// Computes log(sum(exp(x))) without overflow by taking the largest element out of the sum: the
// exponents x - max are at most 0. Two elements of 1000 give 1000 + log(2), although exp(1000) is
// out of range.
template <typename Real>
Real MatrixBase<Real>::LogSumExp(Real prune) const {
  Real max_elem = Max(), cutoff;
  // Elements far below the maximum cannot change the sum at the precision of the type, so they are
  // skipped. A positive prune can raise this limit but not lower it.
  if (sizeof(Real) == 4)
    cutoff = max_elem + kMinLogDiffFloat;
  else
    cutoff = max_elem + kMinLogDiffDouble;
  if (prune > 0.0 && max_elem - prune > cutoff) cutoff = max_elem - prune;
  double sum_relto_max_elem = 0.0;
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++) {
      BaseFloat f = (*this)(i, j);
      if (f >= cutoff) sum_relto_max_elem += kaldi::Exp(f - max_elem);
    }
  return max_elem + kaldi::Log(sum_relto_max_elem);
}

// Turns the whole matrix into one distribution that sums to 1 and returns the log of the sum of
// exponentials of the old values. Two zeros become 0.5 and 0.5, and the result is log(2), about
// 0.693.
template <typename Real>
Real MatrixBase<Real>::ApplySoftMax() {
  Real max = this->Max(), sum = 0.0;
  // Subtracting the maximum first keeps each exponential at 1 or below, and the largest is exactly
  // 1, so for finite input the sum is at least 1 and the division below is well defined.
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      sum += ((*this)(i, j) = kaldi::Exp((*this)(i, j) - max));
  this->Scale(1.0 / sum);
  // Adding the maximum back undoes the subtraction in the log domain: log(sum exp(x)) = max +
  // log(sum exp(x - max)).
  return max + kaldi::Log(sum);
}

// Normalises each row separately through a view of it, so that every row sums to 1 instead of the
// matrix as a whole.
template <typename Real>
void MatrixBase<Real>::ApplySoftMaxPerRow() {
  for (MatrixIndexT i = 0; i < num_rows_; i++) Row(i).ApplySoftMax();
}

template <typename Real>
void MatrixBase<Real>::TestUninitialized() const {
  Real sum = 0.0;
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < num_cols_; j++) sum += (*this)(i, j);
  // NaN is the one value that differs from itself, and it survives addition, so a single NaN
  // element shows up in the sum.
  if (sum != sum) KALDI_ERR << "Matrix has NaN (or uninitialized) elements";
}

template <typename Real>
void MatrixBase<Real>::Add(const Real alpha) {
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) row[c] += alpha;
  }
}

// Adds alpha along the diagonal, over the shorter side if the matrix is not square.
template <typename Real>
void MatrixBase<Real>::AddToDiag(const Real alpha) {
  for (MatrixIndexT r = 0; r < std::min(num_rows_, num_cols_); r++)
    (*this)(r, r) += alpha;
}

// ---------------------------------------------------------------------------
// Index-based copies

template <typename Real>
void MatrixBase<Real>::CopyCols(const MatrixBase<Real> &src,
                                const MatrixIndexT *indices) {
  // Column c of the result is column indices[c] of src, and an index of -1 gives a column of
  // zeros. The indices {2, -1, 0} make a matrix of three columns: the third of src, zeros and the
  // first. Columns of src may be repeated or left out.
  KALDI_ASSERT(NumRows() == src.NumRows());
  // All indices are checked in a pass of their own, so that nothing has been written yet when one
  // is out of range and the copying loop needs no such test.
  for (MatrixIndexT c = 0; c < num_cols_; c++)
    KALDI_ASSERT(indices[c] >= -1 && indices[c] < src.NumCols());
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *d = RowData(r);
    const Real *s = src.RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      d[c] = (indices[c] < 0 ? 0 : s[indices[c]]);
  }
}

// The adding form of CopyCols: an index of -1 leaves the column as it is.
template <typename Real>
void MatrixBase<Real>::AddCols(const MatrixBase<Real> &src,
                               const MatrixIndexT *indices) {
  KALDI_ASSERT(NumRows() == src.NumRows());
  for (MatrixIndexT c = 0; c < num_cols_; c++)
    KALDI_ASSERT(indices[c] >= -1 && indices[c] < src.NumCols());
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *d = RowData(r);
    const Real *s = src.RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      if (indices[c] >= 0) d[c] += s[indices[c]];
  }
}

// Row r of the result is row indices[r] of src, or zeros for -1. Rows are copied in rising order,
// so if src shares memory with this matrix a later row can read one that has already been
// replaced.
template <typename Real>
void MatrixBase<Real>::CopyRows(const MatrixBase<Real> &src,
                                const MatrixIndexT *indices) {
  KALDI_ASSERT(NumCols() == src.NumCols());
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    KALDI_ASSERT(indices[r] >= -1 && indices[r] < src.NumRows());
  // memmove is used because source and destination may be the same row, which memcpy does not
  // allow.
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    if (indices[r] < 0)
      std::memset(RowData(r), 0, sizeof(Real) * num_cols_);
    else
      std::memmove(RowData(r), src.RowData(indices[r]),
                   sizeof(Real) * num_cols_);
  }
}

// The same with row pointers in place of indices; a null pointer takes the role of -1. The rows
// may come from different matrices, and each must have at least num_cols_ readable elements, which
// cannot be checked here.
template <typename Real>
void MatrixBase<Real>::CopyRows(const Real *const *src) {
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    if (src[r] == NULL)
      std::memset(RowData(r), 0, sizeof(Real) * num_cols_);
    else
      std::memmove(RowData(r), src[r], sizeof(Real) * num_cols_);
  }
}

// The reverse direction: row r goes to the address dst[r], and rows with a null pointer are
// skipped.
template <typename Real>
void MatrixBase<Real>::CopyToRows(Real *const *dst) const {
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    if (dst[r] != NULL)
      std::memmove(dst[r], RowData(r), sizeof(Real) * num_cols_);
}

// Adds alpha times the chosen rows of src. An index of -1 skips the row; the indices are checked
// as the loop reaches them.
template <typename Real>
void MatrixBase<Real>::AddRows(Real alpha, const MatrixBase<Real> &src,
                               const MatrixIndexT *indexes) {
  KALDI_ASSERT(NumCols() == src.NumCols());
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    KALDI_ASSERT(indexes[r] >= -1 && indexes[r] < src.NumRows());
    if (indexes[r] >= 0)
      cblas_Xaxpy(num_cols_, alpha, src.RowData(indexes[r]), 1, RowData(r), 1);
  }
}

template <typename Real>
void MatrixBase<Real>::AddRows(Real alpha, const Real *const *src) {
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    if (src[r] != NULL) cblas_Xaxpy(num_cols_, alpha, src[r], 1, RowData(r), 1);
}

// Adds alpha times each row to the address given for it. If two pointers are the same, both rows
// are added there one after the other.
template <typename Real>
void MatrixBase<Real>::AddToRows(Real alpha, Real *const *dst) const {
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    if (dst[r] != NULL) cblas_Xaxpy(num_cols_, alpha, RowData(r), 1, dst[r], 1);
}

// Scatters the rows: row r is added to row indexes[r] of dst. With indexes {0, 0, 1} row 0 of dst
// receives the sum of rows 0 and 1, which AddRows, taking one source row per destination row,
// cannot do in one call.
template <typename Real>
void MatrixBase<Real>::AddToRows(Real alpha, const MatrixIndexT *indexes,
                                 MatrixBase<Real> *dst) const {
  KALDI_ASSERT(NumCols() == dst->NumCols());
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    KALDI_ASSERT(indexes[r] >= -1 && indexes[r] < dst->NumRows());
    if (indexes[r] >= 0)
      cblas_Xaxpy(num_cols_, alpha, RowData(r), 1, dst->RowData(indexes[r]), 1);
  }
}

// Makes the matrix symmetric from its lower triangle. SymAddMat2 relies on it to complete its
// result.
template <typename Real>
void MatrixBase<Real>::CopyLowerToUpper() {
  KALDI_ASSERT(num_rows_ == num_cols_);
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < i; j++) (*this)(j, i) = (*this)(i, j);
}

template <typename Real>
void MatrixBase<Real>::CopyUpperToLower() {
  KALDI_ASSERT(num_rows_ == num_cols_);
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j < i; j++) (*this)(i, j) = (*this)(j, i);
}

// Expands a packed symmetric matrix to full form. The packed array holds the lower triangle row by
// row, so element (i, j) with j <= i is at i * (i + 1) / 2 + j, for example (2, 1) at 4. Walking
// through the triangle in that order lets p advance by one each time.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyFromSp(const SpMatrix<OtherReal> &M) {
  KALDI_ASSERT(num_rows_ == M.NumRows() && num_cols_ == num_rows_);
  const OtherReal *p = M.Data();
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j <= i; j++, p++)
      (*this)(i, j) = (*this)(j, i) = static_cast<Real>(*p);
}

// Expands a packed triangular matrix, stored in the same row by row order. With kTrans the values
// land above the diagonal instead of below it.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyFromTp(const TpMatrix<OtherReal> &M,
                                  MatrixTransposeType trans) {
  KALDI_ASSERT(num_rows_ == M.NumRows() && num_cols_ == num_rows_);
  // The packed array has values for one triangle, so the other one must be cleared first.
  SetZero();
  const OtherReal *p = M.Data();
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j <= i; j++, p++) {
      if (trans == kNoTrans)
        (*this)(i, j) = static_cast<Real>(*p);
      else
        (*this)(j, i) = static_cast<Real>(*p);
    }
}

// Adds a packed symmetric matrix. An element off the diagonal is stored once but counts at two
// places, while one on the diagonal must be added once, so it stands outside the inner loop.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::AddSp(const Real alpha, const SpMatrix<OtherReal> &S) {
  KALDI_ASSERT(S.NumRows() == num_rows_ && num_rows_ == num_cols_);
  const OtherReal *p = S.Data();
  for (MatrixIndexT i = 0; i < num_rows_; i++) {
    for (MatrixIndexT j = 0; j < i; j++, p++) {
      (*this)(i, j) += alpha * *p;
      (*this)(j, i) += alpha * *p;
    }
    (*this)(i, i) += alpha * *p++;
  }
}

// ---------------------------------------------------------------------------
// Products

template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::AddVecVec(const Real alpha,
                                 const VectorBase<OtherReal> &a,
                                 const VectorBase<OtherReal> &b) {
  // Adds alpha * a * b^T: element (i, j) grows by alpha * a(i) * b(j).
  KALDI_ASSERT(a.Dim() == num_rows_ && b.Dim() == num_cols_);
  if (num_rows_ == 0) return;
  // Equal size means that the two types are the same, so the casts change nothing at run time.
  // They are there because both branches are compiled for each pair of types, including the mixed
  // ones.
  if (sizeof(Real) == sizeof(OtherReal)) {
    cblas_Xger(num_rows_, num_cols_, alpha,
               reinterpret_cast<const Real *>(a.Data()), 1,
               reinterpret_cast<const Real *>(b.Data()), 1, data_, stride_);
  } else {
    const OtherReal *a_data = a.Data(), *b_data = b.Data();
    for (MatrixIndexT i = 0; i < num_rows_; i++) {
      Real *row = RowData(i);
      Real ai = alpha * a_data[i];
      for (MatrixIndexT j = 0; j < num_cols_; j++) row[j] += ai * b_data[j];
    }
  }
}

// Adds alpha * v to each row, so v has one value per column.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::AddVecToRows(const Real alpha,
                                    const VectorBase<OtherReal> &v) {
  KALDI_ASSERT(v.Dim() == num_cols_);
  const OtherReal *s = v.Data();
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++) row[c] += alpha * s[c];
  }
}

// Adds alpha * v to each column, so v has one value per row. That value is the same along the row
// and is multiplied by alpha once.
template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::AddVecToCols(const Real alpha,
                                    const VectorBase<OtherReal> &v) {
  KALDI_ASSERT(v.Dim() == num_rows_);
  const OtherReal *s = v.Data();
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    Real *row = RowData(r), x = alpha * s[r];
    for (MatrixIndexT c = 0; c < num_cols_; c++) row[c] += x;
  }
}

// Adds alpha * A or alpha * A^T. Adding the matrix to itself is dealt with separately, because the
// general loops would read values they had already changed.
template <typename Real>
void MatrixBase<Real>::AddMat(const Real alpha, const MatrixBase<Real> &A,
                              MatrixTransposeType transA) {
  if (&A == this) {
    if (transA == kNoTrans) {
      // M + alpha * M is a scaling by 1 + alpha.
      Scale(alpha + 1.0);
    } else {
      KALDI_ASSERT(num_rows_ == num_cols_ &&
                   "AddMat: adding to self (transposed): not symmetric.");
      for (MatrixIndexT r = 0; r < num_rows_; r++) {
        // Both elements of a pair are read before either is written, since each new value needs
        // the other's old one. With a = 1, b = 2 and alpha = 1 both become 3. An element on the
        // diagonal is its own partner and is scaled by 1 + alpha.
        for (MatrixIndexT c = 0; c < r; c++) {
          Real a = (*this)(r, c), b = (*this)(c, r);
          (*this)(r, c) = a + alpha * b;
          (*this)(c, r) = b + alpha * a;
        }
        (*this)(r, r) *= (1.0 + alpha);
      }
    }
    return;
  }
  if (transA == kNoTrans) {
    KALDI_ASSERT(A.num_rows_ == num_rows_ && A.num_cols_ == num_cols_);
    if (num_rows_ == 0) return;
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      cblas_Xaxpy(num_cols_, alpha, A.RowData(r), 1, RowData(r), 1);
  } else {
    KALDI_ASSERT(A.num_cols_ == num_rows_ && A.num_rows_ == num_cols_);
    if (num_rows_ == 0) return;
    // Row r of the transpose is column r of A: it starts at element r and goes on in steps of A's
    // stride.
    for (MatrixIndexT r = 0; r < num_rows_; r++)
      cblas_Xaxpy(num_cols_, alpha, A.data_ + r, A.stride_, RowData(r), 1);
  }
}

// Sets this matrix to alpha * A * B + beta * this, with either factor optionally transposed. The
// other products below are reduced to this one.
template <typename Real>
void MatrixBase<Real>::AddMatMat(const Real alpha, const MatrixBase<Real> &A,
                                 MatrixTransposeType transA,
                                 const MatrixBase<Real> &B,
                                 MatrixTransposeType transB, const Real beta) {
  // The dimensions after transposition, which are the ones that have to fit together. A 3 x 5
  // factor with kTrans counts as 5 x 3.
  MatrixIndexT a_rows = (transA == kNoTrans ? A.num_rows_ : A.num_cols_),
               a_cols = (transA == kNoTrans ? A.num_cols_ : A.num_rows_),
               b_rows = (transB == kNoTrans ? B.num_rows_ : B.num_cols_),
               b_cols = (transB == kNoTrans ? B.num_cols_ : B.num_rows_);
  if (!(a_rows == num_rows_ && b_cols == num_cols_ && a_cols == b_rows))
    KALDI_ERR << "AddMatMat: dimension mismatch: (" << a_rows << " x " << a_cols
              << ") * (" << b_rows << " x " << b_cols << ") into " << num_rows_
              << " x " << num_cols_;
  // The BLAS product reads its factors while it writes the result, so neither may be the
  // destination.
  KALDI_ASSERT(&A != this && &B != this);
  if (num_rows_ == 0) return;
  // If the inner dimension is 0 the product is a sum of no terms, that is zero, and just the
  // scaling by beta remains.
  if (a_cols == 0) {
    Scale(beta);
    return;
  }
  cblas_Xgemm(transA, transB, num_rows_, num_cols_, a_cols, alpha, A.data_,
              A.stride_, B.data_, B.stride_, beta, data_, stride_);
}

// Takes the same arguments as AddMatMat and gives the same result: the product is formed by the
// dense routine whatever the number of zeros in B.
template <typename Real>
void MatrixBase<Real>::AddMatSmat(const Real alpha, const MatrixBase<Real> &A,
                                  MatrixTransposeType transA,
                                  const MatrixBase<Real> &B,
                                  MatrixTransposeType transB, const Real beta) {
  AddMatMat(alpha, A, transA, B, transB, beta);
}

template <typename Real>
void MatrixBase<Real>::AddSmatMat(const Real alpha, const MatrixBase<Real> &A,
                                  MatrixTransposeType transA,
                                  const MatrixBase<Real> &B,
                                  MatrixTransposeType transB, const Real beta) {
  AddMatMat(alpha, A, transA, B, transB, beta);
}

// Sets this matrix to alpha * A * B * C + beta * this. The result does not depend on which pair is
// multiplied first, apart from rounding, but the work does, so both orders are costed. Alpha and
// beta are applied once, in the second product.
template <typename Real>
void MatrixBase<Real>::AddMatMatMat(
    const Real alpha, const MatrixBase<Real> &A, MatrixTransposeType transA,
    const MatrixBase<Real> &B, MatrixTransposeType transB,
    const MatrixBase<Real> &C, MatrixTransposeType transC, const Real beta) {
  MatrixIndexT arows = (transA == kNoTrans ? A.num_rows_ : A.num_cols_),
               acols = (transA == kNoTrans ? A.num_cols_ : A.num_rows_),
               brows = (transB == kNoTrans ? B.num_rows_ : B.num_cols_),
               bcols = (transB == kNoTrans ? B.num_cols_ : B.num_rows_),
               crows = (transC == kNoTrans ? C.num_rows_ : C.num_cols_),
               ccols = (transC == kNoTrans ? C.num_cols_ : C.num_rows_);
  KALDI_ASSERT(arows == num_rows_ && ccols == num_cols_ && acols == brows &&
               bcols == crows);
  // Multiply the cheaper pair first.
  int64_t cost_ab_first = static_cast<int64_t>(arows) * acols * bcols +
                          static_cast<int64_t>(arows) * bcols * ccols;
  // The cost is the number of multiplications. For A of 2 x 100 and B and C of 100 x 100, A * B
  // first costs 20000 + 20000 = 40000, while B * C first costs 1000000 + 20000. The products are
  // taken in 64 bits since they soon exceed 32.
  int64_t cost_bc_first = static_cast<int64_t>(brows) * bcols * ccols +
                          static_cast<int64_t>(arows) * acols * ccols;
  if (cost_ab_first < cost_bc_first) {
    Matrix<Real> AB(arows, bcols);
    AB.AddMatMat(1.0, A, transA, B, transB, 0.0);
    AddMatMat(alpha, AB, kNoTrans, C, transC, beta);
  } else {
    Matrix<Real> BC(brows, ccols);
    BC.AddMatMat(1.0, B, transB, C, transC, 0.0);
    AddMatMat(alpha, A, transA, BC, kNoTrans, beta);
  }
}

// Sets this matrix to alpha * A * A^T + beta * this, or to alpha * A^T * A + beta * this with
// kTrans. The result is symmetric, so the BLAS routine computes one triangle, in about half the
// work of a general product.
template <typename Real>
void MatrixBase<Real>::SymAddMat2(const Real alpha, const MatrixBase<Real> &A,
                                  MatrixTransposeType transA, Real beta) {
  KALDI_ASSERT(num_rows_ == num_cols_ &&
               ((transA == kNoTrans && A.num_rows_ == num_rows_) ||
                (transA == kTrans && A.num_cols_ == num_cols_)));
  KALDI_ASSERT(A.data_ != data_);
  if (num_rows_ == 0) return;
  MatrixIndexT A_other_dim = (transA == kNoTrans ? A.num_cols_ : A.num_rows_);
  if (A_other_dim == 0) {
    Scale(beta);
  } else {
    cblas_Xsyrk(transA, num_rows_, A_other_dim, alpha, A.Data(), A.Stride(),
                beta, data_, stride_);
  }
  // The lower triangle is the one that counts: the upper one is overwritten with it, so whatever
  // stood above the diagonal before does not enter the result.
  CopyLowerToUpper();
}

// Adds alpha * diag(v) * M: row i of M, or of its transpose, is multiplied by v(i) on the way in.
// No diagonal matrix is built.
template <typename Real>
void MatrixBase<Real>::AddDiagVecMat(const Real alpha,
                                     const VectorBase<Real> &v,
                                     const MatrixBase<Real> &M,
                                     MatrixTransposeType transM, Real beta) {
  if (beta != 1.0) this->Scale(beta);
  if (transM == kNoTrans) {
    KALDI_ASSERT(SameDim(*this, M));
  } else {
    KALDI_ASSERT(M.NumRows() == NumCols() && M.NumCols() == NumRows());
  }
  KALDI_ASSERT(v.Dim() == this->NumRows());
  // Transposition is expressed through the two step widths alone. Normally a step down is a stride
  // and a step right is 1; exchanging them makes the same loop read M by columns.
  MatrixIndexT M_row_stride = M.Stride(), M_col_stride = 1;
  if (transM == kTrans) std::swap(M_row_stride, M_col_stride);
  const Real *M_data = M.Data();
  for (MatrixIndexT i = 0; i < num_rows_; i++) {
    Real *row = RowData(i);
    Real s = alpha * v(i);
    const Real *m = M_data + static_cast<size_t>(i) * M_row_stride;
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      row[j] += s * m[static_cast<size_t>(j) * M_col_stride];
  }
}

// Adds alpha * M * diag(v), so the factor now depends on the column: column j is multiplied by
// v(j). The steps through M are exchanged for a transpose as in AddDiagVecMat.
template <typename Real>
void MatrixBase<Real>::AddMatDiagVec(const Real alpha,
                                     const MatrixBase<Real> &M,
                                     MatrixTransposeType transM,
                                     VectorBase<Real> &v, Real beta) {
  if (beta != 1.0) this->Scale(beta);
  if (transM == kNoTrans) {
    KALDI_ASSERT(SameDim(*this, M));
  } else {
    KALDI_ASSERT(M.NumRows() == NumCols() && M.NumCols() == NumRows());
  }
  KALDI_ASSERT(v.Dim() == this->NumCols());
  MatrixIndexT M_row_stride = M.Stride(), M_col_stride = 1;
  if (transM == kTrans) std::swap(M_row_stride, M_col_stride);
  const Real *M_data = M.Data(), *v_data = v.Data();
  for (MatrixIndexT i = 0; i < num_rows_; i++) {
    Real *row = RowData(i);
    const Real *m = M_data + static_cast<size_t>(i) * M_row_stride;
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      row[j] += alpha * v_data[j] * m[static_cast<size_t>(j) * M_col_stride];
  }
}

// Sets each element to alpha * a * b + beta * d, a product element by element. All three matrices
// have the same shape.
template <typename Real>
void MatrixBase<Real>::AddMatMatElements(const Real alpha,
                                         const MatrixBase<Real> &A,
                                         const MatrixBase<Real> &B,
                                         const Real beta) {
  KALDI_ASSERT(SameDim(A, B) && SameDim(A, *this));
  for (MatrixIndexT i = 0; i < num_rows_; i++) {
    Real *d = RowData(i);
    const Real *a = A.RowData(i), *b = B.RowData(i);
    for (MatrixIndexT j = 0; j < num_cols_; j++)
      d[j] = alpha * a[j] * b[j] + beta * d[j];
  }
}

// Computes A * B / C element by element, and where C is 0 takes the element of A unchanged. With A
// = 2, B = 3 and C = 6 the result is 1.
template <typename Real>
void MatrixBase<Real>::SetMatMatDivMat(const MatrixBase<Real> &A,
                                       const MatrixBase<Real> &B,
                                       const MatrixBase<Real> &C) {
  KALDI_ASSERT(SameDim(A, B) && SameDim(A, C) && SameDim(A, *this));
  for (MatrixIndexT r = 0; r < num_rows_; r++)
    for (MatrixIndexT c = 0; c < num_cols_; c++) {
      // The three values are read into locals first, so this matrix may be one of the arguments.
      Real i = C(r, c), o = B(r, c), od = A(r, c);
      (*this)(r, c) = (i != 0 ? od * (o / i) : od);
    }
}

// The products with packed symmetric or triangular matrices, from here to AddSpSp, first expand
// the packed factors to full matrices and then use the dense product. Each expansion needs memory
// for the full square.
template <typename Real>
void MatrixBase<Real>::AddSpMat(const Real alpha, const SpMatrix<Real> &A,
                                const MatrixBase<Real> &B,
                                MatrixTransposeType transB, const Real beta) {
  Matrix<Real> M(A);
  AddMatMat(alpha, M, kNoTrans, B, transB, beta);
}

template <typename Real>
void MatrixBase<Real>::AddTpMat(const Real alpha, const TpMatrix<Real> &A,
                                MatrixTransposeType transA,
                                const MatrixBase<Real> &B,
                                MatrixTransposeType transB, const Real beta) {
  Matrix<Real> M(A);
  AddMatMat(alpha, M, transA, B, transB, beta);
}

template <typename Real>
void MatrixBase<Real>::AddMatSp(const Real alpha, const MatrixBase<Real> &A,
                                MatrixTransposeType transA,
                                const SpMatrix<Real> &B, const Real beta) {
  Matrix<Real> M(B);
  AddMatMat(alpha, A, transA, M, kNoTrans, beta);
}

// Two symmetric factors with a general matrix between them; AddMatMatMat decides which pair to
// multiply first.
template <typename Real>
void MatrixBase<Real>::AddSpMatSp(const Real alpha, const SpMatrix<Real> &A,
                                  const MatrixBase<Real> &B,
                                  MatrixTransposeType transB,
                                  const SpMatrix<Real> &C, const Real beta) {
  Matrix<Real> M(A), N(C);
  AddMatMatMat(alpha, M, kNoTrans, B, transB, N, kNoTrans, beta);
}

template <typename Real>
void MatrixBase<Real>::AddMatTp(const Real alpha, const MatrixBase<Real> &A,
                                MatrixTransposeType transA,
                                const TpMatrix<Real> &B,
                                MatrixTransposeType transB, const Real beta) {
  Matrix<Real> M(B);
  AddMatMat(alpha, A, transA, M, transB, beta);
}

template <typename Real>
void MatrixBase<Real>::AddTpTp(const Real alpha, const TpMatrix<Real> &A,
                               MatrixTransposeType transA,
                               const TpMatrix<Real> &B,
                               MatrixTransposeType transB, const Real beta) {
  Matrix<Real> M(A), N(B);
  AddMatMat(alpha, M, transA, N, transB, beta);
}

// The product of two symmetric matrices is in general not symmetric, so the result is a full
// matrix and all of it is computed.
template <typename Real>
void MatrixBase<Real>::AddSpSp(const Real alpha, const SpMatrix<Real> &A_in,
                               const SpMatrix<Real> &B_in, const Real beta) {
  MatrixIndexT sz = num_rows_;
  KALDI_ASSERT(sz == num_cols_ && sz == A_in.NumRows() && sz == B_in.NumRows());
  Matrix<Real> A(A_in), B(B_in);
  if (sz == 0) return;
  AddMatMat(alpha, A, kNoTrans, B, kNoTrans, beta);
}

// The trace of A * B, or of A * B^T with kTrans, in rows * cols multiplications and without
// forming the product.
template <typename Real>
Real TraceMatMat(const MatrixBase<Real> &A, const MatrixBase<Real> &B,
                 MatrixTransposeType trans) {
  MatrixIndexT aStride = A.stride_, bStride = B.stride_;
  if (trans == kNoTrans) {
    KALDI_ASSERT(A.NumRows() == B.NumCols() && A.NumCols() == B.NumRows());
    Real ans = 0.0;
    Real *adata = A.data_, *bdata = B.data_;
    MatrixIndexT arows = A.NumRows(), acols = A.NumCols();
    if (acols == 0) return 0.0;
    // Diagonal element number row of A * B is the dot product of that row of A and that column of
    // B. So adata moves on by a whole row while bdata moves by one element and is read in steps of
    // B's stride.
    for (MatrixIndexT row = 0; row < arows; row++, adata += aStride, bdata++)
      ans += cblas_Xdot(acols, adata, 1, bdata, bStride);
    return ans;
  } else {
    KALDI_ASSERT(A.NumRows() == B.NumRows() && A.NumCols() == B.NumCols());
    Real ans = 0.0;
    Real *adata = A.data_, *bdata = B.data_;
    MatrixIndexT arows = A.NumRows(), acols = A.NumCols();
    if (acols == 0) return 0.0;
    // For A * B^T the column of the transpose is a row of B, so both sides are read along
    // contiguous rows and the result is the sum of a * b over all positions.
    for (MatrixIndexT row = 0; row < arows;
         row++, adata += aStride, bdata += bStride)
      ans += cblas_Xdot(acols, adata, 1, bdata, 1);
    return ans;
  }
}

// The trace of a product of three. A trace is unchanged when the factors are rotated, tr(ABC) =
// tr(BCA) = tr(CAB), so any neighbouring pair can be multiplied first and the last product is left
// to TraceMatMat.
template <typename Real>
Real TraceMatMatMat(const MatrixBase<Real> &A, MatrixTransposeType transA,
                    const MatrixBase<Real> &B, MatrixTransposeType transB,
                    const MatrixBase<Real> &C, MatrixTransposeType transC) {
  MatrixIndexT ARows = A.NumRows(), ACols = A.NumCols(), BRows = B.NumRows(),
               BCols = B.NumCols(), CRows = C.NumRows(), CCols = C.NumCols();
  // From here on the sizes are those after transposition.
  if (transA == kTrans) std::swap(ARows, ACols);
  if (transB == kTrans) std::swap(BRows, BCols);
  if (transC == kTrans) std::swap(CRows, CCols);
  KALDI_ASSERT(CCols == ARows && ACols == BRows && BCols == CRows &&
               "TraceMatMatMat: args have mismatched dimensions.");
  // Chooses the pair with the smallest intermediate result. For A of 2 x 50, B of 50 x 3 and C of
  // 3 x 2 the candidates hold 6, 100 and 150 elements, so A * B is formed.
  if (ARows * BCols < std::min(BRows * CCols, CRows * ACols)) {
    Matrix<Real> AB(ARows, BCols);
    AB.AddMatMat(1.0, A, transA, B, transB, 0.0);
    return TraceMatMat(AB, C, transC);
  } else if (BRows * CCols < CRows * ACols) {
    // The remaining factor keeps its own transposition flag, since TraceMatMat applies it to its
    // second argument.
    Matrix<Real> BC(BRows, CCols);
    BC.AddMatMat(1.0, B, transB, C, transC, 0.0);
    return TraceMatMat(BC, A, transA);
  } else {
    Matrix<Real> CA(CRows, ACols);
    CA.AddMatMat(1.0, C, transC, A, transA, 0.0);
    return TraceMatMat(CA, B, transB);
  }
}

// The trace of a product of four. One pair is multiplied and the other factors follow in cyclic
// order, which leaves the trace unchanged; TraceMatMatMat then chooses again among the three that
// remain.
template <typename Real>
Real TraceMatMatMatMat(const MatrixBase<Real> &A, MatrixTransposeType transA,
                       const MatrixBase<Real> &B, MatrixTransposeType transB,
                       const MatrixBase<Real> &C, MatrixTransposeType transC,
                       const MatrixBase<Real> &D, MatrixTransposeType transD) {
  MatrixIndexT ARows = A.NumRows(), ACols = A.NumCols(), BRows = B.NumRows(),
               BCols = B.NumCols(), CRows = C.NumRows(), CCols = C.NumCols(),
               DRows = D.NumRows(), DCols = D.NumCols();
  if (transA == kTrans) std::swap(ARows, ACols);
  if (transB == kTrans) std::swap(BRows, BCols);
  if (transC == kTrans) std::swap(CRows, CCols);
  if (transD == kTrans) std::swap(DRows, DCols);
  KALDI_ASSERT(DCols == ARows && ACols == BRows && BCols == CRows &&
               CCols == DRows &&
               "TraceMatMatMatMat: args have mismatched dimensions.");
  // Form the smallest of the four cyclically adjacent products first.
  int64_t ab = static_cast<int64_t>(ARows) * BCols,
          bc = static_cast<int64_t>(BRows) * CCols,
          cd = static_cast<int64_t>(CRows) * DCols,
          da = static_cast<int64_t>(DRows) * ACols;
  if (ab < std::min(bc, std::min(cd, da))) {
    Matrix<Real> AB(ARows, BCols);
    AB.AddMatMat(1.0, A, transA, B, transB, 0.0);
    return TraceMatMatMat(AB, kNoTrans, C, transC, D, transD);
  } else if (bc < std::min(cd, da)) {
    Matrix<Real> BC(BRows, CCols);
    BC.AddMatMat(1.0, B, transB, C, transC, 0.0);
    return TraceMatMatMat(BC, kNoTrans, D, transD, A, transA);
  } else if (cd < da) {
    Matrix<Real> CD(CRows, DCols);
    CD.AddMatMat(1.0, C, transC, D, transD, 0.0);
    return TraceMatMatMat(CD, kNoTrans, A, transA, B, transB);
  } else {
    // D * A is a neighbouring pair because the order is cyclic: tr(ABCD) = tr(DABC). Ties also end
    // up here or in one of the later branches, as the comparisons above are strict.
    Matrix<Real> DA(DRows, ACols);
    DA.AddMatMat(1.0, D, transD, A, transA, 0.0);
    return TraceMatMatMat(DA, kNoTrans, B, transB, C, transC);
  }
}

// ---------------------------------------------------------------------------
// Factorisations (LAPACKE)

template <typename Real>
void MatrixBase<Real>::Invert(Real *log_det, Real *det_sign,
                              bool inverse_needed) {
  KALDI_ASSERT(num_rows_ == num_cols_ && "Invert needs a square matrix");
  // The determinant of the 0 x 0 matrix is 1 by convention, hence the sign 1 and the logarithm 0.
  if (num_rows_ == 0) {
    if (det_sign) *det_sign = 1;
    if (log_det) *log_det = 0.0;
    return;
  }
  // Infinities and NaN are refused before the factorisation starts to overwrite the matrix, so the
  // data is still intact when this error is raised.
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    const Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < num_cols_; c++)
      if (!std::isfinite(row[c]))
        KALDI_ERR << "Cannot invert: matrix has non-finite elements";
  }
  // Column-major LU of the row-major data, i.e. of the transpose; its
  // inverse read back row-major is the inverse of *this.
  std::vector<lapack_int> pivot(num_rows_);
  lapack_int result =
      XgetrfColMajor(num_rows_, num_cols_, data_, stride_, &pivot[0]);
  KALDI_ASSERT(result >= 0 && "getrf called with wrong arguments");
  // A positive result from getrf means that a pivot is exactly zero. There is no inverse then, but
  // the determinant is known to be 0, so a caller who asked for that alone gets minus infinity and
  // the sign 0.
  if (result > 0) {
    if (inverse_needed) KALDI_ERR << "Cannot invert: matrix is singular";
    if (log_det) *log_det = -std::numeric_limits<Real>::infinity();
    if (det_sign) *det_sign = 0;
    return;
  }
  if (det_sign != NULL) {
    // LAPACK counts pivots from 1, so pivot[i] equal to i + 1 means that step i swapped nothing.
    // Each real swap changes the sign of the determinant: the pivots {2, 2} stand for one swap and
    // give -1.
    int sign = 1;
    for (MatrixIndexT i = 0; i < num_rows_; i++)
      if (pivot[i] != static_cast<lapack_int>(i) + 1) sign *= -1;
    *det_sign = sign;
  }
  if (log_det != NULL || det_sign != NULL) {
    if (log_det != NULL) *log_det = 0.0;
    // The determinant is the product of the diagonal of the U factor, since L has ones on its
    // diagonal. Transposing does not alter it, so the factors of the transpose serve as well.
    Real prod = 1.0;
    for (MatrixIndexT i = 0; i < num_rows_; i++) {
      prod *= (*this)(i, i);
      // The product is moved into the logarithm when it leaves the range from 1e-10 to 1e10, and
      // at the last element. That prevents overflow and underflow with far fewer logarithms than
      // one per element. The sign of each partial product is multiplied in at the same moment.
      if (i == num_rows_ - 1 || std::fabs(prod) < 1.0e-10 ||
          std::fabs(prod) > 1.0e+10) {
        if (log_det != NULL) *log_det += kaldi::Log(std::fabs(prod));
        if (det_sign != NULL) *det_sign *= (prod > 0 ? 1.0 : -1.0);
        prod = 1.0;
      }
    }
  }
  // getri works from the factors left in place by getrf and replaces them with the inverse. If no
  // inverse is wanted the matrix is left holding the factors, which is why LogDet works on a copy.
  if (inverse_needed) {
    std::vector<Real> work(std::max<MatrixIndexT>(1, num_rows_));
    result = XgetriColMajor(num_rows_, data_, stride_, &pivot[0], &work[0],
                            static_cast<int>(work.size()));
    if (result != 0) KALDI_ERR << "Cannot invert: matrix is singular";
  }
}

// Inverts in double precision and rounds the result back, for float matrices that are too badly
// conditioned for single precision. Without inverse_needed this matrix keeps its contents, since
// the factorisation takes place in the copy.
template <typename Real>
void MatrixBase<Real>::InvertDouble(Real *log_det, Real *det_sign,
                                    bool inverse_needed) {
  double log_det_tmp, det_sign_tmp;
  Matrix<double> dmat(*this);
  dmat.Invert(&log_det_tmp, &det_sign_tmp, inverse_needed);
  if (inverse_needed) (*this).CopyFromMat(dmat);
  if (log_det) *log_det = log_det_tmp;
  if (det_sign) *det_sign = det_sign_tmp;
}

// The logarithm of the absolute value of the determinant; its sign goes to det_sign if that is
// given. A singular matrix gives minus infinity.
template <typename Real>
Real MatrixBase<Real>::LogDet(Real *det_sign) const {
  Real log_det;
  Matrix<Real> tmp(*this);
  tmp.Invert(&log_det, det_sign, false);
  return log_det;
}

// The singular value decomposition by LAPACK, A = U * diag(s) * Vt, for a matrix with at least as
// many rows as columns. The contents of this matrix are destroyed. U and Vt may be null if they
// are not wanted.
template <typename Real>
void MatrixBase<Real>::LapackGesvd(VectorBase<Real> *s, MatrixBase<Real> *U,
                                   MatrixBase<Real> *Vt) {
  MatrixIndexT m = num_rows_, n = num_cols_;
  KALDI_ASSERT(s != NULL && U != this && Vt != this);
  KALDI_ASSERT(m >= n && "LapackGesvd needs NumRows() >= NumCols()");
  KALDI_ASSERT(s->Dim() == n);
  KALDI_ASSERT(U == NULL || (U->NumRows() == m && U->NumCols() == n));
  KALDI_ASSERT(Vt == NULL || (Vt->NumRows() == n && Vt->NumCols() == n));
  // An empty matrix has no singular values, and LAPACK need not be called for it.
  if (n == 0) return;
  for (MatrixIndexT r = 0; r < m; r++) {
    const Real *row = RowData(r);
    for (MatrixIndexT c = 0; c < n; c++)
      if (!std::isfinite(row[c]))
        KALDI_ERR << "Error doing Svd: matrix has non-finite elements";
  }
  // LAPACK sees the row-major data as the n x m column-major transpose
  // A^T = W S Z^T; then A = Z S W^T, and the column-major outputs W and Z^T,
  // read row-major, are Vt and U.
  Matrix<Real> tmpU, tmpVt;
  // An output that is not wanted is still given a small matrix, so that the call has a valid
  // pointer and a nonzero stride to pass.
  if (U == NULL) tmpU.Resize(m, 1);
  if (Vt == NULL) tmpVt.Resize(1, n);
  MatrixBase<Real> *Uo = (U ? U : &tmpU), *Vo = (Vt ? Vt : &tmpVt);
  // The two jobs are crossed like the outputs: LAPACK's left vectors end up in Vt and its right
  // ones in U. S asks for the first min(m, n) vectors and N for none.
  char v_job = Vt ? 'S' : 'N', u_job = U ? 'S' : 'N';
  Real work_query = 0;
  lapack_int info =
      XgesvdColMajor(v_job, u_job, n, m, data_, stride_, s->Data(), Vo->Data(),
                     Vo->Stride(), Uo->Data(), Uo->Stride(), &work_query, -1);
  KALDI_ASSERT(info >= 0 && "gesvd called with wrong arguments");
  std::vector<Real> work(std::max<size_t>(1, static_cast<size_t>(work_query)));
  info = XgesvdColMajor(v_job, u_job, n, m, data_, stride_, s->Data(),
                        Vo->Data(), Vo->Stride(), Uo->Data(), Uo->Stride(),
                        &work[0], static_cast<int>(work.size()));
  KALDI_ASSERT(info >= 0 && "gesvd called with wrong arguments");
  // A positive code means that the iteration did not converge fully. This is a warning and not an
  // error, so the caller still receives the values that were computed.
  if (info != 0)
    KALDI_WARN << "LAPACK gesvd: some weird convergence not satisfied";
}

// Adds a guard against very small values around LapackGesvd and overwrites this matrix in the
// process. Svd gives it a copy for that reason.
template <typename Real>
void MatrixBase<Real>::DestructiveSvd(VectorBase<Real> *s, MatrixBase<Real> *U,
                                      MatrixBase<Real> *Vt) {
  KALDI_ASSERT(num_rows_ >= num_cols_ &&
               "Svd requires that #rows by >= #cols.");
  KALDI_ASSERT(s->Dim() == num_cols_);
  KALDI_ASSERT(U == NULL ||
               (U->NumRows() == num_rows_ && U->NumCols() == num_cols_));
  KALDI_ASSERT(Vt == NULL ||
               (Vt->NumRows() == num_cols_ && Vt->NumCols() == num_cols_));
  if (num_cols_ == 0) return;
  Real prescale = 1.0;
  // The first element is a cheap hint that the whole matrix may be tiny. The full search for the
  // largest element follows just in that case, and a matrix of zeros is left unscaled.
  if (std::abs((*this)(0, 0)) < 1.0e-30) {  // A tiny leading value.
    Real max_elem = LargestAbsElem();
    if (max_elem != 0) {
      prescale = 1.0 / max_elem;
      if (std::abs(prescale) == std::numeric_limits<Real>::infinity())
        prescale = 1.0e+40;
      Scale(prescale);
    }
  }
  LapackGesvd(s, U, Vt);
  // Scaling the matrix by a factor scales the singular values by it and leaves the vectors
  // unchanged, so s alone has to be corrected.
  if (prescale != 1.0) s->Scale(1.0 / prescale);
}

// The decomposition for any shape, leaving this matrix unchanged. With k the smaller dimension, U
// is rows x k, s has k values and Vt is k x cols. The values are in the order LAPACK gives,
// largest first.
template <typename Real>
void MatrixBase<Real>::Svd(VectorBase<Real> *s, MatrixBase<Real> *U,
                           MatrixBase<Real> *Vt) const {
  MatrixIndexT k = std::min(num_rows_, num_cols_);
  KALDI_ASSERT(s != NULL && s->Dim() == k);
  KALDI_ASSERT(U == NULL || (U->NumRows() == num_rows_ && U->NumCols() == k));
  KALDI_ASSERT(Vt == NULL ||
               (Vt->NumRows() == k && Vt->NumCols() == num_cols_));
  if (num_rows_ >= num_cols_) {
    Matrix<Real> tmp(*this);
    tmp.DestructiveSvd(s, U, Vt);
  } else {
    // Through the transpose: A^T = U' S V'^T gives A = V' S U'^T.
    Matrix<Real> tmp(*this, kTrans);
    // Vt_trans has the size of Vt turned round. It is 0 x 0 if Vt is not wanted, and a null
    // pointer is passed on in its place.
    Matrix<Real> Vt_trans(Vt ? Vt->NumCols() : 0, Vt ? Vt->NumRows() : 0);
    tmp.DestructiveSvd(s, Vt ? &Vt_trans : NULL, U);
    // In this branch k equals the number of rows, so U is square and can be transposed in place
    // even if it is a view.
    if (U) U->Transpose();
    if (Vt) Vt->CopyFromMat(Vt_trans, kTrans);
  }
}

// The condition number, the largest singular value divided by the smallest. A smallest value of 0
// means a singular matrix and gives infinity; values of 8 and 2 give 4.
template <typename Real>
Real MatrixBase<Real>::Cond() const {
  KALDI_ASSERT(num_rows_ > 0 && num_cols_ > 0);
  Vector<Real> singular_values(std::min(num_rows_, num_cols_));
  Svd(&singular_values);
  Real min = std::abs(singular_values(0)), max = min;
  for (MatrixIndexT i = 1; i < singular_values.Dim(); i++) {
    min = std::min(static_cast<Real>(std::abs(singular_values(i))), min);
    max = std::max(static_cast<Real>(std::abs(singular_values(i))), max);
  }
  if (min > 0) return max / min;
  return std::numeric_limits<Real>::infinity();
}

// The eigenvalues s and eigenvectors P of a symmetric matrix without negative eigenvalues, so that
// the matrix is P * diag(s) * P^T. For such a matrix the singular value decomposition is the
// eigenvalue decomposition, and that is what is computed.
template <typename Real>
void MatrixBase<Real>::SymPosSemiDefEig(VectorBase<Real> *s,
                                        MatrixBase<Real> *P,
                                        Real check_thresh) {
  const MatrixIndexT D = num_rows_;
  KALDI_ASSERT(num_rows_ == num_cols_);
  KALDI_ASSERT(IsSymmetric() &&
               "SymPosSemiDefEig: expecting input to be symmetrical.");
  KALDI_ASSERT(P->NumRows() == D && P->NumCols() == D && s->Dim() == D);
  Matrix<Real> Vt(D, D);
  Svd(s, P, &Vt);
  // Where U and V disagree in sign the eigenvalue was negative: zero it.
  for (MatrixIndexT i = 0; i < D; i++) {
    Real sum = 0.0;
    // The product of the i-th left and right singular vectors. It is close to 1 for a positive
    // eigenvalue and close to -1 for a negative one, because a singular value is the magnitude and
    // the sign goes into the vectors.
    for (MatrixIndexT j = 0; j < D; j++) sum += (*P)(j, i) * Vt(i, j);
    if (sum < 0.0) (*s)(i) = 0.0;
  }
  Matrix<Real> tmpU(*P);
  Vector<Real> tmps(*s);
  // Multiplying the columns of P by the square roots of s gives a matrix whose product with its
  // own transpose is P * diag(s) * P^T, so one symmetric product rebuilds the input for
  // comparison.
  tmps.ApplyPow(0.5);
  tmpU.MulColsVec(tmps);
  Matrix<Real> rebuilt(D, D);
  rebuilt.AddMatMat(1.0, tmpU, kNoTrans, tmpU, kTrans, 0.0);
  Real new_norm = rebuilt.FrobeniusNorm(), old_norm = FrobeniusNorm();
  rebuilt.AddMat(-1.0, *this);
  // With both norms 0 the matrix was zero and has been reproduced exactly. Otherwise the norms and
  // the difference are compared relative to the original norm, and a failure gives a warning while
  // the results stand.
  if (!(old_norm == 0 && new_norm == 0)) {
    Real diff_norm = rebuilt.FrobeniusNorm();
    if (std::abs(new_norm - old_norm) > old_norm * check_thresh ||
        diff_norm > old_norm * check_thresh)
      KALDI_WARN << "SymPosSemiDefEig seems to have failed " << diff_norm
                 << " !<< " << check_thresh << "*" << old_norm
                 << ", maybe matrix was not positive semi definite.  "
                    "Continuing anyway.";
  }
}

// Eigenvalues and eigenvectors of a general square matrix. Each output may be null. Complex
// eigenvalues come in pairs on adjacent positions, real parts in eigs_real and imaginary parts in
// eigs_imag, in the layout that CreateEigenvalueMatrix expects.
template <typename Real>
void MatrixBase<Real>::Eig(MatrixBase<Real> *P, VectorBase<Real> *eigs_real,
                           VectorBase<Real> *eigs_imag) const {
  MatrixIndexT n = num_rows_;
  KALDI_ASSERT(num_rows_ == num_cols_ && "Eig needs a square matrix");
  KALDI_ASSERT(P == NULL || (P->NumRows() == n && P->NumCols() == n));
  KALDI_ASSERT(eigs_real == NULL || eigs_real->Dim() == n);
  KALDI_ASSERT(eigs_imag == NULL || eigs_imag->Dim() == n);
  if (n == 0) return;
  // geev overwrites its input, so it is given a copy and this method can be const.
  Matrix<Real> A(*this);
  Vector<Real> wr(n), wi(n);
  Matrix<Real> vr(n, n);
  Real dummy = 0;
  lapack_int info =
      Xgeev('N', P ? 'V' : 'N', n, A.Data(), A.Stride(), wr.Data(), wi.Data(),
            &dummy, 1, P ? vr.Data() : &dummy, P ? vr.Stride() : 1);
  if (info != 0) KALDI_ERR << "Eig: LAPACK geev failed with code " << info;
  if (P) {
    // geev gives, for a pair a +- ib, columns (re, im) of the eigenvector of
    // a + ib; the real form A P = P D with D's block [a b; -b a] needs P's
    // columns (re, im) as they are.
    P->CopyFromMat(vr);
  }
  // The pairs of a real matrix are exact conjugates: stated, not left to
  // the rounding of the solver.
  for (MatrixIndexT j = 0; j + 1 < n; j++) {
    // A nonzero imaginary part marks the first of a pair. The second is rewritten as its
    // conjugate, and the extra increment steps over it, so that it is not taken for the start of
    // another pair.
    if (wi(j) != 0.0) {
      wr(j + 1) = wr(j);
      wi(j + 1) = -wi(j);
      j++;
    }
  }
  if (eigs_real) eigs_real->CopyFromVec(wr);
  if (eigs_imag) eigs_imag->CopyFromVec(wi);
}

// Raises the matrix to a real power through its eigenvalues: A = P * D * P^-1 gives A^p = P * D^p
// * P^-1. It returns false, with this matrix unchanged, if an eigenvalue has no such power, for
// instance a negative real one.
template <typename Real>
bool MatrixBase<Real>::Power(Real power) {
  KALDI_ASSERT(num_rows_ > 0 && num_rows_ == num_cols_);
  MatrixIndexT n = num_rows_;
  Matrix<Real> P(n, n);
  Vector<Real> re(n), im(n);
  this->Eig(&P, &re, &im);
  for (MatrixIndexT i = 0; i < n; i++) {
    if (!AttemptComplexPower(&(re(i)), &(im(i)), power)) return false;
    if (im(i) != 0.0 && i + 1 < n) {
      // The second of a conjugate pair: the conjugate of the first's power.
      re(i + 1) = re(i);
      im(i + 1) = -im(i);
      i++;
    }
  }
  // D holds the powers in real form, a 2 x 2 block for each complex pair, which matches the pairs
  // of real and imaginary columns that Eig puts into P.
  Matrix<Real> D(n, n);
  CreateEigenvalueMatrix(re, im, &D);
  Matrix<Real> tmp(n, n);
  tmp.AddMatMat(1.0, P, kNoTrans, D, kNoTrans, 0.0);
  // P is inverted in place, so the product P * D has to be formed before this. This matrix is
  // written after that, as the last step.
  P.Invert();
  (*this).AddMatMat(1.0, tmp, kNoTrans, P, kNoTrans, 0.0);
  return true;
}

// Replaces the rows by orthonormal ones with the Gram-Schmidt method. More rows than columns could
// not all be orthogonal to one another, hence the assertion.
template <typename Real>
void MatrixBase<Real>::OrthogonalizeRows() {
  KALDI_ASSERT(NumRows() <= NumCols());
  for (MatrixIndexT i = 0; i < num_rows_; i++) {
    int32 counter = 0;
    while (true) {
      Real start_prod = VecVec(this->Row(i), this->Row(i));
      // The difference of a finite number with itself is 0, while for infinity and NaN it is NaN,
      // so this finds both. Such a row, and one of zeros, has no direction to keep and is replaced
      // by random values.
      if (start_prod - start_prod != 0.0 || start_prod == 0.0) {
        KALDI_WARN << "Self-product of row " << i << " of matrix is "
                   << start_prod << ", randomizing.";
        this->Row(i).SetRandn();
        // The counter covers both kinds of retry for this row and ends the loop if the random rows
        // do not help either.
        if (++counter > 100)
          KALDI_ERR << "Loop detected while orthogalizing matrix.";
        continue;
      }
      // Takes out the part of row i that lies along each finished row. Those already have length
      // 1, so the dot product is the coefficient. It is computed from the row as updated so far,
      // which loses less accuracy than using the original row throughout.
      for (MatrixIndexT j = 0; j < i; j++) {
        Real prod = VecVec(this->Row(i), this->Row(j));
        this->Row(i).AddVec(-prod, this->Row(j));
      }
      Real end_prod = VecVec(this->Row(i), this->Row(i));
      // The squared length has dropped to a hundredth or less, so at least about two decimal
      // digits were cancelled and the remainder may not be orthogonal enough. The row is not
      // scaled yet and goes through the loop once more; a remainder of exactly 0 is replaced by
      // random values.
      if (end_prod <= 0.01 * start_prod) {
        // Mostly cancelled: orthogonalize again for round-off.
        if (end_prod == 0.0) this->Row(i).SetRandn();
        if (++counter > 100)
          KALDI_ERR << "Loop detected while orthogalizing matrix.";
      } else {
        this->Row(i).Scale(1.0 / std::sqrt(end_prod));
        break;
      }
    }
  }
}

// Sorts the singular values in descending order and moves the columns of U and the rows of Vt
// along with them, so that the product U * diag(s) * Vt stays the same.
template <typename Real>
void SortSvd(VectorBase<Real> *s, MatrixBase<Real> *U, MatrixBase<Real> *Vt,
             bool sort_on_absolute_value) {
  MatrixIndexT num_singval = s->Dim();
  KALDI_ASSERT(U == NULL || U->NumCols() == num_singval);
  KALDI_ASSERT(Vt == NULL || Vt->NumRows() == num_singval);
  std::vector<std::pair<Real, MatrixIndexT> > vec(num_singval);
  for (MatrixIndexT d = 0; d < num_singval; d++) {
    // The values are negated because std::sort is ascending. With absolute sorting, -5 comes
    // before 3, yet s keeps the signed values.
    Real val = (*s)(d),
         sort_val = -(sort_on_absolute_value ? std::abs(val) : val);
    vec[d] = std::pair<Real, MatrixIndexT>(sort_val, d);
  }
  // Pairs compare their second member when the first ones are equal, so equal values keep their
  // original order.
  std::sort(vec.begin(), vec.end());
  Vector<Real> s_copy(*s);
  for (MatrixIndexT d = 0; d < num_singval; d++)
    (*s)(d) = s_copy(vec[d].second);
  if (U != NULL) {
    Matrix<Real> Utmp(*U);
    MatrixIndexT dim = Utmp.NumRows();
    for (MatrixIndexT d = 0; d < num_singval; d++) {
      // Column d of the sorted matrix comes from column oldidx. The source is a copy, because the
      // columns are overwritten in an order that could destroy one still needed.
      MatrixIndexT oldidx = vec[d].second;
      for (MatrixIndexT e = 0; e < dim; e++) (*U)(e, d) = Utmp(e, oldidx);
    }
  }
  if (Vt != NULL) {
    Matrix<Real> Vttmp(*Vt);
    for (MatrixIndexT d = 0; d < num_singval; d++)
      (*Vt).Row(d).CopyFromVec(Vttmp.Row(vec[d].second));
  }
}

// Builds the real block diagonal matrix of a set of eigenvalues. A real one fills a diagonal
// place; a pair lambda +- i * mu fills a block with lambda twice on the diagonal, mu above it and
// -mu below. The eigenvalues 3 and 1 +- 2i give 3 and the block 1 2 / -2 1.
template <typename Real>
void CreateEigenvalueMatrix(const VectorBase<Real> &re,
                            const VectorBase<Real> &im, MatrixBase<Real> *D) {
  MatrixIndexT n = re.Dim();
  KALDI_ASSERT(im.Dim() == n && D->NumRows() == n && D->NumCols() == n);
  D->SetZero();
  MatrixIndexT j = 0;
  while (j < n) {
    if (im(j) == 0) {
      (*D)(j, j) = re(j);
      j++;
    } else {
      // The second half of a pair must come directly after the first and be its conjugate, up to
      // rounding. A complex value in last place has no partner and is refused.
      KALDI_ASSERT(j + 1 < n && ApproxEqual(im(j + 1), -im(j)) &&
                   ApproxEqual(re(j + 1), re(j)));
      Real lambda = re(j), mu = im(j);
      (*D)(j, j) = lambda;
      (*D)(j, j + 1) = mu;
      (*D)(j + 1, j) = -mu;
      (*D)(j + 1, j + 1) = lambda;
      j += 2;
    }
  }
}

// Raises a complex number to a real power in polar form: the length is raised to the power and the
// angle multiplied by it. Returns false, with both parts unchanged, where no power is defined. For
// 0 + 4i and the power 0.5 the length becomes 2 and the angle 45 degrees, so both parts are about
// 1.414.
template <typename Real>
bool AttemptComplexPower(Real *x_re, Real *x_im, Real power) {
  // A negative real value has no power closest to 1, not even an integer
  // one here: its angle pi times the power would leave a spurious imaginary
  // part (the sine of a multiple of pi is not 0 in floating point).
  if (*x_re < 0.0 && *x_im == 0.0) return false;
  Real r = std::sqrt((*x_re) * (*x_re) + (*x_im) * (*x_im));
  if (power < 0.0 && r == 0.0) return false;  // no negative power of 0
  // atan2 gives an angle from -pi to pi, so the result is the principal power, and conjugate
  // inputs lead to conjugate results.
  Real theta = std::atan2(*x_im, *x_re);
  r = std::pow(r, power);
  theta *= power;
  *x_re = r * std::cos(theta);
  *x_im = r * std::sin(theta);
  return true;
}

// ---------------------------------------------------------------------------
// HTK and Sphinx files

namespace {
// Reverses the n bytes at p in place. HTK files are big-endian, so on a little-endian host this
// turns a value from file order into memory order and back again.
inline void ByteSwap(void *p, size_t n) {
  char *c = static_cast<char *>(p);
  std::reverse(c, c + n);
}
}  // namespace

// Reads an HTK feature file, one frame per row. Problems with the file give a warning and the
// result false, so that the caller can decide what to do.
template <typename Real>
bool ReadHtk(std::istream &is, Matrix<Real> *M_ptr, HtkHeader *header_ptr) {
  HtkHeader h;
  is.read(reinterpret_cast<char *>(&h), sizeof(h));
  if (is.fail()) {
    KALDI_WARN << "Could not read header from HTK feature file ";
    return false;
  }
  // The fields are swapped one at a time with their own widths, two of 4 bytes and two of 2. This
  // has to come before the tests below, which need the values in host order.
  ByteSwap(&h.mNSamples, 4);
  ByteSwap(&h.mSamplePeriod, 4);
  ByteSwap(&h.mSampleSize, 2);
  ByteSwap(&h.mSampleKind, 2);
  bool has_checksum = (h.mSampleKind & 010000) != 0;  // _K
  if (h.mSampleKind & 02000) {                        // _C
    KALDI_WARN << "Compressed HTK features not supported";
    return false;
  }
  // A frame consists of 4-byte floats, so its size must be a positive multiple of 4.
  if (h.mSampleSize <= 0 || h.mSampleSize % 4 != 0 || h.mNSamples < 0) {
    KALDI_WARN << "Invalid HTK header: sample size " << h.mSampleSize
               << ", samples " << h.mNSamples;
    return false;
  }
  // The header is handed over in host order before the data is read, so the caller may have it
  // even when the function goes on to return false.
  if (header_ptr) *header_ptr = h;
  // The sample size is in bytes: 52 gives 13 columns.
  MatrixIndexT rows = h.mNSamples, cols = h.mSampleSize / sizeof(float);
  int64_t left = BytesLeftInStream(is);
  // The promised amount of data is compared with what is left before memory is allocated for it. A
  // negative value means that the amount left is not known; a short file then shows up in the
  // reading loop.
  if (left >= 0 && static_cast<int64_t>(rows) * cols * 4 > left) {
    KALDI_WARN << "HTK feature file is truncated: " << rows << " frames of "
               << cols << " values promised, " << left << " bytes left";
    return false;
  }
  // A file without frames gives the 0 x 0 matrix, as 0 rows with some columns would fail in Init.
  M_ptr->Resize(rows, rows == 0 ? 0 : cols);
  for (MatrixIndexT i = 0; i < rows; i++) {
    for (MatrixIndexT j = 0; j < cols; j++) {
      float f;
      is.read(reinterpret_cast<char *>(&f), sizeof(f));
      if (is.fail()) {
        KALDI_WARN << "Could not read data from HTK feature file";
        return false;
      }
      ByteSwap(&f, 4);
      (*M_ptr)(i, j) = f;
    }
  }
  // The two bytes of the checksum after the data are consumed, so that the stream stands behind
  // the whole file.
  if (has_checksum) {
    int16 checksum;
    is.read(reinterpret_cast<char *>(&checksum), sizeof(checksum));
  }
  return true;
}

// Writes the matrix in the format ReadHtk reads. The header must already describe it, with the
// number of rows as samples and 4 bytes per column, and is passed in host byte order.
template <typename Real>
bool WriteHtk(std::ostream &os, const MatrixBase<Real> &M, HtkHeader htk_hdr) {
  KALDI_ASSERT(M.NumRows() == htk_hdr.mNSamples &&
               static_cast<int64_t>(M.NumCols()) * 4 == htk_hdr.mSampleSize);
  // The header came by value, so swapping it in place does not affect the caller's copy.
  ByteSwap(&htk_hdr.mNSamples, 4);
  ByteSwap(&htk_hdr.mSamplePeriod, 4);
  ByteSwap(&htk_hdr.mSampleSize, 2);
  ByteSwap(&htk_hdr.mSampleKind, 2);
  os.write(reinterpret_cast<const char *>(&htk_hdr), sizeof(htk_hdr));
  if (os.fail()) {
    KALDI_WARN << "Could not write HTK header";
    return false;
  }
  for (MatrixIndexT i = 0; i < M.NumRows(); i++)
    for (MatrixIndexT j = 0; j < M.NumCols(); j++) {
      // The values are stored as 4-byte floats whatever the type of the matrix, so a double matrix
      // is rounded here.
      float f = static_cast<float>(M(i, j));
      ByteSwap(&f, 4);
      os.write(reinterpret_cast<const char *>(&f), sizeof(f));
    }
  // One test after the loops is enough, because a stream that has failed stays failed.
  if (os.fail()) {
    KALDI_WARN << "Could not write HTK data";
    return false;
  }
  return true;
}

// Writes a Sphinx feature file: the number of values as a 4-byte integer and then the values as
// floats, row by row. A 10 x 13 matrix starts with 130. Unlike the HTK format the bytes go out in
// the order of the host.
template <typename Real>
bool WriteSphinx(std::ostream &os, const MatrixBase<Real> &M) {
  int64_t total = static_cast<int64_t>(M.NumRows()) * M.NumCols();
  // The count has to fit a signed 32-bit integer, whose largest value is 2147483647.
  KALDI_ASSERT(total <= 2147483647 && "matrix too large for a Sphinx file");
  int32 size = static_cast<int32>(total);
  os.write(reinterpret_cast<const char *>(&size), sizeof(size));
  for (MatrixIndexT i = 0; i < M.NumRows(); i++)
    for (MatrixIndexT j = 0; j < M.NumCols(); j++) {
      float f = static_cast<float>(M(i, j));
      os.write(reinterpret_cast<const char *>(&f), sizeof(f));
    }
  if (os.fail()) {
    KALDI_WARN << "Could not write Sphinx feature data";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Instantiations

template class MatrixBase<float>;
// The template bodies are in this source file, so code elsewhere can link to them for the types
// instantiated here; another element type would need its own lines.
template class MatrixBase<double>;
template class Matrix<float>;
template class Matrix<double>;
template class SubMatrix<float>;
template class SubMatrix<double>;

// Instantiating a class does not instantiate its member templates, so these are listed separately.
// This macro holds the ones used with two different types, since for equal types there are
// overloads that are not templates in OtherReal.
#define KALDI_MATRIX_CROSS(R, O)                                          \
  template void MatrixBase<R>::CopyRowsFromVec<O>(const VectorBase<O> &); \
  template Matrix<R>::Matrix(const MatrixBase<O> &, MatrixTransposeType);
KALDI_MATRIX_CROSS(float, double)
KALDI_MATRIX_CROSS(double, float)
#undef KALDI_MATRIX_CROSS

#define KALDI_MATRIX_ANY(R, O)                                       \
  template void MatrixBase<R>::CopyFromMat<O>(const MatrixBase<O> &, \
                                              MatrixTransposeType);
KALDI_MATRIX_ANY(float, float)
KALDI_MATRIX_ANY(float, double)
KALDI_MATRIX_ANY(double, float)
KALDI_MATRIX_ANY(double, double)
#undef KALDI_MATRIX_ANY

#define KALDI_MATRIX_FUNCS(R)                                               \
  template R TraceMatMat(const MatrixBase<R> &, const MatrixBase<R> &,      \
                         MatrixTransposeType);                              \
  template R TraceMatMatMat(const MatrixBase<R> &, MatrixTransposeType,     \
                            const MatrixBase<R> &, MatrixTransposeType,     \
                            const MatrixBase<R> &, MatrixTransposeType);    \
  template R TraceMatMatMatMat(const MatrixBase<R> &, MatrixTransposeType,  \
                               const MatrixBase<R> &, MatrixTransposeType,  \
                               const MatrixBase<R> &, MatrixTransposeType,  \
                               const MatrixBase<R> &, MatrixTransposeType); \
  template void SortSvd(VectorBase<R> *, MatrixBase<R> *, MatrixBase<R> *,  \
                        bool);                                              \
  template void CreateEigenvalueMatrix(                                     \
      const VectorBase<R> &, const VectorBase<R> &, MatrixBase<R> *);       \
  template bool AttemptComplexPower(R *, R *, R);                           \
  template bool ReadHtk(std::istream &, Matrix<R> *, HtkHeader *);          \
  template bool WriteHtk(std::ostream &, const MatrixBase<R> &, HtkHeader); \
  template bool WriteSphinx(std::ostream &, const MatrixBase<R> &);
KALDI_MATRIX_FUNCS(float)
KALDI_MATRIX_FUNCS(double)
#undef KALDI_MATRIX_FUNCS

#define KALDI_MATRIX_OTHER(R, O)                                            \
  template void MatrixBase<R>::CopyFromSp<O>(const SpMatrix<O> &);          \
  template void MatrixBase<R>::CopyFromTp<O>(const TpMatrix<O> &,           \
                                             MatrixTransposeType);          \
  template void MatrixBase<R>::AddSp<O>(const R, const SpMatrix<O> &);      \
  template void MatrixBase<R>::AddVecVec<O>(const R, const VectorBase<O> &, \
                                            const VectorBase<O> &);         \
  template void MatrixBase<R>::AddVecToRows<O>(const R,                     \
                                               const VectorBase<O> &);      \
  template void MatrixBase<R>::AddVecToCols<O>(const R, const VectorBase<O> &);
KALDI_MATRIX_OTHER(float, float)
KALDI_MATRIX_OTHER(float, double)
KALDI_MATRIX_OTHER(double, float)
KALDI_MATRIX_OTHER(double, double)
#undef KALDI_MATRIX_OTHER

}  // namespace kaldi
