// Fourier transforms, the DCT matrix, PCA and small complex helpers.
#ifndef KALDI_MATRIX_MATRIX_FUNCTIONS_H_
#define KALDI_MATRIX_MATRIX_FUNCTIONS_H_

#include <cmath>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// In-place FFT of v, read as complex numbers (re_0, im_0, re_1, im_1, ...);
// any even length.  forward: vout[m] = sum_n vin[n] exp(-2 pi i m n / N);
// backward: the same with +2 pi i and without the 1/N factor.  A
// mixed-radix transform over the prime factors of N, smallest first, with
// the toolkit's operation order and twiddle recurrences, so the numbers
// are the toolkit's; cost O(N sum of the factors).  tmp_work is optional
// scratch space.
template <typename Real>
void ComplexFft(VectorBase<Real> *v, bool forward,
                Vector<Real> *tmp_work = NULL);

// The same transform computed naively, O(N^2) (for testing).
template <typename Real>
void ComplexFt(const VectorBase<Real> &in, VectorBase<Real> *out, bool forward);

// In-place FFT of a real signal of even length N, through ComplexFft of N/2
// points and RealFftSplit.  The output is packed: v[0] = Re X_0,
// v[1] = Re X_{N/2}, then (Re X_k, Im X_k), k = 1 .. N/2-1.  The backward
// transform takes that packing to the real signal times N.
template <typename Real>
void RealFft(VectorBase<Real> *v, bool forward);

// The twiddles of RealFftSplit for N real points, k = 0 .. N/4: forward
// exp(-2 pi i k / N), backward -exp(2 pi i k / N), each the previous times
// the first root in Real arithmetic (re[0], im[0] are the starting value).
template <typename Real>
void RealFftSplitTwiddles(MatrixIndexT N, bool forward, std::vector<Real> *re,
                          std::vector<Real> *im);

// The step between a complex FFT of N/2 points and the real FFT of N
// points, in place on data[0 .. N-1] (N even).  forward: data holds the
// complex FFT of (x_0 + i x_1, x_2 + i x_3, ...) and becomes the packed
// spectrum of x.  backward: the reverse up to a factor, so that a backward
// complex FFT of the result, times 2, gives N times the signal.  tw_re and
// tw_im are RealFftSplitTwiddles(N, forward).
template <typename Real>
void RealFftSplit(Real *data, MatrixIndexT N, bool forward, const Real *tw_re,
                  const Real *tw_im);

// As RealFft through a complex FFT of twice the size (for testing).
template <typename Real>
void RealFftInefficient(VectorBase<Real> *v, bool forward);

// The DCT-II matrix with the toolkit's normalisation: row 0 is
// sqrt(1/N), row k is sqrt(2/N) cos(pi/N (n + 0.5) k).  M is K x N.
template <typename Real>
void ComputeDctMatrix(Matrix<Real> *M);

// *b = a * *b (complex).
template <typename Real>
inline void ComplexMul(const Real &a_re, const Real &a_im, Real *b_re,
                       Real *b_im) {
  Real tmp_re = (*b_re * a_re) - (*b_im * a_im);
  *b_im = *b_re * a_im + *b_im * a_re;
  *b_re = tmp_re;
}

// *c += a * b (complex).
template <typename Real>
inline void ComplexAddProduct(const Real &a_re, const Real &a_im,
                              const Real &b_re, const Real &b_im, Real *c_re,
                              Real *c_im) {
  *c_re += b_re * a_re - b_im * a_im;
  *c_im += b_re * a_im + b_im * a_re;
}

// *a = exp(i x).
template <typename Real>
inline void ComplexImExp(Real x, Real *a_re, Real *a_im) {
  *a_re = std::cos(x);
  *a_im = std::sin(x);
}

// PCA of the rows of X (N x D): U (G x D) gets the top G principal
// directions as rows, A (N x G, may be NULL) the coefficients of each row.
// Uses outer or inner products, whichever is smaller.  G <= N, G <= D.
template <typename Real>
void ComputePca(const MatrixBase<Real> &X, MatrixBase<Real> *U,
                MatrixBase<Real> *A, bool print_eigs = false,
                bool exact = true);

// *plus += max(0, alpha a b^T), *minus += max(0, -alpha a b^T) elementwise.
template <typename Real>
void AddOuterProductPlusMinus(Real alpha, const VectorBase<Real> &a,
                              const VectorBase<Real> &b, MatrixBase<Real> *plus,
                              MatrixBase<Real> *minus);

template <typename Real1, typename Real2>
inline void AssertSameDim(const MatrixBase<Real1> &mat1,
                          const MatrixBase<Real2> &mat2) {
  KALDI_ASSERT(mat1.NumRows() == mat2.NumRows() &&
               mat1.NumCols() == mat2.NumCols());
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_MATRIX_FUNCTIONS_H_
