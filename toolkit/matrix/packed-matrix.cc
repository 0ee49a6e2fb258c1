// Packed lower-triangular storage.
#include "matrix/packed-matrix.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/cblas-wrappers.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-io-limits.h"

namespace kaldi {

namespace {
// Number of elements stored for dimension r, counting rows of length 1, 2, ..., r: r = 3 gives 3 *
// 4 / 2 = 6. The widening to size_t comes before the multiplication, so large dimensions do not
// overflow a 32-bit product.
inline size_t PackedSize(MatrixIndexT r) {
  return (static_cast<size_t>(r) * (static_cast<size_t>(r) + 1)) / 2;
}
}  // namespace

// Sets up storage without looking at what data_ held, so a caller that already owns a block must
// call Destroy() first, as Resize() does. The elements are left uninitialized.
template <typename Real>
void PackedMatrix<Real>::Init(MatrixIndexT r) {
  KALDI_ASSERT(r >= 0);
  // Dimension 0 is represented by a null pointer; other methods test for that or for a zero size
  // before touching memory.
  if (r == 0) {
    num_rows_ = 0;
    data_ = NULL;
    return;
  }
  // Dividing the limit by the element size, rather than multiplying the count, keeps the test
  // itself from overflowing.
  if (PackedSize(r) > kMaxMatrixAllocationBytes / sizeof(Real))
    KALDI_ERR << "Packed matrix of dimension " << r << " is too large";
  void *data = NULL;
  if (posix_memalign(&data, 16, PackedSize(r) * sizeof(Real)) != 0 ||
      data == NULL)
    KALDI_ERR << "Memory allocation failed for a packed matrix of dimension "
              << r;
  // The members change after the allocation has succeeded, so an error above leaves them as they
  // were.
  data_ = static_cast<Real *>(data);
  num_rows_ = r;
}

// Leaves the object in the empty state that Init(0) produces, so calling it twice is harmless and
// Resize() can recognize that a new block is needed.
template <typename Real>
void PackedMatrix<Real>::Destroy() {
  if (data_ != NULL) std::free(data_);
  data_ = NULL;
  num_rows_ = 0;
}

template <typename Real>
void PackedMatrix<Real>::Swap(PackedMatrix<Real> *other) {
  std::swap(data_, other->data_);
  std::swap(num_rows_, other->num_rows_);
}

// Exchanges contents with a square full matrix by copying, since the two layouts differ. Elements
// of the full matrix above its diagonal are not read and are lost.
template <typename Real>
void PackedMatrix<Real>::Swap(Matrix<Real> *other) {
  KALDI_ASSERT(other->NumRows() == other->NumCols());
  // The incoming triangle is saved first because the Resize() of the other matrix below discards
  // its contents.
  PackedMatrix<Real> lower(other->NumRows(), kUndefined);
  for (MatrixIndexT i = 0; i < lower.num_rows_; i++)
    for (MatrixIndexT j = 0; j <= i; j++) lower(i, j) = (*other)(i, j);
  other->Resize(num_rows_, num_rows_);
  for (MatrixIndexT i = 0; i < num_rows_; i++)
    for (MatrixIndexT j = 0; j <= i; j++) (*other)(i, j) = (*this)(i, j);
  // Hands the saved triangle to this object; the temporary takes the old storage.
  Swap(&lower);
}

// Changes the dimension. A block of the right size is reused, and with kUndefined its old contents
// then remain, so the caller must overwrite them.
template <typename Real>
void PackedMatrix<Real>::Resize(MatrixIndexT r, MatrixResizeType resize_type) {
  KALDI_ASSERT(r >= 0);
  if (resize_type == kCopyData) {
    // With nothing to preserve, copying reduces to zeroing.
    if (data_ == NULL || r == 0) {
      resize_type = kSetZero;
    } else if (num_rows_ == r) {
      return;
    } else {
      PackedMatrix<Real> tmp(r, kUndefined);
      // Row-by-row packing makes the leading triangle a prefix of the array, so one block copy
      // keeps it at either size. Going from 2 to 3 rows, keep = 3 and full = 6: three elements are
      // copied and the three of the new row are zeroed.
      size_t keep = PackedSize(std::min(r, num_rows_)), full = PackedSize(r);
      std::memcpy(tmp.data_, data_, sizeof(Real) * keep);
      if (full > keep)
        std::memset(tmp.data_ + keep, 0, sizeof(Real) * (full - keep));
      tmp.Swap(this);
      return;
    }
  }
  if (data_ != NULL && num_rows_ != r) Destroy();
  if (data_ == NULL) Init(r);
  if (resize_type == kSetZero) SetZero();
}

template <typename Real>
void PackedMatrix<Real>::SetZero() {
  if (num_rows_ > 0) std::memset(data_, 0, SizeInBytes());
}

template <typename Real>
void PackedMatrix<Real>::SetUnit() {
  SetZero();
  for (MatrixIndexT i = 0; i < num_rows_; i++) (*this)(i, i) = 1.0;
}

// Fills the stored triangle with Gaussian draws in storage order; each off-diagonal pair of the
// symmetric view shares one draw.
template <typename Real>
void PackedMatrix<Real>::SetRandn() {
  size_t size = PackedSize(num_rows_);
  for (size_t i = 0; i < size; i++) data_[i] = RandGauss();
}

template <typename Real>
Real PackedMatrix<Real>::Trace() const {
  Real ans = 0.0;
  for (MatrixIndexT i = 0; i < num_rows_; i++) ans += (*this)(i, i);
  return ans;
}

template <typename Real>
void PackedMatrix<Real>::AddToDiag(const Real r) {
  for (MatrixIndexT i = 0; i < num_rows_; i++) (*this)(i, i) += r;
}

template <typename Real>
void PackedMatrix<Real>::ScaleDiag(const Real alpha) {
  for (MatrixIndexT i = 0; i < num_rows_; i++) (*this)(i, i) *= alpha;
}

template <typename Real>
void PackedMatrix<Real>::SetDiag(const Real alpha) {
  for (MatrixIndexT i = 0; i < num_rows_; i++) (*this)(i, i) = alpha;
}

// Copies between packed matrices of equal dimension, converting precision if needed; the
// destination is not resized here.
template <typename Real>
template <typename OtherReal>
void PackedMatrix<Real>::CopyFromPacked(const PackedMatrix<OtherReal> &orig) {
  KALDI_ASSERT(NumRows() == orig.NumRows());
  size_t n = PackedSize(num_rows_);
  const OtherReal *src = orig.Data();
  // Among the instantiated types, equal size means the same type, so raw bytes can be copied. The
  // pointer test skips self-copy, where memcpy would get overlapping ranges.
  if (sizeof(Real) == sizeof(OtherReal)) {
    if (n > 0 && static_cast<const void *>(src) != data_)
      std::memcpy(data_, src, n * sizeof(Real));
  } else {
    for (size_t i = 0; i < n; i++) data_[i] = static_cast<Real>(src[i]);
  }
}

// The vector lists the lower triangle row by row: (0,0), (1,0), (1,1), and so on. Its length must
// match the current dimension exactly, for example 6 for 3 rows.
template <typename Real>
template <typename OtherReal>
void PackedMatrix<Real>::CopyFromVec(const SubVector<OtherReal> &vec) {
  KALDI_ASSERT(static_cast<size_t>(vec.Dim()) == PackedSize(num_rows_));
  const OtherReal *src = vec.Data();
  for (MatrixIndexT i = 0; i < vec.Dim(); i++)
    data_[i] = static_cast<Real>(src[i]);
}

template <typename Real>
void PackedMatrix<Real>::Scale(Real alpha) {
  size_t n = PackedSize(num_rows_);
  if (n > 0) cblas_Xscal(n, alpha, data_, 1);
}

template <typename Real>
void PackedMatrix<Real>::AddPacked(const Real alpha,
                                   const PackedMatrix<Real> &rM) {
  KALDI_ASSERT(num_rows_ == rM.NumRows());
  size_t n = PackedSize(num_rows_);
  if (n > 0) cblas_Xaxpy(n, alpha, rM.data_, 1, data_, 1);
}

// Binary form is a precision token, the dimension and the raw elements. Text form is a bracketed
// triangle with one row per line and no dimension, which Read() recovers from the element count.
template <typename Real>
void PackedMatrix<Real>::Write(std::ostream &os, bool binary) const {
  if (!os.good())
    KALDI_ERR << "Failed to write vector to stream: stream not good";
  int32 size = num_rows_;
  size_t num_elems = PackedSize(size);
  if (binary) {
    std::string my_token = (sizeof(Real) == 4 ? "FP" : "DP");
    WriteToken(os, binary, my_token);
    WriteBasicType(os, binary, size);
    os.write(reinterpret_cast<const char *>(data_), sizeof(Real) * num_elems);
  } else {
    if (size == 0) {
      os << "[ ]\n";
    } else {
      os << "[\n";
      size_t i = 0;
      for (int32 j = 0; j < size; j++) {
        for (int32 k = 0; k < j + 1; k++)
          WriteBasicType(os, binary, data_[i++]);
        os << ((j == size - 1) ? "]\n" : "\n");
      }
    }
  }
  if (os.fail()) KALDI_ERR << "Failed to write packed matrix to stream";
}

// Replaces the contents with a matrix from the stream, or adds to them if add is true. Malformed
// input ends in KALDI_ERR at the bottom, after the branches have described the problem in
// specific_error.
template <typename Real>
void PackedMatrix<Real>::Read(std::istream &is, bool binary, bool add) {
  if (add) {
    PackedMatrix<Real> tmp;
    tmp.Read(is, binary, false);
    // An empty destination takes the size of the input, and an empty input leaves the destination
    // unchanged; other mismatches are errors.
    if (this->NumRows() == 0) {
      this->Resize(tmp.NumRows());
    } else if (this->NumRows() != tmp.NumRows()) {
      if (tmp.NumRows() == 0) return;
      KALDI_ERR << "PackedMatrix::Read, size mismatch " << this->NumRows()
                << " vs. " << tmp.NumRows();
    }
    this->AddPacked(1.0, tmp);
    return;
  }
  std::ostringstream specific_error;
  std::streamoff pos_at_start = is.tellg();
  int peekval = Peek(is, binary);
  const char *my_token = (sizeof(Real) == 4 ? "FP" : "DP");
  char other_token_start = (sizeof(Real) == 4 ? 'D' : 'F');
  // The first character tells the stored precision. Data in the other precision is read by that
  // type's own Read() and then converted.
  if (peekval == other_token_start) {
    typedef typename OtherReal<Real>::Real OtherType;
    PackedMatrix<OtherType> other;
    other.Read(is, binary, false);
    this->Resize(other.NumRows(), kUndefined);
    this->CopyFromPacked(other);
    return;
  }
  std::string token;
  ReadToken(is, binary, &token);
  if (token == my_token) {
    int32 size;
    ReadBasicType(is, binary, &size);
    if (size < 0)
      KALDI_ERR << "Failed to read packed matrix from stream: invalid size "
                << size;
    // The count is checked before Resize() allocates. It is formed in 64 bits because size 65536
    // already gives 2147516416 elements, above the int32 maximum.
    if (binary)
      CheckReadSize(
          is,
          (static_cast<int64_t>(size) * (static_cast<int64_t>(size) + 1)) / 2,
          1, sizeof(Real), "packed matrix");
    else
      CheckReadSize(
          is,
          (static_cast<int64_t>(size) * (static_cast<int64_t>(size) + 1)) / 2,
          1, 2, "packed matrix");
    this->Resize(size, kUndefined);
    size_t num_elems = PackedSize(size);
    if (!binary) {
      for (size_t i = 0; i < num_elems; i++)
        ReadBasicType(is, false, data_ + i);
    } else if (num_elems > 0) {
      is.read(reinterpret_cast<char *>(data_), sizeof(Real) * num_elems);
    }
    if (!is.fail()) return;
    specific_error << ": truncated data (dimension " << size << ")";
  } else if (token == "[" && !binary) {
    // Text form: rows of the lower triangle, then "]".
    std::vector<Real> data;
    // Each pass peeks at one character to choose between end of file, closing bracket, number,
    // whitespace and a word such as "inf" or "nan".
    while (true) {
      int i = is.peek();
      if (i == -1) {
        specific_error << "Got EOF while reading matrix data";
        break;
      } else if (static_cast<char>(i) == ']') {
        is.get();
        i = is.peek();
        // Consumes the line ending after the bracket, two characters for a carriage return and
        // line feed, so the next read starts on a new line.
        if (static_cast<char>(i) == '\r') {
          is.get();
          is.get();
        } else if (static_cast<char>(i) == '\n') {
          is.get();
        }
        if (is.fail()) {
          KALDI_WARN << "After end of matrix data, read error.";
          is.clear();
        }
        // For n rows the count doubled is n * n + n, whose root truncates to n. Six elements give
        // sqrt(12) = 3.46, so 3 rows; five also give 3, but PackedSize(3) = 6 exposes the
        // mismatch.
        int32 num_lines = static_cast<int32>(std::sqrt(data.size() * 2.0));
        if (PackedSize(num_lines) != data.size()) {
          specific_error << "Number of elements " << data.size()
                         << " is not a triangular number";
          break;
        }
        this->Resize(num_lines, kUndefined);
        std::copy(data.begin(), data.end(), data_);
        return;
      } else if ((i >= '0' && i <= '9') || i == '-') {
        Real r;
        is >> r;
        if (is.fail()) {
          specific_error << "Stream failure/EOF while reading matrix data.";
          break;
        }
        data.push_back(r);
      } else if (std::isspace(i)) {
        is.get();
      } else {
        std::string str;
        is >> str;
        if (!strcasecmp(str.c_str(), "inf") ||
            !strcasecmp(str.c_str(), "infinity")) {
          data.push_back(std::numeric_limits<Real>::infinity());
          KALDI_WARN << "Reading infinite value into matrix.";
        } else if (!strcasecmp(str.c_str(), "nan")) {
          data.push_back(std::numeric_limits<Real>::quiet_NaN());
          KALDI_WARN << "Reading NaN value into matrix.";
        } else {
          specific_error << "Expecting numeric matrix data, got " << str;
          break;
        }
      }
    }
  } else {
    if (token.length() > 20) token = token.substr(0, 17) + "...";
    specific_error << ": Expected token " << my_token << ", got " << token;
  }
  // The failure state is cleared first because tellg() returns -1 on a failed stream.
  is.clear();
  KALDI_ERR << "Failed to read packed matrix from stream. "
            << specific_error.str() << " File position at start is "
            << pos_at_start << ", currently " << is.tellg();
}

// The definitions live in this source file, so the types used elsewhere must be instantiated here.
template class PackedMatrix<float>;
template class PackedMatrix<double>;

// Instantiating the class does not instantiate its member templates, so each pair of destination
// and source precision is listed separately.
#define KALDI_PACKED_CROSS(R, O)                                             \
  template void PackedMatrix<R>::CopyFromPacked<O>(const PackedMatrix<O> &); \
  template void PackedMatrix<R>::CopyFromVec<O>(const SubVector<O> &);
KALDI_PACKED_CROSS(float, float)
KALDI_PACKED_CROSS(float, double)
KALDI_PACKED_CROSS(double, float)
KALDI_PACKED_CROSS(double, double)
#undef KALDI_PACKED_CROSS

}  // namespace kaldi
