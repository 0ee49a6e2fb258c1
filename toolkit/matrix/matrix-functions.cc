// Fourier transforms of any even length, the DCT matrix and PCA.
#include "matrix/matrix-functions.h"

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "matrix/sp-matrix.h"
#include "matrix/srfft.h"

namespace kaldi {

template <typename Real>
void ComplexFt(const VectorBase<Real> &in, VectorBase<Real> *out,
               bool forward) {
  KALDI_ASSERT(out != NULL && in.Dim() == out->Dim() && in.Dim() % 2 == 0);
  KALDI_ASSERT(in.Data() != out->Data());
  MatrixIndexT N = in.Dim() / 2;
  const Real *x = in.Data();
  Real *y = out->Data();
  double sign = forward ? -1.0 : 1.0;
  for (MatrixIndexT m = 0; m < N; m++) {
    double re = 0.0, im = 0.0;
    for (MatrixIndexT n = 0; n < N; n++) {
      // Reduce m n mod N first so the angle stays accurate.
      double angle = sign * 2.0 * M_PI *
                     static_cast<double>((static_cast<int64_t>(m) * n) % N) / N;
      double c = std::cos(angle), s = std::sin(angle);
      re += x[2 * n] * c - x[2 * n + 1] * s;
      im += x[2 * n] * s + x[2 * n + 1] * c;
    }
    y[2 * m] = re;
    y[2 * m + 1] = im;
  }
}

namespace {

// Mixed-radix decimation in time: the n-point transform of the complex
// values in[0], in[stride], ... (interleaved re/im) into out[0 .. 2n).
template <typename Real>
void MixedRadixFft(const Real *in, MatrixIndexT stride, MatrixIndexT n,
                   Real *out, const int32 *factors, bool forward,
                   std::vector<double> *scratch) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = in[1];
    return;
  }
  MatrixIndexT p = *factors, m = n / p;
  for (MatrixIndexT r = 0; r < p; r++)
    MixedRadixFft(in + 2 * stride * r, stride * p, m, out + 2 * m * r,
                  factors + 1, forward, scratch);
  // X[k + m q] = sum_r W_n^{r (k + m q)} Y_r[k]; for fixed k the inputs
  // Y_r[k] and outputs X[k + m q] occupy the same p slots.
  double sign = forward ? -1.0 : 1.0;
  std::vector<double> &t = *scratch;
  t.resize(4 * p);
  double *tr = &t[0], *ti = &t[p], *wr = &t[2 * p], *wi = &t[3 * p];
  for (MatrixIndexT q = 0; q < p; q++) {
    wr[q] = std::cos(sign * 2.0 * M_PI * q / p);
    wi[q] = std::sin(sign * 2.0 * M_PI * q / p);
  }
  for (MatrixIndexT k = 0; k < m; k++) {
    for (MatrixIndexT r = 0; r < p; r++) {
      double a = out[2 * (m * r + k)], b = out[2 * (m * r + k) + 1];
      double angle = sign * 2.0 * M_PI * static_cast<double>(r * k) / n;
      double c = std::cos(angle), s = std::sin(angle);
      tr[r] = a * c - b * s;
      ti[r] = a * s + b * c;
    }
    for (MatrixIndexT q = 0; q < p; q++) {
      double re = 0.0, im = 0.0;
      for (MatrixIndexT r = 0; r < p; r++) {
        MatrixIndexT idx = (r * q) % p;
        re += tr[r] * wr[idx] - ti[r] * wi[idx];
        im += tr[r] * wi[idx] + ti[r] * wr[idx];
      }
      out[2 * (k + m * q)] = re;
      out[2 * (k + m * q) + 1] = im;
    }
  }
}

}  // namespace

