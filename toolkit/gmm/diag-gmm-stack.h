// DiagGmmStack: the Gaussians of every pdf of an AmDiagGmm side by side,
// so that a pdf's log-likelihoods of a block of frames come out of one pass
// over its parameters instead of two matrix-vector products per frame. A
// copy of the model's parameters: it does not follow later changes of the
// model.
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

  // Frames evaluated pdf by pdf, eight at a time: PrepareLanes puts up to
  // kLanes rows of feats as [x, x * x] into *lanes with the frames in the
  // lanes; PdfLogLikelihoodsOfLanes then gives pdf's log-likelihood of each
  // of the first num_frames of them (out[l] for frame l), the Gaussians'
  // values in *scratch. Made for an online search, which asks for some of
  // the pdfs at each of few ready frames (gmm-compute-likes' matrix product
  // is quicker for every pdf of many frames). The values are
  // DiagGmm::LogLikelihood's to float rounding; a non-finite one raises as
  // there.
  static constexpr int32 kLanes = 8;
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
  // Pdf p owns Gaussians [offsets_[p], offsets_[p + 1]).
  std::vector<int32> offsets_;
};

}  // namespace kaldi

#endif  // KALDI_GMM_DIAG_GMM_STACK_H_
