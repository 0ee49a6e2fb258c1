/*
 * Multiplies the rows of a minibatch by a scaled inverse of a running covariance estimate and
 * refines that estimate from the same rows. PreconditionDirections initialises the state on first
 * use, copies it under read_write_mutex_ and works on the copy, so the matrix products of an
 * ordinary call run without that lock. PreconditionDirectionsInternal then either just applies the
 * estimate or, holding update_mutex_, also derives the next one through ComputeZt, an
 * eigendecomposition and ComputeWt1, and commits it. The state obeys W_t = E_t^{1/2} R_t, with R_t
 * of orthonormal rows and E_t computed from d_t and rho_t, so these members must change together.
 */
#include "nnet2/nnet-precondition-online.h"

#include <algorithm>
#include <cmath>

#include "matrix/tp-matrix.h"

namespace kaldi {
namespace nnet2 {

OnlinePreconditioner::OnlinePreconditioner()
    : rank_(40),
      update_period_(1),
      num_samples_history_(2000.0),
      alpha_(4.0),
      epsilon_(1.0e-10),
      delta_(5.0e-04),
      t_(-1),
      num_updates_skipped_(0),
      self_debug_(false),
      rho_t_(0.0) {}

// The mutexes are not copied: the new object has its own, unlocked, which lets Init work on a copy
// while the source's read_write_mutex_ is held.
OnlinePreconditioner::OnlinePreconditioner(const OnlinePreconditioner &other)
    : rank_(other.rank_),
      update_period_(other.update_period_),
      num_samples_history_(other.num_samples_history_),
      alpha_(other.alpha_),
      epsilon_(other.epsilon_),
      delta_(other.delta_),
      t_(other.t_),
      num_updates_skipped_(other.num_updates_skipped_),
      self_debug_(other.self_debug_),
      W_t_(other.W_t_),
      rho_t_(other.rho_t_),
      d_t_(other.d_t_) {}

OnlinePreconditioner &OnlinePreconditioner::operator=(
    const OnlinePreconditioner &other) {
  rank_ = other.rank_;
  update_period_ = other.update_period_;
  num_samples_history_ = other.num_samples_history_;
  alpha_ = other.alpha_;
  epsilon_ = other.epsilon_;
  delta_ = other.delta_;
  t_ = other.t_;
  self_debug_ = other.self_debug_;
  W_t_ = other.W_t_;
  rho_t_ = other.rho_t_;
  d_t_ = other.d_t_;
  return *this;
}

// Call this before the first minibatch: the update takes R from rank_, while W_t_ and d_t_ keep
// the size they got at initialisation.
void OnlinePreconditioner::SetRank(int32 rank) {
  KALDI_ASSERT(rank > 0);
  rank_ = rank;
}

void OnlinePreconditioner::SetUpdatePeriod(int32 update_period) {
  KALDI_ASSERT(update_period > 0);
  update_period_ = update_period;
}

void OnlinePreconditioner::SetNumSamplesHistory(BaseFloat num_samples_history) {
  KALDI_ASSERT(num_samples_history > 0.0 && num_samples_history < 1.0e+6);
  num_samples_history_ = num_samples_history;
}

void OnlinePreconditioner::SetAlpha(BaseFloat alpha) {
  KALDI_ASSERT(alpha >= 0.0);
  alpha_ = alpha;
}

// Row r uses columns r, r + num_rows and so on, so no two rows share a nonzero column and their
// inner products are exactly zero.
void OnlinePreconditioner::InitOrthonormalSpecial(CuMatrixBase<BaseFloat> *R) {
  int32 num_rows = R->NumRows(), num_cols = R->NumCols();
  KALDI_ASSERT(num_cols >= num_rows);
  R->SetZero();
  std::vector<MatrixElement<BaseFloat> > elems;
  elems.reserve(num_cols);
  const BaseFloat first_elem = 1.1;  // breaks the symmetry of the rows
  for (int32 r = 0; r < num_rows; r++) {
    int32 count = 0;
    for (int32 c = r; c < num_cols; c += num_rows) count++;
    // For 2 rows and 5 columns, row 0 has 3 elements and is divided by sqrt(1.21 + 2), row 1 has 2
    // and is divided by sqrt(1.21 + 1), which gives both unit length.
    BaseFloat normalizer = 1.0 / std::sqrt(first_elem * first_elem + count - 1);
    for (int32 c = r, i = 0; c < num_cols; c += num_rows, i++) {
      MatrixElement<BaseFloat> e = {
          r, c, normalizer * (i == 0 ? first_elem : BaseFloat(1.0))};
      elems.push_back(e);
    }
  }
  R->AddElements(1.0, elems);
}

void OnlinePreconditioner::InitDefault(int32 D) {
  // The rank must stay below D because the update divides by D - R. With D = 30 and the default
  // rank of 40 it becomes 29.
  if (rank_ >= D) {
    KALDI_WARN << "Rank " << rank_ << " of online preconditioner is >= dim "
               << D << ", setting it to " << (D - 1)
               << " (but this is probably still too high)";
    rank_ = D - 1;
  }
  if (rank_ == 0) return;
  KALDI_ASSERT(num_samples_history_ > 0.0 && num_samples_history_ <= 1.0e+6);
  KALDI_ASSERT(alpha_ >= 0.0 && rank_ > 0);
  KALDI_ASSERT(epsilon_ > 0.0 && epsilon_ <= 1.0e-05);
  KALDI_ASSERT(delta_ > 0.0 && delta_ <= 1.0e-02);
  rho_t_ = epsilon_;
  d_t_.Resize(rank_, kUndefined);
  d_t_.Set(epsilon_);
  W_t_.Resize(rank_, D, kUndefined);
  InitOrthonormalSpecial(&W_t_);
  // This is ComputeEt's formula with d_i and rho_t both equal to epsilon_, which then cancels:
  // beta_t / d_i = 1 + alpha + alpha R / D. With D = 400, R = 40 and alpha = 4 it gives 1 / 6.4.
  BaseFloat E_tii = 1.0 / (2.0 + (D + rank_) * alpha_ / D);
  W_t_.Scale(std::sqrt(E_tii));
  t_ = 0;
}

void OnlinePreconditioner::Init(const CuMatrixBase<BaseFloat> &R0) {
  int32 D = R0.NumCols();
  // A few passes over the first minibatch start the estimate near it.
  OnlinePreconditioner this_copy(*this);
  // This sets the copy's t_ to 0, so the nested PreconditionDirections calls do not enter Init
  // again. They lock the copy's mutexes, not the read_write_mutex_ that the caller of Init already
  // holds.
  this_copy.InitDefault(D);
  CuMatrix<BaseFloat> R0_copy(R0.NumRows(), R0.NumCols(), kUndefined);
  const int32 num_init_iters = 3;
  for (int32 i = 0; i < num_init_iters; i++) {
    BaseFloat scale;
    // Each pass overwrites its argument, so the original directions are copied in again.
    R0_copy.CopyFromMat(R0);
    this_copy.PreconditionDirections(&R0_copy, NULL, &scale);
  }
  // InitDefault may have lowered the rank, so it must come back together with the matrices sized
  // by it.
  rank_ = this_copy.rank_;
  W_t_.Swap(&this_copy.W_t_);
  d_t_.Swap(&this_copy.d_t_);
  rho_t_ = this_copy.rho_t_;
  // Restarting at 0 keeps these passes from counting towards the initial updates that ignore
  // update_period_.
  t_ = 0;
}

void OnlinePreconditioner::PreconditionDirections(
    CuMatrixBase<BaseFloat> *X_t, CuVectorBase<BaseFloat> *row_prod,
    BaseFloat *scale) {
  KALDI_ASSERT(X_t != NULL && scale != NULL);
  KALDI_ASSERT(row_prod == NULL || row_prod->Dim() == X_t->NumRows());
  if (X_t->NumCols() == 1) {  // nothing to precondition
    if (row_prod) row_prod->AddDiagMat2(1.0, *X_t, kNoTrans, 0.0);
    *scale = 1.0;
    return;
  }
  // *scale is computed from the sum of row_prod, so a temporary is needed even when the caller
  // does not want the products.
  if (row_prod == NULL) {
    CuVector<BaseFloat> row_prod_tmp(X_t->NumRows());
    PreconditionDirections(X_t, &row_prod_tmp, scale);
    return;
  }
  if (X_t->NumRows() == 0) {
    *scale = 1.0;
    return;
  }
  // Initialisation and the copying share one critical section, so threads arriving together
  // initialise once and each copy comes from a single step.
  read_write_mutex_.lock();
  if (t_ == -1) {
    // The mutex is locked by hand, so a failure must release it or later callers would block. t_
    // is still -1 then, and the next call tries again.
    try {
      Init(*X_t);
    } catch (...) {
      read_write_mutex_.unlock();
      throw;
    }
  }
  int32 t = t_, R = W_t_.NumRows(), D = W_t_.NumCols();
  if (D != X_t->NumCols()) {
    read_write_mutex_.unlock();
    KALDI_ERR << "OnlinePreconditioner: directions of dimension "
              << X_t->NumCols() << " given to an estimate of dimension " << D;
  }
  // W_t at the top left; J_t below it, L_t and K_t to their right.
  CuMatrix<BaseFloat> WJKL_t(2 * R, D + R);
  WJKL_t.Range(0, R, 0, D).CopyFromMat(W_t_);
  BaseFloat rho_t(rho_t_);
  Vector<BaseFloat> d_t(d_t_);
  read_write_mutex_.unlock();
  PreconditionDirectionsInternal(t, rho_t, d_t, &WJKL_t, X_t, row_prod, scale);
}

// With O = C C^T, multiplying the rows of R_{t+1} by C^{-1} makes them orthonormal again. temp_W
// (R x D) and temp_O (R x R) are scratch space whose contents are lost.
void OnlinePreconditioner::ReorthogonalizeXt1(const VectorBase<BaseFloat> &d_t1,
                                              BaseFloat rho_t1,
                                              CuMatrixBase<BaseFloat> *W_t1,
                                              CuMatrixBase<BaseFloat> *temp_W,
                                              CuMatrixBase<BaseFloat> *temp_O) {
  const BaseFloat threshold = 1.0e-03;
  int32 R = W_t1->NumRows(), D = W_t1->NumCols();
  BaseFloat beta_t1 = rho_t1 * (1.0 + alpha_) + alpha_ * d_t1.Sum() / D;
  Vector<BaseFloat> e_t1(R, kUndefined), sqrt_e_t1(R, kUndefined),
      inv_sqrt_e_t1(R, kUndefined);
  ComputeEt(d_t1, beta_t1, &e_t1, &sqrt_e_t1, &inv_sqrt_e_t1);
  // O = E^{-1/2} W W^T E^{-1/2} should be the unit matrix.
  temp_O->SymAddMat2(1.0, *W_t1, kNoTrans, 0.0);
  Matrix<BaseFloat> O_mat(*temp_O);
  SpMatrix<BaseFloat> O(O_mat, kTakeLower);
  for (int32 i = 0; i < R; i++)
    for (int32 j = 0; j <= i; j++)
      O(i, j) *= inv_sqrt_e_t1(i) * inv_sqrt_e_t1(j);
  if (O.IsUnit(threshold)) return;
  TpMatrix<BaseFloat> C(R);
  bool cholesky_ok = true;
  try {
    C.Cholesky(O);
    C.Invert();
    // Large elements in C^{-1} mean O is close to singular and the product would magnify rounding
    // errors. The negated comparison also rejects NaN.
    if (!(C.Max() < 100.0)) cholesky_ok = false;
  } catch (...) {
    cholesky_ok = false;
  }
  if (!cholesky_ok) {
    KALDI_WARN << "Cholesky or Invert() failed while re-orthogonalizing R_t. "
               << "Re-orthogonalizing on CPU.";
    Matrix<BaseFloat> cpu_W_t1(*W_t1);
    // This leaves rows of unit length, so E^{1/2} has to be multiplied back in to give W_t1.
    cpu_W_t1.OrthogonalizeRows();
    W_t1->CopyFromMat(cpu_W_t1);
    CuVector<BaseFloat> sqrt_e_t1_gpu(sqrt_e_t1);
    W_t1->MulRowsVec(sqrt_e_t1_gpu);
    return;
  }
  // W_t1 <- E^{1/2} C^{-1} E^{-1/2} W_t1; C^{-1}'s diagonal needs no
  // factors as they cancel.
  for (int32 i = 0; i < R; i++)
    for (int32 j = 0; j < i; j++) C(i, j) *= sqrt_e_t1(i) * inv_sqrt_e_t1(j);
  O_mat.CopyFromTp(C);
  temp_O->CopyFromMat(O_mat);
  temp_W->CopyFromMat(*W_t1);
  W_t1->AddMatMat(1.0, *temp_O, kNoTrans, *temp_W, kNoTrans, 0.0);
}

// Runs with read_write_mutex_ held, just after a commit. The factor 0.9 leaves room for rounding
// around the floors applied in the update. A broken floor trips an assertion, while lost
// orthogonality only warns.
void OnlinePreconditioner::SelfTest() const {
  KALDI_ASSERT(rho_t_ >= epsilon_);
  BaseFloat d_t_max = d_t_.Max(), d_t_min = d_t_.Min();
  KALDI_ASSERT(d_t_min >= epsilon_);
  KALDI_ASSERT(d_t_min > 0.9 * delta_ * d_t_max);
  KALDI_ASSERT(rho_t_ > 0.9 * delta_ * d_t_max);
  int32 D = W_t_.NumCols(), R = W_t_.NumRows();
  BaseFloat beta_t = rho_t_ * (1.0 + alpha_) + alpha_ * d_t_.Sum() / D;
  Vector<BaseFloat> e_t(R, kUndefined), sqrt_e_t(R, kUndefined),
      inv_sqrt_e_t(R, kUndefined);
  ComputeEt(d_t_, beta_t, &e_t, &sqrt_e_t, &inv_sqrt_e_t);
  Matrix<BaseFloat> W(W_t_);
  SpMatrix<BaseFloat> O(R);
  O.AddMat2(1.0, W, kNoTrans, 0.0);
  for (int32 i = 0; i < R; i++)
    for (int32 j = 0; j <= i; j++) O(i, j) *= inv_sqrt_e_t(i) * inv_sqrt_e_t(j);
  if (!O.IsUnit(1.0e-02))
    KALDI_WARN << "Failed to verify W_t: its rows are not orthogonal.";
}

// Computes X - X W^T W. As (R^T D R + beta I)^{-1} = (I - R^T E R) / beta, this is X times the
// smoothed inverse, times beta_t; that factor is left in because *scale makes up for the overall
// size.
void OnlinePreconditioner::PreconditionDirectionsInternal(
    int32 t, BaseFloat rho_t, const Vector<BaseFloat> &d_t,
    CuMatrixBase<BaseFloat> *WJKL_t, CuMatrixBase<BaseFloat> *X_t,
    CuVectorBase<BaseFloat> *row_prod, BaseFloat *scale) {
  int32 N = X_t->NumRows(), D = X_t->NumCols(), R = rank_;
  KALDI_ASSERT(R > 0 && R < D);
  BaseFloat eta = Eta(N);
  CuMatrix<BaseFloat> H_t(N, R);
  const CuSubMatrix<BaseFloat> W_t(*WJKL_t, 0, R, 0, D);
  CuSubMatrix<BaseFloat> J_t(*WJKL_t, R, R, 0, D), L_t(*WJKL_t, 0, R, D, R),
      K_t(*WJKL_t, R, R, D, R), WJ_t(*WJKL_t, 0, 2 * R, 0, D),
      LK_t(*WJKL_t, 0, 2 * R, D, R);
  H_t.AddMatMat(1.0, *X_t, kNoTrans, W_t, kTrans, 0.0);  // H = X W^T

  // The estimate is updated by one caller at a time, on the first 10 steps
  // and then once per update period; others only apply it.
  bool locked = update_mutex_.try_lock();
  if (locked) {
    const int32 num_initial_updates = 10;
    // If t_ > t, another thread has moved the estimate on since this call took its copy, and an
    // update from the copy would be stale. Past the initial steps, an update_period_ of 4 skips
    // while num_updates_skipped_ is 0, 1 or 2 and updates at 3.
    if (t_ > t || (num_updates_skipped_ < update_period_ - 1 &&
                   t_ >= num_initial_updates)) {
      update_mutex_.unlock();
      locked = false;
    }
  }
  if (!locked) {
    num_updates_skipped_++;
    // The input's norm has to be taken before X_t is overwritten.
    BaseFloat tr_Xt_XtT = TraceMatMat(*X_t, *X_t, kTrans);
    X_t->AddMatMat(-1.0, H_t, kNoTrans, W_t, kNoTrans, 1.0);
    row_prod->AddDiagMat2(1.0, *X_t, kNoTrans, 0.0);
    BaseFloat tr_Xhat_XhatT = row_prod->Sum();
    KALDI_ASSERT(tr_Xhat_XhatT == tr_Xhat_XhatT);  // NaN
    *scale =
        (tr_Xhat_XhatT == 0.0 ? 1.0 : std::sqrt(tr_Xt_XtT / tr_Xhat_XhatT));
    return;
  }
  // From here on update_mutex_ is held; it is released on every exit.
  struct Unlocker {
    std::mutex *m;
    // Declared before the lock_guard on read_write_mutex_, this is destroyed after it, so
    // update_mutex_ is released only once the new state is complete, or when an exception leaves
    // the function.
    ~Unlocker() { m->unlock(); }
  } unlocker = {&update_mutex_};

  J_t.AddMatMat(1.0, H_t, kTrans, *X_t, kNoTrans, 0.0);  // J = H^T X
  // L_t = H^T H also equals W J^T, since W X^T = H^T. The first form costs about R * R * N and the
  // second R * R * D, so the joint product is used when N is the larger.
  bool compute_lk_together = (N > D);
  if (compute_lk_together) {
    // [L; K] = [W; J] J^T
    LK_t.AddMatMat(1.0, WJ_t, kNoTrans, J_t, kTrans, 0.0);
  } else {
    K_t.SymAddMat2(1.0, J_t, kNoTrans, 0.0);
    L_t.SymAddMat2(1.0, H_t, kTrans, 0.0);
  }
  Matrix<BaseFloat> LK_cpu(LK_t);
  SubMatrix<BaseFloat> L_t_cpu(LK_cpu, 0, R, 0, R), K_t_cpu(LK_cpu, R, R, 0, R);
  if (!compute_lk_together) {
    L_t_cpu.CopyLowerToUpper();
    K_t_cpu.CopyLowerToUpper();
  }
  // This is rho_t plus alpha_ times the mean diagonal of F_t, whose trace is D rho_t + sum(d_t).
  // With rho_t = 0.01, alpha_ = 4, D = 100 and d_t summing to 1 it is 0.05 + 0.04 = 0.09.
  BaseFloat beta_t = rho_t * (1.0 + alpha_) + alpha_ * d_t.Sum() / D;
  Vector<BaseFloat> e_t(R), sqrt_e_t(R), inv_sqrt_e_t(R);
  ComputeEt(d_t, beta_t, &e_t, &sqrt_e_t, &inv_sqrt_e_t);

  SpMatrix<double> Z_t_double(R);
  ComputeZt(N, rho_t, d_t, inv_sqrt_e_t, K_t_cpu, L_t_cpu, &Z_t_double);
  // Z_t is of fourth order in the directions and may exceed single precision. Dividing by a trace
  // above 1 brings its eigenvalues down to about 1 at most; c_t.Scale undoes this after the
  // decomposition.
  BaseFloat z_t_scale = std::max<double>(1.0, Z_t_double.Trace());
  Z_t_double.Scale(1.0 / z_t_scale);
  SpMatrix<BaseFloat> Z_t_scaled(Z_t_double);
  Matrix<BaseFloat> U_t(R, R);
  Vector<BaseFloat> c_t(R);
  Z_t_scaled.Eig(&c_t, &U_t);
  SortSvd(&c_t, &U_t);
  c_t.Scale(z_t_scale);

  const BaseFloat condition_threshold = 1.0e+06;
  // Relies on SortSvd having put the largest value first. The new rows are divided by the roots of
  // c_t, so a relatively tiny or negative last value means they may have lost their orthogonality.
  bool must_reorthogonalize = (c_t(0) > condition_threshold * c_t(R - 1));
  // The smoothed scatter has no eigenvalue below (1 - eta) rho_t, and c_t holds squares, so
  // smaller values can only come from rounding.
  BaseFloat c_t_floor = std::pow(rho_t * (1 - eta), 2);
  int32 nf;
  c_t.ApplyFloor(c_t_floor, &nf);
  if (nf > 0) must_reorthogonalize = true;

  X_t->AddMatMat(-1.0, H_t, kNoTrans, W_t, kNoTrans, 1.0);  // X - H W
  row_prod->AddDiagMat2(1.0, *X_t, kNoTrans, 0.0);
  BaseFloat tr_Xhat_XhatT = row_prod->Sum();
  double tr_Xt_XtT = tr_Xhat_XhatT;
  // Recovers the input's squared norm without another pass over X: as W W^T = E, removing H W
  // lowers the trace by the sum of L_ii (2 - e_i).
  for (int32 i = 0; i < R; i++) tr_Xt_XtT += L_t_cpu(i, i) * (2.0 - e_t(i));
  *scale = (tr_Xhat_XhatT == 0.0 ? 1.0 : std::sqrt(tr_Xt_XtT / tr_Xhat_XhatT));

  Vector<BaseFloat> sqrt_c_t(c_t);
  sqrt_c_t.ApplyPow(0.5);
  // The trace of the smoothed scatter, less the part held by the R kept directions, is spread
  // evenly over the other D - R. A trace of 10 with roots summing to 8 and D - R = 20 gives 0.1.
  BaseFloat rho_t1 = 1.0 / (D - R) *
                     (eta / N * tr_Xt_XtT +
                      (1 - eta) * (D * rho_t + d_t.Sum()) - sqrt_c_t.Sum());
  Vector<BaseFloat> d_t1(sqrt_c_t);
  d_t1.Add(-rho_t1);
  // Keeps d_t1 and rho_t1 positive, as ComputeEt divides by d_t, and limits their spread. With
  // delta_ = 5.0e-04 and a largest root of 2 the floor is 0.001. d_t1 was formed from rho_t1
  // before its flooring.
  BaseFloat floor_val = std::max(epsilon_, delta_ * sqrt_c_t.Max());
  if (rho_t1 < floor_val) rho_t1 = floor_val;
  d_t1.ApplyFloor(floor_val);

  CuMatrix<BaseFloat> W_t1(R, D);
  ComputeWt1(N, d_t, d_t1, rho_t, rho_t1, U_t, sqrt_c_t, inv_sqrt_e_t, W_t,
             &J_t, &W_t1);
  // J_t and L_t are not needed any more and have the right shapes for scratch space.
  if (must_reorthogonalize) ReorthogonalizeXt1(d_t1, rho_t1, &W_t1, &J_t, &L_t);

  std::lock_guard<std::mutex> lock(read_write_mutex_);
  // t_ advances only under update_mutex_, and t_ > t was ruled out after taking it.
  KALDI_ASSERT(t_ == t);
  t_ = t + 1;
  num_updates_skipped_ = 0;
  W_t_.Swap(&W_t1);
  d_t_.CopyFromVec(d_t1);
  rho_t_ = rho_t1;
  if (self_debug_) SelfTest();
}

// N = 128 with a history of 2000 gives 1 - exp(-0.064), about 0.062. The cap leaves the old
// estimate a weight of at least 0.1, so the floor on c_t cannot vanish for large minibatches.
BaseFloat OnlinePreconditioner::Eta(int32 N) const {
  KALDI_ASSERT(num_samples_history_ > 0.0);
  BaseFloat ans = 1.0 - std::exp(-N / num_samples_history_);
  return std::min<BaseFloat>(ans, 0.9);
}

// With T_t the smoothed scatter, R_t T_t = eta/N E_t^{-1/2} B, where B is J_t after the addition
// below. Since Z_t = U C U^T is this matrix times its transpose, C^{-1/2} U^T makes its rows
// orthonormal, and E_{t+1}^{1/2} turns them into W_{t+1}. J_t is overwritten.
void OnlinePreconditioner::ComputeWt1(int32 N, const VectorBase<BaseFloat> &d_t,
                                      const VectorBase<BaseFloat> &d_t1,
                                      BaseFloat rho_t, BaseFloat rho_t1,
                                      const MatrixBase<BaseFloat> &U_t,
                                      const VectorBase<BaseFloat> &sqrt_c_t,
                                      const VectorBase<BaseFloat> &inv_sqrt_e_t,
                                      const CuMatrixBase<BaseFloat> &W_t,
                                      CuMatrixBase<BaseFloat> *J_t,
                                      CuMatrixBase<BaseFloat> *W_t1) const {
  int32 R = d_t.Dim(), D = W_t.NumCols();
  BaseFloat eta = Eta(N);
  BaseFloat beta_t1 = rho_t1 * (1.0 + alpha_) + alpha_ * d_t1.Sum() / D;
  KALDI_ASSERT(beta_t1 > 0.0);
  Vector<BaseFloat> e_t1(R, kUndefined), sqrt_e_t1(R, kUndefined),
      inv_sqrt_e_t1(R, kUndefined);
  ComputeEt(d_t1, beta_t1, &e_t1, &sqrt_e_t1, &inv_sqrt_e_t1);
  Vector<BaseFloat> inv_sqrt_c_t(sqrt_c_t);
  inv_sqrt_c_t.InvertElements();
  // J <- J + (1-eta)/(eta/N) (D_t + rho_t I) W_t
  Vector<BaseFloat> w_t_coeff(R);
  // Dividing by eta / N offsets the same factor applied to the whole sum in A_t. With eta = 0.5, N
  // = 100 and d_i + rho_t = 0.04 the coefficient is 4.
  for (int32 i = 0; i < R; i++)
    w_t_coeff(i) = (1.0 - eta) / (eta / N) * (d_t(i) + rho_t);
  CuVector<BaseFloat> w_t_coeff_gpu(w_t_coeff);
  J_t->AddDiagVecMat(1.0, w_t_coeff_gpu, W_t, kNoTrans, 1.0);
  // A = eta/N E_{t+1}^{1/2} C^{-1/2} U^T E_t^{-1/2}
  Matrix<BaseFloat> A_t(U_t, kTrans);
  for (int32 i = 0; i < R; i++) {
    BaseFloat i_factor = (eta / N) * sqrt_e_t1(i) * inv_sqrt_c_t(i);
    for (int32 j = 0; j < R; j++) A_t(i, j) *= i_factor * inv_sqrt_e_t(j);
  }
  CuMatrix<BaseFloat> A_t_gpu(A_t);
  W_t1->AddMatMat(1.0, A_t_gpu, kNoTrans, *J_t, kNoTrans, 0.0);
}

// Expands Z_t = R_t T_t^2 R_t^T, with T_t the smoothed scatter, into R x R terms: K_t from the new
// data, L_t twice for the cross terms, and a diagonal from the old estimate. This avoids forming
// any D x D matrix.
void OnlinePreconditioner::ComputeZt(int32 N, BaseFloat rho_t,
                                     const VectorBase<BaseFloat> &d_t,
                                     const VectorBase<BaseFloat> &inv_sqrt_e_t,
                                     const MatrixBase<BaseFloat> &K_t,
                                     const MatrixBase<BaseFloat> &L_t,
                                     SpMatrix<double> *Z_t) const {
  BaseFloat eta = Eta(N);
  Vector<BaseFloat> d_t_rho_t(d_t);
  d_t_rho_t.Add(rho_t);
  double etaN = eta / N, eta1 = 1.0 - eta, etaN_sq = etaN * etaN,
         eta1_sq = eta1 * eta1, etaN_eta1 = etaN * eta1;
  int32 R = d_t.Dim();
  for (int32 i = 0; i < R; i++) {
    double inv_sqrt_e_t_i = inv_sqrt_e_t(i), d_t_rho_t_i = d_t_rho_t(i);
    for (int32 j = 0; j <= i; j++) {
      // Averaging both triangles removes the slight asymmetry that rounding leaves when L_t and
      // K_t come from a general product.
      double inv_sqrt_e_t_j = inv_sqrt_e_t(j), d_t_rho_t_j = d_t_rho_t(j),
             L_t_i_j = 0.5 * (L_t(i, j) + L_t(j, i)),
             K_t_i_j = 0.5 * (K_t(i, j) + K_t(j, i));
      (*Z_t)(i, j) =
          etaN_sq * inv_sqrt_e_t_i * K_t_i_j * inv_sqrt_e_t_j +
          etaN_eta1 * inv_sqrt_e_t_i * L_t_i_j * inv_sqrt_e_t_j * d_t_rho_t_j +
          etaN_eta1 * d_t_rho_t_i * inv_sqrt_e_t_i * L_t_i_j * inv_sqrt_e_t_j +
          (i == j ? eta1_sq * d_t_rho_t_i * d_t_rho_t_i : 0.0);
    }
  }
}

// Each d_i must be positive, which the floors ensure; e_i then lies between 0 and 1. With beta_t =
// 0.09 and d_i = 0.03, e_i is 0.25, its root 0.5 and the inverse root 2.
void OnlinePreconditioner::ComputeEt(
    const VectorBase<BaseFloat> &d_t, BaseFloat beta_t,
    VectorBase<BaseFloat> *e_t, VectorBase<BaseFloat> *sqrt_e_t,
    VectorBase<BaseFloat> *inv_sqrt_e_t) const {
  int32 D = d_t.Dim();
  for (int32 i = 0; i < D; i++) (*e_t)(i) = 1.0 / (beta_t / d_t(i) + 1);
  sqrt_e_t->CopyFromVec(*e_t);
  sqrt_e_t->ApplyPow(0.5);
  inv_sqrt_e_t->CopyFromVec(*sqrt_e_t);
  inv_sqrt_e_t->InvertElements();
}

}  // namespace nnet2
}  // namespace kaldi
