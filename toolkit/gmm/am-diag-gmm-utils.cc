/*
 * Works on a whole set of diagonal-covariance GMMs: scales the weights of chosen pdfs, gathers
 * statistics along an alignment, fills a frames by pdfs log-likelihood matrix and spreads pdf
 * posteriors over Gaussians. The functions do not call one another and keep no state between
 * calls; the caller owns the model, accumulators and outputs. Pdf indices taken from the arguments
 * are compared with the model's size before they are used to reach a pdf.
 */
#include "gmm/am-diag-gmm-utils.h"

#include <algorithm>

#include "gmm/loglike-kernels.h"

namespace kaldi {

void BoostSilence(const TransitionModel &trans_model,
                  const std::vector<int32> &silence_phones, BaseFloat boost,
                  AmDiagGmm *am_gmm) {
  KALDI_ASSERT(am_gmm != NULL);
  std::vector<int32> pdfs;
  // The answer (whether the pdfs are the silence phones' own) does not
  // matter here: shared pdfs are boosted too.
  GetPdfsForPhones(trans_model, silence_phones, &pdfs);
  // This pass comes before the first weight change, so an out-of-range pdf raises an error with
  // the model still untouched.
  for (int32 pdf : pdfs)
    if (pdf < 0 || pdf >= am_gmm->NumPdfs())
      KALDI_ERR << "BoostSilence: pdf " << pdf
                << " of the transition model is not in the acoustic model ("
                << am_gmm->NumPdfs() << " pdfs)";
  // Each entry scales its pdf once, so a pdf listed twice would be boosted twice.
  for (int32 pdf : pdfs) {
    DiagGmm &gmm = am_gmm->GetPdf(pdf);
    Vector<BaseFloat> weights(gmm.weights());
    weights.Scale(boost);
    gmm.SetWeights(weights);
    // The constants include the log weights, so they are stale once the weights change. With boost
    // 1.5, weights 0.4 and 0.6 become 0.6 and 0.9, and the pdf's log-likelihood rises by log 1.5,
    // about 0.41, on every frame.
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
  // Every frame is checked before any is accumulated, so that a refused
  // alignment leaves the statistics as they were.
  std::vector<int32> pdfs(alignment.size());
  for (size_t t = 0; t < alignment.size(); t++) {
    int32 tid = alignment[t];
    // Transition-ids start at 1, and the range is tested before the id is used for the pdf lookup
    // below.
    if (tid < 1 || tid > trans_model.NumTransitionIds())
      KALDI_ERR << "Alignment frame " << t << ": transition-id " << tid
                << " out of range (1 to " << trans_model.NumTransitionIds()
                << ")";
    int32 pdf = trans_model.TransitionIdToPdf(tid);
    if (pdf >= am_gmm.NumPdfs() || pdf >= accs->NumAccs())
      KALDI_ERR << "Alignment frame " << t << ": pdf " << pdf
                << " of transition-id " << tid << ", but the model has "
                << am_gmm.NumPdfs() << " pdfs and the accumulator "
                << accs->NumAccs();
    const DiagGmm &gmm = am_gmm.GetPdf(pdf);
    const AccumDiagGmm &acc = accs->GetAcc(pdf);
    if (gmm.NumGauss() != acc.NumGauss() || gmm.Dim() != acc.Dim() ||
        gmm.Dim() != feats.NumCols())
      KALDI_ERR << "Alignment frame " << t << ": pdf " << pdf << " is "
                << gmm.NumGauss() << "x" << gmm.Dim() << ", its accumulator "
                << acc.NumGauss() << "x" << acc.Dim() << ", the features of "
                << "dimension " << feats.NumCols();
    pdfs[t] = pdf;
  }
  // The frames of each pdf together (in time order), so that their
  // posteriors and statistics take a few matrix products.
  const int32 num_frames = alignment.size(), num_pdfs = am_gmm.NumPdfs();
  // A counting sort by pdf: the frames of pdf p end up in order[starts[p]] up to, not including,
  // order[starts[p + 1]]. For pdfs {2, 0, 2} and three pdfs, starts becomes {0, 1, 1, 3} and order
  // {1, 0, 2}.
  std::vector<int32> starts(num_pdfs + 1, 0), order(num_frames);
  // Counts go one slot up, so that the running sum turns them into start positions in place.
  for (int32 t = 0; t < num_frames; t++) starts[pdfs[t] + 1]++;
  for (int32 p = 0; p < num_pdfs; p++) starts[p + 1] += starts[p];
  // A separate write cursor per pdf, because starts must stay intact for the ranges read below.
  std::vector<int32> next(starts.begin(), starts.end() - 1);
  for (int32 t = 0; t < num_frames; t++) order[next[pdfs[t]]++] = t;
  double tot_like = 0.0;
  Matrix<BaseFloat> rows;
  for (int32 p = 0; p < num_pdfs; p++) {
    const int32 n = starts[p + 1] - starts[p];
    if (n == 0) continue;
    rows.Resize(n, feats.NumCols(), kUndefined);
    for (int32 i = 0; i < n; i++)
      rows.Row(i).CopyFromVec(feats.Row(order[starts[p] + i]));
    tot_like += accs->AccumulateForGmmRows(am_gmm, rows, p);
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
  if (feats.NumCols() != dim)
    KALDI_ERR << "ComputeGmmLogLikes: features of dimension " << feats.NumCols()
              << ", model of dimension " << dim;
  // Every component of every pdf side by side, its means times inverse
  // variances beside its inverse variances times -1/2, so that a block of
  // frames [x | x^2] takes one matrix product.
  int32 num_gauss = am_gmm.NumGauss();
  // A component's score is its constant plus the product of its row with [x | x^2]. With one
  // dimension, mean 2 and variance 4, the row is [0.5, -0.125]; x = 2 gives 1 - 0.5 = 0.5 on top
  // of the constant.
  Matrix<BaseFloat> params(num_gauss, 2 * dim, kUndefined);
  Vector<BaseFloat> gconsts(num_gauss);
  // Pdf p owns rows offsets[p] up to offsets[p + 1] of params; pdfs of 2 and 3 components give {0,
  // 2, 5}.
  std::vector<int32> offsets(num_pdfs + 1, 0);
  for (int32 p = 0; p < num_pdfs; p++) {
    const DiagGmm &gmm = am_gmm.GetPdf(p);
    if (!gmm.valid_gconsts())
      KALDI_ERR << "ComputeGmmLogLikes: pdf " << p
                << ": must call ComputeGconsts() before computing likelihood";
    int32 n = gmm.NumGauss(), o = offsets[p];
    if (n > 0) {
      params.Range(o, n, 0, dim).CopyFromMat(gmm.means_invvars());
      SubMatrix<BaseFloat> iv(params, o, n, dim, dim);
      iv.CopyFromMat(gmm.inv_vars());
      iv.Scale(-0.5);
      gconsts.Range(o, n).CopyFromVec(gmm.gconsts());
    }
    offsets[p + 1] = o + n;
  }
  loglikes->Resize(num_frames, num_pdfs, kUndefined);
  // Bounds the scratch matrices whatever the utterance length: 600 frames run as blocks of 256,
  // 256 and 88.
  const int32 block = 256;
  int32 rows = std::min(block, num_frames);
  Matrix<BaseFloat> comp(rows, num_gauss, kUndefined),
      x(rows, 2 * dim, kUndefined);
  for (int32 start = 0; start < num_frames; start += block) {
    int32 n = std::min(block, num_frames - start);
    SubMatrix<BaseFloat> in(feats, start, n, 0, dim);
    SubMatrix<BaseFloat> xx(x, 0, n, 0, 2 * dim), c(comp, 0, n, 0, num_gauss);
    xx.ColRange(0, dim).CopyFromMat(in);
    SubMatrix<BaseFloat> sq(x, 0, n, dim, dim);
    sq.CopyFromMat(in);
    sq.MulElements(in);
    // The constants must be in place first, since the product is added to what c already holds.
    c.CopyRowsFromVec(gconsts);
    c.AddMatMat(1.0, xx, kNoTrans, params, kTrans, 1.0);
    for (int32 t = 0; t < n; t++) {
      BaseFloat *out = loglikes->RowData(start + t);
      // Reduces the frame's component scores to one value per pdf, using offsets as the
      // boundaries.
      gmm_kernels::LogSumExpRanges(c.RowData(t), offsets.data(), num_pdfs, out);
      for (int32 p = 0; p < num_pdfs; p++)
        if (KALDI_ISNAN(out[p]) || KALDI_ISINF(out[p]))
          KALDI_ERR << "Invalid answer (overflow or invalid variances/"
                    << "features?)";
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
  // Built aside and swapped in at the end, so an error on the way leaves gpost as it was.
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
      // Weighting comes before pruning, so the threshold applies to the weighted values. With
      // rand_prune 0.1, a value of 0.02 becomes 0.1 with probability 0.2 and otherwise 0, which
      // keeps its expectation.
      post.Scale(weight);
      if (rand_prune > 0.0)
        for (int32 k = 0; k < post.Dim(); k++)
          post(k) = RandPrune(post(k), rand_prune);
      if (!post.IsZero()) ans[i].push_back(std::make_pair(pdf, post));
      // The totals use the unpruned weight and also count entries whose vector was dropped.
      like_sum += like * weight;
      weight_sum += weight;
    }
  }
  gpost->swap(ans);
  if (tot_like) *tot_like = like_sum;
  if (tot_weight) *tot_weight = weight_sum;
}

}  // namespace kaldi
