// Symmetric matrices in packed (lower-triangle) storage, and functions of
// them used by full-covariance models and linear transforms.
#ifndef KALDI_MATRIX_SP_MATRIX_H_
#define KALDI_MATRIX_SP_MATRIX_H_

#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/packed-matrix.h"

namespace kaldi {

template <typename Real>
class SpMatrix : public PackedMatrix<Real> {
  friend class CuSpMatrix<Real>;

 public:
  friend class std::vector<Matrix<Real> >;

  SpMatrix() : PackedMatrix<Real>() {}
  // Defined with the GPU matrix classes.
  explicit SpMatrix(const CuSpMatrix<Real> &cu);
  explicit SpMatrix(MatrixIndexT r, MatrixResizeType resize_type = kSetZero)
      : PackedMatrix<Real>(r, resize_type) {}
  SpMatrix(const SpMatrix<Real> &orig) : PackedMatrix<Real>(orig) {}
  template <typename OtherReal>
  explicit SpMatrix(const SpMatrix<OtherReal> &orig)
      : PackedMatrix<Real>(orig) {}
  explicit SpMatrix(const MatrixBase<Real> &orig,
                    SpCopyType copy_type = kTakeMean)
      : PackedMatrix<Real>(orig.NumRows(), kUndefined) {
    CopyFromMat(orig, copy_type);
  }

  void Swap(SpMatrix *other);
  inline void Resize(MatrixIndexT nRows,
                     MatrixResizeType resize_type = kSetZero) {
    PackedMatrix<Real>::Resize(nRows, resize_type);
  }
  void CopyFromSp(const SpMatrix<Real> &other) {
    PackedMatrix<Real>::CopyFromPacked(other);
  }
  template <typename OtherReal>
  void CopyFromSp(const SpMatrix<OtherReal> &other) {
    PackedMatrix<Real>::CopyFromPacked(other);
  }
  // From a square matrix: the lower or upper triangle, or the mean of the
  // two (kTakeMeanAndCheck also checks that orig is nearly symmetric).
  void CopyFromMat(const MatrixBase<Real> &orig,
                   SpCopyType copy_type = kTakeMean);

