// Class priors of the pdfs, made from per-class frame counts, and their
// removal from network log-posteriors (giving pseudo log-likelihoods).
#ifndef KALDI_NNET_NNET_PDF_PRIOR_H_
#define KALDI_NNET_NNET_PDF_PRIOR_H_

#include <string>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "itf/options-itf.h"

namespace kaldi {
namespace nnet1 {

struct PdfPriorOptions {
  std::string class_frame_counts;
  BaseFloat prior_scale;
  BaseFloat prior_floor;

  PdfPriorOptions()
      : class_frame_counts(""), prior_scale(1.0), prior_floor(1e-10) {}

  void Register(OptionsItf *opts) {
    opts->Register("class-frame-counts", &class_frame_counts,
                   "Vector with frame-counts of pdfs to compute log-priors. "
                   "(priors are typically subtracted from log-posteriors or "
                   "pre-softmax activations)");
    opts->Register("prior-scale", &prior_scale,
                   "Scaling factor to be applied on pdf-log-priors");
    opts->Register("prior-floor", &prior_floor,
                   "Flooring constant for prior probability (i.e. label "
                   "rel. frequency)");
  }
};

class PdfPrior {
 public:
  // Reads the counts named by opts (text mode); with no name the object is
  // inactive and SubtractOnLogpost refuses to run.
  explicit PdfPrior(const PdfPriorOptions &opts);

  // llk -= prior_scale * log(prior), row by row; classes whose relative
  // frequency is below the floor get sqrt(FLT_MAX) as their log prior.
  void SubtractOnLogpost(CuMatrixBase<BaseFloat> *llk);

 private:
  BaseFloat prior_scale_;
  CuVector<BaseFloat> log_priors_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_PDF_PRIOR_H_