template <typename Real>
void ComplexFft(VectorBase<Real> *v, bool forward, Vector<Real> *tmp_in) {
  KALDI_ASSERT(v != NULL);
  if (v->Dim() <= 1) return;
  KALDI_ASSERT(v->Dim() % 2 == 0);  // Complex input.
  MatrixIndexT N = v->Dim() / 2;
  if (N == 1) return;  // The identity.
  if ((N & (N - 1)) == 0) {
    // One table set per size and thread, reused across calls.
    thread_local std::map<MatrixIndexT,
                          std::unique_ptr<SplitRadixComplexFft<Real> > >
        cache;
    thread_local std::vector<Real> buffer;
    std::unique_ptr<SplitRadixComplexFft<Real> > &fft = cache[N];
    if (!fft) {
      if (cache.size() > 32) {  // Bound the memory for odd usage patterns.
        cache.clear();
        return ComplexFft(v, forward, tmp_in);
      }
      fft.reset(new SplitRadixComplexFft<Real>(N));
    }
    fft->Compute(v->Data(), forward, &buffer);
    return;
  }
  std::vector<int32> factors;
  Factorize(static_cast<int32>(N), &factors);
  Vector<Real> local;
  Vector<Real> *tmp = (tmp_in != NULL ? tmp_in : &local);
  if (tmp->Dim() != v->Dim()) tmp->Resize(v->Dim(), kUndefined);
  tmp->CopyFromVec(*v);
  std::vector<double> scratch;
  MixedRadixFft(tmp->Data(), 1, N, v->Data(), &factors[0], forward, &scratch);
}

template <typename Real>
void RealFftRecombine(VectorBase<Real> *v, bool forward, const Real *cos_table,
                      const Real *sin_table) {
  MatrixIndexT N = v->Dim(), M = N / 2;
  KALDI_ASSERT(N % 2 == 0);
  if (N == 0) return;
  Real *d = v->Data();
  if (forward) {
    for (MatrixIndexT k = 1; 2 * k <= M; k++) {
      MatrixIndexT mk = M - k;
      Real a = d[2 * k], b = d[2 * k + 1], c = d[2 * mk], e = d[2 * mk + 1];
      // E = (Z_k + conj Z_{M-k}) / 2, O = (Z_k - conj Z_{M-k}) / 2i.
      Real er = 0.5 * (a + c), ei = 0.5 * (b - e), orr = 0.5 * (b + e),
           oi = -0.5 * (a - c);
      Real wr = cos_table[k], wi = -sin_table[k];  // W^k = exp(-2 pi i k/N).
      Real pr = wr * orr - wi * oi, pi = wr * oi + wi * orr;  // W^k O.
      d[2 * k] = er + pr;
      d[2 * k + 1] = ei + pi;
      if (mk != k) {  // X_{M-k} = conj(E - W^k O).
        d[2 * mk] = er - pr;
        d[2 * mk + 1] = -(ei - pi);
      }
    }
    Real a = d[0], b = d[1];
    d[0] = a + b;  // X_0.
    d[1] = a - b;  // X_{N/2}.
  } else {
    for (MatrixIndexT k = 1; 2 * k <= M; k++) {
      MatrixIndexT mk = M - k;
      Real a = d[2 * k], b = d[2 * k + 1], c = d[2 * mk], e = d[2 * mk + 1];
      // E = (X_k + conj X_{M-k}) / 2, O = (X_k - conj X_{M-k}) / (2 W^k).
      Real er = 0.5 * (a + c), ei = 0.5 * (b - e), qr = 0.5 * (a - c),
           qi = 0.5 * (b + e);
      Real wr = cos_table[k], wi = sin_table[k];  // 1 / W^k.
      Real orr = qr * wr - qi * wi, oi = qr * wi + qi * wr;
      // Z_k = E + i O; Z_{M-k} = conj(E) + i conj(O).
      d[2 * k] = er - oi;
      d[2 * k + 1] = ei + orr;
      if (mk != k) {
        d[2 * mk] = er + oi;
        d[2 * mk + 1] = -ei + orr;
      }
    }
    Real x0 = d[0], xm = d[1];
    d[0] = 0.5 * (x0 + xm);
    d[1] = 0.5 * (x0 - xm);
  }
}

