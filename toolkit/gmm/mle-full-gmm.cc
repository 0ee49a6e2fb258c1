/*
 * Gathers, per Gaussian, the weighted count, the sum of the data and the sum of its outer
 * products, then re-estimates a full-covariance GMM from them. Data enters one vector at a time,
 * with component posteriors taken from a full or diagonal model or supplied by the caller, and is
 * summed in double precision. The second-order sums are raw in memory and centred on the component
 * mean in files, so reading and writing undo each other. The update compares one objective before
 * and after the new parameters go in, and removes weak Gaussians last, because the objective needs
 * model and statistics of equal size.
 */
#include "gmm/mle-full-gmm.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gmm/diag-gmm.h"
#include "gmm/full-gmm.h"

namespace kaldi {

AccumFullGmm::AccumFullGmm(const AccumFullGmm &other)
    : dim_(other.dim_),
      num_comp_(other.num_comp_),
      flags_(other.flags_),
      occupancy_(other.occupancy_),
      mean_accumulator_(other.mean_accumulator_),
      covariance_accumulator_(other.covariance_accumulator_) {}

// Leaves all statistics at zero, whatever was held before. Zero components go only with dimension
// zero, so a half-empty shape is an error. The occupancies are sized whatever the flags, since the
// accumulating methods add to them without testing a flag.
void AccumFullGmm::Resize(int32 num_comp, int32 dim, GmmFlagsType flags) {
  if (num_comp < 0 || dim < 0 || (num_comp == 0) != (dim == 0))
    KALDI_ERR << "AccumFullGmm::Resize: " << num_comp
              << " components of dimension " << dim;
  // The shape must be stored before the call to ResizeVarAccumulator, which compares its arguments
  // with these two fields.
  num_comp_ = num_comp;
  dim_ = dim;
  flags_ = AugmentGmmFlags(flags);
  occupancy_.Resize(num_comp);
  if (flags_ & kGmmMeans)
    mean_accumulator_.Resize(num_comp, dim);
  else
    mean_accumulator_.Resize(0, 0);
  // Dropping the old matrices matters even if the shape is unchanged: ResizeVarAccumulator skips a
  // matrix that already has the right dimension, so its old sums would survive.
  covariance_accumulator_.clear();
  if ((flags_ & kGmmVariances) && num_comp > 0)
    ResizeVarAccumulator(num_comp, dim);
}

void AccumFullGmm::ResizeVarAccumulator(int32 num_comp, int32 dim) {
  if (num_comp <= 0 || dim <= 0 || num_comp != num_comp_ || dim != dim_)
    KALDI_ERR << "AccumFullGmm::ResizeVarAccumulator: " << num_comp
              << " components of dimension " << dim << " for an accumulator "
              << "of " << num_comp_ << " components of dimension " << dim_;
  if (covariance_accumulator_.size() != static_cast<size_t>(num_comp))
    covariance_accumulator_.resize(num_comp);
  for (int32 i = 0; i < num_comp; i++)
    if (covariance_accumulator_[i].NumRows() != dim)
      covariance_accumulator_[i].Resize(dim);
}

// Clears only the statistics named by `flags`; naming one that is not held is an error rather than
// a silent no-op.
void AccumFullGmm::SetZero(GmmFlagsType flags) {
  if (flags & ~flags_)
    KALDI_ERR << "Flags in argument do not match the active accumulators";
  if (flags & kGmmWeights) occupancy_.SetZero();
  if (flags & kGmmMeans) mean_accumulator_.SetZero();
  if (flags & kGmmVariances)
    for (size_t i = 0; i < covariance_accumulator_.size(); i++)
      covariance_accumulator_[i].SetZero();
}

// Scaling all the statistics by one factor leaves the means they imply unchanged: a count of 4 and
// a sum of 8, scaled by 0.5, become 2 and 4, and the mean is still 2. Scaling only some of them
// shifts the implied means or covariances.
void AccumFullGmm::Scale(BaseFloat f, GmmFlagsType flags) {
  if (flags & ~flags_)
    KALDI_ERR << "Flags in argument do not match the active accumulators";
  double d = static_cast<double>(f);
  if (flags & kGmmWeights) occupancy_.Scale(d);
  if (flags & kGmmMeans) mean_accumulator_.Scale(d);
  if (flags & kGmmVariances)
    for (size_t i = 0; i < covariance_accumulator_.size(); i++)
      covariance_accumulator_[i].Scale(d);
}

// `what` is the name of the calling method, used only in the error message.
void AccumFullGmm::CheckData(int32 data_dim, const char *what) const {
  if (data_dim != dim_)
    KALDI_ERR << "AccumFullGmm::" << what << ": data of dimension " << data_dim
              << ", accumulator dimension " << dim_;
}

// Gives the whole weight to one component, with no posterior computed. Second-order sums are
// reached only inside the test for means, because a covariance can't be recovered from them
// without the first-order sum.
void AccumFullGmm::AccumulateForComponent(const VectorBase<BaseFloat> &data,
                                          int32 comp_index, BaseFloat weight) {
  CheckData(data.Dim(), "AccumulateForComponent");
  if (comp_index < 0 || comp_index >= num_comp_)
    KALDI_ERR << "AccumFullGmm::AccumulateForComponent: component "
              << comp_index << " out of range (the accumulator has "
              << num_comp_ << ")";
  double wt = static_cast<double>(weight);
  occupancy_(comp_index) += wt;
  if (flags_ & kGmmMeans) {
    Vector<double> data_d(data);
    mean_accumulator_.Row(comp_index).AddVec(wt, data_d);
    if (flags_ & kGmmVariances)
      covariance_accumulator_[comp_index].AddVec2(wt, data_d);
  }
}

// Each posterior is used as a weight as it stands: nothing here requires them to sum to one, and
// the callers below pass them already scaled by the frame posterior.
void AccumFullGmm::AccumulateFromPosteriors(
    const VectorBase<BaseFloat> &data,
    const VectorBase<BaseFloat> &gauss_posteriors) {
  CheckData(data.Dim(), "AccumulateFromPosteriors");
  if (gauss_posteriors.Dim() != num_comp_)
    KALDI_ERR << "AccumFullGmm::AccumulateFromPosteriors: "
              << gauss_posteriors.Dim() << " posteriors for " << num_comp_
              << " components";
  Vector<double> data_d(data);
  Vector<double> post_d(gauss_posteriors);
  occupancy_.AddVec(1.0, post_d);
  if (flags_ & (kGmmMeans | kGmmVariances)) {
    // Norm(0.0) counts the nonzero posteriors, so the full update is used when more than half are
    // nonzero. With 8 components, 5 nonzero give 10 > 8 and the full update; 4 give 8, which is
    // not greater, and the rows are updated singly. Both branches add the same amounts.
    if (static_cast<int32>(post_d.Norm(0.0) * 2.0) > post_d.Dim()) {
      // Not sparse: one rank-one update.
      mean_accumulator_.AddVecVec(1.0, post_d, data_d);
    } else {
      for (int32 i = 0; i < post_d.Dim(); i++)
        if (post_d(i) != 0.0)
          mean_accumulator_.Row(i).AddVec(post_d(i), data_d);
    }
    if (flags_ & kGmmVariances) {
      // The outer product of the data is the same for every component, so it is formed once and
      // then added with each posterior as its scale. Components with a zero posterior are skipped,
      // which saves a pass over a whole matrix for each.
      SpMatrix<double> data_sq_d(data_d.Dim());
      data_sq_d.AddVec2(1.0, data_d);
      for (int32 mix = 0; mix < num_comp_; mix++)
        if (post_d(mix) != 0.0)
          covariance_accumulator_[mix].AddSp(post_d(mix), data_sq_d);
    }
  }
}

BaseFloat AccumFullGmm::AccumulateFromFull(const FullGmm &gmm,
                                           const VectorBase<BaseFloat> &data,
                                           BaseFloat frame_posterior) {
  if (gmm.NumGauss() != num_comp_ || gmm.Dim() != dim_)
    KALDI_ERR << "AccumFullGmm::AccumulateFromFull: a model of "
              << gmm.NumGauss() << "x" << gmm.Dim() << " for an accumulator "
              << "of " << num_comp_ << "x" << dim_;
  Vector<BaseFloat> component_posterior(num_comp_);
  BaseFloat log_like = gmm.ComponentPosteriors(data, &component_posterior);
  component_posterior.Scale(frame_posterior);
  AccumulateFromPosteriors(data, component_posterior);
  return log_like;
}

// Works as AccumulateFromFull does, but the diagonal model only shares out the data among the
// components; the sums collected are still full second-order ones. This lets a diagonal GMM supply
// the alignment for a full-covariance one of the same shape.
BaseFloat AccumFullGmm::AccumulateFromDiag(const DiagGmm &gmm,
                                           const VectorBase<BaseFloat> &data,
                                           BaseFloat frame_posterior) {
  if (gmm.NumGauss() != num_comp_ || gmm.Dim() != dim_)
    KALDI_ERR << "AccumFullGmm::AccumulateFromDiag: a model of "
              << gmm.NumGauss() << "x" << gmm.Dim() << " for an accumulator "
              << "of " << num_comp_ << "x" << dim_;
  Vector<BaseFloat> component_posterior(num_comp_);
  BaseFloat log_like = gmm.ComponentPosteriors(data, &component_posterior);
  component_posterior.Scale(frame_posterior);
  AccumulateFromPosteriors(data, component_posterior);
  return log_like;
}

void AccumFullGmm::Read(std::istream &in_stream, bool binary, bool add) {
  int32 dimension, num_components;
  GmmFlagsType flags;
  ExpectToken(in_stream, binary, "<GMMACCS>");
  ExpectToken(in_stream, binary, "<VECSIZE>");
  ReadBasicType(in_stream, binary, &dimension);
  ExpectToken(in_stream, binary, "<NUMCOMPONENTS>");
  ReadBasicType(in_stream, binary, &num_components);
  ExpectToken(in_stream, binary, "<FLAGS>");
  ReadBasicType(in_stream, binary, &flags);
  bool empty = (num_components == 0 && dimension == 0);
  if (!empty && (num_components <= 0 || dimension <= 0))
    KALDI_ERR << "AccumFullGmm::Read: " << num_components
              << " components of dimension " << dimension;
  // Resize stores augmented flags, so those from the stream must be augmented too before they are
  // compared with Flags().
  flags = AugmentGmmFlags(flags);
  // Adding to an accumulator that has never been sized is treated as a plain read, so a caller
  // summing several files can start from a default one and let the first file set the shape.
  bool adding = add && (NumGauss() != 0 || Dim() != 0 || Flags() != 0);
  if (adding &&
      (num_components != NumGauss() || dimension != Dim() || flags != Flags()))
    KALDI_ERR << "MlEstimatediagGmm::Read, dimension or flags mismatch, "
              << NumGauss() << ", " << Dim() << ", "
              << GmmFlagsToString(Flags()) << " vs. " << num_components << ", "
              << dimension << ", " << flags;
  // The statistics are read apart and checked against the header before
  // they replace or join those held.
  Vector<double> occ;
  Matrix<double> mean_acc;
  std::vector<SpMatrix<double> > var_acc;
  bool have_occ = false, have_mean = false, have_var = false;
  std::string token;
  ReadToken(in_stream, binary, &token);
  // The sections may come in any order and any of them may be absent, so the checks that relate
  // one to another wait until the closing token has been read.
  while (token != "</GMMACCS>") {
    if (token == "<OCCUPANCY>") {
      occ.Read(in_stream, binary);
      have_occ = true;
    } else if (token == "<MEANACCS>") {
      mean_acc.Read(in_stream, binary);
      have_mean = true;
    } else if (token == "<FULLVARACCS>") {
      var_acc.resize(num_components);
      for (int32 i = 0; i < num_components; i++) {
        var_acc[i].Read(in_stream, binary);
        // The dimension is checked as each matrix is read, since the later step adds an outer
        // product of a mean row to it.
        if (var_acc[i].NumRows() != dimension)
          KALDI_ERR << "AccumFullGmm::Read: second-order statistics " << i
                    << " of dimension " << var_acc[i].NumRows()
                    << ", accumulator dimension " << dimension;
      }
      have_var = true;
    } else {
      KALDI_ERR << "Unexpected token '" << token << "' in model file ";
    }
    ReadToken(in_stream, binary, &token);
  }
  bool keep_means = !empty && (flags & kGmmMeans),
       keep_vars = !empty && (flags & kGmmVariances);
  if (have_occ && occ.Dim() != num_components)
    KALDI_ERR << "AccumFullGmm::Read: " << occ.Dim() << " occupancies for "
              << num_components << " components";
  // Write emits <MEANACCS> even when no means are held, so an empty matrix is accepted when the
  // flags exclude means; one with rows is then an error.
  if (have_mean && (keep_means ? (mean_acc.NumRows() != num_components ||
                                  mean_acc.NumCols() != dimension)
                               : mean_acc.NumRows() != 0))
    KALDI_ERR << "AccumFullGmm::Read: <MEANACCS> of " << mean_acc.NumRows()
              << "x" << mean_acc.NumCols() << " for " << num_components
              << " components of dimension " << dimension << " and flags "
              << GmmFlagsToString(flags);
  if (have_var && !keep_vars && num_components > 0)
    KALDI_ERR << "AccumFullGmm::Read: <FULLVARACCS> with flags "
              << GmmFlagsToString(flags);
  // This must come before the swaps and additions below, while `occ` and `mean_acc` still hold
  // this file's own values. Centred sums from two files can't simply be added, as each is taken
  // about a different mean; raw ones can.
  if (have_var) {
    // The file holds them centred; the occupancies and means of the same
    // file give back the raw second moments.
    for (int32 i = 0; i < num_components; i++) {
      double o = have_occ ? occ(i) : 0.0;
      // Write leaves a component with zero occupancy uncentred, so there is nothing to restore and
      // no division by zero.
      if (o == 0.0) continue;
      if (!have_mean)
        KALDI_ERR << "AccumFullGmm::Read: <FULLVARACCS> without <MEANACCS>";
      var_acc[i].AddVec2(1.0 / o, mean_acc.Row(i));
    }
  }
  if (!adding) {
    if (empty) {
      dim_ = 0;
      num_comp_ = 0;
      flags_ = flags;
      occupancy_.Resize(0);
      mean_accumulator_.Resize(0, 0);
      covariance_accumulator_.clear();
    } else {
      Resize(num_components, dimension, flags);
    }
    // Swapping takes over the storage just read without a copy. A section absent from the file
    // leaves the zeros set by Resize.
    if (have_occ && occ.Dim() > 0) occupancy_.Swap(&occ);
    if (have_mean && mean_acc.NumRows() > 0) mean_accumulator_.Swap(&mean_acc);
    if (have_var && !var_acc.empty()) covariance_accumulator_.swap(var_acc);
    return;
  }
  if (have_occ && occ.Dim() > 0) occupancy_.AddVec(1.0, occ);
  if (have_mean && mean_acc.NumRows() > 0)
    mean_accumulator_.AddMat(1.0, mean_acc);
  if (have_var)
    for (size_t i = 0; i < var_acc.size(); i++)
      covariance_accumulator_[i].AddSp(1.0, var_acc[i]);
}

void AccumFullGmm::Write(std::ostream &out_stream, bool binary) const {
  WriteToken(out_stream, binary, "<GMMACCS>");
  WriteToken(out_stream, binary, "<VECSIZE>");
  WriteBasicType(out_stream, binary, dim_);
  WriteToken(out_stream, binary, "<NUMCOMPONENTS>");
  WriteBasicType(out_stream, binary, num_comp_);
  WriteToken(out_stream, binary, "<FLAGS>");
  WriteBasicType(out_stream, binary, flags_);
  // Stored in single precision, as the toolkit's files are.
  Vector<BaseFloat> occupancy_bf(occupancy_);
  WriteToken(out_stream, binary, "<OCCUPANCY>");
  occupancy_bf.Write(out_stream, binary);
  Matrix<BaseFloat> mean_accumulator_bf(mean_accumulator_);
  WriteToken(out_stream, binary, "<MEANACCS>");
  mean_accumulator_bf.Write(out_stream, binary);
  // An accumulator with no components is exempt: its flags may name variances although Resize
  // creates no matrices for it.
  if (num_comp_ != 0 &&
      ((flags_ & kGmmVariances) != 0) != !covariance_accumulator_.empty())
    KALDI_ERR << "AccumFullGmm::Write: flags " << GmmFlagsToString(flags_)
              << " do not agree with the second-order statistics held";
  if (!covariance_accumulator_.empty()) {
    // Centred on each component's mean before the narrowing to single
    // precision, which the raw second moments would not survive.
    WriteToken(out_stream, binary, "<FULLVARACCS>");
    for (int32 i = 0; i < num_comp_; i++) {
      // The centring is done on a copy, so the accumulator keeps its raw sums and can go on
      // accumulating. In one dimension, a count of 4, a sum of 8 and a sum of squares of 20 are
      // stored as 20 - 64/4 = 4, and Read adds the 16 back.
      SpMatrix<double> tmp_acc(covariance_accumulator_[i]);
      if (occupancy_(i) != 0)
        tmp_acc.AddVec2(-1.0 / occupancy_(i), mean_accumulator_.Row(i));
      SpMatrix<float> tmp_acc_bf(tmp_acc);
      tmp_acc_bf.Write(out_stream, binary);
    }
  }
  WriteToken(out_stream, binary, "</GMMACCS>");
}

// Sums, over the components, the count times the model's constant term, plus the first-order sum
// times the inverse covariance times the mean, minus half the trace of the second-order sum with
// the inverse covariance. The result depends on gconsts(), so ComputeGconsts must have been run
// since the model last changed.
BaseFloat MlObjective(const FullGmm &gmm, const AccumFullGmm &fullgmm_acc) {
  if (gmm.NumGauss() != fullgmm_acc.NumGauss() ||
      (gmm.NumGauss() > 0 && gmm.Dim() != fullgmm_acc.Dim()))
    KALDI_ERR << "MlObjective: a model of " << gmm.NumGauss() << "x"
              << gmm.Dim() << " and statistics of " << fullgmm_acc.NumGauss()
              << "x" << fullgmm_acc.Dim();
  GmmFlagsType flags = fullgmm_acc.Flags();
  Vector<BaseFloat> occ_bf(fullgmm_acc.occupancy());
  Matrix<BaseFloat> mean_accs_bf(fullgmm_acc.mean_accumulator());
  // One buffer serves all the components; each pass of the loop overwrites it.
  SpMatrix<BaseFloat> covar_accs_bf(gmm.Dim());
  BaseFloat obj = VecVec(occ_bf, gmm.gconsts());
  if ((flags & kGmmMeans) && mean_accs_bf.NumRows() > 0)
    obj += TraceMatMat(mean_accs_bf, gmm.means_invcovars(), kTrans);
  if (flags & kGmmVariances) {
    for (int32 i = 0; i < gmm.NumGauss(); i++) {
      covar_accs_bf.CopyFromSp(fullgmm_acc.covariance_accumulator()[i]);
      obj -= 0.5 * TraceSpSp(covar_accs_bf, gmm.inv_covars()[i]);
    }
  }
  return obj;
}

// `flags` may name fewer parameters than the statistics cover, but not more. Either output pointer
// may be null.
void MleFullGmmUpdate(const MleFullGmmOptions &config,
                      const AccumFullGmm &fullgmm_acc, GmmFlagsType flags,
                      FullGmm *gmm, BaseFloat *obj_change_out,
                      BaseFloat *count_out) {
  KALDI_ASSERT(gmm != NULL);
  if (flags & ~fullgmm_acc.Flags())
    KALDI_ERR << "Flags in argument do not match the active accumulators";
  if (gmm->NumGauss() != fullgmm_acc.NumGauss() ||
      gmm->Dim() != fullgmm_acc.Dim())
    KALDI_ERR << "MleFullGmmUpdate: a model of " << gmm->NumGauss() << "x"
              << gmm->Dim() << " and statistics of " << fullgmm_acc.NumGauss()
              << "x" << fullgmm_acc.Dim();
  if (gmm->NumGauss() == 0)
    KALDI_ERR << "MleFullGmmUpdate: the model has no components";
  // The old objective reads the constants, so they are refreshed first in case the parameters were
  // changed without them.
  gmm->ComputeGconsts();
  BaseFloat obj_old = MlObjective(*gmm, fullgmm_acc);

  // The normal form is re-estimated from whatever statistics there are;
  // `flags` chooses what goes back into the model.
  int32 num_gauss = gmm->NumGauss();
  double occ_sum = fullgmm_acc.occupancy().Sum();
  int32 tot_floored = 0, gauss_floored = 0;
  FullGmmNormal ngmm(*gmm);
  std::vector<int32> to_remove;
  for (int32 i = 0; i < num_gauss; i++) {
    double occ = fullgmm_acc.occupancy()(i);
    // Counts of 90 and 10 give weights 0.9 and 0.1. With no data at all the weights are taken as
    // equal, which avoids dividing by zero.
    double prob = (occ_sum > 0.0 ? occ / occ_sum : 1.0 / num_gauss);
    // Both comparisons are strict: with a minimum occupancy of 10, a count of exactly 10 is still
    // too little. For a minimum that is not negative this also ensures that `occ` is positive
    // before the divisions below.
    if (occ > static_cast<double>(config.min_gaussian_occupancy) &&
        prob > static_cast<double>(config.min_gaussian_weight)) {
      ngmm.weights_(i) = prob;
      // Saved before the row is overwritten, for the case where the means stay as they are in the
      // model.
      Vector<double> oldmean(ngmm.means_.Row(i));
      if (fullgmm_acc.Flags() & (kGmmMeans | kGmmVariances)) {
        Vector<double> mean(fullgmm_acc.mean_accumulator().Row(i));
        mean.Scale(1.0 / occ);
        ngmm.means_.CopyRowFromVec(mean, i);
      }
      if (fullgmm_acc.Flags() & kGmmVariances) {
        SpMatrix<double> covar(fullgmm_acc.covariance_accumulator()[i]);
        covar.Scale(1.0 / occ);
        // Second moment minus squared mean: a count of 4, a sum of 8 and a sum of squares of 20
        // give a mean of 2 and a variance of 5 - 4 = 1.
        covar.AddVec2(-1.0, ngmm.means_.Row(i));
        // Variances about the old mean when the means are not updated.
        if (!(flags & kGmmMeans)) {
          // Adds the squared shift between the two means. Continuing that example with an old mean
          // of 1, the shift is -1 and the variance becomes 1 + 1 = 2, the average squared distance
          // of the data from 1.
          oldmean.AddVec(-1.0, ngmm.means_.Row(i));
          covar.AddVec2(1.0, oldmean);
        }
        // The floor acts on eigenvalues and is the larger of an absolute value and one relative to
        // the largest eigenvalue. With a largest eigenvalue of 50, a maximum condition of 1000 and
        // a variance floor of 0.001, it is max(0.001, 0.05) = 0.05, which bounds the condition
        // number at 1000.
        BaseFloat floor = std::max(static_cast<double>(config.variance_floor),
                                   covar.MaxAbsEig() / config.max_condition);
        int32 floored = covar.ApplyFloor(floor);
        if (floored) {
          tot_floored += floored;
          gauss_floored++;
        }
        ngmm.vars_[i].CopyFromSp(covar);
      }
    } else {  // too little data
      // At most num_gauss - 1 components are listed, so the model never ends up empty. If all of 3
      // components lack data, 0 and 1 are removed and 2 stays; the choice follows index order, not
      // the counts.
      if (config.remove_low_count_gaussians &&
          static_cast<int32>(to_remove.size()) < num_gauss - 1) {
        KALDI_WARN << "Too little data - removing Gaussian (weight "
                   << std::fixed << prob << ", occupation count " << std::fixed
                   << occ << ", vector size " << gmm->Dim() << ")";
        to_remove.push_back(i);
      } else {
        KALDI_WARN << "Gaussian has too little data but not removing it because"
                   << (config.remove_low_count_gaussians
                           ? " it is the last Gaussian: i = "
                           : " remove-low-count-gaussians == false: i = ")
                   << i << ", occ = " << occ << ", weight = " << prob;
        // A component kept despite too little data retains its old mean and covariance. Its weight
        // is raised to the minimum, so that a positive minimum keeps the log of the weight finite.
        ngmm.weights_(i) =
            std::max(prob, static_cast<double>(config.min_gaussian_weight));
      }
    }
  }
  // Only the parameters named by `flags` are copied back, so means computed above just to centre
  // the covariances do not reach the model unless asked for.
  ngmm.CopyToFullGmm(gmm, flags);
  gmm->ComputeGconsts();
  // Measured before any removal, because MlObjective raises an error if the component counts
  // differ. The reported change therefore leaves out the effect of removing Gaussians.
  BaseFloat obj_new = MlObjective(*gmm, fullgmm_acc);
  if (obj_change_out) *obj_change_out = obj_new - obj_old;
  if (count_out) *count_out = occ_sum;
  if (!to_remove.empty()) {
    // Removal waits until after the loop, so the indices collected there still refer to the right
    // components. The second argument renormalises the remaining weights, which changes the
    // constants, hence the further ComputeGconsts.
    gmm->RemoveComponents(to_remove, true);
    gmm->ComputeGconsts();
  }
  if (tot_floored > 0)
    KALDI_WARN << tot_floored << " variances floored in " << gauss_floored
               << " Gaussians.";
}

}  // namespace kaldi
