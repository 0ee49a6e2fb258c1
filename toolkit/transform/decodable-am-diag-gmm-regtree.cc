/*
 * Scores frames against a diagonal-covariance GMM model adapted by regression-tree transforms. The
 * fMLLR class transforms the features, once per frame for each transform, and adds the
 * log-determinant of the transform used; the MLLR class transforms the means, once per pdf at its
 * first use, and leaves the features alone. In both, LogLikelihood maps a transition-id to a pdf
 * and scales the result of LogLikelihoodZeroBased, which caches its unscaled value per pdf for the
 * latest frame asked. Asking for all pdfs of one frame before moving on makes best use of these
 * caches.
 */
#include "transform/decodable-am-diag-gmm-regtree.h"

#include <vector>

namespace kaldi {

namespace {

// Transition-ids count from 1, so 0 is refused here before it can reach TransitionIdToPdf.
void CheckTid(const TransitionModel &tm, int32 tid) {
  if (tid < 1 || tid > tm.NumTransitionIds())
    KALDI_ERR << "Decodable: transition-id " << tid << " out of range (1 to "
              << tm.NumTransitionIds() << ")";
}

// A feature matrix without rows has no meaningful column count, so an empty utterance passes. The
// tree must fit the model and agree with the transforms on the number of base classes, because the
// scoring code goes from Gaussian to base class to transform without further checks.
void CheckShapes(const AmDiagGmm &am, const Matrix<BaseFloat> &feats,
                 const RegressionTree &regtree, int32 num_mapped) {
  if (feats.NumRows() > 0 && feats.NumCols() != am.Dim())
    KALDI_ERR << "Dim mismatch: data dim = " << feats.NumCols()
              << " vs. model dim = " << am.Dim();
  if (!regtree.FitsModel(am))
    KALDI_ERR << "Decodable: the regression tree was not built for this model";
  if (num_mapped != regtree.NumBaseclasses())
    KALDI_ERR << "Decodable: transforms map " << num_mapped
              << " base classes, the tree has " << regtree.NumBaseclasses();
}

}  // namespace

DecodableAmDiagGmmRegtreeFmllr::DecodableAmDiagGmmRegtreeFmllr(
    const AmDiagGmm &am, const TransitionModel &tm,
    const Matrix<BaseFloat> &feats, const RegtreeFmllrDiagGmm &fmllr_xform,
    const RegressionTree &regtree, BaseFloat scale, BaseFloat log_sum_exp_prune)
    : DecodableAmDiagGmmUnmapped(am, feats, log_sum_exp_prune),
      trans_model_(tm),
      fmllr_xform_(fmllr_xform),
      regtree_(regtree),
      scale_(scale),
      xformed_frame_(-1) {
  CheckShapes(am, feats, regtree, fmllr_xform.NumBaseClasses());
  int32 n = fmllr_xform.NumRegClasses();
  if (n < 0) KALDI_ERR << "Decodable: the fMLLR transforms are not set";
  if (n > 0 && fmllr_xform.Dim() != am.Dim())
    KALDI_ERR << "Decodable: transforms of dimension " << fmllr_xform.Dim()
              << " for a model of dimension " << am.Dim();
  // -1 means that a base class has no transform. Anything else must be a valid index, since it
  // later selects entries of logdets_ and xformed_ directly.
  for (int32 b = 0; b < fmllr_xform.NumBaseClasses(); b++) {
    int32 x = fmllr_xform.Base2RegClass(b);
    if (x < -1 || x >= n)
      KALDI_ERR << "Decodable: base class " << b << " maps to transform " << x
                << " of " << n;
  }
  logdets_.Resize(n);
  // Only the square part A of W = [A b] changes volume; the offset column b does not enter the
  // determinant. These values depend on the transforms alone, so they are computed once here.
  for (int32 x = 0; x < n; x++)
    logdets_(x) =
        SubMatrix<BaseFloat>(fmllr_xform.Xform(x), 0, am.Dim(), 0, am.Dim())
            .LogDet();
  // The extra slot n holds the untransformed frame, so Gaussians without a transform can be scored
  // by the same code.
  xformed_.resize(n + 1);
  xformed_squared_.resize(n + 1);
  pdf_xform_.resize(am.NumPdfs());
  for (int32 p = 0; p < am.NumPdfs(); p++) {
    // -3 means no Gaussian seen yet and -2 means that the Gaussians differ. Transforms 0, 0, 1
    // take common from -3 to 0, 0 and then -2, where it stays because no transform index equals
    // -2. If all are -1, the result is -1: the whole pdf uses the plain features.
    int32 common = -3;
    for (int32 g = 0; g < am.NumGaussInPdf(p); g++) {
      int32 x = fmllr_xform.Base2RegClass(regtree.Gauss2BaseclassId(p, g));
      common = (common == -3 || common == x) ? x : -2;
    }
    pdf_xform_[p] = (common == -3 ? -1 : common);
  }
}

BaseFloat DecodableAmDiagGmmRegtreeFmllr::LogLikelihood(int32 frame,
                                                        int32 tid) {
  CheckTid(trans_model_, tid);
  return scale_ *
         LogLikelihoodZeroBased(frame, trans_model_.TransitionIdToPdf(tid));
}

// Returns the unscaled log-likelihood of a pdf, taking the frame's transformed features from
// xformed_ and refreshing them only when the frame changes.
BaseFloat DecodableAmDiagGmmRegtreeFmllr::LogLikelihoodZeroBased(int32 frame,
                                                                 int32 state) {
  CheckFrame(frame);
  if (state < 0 || state >= acoustic_model_.NumPdfs())
    KALDI_ERR << "Decodable: pdf " << state << " out of range (the model has "
              << acoustic_model_.NumPdfs() << ")";
  // An entry counts only if it was stored for this very frame, so moving to another frame
  // invalidates the cache without clearing it.
  if (log_like_cache_[state].hit_time == frame)
    return log_like_cache_[state].log_like;
  const DiagGmm &pdf = acoustic_model_.GetPdf(state);
  if (!pdf.valid_gconsts())
    KALDI_ERR << "State " << state << ": Must call ComputeGconsts() "
              << "before computing likelihood.";
  int32 n = fmllr_xform_.NumRegClasses(), dim = feature_matrix_.NumCols();
  // All transforms are applied at once and shared by the pdfs scored on this frame. With one
  // feature, W = [2 1] and x = 3, the extended vector (3, 1) gives 7, and 49 goes into the
  // squares.
  if (frame != xformed_frame_) {
    SubVector<BaseFloat> data(feature_matrix_, frame);
    Vector<BaseFloat> extended(dim + 1);
    extended.Range(0, dim).CopyFromVec(data);
    extended(dim) = 1.0;
    for (int32 x = 0; x <= n; x++) {
      xformed_[x].Resize(dim, kUndefined);
      if (x < n)
        xformed_[x].AddMatVec(1.0, fmllr_xform_.Xform(x), kNoTrans, extended,
                              0.0);
      else
        xformed_[x].CopyFromVec(data);
      xformed_squared_[x] = xformed_[x];
      xformed_squared_[x].ApplyPow(2.0);
    }
    // Set only after every slot is filled, so a failure on the way does not mark half-updated
    // slots as current.
    xformed_frame_ = frame;
  }
  // A copy of the constants, to which the linear and quadratic terms of each Gaussian are added.
  Vector<BaseFloat> loglikes(pdf.gconsts());
  int32 common = pdf_xform_[state];
  if (common != -2) {
    // One transform for the whole pdf: two matrix-vector products.
    int32 slot = (common < 0 ? n : common);
    loglikes.AddMatVec(1.0, pdf.means_invvars(), kNoTrans, xformed_[slot], 1.0);
    loglikes.AddMatVec(-0.5, pdf.inv_vars(), kNoTrans, xformed_squared_[slot],
                       1.0);
    // The log-determinant makes the score a density of the original features; without it, scores
    // under different transforms could not be compared.
    if (common >= 0) loglikes.Add(logdets_(common));
  } else
    for (int32 g = 0; g < pdf.NumGauss(); g++) {
      // Gaussians of this pdf fall under different transforms, so each one picks its own slot and
      // its own log-determinant.
      int32 x =
          fmllr_xform_.Base2RegClass(regtree_.Gauss2BaseclassId(state, g));
      int32 slot = (x < 0 ? n : x);
      loglikes(g) +=
          VecVec(pdf.means_invvars().Row(g), xformed_[slot]) -
          0.5 * VecVec(pdf.inv_vars().Row(g), xformed_squared_[slot]);
      if (x >= 0) loglikes(g) += logdets_(x);
    }
  BaseFloat log_sum = loglikes.LogSumExp(log_sum_exp_prune_);
  // Checked before the cache is written, so an invalid score is never returned by a later lookup.
  if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  log_like_cache_[state].log_like = log_sum;
  log_like_cache_[state].hit_time = frame;
  return log_sum;
}

// No means are transformed here; is_cached_ starts all false and CachePdf does the work for the
// pdfs that are really asked for.
DecodableAmDiagGmmRegtreeMllr::DecodableAmDiagGmmRegtreeMllr(
    const AmDiagGmm &am, const TransitionModel &tm,
    const Matrix<BaseFloat> &feats, const RegtreeMllrDiagGmm &mllr_xform,
    const RegressionTree &regtree, BaseFloat scale, BaseFloat log_sum_exp_prune)
    : DecodableAmDiagGmmUnmapped(am, feats, log_sum_exp_prune),
      trans_model_(tm),
      mllr_xform_(mllr_xform),
      regtree_(regtree),
      scale_(scale),
      xformed_mean_invvars_(am.NumPdfs()),
      xformed_gconsts_(am.NumPdfs()),
      is_cached_(am.NumPdfs(), false),
      squared_frame_(-1) {
  CheckShapes(am, feats, regtree, mllr_xform.NumBaseClasses());
  if (mllr_xform.NumRegClasses() > 0 && mllr_xform.Dim() != am.Dim())
    KALDI_ERR << "Decodable: transforms of dimension " << mllr_xform.Dim()
              << " for a model of dimension " << am.Dim();
}

// Stores what scoring needs from the adapted means: the constant of each Gaussian and its means
// times inverse variances. For one dimension, weight 1, inverse variance 1 and adapted mean 2, the
// constant is 0 - 0.919 - 2 = -2.919; a frame of value 2 then adds 4 - 2, giving -0.919. Entries
// are not refreshed afterwards, so the transforms must not change while this object is in use.
void DecodableAmDiagGmmRegtreeMllr::CachePdf(int32 pdf_index) {
  const DiagGmm &pdf = acoustic_model_.GetPdf(pdf_index);
  int32 num_gauss = pdf.NumGauss(), dim = pdf.Dim();
  Matrix<BaseFloat> means(num_gauss, dim);
  mllr_xform_.GetTransformedMeans(regtree_, acoustic_model_, pdf_index, &means);
  Vector<BaseFloat> &gconsts = xformed_gconsts_[pdf_index];
  gconsts.Resize(num_gauss);
  for (int32 g = 0; g < num_gauss; g++) {
    // The constant is recomputed because it contains the squared mean, which the transform has
    // changed.
    double gc = Log(pdf.weights()(g)) - 0.5 * M_LOG_2PI * dim;
    for (int32 d = 0; d < dim; d++)
      gc += 0.5 * Log(pdf.inv_vars()(g, d)) -
            0.5 * means(g, d) * means(g, d) * pdf.inv_vars()(g, d);
    if (KALDI_ISNAN(gc))
      KALDI_ERR << "At component " << g << " of pdf " << pdf_index
                << ", not a number in gconst computation";
    gconsts(g) = gc;
  }
  // Must follow the loop above, which still needs the plain means.
  means.MulElements(pdf.inv_vars());
  xformed_mean_invvars_[pdf_index].Swap(&means);
  // Set last, so a pdf whose constants failed is not taken as ready.
  is_cached_[pdf_index] = true;
}

BaseFloat DecodableAmDiagGmmRegtreeMllr::LogLikelihood(int32 frame, int32 tid) {
  CheckTid(trans_model_, tid);
  return scale_ *
         LogLikelihoodZeroBased(frame, trans_model_.TransitionIdToPdf(tid));
}

BaseFloat DecodableAmDiagGmmRegtreeMllr::LogLikelihoodZeroBased(int32 frame,
                                                                int32 state) {
  CheckFrame(frame);
  if (state < 0 || state >= acoustic_model_.NumPdfs())
    KALDI_ERR << "Decodable: pdf " << state << " out of range (the model has "
              << acoustic_model_.NumPdfs() << ")";
  if (log_like_cache_[state].hit_time == frame)
    return log_like_cache_[state].log_like;
  if (!is_cached_[state]) CachePdf(state);
  SubVector<BaseFloat> data(feature_matrix_, frame);
  // The squared frame does not depend on the pdf, so it is computed once and shared by the pdfs
  // scored on this frame.
  if (frame != squared_frame_) {
    data_squared_ = data;
    data_squared_.ApplyPow(2.0);
    squared_frame_ = frame;
  }
  const DiagGmm &pdf = acoustic_model_.GetPdf(state);
  Vector<BaseFloat> loglikes(xformed_gconsts_[state]);
  loglikes.AddMatVec(1.0, xformed_mean_invvars_[state], kNoTrans, data, 1.0);
  // The inverse variances come from the model itself, as only the means are adapted; for the same
  // reason no log-determinant is added.
  loglikes.AddMatVec(-0.5, pdf.inv_vars(), kNoTrans, data_squared_, 1.0);
  BaseFloat log_sum = loglikes.LogSumExp(log_sum_exp_prune_);
  if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  log_like_cache_[state].log_like = log_sum;
  log_like_cache_[state].hit_time = frame;
  return log_sum;
}

}  // namespace kaldi