template <typename Real>
void RealFftRecombine(VectorBase<Real> *v, bool forward) {
  MatrixIndexT N = v->Dim();
  // The twiddles of the last size used, per thread.
  thread_local MatrixIndexT cached_n = -1;
  thread_local std::vector<Real> c, s;
  if (cached_n != N) {
    c.resize(N / 4 + 1);
    s.resize(N / 4 + 1);
    for (MatrixIndexT k = 0; k <= N / 4; k++) {
      c[k] = std::cos(2.0 * M_PI * k / N);
      s[k] = std::sin(2.0 * M_PI * k / N);
    }
    cached_n = N;
  }
  RealFftRecombine(v, forward, &c[0], &s[0]);
}

template <typename Real>
void RealFft(VectorBase<Real> *v, bool forward) {
  KALDI_ASSERT(v != NULL);
  MatrixIndexT N = v->Dim();
  KALDI_ASSERT(N % 2 == 0);
  if (N == 0) return;
  if (forward) {
    ComplexFft(v, true);
    RealFftRecombine(v, true);
  } else {
    RealFftRecombine(v, false);
    ComplexFft(v, false);
    v->Scale(2.0);  // N times the signal, as for the complex transform.
  }
}

template <typename Real>
void RealFftInefficient(VectorBase<Real> *v, bool forward) {
  KALDI_ASSERT(v != NULL);
  MatrixIndexT N = v->Dim();
  KALDI_ASSERT(N % 2 == 0);
  if (N == 0) return;
  Vector<Real> vtmp(N * 2);
  if (forward) {
    for (MatrixIndexT i = 0; i < N; i++) vtmp(i * 2) = (*v)(i);
    ComplexFft(&vtmp, forward);
    v->CopyFromVec(vtmp.Range(0, N));
    (*v)(1) = vtmp(N);  // The real N/2'th component.
  } else {
    vtmp(0) = (*v)(0);
    vtmp(N) = (*v)(1);
    for (MatrixIndexT i = 1; i < N / 2; i++) {
      vtmp(2 * i) = (*v)(2 * i);
      vtmp(2 * i + 1) = (*v)(2 * i + 1);
      vtmp(2 * (N - i)) = (*v)(2 * i);  // Conjugate symmetry.
      vtmp(2 * (N - i) + 1) = -(*v)(2 * i + 1);
    }
    ComplexFft(&vtmp, forward);
    for (MatrixIndexT i = 0; i < N; i++) (*v)(i) = vtmp(i * 2);
  }
}

template <typename Real>
void ComputeDctMatrix(Matrix<Real> *M) {
  MatrixIndexT K = M->NumRows(), N = M->NumCols();
  KALDI_ASSERT(K > 0 && N > 0);
  Real normalizer = std::sqrt(1.0 / static_cast<Real>(N));
  for (MatrixIndexT j = 0; j < N; j++) (*M)(0, j) = normalizer;
  normalizer = std::sqrt(2.0 / static_cast<Real>(N));
  for (MatrixIndexT k = 1; k < K; k++)
    for (MatrixIndexT n = 0; n < N; n++)
      (*M)(k, n) =
          normalizer * std::cos(static_cast<double>(M_PI) / N * (n + 0.5) * k);
}

