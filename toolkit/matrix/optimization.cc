// L-BFGS and linear conjugate gradient.
#include "matrix/optimization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "matrix/packed-kernels.h"

namespace kaldi {

template <typename Real>
OptimizeLbfgs<Real>::OptimizeLbfgs(const VectorBase<Real> &x,
                                   const LbfgsOptions &opts)
    : opts_(opts), k_(0), computation_state_(kBeforeStep), H_was_set_(false) {
  KALDI_ASSERT(opts.m > 0 && x.Dim() > 0);
  KALDI_ASSERT(opts.d > 1.0 && opts.c1 > 0 && opts.c2 > opts.c1 &&
               opts.c2 < 1.0);
  MatrixIndexT dim = x.Dim();
  x_ = x;
  new_x_ = x;
  best_x_ = x;
  deriv_.Resize(dim);
  temp_.Resize(dim);
  data_.Resize(2 * opts.m, dim);
  rho_.Resize(opts.m);
  f_ = (opts.minimize ? 1 : -1) * std::numeric_limits<Real>::infinity();
  best_f_ = f_;
  d_ = opts.d;
  num_wolfe_i_failures_ = num_wolfe_ii_failures_ = 0;
  last_failure_type_ = kNone;
}

template <typename Real>
Real OptimizeLbfgs<Real>::RecentStepLength() const {
  size_t n = step_lengths_.size();
  if (n == 0) return std::numeric_limits<Real>::infinity();
  if (n >= 2 && step_lengths_[n - 1] == 0.0 && step_lengths_[n - 2] == 0.0)
    return 0.0;  // Repeated restarts: converged.
  Real avg = 0.0;
  for (size_t i = 0; i < n; i++) avg += step_lengths_[i] / n;
  return avg;
}

template <typename Real>
void OptimizeLbfgs<Real>::RecordStepLength(Real s) {
  step_lengths_.push_back(s);
  if (step_lengths_.size() > static_cast<size_t>(opts_.avg_step_length))
    step_lengths_.erase(step_lengths_.begin());
}

template <typename Real>
void OptimizeLbfgs<Real>::ComputeNewDirection() {
  int32 m = opts_.m;
  // The initial inverse Hessian H_k^0.
  if (k_ == 0) {
    if (H_.Dim() == 0) {
      Real rate = opts_.first_step_learning_rate;
      Real glen = deriv_.Norm(2.0);
      if (opts_.first_step_length > 0.0)
        rate = (glen > 0.0 ? opts_.first_step_length / glen : 1.0);
      else if (opts_.first_step_impr > 0.0)
        rate = (glen > 0.0 ? opts_.first_step_impr / (glen * glen) : 1.0);
      KALDI_ASSERT(rate > 0.0);
      H_.Resize(x_.Dim());
      H_.Set(opts_.minimize ? rate : -rate);
    }
  } else if (!H_was_set_) {
    // gamma = s . y / y . y for the most recent pair (N&W eq. 7.20).
    SubVector<Real> y(data_, 2 * ((k_ - 1) % m)),
        s(data_, 2 * ((k_ - 1) % m) + 1);
    double gamma = VecVec(s, y) / VecVec(y, y);
    if (!std::isfinite(gamma)) {
      KALDI_WARN << "NaN encountered in L-BFGS (already converged?)";
      gamma = (opts_.minimize ? 1.0 : -1.0);
    }
    H_.Set(gamma);
  }
  // Two-loop recursion: r = H_k g.
  Vector<Real> q(deriv_), alpha(m);
  int32 oldest = std::max(k_ - m, 0);
  for (int32 i = k_ - 1; i >= oldest; i--) {
    SubVector<Real> y(data_, 2 * (i % m)), s(data_, 2 * (i % m) + 1);
    alpha(i % m) = rho_(i % m) * VecVec(s, q);
    q.AddVec(-alpha(i % m), y);
  }
  Vector<Real> &r = temp_;
  r.AddVecVec(1.0, H_, q, 0.0);
  for (int32 i = oldest; i < k_; i++) {
    SubVector<Real> y(data_, 2 * (i % m)), s(data_, 2 * (i % m) + 1);
    Real beta = rho_(i % m) * VecVec(y, r);
    r.AddVec(alpha(i % m) - beta, s);
  }
  Real dot = VecVec(deriv_, r);
  if ((opts_.minimize && dot < 0) || (!opts_.minimize && dot > 0))
    KALDI_WARN << "Step direction has the wrong sign!  Routine will fail.";
  new_x_.CopyFromVec(x_);
  new_x_.AddVec(-1.0, r);  // x_k + p_k with p_k = -H g.
  d_ = opts_.d;
  num_wolfe_i_failures_ = num_wolfe_ii_failures_ = 0;
  last_failure_type_ = kNone;
  computation_state_ = kWithinStep;
}

template <typename Real>
bool OptimizeLbfgs<Real>::AcceptStep(Real function_value,
                                     const VectorBase<Real> &gradient) {
  int32 slot = k_ % opts_.m;
  SubVector<Real> y(data_, 2 * slot), s(data_, 2 * slot + 1);
  s.CopyFromVec(new_x_);
  s.AddVec(-1.0, x_);
  y.CopyFromVec(gradient);
  y.AddVec(-1.0, deriv_);
  Real prod = VecVec(y, s), len = s.Norm(2.0);
  if ((opts_.minimize && !(prod > 1.0e-20)) ||
      (!opts_.minimize && !(prod < -1.0e-20)) || len == 0.0)
    return false;
  rho_(slot) = 1.0 / prod;
  RecordStepLength(len);
  x_.CopyFromVec(new_x_);
  f_ = function_value;
  deriv_.CopyFromVec(gradient);
  k_++;
  return true;
}

template <typename Real>
void OptimizeLbfgs<Real>::Restart(const VectorBase<Real> &x, Real f,
                                  const VectorBase<Real> &gradient) {
  Vector<Real> diff(x);
  diff.AddVec(-1.0, x_);
  RecordStepLength(diff.Norm(2.0));  // A restart counts as a step.
  k_ = 0;  // The history is dropped; H_ stays as it was.
  Vector<Real> g(gradient), xx(x);
  x_.CopyFromVec(xx);
  deriv_.CopyFromVec(g);
  f_ = f;
  ComputeNewDirection();
}

template <typename Real>
void OptimizeLbfgs<Real>::StepSizeIteration(Real function_value,
                                            const VectorBase<Real> &gradient) {
  // With delta = new_x_ - x_ the tried step: Armijo needs
  // f(new) <= f + c1 delta.g (minimizing), curvature needs
  // delta.g(new) >= c2 delta.g.
  Real pf = VecVec(new_x_, deriv_) - VecVec(x_, deriv_);
  bool armijo_ok = opts_.minimize ? function_value <= f_ + opts_.c1 * pf
                                  : function_value >= f_ + opts_.c1 * pf;
  bool curvature_ok = false;
  if (armijo_ok) {
    Real p2f = VecVec(new_x_, gradient) - VecVec(x_, gradient);
    curvature_ok = opts_.minimize ? p2f >= opts_.c2 * pf : p2f <= opts_.c2 * pf;
  }
  enum { kAccept, kShrink, kGrow, kRestart } action;
  if (armijo_ok && curvature_ok) {
    action = kAccept;
  } else if (!armijo_ok) {  // Too far.
    if (last_failure_type_ == kWolfeII) d_ = std::sqrt(d_);
    last_failure_type_ = kWolfeI;
    num_wolfe_i_failures_++;
    action = kShrink;
  } else {  // Not far enough.
    if (last_failure_type_ == kWolfeI) d_ = std::sqrt(d_);
    last_failure_type_ = kWolfeII;
    num_wolfe_ii_failures_++;
    action = kGrow;
  }
  if (num_wolfe_i_failures_ + num_wolfe_ii_failures_ >
      opts_.max_line_search_iters)
    action = kRestart;
  if (action == kAccept) {
    if (AcceptStep(function_value, gradient)) {
      ComputeNewDirection();
      return;
    }
    action = kRestart;
  }
  if (action == kShrink || action == kGrow) {
    Real scale = (action == kShrink ? 1.0 / d_ : d_);
    temp_.CopyFromVec(new_x_);
    new_x_.Scale(scale);
    new_x_.AddVec(1.0 - scale, x_);  // x_ + scale * delta.
    if (new_x_.ApproxEqual(temp_, 0.0)) {
      action = kRestart;  // The step no longer changes x.
    } else if (action == kShrink && new_x_.ApproxEqual(temp_, 1.0e-08) &&
               std::abs(f_ - function_value) < 1.0e-08 * std::abs(f_)) {
      action = kRestart;  // Backtracking in round-off.
    } else {
      return;
    }
  }
  // Restart from the better of the proposal and the current point.
  if (Better(function_value, f_)) {
    Vector<Real> x(new_x_);
    Restart(x, function_value, gradient);
  } else {
    Vector<Real> x(x_), g(deriv_);
    Restart(x, f_, g);
  }
}

template <typename Real>
void OptimizeLbfgs<Real>::DoStep(Real function_value,
                                 const VectorBase<Real> &gradient) {
  KALDI_ASSERT(gradient.Dim() == x_.Dim());
  if (Better(function_value, best_f_)) {
    best_f_ = function_value;
    best_x_.CopyFromVec(new_x_);
  }
  if (computation_state_ == kBeforeStep) {
    // The first evaluation, at the starting point.
    f_ = function_value;
    deriv_.CopyFromVec(gradient);
    ComputeNewDirection();
  } else {
    StepSizeIteration(function_value, gradient);
  }
}

template <typename Real>
void OptimizeLbfgs<Real>::DoStep(
    Real function_value, const VectorBase<Real> &gradient,
    const VectorBase<Real> &diag_approx_2nd_deriv) {
  KALDI_ASSERT(diag_approx_2nd_deriv.Dim() == x_.Dim());
  if (opts_.minimize)
    KALDI_ASSERT(diag_approx_2nd_deriv.Min() > 0.0);
  else
    KALDI_ASSERT(diag_approx_2nd_deriv.Max() < 0.0);
  H_was_set_ = true;
  H_ = diag_approx_2nd_deriv;
  H_.InvertElements();
  DoStep(function_value, gradient);
}

template <typename Real>
const VectorBase<Real> &OptimizeLbfgs<Real>::GetValue(Real *objf_value) const {
  if (objf_value != NULL) *objf_value = best_f_;
  return best_x_;
}

namespace {
// y = alpha A x + beta y, A packed symmetric: the BLAS's spmv, or for small
// double systems a kernel that gives its bits without the cost of a call.
void PackedProduct(double alpha, const SpMatrix<double> &A,
                   const VectorBase<double> &x, double beta,
                   VectorBase<double> *y) {
  if (!SpmvAsBlas(A.NumRows(), alpha, A.Data(), x.Data(), beta, y->Data()))
    y->AddSpVec(alpha, A, x, beta);
}
void PackedProduct(float alpha, const SpMatrix<float> &A,
                   const VectorBase<float> &x, float beta,
                   VectorBase<float> *y) {
  y->AddSpVec(alpha, A, x, beta);
}
}  // namespace

template <typename Real>
int32 LinearCgd(const LinearCgdOptions &opts, const SpMatrix<Real> &A,
                const VectorBase<Real> &b, VectorBase<Real> *x) {
  MatrixIndexT n = A.NumRows();
  KALDI_ASSERT(b.Dim() == n && x->Dim() == n);
  KALDI_ASSERT(opts.recompute_residual_factor <= 1.0);
  if (n == 0) return 0;
  // The residual r = A x - b; p starts as b - A x (computed in that form,
  // so that the rounding is the toolkit's).
  // Every product with A is the packed symmetric one (spmv, or a kernel with
  // its bits), as the toolkit does: the warm-started solves of online
  // i-vector extraction magnify any difference in rounding.
  Matrix<Real> storage(4, n);
  SubVector<Real> r(storage, 0), p(storage, 1), Ap(storage, 2),
      x_orig(storage, 3);
  p.CopyFromVec(b);
  PackedProduct(-1.0, A, *x, 1.0, &p);
  x_orig.CopyFromVec(*x);
  r.AddVec(-1.0, p);
  Real r_cur_norm_sq = VecVec(r, r), r_initial_norm_sq = r_cur_norm_sq,
       r_recompute_norm_sq = r_cur_norm_sq;
  Real max_error_sq = std::max<Real>(opts.max_error * opts.max_error,
                                     std::numeric_limits<Real>::min()),
       residual_factor =
           opts.recompute_residual_factor * opts.recompute_residual_factor,
       inv_residual_factor = 1.0 / residual_factor;
  int32 k = 0;
  // A start that already solves the system (a zero direction would give
  // 0/0 below).
  if (r_cur_norm_sq <= max_error_sq) return 0;
  while (k < n + 5 && k != opts.max_iters) {
    PackedProduct(1.0, A, p, 0.0, &Ap);
    // The exact minimiser along p: alpha = -p.r / p.A.p.
    Real alpha = -VecVec(p, r) / VecVec(p, Ap);
    x->AddVec(alpha, p);
    r.AddVec(alpha, Ap);
    k++;
    Real r_next_norm_sq = VecVec(r, r);
    if (r_next_norm_sq < residual_factor * r_recompute_norm_sq ||
        r_next_norm_sq > inv_residual_factor * r_recompute_norm_sq) {
      // Recompute the residual to keep round-off from accumulating.
      PackedProduct(1.0, A, *x, 0.0, &r);
      r.AddVec(-1.0, b);
      r_next_norm_sq = VecVec(r, r);
      r_recompute_norm_sq = r_next_norm_sq;
    }
    if (r_next_norm_sq <= max_error_sq) break;
    Real beta_next = r_next_norm_sq / r_cur_norm_sq;
    p.Scale(beta_next);
    p.AddVec(-1.0, r);  // p = -r + beta p.
    r_cur_norm_sq = r_next_norm_sq;
  }
  // A residual that got worse (round-off on a badly conditioned system, or
  // a matrix that is not positive definite): solve exactly from the start.
  if (!(r_cur_norm_sq <= r_initial_norm_sq ||
        r_cur_norm_sq <= r_initial_norm_sq + 1.0e-10 * VecVec(b, b))) {
    KALDI_WARN << "Linear CG in dimension " << n << ": after " << k
               << " iterations the squared residual got worse ("
               << r_cur_norm_sq << " > " << r_initial_norm_sq
               << "); solving exactly.";
    SolverOptions solver_opts("called-from-linearCGD");
    x->CopyFromVec(x_orig);
    SolveQuadraticProblem(A, b, solver_opts, x);
  }
  return k;
}

template class OptimizeLbfgs<float>;
template class OptimizeLbfgs<double>;
template int32 LinearCgd(const LinearCgdOptions &, const SpMatrix<float> &,
                         const VectorBase<float> &, VectorBase<float> *);
template int32 LinearCgd(const LinearCgdOptions &, const SpMatrix<double> &,
                         const VectorBase<double> &, VectorBase<double> *);

}  // namespace kaldi
