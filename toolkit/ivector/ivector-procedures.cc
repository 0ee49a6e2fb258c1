/*
 * Turns an utterance's features into an i-vector and normalises i-vectors in place. Extraction
 * runs one way: the GMM scores the frames, the scores become pruned posteriors, these are scaled
 * once and gathered into statistics, and the extractor derives the i-vector from them. The
 * normalisers share no state with it and overwrite vectors that the caller owns.
 */
#include "ivector/ivector-procedures.h"

#include <cmath>

#include "hmm/posterior.h"

namespace kaldi {

void IvectorExtract(const DiagGmm &gmm, const IvectorExtractor &extractor,
                    const MatrixBase<BaseFloat> &feats, double acoustic_weight,
                    double max_count, int32 num_post, BaseFloat min_post,
                    Vector<double> *ivector) {
  const char *caller = "ivector_extract";
  if (num_post <= 0)
    KALDI_ERR << caller << ": num_post must be positive, got " << num_post;
  // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
  if (!(min_post >= 0.0 && min_post < 1.0))
    KALDI_ERR << caller << ": min_post must be in [0, 1), got " << min_post;
  if (extractor.NumGauss() == 0)
    KALDI_ERR << caller << ": the extractor is empty";
  if (gmm.NumGauss() != extractor.NumGauss())
    KALDI_ERR << caller << ": the GMM has " << gmm.NumGauss()
              << " Gaussians, the extractor " << extractor.NumGauss();
  if ((feats.NumCols() != gmm.Dim() ||
       feats.NumCols() != extractor.FeatDim()) &&
      feats.NumRows() != 0)
    KALDI_ERR << caller << ": features of dimension " << feats.NumCols()
              << ", the GMM's dimension is " << gmm.Dim()
              << " and the extractor's " << extractor.FeatDim();
  int32 num_frames = feats.NumRows();
  Posterior post(num_frames);
  if (num_frames > 0) {
    Matrix<BaseFloat> loglikes;
    gmm.LogLikelihoods(feats, &loglikes);
    for (int32 t = 0; t < num_frames; t++)
      VectorToPosteriorEntry(loglikes.Row(t), num_post, min_post, &post[t]);
  }
  BaseFloat total = TotalPosterior(post);
  // `total` is the count before weighting. With total 300, acoustic_weight 0.5 and max_count 100,
  // the weighted count is 150, so scale is 100/150 and the weight falls to 1/3, which makes the
  // count 100. Folding the scale into the weight lets one ScalePosterior call apply both.
  if (max_count > 0.0 && total * acoustic_weight > max_count) {
    double scale = max_count / (total * acoustic_weight);
    KALDI_LOG << "Scaling stats for utterance by scale " << scale
              << " due to --max-count=" << max_count;
    acoustic_weight *= scale;
  }
  ScalePosterior(static_cast<BaseFloat>(acoustic_weight), &post);
  IvectorExtractorUtteranceStats stats(extractor.NumGauss(),
                                       extractor.FeatDim(), false);
  stats.AccStats(feats, post);
  ivector->Resize(extractor.IvectorDim());
  (*ivector)(0) = extractor.PriorOffset();
  extractor.GetIvectorDistribution(stats, ivector, NULL);
}

template <typename Real>
void IvectorNormalizeLength(VectorBase<Real> *ivector, bool normalize,
                            bool scaleup) {
  if (!normalize) return;
  Real norm = ivector->Norm(2.0);
  if (norm == 0.0) {
    KALDI_WARN << "Zero i-vector; leaving it as it is";
    return;
  }
  // With dim 4 and norm 6, scaleup divides by 6/2 = 3 and leaves norm 2 = sqrt(4); otherwise the
  // division by 6 leaves norm 1.
  Real ratio = scaleup
                   ? static_cast<Real>(
                         norm / std::sqrt(static_cast<double>(ivector->Dim())))
                   : norm;
  ivector->Scale(static_cast<Real>(1.0) / ratio);
}

template <typename Real>
void IvectorSubtractMean(const std::vector<VectorBase<Real> *> &ivectors,
                         bool normalize) {
  // Runs before any vector is changed, so a mismatch leaves all of them as they were. Starting at
  // 1 keeps an empty list from being indexed.
  for (size_t i = 1; i < ivectors.size(); i++)
    if (ivectors[i]->Dim() != ivectors[0]->Dim())
      KALDI_ERR << "ivector_subtract_mean: vector " << i << " has dimension "
                << ivectors[i]->Dim() << ", vector 0 has dimension "
                << ivectors[0]->Dim();
  if (ivectors.empty()) return;
  // The sum must be complete before the first subtraction, because the vectors are overwritten in
  // place.
  Vector<double> sum(ivectors[0]->Dim());
  for (VectorBase<Real> *v : ivectors) sum.AddVec(1.0, *v);
  double alpha = -1.0 / ivectors.size();
  for (VectorBase<Real> *v : ivectors) {
    v->AddVec(static_cast<Real>(alpha), sum);
    if (normalize) {
      Real norm = v->Norm(2.0);
      // A list of one vector ends up here: it equals its own mean and becomes zero.
      if (norm == 0.0) {
        KALDI_WARN << "Zero i-vector; leaving it as it is";
        continue;
      }
      double ratio = norm / std::sqrt(static_cast<double>(v->Dim()));
      v->Scale(static_cast<Real>(1.0 / ratio));
    }
  }
}

// The template bodies are in this source file, so other files can link only to the types
// instantiated here.
template void IvectorNormalizeLength(VectorBase<float> *, bool, bool);
template void IvectorNormalizeLength(VectorBase<double> *, bool, bool);
template void IvectorSubtractMean(const std::vector<VectorBase<float> *> &,
                                  bool);
template void IvectorSubtractMean(const std::vector<VectorBase<double> *> &,
                                  bool);

}  // namespace kaldi
