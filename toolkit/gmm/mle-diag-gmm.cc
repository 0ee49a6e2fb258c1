/*
 * Gathers zeroth, first and second order statistics of a diagonal-covariance Gaussian mixture and
 * re-estimates the mixture from them. Frames become component posteriors, and these weight the
 * sums of x and x * x, held in double precision. The flags decide which sums exist, and methods
 * that combine or change statistics check flags or shapes first. The statistics can be smoothed,
 * scaled, merged or stored before an update. Both updates compute the objective, derive new
 * parameters in mean and variance form, copy back those the flags select, and compute the
 * objective again.
 */
#include "gmm/mle-diag-gmm.h"

#include <algorithm>
#include <vector>

#include "util/kaldi-thread.h"

namespace kaldi {

AccumDiagGmm::AccumDiagGmm(const AccumDiagGmm &other)
    : dim_(other.dim_),
      num_comp_(other.num_comp_),
      flags_(other.flags_),
      occupancy_(other.occupancy_),
      mean_accumulator_(other.mean_accumulator_),
      variance_accumulator_(other.variance_accumulator_) {}

// Copies first and then swaps, so a failed allocation leaves this object unchanged. The old
// contents are freed with the local copy.
AccumDiagGmm &AccumDiagGmm::operator=(const AccumDiagGmm &other) {
  if (&other != this) {
    AccumDiagGmm copy(other);
    std::swap(dim_, copy.dim_);
    std::swap(num_comp_, copy.num_comp_);
    std::swap(flags_, copy.flags_);
    occupancy_.Swap(&copy.occupancy_);
    mean_accumulator_.Swap(&copy.mean_accumulator_);
    variance_accumulator_.Swap(&copy.variance_accumulator_);
  }
  return *this;
}

void AccumDiagGmm::CheckComponent(int32 g, const char *what) const {
  if (g < 0 || g >= num_comp_)
    KALDI_ERR << "AccumDiagGmm::" << what << ": component " << g
              << " out of range (the accumulator has " << num_comp_ << ")";
}

// Compares shapes only. Callers check the flags themselves, because there it is enough that the
// other accumulator keeps what this one needs.
void AccumDiagGmm::CheckShape(const AccumDiagGmm &other,
                              const char *what) const {
  if (other.num_comp_ != num_comp_ || other.dim_ != dim_)
    KALDI_ERR << "AccumDiagGmm::" << what << ": accumulator of "
              << other.num_comp_ << " components of dimension " << other.dim_
              << ", this one has " << num_comp_ << " of dimension " << dim_;
}

void AccumDiagGmm::Read(std::istream &in_stream, bool binary, bool add) {
  int32 dimension, num_components;
  GmmFlagsType flags;
  ExpectToken(in_stream, binary, "<GMMACCS>");
  ExpectToken(in_stream, binary, "<VECSIZE>");
  ReadBasicType(in_stream, binary, &dimension);
  ExpectToken(in_stream, binary, "<NUMCOMPONENTS>");
  ReadBasicType(in_stream, binary, &num_components);
  ExpectToken(in_stream, binary, "<FLAGS>");
  ReadBasicType(in_stream, binary, &flags);
  // An accumulator of 0 components and dimension 0 is a valid empty one. A header where just one
  // of the two is zero, or where either is negative, is refused.
  bool empty = (num_components == 0 && dimension == 0);
  if (!empty && (num_components <= 0 || dimension <= 0))
    KALDI_ERR << "AccumDiagGmm::Read: " << num_components
              << " components of dimension " << dimension;
  // Resize stores augmented flags, so the header's must be augmented too before the comparison
  // with Flags() below can be fair.
  if (!empty) flags = AugmentGmmFlags(flags);
  // An accumulator with no components, dimension or flags has nothing to add to, so it takes the
  // file's shape as in a plain read.
  bool adding = add && (NumGauss() != 0 || Dim() != 0 || Flags() != 0);
  if (adding &&
      (num_components != NumGauss() || dimension != Dim() || flags != Flags()))
    KALDI_ERR << "MlEstimatediagGmm::Read, dimension or flags mismatch, "
              << NumGauss() << ", " << Dim() << ", "
              << GmmFlagsToString(Flags()) << " vs. " << num_components << ", "
              << dimension << ", " << flags
              << " (mixing accs from different models?";
  // The statistics are read apart and checked against the header before
  // they replace or join those held.
  Vector<double> occ;
  Matrix<double> mean_acc, var_acc;
  bool have_occ = false, have_mean = false, have_var = false;
  std::string token;
  ReadToken(in_stream, binary, &token);
  // The sections may come in any order and may be absent; the have_ variables remember which were
  // seen. Any other token is an error.
  while (token != "</GMMACCS>") {
    if (token == "<OCCUPANCY>") {
      occ.Read(in_stream, binary);
      have_occ = true;
    } else if (token == "<MEANACCS>") {
      mean_acc.Read(in_stream, binary);
      have_mean = true;
    } else if (token == "<DIAGVARACCS>") {
      var_acc.Read(in_stream, binary);
      have_var = true;
    } else {
      KALDI_ERR << "Unexpected token '" << token << "' in model file ";
    }
    ReadToken(in_stream, binary, &token);
  }
  // A section that is present must fit the header: full size if the flags keep that statistic, no
  // rows if they do not. With 2 components of dimension 39 and the mean flag set, the means must
  // be 2x39; without it they must be empty. An absent section passes.
  auto check_matrix = [&](const Matrix<double> &m, bool have, GmmFlagsType f,
                          const char *name) {
    bool kept = !empty && (flags & f);
    bool ok = have ? (kept ? (m.NumRows() == num_components &&
                              m.NumCols() == dimension)
                           : m.NumRows() == 0)
                   : true;
    if (!ok)
      KALDI_ERR << "AccumDiagGmm::Read: " << name << " of " << m.NumRows()
                << "x" << m.NumCols() << " for " << num_components
                << " components of dimension " << dimension << " and flags "
                << GmmFlagsToString(flags);
  };
  if (have_occ && occ.Dim() != num_components)
    KALDI_ERR << "AccumDiagGmm::Read: " << occ.Dim() << " occupancies for "
              << num_components << " components";
  check_matrix(mean_acc, have_mean, kGmmMeans, "<MEANACCS>");
  check_matrix(var_acc, have_var, kGmmVariances, "<DIAGVARACCS>");

  if (!adding) {
    if (empty) {
      dim_ = 0;
      num_comp_ = 0;
      flags_ = flags;
      occupancy_.Resize(0);
      mean_accumulator_.Resize(0, 0);
      variance_accumulator_.Resize(0, 0);
    } else {
      // Resizing also zeroes the statistics, so a section absent from the file ends up as zeros.
      Resize(num_components, dimension, flags);
    }
    // Taken as read (an addition to zero would turn -0 into +0).
    if (have_occ && occ.Dim() > 0) occupancy_.Swap(&occ);
    // A matrix without rows is not swapped in, since the one held already has the right shape from
    // the resize.
    if (have_mean && mean_acc.NumRows() > 0) mean_accumulator_.Swap(&mean_acc);
    if (have_var && var_acc.NumRows() > 0) variance_accumulator_.Swap(&var_acc);
    return;
  }
  // All checks are behind, so the additions below cannot stop half done over a bad shape. An
  // absent section adds nothing.
  if (have_occ && occ.Dim() > 0) occupancy_.AddVec(1.0, occ);
  if (have_mean && mean_acc.NumRows() > 0)
    mean_accumulator_.AddMat(1.0, mean_acc);
  if (have_var && var_acc.NumRows() > 0)
    variance_accumulator_.AddMat(1.0, var_acc);
}

// All three sections are written whatever the flags. A statistic that is not kept goes out as an
// empty matrix, which is what Read requires for it.
void AccumDiagGmm::Write(std::ostream &out_stream, bool binary) const {
  WriteToken(out_stream, binary, "<GMMACCS>");
  WriteToken(out_stream, binary, "<VECSIZE>");
  WriteBasicType(out_stream, binary, dim_);
  WriteToken(out_stream, binary, "<NUMCOMPONENTS>");
  WriteBasicType(out_stream, binary, num_comp_);
  WriteToken(out_stream, binary, "<FLAGS>");
  WriteBasicType(out_stream, binary, flags_);
  // Stored in single precision, as the toolkit's files are.
  Vector<BaseFloat> occupancy_bf(occupancy_);
  // Narrowing rounds large sums: a double of 16777217 is stored as 16777216 in single precision.
  // Accumulators that are written and read back can therefore differ slightly from those kept in
  // memory.
  Matrix<BaseFloat> mean_bf(mean_accumulator_);
  Matrix<BaseFloat> var_bf(variance_accumulator_);
  WriteToken(out_stream, binary, "<OCCUPANCY>");
  occupancy_bf.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<MEANACCS>");
  mean_bf.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<DIAGVARACCS>");
  var_bf.Write(out_stream, binary);
  WriteToken(out_stream, binary, "</GMMACCS>");
}

// Sets the shape and clears all statistics. The sizes are checked before any member changes, so a
// refused call leaves the object as it was.
void AccumDiagGmm::Resize(int32 num_comp, int32 dim, GmmFlagsType flags) {
  if (num_comp <= 0 || dim <= 0)
    KALDI_ERR << "AccumDiagGmm::Resize: " << num_comp
              << " components of dimension " << dim
              << " (both must be positive)";
  GmmFlagsType new_flags = AugmentGmmFlags(flags);
  num_comp_ = num_comp;
  dim_ = dim;
  flags_ = new_flags;
  occupancy_.Resize(num_comp);
  // Statistics that are not kept become 0x0 matrices rather than stale ones, so SmoothStats can
  // test the row count and Write can store them unchanged.
  if (flags_ & kGmmMeans)
    mean_accumulator_.Resize(num_comp, dim);
  else
    mean_accumulator_.Resize(0, 0);
  if (flags_ & kGmmVariances)
    variance_accumulator_.Resize(num_comp, dim);
  else
    variance_accumulator_.Resize(0, 0);
}

void AccumDiagGmm::SetZero(GmmFlagsType flags) {
  // The flags must be a subset of those kept. A set bit in flags & ~flags_ means that a statistic
  // was requested that does not exist here. Statistics left out of the argument keep their values.
  if (flags & ~flags_)
    KALDI_ERR << "Flags in argument do not match the active accumulators";
  if (flags & kGmmWeights) occupancy_.SetZero();
  if (flags & kGmmMeans) mean_accumulator_.SetZero();
  if (flags & kGmmVariances) variance_accumulator_.SetZero();
}

void AccumDiagGmm::Scale(BaseFloat f, GmmFlagsType flags) {
  if (flags & ~flags_)
    KALDI_ERR << "Flags in argument do not match the active accumulators";
  // The factor is widened once, and the products are then formed in double like the sums
  // themselves.
  double d = static_cast<double>(f);
  if (flags & kGmmWeights) occupancy_.Scale(d);
  if (flags & kGmmMeans) mean_accumulator_.Scale(d);
  if (flags & kGmmVariances) variance_accumulator_.Scale(d);
}

// Adds one frame to a single component, with the given weight in place of a posterior. For x = 4
// and weight 0.5 the occupancy grows by 0.5, the mean sum by 2 and the variance sum by 8.
void AccumDiagGmm::AccumulateForComponent(const VectorBase<BaseFloat> &data,
                                          int32 comp_index, BaseFloat weight) {
  CheckComponent(comp_index, "AccumulateForComponent");
  // The data is not used when only occupancies are kept, so its dimension matters only with the
  // mean flag.
  if ((flags_ & kGmmMeans) && data.Dim() != Dim())
    KALDI_ERR << "AccumDiagGmm::AccumulateForComponent: data of dimension "
              << data.Dim() << ", accumulator of dimension " << Dim();
  double wt = static_cast<double>(weight);
  occupancy_(comp_index) += wt;
  if (flags_ & kGmmMeans) {
    Vector<double> data_d(data);
    // The mean sum must be updated before the next step, which overwrites data_d with its squares.
    mean_accumulator_.Row(comp_index).AddVec(wt, data_d);
    if (flags_ & kGmmVariances) {
      data_d.MulElements(data_d);  // x * x, pow(x, 2) without the call
      variance_accumulator_.Row(comp_index).AddVec(wt, data_d);
    }
  }
}

// The statistics come in already weighted by occupancy and are added with factor 1. The second
// order ones are sums of x * x about zero, not about the mean, as everywhere in this class.
void AccumDiagGmm::AddStatsForComponent(int32 g, double occ,
                                        const VectorBase<double> &x_stats,
                                        const VectorBase<double> &x2_stats) {
  CheckComponent(g, "AddStatsForComponent");
  if (((flags_ & kGmmMeans) && x_stats.Dim() != Dim()) ||
      ((flags_ & kGmmVariances) && x2_stats.Dim() != Dim()))
    KALDI_ERR << "AccumDiagGmm::AddStatsForComponent: statistics of "
              << "dimensions " << x_stats.Dim() << " and " << x2_stats.Dim()
              << ", accumulator of dimension " << Dim();
  occupancy_(g) += occ;
  if (flags_ & kGmmMeans) mean_accumulator_.Row(g).AddVec(1.0, x_stats);
  if (flags_ & kGmmVariances)
    variance_accumulator_.Row(g).AddVec(1.0, x2_stats);
}

void AccumDiagGmm::AccumulateFromPosteriors(
    const VectorBase<BaseFloat> &data,
    const VectorBase<BaseFloat> &posteriors) {
  if ((flags_ & kGmmMeans) && data.Dim() != Dim())
    KALDI_ERR << "AccumDiagGmm::AccumulateFromPosteriors: data of dimension "
              << data.Dim() << ", accumulator of dimension " << Dim();
  if (posteriors.Dim() != NumGauss())
    KALDI_ERR << "AccumDiagGmm::AccumulateFromPosteriors: " << posteriors.Dim()
              << " posteriors for " << NumGauss() << " components";
  // Both vectors are widened before multiplying, so the products and squares are formed in double
  // and not rounded to single precision first.
  Vector<double> post_d(posteriors);
  occupancy_.AddVec(1.0, post_d);
  if (flags_ & kGmmMeans) {
    Vector<double> data_d(data);
    // An outer product: row g of the matrix gains posterior g times the frame. This replaces one
    // AccumulateForComponent call per component.
    mean_accumulator_.AddVecVec(1.0, post_d, data_d);
    if (flags_ & kGmmVariances) {
      data_d.MulElements(data_d);  // x * x, pow(x, 2) without the call
      variance_accumulator_.AddVecVec(1.0, post_d, data_d);
    }
  }
}

BaseFloat AccumDiagGmm::AccumulateFromDiag(const DiagGmm &gmm,
                                           const VectorBase<BaseFloat> &data,
                                           BaseFloat frame_posterior) {
  if (gmm.NumGauss() != NumGauss() || gmm.Dim() != Dim())
    KALDI_ERR << "AccumDiagGmm::AccumulateFromDiag: model of " << gmm.NumGauss()
              << "x" << gmm.Dim() << ", accumulator of " << NumGauss() << "x"
              << Dim();
  if (data.Dim() != Dim())
    KALDI_ERR << "AccumDiagGmm::AccumulateFromDiag: data of dimension "
              << data.Dim() << ", accumulator of dimension " << Dim();
  Vector<BaseFloat> posteriors(NumGauss());
  BaseFloat log_like = gmm.ComponentPosteriors(data, &posteriors);
  // Scaling the posteriors weights the statistics, but the log-likelihood returned is that of the
  // unweighted frame. Callers apply the weight to it themselves.
  posteriors.Scale(frame_posterior);
  AccumulateFromPosteriors(data, posteriors);
  return log_like;
}

double AccumDiagGmm::AccumulateFromDiagRows(const DiagGmm &gmm,
                                            const MatrixBase<BaseFloat> &data) {
  if (gmm.NumGauss() != NumGauss() || gmm.Dim() != Dim())
    KALDI_ERR << "AccumDiagGmm::AccumulateFromDiagRows: model of "
              << gmm.NumGauss() << "x" << gmm.Dim() << ", accumulator of "
              << NumGauss() << "x" << Dim();
  if (data.NumRows() == 0) return 0.0;  // (and no columns either)
  if (data.NumCols() != Dim())
    KALDI_ERR << "AccumDiagGmm::AccumulateFromDiagRows: data of dimension "
              << data.NumCols() << ", accumulator of dimension " << Dim();
  // Every row's posteriors first, so that a refused row adds nothing. They
  // come row by row, as ComponentPosteriors computes them: the component
  // log-likelihoods are large terms that nearly cancel, and the posteriors
  // follow any change in their rounding.
  if (!gmm.valid_gconsts())
    KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  // Left uninitialized because the loop below fills every row before anything reads it.
  Matrix<double> post_d(data.NumRows(), NumGauss(), kUndefined);
  Matrix<BaseFloat> data_sq(data);
  data_sq.MulElements(data);  // x * x, pow(x, 2) without the call
  Vector<BaseFloat> loglikes(NumGauss(), kUndefined);
  double tot_like = 0.0;
  for (int32 t = 0; t < data.NumRows(); t++) {
    // DiagGmm::LogLikelihoods of the row, without its allocation.
    loglikes.CopyFromVec(gmm.gconsts());
    // The exponent is expanded into a constant, a term linear in x and one in x * x. The constant
    // must already match the current parameters, hence the check of valid_gconsts above.
    loglikes.AddMatVec(1.0, gmm.means_invvars(), kNoTrans, data.Row(t), 1.0);
    loglikes.AddMatVec(-0.5, gmm.inv_vars(), kNoTrans, data_sq.Row(t), 1.0);
    // Turns the log-likelihoods into posteriors in place and returns the log of their sum before
    // normalization, which is the frame's log-likelihood.
    BaseFloat log_sum = loglikes.ApplySoftMax();
    if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
      KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
    tot_like += log_sum;
    post_d.Row(t).CopyFromVec(loglikes);
  }
  // Summing the rows gives each component's posterior total over all the frames.
  occupancy_.AddRowSumMat(1.0, post_d, 1.0);
  if (flags_ & kGmmMeans) {
    Matrix<double> data_d(data);
    // The transposed posteriors times the data do in one product what AccumulateFromPosteriors
    // does frame by frame. For 100 frames, 4 components and dimension 39 it is 4x100 times 100x39,
    // giving 4x39.
    mean_accumulator_.AddMatMat(1.0, post_d, kTrans, data_d, kNoTrans, 1.0);
    if (flags_ & kGmmVariances) {
      data_d.MulElements(data_d);  // x * x, pow(x, 2) without the call
      variance_accumulator_.AddMatMat(1.0, post_d, kTrans, data_d, kNoTrans,
                                      1.0);
    }
  }
  return tot_like;
}

namespace {

// One thread's share of AccumulateFromDiagMultiThreaded: a block of
// consecutive frames into an accumulator of its own.
class AccumulateBlock : public MultiThreadable {
 public:
  AccumulateBlock(const DiagGmm &gmm, const MatrixBase<BaseFloat> &data,
                  const VectorBase<BaseFloat> &frame_weights,
                  GmmFlagsType flags)
      : gmm_(&gmm),
        data_(&data),
        frame_weights_(&frame_weights),
        flags_(flags),
        tot_like_(0.0) {}

