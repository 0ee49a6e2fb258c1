/*
 * Lays the parameters of a model's Gaussians end to end in one matrix so that a block of frames
 * can be scored against a pdf in one pass. Init() must run first and takes a copy, so later
 * changes to the model need another Init(). PrepareLanes() then lays out the frames once, and the
 * result can be reused for one pdf after another.
 */
#include "gmm/diag-gmm-stack.h"

#include "gmm/loglike-kernels.h"

namespace kaldi {

void DiagGmmStack::Init(const AmDiagGmm &am) {
  int32 num_pdfs = am.NumPdfs(), dim = am.Dim();
  // Row ranges, with one entry more than there are pdfs: sizes 2 and 3 give 0, 2, 5, so pdf 1 owns
  // rows 2 to 4.
  offsets_.assign(1, 0);
  for (int32 p = 0; p < num_pdfs; p++) {
    const DiagGmm &gmm = am.GetPdf(p);
    if (!gmm.valid_gconsts())
      KALDI_ERR << "DiagGmmStack: pdf " << p << ": Must call ComputeGconsts() "
                << "before computing likelihood";
    if (gmm.Dim() != dim)
      KALDI_ERR << "DiagGmmStack: pdf " << p << " has dimension " << gmm.Dim()
                << ", the model " << dim;
    offsets_.push_back(offsets_.back() + gmm.NumGauss());
  }
  dim_ = dim;
  params_.Resize(offsets_.back(), 2 * dim, kUndefined);
  gconsts_.Resize(offsets_.back(), kUndefined);
  for (int32 p = 0; p < num_pdfs; p++) {
    const DiagGmm &gmm = am.GetPdf(p);
    int32 begin = offsets_[p], n = gmm.NumGauss();
    if (n == 0) continue;
    params_.Range(begin, n, 0, dim).CopyFromMat(gmm.means_invvars());
    SubMatrix<BaseFloat> iv = params_.Range(begin, n, dim, dim);
    iv.CopyFromMat(gmm.inv_vars());
    // With -0.5 folded in, a row's dot product with x followed by x squared, plus the constant, is
    // the Gaussian's log-likelihood.
    iv.Scale(-0.5);
    gconsts_.Range(begin, n).CopyFromVec(gmm.gconsts());
  }
}

void DiagGmmStack::PrepareLanes(const MatrixBase<BaseFloat> &feats,
                                Vector<BaseFloat> *lanes) const {
  int32 rows = feats.NumRows(), dim = dim_;
  if (feats.NumCols() != dim || rows > kLanes)
    KALDI_ERR << "DiagGmmStack: " << rows << " frames of dimension "
              << feats.NumCols() << " for a model of dimension " << dim
              << " (at most " << kLanes << " frames at a time)";
  // Values of one dimension lie side by side across frames: with dim 2, frame 1 has its second
  // value at kLanes + 1 and the square of it at 3 * kLanes + 1. Lanes without a frame stay zero.
  lanes->Resize(2 * dim * kLanes, kSetZero);
  BaseFloat *out = lanes->Data();
  for (int32 l = 0; l < rows; l++) {
    const BaseFloat *x = feats.RowData(l);
    for (int32 d = 0; d < dim; d++) {
      out[kLanes * d + l] = x[d];
      out[kLanes * (dim + d) + l] = x[d] * x[d];
    }
  }
}

void DiagGmmStack::PdfLogLikelihoodsOfLanes(int32 pdf,
                                            const VectorBase<BaseFloat> &lanes,
                                            int32 num_frames,
                                            Vector<BaseFloat> *scratch,
                                            BaseFloat *out) const {
  if (pdf < 0 || pdf >= NumPdfs())
    KALDI_ERR << "DiagGmmStack: pdf " << pdf << " out of range (the model has "
              << NumPdfs() << ")";
  KALDI_ASSERT(lanes.Dim() == 2 * dim_ * kLanes && num_frames >= 0 &&
               num_frames <= kLanes);
  int32 begin = offsets_[pdf], n = offsets_[pdf + 1] - begin;
  if (n == 0)
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  // Gaussian-major values (n x kLanes).
  if (scratch->Dim() < kLanes * n) scratch->Resize(kLanes * n);
  // The buffer only grows, so one reused across calls may be longer than this pdf needs.
  BaseFloat *values = scratch->Data();
  gmm_kernels::GaussLogLikesLanes8(params_.RowData(begin), params_.Stride(),
                                   gconsts_.Data() + begin, n, lanes.Data(),
                                   2 * dim_, values);
  BaseFloat sums[kLanes];
  gmm_kernels::LogSumExpLanes8(values, n, num_frames, sums);
  // Unused lanes are neither checked nor written, so `out` needs just num_frames entries.
  for (int32 l = 0; l < num_frames; l++) {
    if (KALDI_ISNAN(sums[l]) || KALDI_ISINF(sums[l]))
      KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
    out[l] = sums[l];
  }
}

}  // namespace kaldi
