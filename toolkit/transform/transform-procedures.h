// The module's per-utterance adaptation procedures: what gmm-est-fmllr,
// acc-lda, gmm-acc-mllt, transform-feats and compute-cmvn-stats do for one
// utterance (or speaker), on in-memory features and alignments.
//
// Every procedure checks its whole input (frame counts, transition and pdf
// ids, dimensions) before it accumulates anything, so that a call that
// fails its checks leaves the statistics unchanged.
#ifndef KALDI_TRANSFORM_TRANSFORM_PROCEDURES_H_
#define KALDI_TRANSFORM_TRANSFORM_PROCEDURES_H_

#include <string>
#include <vector>

#include "gmm/am-diag-gmm.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "transform/fmllr-diag-gmm.h"
#include "transform/lda-estimate.h"
#include "transform/mllt.h"
#include "util/const-integer-set.h"
#include "util/table-types.h"

namespace kaldi {

// The pdf-level posterior of an alignment: ali-to-post, weight-silence-post
// (distributed: the frame-wise form) with silence_scale, then the
// conversion to pdfs.
void AlignmentToPdfPosterior(const TransitionModel &trans_model,
                             const std::vector<int32> &ali,
                             const ConstIntegerSet<int32> &silence_set,
                             BaseFloat silence_scale, bool distributed,
                             Posterior *pdf_post);

// fMLLR statistics of one utterance from its pdf posterior (frame t with row
// t of feats; at most feats.NumRows() frames, pdf ids within the models).
// With two_models false every (pdf, weight) is accumulated under
// accumulation_am_gmm; with it true the Gaussian posteriors are computed
// under posterior_am_gmm (scaled by the weight and, with rand_prune > 0,
// pruned at random), those with an element above 1e-6 kept, and then
// accumulated under accumulation_am_gmm.  The frame in hand is committed at
// the end, so the statistics are complete when the call returns.
void FmllrAccumulateFromPdfPosterior(const Posterior &pdf_post,
                                     const AmDiagGmm &posterior_am_gmm,
                                     const AmDiagGmm &accumulation_am_gmm,
                                     const MatrixBase<BaseFloat> &feats,
                                     BaseFloat rand_prune, bool two_models,
                                     FmllrDiagGmmAccs *accs);

// fMLLR statistics from Gaussian-level posteriors (one vector per pdf of a
// frame, one element per Gaussian of its GMM).
void FmllrAccumulateFromGaussPost(const GaussPost &gpost,
                                  const AmDiagGmm &am_gmm,
                                  const MatrixBase<BaseFloat> &feats,
                                  FmllrDiagGmmAccs *accs);

// The transform estimated from the unit transform of dimension dim by
// accs->Update; objf_impr and count may be NULL.
void ComputeFmllrTransform(int32 dim, const FmllrOptions &opts,
                           FmllrDiagGmmAccs *accs, Matrix<BaseFloat> *xform,
                           BaseFloat *objf_impr, BaseFloat *count);

// acc-lda over one utterance: the frames that both the alignment and feats
// have, weights pruned at random below rand_prune (0: exact).
void AccLdaFromAlignment(const TransitionModel &trans_model,
                         const std::vector<int32> &ali,
                         const MatrixBase<BaseFloat> &feats,
                         const ConstIntegerSet<int32> &silence_set,
                         BaseFloat rand_prune, BaseFloat silence_weight,
                         LdaEstimate *lda);

// gmm-acc-mllt over one utterance (at most feats.NumRows() frames); the
// weighted log-likelihood and the count, summed in single precision.
void GmmAccMlltFromAlignment(const AmDiagGmm &am_gmm,
                             const TransitionModel &trans_model,
                             const std::vector<int32> &ali,
                             const MatrixBase<BaseFloat> &feats,
                             const ConstIntegerSet<int32> &silence_set,
                             BaseFloat silence_weight, MlltAccs *mllt,
                             BaseFloat *tot_like, BaseFloat *tot_count);

// transform-feats of one utterance: *out = feats trans^T (trans with
// feats.NumCols() columns) or with the last column of trans added as an
// offset (one more column).  Any other width is an error.
void ApplyTransformToFeatures(const MatrixBase<BaseFloat> &feats,
                              const MatrixBase<BaseFloat> &trans,
                              Matrix<BaseFloat> *out);

// compute-cmvn-stats over one speaker's utterances: the statistics (empty
// when none was found), the number found and the number missing.  Every
// utterance must have the dimension of the first one found.
void CalculateCmvnStats(const std::vector<std::string> &uttlist,
                        RandomAccessBaseFloatMatrixReader *feat_reader,
                        Matrix<double> *stats, int32 *num_done, int32 *num_err);

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_TRANSFORM_PROCEDURES_H_
