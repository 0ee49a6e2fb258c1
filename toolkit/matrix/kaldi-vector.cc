// Dense vector operations.
#include "matrix/kaldi-vector.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/cblas-wrappers.h"
#include "matrix/elementwise-kernels.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-io-limits.h"
#include "matrix/sp-matrix.h"
#include "matrix/tp-matrix.h"

namespace kaldi {

// Provides arithmetic, statistics, stream I/O and matrix interplay for dense vectors of float or
// double. VectorBase works on data_ and dim_ as it finds them and leaves the size alone; Vector
// adds allocation, resizing and a reader that takes its size from the stream. VectorBase::Read
// goes through a temporary Vector, whose values then arrive by CopyFromVec or AddVec. Operand
// sizes are generally asserted before an element loop or BLAS call, and many methods treat empty
// vectors apart. The definitions are templates, so the explicit instantiations at the end decide
// which type pairs can be linked against.
template <typename Real>
void VectorBase<Real>::SetZero() {
  if (dim_ > 0) std::memset(data_, 0, dim_ * sizeof(Real));
}

// Compares the largest absolute value with the cutoff, inclusively: {0.01, -0.02} is zero for
// cutoff 0.02 but not for 0.01. An empty vector leaves abs_max at 0, so it passes for a cutoff of
// 0 or more.
template <typename Real>
bool VectorBase<Real>::IsZero(Real cutoff) const {
  Real abs_max = 0.0;
  for (MatrixIndexT i = 0; i < dim_; i++)
    abs_max = std::max(std::abs(data_[i]), abs_max);
  return abs_max <= cutoff;
}

template <typename Real>
void VectorBase<Real>::Set(Real f) {
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = f;
}

// Gaussian samples are drawn in pairs, so the loop takes two elements per step and an odd last
// element gets its own draw. With dim_ 5, last is 4: pairs fill (0,1) and (2,3), then index 4 is
// filled alone.
template <typename Real>
void VectorBase<Real>::SetRandn() {
  RandomState rstate;
  MatrixIndexT last = (dim_ % 2 == 1) ? dim_ - 1 : dim_;
  for (MatrixIndexT i = 0; i < last; i += 2)
    RandGauss2(data_ + i, data_ + i + 1, &rstate);
  if (dim_ != last) data_[last] = static_cast<Real>(RandGauss(&rstate));
}

template <typename Real>
void VectorBase<Real>::SetRandUniform() {
  RandomState rstate;
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = RandUniform(&rstate);
}

// Samples an index with probability proportional to its element, so the weights need not sum to 1.
// A uniform draw is scaled by the sum and the first index whose running sum exceeds it wins: for
// {1, 3} and a scaled draw of 2.5, the running sums are 1 and 4, giving index 1.
template <typename Real>
MatrixIndexT VectorBase<Real>::RandCategorical() const {
  RandomState rstate;
  Real sum = this->Sum();
  // Negative weights would make the running sum go down and a zero sum would leave nothing to
  // choose from, so both are refused along with an empty vector.
  KALDI_ASSERT(dim_ > 0 && this->Min() >= 0.0 && sum > 0.0);
  Real r = RandUniform(&rstate) * sum;
  Real running_sum = 0.0;
  for (MatrixIndexT i = 0; i < dim_; i++) {
    running_sum += data_[i];
    if (r < running_sum) return i;
  }
  // The running sum is built in a different order of additions than Sum() may use, so it can end
  // slightly below r; the last index then stands in.
  return dim_ - 1;  // Rounding error.
}

template <typename Real>
void VectorBase<Real>::CopyFromVec(const VectorBase<Real> &v) {
  KALDI_ASSERT(dim_ == v.dim_);
  // Copying onto the same buffer is skipped, and memmove rather than memcpy keeps the result right
  // when the two vectors are views that partly overlap. The size test keeps null pointers of empty
  // vectors away from memmove.
  if (data_ != v.data_ && dim_ > 0)
    std::memmove(data_, v.data_, dim_ * sizeof(Real));
}

// Cross-precision copy: the element sizes differ, so each value is converted instead of moving
// bytes. Going from double to float rounds.
template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyFromVec(const VectorBase<OtherReal> &v) {
  KALDI_ASSERT(dim_ == v.Dim());
  const OtherReal *src = v.Data();
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = static_cast<Real>(src[i]);
}

template <typename Real>
void VectorBase<Real>::CopyFromPtr(const Real *data, MatrixIndexT sz) {
  KALDI_ASSERT(dim_ == sz);
  if (sz > 0) std::memmove(data_, data, sz * sizeof(Real));
}

// Writes max(v, floor_val) into this vector and counts the replaced elements: {-1, 2} with floor 0
// becomes {0, 2}, count 1. Elements equal to the floor are not counted, and NaN compares false so
// it passes through. Each element is read before it is written, so v may be this vector.
template <typename Real>
void VectorBase<Real>::Floor(const VectorBase<Real> &v, Real floor_val,
                             MatrixIndexT *floored_count) {
  KALDI_ASSERT(dim_ == v.dim_);
  MatrixIndexT n = 0;
  for (MatrixIndexT i = 0; i < dim_; i++) {
    if (v.data_[i] < floor_val) {
      data_[i] = floor_val;
      n++;
    } else {
      data_[i] = v.data_[i];
    }
  }
  // The count is optional; callers that don't need it pass null.
  if (floored_count != nullptr) *floored_count = n;
}

// Mirror image of Floor: strictly larger elements are replaced and counted, while NaN is copied
// unchanged.
template <typename Real>
void VectorBase<Real>::Ceiling(const VectorBase<Real> &v, Real ceil_val,
                               MatrixIndexT *ceiled_count) {
  KALDI_ASSERT(dim_ == v.dim_);
  MatrixIndexT n = 0;
  for (MatrixIndexT i = 0; i < dim_; i++) {
    if (v.data_[i] > ceil_val) {
      data_[i] = ceil_val;
      n++;
    } else {
      data_[i] = v.data_[i];
    }
  }
  if (ceiled_count != nullptr) *ceiled_count = n;
}

template <typename Real>
void VectorBase<Real>::Pow(const VectorBase<Real> &v, Real power) {
  KALDI_ASSERT(dim_ == v.dim_);
  PowElements(v.data_, data_, dim_, power);
}

// Raises the absolute value to the power, then puts the sign back if include_sign is set: -3 with
// power 2 gives -9 with the sign and 9 without. Taking the absolute value first keeps fractional
// powers of negative elements from turning into NaN.
template <typename Real>
void VectorBase<Real>::ApplyPowAbs(Real power, bool include_sign) {
  for (MatrixIndexT i = 0; i < dim_; i++) {
    Real x = data_[i];
    Real sign = (include_sign && x < 0) ? -1 : 1;
    Real a = std::abs(x), y;
    // The common powers 1, 2 and 0.5 avoid the general pow call. For negative powers a zero
    // element is defined to stay 0 instead of becoming infinite, so it doesn't trip the overflow
    // check below.
    if (power == 1.0)
      y = a;
    else if (power == 2.0)
      y = a * a;
    else if (power == 0.5)
      y = std::sqrt(a);
    else if (power < 0.0)
      y = (a == 0.0 ? 0.0 : std::pow(a, power));
    else
      y = std::pow(a, power);
    // An infinite result is an error, raised before this element is stored; earlier elements have
    // already been changed by then.
    if (y == HUGE_VAL)
      KALDI_ERR << "Could not raise element " << i << " to power " << power
                << ": returned value = " << y;
    data_[i] = sign * y;
  }
}

// Works in place and stops at the first negative element, with those before it already replaced by
// their logs. Zero is let through and becomes minus infinity.
template <typename Real>
void VectorBase<Real>::ApplyLog() {
  for (MatrixIndexT i = 0; i < dim_; i++) {
    if (data_[i] < 0.0) KALDI_ERR << "Trying to take log of a negative number.";
    data_[i] = kaldi::Log(data_[i]);
  }
}

// Out-of-place form of ApplyLog without its test for negative input; a negative element yields NaN
// rather than an error.
template <typename Real>
void VectorBase<Real>::ApplyLogAndCopy(const VectorBase<Real> &v) {
  KALDI_ASSERT(dim_ == v.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = kaldi::Log(v.data_[i]);
}

template <typename Real>
void VectorBase<Real>::ApplyExp() {
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = kaldi::Exp(data_[i]);
}

template <typename Real>
void VectorBase<Real>::ApplyAbs() {
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = std::abs(data_[i]);
}

// Floors each element by its own limit and returns how many were raised. {1, 5} against {2, 3}
// becomes {2, 5} and returns 1.
template <typename Real>
MatrixIndexT VectorBase<Real>::ApplyFloor(const VectorBase<Real> &floor_vec) {
  KALDI_ASSERT(floor_vec.Dim() == dim_);
  MatrixIndexT n = 0;
  for (MatrixIndexT i = 0; i < dim_; i++) {
    if (data_[i] < floor_vec.data_[i]) {
      data_[i] = floor_vec.data_[i];
      n++;
    }
  }
  return n;
}

// Turns the elements into probabilities and returns the log of the sum of their original
// exponentials. Subtracting the maximum first makes the largest exponential exactly 1, so large
// inputs can't overflow. For {0, 0} the sum is 2, both elements become 0.5 and the result is log
// 2, about 0.693.
template <typename Real>
Real VectorBase<Real>::ApplySoftMax() {
  Real max = this->Max(), sum = 0.0;
  // Below this the exponential rounds to 0 (exp(-104) < 2^-150 in single
  // precision, exp(-746) < 2^-1075 in double): the library's slow path for
  // underflow is skipped; NaNs still go through it.
  const Real kUnderflow = (sizeof(Real) == sizeof(float) ? -104.0 : -746.0);
  for (MatrixIndexT i = 0; i < dim_; i++) {
    const Real d = data_[i] - max;
    sum += (data_[i] = (d < kUnderflow ? 0.0 : kaldi::Exp(d)));
  }
  this->Scale(1.0 / sum);
  // The sum was taken relative to the maximum, so the maximum is added back to give the log-sum of
  // the unshifted input.
  return max + kaldi::Log(sum);
}

// Log-domain counterpart of ApplySoftMax: the elements aren't exponentiated in place, only shifted
// by the log-sum. {0, 0} becomes about {-0.693, -0.693} and 0.693 is returned. Staying in logs
// keeps very small probabilities finite where ApplySoftMax would round them to 0.
template <typename Real>
Real VectorBase<Real>::ApplyLogSoftMax() {
  Real max = this->Max(), sum = 0.0;
  for (MatrixIndexT i = 0; i < dim_; i++) sum += kaldi::Exp(data_[i] - max);
  Real offset = max + kaldi::Log(sum);
  this->Add(-offset);
  return offset;
}

template <typename Real>
void VectorBase<Real>::Tanh(const VectorBase<Real> &src) {
  KALDI_ASSERT(dim_ == src.dim_);
  TanhElements(src.data_, data_, dim_);
}

template <typename Real>
void VectorBase<Real>::Sigmoid(const VectorBase<Real> &src) {
  KALDI_ASSERT(dim_ == src.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++) {
    Real x = src.data_[i];
    // Two equal forms of the logistic function are used so that the exponent is never positive.
    // For x = 1000 the first gives 1/(1+0) = 1; for x = -1000 the second gives 0/(0+1) = 0.
    // Evaluating exp(1000) instead would give infinity, and the second form would then divide
    // infinity by infinity.
    if (x > 0.0) {
      x = 1.0 / (1.0 + kaldi::Exp(-x));
    } else {
      Real e = kaldi::Exp(x);
      x = e / (e + 1.0);
    }
    data_[i] = x;
  }
}

// Computes the p-norm, with direct loops for the usual cases. p = 0 counts the nonzero elements
// and p = infinity takes the largest absolute value, neither of which the general formula could
// express. {3, -4} gives 2, 7, 5 and 4 for p = 0, 1, 2 and infinity. An empty vector gives 0 in
// these cases.
template <typename Real>
Real VectorBase<Real>::Norm(Real p) const {
  KALDI_ASSERT(p >= 0.0);
  Real sum = 0.0;
  if (p == 0.0) {
    for (MatrixIndexT i = 0; i < dim_; i++)
      if (data_[i] != 0.0) sum += 1.0;
    return sum;
  } else if (p == 1.0) {
    for (MatrixIndexT i = 0; i < dim_; i++) sum += std::abs(data_[i]);
    return sum;
  } else if (p == 2.0) {
    for (MatrixIndexT i = 0; i < dim_; i++) sum += data_[i] * data_[i];
    return std::sqrt(sum);
  } else if (p == std::numeric_limits<Real>::infinity()) {
    for (MatrixIndexT i = 0; i < dim_; i++)
      sum = std::max(sum, std::abs(data_[i]));
    return sum;
  } else {
    // Remembers whether a single power overflowed; the final root is tested as well, because the
    // sum can overflow even when each term fits.
    bool ok = true;
    for (MatrixIndexT i = 0; i < dim_; i++) {
      Real tmp = std::pow(std::abs(data_[i]), p);
      if (tmp == HUGE_VAL) ok = false;
      sum += tmp;
    }
    Real ans = std::pow(sum, static_cast<Real>(1.0 / p));
    if (ok && ans != HUGE_VAL) return ans;
    // Overflow: rescale by the largest element and try again.
    Real maxabs = Norm(std::numeric_limits<Real>::infinity());
    KALDI_ASSERT(maxabs > 0);
    Vector<Real> tmp(*this);
    tmp.Scale(1.0 / maxabs);
    return tmp.Norm(p) * maxabs;
  }
}

template <typename Real>
bool VectorBase<Real>::ApproxEqual(const VectorBase<Real> &other,
                                   float tol) const {
  if (dim_ != other.dim_)
    KALDI_ERR << "ApproxEqual: size mismatch " << dim_ << " vs. " << other.dim_;
  KALDI_ASSERT(tol >= 0.0);
  // Zero tolerance asks for exact equality, which the loop below decides without a temporary and
  // with an exit at the first mismatch.
  if (tol != 0.0) {
    Vector<Real> tmp(*this);
    tmp.AddVec(-1.0, other);
    return tmp.Norm(2.0) <= static_cast<Real>(tol) * this->Norm(2.0);
  }
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (data_[i] != other.data_[i]) return false;
  return true;
}

// No test for zero is made; under IEEE arithmetic a zero element becomes an infinity of the same
// sign.
template <typename Real>
void VectorBase<Real>::InvertElements() {
  for (MatrixIndexT i = 0; i < dim_; i++)
    data_[i] = static_cast<Real>(1.0 / data_[i]);
}

// General form, used when the two precisions differ; the float-float and double-double cases are
// specialised below. The branch on alpha saves a multiplication per element when it is 1.
template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::AddVec(const Real alpha,
                              const VectorBase<OtherReal> &v) {
  KALDI_ASSERT(dim_ == v.Dim());
  const OtherReal *src = v.Data();
  if (alpha != 1.0)
    for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += alpha * src[i];
  else
    for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += src[i];
}

// Same precision: BLAS axpy.
template <>
template <>
void VectorBase<float>::AddVec(const float alpha, const VectorBase<float> &v) {
  KALDI_ASSERT(dim_ == v.dim_);
  // The operand must be a different object. Adding a vector to itself amounts to Scale(1 + alpha).
  KALDI_ASSERT(&v != this);
  cblas_Xaxpy(dim_, alpha, v.Data(), 1, data_, 1);
}
template <>
template <>
void VectorBase<double>::AddVec(const double alpha,
                                const VectorBase<double> &v) {
  KALDI_ASSERT(dim_ == v.dim_);
  KALDI_ASSERT(&v != this);
  cblas_Xaxpy(dim_, alpha, v.Data(), 1, data_, 1);
}

// Adds alpha times the elementwise square: {1, 1} plus 2 times the squares of {3, 4} gives {19,
// 33}.
template <typename Real>
void VectorBase<Real>::AddVec2(const Real alpha, const VectorBase<Real> &v) {
  KALDI_ASSERT(dim_ == v.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++)
    data_[i] += alpha * v.data_[i] * v.data_[i];
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::AddVec2(const Real alpha,
                               const VectorBase<OtherReal> &v) {
  KALDI_ASSERT(dim_ == v.Dim());
  const OtherReal *src = v.Data();
  // With alpha 1 the square is formed in the source's precision, as the
  // toolkit does (statistics files depend on it bit for bit).
  if (alpha != 1.0) {
    // Products group from the left, so alpha * src[i] already takes the wider of the two types
    // before the second factor. The branch for 1 squares src[i] first, which is why the two loops
    // can't be merged without changing low-order bits.
    for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += alpha * src[i] * src[i];
  } else {
    for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += src[i] * src[i];
  }
}

// Sets this vector to alpha * op(M) * v + beta * this vector. The assertion matches the sizes for
// the chosen orientation: untransposed, a 2x3 M needs v of size 3 and this vector of size 2.
template <typename Real>
void VectorBase<Real>::AddMatVec(const Real alpha, const MatrixBase<Real> &M,
                                 const MatrixTransposeType trans,
                                 const VectorBase<Real> &v, const Real beta) {
  KALDI_ASSERT(
      (trans == kNoTrans && M.NumCols() == v.dim_ && M.NumRows() == dim_) ||
      (trans == kTrans && M.NumRows() == v.dim_ && M.NumCols() == dim_));
  // The BLAS routine writes its output while still reading v, so input and output must be
  // distinct.
  KALDI_ASSERT(&v != this);
  if (dim_ == 0) return;
  // With no inner dimension the product is zero and only beta is left to apply. BLAS gemv returns
  // at once when either matrix dimension is 0, without scaling the output, so it has to be done
  // here.
  if (v.dim_ == 0) {
    Scale(beta);
    return;
  }
  cblas_Xgemv(trans, M.NumRows(), M.NumCols(), alpha, M.Data(), M.Stride(),
              v.Data(), 1, beta, data_, 1);
}

// Same result as AddMatVec but meant for a v with many zeros: the product is built one element of
// v at a time and zero elements cost nothing. As a side effect, NaN or infinity in a skipped row
// or column of M doesn't reach the result.
template <typename Real>
void VectorBase<Real>::AddMatSvec(const Real alpha, const MatrixBase<Real> &M,
                                  const MatrixTransposeType trans,
                                  const VectorBase<Real> &v, const Real beta) {
  KALDI_ASSERT(
      (trans == kNoTrans && M.NumCols() == v.dim_ && M.NumRows() == dim_) ||
      (trans == kTrans && M.NumRows() == v.dim_ && M.NumCols() == dim_));
  KALDI_ASSERT(&v != this);
  // Beta has to be applied once before the loops, since they only accumulate into data_.
  Scale(beta);
  if (trans == kNoTrans) {
    for (MatrixIndexT j = 0; j < v.dim_; j++) {
      Real vj = v.data_[j];
      if (vj == 0.0) continue;
      vj *= alpha;
      for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += vj * M(i, j);
    }
  } else {
    for (MatrixIndexT i = 0; i < v.dim_; i++) {
      Real vi = v.data_[i];
      if (vi == 0.0) continue;
      // In the transposed case element i of v weights row i of M, which is contiguous in memory,
      // so axpy can run with stride 1. The untransposed case above has to step down a column.
      cblas_Xaxpy(dim_, alpha * vi, M.RowData(i), 1, data_, 1);
    }
  }
}

// The match is exact floating-point equality. Passing NaN as orig therefore replaces nothing,
// while 0.0 also matches -0.0.
template <typename Real>
void VectorBase<Real>::ReplaceValue(Real orig, Real changed) {
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (data_[i] == orig) data_[i] = changed;
}

template <typename Real>
void VectorBase<Real>::MulElements(const VectorBase<Real> &v) {
  KALDI_ASSERT(dim_ == v.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] *= v.data_[i];
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::MulElements(const VectorBase<OtherReal> &v) {
  KALDI_ASSERT(dim_ == v.Dim());
  const OtherReal *src = v.Data();
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] *= src[i];
}

// Zero divisors are not tested for; they give infinity or NaN under IEEE rules.
template <typename Real>
void VectorBase<Real>::DivElements(const VectorBase<Real> &v) {
  KALDI_ASSERT(dim_ == v.dim_);
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] /= v.data_[i];
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::DivElements(const VectorBase<OtherReal> &v) {
  KALDI_ASSERT(dim_ == v.Dim());
  const OtherReal *src = v.Data();
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] /= src[i];
}

template <typename Real>
void VectorBase<Real>::Add(Real c) {
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += c;
}

// Sets each element to alpha * v * r + beta * old value. Since index i is read before it is
// written and no other index is touched, v or r may be this vector. With beta 0 the old value is
// still multiplied, so an old NaN survives.
template <typename Real>
void VectorBase<Real>::AddVecVec(Real alpha, const VectorBase<Real> &v,
                                 const VectorBase<Real> &r, Real beta) {
  KALDI_ASSERT(v.dim_ == dim_ && r.dim_ == dim_);
  for (MatrixIndexT i = 0; i < dim_; i++)
    data_[i] = alpha * v.data_[i] * r.data_[i] + beta * data_[i];
}

// Division counterpart of AddVecVec, with the same handling of beta: v = 6, r = 3, alpha = 2, beta
// = 1 and an old value of 1 give 5.
template <typename Real>
void VectorBase<Real>::AddVecDivVec(Real alpha, const VectorBase<Real> &v,
                                    const VectorBase<Real> &r, Real beta) {
  KALDI_ASSERT(v.dim_ == dim_ && r.dim_ == dim_);
  for (MatrixIndexT i = 0; i < dim_; i++)
    data_[i] = alpha * v.data_[i] / r.data_[i] + beta * data_[i];
}

template <typename Real>
void VectorBase<Real>::Scale(Real alpha) {
  if (dim_ > 0) cblas_Xscal(dim_, alpha, data_, 1);
}

// Lays the rows of M end to end. The element count is formed in 64 bits because a product such as
// 50000 * 50000 doesn't fit in a signed 32-bit integer.
template <typename Real>
void VectorBase<Real>::CopyRowsFromMat(const MatrixBase<Real> &M) {
  KALDI_ASSERT(dim_ == static_cast<int64_t>(M.NumCols()) * M.NumRows());
  Real *out = data_;
  // When the stride equals the column count the rows have no padding between them and one block
  // copy is enough. Otherwise padding must be skipped: a 2x3 matrix with stride 4 is read at
  // offsets 0-2 and 4-6 and written to 0-5.
  if (M.NumCols() == M.Stride()) {
    if (dim_ > 0) std::memcpy(out, M.Data(), sizeof(Real) * dim_);
  } else {
    for (MatrixIndexT i = 0; i < M.NumRows(); i++) {
      std::memcpy(out, M.RowData(i), sizeof(Real) * M.NumCols());
      out += M.NumCols();
    }
  }
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyRowsFromMat(const MatrixBase<OtherReal> &M) {
  KALDI_ASSERT(dim_ == static_cast<int64_t>(M.NumCols()) * M.NumRows());
  Real *out = data_;
  for (MatrixIndexT i = 0; i < M.NumRows(); i++) {
    const OtherReal *row = M.RowData(i);
    for (MatrixIndexT j = 0; j < M.NumCols(); j++) *out++ = row[j];
  }
}

// Lays the columns end to end, so M(i, j) lands at j * rows + i. The rows {1, 2} and {3, 4} come
// out as 1, 3, 2, 4. Source rows are stride apart, not cols apart.
template <typename Real>
void VectorBase<Real>::CopyColsFromMat(const MatrixBase<Real> &M) {
  KALDI_ASSERT(dim_ == static_cast<int64_t>(M.NumCols()) * M.NumRows());
  Real *out = data_;
  const Real *in = M.Data();
  MatrixIndexT rows = M.NumRows(), cols = M.NumCols(), stride = M.Stride();
  for (MatrixIndexT j = 0; j < cols; j++)
    for (MatrixIndexT i = 0; i < rows; i++) *out++ = in[i * stride + j];
}

template <typename Real>
void VectorBase<Real>::CopyRowFromMat(const MatrixBase<Real> &M,
                                      MatrixIndexT row) {
  KALDI_ASSERT(row >= 0 && row < M.NumRows());
  KALDI_ASSERT(dim_ == M.NumCols());
  std::memcpy(data_, M.RowData(row), sizeof(Real) * dim_);
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyRowFromMat(const MatrixBase<OtherReal> &M,
                                      MatrixIndexT row) {
  KALDI_ASSERT(row >= 0 && row < M.NumRows());
  KALDI_ASSERT(dim_ == M.NumCols());
  const OtherReal *src = M.RowData(row);
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = src[i];
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyColFromMat(const MatrixBase<OtherReal> &M,
                                      MatrixIndexT col) {
  KALDI_ASSERT(col >= 0 && col < M.NumCols());
  KALDI_ASSERT(dim_ == M.NumRows());
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = M(i, col);
}

template <typename Real>
void VectorBase<Real>::CopyDiagFromMat(const MatrixBase<Real> &M) {
  // M need not be square; a 2x5 matrix has a diagonal of length 2.
  KALDI_ASSERT(dim_ == std::min(M.NumRows(), M.NumCols()));
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = M(i, i);
}

// An empty vector gives minus infinity, the neutral value for a maximum. NaN elements compare
// false and are passed over.
template <typename Real>
Real VectorBase<Real>::Max() const {
  Real ans = -std::numeric_limits<Real>::infinity();
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (data_[i] > ans) ans = data_[i];
  return ans;
}

// Also reports the position. The strict comparison keeps the first of equal maxima, so {2, 5, 5}
// gives index 1. Unlike the form without an index, an empty vector is an error, because no valid
// position exists.
template <typename Real>
Real VectorBase<Real>::Max(MatrixIndexT *index_out) const {
  if (dim_ == 0) KALDI_ERR << "Empty vector";
  Real ans = -std::numeric_limits<Real>::infinity();
  MatrixIndexT index = 0;
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (data_[i] > ans) {
      ans = data_[i];
      index = i;
    }
  *index_out = index;
  return ans;
}

// Plus infinity is returned for an empty vector, which lets RandCategorical's check on negative
// weights work without a special case.
template <typename Real>
Real VectorBase<Real>::Min() const {
  Real ans = std::numeric_limits<Real>::infinity();
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (data_[i] < ans) ans = data_[i];
  return ans;
}

template <typename Real>
Real VectorBase<Real>::Min(MatrixIndexT *index_out) const {
  if (dim_ == 0) KALDI_ERR << "Empty vector";
  Real ans = std::numeric_limits<Real>::infinity();
  MatrixIndexT index = 0;
  for (MatrixIndexT i = 0; i < dim_; i++)
    if (data_[i] < ans) {
      ans = data_[i];
      index = i;
    }
  *index_out = index;
  return ans;
}

// Sums by a dot product with a single 1: an increment of 0 makes BLAS read the same element for
// each term, so no vector of ones is needed.
template <typename Real>
Real VectorBase<Real>::Sum() const {
  if (dim_ == 0) return 0.0;
  Real one(1);
  return cblas_Xdot(dim_, data_, 1, &one, 0);
}

// Adds up logs while calling Log as rarely as possible: factors are gathered in prod, and its log
// is taken only when it leaves the range 1e-10 to 1e10. {2, 3, 4} needs one call, log 24, whereas
// {1e6, 1e6} reaches 1e12, is logged and prod restarts at 1.
template <typename Real>
Real VectorBase<Real>::SumLog() const {
  double sum_log = 0.0, prod = 1.0;
  for (MatrixIndexT i = 0; i < dim_; i++) {
    prod *= data_[i];
    // Taking the log this early keeps the double product far from overflow and underflow. A zero
    // or negative element also lands here, giving minus infinity or NaN.
    if (prod < 1.0e-10 || prod > 1.0e+10) {
      sum_log += kaldi::Log(prod);
      prod = 1.0;
    }
  }
  if (prod != 1.0) sum_log += kaldi::Log(prod);
  return sum_log;
}

// Adds the sum of the rows, one total per column, as the transposed M times a vector of ones. The
// rows {1, 2} and {3, 4} contribute {4, 6} when alpha is 1.
template <typename Real>
void VectorBase<Real>::AddRowSumMat(Real alpha, const MatrixBase<Real> &M,
                                    Real beta) {
  KALDI_ASSERT(dim_ == M.NumCols());
  if (M.NumRows() == 0) {
    Scale(beta);
    return;
  }
  Vector<Real> ones(M.NumRows());
  ones.Set(1.0);
  this->AddMatVec(alpha, M, kTrans, ones, beta);
}

// Adds one total per row: {1, 2} and {3, 4} contribute {3, 7}. The totals are gathered in double,
// which limits rounding loss when a float matrix has many columns.
template <typename Real>
void VectorBase<Real>::AddColSumMat(Real alpha, const MatrixBase<Real> &M,
                                    Real beta) {
  KALDI_ASSERT(dim_ == M.NumRows());
  MatrixIndexT num_cols = M.NumCols();
  for (MatrixIndexT i = 0; i < dim_; i++) {
    double sum = 0.0;
    const Real *src = M.RowData(i);
    for (MatrixIndexT j = 0; j < num_cols; j++) sum += src[j];
    data_[i] = alpha * sum + beta * data_[i];
  }
}

// Adds the diagonal of M * M^T, or of M^T * M when transposed, without forming the product: each
// diagonal entry is the dot product of a row or column with itself. For the rows {1, 2} and {3, 4}
// these are {5, 25} untransposed and {10, 20} transposed.
template <typename Real>
void VectorBase<Real>::AddDiagMat2(Real alpha, const MatrixBase<Real> &M,
                                   MatrixTransposeType trans, Real beta) {
  MatrixIndexT stride = M.Stride();
  const Real *m = M.Data();
  if (trans == kNoTrans) {
    KALDI_ASSERT(dim_ == M.NumRows());
    MatrixIndexT cols = M.NumCols();
    for (MatrixIndexT i = 0; i < dim_; i++, m += stride)
      data_[i] = beta * data_[i] +
                 alpha * (cols > 0 ? cblas_Xdot(cols, m, 1, m, 1) : 0);
  } else {
    KALDI_ASSERT(dim_ == M.NumCols());
    MatrixIndexT rows = M.NumRows();
    // Moving m by one selects the next column, and the stride serves as the increment that walks
    // down it. The untransposed loop does the reverse, stepping by the stride and reading
    // contiguously.
    for (MatrixIndexT i = 0; i < dim_; i++, m++)
      data_[i] =
          beta * data_[i] +
          alpha * (rows > 0 ? cblas_Xdot(rows, m, stride, m, stride) : 0);
  }
}

// Adds the diagonal of op(M) * op(N). The full product would take dim_ squared dot products; only
// dim_ of them are needed here.
template <typename Real>
void VectorBase<Real>::AddDiagMatMat(Real alpha, const MatrixBase<Real> &M,
                                     MatrixTransposeType transM,
                                     const MatrixBase<Real> &N,
                                     MatrixTransposeType transN, Real beta) {
  // The dim values are the outer sizes and the inner values the shared one. The product must be
  // square with side dim_, which is what the assertion below tests.
  MatrixIndexT dimM = (transM == kNoTrans ? M.NumRows() : M.NumCols()),
               innerM = (transM == kNoTrans ? M.NumCols() : M.NumRows()),
               dimN = (transN == kNoTrans ? N.NumCols() : N.NumRows()),
               innerN = (transN == kNoTrans ? N.NumRows() : N.NumCols());
  KALDI_ASSERT(dimM == dim_ && dimN == dim_ && innerM == innerN);
  // Element i is row i of op(M) dotted with column i of op(N).
  MatrixIndexT m_step = (transM == kNoTrans ? M.Stride() : 1),
               m_inc = (transM == kNoTrans ? 1 : M.Stride()),
               n_step = (transN == kNoTrans ? 1 : N.Stride()),
               n_inc = (transN == kNoTrans ? N.Stride() : 1);
  const Real *m = M.Data(), *n = N.Data();
  for (MatrixIndexT i = 0; i < dim_; i++) {
    Real d = innerM > 0 ? cblas_Xdot(innerM, m + i * m_step, m_inc,
                                     n + i * n_step, n_inc)
                        : 0;
    data_[i] = alpha * d + beta * data_[i];
  }
}

// Computes the log of the summed exponentials with the maximum factored out. {1000, 1000} gives
// 1000 + log 2, although exp(1000) is beyond even the double range.
template <typename Real>
Real VectorBase<Real>::LogSumExp(Real prune) const {
  Real max_elem = Max(), cutoff;
  if (sizeof(Real) == 4)
    cutoff = max_elem + kMinLogDiffFloat;
  else
    cutoff = max_elem + kMinLogDiffDouble;
  // A positive prune can only raise the cutoff, dropping more elements. With a maximum of 10 and
  // prune 5, elements below 5 are left out; zero or a negative prune leaves the precision-based
  // cutoff alone.
  if (prune > 0.0 && max_elem - prune > cutoff) cutoff = max_elem - prune;
  double sum_relto_max_elem = 0.0;
  for (MatrixIndexT i = 0; i < dim_; i++) {
    BaseFloat f = data_[i];
    if (f >= cutoff) sum_relto_max_elem += kaldi::Exp(f - max_elem);
  }
  return max_elem + kaldi::Log(sum_relto_max_elem);
}

// Reads into storage whose size is fixed. A temporary Vector takes whatever size the stream holds
// and the sizes are compared afterwards, so a failed read or a mismatch leaves this vector's
// values untouched.
template <typename Real>
void VectorBase<Real>::Read(std::istream &is, bool binary, bool add) {
  if (add) {
    Vector<Real> tmp(Dim());
    tmp.Read(is, binary, false);
    if (this->Dim() != tmp.Dim())
      KALDI_ERR << "VectorBase::Read, size mismatch " << this->Dim() << " vs. "
                << tmp.Dim();
    this->AddVec(1.0, tmp);
    return;
  }
  Vector<Real> tmp;
  tmp.Read(is, binary, false);
  if (tmp.Dim() != Dim())
    KALDI_ERR << "VectorBase<Real>::Read, size mismatch " << Dim() << " vs. "
              << tmp.Dim();
  CopyFromVec(tmp);
}

// Binary form is a token naming the precision, the element count and the raw elements;
// Vector::Read recognises the token and converts if the precision differs. Text form is bracketed
// and uses the stream's current precision, so digits may be lost unless the caller raises it.
template <typename Real>
void VectorBase<Real>::Write(std::ostream &os, bool binary) const {
  if (!os.good())
    KALDI_ERR << "Failed to write vector to stream: stream not good";
  if (binary) {
    std::string my_token = (sizeof(Real) == 4 ? "FV" : "DV");
    WriteToken(os, binary, my_token);
    int32 size = Dim();
    WriteBasicType(os, binary, size);
    os.write(reinterpret_cast<const char *>(Data()), sizeof(Real) * size);
  } else {
    os << " [ ";
    for (MatrixIndexT i = 0; i < Dim(); i++) os << (*this)(i) << " ";
    os << "]\n";
  }
  // Tests again after writing, since a stream that was good at the start can fail while the data
  // goes out.
  if (!os.good()) KALDI_ERR << "Failed to write vector to stream";
}

// ---------------------------------------------------------------------------
// Vector

template <typename Real>
void Vector<Real>::Init(const MatrixIndexT dim) {
  KALDI_ASSERT(dim >= 0);
  if (dim == 0) {
    this->dim_ = 0;
    this->data_ = NULL;
    return;
  }
  // Comparing by division avoids computing dim * sizeof(Real) before the size is known to be
  // acceptable.
  if (static_cast<size_t>(dim) > kMaxMatrixAllocationBytes / sizeof(Real))
    KALDI_ERR << "Vector of dimension " << dim << " is too large";
  void *data = NULL;
  // Asks for 16-byte alignment. Memory from posix_memalign is released with free, which is what
  // Destroy does.
  if (posix_memalign(&data, 16, static_cast<size_t>(dim) * sizeof(Real)) != 0 ||
      data == NULL)
    KALDI_ERR << "Memory allocation failed for a vector of dimension " << dim;
  // The members are set only after the allocation has succeeded, so an error above doesn't leave
  // dim_ describing memory that isn't there.
  this->data_ = static_cast<Real *>(data);
  this->dim_ = dim;
}

// Resetting both members makes a second call harmless and leaves the state Init expects. The test
// is on data_ rather than dim_, because RemoveElement can bring dim_ to 0 while a buffer is still
// owned.
template <typename Real>
void Vector<Real>::Destroy() {
  if (this->data_ != NULL) std::free(this->data_);
  this->data_ = NULL;
  this->dim_ = 0;
}

// Changes the size, with resize_type deciding the contents: zeroed, left undefined, or kept. Under
// kCopyData, {1, 2, 3} resized to 5 becomes {1, 2, 3, 0, 0} and resized to 2 becomes {1, 2}.
template <typename Real>
void Vector<Real>::Resize(const MatrixIndexT dim,
                          MatrixResizeType resize_type) {
  KALDI_ASSERT(dim >= 0);
  if (resize_type == kCopyData) {
    // With no old data, or no room for any, keeping the contents means the same as zeroing, so the
    // ordinary path below can be used.
    if (this->data_ == NULL || dim == 0) {
      resize_type = kSetZero;
    } else if (this->dim_ == dim) {
      return;
    } else {
      Vector<Real> tmp(dim, kUndefined);
      MatrixIndexT keep = std::min(dim, this->dim_);
      std::memcpy(tmp.data_, this->data_, sizeof(Real) * keep);
      if (dim > keep)
        std::memset(tmp.data_ + keep, 0, sizeof(Real) * (dim - keep));
      // After the swap this vector holds the new buffer and tmp the old one, which goes away with
      // tmp. If allocating tmp fails, the old contents are still in place.
      Swap(&tmp);
      return;
    }
  }
  if (this->data_ != NULL) {
    // A matching size reuses the buffer, so pointers into it stay valid. With kUndefined the old
    // values simply remain.
    if (this->dim_ == dim) {
      if (resize_type == kSetZero) this->SetZero();
      return;
    }
    // Freeing comes before Init because Init overwrites data_. It also means that a failed
    // allocation leaves a valid empty vector.
    Destroy();
  }
  Init(dim);
  if (resize_type == kSetZero) this->SetZero();
}

// Exchanges pointers and sizes without touching elements, so the cost doesn't depend on length.
template <typename Real>
void Vector<Real>::Swap(Vector<Real> *other) {
  std::swap(this->data_, other->data_);
  std::swap(this->dim_, other->dim_);
}

// Closes the gap by moving later elements down one place: removing index 1 from {7, 8, 9} leaves
// {7, 9}. The buffer isn't reallocated, so the work is linear in the elements after i.
template <typename Real>
void Vector<Real>::RemoveElement(MatrixIndexT i) {
  KALDI_ASSERT(i < this->dim_ && i >= 0 && "Access out of vector");
  for (MatrixIndexT j = i + 1; j < this->dim_; j++)
    this->data_[j - 1] = this->data_[j];
  this->dim_--;
}

// Reads binary or text and adopts the size found. Successful paths return directly; failures put a
// message in specific_error and fall through to the single error report at the end.
template <typename Real>
void Vector<Real>::Read(std::istream &is, bool binary, bool add) {
  if (add) {
    Vector<Real> tmp(this->Dim());
    tmp.Read(is, binary, false);
    // When adding, an empty vector first takes the size that was read; a nonempty one must already
    // match.
    if (this->Dim() == 0) this->Resize(tmp.Dim());
    if (this->Dim() != tmp.Dim())
      KALDI_ERR << "Vector<Real>::Read, adding but dimensions mismatch "
                << this->Dim() << " vs. " << tmp.Dim();
    this->AddVec(1.0, tmp);
    return;
  }
  std::ostringstream specific_error;
  // Kept from before anything is consumed, for use in the error message.
  std::streamoff pos_at_start = is.tellg();
  if (binary) {
    int peekval = Peek(is, binary);
    const char *my_token = (sizeof(Real) == 4 ? "FV" : "DV");
    char other_token_start = (sizeof(Real) == 4 ? 'D' : 'F');
    // The first letter of the token reveals data stored in the other precision. It is read by a
    // vector of that type, which finds its own letter there and so doesn't recurse again, and is
    // then converted by CopyFromVec.
    if (peekval == other_token_start) {
      typedef typename OtherReal<Real>::Real OtherType;
      Vector<OtherType> other;
      other.Read(is, binary, false);
      if (this->Dim() != other.Dim()) this->Resize(other.Dim(), kUndefined);
      this->CopyFromVec(other);
      return;
    }
    std::string token;
    ReadToken(is, binary, &token);
    if (token != my_token) {
      // Unexpected input can be long, so the message quotes at most 17 characters followed by
      // dots.
      if (token.length() > 20) token = token.substr(0, 17) + "...";
      specific_error << ": Expected token " << my_token << ", got " << token;
    } else {
      int32 size;
      ReadBasicType(is, binary, &size);
      // The count comes from the stream, so it goes through the check before it is used to
      // allocate memory or as a read length.
      CheckReadSize(is, size, 1, sizeof(Real), "vector");
      if (static_cast<MatrixIndexT>(size) != this->Dim())
        this->Resize(size, kUndefined);
      if (size > 0)
        is.read(reinterpret_cast<char *>(this->data_), sizeof(Real) * size);
      if (!is.fail()) return;
      specific_error << "Error reading vector data (binary mode); truncated "
                        "stream? (size = "
                     << size << ")";
    }
  } else {
    // Text form: " [ 1.1 2.0 3.4 ]\n".
    std::string s;
    is >> s;
    if (is.fail()) {
      // Text reading accepts "[]" as an empty vector; otherwise a lone "[" must come first,
      // separated by whitespace from the numbers.
      specific_error << "EOF while trying to read vector.";
    } else if (s == "[]") {
      Resize(0);
      return;
    } else if (s != "[") {
      if (s.length() > 20) s = s.substr(0, 17) + "...";
      specific_error << "Expected \"[\" but got " << s;
    } else {
      // The count isn't known in advance in text form, so values gather here and this vector is
      // resized only once the closing bracket is seen.
      std::vector<Real> data;
      // The error stream doubles as the loop condition: it stays at position 0 until a message is
      // written, which ends the loop.
      while (specific_error.tellp() == 0) {
        int i = is.peek();
        // A number has to open with a minus sign or a digit. Something like ".5" goes to the word
        // branch at the bottom and is rejected.
        if (i == '-' || (i >= '0' && i <= '9')) {
          Real r;
          is >> r;
          if (is.fail()) {
            specific_error << "Failed to read number.";
            break;
          }
          int next = is.peek();
          // Guards against a number with trailing characters: "1.5x" is refused, while "1.5 " and
          // "1.5]" are accepted.
          if (!std::isspace(next) && next != ']') {
            specific_error << "Expected whitespace after number.";
            break;
          }
          data.push_back(r);
        } else if (i == ' ' || i == '\t') {
          is.get();
        } else if (i == ']') {
          is.get();
          this->Resize(data.size(), kUndefined);
          for (size_t j = 0; j < data.size(); j++) this->data_[j] = data[j];
          // Consumes the line ending after the bracket, either "\n" or the two characters of
          // "\r\n", so the next read starts on a fresh line. The values are already stored, so
          // trouble here gives a warning only.
          i = is.peek();
          if (static_cast<char>(i) == '\r') {
            is.get();
            is.get();
          } else if (static_cast<char>(i) == '\n') {
            is.get();
          }
          if (is.fail()) KALDI_WARN << "After end of vector data, read error.";
          return;
        } else if (i == -1) {
          specific_error << "EOF while reading vector data.";
        } else if (i == '\n' || i == '\r') {
          // A line break before the closing bracket is how a matrix looks in text form, so it is
          // an error instead of being skipped like spaces and tabs.
          specific_error
              << "Newline found while reading vector (maybe it's a matrix?)";
        } else {
          is >> s;
          // Words for infinity and NaN are accepted in any letter case, with a warning. The word
          // extends to the next whitespace, so a space is needed before the closing bracket.
          if (!strcasecmp(s.c_str(), "inf") ||
              !strcasecmp(s.c_str(), "infinity")) {
            data.push_back(std::numeric_limits<Real>::infinity());
            KALDI_WARN << "Reading infinite value into vector.";
          } else if (!strcasecmp(s.c_str(), "nan")) {
            data.push_back(std::numeric_limits<Real>::quiet_NaN());
            KALDI_WARN << "Reading NaN value into vector.";
          } else {
            if (s.length() > 20) s = s.substr(0, 17) + "...";
            specific_error << "Expecting numeric vector data, got " << s;
          }
        }
      }
    }
  }
  // Clearing the failure flags first lets tellg report the real position; on a failed stream it
  // returns -1.
  is.clear();
  KALDI_ERR << "Failed to read vector from stream.  " << specific_error.str()
            << " File position at start is " << pos_at_start << ", currently "
            << is.tellg();
}

// ---------------------------------------------------------------------------
// Free functions

template <typename Real>
Real VecVec(const VectorBase<Real> &a, const VectorBase<Real> &b) {
  MatrixIndexT adim = a.Dim();
  KALDI_ASSERT(adim == b.Dim());
  if (adim == 0) return 0.0;
  return cblas_Xdot(adim, a.Data(), 1, b.Data(), 1);
}

// Mixed-precision dot product. BLAS has no such form here, so a plain loop is used, with the
// running sum kept in the first vector's type.
template <typename Real, typename OtherReal>
Real VecVec(const VectorBase<Real> &ra, const VectorBase<OtherReal> &rb) {
  MatrixIndexT adim = ra.Dim();
  KALDI_ASSERT(adim == rb.Dim());
  const Real *a = ra.Data();
  const OtherReal *b = rb.Data();
  Real sum = 0.0;
  for (MatrixIndexT i = 0; i < adim; i++) sum += a[i] * b[i];
  return sum;
}

// Evaluates v1^T * M * v2 by forming M * v2 first and then one dot product. With v1 and v2 both
// {1, 1} and rows {1, 2} and {3, 4}, the intermediate is {3, 7} and the result 10.
template <typename Real>
Real VecMatVec(const VectorBase<Real> &v1, const MatrixBase<Real> &M,
               const VectorBase<Real> &v2) {
  KALDI_ASSERT(v1.Dim() == M.NumRows() && v2.Dim() == M.NumCols());
  Vector<Real> vtmp(M.NumRows());
  vtmp.AddMatVec(1.0, M, kNoTrans, v2, 0.0);
  return VecVec(v1, vtmp);
}

// ---------------------------------------------------------------------------
// Packed-matrix operations

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyFromPacked(const PackedMatrix<OtherReal> &M) {
  SubVector<OtherReal> v(M);
  this->CopyFromVec(v);
}

template <typename Real>
void VectorBase<Real>::CopyDiagFromPacked(const PackedMatrix<Real> &M) {
  KALDI_ASSERT(dim_ == M.NumCols());
  for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = M(i, i);
}

// Rebuilds a full row of a symmetric matrix of which only the lower triangle is stored, row by
// row. Elements up to the diagonal come from the row itself and the rest from the matching column.
template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyRowFromSp(const SpMatrix<OtherReal> &sp,
                                     MatrixIndexT row) {
  KALDI_ASSERT(row >= 0 && row < sp.NumRows());
  KALDI_ASSERT(dim_ == sp.NumCols());
  const OtherReal *sp_data = sp.Data();
  // Row r starts after 1 + 2 + ... + r elements. The cast makes the product size_t, so it can't
  // overflow a narrower index type.
  sp_data += (static_cast<size_t>(row) * (row + 1)) / 2;
  MatrixIndexT c;
  for (c = 0; c < row; c++) data_[c] = static_cast<Real>(*(sp_data++));
  // From the diagonal on, each step down the column skips one more element than the last. For row
  // 1 of a 3x3 matrix, the first loop reads offset 1, then this one reads offset 2, advances by 2
  // and reads offset 4, which is element (2, 1).
  for (; c < dim_; ++c, sp_data += c) data_[c] = static_cast<Real>(*sp_data);
}

// Symmetric counterpart of AddMatVec, working directly on packed storage. No transpose argument is
// needed because the transpose is the same matrix.
template <typename Real>
void VectorBase<Real>::AddSpVec(const Real alpha, const SpMatrix<Real> &M,
                                const VectorBase<Real> &v, const Real beta) {
  KALDI_ASSERT(M.NumRows() == v.dim_ && dim_ == v.dim_);
  KALDI_ASSERT(&v != this);
  if (dim_ == 0) return;
  cblas_Xspmv(dim_, alpha, M.Data(), v.Data(), 1, beta, data_, 1);
}

// Sets this vector to alpha * op(M) * v + beta * this vector. The triangular BLAS product works
// only in place, so the method is built around MulTp.
template <typename Real>
void VectorBase<Real>::AddTpVec(const Real alpha, const TpMatrix<Real> &M,
                                const MatrixTransposeType trans,
                                const VectorBase<Real> &v, const Real beta) {
  KALDI_ASSERT(dim_ == v.dim_ && dim_ == M.NumRows());
  if (dim_ == 0) return;
  // With beta 0 the old contents don't matter and this vector can serve as the workspace, which
  // saves a temporary. If v is this vector, the copy is skipped.
  if (beta == 0.0) {
    if (&v != this) CopyFromVec(v);
    MulTp(M, trans);
    if (alpha != 1.0) Scale(alpha);
  } else {
    // The product is formed in a copy, taken before Scale changes this vector, so v may be this
    // vector here too.
    Vector<Real> tmp(v);
    tmp.MulTp(M, trans);
    if (beta != 1.0) Scale(beta);
    AddVec(alpha, tmp);
  }
}

// Replaces this vector by op(M) times itself, in place.
template <typename Real>
void VectorBase<Real>::MulTp(const TpMatrix<Real> &M,
                             const MatrixTransposeType trans) {
  KALDI_ASSERT(M.NumRows() == dim_);
  if (dim_ == 0) return;
  cblas_Xtpmv(trans, dim_, M.Data(), data_, 1);
}

// Inverse of MulTp: replaces this vector x by the solution y of op(M) * y = x, using substitution.
// BLAS doesn't test for singularity, so the diagonal of M must have no zeros.
template <typename Real>
void VectorBase<Real>::Solve(const TpMatrix<Real> &M,
                             const MatrixTransposeType trans) {
  KALDI_ASSERT(M.NumRows() == dim_);
  if (dim_ == 0) return;
  cblas_Xtpsv(trans, dim_, M.Data(), data_, 1);
}

// ---------------------------------------------------------------------------
// Instantiations

template class VectorBase<float>;
template class VectorBase<double>;
template class Vector<float>;
template class Vector<double>;

// Instantiating a class doesn't instantiate its member templates, so the cross-type methods are
// listed separately. This group covers differing types only, because equal types have their own
// overloads or, for AddVec, specialisations.
#define KALDI_VECTOR_CROSS(R, O)                                           \
  template void VectorBase<R>::CopyFromVec<O>(const VectorBase<O> &);      \
  template void VectorBase<R>::AddVec<O>(const R, const VectorBase<O> &);  \
  template void VectorBase<R>::AddVec2<O>(const R, const VectorBase<O> &); \
  template void VectorBase<R>::MulElements<O>(const VectorBase<O> &);      \
  template void VectorBase<R>::DivElements<O>(const VectorBase<O> &);      \
  template void VectorBase<R>::CopyRowsFromMat<O>(const MatrixBase<O> &);  \
  template void VectorBase<R>::CopyRowFromMat<O>(const MatrixBase<O> &,    \
                                                 MatrixIndexT);
// A cross-type method added to the list above becomes linkable for both directions through these
// two uses.
KALDI_VECTOR_CROSS(float, double)
KALDI_VECTOR_CROSS(double, float)
#undef KALDI_VECTOR_CROSS

#define KALDI_VECTOR_ANY(R, O)                                          \
  template void VectorBase<R>::CopyColFromMat<O>(const MatrixBase<O> &, \
                                                 MatrixIndexT);         \
  template R VecVec<R, O>(const VectorBase<R> &, const VectorBase<O> &);
KALDI_VECTOR_ANY(float, double)
KALDI_VECTOR_ANY(double, float)
KALDI_VECTOR_ANY(float, float)
KALDI_VECTOR_ANY(double, double)
#undef KALDI_VECTOR_ANY

#define KALDI_VECTOR_PACKED(R, O)                                          \
  template void VectorBase<R>::CopyFromPacked<O>(const PackedMatrix<O> &); \
  template void VectorBase<R>::CopyRowFromSp<O>(const SpMatrix<O> &,       \
                                                MatrixIndexT);
KALDI_VECTOR_PACKED(float, double)
KALDI_VECTOR_PACKED(double, float)
KALDI_VECTOR_PACKED(float, float)
KALDI_VECTOR_PACKED(double, double)
#undef KALDI_VECTOR_PACKED

template float VecVec(const VectorBase<float> &, const VectorBase<float> &);
template double VecVec(const VectorBase<double> &, const VectorBase<double> &);
template float VecMatVec(const VectorBase<float> &, const MatrixBase<float> &,
                         const VectorBase<float> &);
template double VecMatVec(const VectorBase<double> &,
                          const MatrixBase<double> &,
                          const VectorBase<double> &);

}  // namespace kaldi