  void operator()() {
    // Sized here and not in the constructor, so each task starts from zeros with the model's shape
    // and the flags of the accumulator that will receive the result.
    accum_.Resize(*gmm_, flags_);
    // The block size is rounded up so that no frame is left over. With 10 frames and 4 threads it
    // is 3, giving 0-2, 3-5, 6-8 and frame 9. With 5 frames and 4 threads it is 2, and the last
    // thread starts at 6, past its end of 5, so its loop does nothing.
    int32 num_frames = data_->NumRows(),
          block_size = (num_frames + num_threads_ - 1) / num_threads_,
          block_start = block_size * thread_id_,
          block_end = std::min(num_frames, block_start + block_size);
    for (int32 t = block_start; t < block_end; t++) {
      BaseFloat w = (*frame_weights_)(t);
      // The weight appears twice because AccumulateFromDiag applies it to the statistics but
      // returns an unweighted log-likelihood.
      tot_like_ += w * accum_.AccumulateFromDiag(*gmm_, data_->Row(t), w);
    }
  }

  const AccumDiagGmm &accum() const { return accum_; }
  double tot_like() const { return tot_like_; }

 private:
  // The pointers are borrowed: model, data and weights must outlive the task and stay unchanged
  // while threads read them.
  const DiagGmm *gmm_;
  const MatrixBase<BaseFloat> *data_;
  const VectorBase<BaseFloat> *frame_weights_;
  GmmFlagsType flags_;
  // Private to the task, so threads add to it without locking.
  AccumDiagGmm accum_;
  double tot_like_;
};

}  // namespace

BaseFloat AccumDiagGmm::AccumulateFromDiagMultiThreaded(
    const DiagGmm &gmm, const MatrixBase<BaseFloat> &data,
    const VectorBase<BaseFloat> &frame_weights, int32 num_threads) {
  if (data.NumRows() != frame_weights.Dim())
    KALDI_ERR << "AccumDiagGmm::AccumulateFromDiagMultiThreaded: "
              << data.NumRows() << " frames and " << frame_weights.Dim()
              << " frame weights";
  // Checked before the threads start, so a bad shape is reported by the caller's thread and not
  // from within a task.
  if (gmm.NumGauss() != NumGauss() || gmm.Dim() != Dim() ||
      data.NumCols() != Dim())
    KALDI_ERR << "AccumDiagGmm::AccumulateFromDiagMultiThreaded: model of "
              << gmm.NumGauss() << "x" << gmm.Dim() << ", data of dimension "
              << data.NumCols() << ", accumulator of " << NumGauss() << "x"
              << Dim();
  if (num_threads < 0)
    KALDI_ERR << "AccumulateFromDiagMultiThreaded: " << num_threads
              << " threads";
  AccumulateBlock task(gmm, data, frame_weights, Flags());
  MultiThreader<AccumulateBlock> threader(num_threads, task);
  double tot_like = 0.0;
  for (const AccumulateBlock &t : threader.Tasks()) {
    // The tasks are merged one after another in this thread, so this accumulator needs no lock.
    // Sums are grouped by block, so the last bits can vary with the number of threads.
    Add(1.0, t.accum());
    tot_like += t.tot_like();
  }
  return tot_like;
}

// Multiplies each component's sums by 1 + tau / occupancy. With occupancy 10, tau 5 and a mean sum
// of 20, the factor is 1.5; the sum becomes 30 and the occupancy 15, so the mean is still 2. The
// factors are taken before the occupancy grows.
void AccumDiagGmm::SmoothStats(BaseFloat tau) {
  Vector<double> smoothing_vec(occupancy_);
  smoothing_vec.InvertElements();
  smoothing_vec.Scale(static_cast<double>(tau));
  smoothing_vec.Add(1.0);
  // The mean and variance statistics grow so that, with tau more frames,
  // each component keeps its mean and variance.
  if (mean_accumulator_.NumRows() != 0)
    mean_accumulator_.MulRowsVec(smoothing_vec);
  if (variance_accumulator_.NumRows() != 0)
    variance_accumulator_.MulRowsVec(smoothing_vec);
  occupancy_.Add(static_cast<double>(tau));
}

// Adds the source's average statistics as if they came from tau frames per component. With source
// occupancy 20 and tau 10, its sums are added with factor 0.5.
void AccumDiagGmm::SmoothWithAccum(BaseFloat tau, const AccumDiagGmm &src_acc) {
  CheckShape(src_acc, "SmoothWithAccum");
  // The source may keep more than this accumulator but not less, or the additions below would read
  // empty matrices.
  if ((flags_ & ~src_acc.flags_) & (kGmmMeans | kGmmVariances))
    KALDI_ERR << "AccumDiagGmm::SmoothWithAccum: the source keeps "
              << GmmFlagsToString(src_acc.flags_) << ", this one "
              << GmmFlagsToString(flags_);
  for (int32 i = 0; i < num_comp_; i++) {
    // Avoids dividing by zero. A component that the source never saw is left unsmoothed, occupancy
    // included, and a warning is logged.
    if (src_acc.occupancy_(i) != 0.0) {
      occupancy_(i) += tau;
      if (flags_ & kGmmMeans)
        mean_accumulator_.Row(i).AddVec(tau / src_acc.occupancy_(i),
                                        src_acc.mean_accumulator_.Row(i));
      if (flags_ & kGmmVariances)
        variance_accumulator_.Row(i).AddVec(
            tau / src_acc.occupancy_(i), src_acc.variance_accumulator_.Row(i));
    } else {
      KALDI_WARN << "Could not smooth since source acc had zero occupancy.";
    }
  }
}

// Adds tau imaginary frames per component with the model's own mean and variance. For mean 3,
// variance 2 and tau 10, the mean sum grows by 30, the square sum by 10 * (2 + 9) = 110 and the
// occupancy by 10.
void AccumDiagGmm::SmoothWithModel(BaseFloat tau, const DiagGmm &gmm) {
  if (gmm.NumGauss() != num_comp_ || gmm.Dim() != dim_)
    KALDI_ERR << "AccumDiagGmm::SmoothWithModel: model of " << gmm.NumGauss()
              << "x" << gmm.Dim() << ", accumulator of " << num_comp_ << "x"
              << dim_;
  Matrix<double> means(num_comp_, dim_);
  Matrix<double> vars(num_comp_, dim_);
  gmm.GetMeans(&means);
  gmm.GetVars(&vars);
  // Uses the means before the next line squares them in place.
  if (flags_ & kGmmMeans) mean_accumulator_.AddMat(tau, means);
  means.MulElements(means);  // x * x, pow(x, 2) without the call
  // The variance plus the squared mean is the average of x * x, the form in which the variance
  // statistics are held.
  vars.AddMat(1.0, means, kNoTrans);
  if (flags_ & kGmmVariances) variance_accumulator_.AddMat(tau, vars);
  occupancy_.Add(tau);
}

void AccumDiagGmm::Add(double scale, const AccumDiagGmm &acc) {
  CheckShape(acc, "Add");
  // Only statistics kept here must exist in the other accumulator; extra ones there are ignored.
  // Occupancies are added whatever the flags.
  if ((flags_ & ~acc.flags_) & (kGmmMeans | kGmmVariances))
    KALDI_ERR << "AccumDiagGmm::Add: the other accumulator keeps "
              << GmmFlagsToString(acc.flags_) << ", this one "
              << GmmFlagsToString(flags_);
  occupancy_.AddVec(scale, acc.occupancy_);
  if (flags_ & kGmmMeans)
    mean_accumulator_.AddMat(scale, acc.mean_accumulator_);
  if (flags_ & kGmmVariances)
    variance_accumulator_.AddMat(scale, acc.variance_accumulator_);
}

void AccumDiagGmm::AssertEqual(const AccumDiagGmm &other) {
  // Shape and flags must match exactly, the statistics only within ApproxEqual's default
  // tolerance.
  if (dim_ != other.dim_ || num_comp_ != other.num_comp_ ||
      flags_ != other.flags_)
    KALDI_ERR << "AccumDiagGmm::AssertEqual: shapes or flags differ";
  if (!occupancy_.ApproxEqual(other.occupancy_) ||
      !mean_accumulator_.ApproxEqual(other.mean_accumulator_) ||
      !variance_accumulator_.ApproxEqual(other.variance_accumulator_))
    KALDI_ERR << "AccumDiagGmm::AssertEqual: statistics differ";
}

// The log-likelihood of the accumulated data with the posteriors held fixed, summed over frames
// and not averaged. It needs current gconsts, so both updates recompute them before each call.
BaseFloat MlObjective(const DiagGmm &gmm, const AccumDiagGmm &diag_gmm_acc) {
  if (gmm.NumGauss() != diag_gmm_acc.NumGauss() ||
      (diag_gmm_acc.Flags() & (kGmmMeans | kGmmVariances) &&
       gmm.Dim() != diag_gmm_acc.Dim()))
    KALDI_ERR << "MlObjective: model of " << gmm.NumGauss() << "x" << gmm.Dim()
              << ", accumulator of " << diag_gmm_acc.NumGauss() << "x"
              << diag_gmm_acc.Dim();
  GmmFlagsType acc_flags = diag_gmm_acc.Flags();
  Vector<BaseFloat> occ_bf(diag_gmm_acc.occupancy());
  Matrix<BaseFloat> mean_accs_bf(diag_gmm_acc.mean_accumulator());
  Matrix<BaseFloat> variance_accs_bf(diag_gmm_acc.variance_accumulator());
  BaseFloat obj = VecVec(occ_bf, gmm.gconsts());
  // Terms without statistics are left out, so values can be compared only between models scored on
  // the same accumulator.
  if (acc_flags & kGmmMeans)
    obj += TraceMatMat(mean_accs_bf, gmm.means_invvars(), kTrans);
  if (acc_flags & kGmmVariances)
    obj -= 0.5 * TraceMatMat(variance_accs_bf, gmm.inv_vars(), kTrans);
  return obj;
}

namespace {

// The null test comes first because the shape test reads the model. The requested flags must be a
// subset of those accumulated.
void CheckUpdateArgs(const AccumDiagGmm &acc, GmmFlagsType flags,
                     const DiagGmm *gmm) {
  if (gmm == NULL) KALDI_ERR << "GMM update of a null model";
  if (flags & ~acc.Flags())
    KALDI_ERR << "Flags in argument do not match the active accumulators";
  if (acc.NumGauss() != gmm->NumGauss() || acc.Dim() != gmm->Dim())
    KALDI_ERR << "GMM update: accumulator of " << acc.NumGauss() << "x"
              << acc.Dim() << ", model of " << gmm->NumGauss() << "x"
              << gmm->Dim();
}

}  // namespace

void MleDiagGmmUpdate(const MleDiagGmmOptions &config,
                      const AccumDiagGmm &diag_gmm_acc, GmmFlagsType flags,
                      DiagGmm *gmm, BaseFloat *obj_change_out,
                      BaseFloat *count_out, int32 *floored_elements_out,
                      int32 *floored_gaussians_out,
                      int32 *removed_gaussians_out) {
  CheckUpdateArgs(diag_gmm_acc, flags, gmm);
  if (config.variance_floor_vector.Dim() != 0 &&
      config.variance_floor_vector.Dim() != gmm->Dim())
    KALDI_ERR << "MleDiagGmmUpdate: variance floor of dimension "
              << config.variance_floor_vector.Dim() << ", model dimension "
              << gmm->Dim();
  int32 num_gauss = gmm->NumGauss();
  double occ_sum = diag_gmm_acc.occupancy().Sum();
  int32 elements_floored = 0, gauss_floored = 0;

  gmm->ComputeGconsts();
  BaseFloat obj_old = MlObjective(*gmm, diag_gmm_acc);
  // Works on plain means and variances, since the model itself stores inverse variances and means
  // multiplied by them. The model stays unchanged until CopyToDiagGmm below.
  DiagGmmNormal ngmm(*gmm);
  std::vector<int32> to_remove;
  for (int32 i = 0; i < num_gauss; i++) {
    double occ = diag_gmm_acc.occupancy()(i);
    // With no data at all the division is avoided and every component gets an equal share, 0.25
    // for four components.
    double prob = (occ_sum > 0.0) ? occ / occ_sum : 1.0 / num_gauss;
    // Both limits are strict, so a component exactly at a minimum counts as having too little
    // data.
    if (occ > static_cast<double>(config.min_gaussian_occupancy) &&
        prob > static_cast<double>(config.min_gaussian_weight)) {
      ngmm.weights_(i) = prob;
      Vector<double> old_mean(ngmm.means_.Row(i));
      // This follows the accumulated flags, not the requested ones: the variance below needs the
      // new mean even when the means are not to be updated. CopyToDiagGmm later copies only what
      // was requested.
      if (diag_gmm_acc.Flags() & (kGmmMeans | kGmmVariances)) {
        Vector<double> mean(diag_gmm_acc.mean_accumulator().Row(i));
        mean.Scale(1.0 / occ);
        ngmm.means_.CopyRowFromVec(mean, i);
      }
      if (diag_gmm_acc.Flags() & kGmmVariances) {
        // The variance is the average of x * x minus the squared mean. With occupancy 4, mean sum
        // 8 and square sum 20, the mean is 2 and the variance 5 - 4 = 1.
        Vector<double> var(diag_gmm_acc.variance_accumulator().Row(i));
        var.Scale(1.0 / occ);
        var.AddVec2(-1.0, ngmm.means_.Row(i));
        // With the means kept, the variance is taken around the old mean.
        if (!(flags & kGmmMeans)) {
          // Moving the centre from the new mean to the old one adds the squared distance between
          // them. In the example above, an old mean of 5 gives 1 + 9 = 10.
          old_mean.AddVec(-1.0, ngmm.means_.Row(i));
          var.AddVec2(1.0, old_mean);
        }
        int32 floored;
        // A floor vector, if set, takes the place of the single minimum variance. Both ways report
        // how many elements were raised.
        if (config.variance_floor_vector.Dim() != 0)
          floored = var.ApplyFloor(config.variance_floor_vector);
        else
          var.ApplyFloor(config.min_variance, &floored);
        if (floored != 0) {
          // Elements are counted one by one, but a Gaussian counts once however many of its
          // elements were floored.
          elements_floored += floored;
          gauss_floored++;
        }
        ngmm.vars_.CopyRowFromVec(var, i);
      }
    } else {  // too little data
      // At most num_gauss - 1 components are marked, so the mixture never becomes empty. If all
      // three of three components lack data, the first two are removed and the last one stays.
      if (config.remove_low_count_gaussians &&
          static_cast<int32>(to_remove.size()) < num_gauss - 1) {
        KALDI_WARN << "Too little data - removing Gaussian (weight "
                   << std::fixed << prob << ", occupation count " << std::fixed
                   << occ << ", vector size " << gmm->Dim() << ")";
        to_remove.push_back(i);
      } else {
        KALDI_WARN << "Gaussian has too little data but not removing it "
                   << "because"
                   << (config.remove_low_count_gaussians
                           ? " it is the last Gaussian: i = "
                           : " remove-low-count-gaussians == false: g = ")
                   << i << ", occ = " << occ << ", weight = " << prob;
        // A component that is kept without enough data retains its old mean and variance; only its
        // weight changes, and it does not fall below the configured minimum.
        ngmm.weights_(i) =
            std::max(prob, static_cast<double>(config.min_gaussian_weight));
      }
    }
  }
  ngmm.CopyToDiagGmm(gmm, flags);
  gmm->ComputeGconsts();
  // Measured before any removal, because MlObjective needs the model and the accumulator to have
  // the same number of components. The reported change therefore leaves out the effect of removal.
  BaseFloat obj_new = MlObjective(*gmm, diag_gmm_acc);
  if (obj_change_out) *obj_change_out = (obj_new - obj_old);
  if (count_out) *count_out = occ_sum;
  if (floored_elements_out) *floored_elements_out = elements_floored;
  if (floored_gaussians_out) *floored_gaussians_out = gauss_floored;
  if (!to_remove.empty()) {
    // Removal waits until the loop is over, so index i means the same component in model and
    // accumulator throughout. The constants are then computed again for the remaining mixture.
    gmm->RemoveComponents(to_remove, true);
    gmm->ComputeGconsts();
  }
  if (removed_gaussians_out) *removed_gaussians_out = to_remove.size();
}

// Interpolates between the old model and the statistics; each tau acts as a number of frames
// credited to the old value. The larger the occupancy, the closer the result is to the data.
void MapDiagGmmUpdate(const MapDiagGmmOptions &config,
                      const AccumDiagGmm &diag_gmm_acc, GmmFlagsType flags,
                      DiagGmm *gmm, BaseFloat *obj_change_out,
                      BaseFloat *count_out) {
  CheckUpdateArgs(diag_gmm_acc, flags, gmm);
  int32 num_gauss = gmm->NumGauss();
  double occ_sum = diag_gmm_acc.occupancy().Sum();
  gmm->ComputeGconsts();
  BaseFloat obj_old = MlObjective(*gmm, diag_gmm_acc);
  DiagGmmNormal ngmm(*gmm);
  for (int32 i = 0; i < num_gauss; i++) {
    double occ = diag_gmm_acc.occupancy()(i);
    // With occupancy 30 out of 90, old weight 0.5 and weight_tau 10, the new weight is (30 + 5) /
    // 100 = 0.35. The weights keep a sum of 1 if the old ones had it.
    ngmm.weights_(i) = (occ + ngmm.weights_(i) * config.weight_tau) /
                       (occ_sum + config.weight_tau);
    if (occ > 0.0 && (flags & kGmmMeans)) {
      Vector<double> old_mean(ngmm.means_.Row(i));
      Vector<double> mean(diag_gmm_acc.mean_accumulator().Row(i));
      // The sum is divided by occupancy plus tau, and the old mean fills in the remainder. With
      // occupancy 10, sum 20, mean_tau 10 and old mean 4 this is 1 + 0.5 * 4 = 3.
      mean.Scale(1.0 / (occ + config.mean_tau));
      mean.AddVec(config.mean_tau / (occ + config.mean_tau), old_mean);
      ngmm.means_.CopyRowFromVec(mean, i);
    }
    // Comes after the mean step on purpose, because the variance is taken around the mean now in
    // ngmm: the new one if means are updated, otherwise the old one. Without occupancy the old
    // variance stays.
    if (occ > 0.0 && (flags & kGmmVariances)) {
      Vector<double> old_var(ngmm.vars_.Row(i));
      Vector<double> var(diag_gmm_acc.variance_accumulator().Row(i));
      var.Scale(1.0 / occ);
      var.AddVec2(1.0, ngmm.means_.Row(i));
      SubVector<double> mean_acc(diag_gmm_acc.mean_accumulator(), i),
          mean(ngmm.means_, i);
      // Completes the square: average of x * x, plus mean squared, minus twice the mean times the
      // average of x. For occupancy 10, mean sum 20, square sum 50 and mean 3 this is 5 + 9 - 12 =
      // 2.
      var.AddVecVec(-2.0 / occ, mean_acc, mean, 1.0);
      // Mixes in the old variance. Continuing the example with variance_tau 10 and old variance 4,
      // the result is 2 * 0.5 + 4 * 0.5 = 3.
      var.Scale(occ / (config.variance_tau + occ));
      var.AddVec(config.variance_tau / (config.variance_tau + occ), old_var);
      ngmm.vars_.Row(i).CopyFromVec(var);
    }
  }
  ngmm.CopyToDiagGmm(gmm, flags);
  gmm->ComputeGconsts();
  BaseFloat obj_new = MlObjective(*gmm, diag_gmm_acc);
  // The objective is the likelihood alone, without the prior, so the change can be negative when
  // the old parameters pull the result away from the data.
  if (obj_change_out) *obj_change_out = (obj_new - obj_old);
  if (count_out) *count_out = occ_sum;
}

}  // namespace kaldi
