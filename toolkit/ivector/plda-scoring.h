// Batch procedures over a PLDA model: transforming many i-vectors, scoring
// one utterance against enrolled speakers, classifying it, and the
// affinity matrix of a set of segments. Each ratio is the model's
// LogLikelihoodRatio; the terms that depend only on an enrolment count are
// computed once per count. Scores are rounded to single precision.
//
// Every i-vector must have the model's dimension, every count be at least
// 1; the lists of vectors and counts are used up to the length of the
// shorter (callers check that they agree).
#ifndef KALDI_IVECTOR_PLDA_SCORING_H_
#define KALDI_IVECTOR_PLDA_SCORING_H_

#include <vector>

#include "base/kaldi-common.h"
#include "ivector/plda.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

typedef std::vector<const VectorBase<double> *> PldaIvectorList;

// (*out)[i] = the model's TransformIvector of ivectors[i] with counts[i]
// and the default options.
void PldaTransformIvectors(const Plda &plda, const PldaIvectorList &ivectors,
                           const std::vector<int32> &counts,
                           std::vector<Vector<double>> *out);

// (*scores)[i] = LogLikelihoodRatio(enrolled[i], counts[i], test): each
// enrolled speaker's i-vector with its count against the test i-vector.
void PldaScoreEnrolled(const Plda &plda, const VectorBase<double> &test,
                       const PldaIvectorList &enrolled,
                       const std::vector<int32> &counts,
                       std::vector<float> *scores);

// The index of the best score of PldaScoreEnrolled (the first of equal
// ones), and that score in *best; raises "Empty vector" without speakers.
int32 PldaClassify(const Plda &plda, const VectorBase<double> &test,
                   const PldaIvectorList &speakers,
                   const std::vector<int32> &counts, float *best);

// (*affinity)(i, j) = LogLikelihoodRatio(ivectors[i], 1, ivectors[j]), all
// N x N entries, by one matrix product.
void PldaAffinityMatrix(const Plda &plda, const PldaIvectorList &ivectors,
                        Matrix<BaseFloat> *affinity);

// 1 / exp(LogLikelihoodRatio(a, 1, b)), rounded to single precision.
float PldaDistance(const Plda &plda, const VectorBase<double> &a,
                   const VectorBase<double> &b);

}  // namespace kaldi

#endif  // KALDI_IVECTOR_PLDA_SCORING_H_