  inline Real operator()(MatrixIndexT r, MatrixIndexT c) const {
    if (static_cast<UnsignedMatrixIndexT>(c) >
        static_cast<UnsignedMatrixIndexT>(r))
      std::swap(c, r);
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(r) <
                 static_cast<UnsignedMatrixIndexT>(this->num_rows_));
    return *(this->data_ + (static_cast<size_t>(r) * (r + 1)) / 2 + c);
  }
  inline Real &operator()(MatrixIndexT r, MatrixIndexT c) {
    if (static_cast<UnsignedMatrixIndexT>(c) >
        static_cast<UnsignedMatrixIndexT>(r))
      std::swap(c, r);
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(r) <
                 static_cast<UnsignedMatrixIndexT>(this->num_rows_));
    return *(this->data_ + (static_cast<size_t>(r) * (r + 1)) / 2 + c);
  }

  SpMatrix<Real> &operator=(const SpMatrix<Real> &other) {
    PackedMatrix<Real>::operator=(other);
    return *this;
  }

  using PackedMatrix<Real>::Scale;

  // In-place inverse (symmetric indefinite factorisation); optionally the
  // log-determinant and its sign.
  void Invert(Real *logdet = NULL, Real *det_sign = NULL,
              bool inverse_needed = true);
  void InvertDouble(Real *logdet = NULL, Real *det_sign = NULL,
                    bool inverse_needed = true);
  inline Real Cond() const {
    Matrix<Real> tmp(*this);
    return tmp.Cond();
  }
  // *this = P diag(s)^exponent P^T; requires nonnegative eigenvalues unless
  // exponent is an integer.
  void ApplyPow(Real exponent);
  // *this = P diag(s) P^T for positive semidefinite *this; raises an error
  // if an eigenvalue is more negative than -tolerance * max(|s|).
  void SymPosSemiDefEig(VectorBase<Real> *s, MatrixBase<Real> *P,
                        Real tolerance = 0.001) const;
  // *this = P diag(s) P^T.  s comes out ascending and the sign of each
  // column of P is arbitrary; use SortSvd for a given order.  P may be NULL.
  void Eig(VectorBase<Real> *s, MatrixBase<Real> *P = NULL) const;
  // The s->Dim() largest eigenvalues (by magnitude order, descending) and
  // their eigenvectors (columns of P).
  void TopEigs(VectorBase<Real> *s, MatrixBase<Real> *P,
               MatrixIndexT lanczos_dim = 0) const;
  Real MaxAbsEig() const;
  void PrintEigs(const char *name) {
    Vector<Real> s((*this).NumRows());
    Matrix<Real> P((*this).NumRows(), (*this).NumCols());
    SymPosSemiDefEig(&s, &P);
    KALDI_LOG << "PrintEigs: " << name << ": " << s;
  }
  // True if the Cholesky factorisation succeeds.
  bool IsPosDef() const;
  void AddSp(const Real alpha, const SpMatrix<Real> &Ma) {
    this->AddPacked(alpha, Ma);
  }
  // log det for positive definite matrices (through Cholesky); raises an
  // error otherwise.
  Real LogPosDefDet() const;
  Real LogDet(Real *det_sign = NULL) const;
  // *this += alpha * v v^T.
  template <typename OtherReal>
  void AddVec2(const Real alpha, const VectorBase<OtherReal> &v);
  // *this += alpha * (v w^T + w v^T).
  void AddVecVec(const Real alpha, const VectorBase<Real> &v,
                 const VectorBase<Real> &w);
  // *this = beta * *this + alpha * diag(v) S diag(v).
  void AddVec2Sp(const Real alpha, const VectorBase<Real> &v,
                 const SpMatrix<Real> &S, const Real beta);
  // *this += alpha * diag(v).
  template <typename OtherReal>
  void AddDiagVec(const Real alpha, const VectorBase<OtherReal> &v);
  // *this = beta * *this + alpha * op(M) op(M)^T.
  void AddMat2(const Real alpha, const MatrixBase<Real> &M,
               MatrixTransposeType transM, const Real beta);
  // *this = beta * *this + alpha * op(M) A op(M)^T.
  void AddMat2Sp(const Real alpha, const MatrixBase<Real> &M,
                 MatrixTransposeType transM, const SpMatrix<Real> &A,
                 const Real beta = 0.0);
  // As AddMat2Sp, faster when M is sparse.
  void AddSmat2Sp(const Real alpha, const MatrixBase<Real> &M,
                  MatrixTransposeType transM, const SpMatrix<Real> &A,
                  const Real beta = 0.0);
  void AddTp2Sp(const Real alpha, const TpMatrix<Real> &T,
                MatrixTransposeType transM, const SpMatrix<Real> &A,
                const Real beta = 0.0);
  void AddTp2(const Real alpha, const TpMatrix<Real> &T,
              MatrixTransposeType transM, const Real beta = 0.0);
  // *this = beta * *this + alpha * op(M) diag(v) op(M)^T.
  void AddMat2Vec(const Real alpha, const MatrixBase<Real> &M,
                  MatrixTransposeType transM, const VectorBase<Real> &v,
                  const Real beta = 0.0);
  // Floors *this so that *this - alpha * Floor is positive semidefinite;
  // returns the number of eigenvalues floored.
  int ApplyFloor(const SpMatrix<Real> &Floor, Real alpha = 1.0,
                 bool verbose = false);
  // Floors the eigenvalues at `floor`; returns how many were floored.
  int ApplyFloor(Real floor);
  bool IsDiagonal(Real cutoff = 1.0e-05) const;
  bool IsUnit(Real cutoff = 1.0e-05) const;
  bool IsZero(Real cutoff = 1.0e-05) const;
  bool IsTridiagonal(Real cutoff = 1.0e-05) const;
  Real FrobeniusNorm() const;
  bool ApproxEqual(const SpMatrix<Real> &other, float tol = 0.01) const;
  // Floors the eigenvalues at max(|eig|) / maxCond; returns how many were
  // changed (the inverse if invert).
  MatrixIndexT LimitCond(Real maxCond = 1.0e+5, bool invert = false);
  MatrixIndexT LimitCondDouble(Real maxCond = 1.0e+5, bool invert = false) {
    SpMatrix<double> dmat(*this);
    MatrixIndexT ans = dmat.LimitCond(maxCond, invert);
    (*this).CopyFromSp(dmat);
    return ans;
  }
  Real Trace() const;
  // *this becomes tridiagonal T with *this = Q T Q^T (Q may be NULL).
  void Tridiagonalize(MatrixBase<Real> *Q);
  // For tridiagonal *this: *this becomes diagonal D with old = Q' D Q'^T,
  // and Q <- Q Q' (Q may be NULL).
  void Qr(MatrixBase<Real> *Q);

 private:
  void EigInternal(VectorBase<Real> *s, MatrixBase<Real> *P, Real tolerance,
                   int recurse) const;
};

