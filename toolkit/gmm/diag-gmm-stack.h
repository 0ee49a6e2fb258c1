// DiagGmmStack: the Gaussians of every pdf of an AmDiagGmm side by side,
// so that the log-likelihoods of all of them over a block of frames come
// out of one matrix product instead of two matrix-vector products per pdf
// and frame. A copy of the model's parameters: it does not follow later
// changes of the model.
#ifndef KALDI_GMM_DIAG_GMM_STACK_H_
#define KALDI_GMM_DIAG_GMM_STACK_H_

#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class DiagGmmStack {
 public:
  DiagGmmStack() : dim_(0) {}
  explicit DiagGmmStack(const AmDiagGmm &am) : dim_(0) { Init(am); }

  // Copies the parameters of every pdf of `am` (their constants must be
  // computed).
  void Init(const AmDiagGmm &am);

  int32 NumPdfs() const { return static_cast<int32>(offsets_.size()) - 1; }
  int32 NumGauss() const { return gconsts_.Dim(); }
  int32 Dim() const { return dim_; }

  // Row r of `loglikes` (resized to rows x NumGauss()) gets the
  // per-Gaussian log-likelihoods (weights included) of every pdf of the
  // frame in row r of `feats`, pdf after pdf.
  void GaussianLogLikelihoods(const MatrixBase<BaseFloat> &feats,
                              Matrix<BaseFloat> *loglikes) const;

  // The log-likelihood of `pdf` from a row of GaussianLogLikelihoods (the
  // log-sum-exp of its Gaussians, as gmm_kernels::LogSumExpRanges forms
  // it); raises for a non-finite answer, as DiagGmm::LogLikelihood does.
  BaseFloat PdfLogLikelihood(int32 pdf,
                             const VectorBase<BaseFloat> &gauss_loglikes) const;

  // The same for every pdf: out[p] for pdf p (NumPdfs() values).
  void PdfLogLikelihoods(const BaseFloat *gauss_loglikes, BaseFloat *out) const;

  // Frames evaluated pdf by pdf, eight at a time: PrepareLanes puts up to
  // kLanes rows of feats as [x, x * x] into *lanes with the frames in the
  // lanes; PdfLogLikelihoodsOfLanes then gives pdf's log-likelihood of each
  // of the first num_frames of them (out[l] for frame l), the Gaussians'
  // values in *scratch. Cheaper than GaussianLogLikelihoods where only some
  // pdfs are wanted and few frames are ready, as in an online search.
  static const int32 kLanes = 8;
  void PrepareLanes(const MatrixBase<BaseFloat> &feats,
                    Vector<BaseFloat> *lanes) const;
  void PdfLogLikelihoodsOfLanes(int32 pdf, const VectorBase<BaseFloat> &lanes,
                                int32 num_frames, Vector<BaseFloat> *scratch,
                                BaseFloat *out) const;

 private:
  int32 dim_;
  // Row g: the means times inverse variances of Gaussian g, then -0.5
  // times its inverse variances; against a row [x, x*x] it gives the
  // Gaussian's log-likelihood less its constant.
  Matrix<BaseFloat> params_;
  Vector<BaseFloat> gconsts_;
  std::vector<int32>
      offsets_;  // pdf p owns Gaussians [offsets_[p], offsets_[p+1])
};

}  // namespace kaldi

#endif  // KALDI_GMM_DIAG_GMM_STACK_H_
