/*
 * Applies a PLDA model to lists of i-vectors. The list procedures first check the entries they
 * will use, because the scorer takes bare data pointers that carry no length. They then build one
 * scorer per call and reuse it for the whole list. Ratios are computed in double and rounded only
 * when stored.
 */
#include "ivector/plda-scoring.h"

#include <algorithm>
#include <cmath>

namespace kaldi {

namespace {

void CheckIvector(const char *what, const VectorBase<double> *v,
                  const Plda &plda) {
  KALDI_ASSERT(v != nullptr);
  if (v->Dim() != plda.Dim())
    KALDI_ERR << what << ": an i-vector of dimension " << v->Dim()
              << " for a PLDA model of dimension " << plda.Dim();
}

void CheckCount(const char *what, int32 n) {
  if (n < 1)
    KALDI_ERR << what << ": the count is " << n << ", it must be at least 1";
}

}  // namespace

void PldaTransformIvectors(const Plda &plda, const PldaIvectorList &ivectors,
                           const std::vector<int32> &counts,
                           std::vector<Vector<double>> *out) {
  size_t n = std::min(ivectors.size(), counts.size());
  // All entries are checked before `out` is cleared, so bad input leaves the caller's old result
  // in place.
  for (size_t i = 0; i < n; i++) {
    CheckIvector("transform_ivectors", ivectors[i], plda);
    CheckCount("transform_ivectors", counts[i]);
  }
  PldaConfig config;
  out->clear();
  out->reserve(n);
  for (size_t i = 0; i < n; i++) {
    out->emplace_back(plda.Dim());
    plda.TransformIvector(config, *ivectors[i], counts[i], &out->back());
  }
}

void PldaScoreEnrolled(const Plda &plda, const VectorBase<double> &test,
                       const PldaIvectorList &enrolled,
                       const std::vector<int32> &counts,
                       std::vector<float> *scores) {
  size_t n = std::min(enrolled.size(), counts.size());
  CheckIvector("score", &test, plda);
  for (size_t i = 0; i < n; i++) {
    CheckIvector("score", enrolled[i], plda);
    CheckCount("score", counts[i]);
  }
  PldaRatioScorer scorer(plda);
  // Depends on the test vector alone, so one value serves all speakers. A log-likelihood of -40
  // given the speaker and -45 without gives a score of 5.
  double without = scorer.LogLikeWithoutClass(test.Data());
  scores->resize(n);
  for (size_t i = 0; i < n; i++)
    (*scores)[i] = static_cast<float>(
        scorer.LogLikeGivenClass(enrolled[i]->Data(), counts[i], test.Data()) -
        without);
}

int32 PldaClassify(const Plda &plda, const VectorBase<double> &test,
                   const PldaIvectorList &speakers,
                   const std::vector<int32> &counts, float *best) {
  std::vector<float> scores;
  PldaScoreEnrolled(plda, test, speakers, counts, &scores);
  // Copied into a Vector for its Max, which also reports the position. Scores are already rounded
  // here, so speakers that differ only beyond single precision tie.
  Vector<float> s(static_cast<MatrixIndexT>(scores.size()));
  std::copy(scores.begin(), scores.end(), s.Data());
  MatrixIndexT index = 0;
  *best = s.Max(&index);
  return index;
}

void PldaAffinityMatrix(const Plda &plda, const PldaIvectorList &ivectors,
                        Matrix<BaseFloat> *affinity) {
  int32 n = static_cast<int32>(ivectors.size()), dim = plda.Dim();
  for (const VectorBase<double> *v : ivectors)
    CheckIvector("generate_affinity_matrix", v, plda);
  affinity->Resize(n, n);
  // The resize above has already emptied the result, so no scorer is needed.
  if (n == 0) return;
  // May start undefined because the loop below fills every row.
  Matrix<double> stacked(n, dim, kUndefined);
  for (int32 i = 0; i < n; i++) stacked.Row(i).CopyFromVec(*ivectors[i]);
  PldaRatioScorer scorer(plda);
  Matrix<double> ratios;
  scorer.RatioMatrix(stacked, stacked, &ratios);
  affinity->CopyFromMat(ratios);
}

// Falls as the ratio grows: a log ratio of 0 gives 1, 2 gives about 0.135 and -2 about 7.39.
float PldaDistance(const Plda &plda, const VectorBase<double> &a,
                   const VectorBase<double> &b) {
  return static_cast<float>(1.0 / std::exp(plda.LogLikelihoodRatio(a, 1, b)));
}

}  // namespace kaldi
