// Linear conjugate gradient for positive definite systems, and L-BFGS
// driven by the caller (no callbacks: the caller evaluates the function
// where the optimizer proposes and reports back).
#ifndef KALDI_MATRIX_OPTIMIZATION_H_
#define KALDI_MATRIX_OPTIMIZATION_H_

#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sp-matrix.h"

namespace kaldi {

// Options of LinearCgd.
struct LinearCgdOptions {
  int32 max_iters;                      // Maximum iterations, if >= 0.
  BaseFloat max_error;                  // Stop when ||A x - b|| <= max_error.
  BaseFloat recompute_residual_factor;  // Recompute A x - b from scratch
                                        // when its norm changes by more than
                                        // this factor (or its inverse).
  LinearCgdOptions()
      : max_iters(-1), max_error(0.0), recompute_residual_factor(0.01) {}
};

// Approximately solves A x = b for positive definite A by linear conjugate
// gradient, starting from *x.  Stops after b.Dim() + 5 iterations, or when
// ||A x - b|| <= opts.max_error, or after opts.max_iters iterations.
// Returns the number of iterations done.
template <typename Real>
int32 LinearCgd(const LinearCgdOptions &opts, const SpMatrix<Real> &A,
                const VectorBase<Real> &b, VectorBase<Real> *x);

// Options of OptimizeLbfgs.
struct LbfgsOptions {
  bool minimize;                   // Minimize (true) or maximize.
  int m;                           // Number of stored vector pairs.
  float first_step_learning_rate;  // First step is this times the gradient.
  float first_step_length;         // If > 0, the length of the first step.
  float first_step_impr;           // If > 0, the expected first-step change
                                   // of the objective.
  float c1;                        // Armijo (sufficient change) constant.
  float c2;                        // Curvature condition constant.
  float d;                         // Factor (> 1) by which the line search
                                   // grows or shrinks the step.
  int max_line_search_iters;       // Restart after this many line-search
                                   // iterations in one step.
  int avg_step_length;             // Steps averaged by RecentStepLength().
  LbfgsOptions(bool minimize = true)
      : minimize(minimize),
        m(10),
        first_step_learning_rate(1.0),
        first_step_length(0.0),
        first_step_impr(0.0),
        c1(1.0e-04),
        c2(0.9),
        d(2.0),
        max_line_search_iters(50),
        avg_step_length(4) {}
};

// L-BFGS (Nocedal and Wright, algorithms 7.4 and 7.5) with a line search
// for the Wolfe conditions.  Usage: repeatedly evaluate the objective and
// its gradient at GetProposedValue() and pass them to DoStep(); stop when
// RecentStepLength() is small; GetValue() gives the best point seen.  For a
// constrained problem, report +infinity (minimizing) or -infinity
// (maximizing) outside the feasible set.
template <typename Real>
class OptimizeLbfgs {
 public:
  OptimizeLbfgs(const VectorBase<Real> &x, const LbfgsOptions &opts);

  // The best point so far, and its objective value if objf_value != NULL.
  const VectorBase<Real> &GetValue(Real *objf_value = NULL) const;
  // Where the caller should evaluate the objective next.
  const VectorBase<Real> &GetProposedValue() const { return new_x_; }
  // The average length of the recent steps (+infinity before any step; 0
  // if the last two steps had length 0).
  Real RecentStepLength() const;
  // The objective and its gradient at GetProposedValue().
  void DoStep(Real function_value, const VectorBase<Real> &gradient);
  // As above, also setting the initial inverse-Hessian approximation from a
  // diagonal second-derivative estimate (positive when minimizing, negative
  // when maximizing).
  void DoStep(Real function_value, const VectorBase<Real> &gradient,
              const VectorBase<Real> &diag_approx_2nd_deriv);

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(OptimizeLbfgs);

  enum ComputationState { kBeforeStep, kWithinStep };
  enum FailureType { kWolfeI, kWolfeII, kNone };

  bool Better(Real a, Real b) const { return opts_.minimize ? a < b : a > b; }
  // Sets new_x_ = x_ - H g_ by the two-loop recursion.
  void ComputeNewDirection();
  // One line-search iteration with the objective at new_x_.
  void StepSizeIteration(Real function_value, const VectorBase<Real> &gradient);
  // Accepts new_x_; false if the curvature pair is unusable.
  bool AcceptStep(Real function_value, const VectorBase<Real> &gradient);
  // Forgets the history and starts again from (x, f, g).
  void Restart(const VectorBase<Real> &x, Real f,
               const VectorBase<Real> &gradient);
  void RecordStepLength(Real s);

  LbfgsOptions opts_;
  int32 k_;  // Stored pairs since the last restart.
  ComputationState computation_state_;
  bool H_was_set_;       // True once the caller supplied a diagonal Hessian.
  Vector<Real> x_;       // The current iterate x_k.
  Vector<Real> new_x_;   // The proposal.
  Vector<Real> best_x_;  // The best point seen.
  Vector<Real> deriv_;   // The gradient at x_.
  Vector<Real> temp_;
  Real f_;       // The objective at x_.
  Real best_f_;  // The objective at best_x_.
  Real d_;       // The current line-search factor.
  int num_wolfe_i_failures_;
  int num_wolfe_ii_failures_;
  FailureType last_failure_type_;
  Vector<Real> H_;     // Diagonal initial inverse Hessian.
  Matrix<Real> data_;  // Rows 2i, 2i+1: y and s of stored pair i (mod m).
  Vector<Real> rho_;   // 1 / (y_i . s_i).
  std::vector<Real> step_lengths_;
};

}  // namespace kaldi

#endif  // KALDI_MATRIX_OPTIMIZATION_H_
