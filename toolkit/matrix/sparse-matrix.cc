// SparseVector, SparseMatrix, GeneralMatrix and the dense-matrix members
// that take sparse operands.
#include "matrix/sparse-matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "base/io-funcs.h"
#include "matrix/cblas-wrappers.h"

namespace kaldi {

namespace {

// Pairs reserved at once while reading, so that a corrupt count never
// allocates much more than the stream holds.
const size_t kReadReserveStep = 1 << 12;

}  // namespace

// ---------------------------------------------------------------------------
// SparseVector

template <typename Real>
std::pair<MatrixIndexT, Real> *SparseVector<Real>::Data() {
  // An empty vector gives NULL here, whatever std::vector::data() would return for no elements.
  // Callers bound their loops by NumElements(), so the NULL is not dereferenced.
  return pairs_.empty() ? NULL : pairs_.data();
}

template <typename Real>
const std::pair<MatrixIndexT, Real> *SparseVector<Real>::Data() const {
  return pairs_.empty() ? NULL : pairs_.data();
}

// Indexes without a pair are implicit zeros and add nothing, so walking the stored pairs gives the
// sum over the whole dimension.
template <typename Real>
Real SparseVector<Real>::Sum() const {
  Real sum = 0;
  for (const auto &p : pairs_) sum += p.second;
  return sum;
}

// The index list and dim_ stay as they are. Scaling by 0 therefore leaves explicit zeros among the
// pairs and NumElements() unchanged, so code that walks pairs_ cannot assume that a stored value
// is nonzero.
template <typename Real>
void SparseVector<Real>::Scale(Real alpha) {
  for (auto &p : pairs_) p.second *= alpha;
}

template <typename Real>
template <typename OtherReal>
void SparseVector<Real>::CopyElementsToVec(VectorBase<OtherReal> *vec) const {
  KALDI_ASSERT(vec->Dim() == this->dim_);
  // The pairs cover only some of the indexes, so without this step old contents would survive in
  // the gaps. With dimension 4 and pairs (1, 5), (3, 2) the result is 0 5 0 2.
  vec->SetZero();
  OtherReal *data = vec->Data();
  for (const auto &p : pairs_) data[p.first] = p.second;
}

// Accumulates into *vec; unlike CopyElementsToVec, it leaves positions without a stored pair
// untouched.
template <typename Real>
template <typename OtherReal>
void SparseVector<Real>::AddToVec(Real alpha,
                                  VectorBase<OtherReal> *vec) const {
  KALDI_ASSERT(vec->Dim() == dim_);
  OtherReal *data = vec->Data();
  // The exact comparison with 1.0 only selects a loop without the multiplication; the result is
  // the same as in the general loop.
  if (alpha == 1.0) {
    for (const auto &p : pairs_) data[p.first] += p.second;
  } else {
    for (const auto &p : pairs_) data[p.first] += alpha * p.second;
  }
}

// Converts the values to Real and keeps the order of the pairs, so the result is sorted if other
// is. The two must be different objects, because pairs_ is emptied before the elements of other
// are read.
template <typename Real>
template <typename OtherReal>
void SparseVector<Real>::CopyFromSvec(const SparseVector<OtherReal> &other) {
  dim_ = other.Dim();
  pairs_.clear();
  if (dim_ == 0) return;
  pairs_.reserve(other.NumElements());
  for (MatrixIndexT i = 0; i < other.NumElements(); ++i)
    pairs_.push_back(
        std::make_pair(other.GetElement(i).first,
                       static_cast<Real>(other.GetElement(i).second)));
}

template <typename Real>
SparseVector<Real> &SparseVector<Real>::operator=(
    const SparseVector<Real> &other) {
  dim_ = other.dim_;
  pairs_ = other.pairs_;
  return *this;
}

// Exchanges the buffers without copying pairs. SparseMatrix uses this to move finished rows into
// place.
template <typename Real>
void SparseVector<Real>::Swap(SparseVector<Real> *other) {
  pairs_.swap(other->pairs_);
  std::swap(dim_, other->dim_);
}

template <typename Real>
void SparseVector<Real>::Write(std::ostream &os, bool binary) const {
  // Binary order is token, dimension, pair count, then index and value of each pair; Read depends
  // on exactly this order. In text, dimension 5 with pairs (1, 0.5), (3, 2) becomes "dim=5 [ 1 0.5
  // 3 2 ] ", and the trailing space separates it from the next row when SparseMatrix::Write puts
  // rows on one line.
  if (binary) {
    WriteToken(os, binary, "SV");
    WriteBasicType(os, binary, dim_);
    MatrixIndexT num_elems = pairs_.size();
    WriteBasicType(os, binary, num_elems);
    for (const auto &p : pairs_) {
      WriteBasicType(os, binary, p.first);
      WriteBasicType(os, binary, p.second);
    }
  } else {
    os << "dim=" << dim_ << " [ ";
    for (const auto &p : pairs_) os << p.first << ' ' << p.second << ' ';
    os << "] ";
  }
}

// Both branches parse into local variables and touch dim_ and pairs_ only after the checks have
// passed. An error, which KALDI_ERR raises as an exception, therefore leaves the old contents in
// place.
template <typename Real>
void SparseVector<Real>::Read(std::istream &is, bool binary) {
  if (binary) {
    ExpectToken(is, binary, "SV");
    int32 dim;
    ReadBasicType(is, binary, &dim);
    if (dim < 0)
      KALDI_ERR << "Reading sparse vector, invalid dimension " << dim;
    int32 num_elems;
    ReadBasicType(is, binary, &num_elems);
    // Indexes are distinct and lie in [0, dim), so a count above dim cannot describe a valid
    // vector.
    if (num_elems < 0 || num_elems > dim)
      KALDI_ERR << "Reading sparse vector, invalid element count " << num_elems
                << " for dimension " << dim;
    std::vector<std::pair<MatrixIndexT, Real> > pairs;
    // This is a starting capacity, not a limit: a count of 1000000 reserves 4096 pairs, and the
    // vector then grows as pairs really arrive.
    pairs.reserve(std::min<size_t>(num_elems, kReadReserveStep));
    for (int32 i = 0; i < num_elems; i++) {
      std::pair<MatrixIndexT, Real> p;
      ReadBasicType(is, binary, &p.first);
      ReadBasicType(is, binary, &p.second);
      // Requiring a strict increase rejects duplicates as well as disorder. Resize, which trims
      // from the back, and Max, which searches for the first gap, both depend on this order.
      if (p.first < 0 || p.first >= dim ||
          (!pairs.empty() && p.first <= pairs.back().first))
        KALDI_ERR << "Reading sparse vector, index " << p.first
                  << " out of order or out of range for dimension " << dim;
      pairs.push_back(p);
    }
    dim_ = dim;
    pairs_.swap(pairs);
  } else {
    std::string str;
    is >> str;
    if (str.substr(0, 4) != "dim=")
      KALDI_ERR << "Reading sparse vector, expected 'dim=xxx', got " << str;
    std::istringstream dim_istr(str.substr(4));
    int32 dim = -1;
    dim_istr >> dim;
    // The fail() test catches "dim=" followed by something that is not a number, and the sign test
    // catches a negative one.
    if (dim < 0 || dim_istr.fail())
      KALDI_ERR << "Reading sparse vector, expected 'dim=[int]', got " << str;
    is >> std::ws;
    is >> str;
    if (str != "[")
      KALDI_ERR << "Reading sparse vector, expected '[', got " << str;
    std::vector<std::pair<MatrixIndexT, Real> > pairs;
    while (true) {
      is >> std::ws;
      // The bracket is looked for before any numbers, so "[ ]" reads as a vector without pairs. At
      // the end of the stream peek() does not match, the extraction below fails, and the error
      // ends the loop.
      if (is.peek() == ']') {
        is.get();
        break;
      }
      MatrixIndexT i;
      BaseFloat p;
      is >> i >> p;
      if (is.fail())
        KALDI_ERR << "Error reading sparse vector, expecting numbers.";
      // The text form must meet the same rule as the binary one: indexes in range and strictly
      // increasing.
      KALDI_ASSERT(i >= 0 && i < dim &&
                   (pairs.empty() || i > pairs.back().first));
      pairs.push_back(std::pair<MatrixIndexT, Real>(i, p));
    }
    dim_ = dim;
    pairs_.swap(pairs);
  }
}

// Accepts pairs in any order, with repeats, and brings them to the form the other methods expect:
// sorted by index with one pair per index. For dimension 5, the pairs (3, 1), (1, 2), (3, -1) sort
// to (1, 2), (3, 1), (3, -1); the two at index 3 sum to 0 and are dropped, which leaves (1, 2).
template <typename Real>
SparseVector<Real>::SparseVector(
    MatrixIndexT dim, const std::vector<std::pair<MatrixIndexT, Real> > &pairs)
    : dim_(dim), pairs_(pairs) {
  KALDI_ASSERT(dim >= 0);
  // Stable, so that duplicates are summed in their input order.
  std::stable_sort(
      pairs_.begin(), pairs_.end(),
      [](const std::pair<MatrixIndexT, Real> &a,
         const std::pair<MatrixIndexT, Real> &b) { return a.first < b.first; });
  // Compacts in place. At most one pair is written for each group read, so out stays behind in and
  // no unread pair is overwritten.
  size_t out = 0;
  for (size_t in = 0; in < pairs_.size();) {
    std::pair<MatrixIndexT, Real> merged = pairs_[in++];
    while (in < pairs_.size() && pairs_[in].first == merged.first)
      merged.second += pairs_[in++].second;
    if (merged.second != Real(0.0)) pairs_[out++] = merged;
  }
  pairs_.resize(out);
  // Because the pairs are sorted, checking the first and the last index bounds all those between.
  // The check comes after the zero sums are dropped, so it covers the pairs that remain.
  if (!pairs_.empty())
    KALDI_ASSERT(pairs_.front().first >= 0 && pairs_.back().first < dim_);
}

template <typename Real>
SparseVector<Real>::SparseVector(const VectorBase<Real> &vec) {
  dim_ = vec.Dim();
  const Real *data = vec.Data();
  // Scanning in index order yields sorted pairs without a sort. The comparison with zero is exact,
  // so tiny values are stored too.
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (data[i] != 0.0) pairs_.push_back(std::make_pair(i, data[i]));
}

// Fills the current dimension, which must have been set beforehand. Each index gets a Gaussian
// value with probability 1 - zero_prob, so dimension 100 with zero_prob 0.9 stores about 10 pairs.
// Going through i in ascending order keeps the pairs sorted.
template <typename Real>
void SparseVector<Real>::SetRandn(BaseFloat zero_prob) {
  pairs_.clear();
  KALDI_ASSERT(zero_prob >= 0 && zero_prob <= 1.0);
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (WithProb(1.0 - zero_prob))
      pairs_.push_back(std::pair<MatrixIndexT, Real>(i, RandGauss()));
}

// With kCopyData the pairs that still fit are kept, and growing just adds implicit zeros at the
// end. The other resize types give an all-zero vector of the new dimension.
template <typename Real>
void SparseVector<Real>::Resize(MatrixIndexT dim,
                                MatrixResizeType resize_type) {
  KALDI_ASSERT(dim >= 0);
  if (resize_type != kCopyData || dim == 0) pairs_.clear();
  // Since the pairs are sorted, those out of range are at the back. Going from dimension 6 to 4
  // with indexes 1, 4, 5 pops 5 and 4 and keeps 1.
  if (dim < dim_ && resize_type == kCopyData)
    while (!pairs_.empty() && pairs_.back().first >= dim) pairs_.pop_back();
  dim_ = dim;
}

// The maximum has to take the implicit zeros into account, not just the stored values. A vector
// without pairs leaves ans at minus infinity, falls through to the gap search and returns 0 at
// index 0. The dimension must be positive, as there is no maximum otherwise.
template <typename Real>
Real SparseVector<Real>::Max(int32 *index_out) const {
  KALDI_ASSERT(dim_ > 0 && pairs_.size() <= static_cast<size_t>(dim_));
  Real ans = -std::numeric_limits<Real>::infinity();
  int32 index = 0;
  for (const auto &p : pairs_) {
    // The strict comparison reports the lowest index among equal stored maxima.
    if (p.second > ans) {
      ans = p.second;
      index = p.first;
    }
  }
  // A stored maximum of at least 0 cannot be beaten by an implicit zero, and with dim_ pairs there
  // are no implicit zeros at all.
  if (ans >= 0 || pairs_.size() == static_cast<size_t>(dim_)) {
    *index_out = index;
    return ans;
  }
  // Every stored value is negative and some index is missing: the first
  // missing index holds an implicit zero, the largest value.
  int32 next = 0;
  // next is the lowest index not yet seen. With dimension 4 and negative values at 0, 1 and 3 it
  // goes to 1, then 2, and the pair at 3 stops the loop, so index 2 is returned. If the pairs end
  // before a gap is met, next is the index just after the last one.
  for (const auto &p : pairs_) {
    if (p.first > next) break;
    next = p.first + 1;
  }
  // There are fewer pairs than indexes here and their indexes are distinct, so the first gap must
  // lie inside the dimension.
  KALDI_ASSERT(next < dim_);
  *index_out = next;
  return 0.0;
}

// Dot product that visits the stored pairs alone, so its cost follows NumElements() rather than
// the dimension. The dimension check is what keeps the indexed reads from vec in bounds.
template <typename Real>
Real VecSvec(const VectorBase<Real> &vec, const SparseVector<Real> &svec) {
  KALDI_ASSERT(vec.Dim() == svec.Dim());
  MatrixIndexT n = svec.NumElements();
  const std::pair<MatrixIndexT, Real> *sdata = svec.Data();
  const Real *data = vec.Data();
  Real ans = 0.0;
  for (MatrixIndexT i = 0; i < n; i++)
    ans += data[sdata[i].first] * sdata[i].second;
  return ans;
}

// ---------------------------------------------------------------------------
// SparseMatrix

template <typename Real>
MatrixIndexT SparseMatrix<Real>::NumRows() const {
  return rows_.size();
}

// The column count is not stored but taken from row 0, so the rows must share one dimension. A
// matrix without rows reports 0 columns, whatever it was resized to; this is why many size checks
// below skip the column test when there are no rows.
template <typename Real>
MatrixIndexT SparseMatrix<Real>::NumCols() const {
  return rows_.empty() ? 0 : rows_[0].Dim();
}

template <typename Real>
MatrixIndexT SparseMatrix<Real>::NumElements() const {
  // Summed in 64 bits so that a total too large for the 32-bit return type is caught by the
  // assertion before the narrowing cast.
  int64 n = 0;
  for (const auto &row : rows_) n += row.NumElements();
  KALDI_ASSERT(n <= std::numeric_limits<int32>::max());
  return static_cast<MatrixIndexT>(n);
}

template <typename Real>
SparseVector<Real> *SparseMatrix<Real>::Data() {
  return rows_.empty() ? NULL : rows_.data();
}

template <typename Real>
const SparseVector<Real> *SparseMatrix<Real>::Data() const {
  return rows_.empty() ? NULL : rows_.data();
}

template <typename Real>
Real SparseMatrix<Real>::Sum() const {
  Real sum = 0;
  for (const auto &row : rows_) sum += row.Sum();
  return sum;
}

// Implicit zeros contribute nothing, so the stored values suffice: values 3 and 4 anywhere in the
// matrix give the square root of 25, which is 5.
template <typename Real>
Real SparseMatrix<Real>::FrobeniusNorm() const {
  Real squared_sum = 0;
  for (const auto &row : rows_) {
    const std::pair<MatrixIndexT, Real> *data = row.Data();
    for (MatrixIndexT j = 0; j < row.NumElements(); ++j)
      squared_sum += data[j].second * data[j].second;
  }
  return std::sqrt(squared_sum);
}

template <typename Real>
template <typename OtherReal>
void SparseMatrix<Real>::CopyToMat(MatrixBase<OtherReal> *other,
                                   MatrixTransposeType trans) const {
  MatrixIndexT num_rows = NumRows(), num_cols = NumCols();
  // This branch needs no SetZero() on the whole matrix, since CopyElementsToVec clears each row
  // before filling it. The transposed branch scatters one sparse row over many dense rows and so
  // has to clear everything first.
  if (trans == kNoTrans) {
    KALDI_ASSERT(other->NumRows() == num_rows &&
                 (num_rows == 0 || other->NumCols() == num_cols));
    for (MatrixIndexT i = 0; i < num_rows; i++) {
      // A view of row i, so the copy writes straight into other. The cast makes the offset a
      // size_t product, which a large matrix could overflow in 32 bits.
      SubVector<OtherReal> vec(
          other->Data() + static_cast<size_t>(i) * other->Stride(),
          other->NumCols());
      rows_[i].CopyElementsToVec(&vec);
    }
  } else {
    KALDI_ASSERT(num_rows == other->NumCols() &&
                 (num_rows == 0 || num_cols == other->NumRows()));
    other->SetZero();
    OtherReal *col_data = other->Data();
    MatrixIndexT stride = other->Stride();
    // col_data points to the top of the dense column that receives this sparse row, and the
    // entry's index counts strides downwards. Sparse entry (2, 1) is written at Data() + 2 + 1 *
    // stride, which is dense element (1, 2).
    for (MatrixIndexT row = 0; row < num_rows; row++, col_data++) {
      const SparseVector<Real> &svec = rows_[row];
      const std::pair<MatrixIndexT, Real> *sdata = svec.Data();
      for (MatrixIndexT e = 0; e < svec.NumElements(); e++)
        col_data[static_cast<size_t>(sdata[e].first) * stride] =
            sdata[e].second;
    }
  }
}

// Writes the stored values alone, without their positions: row by row, in pair order within a row.
// The caller must size other to NumElements() beforehand.
template <typename Real>
void SparseMatrix<Real>::CopyElementsToVec(VectorBase<Real> *other) const {
  KALDI_ASSERT(other->Dim() == NumElements());
  Real *dst = other->Data();
  for (const auto &row : rows_)
    for (MatrixIndexT j = 0; j < row.NumElements(); ++j)
      *dst++ = row.GetElement(j).second;
}

template <typename Real>
template <typename OtherReal>
void SparseMatrix<Real>::CopyFromSmat(const SparseMatrix<OtherReal> &other,
                                      MatrixTransposeType trans) {
  if (trans == kNoTrans) {
    rows_.resize(other.NumRows());
    for (size_t r = 0; r < rows_.size(); ++r)
      rows_[r].CopyFromSvec(other.Row(r));
  } else {
    // Transposes by collecting entry (i, j) as the pair (i, value) in list j. Rows are visited in
    // ascending order, so each list comes out sorted. With 3 columns, the entries (0, 2) = 5 and
    // (1, 0) = 7 give the lists {(1, 7)}, {} and {(0, 5)}.
    std::vector<std::vector<std::pair<MatrixIndexT, Real> > > pairs(
        other.NumCols());
    for (MatrixIndexT i = 0; i < other.NumRows(); ++i) {
      const SparseVector<OtherReal> &row = other.Row(i);
      for (MatrixIndexT e = 0; e < row.NumElements(); ++e)
        pairs[row.GetElement(e).first].push_back(
            std::make_pair(i, static_cast<Real>(row.GetElement(e).second)));
    }
    // The source's row count becomes the new column count. The result is built apart and swapped
    // in, so the old rows stay in place until it is complete.
    SparseMatrix<Real> temp(other.NumRows(), pairs);
    Swap(&temp);
  }
}

template <typename Real>
void SparseMatrix<Real>::Write(std::ostream &os, bool binary) const {
  int32 num_rows = rows_.size();
  if (binary) {
    // The same token for float and double: the values are read through
    // ReadBasicType, which converts.
    WriteToken(os, binary, "SM");
    WriteBasicType(os, binary, num_rows);
    for (const auto &row : rows_) row.Write(os, binary);
  } else {
    // A 2 by 3 matrix with a single 1 in its top left corner becomes "rows=2 dim=3 [ 0 1 ] dim=3 [
    // ] " and a newline.
    os << "rows=" << num_rows << " ";
    for (const auto &row : rows_) row.Write(os, binary);
    os << "\n";
  }
}

template <typename Real>
void SparseMatrix<Real>::Read(std::istream &is, bool binary) {
  int32 num_rows;
  if (binary) {
    ExpectToken(is, binary, "SM");
    ReadBasicType(is, binary, &num_rows);
    // Binary row counts from 0 to 9999999 are accepted; others are rejected before any row is
    // read.
    if (num_rows < 0 || num_rows >= 10000000)
      KALDI_ERR << "Reading sparse matrix, invalid row count " << num_rows;
  } else {
    std::string str;
    is >> str;
    if (str.substr(0, 5) != "rows=")
      KALDI_ERR << "Reading sparse matrix, expected 'rows=xxx', got " << str;
    std::istringstream rows_istr(str.substr(5));
    num_rows = -1;
    rows_istr >> num_rows;
    if (num_rows < 0 || rows_istr.fail())
      KALDI_ERR << "Reading sparse matrix, expected 'rows=[int]', got " << str;
  }
  // Rows are added as they are read, so that a corrupt count allocates no
  // more than the stream holds.
  std::vector<SparseVector<Real> > rows;
  rows.reserve(std::min<size_t>(num_rows, kReadReserveStep));
  for (int32 row = 0; row < num_rows; row++) {
    rows.emplace_back();
    rows.back().Read(is, binary);
    // Enforces the shared row dimension that NumCols() depends on. The first row is compared with
    // itself and passes.
    if (rows.back().Dim() != rows[0].Dim())
      KALDI_ERR << "Reading sparse matrix, row " << row << " has dimension "
                << rows.back().Dim() << ", row 0 has " << rows[0].Dim();
  }
  // Swapped in last, so an error in any row leaves the matrix as it was.
  rows_.swap(rows);
}

// Accumulates into *other, in contrast to CopyToMat, and so does no clearing in either branch. In
// the untransposed case the column count is checked row by row inside AddToVec.
template <typename Real>
void SparseMatrix<Real>::AddToMat(BaseFloat alpha, MatrixBase<Real> *other,
                                  MatrixTransposeType trans) const {
  MatrixIndexT num_rows = NumRows(), num_cols = NumCols();
  if (trans == kNoTrans) {
    KALDI_ASSERT(other->NumRows() == num_rows);
    for (MatrixIndexT i = 0; i < num_rows; i++) {
      SubVector<Real> vec(
          other->Data() + static_cast<size_t>(i) * other->Stride(),
          other->NumCols());
      rows_[i].AddToVec(alpha, &vec);
    }
  } else {
    KALDI_ASSERT(num_rows == other->NumCols() &&
                 (num_rows == 0 || num_cols == other->NumRows()));
    Real *col_data = other->Data();
    MatrixIndexT stride = other->Stride();
    // Walks the dense columns as the transposed branch of CopyToMat does: one step right per
    // sparse row, one stride down per unit of index.
    for (MatrixIndexT row = 0; row < num_rows; row++, col_data++) {
      const SparseVector<Real> &svec = rows_[row];
      const std::pair<MatrixIndexT, Real> *sdata = svec.Data();
      for (MatrixIndexT e = 0; e < svec.NumElements(); e++)
        col_data[static_cast<size_t>(sdata[e].first) * stride] +=
            alpha * sdata[e].second;
    }
  }
}

template <typename Real>
const SparseVector<Real> &SparseMatrix<Real>::Row(MatrixIndexT r) const {
  // The cast turns a negative r into a huge value, so the single comparison guards both ends of
  // the range.
  KALDI_ASSERT(static_cast<size_t>(r) < rows_.size());
  return rows_[r];
}

// Overwrites an existing row with a copy of vec and does not add rows, so the matrix must be sized
// first. The dimension check keeps the rows uniform, as NumCols() needs.
template <typename Real>
void SparseMatrix<Real>::SetRow(int32 r, const SparseVector<Real> &vec) {
  KALDI_ASSERT(static_cast<size_t>(r) < rows_.size() &&
               vec.Dim() == rows_[0].Dim());
  rows_[r] = vec;
}

template <typename Real>
void SparseMatrix<Real>::SelectRows(const std::vector<int32> &row_indexes,
                                    const SparseMatrix<Real> &smat_other) {
  // This discards the current rows before smat_other is read, so the two must be different
  // matrices. Indexes may repeat or be out of order: {2, 0, 2} gives three rows, the first and
  // last equal.
  Resize(row_indexes.size(), smat_other.NumCols());
  for (size_t i = 0; i < row_indexes.size(); ++i)
    SetRow(i, smat_other.Row(row_indexes[i]));
}

// Builds a matrix with at most one 1 per row; a negative index leaves its row empty. Indexes {2,
// -1, 0} with dim 3 give the rows 0 0 1, 0 0 0 and 1 0 0. An index of dim or more fails the range
// assertion in the SparseVector constructor.
template <typename Real>
SparseMatrix<Real>::SparseMatrix(const std::vector<int32> &indexes, int32 dim,
                                 MatrixTransposeType trans) {
  std::vector<std::vector<std::pair<MatrixIndexT, Real> > > pairs(
      indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i)
    if (indexes[i] >= 0)
      pairs[i].push_back(std::make_pair(indexes[i], Real(1)));
  SparseMatrix<Real> smat(dim, pairs);
  if (trans == kNoTrans) {
    this->Swap(&smat);
  } else {
    // The entries are simplest to place row by row, so kTrans builds that form first and then
    // takes its transpose, where each index selects a row and its position in the list gives the
    // column.
    SparseMatrix<Real> tmp(smat, kTrans);
    this->Swap(&tmp);
  }
}

// Like the constructor above, with weights(i) in place of 1. A zero weight leaves its row empty,
// because the SparseVector constructor drops zero values.
template <typename Real>
SparseMatrix<Real>::SparseMatrix(const std::vector<int32> &indexes,
                                 const VectorBase<Real> &weights, int32 dim,
                                 MatrixTransposeType trans) {
  KALDI_ASSERT(static_cast<size_t>(weights.Dim()) == indexes.size());
  std::vector<std::vector<std::pair<MatrixIndexT, Real> > > pairs(
      indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i)
    if (indexes[i] >= 0)
      pairs[i].push_back(std::make_pair(indexes[i], weights(i)));
  SparseMatrix<Real> smat(dim, pairs);
  if (trans == kNoTrans) {
    this->Swap(&smat);
  } else {
    SparseMatrix<Real> tmp(smat, kTrans);
    this->Swap(&tmp);
  }
}

template <typename Real>
SparseMatrix<Real> &SparseMatrix<Real>::operator=(
    const SparseMatrix<Real> &other) {
  rows_ = other.rows_;
  return *this;
}

template <typename Real>
void SparseMatrix<Real>::Swap(SparseMatrix<Real> *other) {
  rows_.swap(other->rows_);
}

template <typename Real>
SparseMatrix<Real>::SparseMatrix(
    int32 dim,
    const std::vector<std::vector<std::pair<MatrixIndexT, Real> > > &pairs)
    : rows_(pairs.size()) {
  // Each row passes through the SparseVector constructor, so the lists may be unsorted and hold
  // duplicates, which are summed. All rows get dimension dim, including those with an empty list.
  // The swap moves the finished row in without copying its pairs.
  for (size_t row = 0; row < pairs.size(); row++) {
    SparseVector<Real> svec(dim, pairs[row]);
    rows_[row].Swap(&svec);
  }
}

// Keeps the current size, so the matrix must be resized beforehand; without rows this does
// nothing.
template <typename Real>
void SparseMatrix<Real>::SetRandn(BaseFloat zero_prob) {
  for (auto &row : rows_) row.SetRandn(zero_prob);
}

template <typename Real>
void SparseMatrix<Real>::Resize(MatrixIndexT num_rows, MatrixIndexT num_cols,
                                MatrixResizeType resize_type) {
  KALDI_ASSERT(num_rows >= 0 && num_cols >= 0);
  // A sparse row has no undefined state, so kUndefined gives zeros just like kSetZero. Once the
  // rows are cleared, the kCopyData path has nothing to preserve and simply creates empty rows.
  if (resize_type == kSetZero || resize_type == kUndefined) {
    rows_.clear();
    Resize(num_rows, num_cols, kCopyData);
  } else {
    // Both old sizes must be taken before the resize, since NumCols() looks at row 0 and rows_ is
    // about to change.
    int32 old_num_rows = rows_.size(), old_num_cols = NumCols();
    // Added rows are created with the new column count, so only the surviving ones need adjusting.
    // Going from 2 by 5 to 3 by 4 creates row 2 with dimension 4 and trims rows 0 and 1 to 4.
    rows_.resize(num_rows, SparseVector<Real>(num_cols));
    if (num_cols != old_num_cols)
      for (int32 row = 0; row < std::min(old_num_rows, num_rows); row++)
        rows_[row].Resize(num_cols, kCopyData);
  }
}

// Stacks the inputs in order by moving their rows out rather than copying pairs, and leaves the
// input list empty. *this must not be one of the inputs, as its rows are cleared first.
template <typename Real>
void SparseMatrix<Real>::AppendSparseMatrixRows(
    std::vector<SparseMatrix<Real> > *inputs) {
  rows_.clear();
  size_t num_rows = 0;
  for (const auto &input : *inputs) num_rows += input.rows_.size();
  // With the total reserved, rows_ does not reallocate while rows are being moved in.
  rows_.reserve(num_rows);
  for (auto &input : *inputs)
    for (auto &row : input.rows_) {
      rows_.emplace_back();
      rows_.back().Swap(&row);
    }
  int32 num_cols = NumCols();
  // Checked on the collected rows, so an input without rows has no say and its column count of 0
  // causes no mismatch. By this point the rows have already left the inputs, so they are not
  // restored if the error is raised.
  for (const auto &row : rows_)
    if (row.Dim() != num_cols)
      KALDI_ERR << "Appending rows with inconsistent dimensions, " << row.Dim()
                << " vs. " << num_cols;
  inputs->clear();
}

template <typename Real>
void SparseMatrix<Real>::Scale(Real alpha) {
  for (auto &row : rows_) row.Scale(alpha);
}

template <typename Real>
SparseMatrix<Real>::SparseMatrix(const MatrixBase<Real> &mat) {
  rows_.resize(mat.NumRows());
  for (MatrixIndexT row = 0; row < mat.NumRows(); row++) {
    // The SparseVector constructor keeps the nonzero elements of the dense row, and the swap then
    // moves them into place.
    SparseVector<Real> this_row(mat.Row(row));
    rows_[row].Swap(&this_row);
  }
}

// Computes tr(A B), or tr(A B^T) with kTrans, without forming the product. The transposed trace is
// the sum of A(r, c) B(r, c), which is a dot product per row. The plain one is the sum of A(k, i)
// B(i, k), which pairs column i of A with row i of B.
template <typename Real>
Real TraceMatSmat(const MatrixBase<Real> &A, const SparseMatrix<Real> &B,
                  MatrixTransposeType trans) {
  Real sum = 0.0;
  if (trans == kTrans) {
    MatrixIndexT num_rows = A.NumRows();
    KALDI_ASSERT(B.NumRows() == num_rows);
    // Only the row counts are compared above; VecSvec checks the column counts for each pair of
    // rows.
    for (MatrixIndexT r = 0; r < num_rows; r++)
      sum += VecSvec(A.Row(r), B.Row(r));
  } else {
    const Real *A_col = A.Data();
    MatrixIndexT stride = A.Stride(), A_cols = A.NumCols(),
                 A_rows = A.NumRows();
    KALDI_ASSERT(A_rows == B.NumCols() && A_cols == B.NumRows());
    // A_col points to the top of column i of A, and an entry of B at index k picks the element k
    // strides below it.
    for (MatrixIndexT i = 0; i < A_cols; i++, A_col++) {
      Real col_sum = 0.0;
      const SparseVector<Real> &svec = B.Row(i);
      const std::pair<MatrixIndexT, Real> *sdata = svec.Data();
      for (MatrixIndexT e = 0; e < svec.NumElements(); e++)
        col_sum += A_col[static_cast<size_t>(stride) * sdata[e].first] *
                   sdata[e].second;
      sum += col_sum;
    }
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Dense-matrix members with sparse operands.

template <typename Real>
void MatrixBase<Real>::AddSmat(Real alpha, const SparseMatrix<Real> &A,
                               MatrixTransposeType trans) {
  // The asserts establish that every offset computed below falls inside this matrix, since the
  // update loop writes through data_ without checks of its own.
  if (trans == kNoTrans) {
    KALDI_ASSERT(NumRows() == A.NumRows());
    KALDI_ASSERT(A.NumRows() == 0 || NumCols() == A.NumCols());
  } else {
    KALDI_ASSERT(NumCols() == A.NumRows());
    KALDI_ASSERT(A.NumRows() == 0 || NumRows() == A.NumCols());
  }
  for (MatrixIndexT i = 0; i < A.NumRows(); ++i) {
    const SparseVector<Real> &row = A.Row(i);
    const std::pair<MatrixIndexT, Real> *sdata = row.Data();
    for (MatrixIndexT e = 0; e < row.NumElements(); ++e) {
      // Entry (i, j) goes to row i, column j, or to row j, column i when transposed. With a stride
      // of 8, entry (2, 5) has offset 2 * 8 + 5 = 21, or 5 * 8 + 2 = 42.
      size_t offset = (trans == kNoTrans)
                          ? static_cast<size_t>(i) * stride_ + sdata[e].first
                          : static_cast<size_t>(sdata[e].first) * stride_ + i;
      data_[offset] += alpha * sdata[e].second;
    }
  }
}

// Sets *this to beta * *this + alpha * op(A) B, with work proportional to the stored entries of A
// times the columns of B.
template <typename Real>
void MatrixBase<Real>::AddSmatMat(Real alpha, const SparseMatrix<Real> &A,
                                  MatrixTransposeType transA,
                                  const MatrixBase<Real> &B, Real beta) {
  if (transA == kNoTrans) {
    KALDI_ASSERT(NumRows() == A.NumRows());
    KALDI_ASSERT(NumCols() == B.NumCols());
    KALDI_ASSERT(A.NumRows() == 0 || A.NumCols() == B.NumRows());
  } else {
    KALDI_ASSERT(A.NumRows() == 0 || NumRows() == A.NumCols());
    KALDI_ASSERT(NumCols() == B.NumCols());
    KALDI_ASSERT(A.NumRows() == B.NumRows());
  }
  // beta has to be applied once before the loop, because a row of *this can receive several
  // updates. B must not share memory with *this, as it is read after this scaling and between the
  // updates.
  this->Scale(beta);
  MatrixIndexT cols = NumCols();
  // Each stored A(i, k) adds alpha A(i, k) B(k, :) to row i (kNoTrans); with
  // kTrans, A(k, i) adds to row i from row k of B.
  for (MatrixIndexT r = 0; r < A.NumRows(); ++r) {
    const SparseVector<Real> &row = A.Row(r);
    const std::pair<MatrixIndexT, Real> *sdata = row.Data();
    for (MatrixIndexT e = 0; e < row.NumElements(); ++e) {
      MatrixIndexT this_row = (transA == kNoTrans) ? r : sdata[e].first,
                   b_row = (transA == kNoTrans) ? sdata[e].first : r;
      // Rows are contiguous in memory, so both increments are 1 and the length is the column
      // count.
      cblas_Xaxpy(cols, alpha * sdata[e].second,
                  B.Data() + static_cast<size_t>(b_row) * B.Stride(), 1,
                  data_ + static_cast<size_t>(this_row) * stride_, 1);
    }
  }
}

// Sets *this to beta * *this + alpha * A op(B). It mirrors AddSmatMat, with columns of A taking
// the part of rows of B.
template <typename Real>
void MatrixBase<Real>::AddMatSmat(Real alpha, const MatrixBase<Real> &A,
                                  const SparseMatrix<Real> &B,
                                  MatrixTransposeType transB, Real beta) {
  if (transB == kNoTrans) {
    KALDI_ASSERT(NumRows() == A.NumRows());
    KALDI_ASSERT(B.NumRows() == 0 || NumCols() == B.NumCols());
    KALDI_ASSERT(A.NumCols() == B.NumRows());
  } else {
    KALDI_ASSERT(NumRows() == A.NumRows());
    KALDI_ASSERT(NumCols() == B.NumRows());
    KALDI_ASSERT(B.NumRows() == 0 || A.NumCols() == B.NumCols());
  }
  // As in AddSmatMat, the scaling comes before any accumulation, and A must not share memory with
  // *this.
  this->Scale(beta);
  MatrixIndexT rows = NumRows();
  // Each stored B(k, j) adds alpha B(k, j) A(:, k) to column j (kNoTrans);
  // with kTrans, B(j, k) adds A(:, k) to column j.
  for (MatrixIndexT r = 0; r < B.NumRows(); ++r) {
    const SparseVector<Real> &row = B.Row(r);
    const std::pair<MatrixIndexT, Real> *sdata = row.Data();
    for (MatrixIndexT e = 0; e < row.NumElements(); ++e) {
      MatrixIndexT a_col = (transB == kNoTrans) ? r : sdata[e].first,
                   this_col = (transB == kNoTrans) ? sdata[e].first : r;
      // Starting at a column offset and stepping by the stride walks down one column. Source and
      // target have separate strides because they are different matrices.
      cblas_Xaxpy(rows, alpha * sdata[e].second, A.Data() + a_col, A.Stride(),
                  data_ + this_col, stride_);
    }
  }
}

// ---------------------------------------------------------------------------
// GeneralMatrix

void GeneralMatrix::Clear() {
  // The class relies on at most one of its three members having rows: the other methods find the
  // active storage by testing row counts. Emptying all three therefore gives the empty state.
  mat_.Resize(0, 0);
  cmat_.Clear();
  smat_.Resize(0, 0);
}

GeneralMatrix &GeneralMatrix::operator=(const MatrixBase<BaseFloat> &mat) {
  // Storage left over from the previous value could otherwise win in Type(), which tests sparse
  // before compressed and compressed before full.
  Clear();
  mat_ = mat;
  return *this;
}

GeneralMatrix &GeneralMatrix::operator=(const CompressedMatrix &cmat) {
  Clear();
  cmat_ = cmat;
  return *this;
}

GeneralMatrix &GeneralMatrix::operator=(const SparseMatrix<BaseFloat> &smat) {
  Clear();
  smat_ = smat;
  return *this;
}

GeneralMatrix &GeneralMatrix::operator=(const GeneralMatrix &gmat) {
  if (&gmat == this) return *this;
  // Copying all three members, including the empty ones, also removes whatever storage was in use
  // before, so no Clear() is needed.
  mat_ = gmat.mat_;
  smat_ = gmat.smat_;
  cmat_ = gmat.cmat_;
  return *this;
}

// The type is derived from the row counts rather than stored in a tag, so filling or emptying a
// member changes it. An empty object reports kFullMatrix.
GeneralMatrixType GeneralMatrix::Type() const {
  if (smat_.NumRows() != 0) return kSparseMatrix;
  if (cmat_.NumRows() != 0) return kCompressedMatrix;
  return kFullMatrix;
}

MatrixIndexT GeneralMatrix::NumRows() const {
  if (smat_.NumRows() != 0) return smat_.NumRows();
  if (cmat_.NumRows() != 0) return cmat_.NumRows();
  return mat_.NumRows();
}

MatrixIndexT GeneralMatrix::NumCols() const {
  if (smat_.NumCols() != 0) return smat_.NumCols();
  if (cmat_.NumCols() != 0) return cmat_.NumCols();
  return mat_.NumCols();
}

// Acts on full storage alone; sparse and already compressed contents are left as they are.
void GeneralMatrix::Compress() {
  if (mat_.NumRows() != 0) {
    cmat_.CopyFromMat(mat_);
    // Emptying mat_ is needed to keep a single active storage: GetMatrix tests mat_ first, while
    // Type() would already report the compressed form.
    mat_.Resize(0, 0);
  }
}

// The reverse of Compress. The size is read from cmat_ before it is cleared, and sparse contents
// are not expanded.
void GeneralMatrix::Uncompress() {
  if (cmat_.NumRows() != 0) {
    mat_.Resize(cmat_.NumRows(), cmat_.NumCols(), kUndefined);
    cmat_.CopyToMat(&mat_);
    cmat_.Clear();
  }
}

// Expands any storage type to a full matrix and sizes *mat itself, in contrast to CopyToMat, where
// the destination must already have the right size.
void GeneralMatrix::GetMatrix(Matrix<BaseFloat> *mat) const {
  if (mat_.NumRows() != 0) {
    *mat = mat_;
  } else if (cmat_.NumRows() != 0) {
    mat->Resize(cmat_.NumRows(), cmat_.NumCols(), kUndefined);
    cmat_.CopyToMat(mat);
  } else if (smat_.NumRows() != 0) {
    mat->Resize(smat_.NumRows(), smat_.NumCols(), kUndefined);
    smat_.CopyToMat(mat);
  } else {
    mat->Resize(0, 0);
  }
}

void GeneralMatrix::CopyToMat(MatrixBase<BaseFloat> *mat,
                              MatrixTransposeType trans) const {
  if (mat_.NumRows() != 0) {
    mat->CopyFromMat(mat_, trans);
  } else if (cmat_.NumRows() != 0) {
    cmat_.CopyToMat(mat, trans);
  } else if (smat_.NumRows() != 0) {
    smat_.CopyToMat(mat, trans);
  } else {
    // An empty object has no elements to give, so an empty destination is the one accepted here.
    KALDI_ASSERT(mat->NumRows() == 0);
  }
}

// Scales in whichever form is active, without converting; an empty object is left alone.
void GeneralMatrix::Scale(BaseFloat alpha) {
  if (mat_.NumRows() != 0)
    mat_.Scale(alpha);
  else if (cmat_.NumRows() != 0)
    cmat_.Scale(alpha);
  else if (smat_.NumRows() != 0)
    smat_.Scale(alpha);
}

// An empty object passes the test and returns an empty sparse matrix. AppendGeneralMatrixRows
// relies on this for its empty inputs.
const SparseMatrix<BaseFloat> &GeneralMatrix::GetSparseMatrix() const {
  if (mat_.NumRows() != 0 || cmat_.NumRows() != 0)
    KALDI_ERR << "GetSparseMatrix called on GeneralMatrix of wrong type.";
  return smat_;
}

void GeneralMatrix::SwapSparseMatrix(SparseMatrix<BaseFloat> *smat) {
  // The other two storages must be empty, or swapping in a nonempty matrix would leave two active
  // at once. After the swap, the caller holds the previous sparse contents.
  if (mat_.NumRows() != 0 || cmat_.NumRows() != 0)
    KALDI_ERR << "GetSparseMatrix called on GeneralMatrix of wrong type.";
  smat->Swap(&smat_);
}

void GeneralMatrix::SwapCompressedMatrix(CompressedMatrix *cmat) {
  if (mat_.NumRows() != 0 || smat_.NumRows() != 0)
    KALDI_ERR << "GetSparseMatrix called on GeneralMatrix of wrong type.";
  cmat->Swap(&cmat_);
}

const CompressedMatrix &GeneralMatrix::GetCompressedMatrix() const {
  if (mat_.NumRows() != 0 || smat_.NumRows() != 0)
    KALDI_ERR << "GetCompressedMatrix called on GeneralMatrix of wrong type.";
  return cmat_;
}

const Matrix<BaseFloat> &GeneralMatrix::GetFullMatrix() const {
  if (smat_.NumRows() != 0 || cmat_.NumRows() != 0)
    KALDI_ERR << "GetFullMatrix called on GeneralMatrix of wrong type.";
  return mat_;
}

void GeneralMatrix::SwapFullMatrix(Matrix<BaseFloat> *mat) {
  if (cmat_.NumRows() != 0 || smat_.NumRows() != 0)
    KALDI_ERR << "SwapMatrix called on GeneralMatrix of wrong type.";
  mat->Swap(&mat_);
}

// No type marker is added; Read tells the formats apart by how each one starts. An empty object is
// written as an empty full matrix.
void GeneralMatrix::Write(std::ostream &os, bool binary) const {
  if (smat_.NumRows() != 0)
    smat_.Write(os, binary);
  else if (cmat_.NumRows() != 0)
    cmat_.Write(os, binary);
  else
    mat_.Write(os, binary);
}

void GeneralMatrix::Read(std::istream &is, bool binary) {
  Clear();
  if (binary) {
    // peek() leaves the character in the stream, because the chosen reader expects to find its
    // whole token.
    int peekval = is.peek();
    if (peekval == 'C')
      cmat_.Read(is, binary);  // "CM", "CM2", "CM3"
    else if (peekval == 'S')
      smat_.Read(is, binary);  // "SM"
    else
      mat_.Read(is, binary);
  } else {
    // Text holds only full and sparse matrices ("rows=...").
    is >> std::ws;
    // SparseMatrix::Write starts its text with "rows=", so the first character after white space
    // is enough to decide.
    if (is.peek() == 'r')
      smat_.Read(is, binary);
    else
      mat_.Read(is, binary);
  }
}

void GeneralMatrix::AddToMat(BaseFloat alpha, MatrixBase<BaseFloat> *mat,
                             MatrixTransposeType trans) const {
  switch (this->Type()) {
    case kFullMatrix:
      mat->AddMat(alpha, mat_, trans);
      break;
    case kSparseMatrix:
      smat_.AddToMat(alpha, mat, trans);
      break;
    case kCompressedMatrix: {
      // The compressed values are expanded into a temporary full matrix, so this case needs extra
      // memory for the whole matrix.
      Matrix<BaseFloat> temp_mat(cmat_);
      mat->AddMat(alpha, temp_mat, trans);
      break;
    }
    default:
      KALDI_ERR << "Invalid general-matrix type.";
  }
}

// Exchanging all three members also exchanges the storage types, so the two objects need not be of
// the same kind.
void GeneralMatrix::Swap(GeneralMatrix *other) {
  mat_.Swap(&(other->mat_));
  cmat_.Swap(&(other->cmat_));
  smat_.Swap(&(other->smat_));
}

// Stacks the matrices in order. The result is sparse if all nonempty inputs are sparse and full
// otherwise, even when the inputs are all compressed.
void AppendGeneralMatrixRows(const std::vector<const GeneralMatrix *> &src,
                             GeneralMatrix *mat) {
  // The output is emptied before src is read, so mat must not be among the inputs.
  mat->Clear();
  if (src.empty()) return;
  // Empty inputs report kFullMatrix, so the row count is tested too, or a single one would force a
  // full result. If every input is empty, the sparse path runs and yields an empty matrix.
  bool all_sparse = true;
  for (const GeneralMatrix *m : src)
    if (m->Type() != kSparseMatrix && m->NumRows() != 0) all_sparse = false;
  if (all_sparse) {
    // Copies are made because AppendSparseMatrixRows takes the rows out of its inputs, and those
    // in src are const.
    std::vector<SparseMatrix<BaseFloat> > sparse_mats(src.size());
    for (size_t i = 0; i < src.size(); i++)
      sparse_mats[i] = src[i]->GetSparseMatrix();
    SparseMatrix<BaseFloat> appended;
    appended.AppendSparseMatrixRows(&sparse_mats);
    mat->SwapSparseMatrix(&appended);
    return;
  }
  // At this point at least one input has rows and is not sparse, so num_cols is set before it is
  // used. The value -1 means that no such input has been seen yet.
  int32 tot_rows = 0, num_cols = -1;
  for (const GeneralMatrix *m : src) {
    if (m->NumRows() == 0) continue;
    tot_rows += m->NumRows();
    if (num_cols == -1)
      num_cols = m->NumCols();
    else if (num_cols != m->NumCols())
      KALDI_ERR << "Appending rows of matrices with inconsistent num-cols: "
                << num_cols << " vs. " << m->NumCols();
  }
  Matrix<BaseFloat> appended(tot_rows, num_cols, kUndefined);
  int32 row_offset = 0;
  for (const GeneralMatrix *m : src) {
    if (m->NumRows() == 0) continue;
    // dest is a view into appended, so CopyToMat expands each storage type directly into place.
    // Inputs with 2, 0 and 3 rows give 5 rows in total and offsets 0 and 2; together the views
    // cover each row, so the undefined start contents are all overwritten.
    SubMatrix<BaseFloat> dest(appended, row_offset, m->NumRows(), 0, num_cols);
    m->CopyToMat(&dest);
    row_offset += m->NumRows();
  }
  mat->SwapFullMatrix(&appended);
}

namespace {

// Shared by the filters below. It requires one flag per row and raises an error if none is set, so
// callers can count on a result between 1 and num_rows.
int32 CountKeptRows(const std::vector<bool> &keep_rows, int32 num_rows) {
  KALDI_ASSERT(keep_rows.size() == static_cast<size_t>(num_rows));
  int32 n = std::count(keep_rows.begin(), keep_rows.end(), true);
  if (n == 0) KALDI_ERR << "No kept rows";
  return n;
}

}  // namespace

template <typename Real>
void FilterMatrixRows(const Matrix<Real> &in,
                      const std::vector<bool> &keep_rows, Matrix<Real> *out) {
  int32 num_kept = CountKeptRows(keep_rows, in.NumRows());
  // Equal counts mean that all flags are set, so a plain copy is enough.
  if (num_kept == in.NumRows()) {
    *out = in;
    return;
  }
  out->Resize(num_kept, in.NumCols(), kUndefined);
  int32 out_row = 0;
  // out_row advances for kept rows alone: flags true, false, true send input rows 0 and 2 to
  // output rows 0 and 1. in and out must be different objects, since out has been resized by now.
  for (int32 in_row = 0; in_row < in.NumRows(); ++in_row)
    if (keep_rows[in_row]) out->Row(out_row++).CopyFromVec(in.Row(in_row));
}

template <typename Real>
void FilterSparseMatrixRows(const SparseMatrix<Real> &in,
                            const std::vector<bool> &keep_rows,
                            SparseMatrix<Real> *out) {
  int32 num_kept = CountKeptRows(keep_rows, in.NumRows());
  if (num_kept == in.NumRows()) {
    *out = in;
    return;
  }
  // Creates num_kept empty rows with the input's dimension, which SetRow needs for its row and
  // dimension checks.
  out->Resize(num_kept, in.NumCols(), kUndefined);
  int32 out_row = 0;
  for (int32 in_row = 0; in_row < in.NumRows(); ++in_row)
    if (keep_rows[in_row]) out->SetRow(out_row++, in.Row(in_row));
}

// The output is a full matrix whichever way the rows are decompressed.
void FilterCompressedMatrixRows(const CompressedMatrix &in,
                                const std::vector<bool> &keep_rows,
                                Matrix<BaseFloat> *out) {
  int32 num_kept = CountKeptRows(keep_rows, in.NumRows());
  if (num_kept == in.NumRows()) {
    out->Resize(in.NumRows(), in.NumCols(), kUndefined);
    in.CopyToMat(out);
    return;
  }
  // Decompressing by rows is slower than the whole matrix by columns; above
  // this fraction of kept rows the whole matrix is decompressed.
  const BaseFloat heuristic = 0.33;
  // Of 100 rows, keeping 40 exceeds 33 and takes the full route; keeping 20 decompresses row by
  // row.
  if (num_kept > heuristic * in.NumRows()) {
    Matrix<BaseFloat> full_mat(in);
    FilterMatrixRows(full_mat, keep_rows, out);
  } else {
    out->Resize(num_kept, in.NumCols(), kUndefined);
    int32 out_row = 0;
    for (int32 in_row = 0; in_row < in.NumRows(); ++in_row) {
      if (keep_rows[in_row]) {
        // A named view of the output row is needed because CopyRowToVec takes a pointer to its
        // destination. Writing through the view fills out directly.
        SubVector<BaseFloat> dest(out->Row(out_row++));
        in.CopyRowToVec(in_row, &dest);
      }
    }
  }
}

void FilterGeneralMatrixRows(const GeneralMatrix &in,
                             const std::vector<bool> &keep_rows,
                             GeneralMatrix *out) {
  // Clearing comes before in is read, so out must be a different object. It also lets the swaps
  // below succeed, as they require the other storages to be empty.
  out->Clear();
  int32 num_kept = CountKeptRows(keep_rows, in.NumRows());
  // This shortcut keeps the storage type. Otherwise a compressed input comes out full, while
  // sparse and full inputs keep their type.
  if (num_kept == in.NumRows()) {
    *out = in;
    return;
  }
  switch (in.Type()) {
    case kCompressedMatrix: {
      Matrix<BaseFloat> full_mat;
      FilterCompressedMatrixRows(in.GetCompressedMatrix(), keep_rows,
                                 &full_mat);
      out->SwapFullMatrix(&full_mat);
      return;
    }
    case kSparseMatrix: {
      SparseMatrix<BaseFloat> smat_out;
      FilterSparseMatrixRows(in.GetSparseMatrix(), keep_rows, &smat_out);
      out->SwapSparseMatrix(&smat_out);
      return;
    }
    case kFullMatrix: {
      Matrix<BaseFloat> full_mat_out;
      FilterMatrixRows(in.GetFullMatrix(), keep_rows, &full_mat_out);
      out->SwapFullMatrix(&full_mat_out);
      return;
    }
    default:
      KALDI_ERR << "Invalid general-matrix type.";
  }
}

// Copies num_rows rows starting at row_offset, repeating the first or last row where the range
// leaves the input. With 5 input rows, offset -2 and 9 output rows, the sources are 0, 0, 0, 1, 2,
// 3, 4, 4, 4. The storage type is kept, and out must not be the same object as in.
void ExtractRowRangeWithPadding(const GeneralMatrix &in, int32 row_offset,
                                int32 num_rows, GeneralMatrix *out) {
  out->Clear();
  // Returns before the input is checked, so asking for no rows is allowed even when in is empty.
  if (num_rows == 0) return;
  KALDI_ASSERT(num_rows > 0);
  int32 num_rows_in = in.NumRows();
  // We cannot extract rows from an empty matrix.
  KALDI_ASSERT(num_rows_in > 0);
  auto source_row = [&](int32 row) {
    // Added in 64 bits so that a large offset cannot overflow. The clamped value lies between 0
    // and num_rows_in - 1 and so fits in 32 bits again.
    int64 r = static_cast<int64>(row) + row_offset;
    return static_cast<int32>(r < 0 ? 0
                                    : (r >= num_rows_in ? num_rows_in - 1 : r));
  };
  switch (in.Type()) {
    case kFullMatrix: {
      const Matrix<BaseFloat> &mat_in = in.GetFullMatrix();
      Matrix<BaseFloat> mat_out(num_rows, mat_in.NumCols(), kUndefined);
      for (int32 row = 0; row < num_rows; row++)
        mat_out.Row(row).CopyFromVec(mat_in.Row(source_row(row)));
      out->SwapFullMatrix(&mat_out);
      break;
    }
    case kSparseMatrix: {
      const SparseMatrix<BaseFloat> &smat_in = in.GetSparseMatrix();
      // Starts with empty rows of the right dimension, because SetRow replaces existing rows and
      // compares dimensions with row 0.
      SparseMatrix<BaseFloat> smat_out(num_rows, smat_in.NumCols());
      for (int32 row = 0; row < num_rows; row++)
        smat_out.SetRow(row, smat_in.Row(source_row(row)));
      out->SwapSparseMatrix(&smat_out);
      break;
    }
    case kCompressedMatrix: {
      const CompressedMatrix &cmat_in = in.GetCompressedMatrix();
      // The source_row mapping is not used here: the constructor extracts the range itself, and
      // its last argument permits rows outside the input. The result stays compressed.
      CompressedMatrix cmat_out(cmat_in, row_offset, num_rows, 0,
                                cmat_in.NumCols(), true);
      out->SwapCompressedMatrix(&cmat_out);
      break;
    }
    default:
      KALDI_ERR << "Bad matrix type.";
  }
}

// ---------------------------------------------------------------------------
// Instantiations.

template class SparseVector<float>;
template class SparseVector<double>;
template class SparseMatrix<float>;
template class SparseMatrix<double>;

// Instantiating a class template does not instantiate its member templates, so these are listed
// separately for each pair of stored and destination or source type. Their bodies are in a source
// file, and other files could not link to a combination missing here.
#define KALDI_SPARSE_INSTANTIATE(Real, Other)                                  \
  template void SparseVector<Real>::CopyElementsToVec(VectorBase<Other> *)     \
      const;                                                                   \
  template void SparseVector<Real>::AddToVec(Real, VectorBase<Other> *) const; \
  template void SparseVector<Real>::CopyFromSvec(const SparseVector<Other> &); \
  template void SparseMatrix<Real>::CopyToMat(MatrixBase<Other> *,             \
                                              MatrixTransposeType) const;      \
  template void SparseMatrix<Real>::CopyFromSmat(const SparseMatrix<Other> &,  \
                                                 MatrixTransposeType);

KALDI_SPARSE_INSTANTIATE(float, float)
KALDI_SPARSE_INSTANTIATE(float, double)
KALDI_SPARSE_INSTANTIATE(double, float)
KALDI_SPARSE_INSTANTIATE(double, double)
#undef KALDI_SPARSE_INSTANTIATE

template float VecSvec(const VectorBase<float> &, const SparseVector<float> &);
template double VecSvec(const VectorBase<double> &,
                        const SparseVector<double> &);
template float TraceMatSmat(const MatrixBase<float> &,
                            const SparseMatrix<float> &, MatrixTransposeType);
template double TraceMatSmat(const MatrixBase<double> &,
                             const SparseMatrix<double> &, MatrixTransposeType);
// These function templates are defined in this source file as well, so both precisions must be
// instantiated here for callers elsewhere to link.
template void FilterMatrixRows(const Matrix<float> &, const std::vector<bool> &,
                               Matrix<float> *);
template void FilterMatrixRows(const Matrix<double> &,
                               const std::vector<bool> &, Matrix<double> *);
template void FilterSparseMatrixRows(const SparseMatrix<float> &,
                                     const std::vector<bool> &,
                                     SparseMatrix<float> *);
template void FilterSparseMatrixRows(const SparseMatrix<double> &,
                                     const std::vector<bool> &,
                                     SparseMatrix<double> *);
// These members of the dense matrix class have their bodies above, so they are instantiated one by
// one here. A new member with a sparse operand needs its own float and double entries.
template void MatrixBase<float>::AddSmat(float, const SparseMatrix<float> &,
                                         MatrixTransposeType);
template void MatrixBase<double>::AddSmat(double, const SparseMatrix<double> &,
                                          MatrixTransposeType);
template void MatrixBase<float>::AddSmatMat(float, const SparseMatrix<float> &,
                                            MatrixTransposeType,
                                            const MatrixBase<float> &, float);
template void MatrixBase<double>::AddSmatMat(double,
                                             const SparseMatrix<double> &,
                                             MatrixTransposeType,
                                             const MatrixBase<double> &,
                                             double);
template void MatrixBase<float>::AddMatSmat(float, const MatrixBase<float> &,
                                            const SparseMatrix<float> &,
                                            MatrixTransposeType, float);
template void MatrixBase<double>::AddMatSmat(double, const MatrixBase<double> &,
                                             const SparseMatrix<double> &,
                                             MatrixTransposeType, double);

}  // namespace kaldi
