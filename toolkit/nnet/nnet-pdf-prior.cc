/*
 * Turns per-class frame counts into log priors once, at construction, and later subtracts them,
 * scaled, from every row of a network output matrix. Without a counts file the stored vector stays
 * empty, which is how the subtraction recognises an inactive object.
 */
#include "nnet/nnet-pdf-prior.h"

#include <cfloat>
#include <cmath>

#include "util/kaldi-io.h"

namespace kaldi {
namespace nnet1 {

PdfPrior::PdfPrior(const PdfPriorOptions &opts)
    : prior_scale_(opts.prior_scale) {
  if (opts.class_frame_counts.empty()) return;  // inactive
  KALDI_LOG << "Computing pdf-priors from : " << opts.class_frame_counts;
  Vector<double> counts;
  {
    Input in;
    in.OpenTextMode(opts.class_frame_counts);
    counts.Read(in.Stream(), false);
    in.Close();
  }
  for (MatrixIndexT i = 0; i < counts.Dim(); i++) {
    // Written as a negated >= so that NaN is caught too.
    if (!(counts(i) >= 0.0) || !std::isfinite(counts(i)))
      KALDI_ERR << "Bad frame count " << counts(i) << " of class " << i
                << " in " << opts.class_frame_counts;
  }
  Vector<double> rel_freq(counts);
  if (counts.Dim() > 0) {
    double sum = counts.Sum();
    if (!(sum > 0.0))
      KALDI_ERR << "The frame counts in " << opts.class_frame_counts
                << " sum to " << sum;
    rel_freq.Scale(1.0 / sum);
  }
  Vector<double> log_priors(rel_freq);
  // Keeps the logarithm finite for classes with no frames.
  log_priors.Add(1e-20);
  log_priors.ApplyLog();
  int32 num_floored = 0;
  for (MatrixIndexT i = 0; i < log_priors.Dim(); i++) {
    // Counts 30, 10 and 0 give frequencies 0.75, 0.25 and 0; the third is below the default floor,
    // so its log prior becomes about 1.8e19, and subtracting that drives the class score far below
    // the others.
    if (rel_freq(i) < opts.prior_floor) {
      log_priors(i) = std::sqrt(FLT_MAX);
      num_floored++;
    }
  }
  KALDI_LOG << "Floored " << num_floored << " pdf-priors (hard-set to "
            << std::sqrt(FLT_MAX)
            << ", which disables DNN output when decoding)";
  KALDI_ASSERT(KALDI_ISFINITE(log_priors.Sum()));
  Vector<BaseFloat> single(log_priors);
  log_priors_ = CuVector<BaseFloat>(single);
}

void PdfPrior::SubtractOnLogpost(CuMatrixBase<BaseFloat> *llk) {
  KALDI_ASSERT(llk != NULL);
  if (log_priors_.Dim() == 0)
    KALDI_ERR << "--class-frame-counts is empty: Cannot initialize priors "
              << "without the counts.";
  if (log_priors_.Dim() != llk->NumCols())
    KALDI_ERR << "Dimensionality mismatch,"
              << " class_frame_counts " << log_priors_.Dim()
              << " pdf_output_llk " << llk->NumCols();
  llk->AddVecToRows(-prior_scale_, log_priors_);
}

}  // namespace nnet1
}  // namespace kaldi
