// Overloads that pick the single- or double-precision CBLAS / LAPACKE routine
// from the argument type, so the matrix templates can call one name.
#ifndef KALDI_MATRIX_CBLAS_WRAPPERS_H_
#define KALDI_MATRIX_CBLAS_WRAPPERS_H_

#include "matrix/kaldi-blas.h"
#include "matrix/matrix-common.h"

namespace kaldi {

// These inline forwarders let code templated on float or double reach BLAS and LAPACK, with the
// storage order, triangle and diagonal kind fixed here instead of at each call. No state is kept
// and no argument is examined, so sizes, strides and buffer lengths are the caller's duty, and
// LAPACK's status comes back as the return value. Several routines work in sequence on the same
// arrays: Xgetrf before Xgetri, Xsptrf before Xsptri, and Xsptrd before Xopgtr and Xsteqr. Results
// from the column-major calls must be read as transposes when the caller's matrix is row-major.
inline CBLAS_TRANSPOSE ToCblasTrans(MatrixTransposeType t) {
  // Any value other than kTrans selects the untransposed form.
  return t == kTrans ? CblasTrans : CblasNoTrans;
}

// Increments count elements, not bytes, so a column of a row-major matrix is passed with its row
// stride as the increment. The float form also returns its sum as a float.
inline float cblas_Xdot(int n, const float *x, int incx, const float *y,
                        int incy) {
  return cblas_sdot(n, x, incx, y, incy);
}
inline double cblas_Xdot(int n, const double *x, int incx, const double *y,
                         int incy) {
  return cblas_ddot(n, x, incx, y, incy);
}
// Adds a * x to y in place. The pointer types settle the overload, so a double literal for a is
// converted to float when the arrays are float.
inline void cblas_Xaxpy(int n, float a, const float *x, int incx, float *y,
                        int incy) {
  cblas_saxpy(n, a, x, incx, y, incy);
}
inline void cblas_Xaxpy(int n, double a, const double *x, int incx, double *y,
                        int incy) {
  cblas_daxpy(n, a, x, incx, y, incy);
}
inline void cblas_Xscal(int n, float a, float *x, int incx) {
  cblas_sscal(n, a, x, incx);
}
inline void cblas_Xscal(int n, double a, double *x, int incx) {
  cblas_dscal(n, a, x, incx);
}
// rows and cols describe A as stored, not op(A). For a stored 2 by 3 matrix, kTrans reads 2
// elements of x and writes 3 of y, and lda must be at least 3 either way. With beta 0, y need not
// be initialised; x and y must not overlap.
inline void cblas_Xgemv(MatrixTransposeType t, int rows, int cols, float alpha,
                        const float *A, int lda, const float *x, int incx,
                        float beta, float *y, int incy) {
  cblas_sgemv(CblasRowMajor, ToCblasTrans(t), rows, cols, alpha, A, lda, x,
              incx, beta, y, incy);
}
inline void cblas_Xgemv(MatrixTransposeType t, int rows, int cols, double alpha,
                        const double *A, int lda, const double *x, int incx,
                        double beta, double *y, int incy) {
  cblas_dgemv(CblasRowMajor, ToCblasTrans(t), rows, cols, alpha, A, lda, x,
              incx, beta, y, incy);
}
// Unlike cblas_Xgemv, the sizes here are those after transposition: op(A) is m by k, op(B) is k by
// n and C is m by n. The strides still follow the stored shape: A stored 3 by 2 with kTrans and B
// stored 3 by 4 without give m = 2, n = 4, k = 3, with lda at least 2 and ldb and ldc at least 4.
inline void cblas_Xgemm(MatrixTransposeType ta, MatrixTransposeType tb, int m,
                        int n, int k, float alpha, const float *A, int lda,
                        const float *B, int ldb, float beta, float *C,
                        int ldc) {
  cblas_sgemm(CblasRowMajor, ToCblasTrans(ta), ToCblasTrans(tb), m, n, k, alpha,
              A, lda, B, ldb, beta, C, ldc);
}
inline void cblas_Xgemm(MatrixTransposeType ta, MatrixTransposeType tb, int m,
                        int n, int k, double alpha, const double *A, int lda,
                        const double *B, int ldb, double beta, double *C,
                        int ldc) {
  cblas_dgemm(CblasRowMajor, ToCblasTrans(ta), ToCblasTrans(tb), m, n, k, alpha,
              A, lda, B, ldb, beta, C, ldc);
}
// Adds alpha * x * y^T to A. There is no beta, so A must hold valid numbers beforehand; x has m
// elements, y has n, and lda is at least n.
inline void cblas_Xger(int m, int n, float alpha, const float *x, int incx,
                       const float *y, int incy, float *A, int lda) {
  cblas_sger(CblasRowMajor, m, n, alpha, x, incx, y, incy, A, lda);
}
inline void cblas_Xger(int m, int n, double alpha, const double *x, int incx,
                       const double *y, int incy, double *A, int lda) {
  cblas_dger(CblasRowMajor, m, n, alpha, x, incx, y, incy, A, lda);
}
// C = alpha op(A) op(A)^T + beta C, lower triangle of row-major C.
inline void cblas_Xsyrk(MatrixTransposeType t, int n, int k, float alpha,
                        const float *A, int lda, float beta, float *C,
                        int ldc) {
  // Elements above the diagonal of C are left as they were, so a caller that needs the full
  // symmetric matrix has to mirror the lower triangle itself. n is the order of C and k the other
  // dimension of op(A): A stored 5 by 3 gives n = 5, k = 3 untransposed and n = 3, k = 5 with
  // kTrans.
  cblas_ssyrk(CblasRowMajor, CblasLower, ToCblasTrans(t), n, k, alpha, A, lda,
              beta, C, ldc);
}
inline void cblas_Xsyrk(MatrixTransposeType t, int n, int k, double alpha,
                        const double *A, int lda, double beta, double *C,
                        int ldc) {
  cblas_dsyrk(CblasRowMajor, CblasLower, ToCblasTrans(t), n, k, alpha, A, lda,
              beta, C, ldc);
}
// Packed storage: the toolkit's row-major lower triangle is, as far as BLAS
// is concerned, CblasRowMajor + CblasLower.
inline void cblas_Xspmv(int n, float alpha, const float *Ap, const float *x,
                        int incx, float beta, float *y, int incy) {
  // Ap holds n(n+1)/2 elements, with (i, j), j <= i, at i(i+1)/2 + j counting from zero; (2, 1) is
  // at 3 + 1 = 4.
  cblas_sspmv(CblasRowMajor, CblasLower, n, alpha, Ap, x, incx, beta, y, incy);
}
inline void cblas_Xspmv(int n, double alpha, const double *Ap, const double *x,
                        int incx, double beta, double *y, int incy) {
  cblas_dspmv(CblasRowMajor, CblasLower, n, alpha, Ap, x, incx, beta, y, incy);
}
// Replaces x by op(A) x, so the input vector is lost. CblasNonUnit makes the stored diagonal count
// instead of being taken as ones.
inline void cblas_Xtpmv(MatrixTransposeType t, int n, const float *Ap, float *x,
                        int incx) {
  cblas_stpmv(CblasRowMajor, CblasLower, ToCblasTrans(t), CblasNonUnit, n, Ap,
              x, incx);
}
inline void cblas_Xtpmv(MatrixTransposeType t, int n, const double *Ap,
                        double *x, int incx) {
  cblas_dtpmv(CblasRowMajor, CblasLower, ToCblasTrans(t), CblasNonUnit, n, Ap,
              x, incx);
}
// Solves op(A) x = b, with b passed in x and overwritten by the solution, which undoes
// cblas_Xtpmv. BLAS does not test for singularity: a zero on the diagonal leads to a division by
// zero, not an error result.
inline void cblas_Xtpsv(MatrixTransposeType t, int n, const float *Ap, float *x,
                        int incx) {
  cblas_stpsv(CblasRowMajor, CblasLower, ToCblasTrans(t), CblasNonUnit, n, Ap,
              x, incx);
}
inline void cblas_Xtpsv(MatrixTransposeType t, int n, const double *Ap,
                        double *x, int incx) {
  cblas_dtpsv(CblasRowMajor, CblasLower, ToCblasTrans(t), CblasNonUnit, n, Ap,
              x, incx);
}
// Adds alpha * x * x^T to the packed matrix, updating just the stored triangle.
inline void cblas_Xspr(int n, float alpha, const float *x, int incx,
                       float *Ap) {
  cblas_sspr(CblasRowMajor, CblasLower, n, alpha, x, incx, Ap);
}
inline void cblas_Xspr(int n, double alpha, const double *x, int incx,
                       double *Ap) {
  cblas_dspr(CblasRowMajor, CblasLower, n, alpha, x, incx, Ap);
}
// Adds alpha * (x y^T + y x^T), which stays symmetric. Both products count on the diagonal: for n
// = 1, alpha = 1, x = 1 and y = 3 the element grows by 6.
inline void cblas_Xspr2(int n, float alpha, const float *x, int incx,
                        const float *y, int incy, float *Ap) {
  cblas_sspr2(CblasRowMajor, CblasLower, n, alpha, x, incx, y, incy, Ap);
}
inline void cblas_Xspr2(int n, double alpha, const double *x, int incx,
                        const double *y, int incy, double *Ap) {
  cblas_dspr2(CblasRowMajor, CblasLower, n, alpha, x, incx, y, incy, Ap);
}

// LAPACKE, row-major.
inline lapack_int Xgetrf(int m, int n, float *a, int lda, lapack_int *ipiv) {
  // ipiv needs min(m, n) entries and receives row numbers counted from 1. A positive result i
  // means that the i-th pivot is exactly zero: the factors are stored, but they cannot be used to
  // invert. A negative result reports a bad argument or a failed allocation of LAPACKE's
  // transposed copy.
  return LAPACKE_sgetrf(LAPACK_ROW_MAJOR, m, n, a, lda, ipiv);
}
inline lapack_int Xgetrf(int m, int n, double *a, int lda, lapack_int *ipiv) {
  return LAPACKE_dgetrf(LAPACK_ROW_MAJOR, m, n, a, lda, ipiv);
}
// Takes a and ipiv exactly as Xgetrf left them and overwrites a with the inverse. A positive
// result means a zero pivot, and no inverse was computed.
inline lapack_int Xgetri(int n, float *a, int lda, const lapack_int *ipiv) {
  return LAPACKE_sgetri(LAPACK_ROW_MAJOR, n, a, lda, ipiv);
}
inline lapack_int Xgetri(int n, double *a, int lda, const lapack_int *ipiv) {
  return LAPACKE_dgetri(LAPACK_ROW_MAJOR, n, a, lda, ipiv);
}
// The contents of a are destroyed. s receives min(m, n) values in descending order, and vt holds V
// already transposed, so its rows are the right singular vectors. superb needs min(m, n) - 1
// elements, which matter when a positive result reports that the iteration did not converge.
inline lapack_int Xgesvd(char jobu, char jobvt, int m, int n, float *a, int lda,
                         float *s, float *u, int ldu, float *vt, int ldvt,
                         float *superb) {
  return LAPACKE_sgesvd(LAPACK_ROW_MAJOR, jobu, jobvt, m, n, a, lda, s, u, ldu,
                        vt, ldvt, superb);
}
inline lapack_int Xgesvd(char jobu, char jobvt, int m, int n, double *a,
                         int lda, double *s, double *u, int ldu, double *vt,
                         int ldvt, double *superb) {
  return LAPACKE_dgesvd(LAPACK_ROW_MAJOR, jobu, jobvt, m, n, a, lda, s, u, ldu,
                        vt, ldvt, superb);
}
// Overwrites a. Complex eigenvalues come in neighbouring conjugate pairs, positive imaginary part
// first: wr = 1, 1 with wi = 2, -2 means 1+2i and 1-2i. For such a pair, columns j and j+1 of vr
// hold the real and imaginary parts of the first eigenvector; the second is its conjugate.
inline lapack_int Xgeev(char jobvl, char jobvr, int n, float *a, int lda,
                        float *wr, float *wi, float *vl, int ldvl, float *vr,
                        int ldvr) {
  return LAPACKE_sgeev(LAPACK_ROW_MAJOR, jobvl, jobvr, n, a, lda, wr, wi, vl,
                       ldvl, vr, ldvr);
}
inline lapack_int Xgeev(char jobvl, char jobvr, int n, double *a, int lda,
                        double *wr, double *wi, double *vl, int ldvl,
                        double *vr, int ldvr) {
  return LAPACKE_dgeev(LAPACK_ROW_MAJOR, jobvl, jobvr, n, a, lda, wr, wi, vl,
                       ldvl, vr, ldvr);
}
// Symmetric eigenproblem on a full row-major matrix (uplo 'L').
inline lapack_int Xsyev(char jobz, int n, float *a, int lda, float *w) {
  // With jobz 'V' the eigenvectors replace a, one per column; with 'N' the contents of a are still
  // destroyed. Eigenvalues go to w in ascending order.
  return LAPACKE_ssyev(LAPACK_ROW_MAJOR, jobz, 'L', n, a, lda, w);
}
inline lapack_int Xsyev(char jobz, int n, double *a, int lda, double *w) {
  return LAPACKE_dsyev(LAPACK_ROW_MAJOR, jobz, 'L', n, a, lda, w);
}
// Packed symmetric routines.  The toolkit's row-major lower packing equals
// LAPACK's column-major upper packing ('U' with LAPACK_COL_MAJOR).
inline lapack_int Xpptrf(int n, float *ap) {
  // LAPACK computes U^T U; the same memory read as a row-major lower triangle is L with A = L L^T.
  // A positive result means the matrix is not positive definite and the factorisation stopped.
  return LAPACKE_spptrf(LAPACK_COL_MAJOR, 'U', n, ap);
}
inline lapack_int Xpptrf(int n, double *ap) {
  return LAPACKE_dpptrf(LAPACK_COL_MAJOR, 'U', n, ap);
}
// Factors a symmetric matrix that need not be positive definite, as U D U^T with 1 by 1 and 2 by 2
// blocks in D. Negative entries in ipiv mark the 2 by 2 blocks, so the signs must be kept for
// Xsptri.
inline lapack_int Xsptrf(int n, float *ap, lapack_int *ipiv) {
  return LAPACKE_ssptrf(LAPACK_COL_MAJOR, 'U', n, ap, ipiv);
}
inline lapack_int Xsptrf(int n, double *ap, lapack_int *ipiv) {
  return LAPACKE_dsptrf(LAPACK_COL_MAJOR, 'U', n, ap, ipiv);
}
// Expects ap and ipiv unchanged from Xsptrf and leaves the packed inverse in ap. A positive result
// means D is singular and there is no inverse.
inline lapack_int Xsptri(int n, float *ap, const lapack_int *ipiv) {
  return LAPACKE_ssptri(LAPACK_COL_MAJOR, 'U', n, ap, ipiv);
}
inline lapack_int Xsptri(int n, double *ap, const lapack_int *ipiv) {
  return LAPACKE_dsptri(LAPACK_COL_MAJOR, 'U', n, ap, ipiv);
}

// LAPACK inverts U = L^T, and the inverse of a transpose is the transpose of the inverse, so ap
// read as row-major lower holds the inverse of L. 'N' means the diagonal is read from ap; a zero
// on it gives a positive result.
inline lapack_int Xtptri(int n, float *ap) {
  return LAPACKE_stptri(LAPACK_COL_MAJOR, 'U', 'N', n, ap);
}
inline lapack_int Xtptri(int n, double *ap) {
  return LAPACKE_dtptri(LAPACK_COL_MAJOR, 'U', 'N', n, ap);
}
// Symmetric eigenproblem on packed storage (eigenvalues ascending; the
// eigenvectors are the columns of the row-major z).
inline lapack_int Xspev(char jobz, int n, float *ap, float *w, float *z,
                        int ldz) {
  // Row-major with 'L' names the same packing as the other packed calls, but also makes z
  // row-major. ap is overwritten, and z is not used when jobz is 'N'.
  return LAPACKE_sspev(LAPACK_ROW_MAJOR, jobz, 'L', n, ap, w, z, ldz);
}
inline lapack_int Xspev(char jobz, int n, double *ap, double *w, double *z,
                        int ldz) {
  return LAPACKE_dspev(LAPACK_ROW_MAJOR, jobz, 'L', n, ap, w, z, ldz);
}

// Reduces the matrix to tridiagonal form: d receives the n diagonal elements, e the n - 1 beside
// them. ap and tau (n - 1 elements) then encode the orthogonal matrix Q and must reach Xopgtr
// unchanged.
inline lapack_int Xsptrd(int n, float *ap, float *d, float *e, float *tau) {
  return LAPACKE_ssptrd(LAPACK_COL_MAJOR, 'U', n, ap, d, e, tau);
}
inline lapack_int Xsptrd(int n, double *ap, double *d, double *e, double *tau) {
  return LAPACKE_dsptrd(LAPACK_COL_MAJOR, 'U', n, ap, d, e, tau);
}
// Expands the reflectors from Xsptrd into an explicit Q, using the same 'U' as that call. q is
// column-major, so each row of a row-major matrix over this memory is a column of Q.
inline lapack_int Xopgtr(int n, const float *ap, const float *tau, float *q,
                         int ldq) {
  return LAPACKE_sopgtr(LAPACK_COL_MAJOR, 'U', n, ap, tau, q, ldq);
}
inline lapack_int Xopgtr(int n, const double *ap, const double *tau, double *q,
                         int ldq) {
  return LAPACKE_dopgtr(LAPACK_COL_MAJOR, 'U', n, ap, tau, q, ldq);
}
// Tridiagonal eigenproblem; z is column-major (compz 'I' or 'N').
inline lapack_int Xsteqr(char compz, int n, float *d, float *e, float *z,
                         int ldz) {
  // d is overwritten with the eigenvalues in ascending order and e is destroyed. 'I' yields
  // eigenvectors of the tridiagonal matrix itself, so after Xsptrd they must be multiplied by Q to
  // belong to the original matrix. A positive result means no convergence.
  return LAPACKE_ssteqr(LAPACK_COL_MAJOR, compz, n, d, e, z, ldz);
}
inline lapack_int Xsteqr(char compz, int n, double *d, double *e, double *z,
                         int ldz) {
  return LAPACKE_dsteqr(LAPACK_COL_MAJOR, compz, n, d, e, z, ldz);
}

// The column-major forms the matrix classes use on row-major data: LAPACK
// then works on the transpose, which for LU and SVD gives the toolkit's
// results bit for bit.
inline lapack_int XgetrfColMajor(int m, int n, float *a, int lda,
                                 lapack_int *ipiv) {
  // m and n are the sizes LAPACK sees: a row-major 2 by 3 matrix with stride 4 is passed as m = 3,
  // n = 2, lda = 4, and the pivots then refer to its columns. The _work form in column-major order
  // makes no transposed copy.
  return LAPACKE_sgetrf_work(LAPACK_COL_MAJOR, m, n, a, lda, ipiv);
}
inline lapack_int XgetrfColMajor(int m, int n, double *a, int lda,
                                 lapack_int *ipiv) {
  return LAPACKE_dgetrf_work(LAPACK_COL_MAJOR, m, n, a, lda, ipiv);
}
// The inverse of the transpose, read back as row-major, is the inverse of the caller's matrix.
// lwork must be at least n, or -1 to have just the best size written to work[0].
inline lapack_int XgetriColMajor(int n, float *a, int lda,
                                 const lapack_int *ipiv, float *work,
                                 int lwork) {
  return LAPACKE_sgetri_work(LAPACK_COL_MAJOR, n, a, lda, ipiv, work, lwork);
}
inline lapack_int XgetriColMajor(int n, double *a, int lda,
                                 const lapack_int *ipiv, double *work,
                                 int lwork) {
  return LAPACKE_dgetri_work(LAPACK_COL_MAJOR, n, a, lda, ipiv, work, lwork);
}
inline lapack_int XgesvdColMajor(char jobu, char jobvt, int m, int n, float *a,
                                 int lda, float *s, float *u, int ldu,
                                 float *vt, int ldvt, float *work, int lwork) {
  // Factoring the transpose swaps the roles of the outputs: read as row-major, vt holds the left
  // singular vectors of the caller's matrix in its columns, and u holds the transposed right ones.
  // As with XgetriColMajor, lwork = -1 is a size query.
  return LAPACKE_sgesvd_work(LAPACK_COL_MAJOR, jobu, jobvt, m, n, a, lda, s, u,
                             ldu, vt, ldvt, work, lwork);
}
inline lapack_int XgesvdColMajor(char jobu, char jobvt, int m, int n, double *a,
                                 int lda, double *s, double *u, int ldu,
                                 double *vt, int ldvt, double *work,
                                 int lwork) {
  return LAPACKE_dgesvd_work(LAPACK_COL_MAJOR, jobu, jobvt, m, n, a, lda, s, u,
                             ldu, vt, ldvt, work, lwork);
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_CBLAS_WRAPPERS_H_