// tr(A B).
float TraceSpSp(const SpMatrix<float> &A, const SpMatrix<float> &B);
double TraceSpSp(const SpMatrix<double> &A, const SpMatrix<double> &B);

template <typename Real>
inline bool ApproxEqual(const SpMatrix<Real> &A, const SpMatrix<Real> &B,
                        Real tol = 0.01) {
  return A.ApproxEqual(B, tol);
}

template <typename Real>
inline void AssertEqual(const SpMatrix<Real> &A, const SpMatrix<Real> &B,
                        Real tol = 0.01) {
  KALDI_ASSERT(ApproxEqual(A, B, tol));
}

template <typename Real, typename OtherReal>
Real TraceSpSp(const SpMatrix<Real> &A, const SpMatrix<OtherReal> &B);
// tr(A B) counting only the lower triangles (the diagonal once).
template <typename Real>
Real TraceSpSpLower(const SpMatrix<Real> &A, const SpMatrix<Real> &B);
template <typename Real>
Real TraceSpMat(const SpMatrix<Real> &A, const MatrixBase<Real> &B);
// tr(op(A) B op(C)).
template <typename Real>
Real TraceMatSpMat(const MatrixBase<Real> &A, MatrixTransposeType transA,
                   const SpMatrix<Real> &B, const MatrixBase<Real> &C,
                   MatrixTransposeType transC);
// tr(op(A) B op(C) D).
template <typename Real>
Real TraceMatSpMatSp(const MatrixBase<Real> &A, MatrixTransposeType transA,
                     const SpMatrix<Real> &B, const MatrixBase<Real> &C,
                     MatrixTransposeType transC, const SpMatrix<Real> &D);
// v1^T M v2.
template <typename Real>
Real VecSpVec(const VectorBase<Real> &v1, const SpMatrix<Real> &M,
              const VectorBase<Real> &v2);

// Options of the quadratic-problem solvers below.
struct SolverOptions {
  BaseFloat K;                 // Maximum condition number.
  BaseFloat eps;               // Smallest eigenvalue treated as nonzero.
  std::string name;            // Name in log messages.
  bool optimize_delta;         // Keep the old value if it is better.
  bool diagonal_precondition;  // Precondition by the diagonal.
  bool print_debug_output;     // Log the objective improvement.
  explicit SolverOptions(const std::string &name)
      : K(1.0e+4),
        eps(1.0e-40),
        name(name),
        optimize_delta(true),
        diagonal_precondition(false),
        print_debug_output(true) {}
  SolverOptions()
      : K(1.0e+4),
        eps(1.0e-40),
        name("[unknown]"),
        optimize_delta(true),
        diagonal_precondition(false),
        print_debug_output(true) {}
  void Check() const;
};

// Maximizes x^T g - 0.5 x^T H x starting from *x (H positive
// semidefinite); returns the objective improvement.
template <typename Real>
Real SolveQuadraticProblem(const SpMatrix<Real> &H, const VectorBase<Real> &g,
                           const SolverOptions &opts, VectorBase<Real> *x);

// Maximizes tr(M^T P^{-1} Y) - 0.5 tr(P^{-1} M Q M^T) starting from *M.
template <typename Real>
Real SolveQuadraticMatrixProblem(const SpMatrix<Real> &Q,
                                 const MatrixBase<Real> &Y,
                                 const SpMatrix<Real> &P,
                                 const SolverOptions &opts,
                                 MatrixBase<Real> *M);

// Maximizes tr(M^T G) - 0.5 tr(P1 M Q1 M^T) - 0.5 tr(P2 M Q2 M^T).
template <typename Real>
Real SolveDoubleQuadraticMatrixProblem(
    const MatrixBase<Real> &G, const SpMatrix<Real> &P1,
    const SpMatrix<Real> &P2, const SpMatrix<Real> &Q1,
    const SpMatrix<Real> &Q2, const SolverOptions &opts, MatrixBase<Real> *M);

}  // namespace kaldi

#endif  // KALDI_MATRIX_SP_MATRIX_H_
