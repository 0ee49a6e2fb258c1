#include "gmm/am-diag-gmm-utils.h"

#include <algorithm>

namespace kaldi {

void BoostSilence(const TransitionModel &trans_model,
                  const std::vector<int32> &silence_phones, BaseFloat boost,
                  AmDiagGmm *am_gmm) {
  KALDI_ASSERT(am_gmm != NULL);
  std::vector<int32> pdfs;
  // The answer (whether the pdfs are the silence phones' own) does not
  // matter here: shared pdfs are boosted too.
  GetPdfsForPhones(trans_model, silence_phones, &pdfs);
  for (int32 pdf : pdfs)
    if (pdf < 0 || pdf >= am_gmm->NumPdfs())
      KALDI_ERR << "BoostSilence: pdf " << pdf
                << " of the transition model is not in the acoustic model ("
                << am_gmm->NumPdfs() << " pdfs)";
  for (int32 pdf : pdfs) {
    DiagGmm &gmm = am_gmm->GetPdf(pdf);
    Vector<BaseFloat> weights(gmm.weights());
    weights.Scale(boost);
    gmm.SetWeights(weights);
    gmm.ComputeGconsts();
  }
}

BaseFloat AccumulateFromAlignment(const AmDiagGmm &am_gmm,
                                  const TransitionModel &trans_model,
                                  const std::vector<int32> &alignment,
                                  const MatrixBase<BaseFloat> &feats,
                                  AccumAmDiagGmm *accs) {
  KALDI_ASSERT(accs != NULL);
  if (static_cast<int32>(alignment.size()) > feats.NumRows())
    KALDI_ERR << "Alignment of " << alignment.size() << " frames for "
              << feats.NumRows() << " feature rows";
  BaseFloat tot_like = 0.0;
  for (size_t t = 0; t < alignment.size(); t++) {
    int32 tid = alignment[t];
    if (tid < 1 || tid > trans_model.NumTransitionIds())
      KALDI_ERR << "Alignment frame " << t << ": transition-id " << tid
                << " out of range (1 to " << trans_model.NumTransitionIds()
                << ")";
    int32 pdf = trans_model.TransitionIdToPdf(tid);
    tot_like += accs->AccumulateForGmm(am_gmm, feats.Row(t), pdf, 1.0);
  }
  return tot_like;
}

void ComputeGmmLogLikes(const AmDiagGmm &am_gmm,
                        const MatrixBase<BaseFloat> &feats,
                        Matrix<BaseFloat> *loglikes) {
  KALDI_ASSERT(loglikes != NULL);
  int32 num_frames = feats.NumRows(), num_pdfs = am_gmm.NumPdfs(),
        dim = am_gmm.Dim();
  // A matrix without rows has no columns either.
  if (num_frames == 0 || num_pdfs == 0) {
    loglikes->Resize(0, 0);
    return;
  }
  loglikes->Resize(num_frames, num_pdfs);
  if (feats.NumCols() != dim)
    KALDI_ERR << "ComputeGmmLogLikes: features of dimension " << feats.NumCols()
              << ", model of dimension " << dim;
  // Every component of every pdf side by side, so that each block of
  // frames takes two matrix products.
  int32 num_gauss = am_gmm.NumGauss();
  Matrix<BaseFloat> means_invvars(num_gauss, dim), inv_vars(num_gauss, dim);
  Vector<BaseFloat> gconsts(num_gauss);
  std::vector<int32> offsets(num_pdfs + 1, 0);
  for (int32 p = 0; p < num_pdfs; p++) {
    const DiagGmm &gmm = am_gmm.GetPdf(p);
    int32 n = gmm.NumGauss(), o = offsets[p];
    if (n > 0) {
      means_invvars.RowRange(o, n).CopyFromMat(gmm.means_invvars());
      inv_vars.RowRange(o, n).CopyFromMat(gmm.inv_vars());
      gconsts.Range(o, n).CopyFromVec(gmm.gconsts());
    }
    offsets[p + 1] = o + n;
  }
  const int32 block = 512;
  Matrix<BaseFloat> comp(std::min(block, num_frames), num_gauss, kUndefined);
  Matrix<BaseFloat> sq(std::min(block, num_frames), dim, kUndefined);
  for (int32 start = 0; start < num_frames; start += block) {
    int32 n = std::min(block, num_frames - start);
    SubMatrix<BaseFloat> x(feats, start, n, 0, dim);
    SubMatrix<BaseFloat> c(comp, 0, n, 0, num_gauss), x2(sq, 0, n, 0, dim);
    x2.CopyFromMat(x);
    x2.MulElements(x);
    c.CopyRowsFromVec(gconsts);
    c.AddMatMat(1.0, x, kNoTrans, means_invvars, kTrans, 1.0);
    c.AddMatMat(-0.5, x2, kNoTrans, inv_vars, kTrans, 1.0);
    for (int32 t = 0; t < n; t++) {
      SubVector<BaseFloat> row(c, t);
      for (int32 p = 0; p < num_pdfs; p++) {
        BaseFloat log_sum =
            row.Range(offsets[p], offsets[p + 1] - offsets[p]).LogSumExp();
        if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
          KALDI_ERR << "Invalid answer (overflow or invalid variances/"
                    << "features?)";
        (*loglikes)(start + t, p) = log_sum;
      }
    }
  }
}

void PdfPostToGpost(const AmDiagGmm &am_gmm, const Posterior &pdf_post,
                    const MatrixBase<BaseFloat> &feats, BaseFloat rand_prune,
                    GaussPost *gpost, BaseFloat *tot_like,
                    BaseFloat *tot_weight) {
  KALDI_ASSERT(gpost != NULL);
  if (static_cast<int32>(pdf_post.size()) > feats.NumRows())
    KALDI_ERR << "Posterior of " << pdf_post.size() << " frames for "
              << feats.NumRows() << " feature rows";
  for (size_t i = 0; i < pdf_post.size(); i++)
    for (const auto &p : pdf_post[i])
      if (p.first < 0 || p.first >= am_gmm.NumPdfs())
        KALDI_ERR << "Posterior frame " << i << ": pdf " << p.first
                  << " out of range (the model has " << am_gmm.NumPdfs() << ")";
  GaussPost ans(pdf_post.size());
  BaseFloat like_sum = 0.0, weight_sum = 0.0;
  for (size_t i = 0; i < pdf_post.size(); i++) {
    ans[i].reserve(pdf_post[i].size());
    for (const auto &p : pdf_post[i]) {
      int32 pdf = p.first;
      BaseFloat weight = p.second;
      Vector<BaseFloat> post;
      BaseFloat like =
          am_gmm.GetPdf(pdf).ComponentPosteriors(feats.Row(i), &post);
      post.Scale(weight);
      if (rand_prune > 0.0)
        for (int32 k = 0; k < post.Dim(); k++)
          post(k) = RandPrune(post(k), rand_prune);
      if (!post.IsZero()) ans[i].push_back(std::make_pair(pdf, post));
      like_sum += like * weight;
      weight_sum += weight;
    }
  }
  gpost->swap(ans);
  if (tot_like) *tot_like = like_sum;
  if (tot_weight) *tot_weight = weight_sum;
}

}  // namespace kaldi
