// Fourier transforms of any even length, the DCT matrix and PCA.
#include "matrix/matrix-functions.h"

#include <cmath>
#include <vector>

#include "matrix/sp-matrix.h"

namespace kaldi {

template <typename Real>
void ComplexFt(const VectorBase<Real> &in, VectorBase<Real> *out,
               bool forward) {
  KALDI_ASSERT(out != NULL && in.Dim() == out->Dim() && in.Dim() % 2 == 0);
  MatrixIndexT N = in.Dim() / 2;
  if (N == 0) return;  // two empty vectors: nothing to transform
  // Each output reads every input, so the two must not share storage.
  KALDI_ASSERT(in.Data() + in.Dim() <= out->Data() ||
               out->Data() + out->Dim() <= in.Data());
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

// nffts consecutive transforms of n complex points each (interleaved), in
// place.  n = P Q with P = factors[0] the smallest prime factor: the input
// a_{q P + p} is gathered to b_{p Q + q}, the P transforms of Q points
// each are done recursively, and the outputs c_{p Q + q'} are combined as
//   d_{p' Q + q'} = sum_p (w^{p' Q + q'})^p c_{p Q + q'},  w = exp(-+2 pi i/n),
// where w^{p' Q + q'} is advanced by exp(-+2 pi i / P) along p' and by w
// along q', its powers by repeated multiplication, all in Real.
template <typename Real>
void MixedRadixFft(Real *data, int nffts, int n, const int *factors,
                   const int *factors_end, bool forward, Vector<Real> *tmp) {
  if (factors == factors_end) {
    KALDI_ASSERT(n == 1);
    return;
  }
  const int P = *factors, Q = n / P;
  KALDI_ASSERT(P > 1 && P * Q == n);
  if (Q > 1) {
    if (tmp->Dim() < n) tmp->Resize(n, kUndefined);
    Real *t = tmp->Data();
    for (int f = 0; f < nffts; f++) {
      Real *block = data + 2 * static_cast<size_t>(n) * f;
      for (int part = 0; part < 2; part++) {  // real, then imaginary
        for (int p = 0; p < P; p++)
          for (int q = 0; q < Q; q++)
            t[p * Q + q] = block[2 * (q * P + p) + part];
        for (int j = 0; j < n; j++) block[2 * j + part] = t[j];
      }
    }
  }
  MixedRadixFft(data, nffts * P, Q, factors + 1, factors_end, forward, tmp);

  const int sign = forward ? -1 : 1;
  Real rootn_re, rootn_im, rootp_re, rootp_im;
  ComplexImExp(static_cast<Real>(sign * M_2PI / n), &rootn_re, &rootn_im);
  ComplexImExp(static_cast<Real>(sign * M_2PI / P), &rootp_re, &rootp_im);
  if (tmp->Dim() < 2 * P) tmp->Resize(2 * P, kUndefined);
  Real *acc = tmp->Data();
  for (int f = 0; f < nffts; f++) {
    Real *block = data + 2 * static_cast<size_t>(n) * f;
    Real wq_re = 1.0, wq_im = 0.0;  // w^{q'}
    for (int qd = 0; qd < Q; qd++) {
      Real w_re = wq_re, w_im = wq_im;  // w^{p' Q + q'}
      for (int pd = 0; pd < P; pd++) {
        Real *sum = acc + 2 * pd;
        sum[0] = block[2 * qd];
        sum[1] = block[2 * qd + 1];
        ComplexAddProduct(w_re, w_im, block[2 * (qd + Q)],
                          block[2 * (qd + Q) + 1], &sum[0], &sum[1]);
        Real wp_re = w_re, wp_im = w_im;  // (w^{p' Q + q'})^p
        for (int p = 2; p < P; p++) {
          ComplexMul(w_re, w_im, &wp_re, &wp_im);
          int j = p * Q + qd;
          ComplexAddProduct(wp_re, wp_im, block[2 * j], block[2 * j + 1],
                            &sum[0], &sum[1]);
        }
        if (pd != P - 1) ComplexMul(rootp_re, rootp_im, &w_re, &w_im);
      }
      for (int pd = 0; pd < P; pd++) {
        block[2 * (pd * Q + qd)] = acc[2 * pd];
        block[2 * (pd * Q + qd) + 1] = acc[2 * pd + 1];
      }
      ComplexMul(rootn_re, rootn_im, &wq_re, &wq_im);
    }
  }
}

}  // namespace

template <typename Real>
void ComplexFft(VectorBase<Real> *v, bool forward, Vector<Real> *tmp_work) {
  KALDI_ASSERT(v != NULL);
  if (v->Dim() <= 1) return;
  KALDI_ASSERT(v->Dim() % 2 == 0);  // Complex input.
  int N = v->Dim() / 2;
  std::vector<int> factors;
  Factorize(N, &factors);
  Vector<Real> local;
  MixedRadixFft(v->Data(), 1, N, factors.data(),
                factors.data() + factors.size(), forward,
                tmp_work != NULL ? tmp_work : &local);
}

template <typename Real>
void RealFftSplitTwiddles(MatrixIndexT N, bool forward, std::vector<Real> *re,
                          std::vector<Real> *im) {
  KALDI_ASSERT(N % 2 == 0 && re != NULL && im != NULL);
  const int sign = forward ? -1 : 1;
  re->assign(N / 4 + 1, 0.0);
  im->assign(N / 4 + 1, 0.0);
  Real root_re, root_im;
  ComplexImExp(static_cast<Real>(M_2PI / N * sign), &root_re, &root_im);
  Real w_re = -sign, w_im = 0.0;
  (*re)[0] = w_re;
  for (MatrixIndexT k = 1; 2 * k <= N / 2; k++) {
    ComplexMul(root_re, root_im, &w_re, &w_im);
    (*re)[k] = w_re;
    (*im)[k] = w_im;
  }
}

template <typename Real>
void RealFftSplit(Real *data, MatrixIndexT N, bool forward, const Real *tw_re,
                  const Real *tw_im) {
  KALDI_ASSERT(N % 2 == 0);
  if (N == 0) return;
  MatrixIndexT N2 = N / 2;
  // With B the complex transform, C_k = (B_k + conj B_{N/2-k}) / 2 and
  // D_k = (B_k - conj B_{N/2-k}) / 2i are the transforms of the even and
  // odd samples, and X_k = C_k + w_k D_k.  Bin N/2 - k takes the conjugates
  // of C_k and D_k and the twiddle -conj(w_k).  The backward direction is
  // the same with the backward twiddles.
  for (MatrixIndexT k = 1; 2 * k <= N2; k++) {
    Real wr = tw_re[k], wi = tw_im[k];
    Real ck_re = 0.5 * (data[2 * k] + data[N - 2 * k]),
         ck_im = 0.5 * (data[2 * k + 1] - data[N - 2 * k + 1]),
         dk_re = 0.5 * (data[2 * k + 1] + data[N - 2 * k + 1]),
         dk_im = -0.5 * (data[2 * k] - data[N - 2 * k]);
    data[2 * k] = ck_re;
    data[2 * k + 1] = ck_im;
    ComplexAddProduct(dk_re, dk_im, wr, wi, &data[2 * k], &data[2 * k + 1]);
    MatrixIndexT kd = N2 - k;
    if (kd != k) {
      data[2 * kd] = ck_re;
      data[2 * kd + 1] = -ck_im;
      ComplexAddProduct(dk_re, -dk_im, -wr, wi, &data[2 * kd],
                        &data[2 * kd + 1]);
    }
  }
  // X_0 and X_{N/2} are the sum and the alternating sum of the signal.
  Real zeroth = data[0] + data[1], n2th = data[0] - data[1];
  data[0] = zeroth;
  data[1] = n2th;
  if (!forward) {
    data[0] /= 2;
    data[1] /= 2;
  }
}

template <typename Real>
void RealFft(VectorBase<Real> *v, bool forward) {
  KALDI_ASSERT(v != NULL);
  MatrixIndexT N = v->Dim();
  KALDI_ASSERT(N % 2 == 0);
  if (N == 0) return;
  std::vector<Real> tw_re, tw_im;
  RealFftSplitTwiddles(N, forward, &tw_re, &tw_im);
  if (forward) ComplexFft(v, true);
  RealFftSplit(v->Data(), N, forward, tw_re.data(), tw_im.data());
  if (!forward) {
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

#define KALDI_MATRIX_FUNCTIONS(R)                                            \
  template void ComplexFft(VectorBase<R> *, bool, Vector<R> *);              \
  template void ComplexFt(const VectorBase<R> &, VectorBase<R> *, bool);     \
  template void RealFft(VectorBase<R> *, bool);                              \
  template void RealFftSplitTwiddles(MatrixIndexT, bool, std::vector<R> *,   \
                                     std::vector<R> *);                      \
  template void RealFftSplit(R *, MatrixIndexT, bool, const R *, const R *); \
  template void RealFftInefficient(VectorBase<R> *, bool);                   \
  template void ComputeDctMatrix(Matrix<R> *);                               \
  template void ComputePca(const MatrixBase<R> &, MatrixBase<R> *,           \
                           MatrixBase<R> *, bool, bool);                     \
  template void AddOuterProductPlusMinus(R, const VectorBase<R> &,           \
                                         const VectorBase<R> &,              \
                                         MatrixBase<R> *, MatrixBase<R> *);
KALDI_MATRIX_FUNCTIONS(float)
KALDI_MATRIX_FUNCTIONS(double)
#undef KALDI_MATRIX_FUNCTIONS

}  // namespace kaldi