template <typename Real>
void ComputePca(const MatrixBase<Real> &X, MatrixBase<Real> *U,
                MatrixBase<Real> *A, bool print_eigs, bool exact) {
  MatrixIndexT N = X.NumRows(), D = X.NumCols();
  KALDI_ASSERT(U != NULL && U->NumCols() == D);
  MatrixIndexT G = U->NumRows();
  KALDI_ASSERT(A == NULL || (A->NumRows() == N && A->NumCols() == G));
  KALDI_ASSERT(G <= N && G <= D);
  if (D < N) {
    // Eigenvectors of the D x D scatter X^T X.
    SpMatrix<Real> Msp(D);
    Msp.AddMat2(1.0, X, kTrans, 0.0);
    Matrix<Real> Utmp(D, D);
    Vector<Real> l(D);
    Msp.Eig(&l, &Utmp);
    SortSvd(&l, &Utmp);
    for (MatrixIndexT g = 0; g < G; g++) U->Row(g).CopyColFromMat(Utmp, g);
    if (print_eigs)
      KALDI_LOG << (exact ? "" : "Retained ") << "PCA eigenvalues are " << l;
    if (A != NULL) A->AddMatMat(1.0, X, kNoTrans, *U, kTrans, 0.0);
  } else {
    // Through the N x N inner products X X^T.
    SpMatrix<Real> Nsp(N);
    Nsp.AddMat2(1.0, X, kNoTrans, 0.0);
    Matrix<Real> Vtmp(N, N);
    Vector<Real> l(N);
    Matrix<Real> Nmat(Nsp);
    Nmat.DestructiveSvd(&l, &Vtmp, NULL);
    for (MatrixIndexT g = 0; g < G; g++) {
      if (l(g) < 0.0) {
        KALDI_WARN << "In PCA, setting element " << l(g) << " to zero.";
        l(g) = 0.0;
      }
    }
    SortSvd(&l, &Vtmp);  // Zero eigenvalues last, for OrthogonalizeRows.
    Vtmp.Transpose();
    for (MatrixIndexT g = 0; g < G; g++) {
      Real sqrtlg = std::sqrt(l(g));
      if (l(g) != 0.0) {
        U->Row(g).AddMatVec(1.0 / sqrtlg, X, kTrans, Vtmp.Row(g), 0.0);
      } else {
        U->Row(g).SetZero();
        (*U)(g, g) = 1.0;  // Any direction; orthogonalized below.
      }
      if (A != NULL)
        for (MatrixIndexT n = 0; n < N; n++) (*A)(n, g) = sqrtlg * Vtmp(g, n);
    }
    U->OrthogonalizeRows();
    if (print_eigs) KALDI_LOG << "(inner-product) PCA eigenvalues are " << l;
  }
}

template <typename Real>
void AddOuterProductPlusMinus(Real alpha, const VectorBase<Real> &a,
                              const VectorBase<Real> &b, MatrixBase<Real> *plus,
                              MatrixBase<Real> *minus) {
  KALDI_ASSERT(a.Dim() == plus->NumRows() && b.Dim() == plus->NumCols() &&
               a.Dim() == minus->NumRows() && b.Dim() == minus->NumCols());
  MatrixIndexT nrows = a.Dim(), ncols = b.Dim();
  const Real *bdata = b.Data();
  for (MatrixIndexT i = 0; i < nrows; i++) {
    Real multiple = alpha * a(i);
    Real *p = plus->RowData(i), *m = minus->RowData(i);
    for (MatrixIndexT j = 0; j < ncols; j++) {
      Real prod = multiple * bdata[j];
      if (prod > 0.0)
        p[j] += prod;
      else
        m[j] -= prod;
    }
  }
}

#define KALDI_MATRIX_FUNCTIONS(R)                                              \
  template void ComplexFft(VectorBase<R> *, bool, Vector<R> *);                \
  template void ComplexFt(const VectorBase<R> &, VectorBase<R> *, bool);       \
  template void RealFft(VectorBase<R> *, bool);                                \
  template void RealFftRecombine(VectorBase<R> *, bool);                       \
  template void RealFftRecombine(VectorBase<R> *, bool, const R *, const R *); \
  template void RealFftInefficient(VectorBase<R> *, bool);                     \
  template void ComputeDctMatrix(Matrix<R> *);                                 \
  template void ComputePca(const MatrixBase<R> &, MatrixBase<R> *,             \
                           MatrixBase<R> *, bool, bool);                       \
  template void AddOuterProductPlusMinus(R, const VectorBase<R> &,             \
                                         const VectorBase<R> &,                \
                                         MatrixBase<R> *, MatrixBase<R> *);
KALDI_MATRIX_FUNCTIONS(float)
KALDI_MATRIX_FUNCTIONS(double)
#undef KALDI_MATRIX_FUNCTIONS

}  // namespace kaldi
