// Row kernels shared by the host matrices and vectors: the same formulas,
// element for element, as a plain loop would give, arranged so that the
// arithmetic after the library calls has no branches and vectorises.
#ifndef KALDI_MATRIX_ELEMENTWISE_KERNELS_H_
#define KALDI_MATRIX_ELEMENTWISE_KERNELS_H_

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/kaldi-math.h"
#include "matrix/matrix-common.h"

namespace kaldi {

// y[i] = tanh(x[i]) as 1 - 2 / (1 + e^2) with e = exp(-|x[i]|), negated for
// positive x[i]: for x > 0 this is -1 + 2 / (1 + exp(-x)^2) exactly (the
// negation commutes with rounding; adding zero turns the one result that
// differs, -0, into the +0 of the sum), for x <= 0 the formula itself, so
// the results are those of the two-branch form.  Beyond |x| = 20 the square
// of the exponential is below 2^-53 and the result exactly +-1 whatever it
// is, so exp(-20) stands in there: no slow underflow path of the library
// for saturated inputs.  y may be x.
template <typename Real>
inline void TanhElements(const Real *x, Real *y, MatrixIndexT n) {
  const MatrixIndexT kBlock = 32;
  // Fixed-length blocks, so that the loops below vectorise; the unused
  // tail of a short block is computed on zeros and dropped.
  Real e[kBlock] = {}, sign[kBlock] = {}, out[kBlock];
  for (MatrixIndexT start = 0; start < n; start += kBlock) {
    MatrixIndexT len = std::min(kBlock, n - start);
    const Real *xb = x + start;
    for (MatrixIndexT i = 0; i < len; i++) {
      e[i] = kaldi::Exp(std::max(-std::abs(xb[i]), Real(-20.0)));
      sign[i] = (xb[i] > 0.0 ? -1.0 : 1.0);
    }
    for (MatrixIndexT i = 0; i < kBlock; i++)
      out[i] = sign[i] * (1.0 - 2.0 / (1.0 + e[i] * e[i])) + 0.0;
    std::copy(out, out + len, y + start);
  }
}

// y[i] = x[i] ^ power; y may be x.  Single precision is raised in double
// precision (the C library's pow, as the toolkit's unqualified pow of two
// floats resolves to); the square, exact in double, is x * x there.
template <typename Real>
inline void PowElements(const Real *x, Real *y, MatrixIndexT n, Real power) {
  if constexpr (std::is_same<Real, float>::value) {
    if (power == 2.0) {
      for (MatrixIndexT i = 0; i < n; i++) y[i] = x[i] * x[i];
      return;
    }
    for (MatrixIndexT i = 0; i < n; i++)
      y[i] = static_cast<float>(
          std::pow(static_cast<double>(x[i]), static_cast<double>(power)));
  } else {
    for (MatrixIndexT i = 0; i < n; i++) y[i] = std::pow(x[i], power);
  }
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_ELEMENTWISE_KERNELS_H_
