/*
 * Turns alignments or posteriors plus in-memory features into fMLLR, LDA, MLLT and CMVN
 * statistics, and applies linear or affine transforms to features. The LDA and MLLT accumulators
 * first go through AlignmentToPdfPosterior, while the fMLLR ones take posteriors the caller has
 * prepared. The accumulators test ids and dimensions in a pass of their own, then walk the frames,
 * pairing posterior frame t with feature row t. ComputeFmllrTransform is meant to run after the
 * fMLLR accumulation, on the same accumulator object. Matrix results are built in locals and
 * swapped into the output at the end.
 */
#include "transform/transform-procedures.h"

#include <string>
#include <utility>
#include <vector>

#include "transform/cmvn.h"

namespace kaldi {

namespace {

// Checks that a posterior of `frames` frames fits feats and that its ids are
// below num_ids.
void CheckPosterior(const Posterior &post, int32 num_rows, int32 num_ids,
                    const char *what, const char *id_name) {
  // The posterior may be shorter than the features but not longer, because callers read feature
  // row t for posterior frame t: 98 frames against 100 rows pass, 101 do not.
  if (post.size() > static_cast<size_t>(num_rows))
    KALDI_ERR << what << ": " << post.size() << " frames of posteriors for "
              << num_rows << " frames of features";
  for (size_t t = 0; t < post.size(); t++)
    for (size_t j = 0; j < post[t].size(); j++)
      if (post[t][j].first < 0 || post[t][j].first >= num_ids)
        KALDI_ERR << what << ": " << id_name << " " << post[t][j].first
                  << " (frame " << t << ") out of range [0, " << num_ids << ")";
}

// A model without pdfs passes, since it holds no Gaussian whose dimension could disagree with the
// features.
void CheckModelDim(const AmDiagGmm &am_gmm, int32 dim, const char *what) {
  if (am_gmm.NumPdfs() > 0 && am_gmm.Dim() != dim)
    KALDI_ERR << what << ": a model of dimension " << am_gmm.Dim()
              << " for features of dimension " << dim;
}

}  // namespace

void AlignmentToPdfPosterior(const TransitionModel &trans_model,
                             const std::vector<int32> &ali,
                             const ConstIntegerSet<int32> &silence_set,
                             BaseFloat silence_scale, bool distributed,
                             Posterior *pdf_post) {
  Posterior post;
  AlignmentToPosterior(ali, &post);
  // Silence is recognized through the transition ids, which lead to the phone, so the weighting
  // has to happen before or while they become pdf ids. A pdf id alone may be shared between
  // phones.
  WeightSilencePostToPdfs(trans_model, silence_set, silence_scale, distributed,
                          &post, pdf_post);
}

void FmllrAccumulateFromPdfPosterior(const Posterior &pdf_post,
                                     const AmDiagGmm &posterior_am_gmm,
                                     const AmDiagGmm &accumulation_am_gmm,
                                     const MatrixBase<BaseFloat> &feats,
                                     BaseFloat rand_prune, bool two_models,
                                     FmllrDiagGmmAccs *accs) {
  const char *what = "fMLLR accumulation";
  int32 num_pdfs = accumulation_am_gmm.NumPdfs();
  // With two models each pdf id is looked up in both, so the smaller model sets the limit: with
  // 3000 and 2800 pdfs, ids must stay below 2800. With one model posterior_am_gmm is not
  // consulted.
  if (two_models && posterior_am_gmm.NumPdfs() < num_pdfs)
    num_pdfs = posterior_am_gmm.NumPdfs();
  CheckPosterior(pdf_post, feats.NumRows(), num_pdfs, what, "pdf id");
  // Without frames nothing is accumulated, so the dimension checks are skipped and no commit is
  // needed.
  if (pdf_post.empty()) return;
  if (feats.NumCols() != accs->Dim())
    KALDI_ERR << what << ": features of dimension " << feats.NumCols()
              << " for statistics of dimension " << accs->Dim();
  CheckModelDim(accumulation_am_gmm, feats.NumCols(), what);
  if (two_models) CheckModelDim(posterior_am_gmm, feats.NumCols(), what);
  // Written as a negated comparison so that NaN is rejected as well, since NaN >= 0.0 is false.
  if (!(rand_prune >= 0.0))
    KALDI_ERR << what << ": rand_prune must be >= 0; got " << rand_prune;
  // With one model AccumulateForGmm works out the Gaussian posteriors itself from the pdf's
  // weight. rand_prune has no effect on this branch.
  if (!two_models) {
    for (size_t t = 0; t < pdf_post.size(); t++) {
      SubVector<BaseFloat> frame(feats, t);
      for (size_t j = 0; j < pdf_post[t].size(); j++)
        accs->AccumulateForGmm(accumulation_am_gmm.GetPdf(pdf_post[t][j].first),
                               frame, pdf_post[t][j].second);
    }
    // The accumulator gathers the entries of one frame before folding them into its totals.
    // Without this call the last frame would be left out.
    accs->CommitSingleFrameStats();
    return;
  }
  // Gaussian posteriors under the first model, for every frame before
  // anything is accumulated.
  GaussPost gpost(pdf_post.size());
  for (size_t t = 0; t < pdf_post.size(); t++) {
    SubVector<BaseFloat> frame(feats, t);
    gpost[t].reserve(pdf_post[t].size());
    for (size_t j = 0; j < pdf_post[t].size(); j++) {
      int32 pdf = pdf_post[t][j].first;
      BaseFloat weight = pdf_post[t][j].second;
      const DiagGmm &gmm = posterior_am_gmm.GetPdf(pdf);
      Vector<BaseFloat> posteriors;
      gmm.ComponentPosteriors(frame, &posteriors);
      // The weight goes in before the pruning, so rand_prune is compared with the weighted
      // posterior and not with the raw one.
      posteriors.Scale(weight);
      if (rand_prune > 0.0)
        for (int32 g = 0; g < posteriors.Dim(); g++)
          posteriors(g) = RandPrune(posteriors(g), rand_prune);
      // A vector that is zero to within 1e-6 is dropped before the Gaussian counts are compared,
      // so a mismatch between the models is reported just for pdfs that would contribute.
      if (!posteriors.IsZero(1.0e-06)) {
        if (posteriors.Dim() != accumulation_am_gmm.GetPdf(pdf).NumGauss())
          KALDI_ERR << what << ": pdf " << pdf << " has " << posteriors.Dim()
                    << " Gaussians in one model and "
                    << accumulation_am_gmm.GetPdf(pdf).NumGauss()
                    << " in the other";
        gpost[t].push_back(std::make_pair(pdf, Vector<BaseFloat>()));
        // Swapping hands the data over without a copy. The local vector is empty afterwards, so
        // its dimension must be read before this point.
        gpost[t].back().second.Swap(&posteriors);
      }
    }
  }
  for (size_t t = 0; t < gpost.size(); t++) {
    SubVector<BaseFloat> frame(feats, t);
    for (size_t j = 0; j < gpost[t].size(); j++)
      accs->AccumulateFromPosteriors(
          accumulation_am_gmm.GetPdf(gpost[t][j].first), frame,
          gpost[t][j].second);
  }
  accs->CommitSingleFrameStats();
}

void FmllrAccumulateFromGaussPost(const GaussPost &gpost,
                                  const AmDiagGmm &am_gmm,
                                  const MatrixBase<BaseFloat> &feats,
                                  FmllrDiagGmmAccs *accs) {
  const char *what = "fMLLR accumulation from Gaussian posteriors";
  if (gpost.size() > static_cast<size_t>(feats.NumRows()))
    KALDI_ERR << what << ": " << gpost.size() << " frames of posteriors for "
              << feats.NumRows() << " frames of features";
  // This is a separate pass over all entries: if checking and accumulating shared a loop, a bad id
  // in frame 50 would be found after frames 0 to 49 had been added.
  for (size_t t = 0; t < gpost.size(); t++) {
    for (size_t j = 0; j < gpost[t].size(); j++) {
      int32 pdf = gpost[t][j].first;
      if (pdf < 0 || pdf >= am_gmm.NumPdfs())
        KALDI_ERR << what << ": pdf id " << pdf << " (frame " << t
                  << ") out of range [0, " << am_gmm.NumPdfs() << ")";
      // The posteriors are matched to Gaussians by position, so the vector needs exactly one
      // element for each Gaussian of the pdf.
      if (gpost[t][j].second.Dim() != am_gmm.GetPdf(pdf).NumGauss())
        KALDI_ERR << what << ": " << gpost[t][j].second.Dim()
                  << " posteriors (frame " << t << ") for pdf " << pdf << " of "
                  << am_gmm.GetPdf(pdf).NumGauss() << " Gaussians";
    }
  }
  if (gpost.empty()) return;
  if (feats.NumCols() != accs->Dim())
    KALDI_ERR << what << ": features of dimension " << feats.NumCols()
              << " for statistics of dimension " << accs->Dim();
  CheckModelDim(am_gmm, feats.NumCols(), what);
  for (size_t t = 0; t < gpost.size(); t++) {
    SubVector<BaseFloat> frame(feats, t);
    for (size_t j = 0; j < gpost[t].size(); j++)
      accs->AccumulateFromPosteriors(am_gmm.GetPdf(gpost[t][j].first), frame,
                                     gpost[t][j].second);
  }
  accs->CommitSingleFrameStats();
}

void ComputeFmllrTransform(int32 dim, const FmllrOptions &opts,
                           FmllrDiagGmmAccs *accs, Matrix<BaseFloat> *xform,
                           BaseFloat *objf_impr, BaseFloat *count) {
  if (dim < 0) KALDI_ERR << "ComputeFmllrTransform: negative dimension " << dim;
  // The matrix holds a square linear part followed by one offset column, so dim 39 gives 39x40.
  // SetUnit makes the linear part the identity and the offset zero, which is the transform that
  // changes nothing.
  Matrix<BaseFloat> unit(dim, dim + 1);
  unit.SetUnit();
  // Update starts from the matrix it is given and works in place, so if it leaves the matrix alone
  // the caller receives the unit transform.
  accs->Update(opts, &unit, objf_impr, count);
  xform->Swap(&unit);
}

void AccLdaFromAlignment(const TransitionModel &trans_model,
                         const std::vector<int32> &ali,
                         const MatrixBase<BaseFloat> &feats,
                         const ConstIntegerSet<int32> &silence_set,
                         BaseFloat rand_prune, BaseFloat silence_weight,
                         LdaEstimate *lda) {
  const char *what = "acc_lda";
  if (!(rand_prune >= 0.0))
    KALDI_ERR << what << ": rand_prune must be >= 0; got " << rand_prune;
  Posterior pdf_post;
  AlignmentToPdfPosterior(trans_model, ali, silence_set, silence_weight, false,
                          &pdf_post);
  // A length mismatch is tolerated here, unlike in GmmAccMlltFromAlignment: 100 aligned frames
  // with 98 feature rows use the first 98.
  int32 num_frames = std::min<int32>(feats.NumRows(), pdf_post.size());
  // Only the frames both have take part; their ids and the dimension are
  // checked first.
  Posterior used(pdf_post.begin(), pdf_post.begin() + num_frames);
  // The frame count cannot fail after the cut above. This call is made for the id range, which is
  // bounded by the number of LDA classes and not by a model.
  CheckPosterior(used, feats.NumRows(), lda->NumClasses(), what, "pdf id");
  if (num_frames > 0 && feats.NumCols() != lda->Dim())
    KALDI_ERR << what << ": features of dimension " << feats.NumCols()
              << " for statistics of dimension " << lda->Dim();
  for (int32 t = 0; t < num_frames; t++) {
    SubVector<BaseFloat> frame(feats, t);
    for (size_t j = 0; j < used[t].size(); j++) {
      BaseFloat weight = used[t][j].second;
      if (weight == 0.0) continue;
      // Pruning keeps the expected weight: 0.2 with rand_prune 0.5 becomes 0.5 with probability
      // 0.4 and otherwise 0. The second zero test skips the entries that were pruned away.
      weight = RandPrune(weight, rand_prune);
      if (weight != 0.0) lda->Accumulate(frame, used[t][j].first, weight);
    }
  }
}

void GmmAccMlltFromAlignment(const AmDiagGmm &am_gmm,
                             const TransitionModel &trans_model,
                             const std::vector<int32> &ali,
                             const MatrixBase<BaseFloat> &feats,
                             const ConstIntegerSet<int32> &silence_set,
                             BaseFloat silence_weight, MlltAccs *mllt,
                             BaseFloat *tot_like, BaseFloat *tot_count) {
  const char *what = "gmm_acc_mllt";
  Posterior pdf_post;
  AlignmentToPdfPosterior(trans_model, ali, silence_set, silence_weight, false,
                          &pdf_post);
  CheckPosterior(pdf_post, feats.NumRows(), am_gmm.NumPdfs(), what, "pdf id");
  BaseFloat like = 0.0, count = 0.0;
  if (!pdf_post.empty()) {
    if (feats.NumCols() != mllt->Dim())
      KALDI_ERR << what << ": features of dimension " << feats.NumCols()
                << " for statistics of dimension " << mllt->Dim();
    CheckModelDim(am_gmm, feats.NumCols(), what);
  }
  for (size_t t = 0; t < pdf_post.size(); t++) {
    SubVector<BaseFloat> frame(feats, t);
    for (size_t j = 0; j < pdf_post[t].size(); j++) {
      BaseFloat weight = pdf_post[t][j].second;
      // AccumulateFromGmm uses the weight for the statistics but returns the unweighted
      // log-likelihood of the frame, so the weight is applied again for the total.
      like += weight * mllt->AccumulateFromGmm(
                           am_gmm.GetPdf(pdf_post[t][j].first), frame, weight);
      count += weight;
    }
  }
  // The totals are assigned, not added to, so a caller that wants a sum over utterances must add
  // them up itself. Either pointer may be null.
  if (tot_like) *tot_like = like;
  if (tot_count) *tot_count = count;
}

void ApplyTransformToFeatures(const MatrixBase<BaseFloat> &feats,
                              const MatrixBase<BaseFloat> &trans,
                              Matrix<BaseFloat> *out) {
  int32 dim = feats.NumCols(), rows = trans.NumRows(), cols = trans.NumCols();
  // For 13-dimensional features a width of 13 is a linear transform and 14 an affine one. A width
  // of 15 is an error too, but gets the extra hint.
  if (cols != dim && cols != dim + 1) {
    std::string hint =
        cols == dim + 2
            ? " [perhaps the transform was created by compose-transforms, "
              "and you forgot the --b-is-affine option?]"
            : "";
    KALDI_ERR << "Transform matrix has bad dimension " << rows << "x" << cols
              << " versus feat dim " << dim << hint;
  }
  // No frames (or no output rows) give the empty matrix: a matrix with rows
  // but no columns, or columns but no rows, does not exist.
  Matrix<BaseFloat> result;
  if (feats.NumRows() > 0 && rows > 0) {
    result.Resize(feats.NumRows(), rows, kUndefined);
    // Without feature columns the product has no terms, so the rows start at zero and can receive
    // just the offset. The memory was left uninitialized by kUndefined and must be filled on both
    // branches.
    if (dim == 0) {
      result.SetZero();
    } else {
      // This view leaves out the offset column. Frames are stored as rows, hence the transposed
      // linear part in the product.
      SubMatrix<BaseFloat> linear(trans, 0, rows, 0, dim);
      result.AddMatMat(1.0, feats, kNoTrans, linear, kTrans, 0.0);
    }
    if (cols == dim + 1) {
      Vector<BaseFloat> offset(rows);
      offset.CopyColFromMat(trans, dim);
      result.AddVecToRows(1.0, offset);
    }
  }
  // The inputs are no longer needed here, so out may be the same matrix as feats or trans.
  out->Swap(&result);
}

void CalculateCmvnStats(const std::vector<std::string> &uttlist,
                        RandomAccessBaseFloatMatrixReader *feat_reader,
                        Matrix<double> *stats, int32 *num_done,
                        int32 *num_err) {
  Matrix<double> sums;
  int32 done = 0, err = 0;
  std::string first_utt;
  for (size_t i = 0; i < uttlist.size(); i++) {
    const std::string &utt = uttlist[i];
    if (!feat_reader->HasKey(utt)) {
      KALDI_WARN << "Did not find features for utterance " << utt;
      err++;
      continue;
    }
    const Matrix<BaseFloat> &feats = feat_reader->Value(utt);
    // The first utterance found, not the first listed, fixes the dimension. The statistics have
    // one column more than the features, for the frame count, so 13-dimensional features give 14
    // columns and the comparison below subtracts one.
    if (done == 0) {
      InitCmvnStats(feats.NumCols(), &sums);
      first_utt = utt;
    } else if (feats.NumCols() != sums.NumCols() - 1) {
      KALDI_ERR << "Features of utterance " << utt << " have dimension "
                << feats.NumCols() << ", but those of " << first_utt
                << " (the first found) have dimension " << (sums.NumCols() - 1);
    }
    // The null weights make each frame count fully.
    AccCmvnStats(feats, NULL, &sums);
    done++;
  }
  // The outputs are written after the loop, so a dimension error leaves the caller's values as
  // they were.
  stats->Swap(&sums);
  *num_done = done;
  *num_err = err;
}

}  // namespace kaldi
