// Row selections and joins of feature matrices, as the feature programs do
// them: voiced-frame selection, subsampling or repetition of frames, and
// pasting matrices side by side.
#ifndef KALDI_FEAT_FEATURE_FUNCTIONS_EXTRA_H_
#define KALDI_FEAT_FEATURE_FUNCTIONS_EXTRA_H_

#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// The rows of feats whose element of voiced is nonzero (NaN counts as
// nonzero), in order.  voiced must have one element per row; a selection of
// no rows gives a 0 x 0 output.
void SelectVoicedFrames(const MatrixBase<BaseFloat> &feats,
                        const VectorBase<BaseFloat> &voiced,
                        Matrix<BaseFloat> *output);

// With n >= 1, rows offset, offset + n, offset + 2n, ... of feats (offset
// must be nonnegative; at or past the last row it selects nothing).  With
// n <= 0, every row repeated -n times in succession (offset unused; n = 0
// selects nothing).  A selection of no rows gives a 0 x 0 output; a result
// with more rows than the index type holds is refused.
void SubsampleFrames(const MatrixBase<BaseFloat> &feats, int32 n, int32 offset,
                     Matrix<BaseFloat> *output);

// The matrices side by side, in order, each cut to the fewest rows among
// them.  Refuses a negative tolerance, row counts that differ by more than
// `tolerance`, and a total column count that does not fit the index type.
// An empty list, or inputs with no rows, give a 0 x 0 output.
void PasteFeatures(const std::vector<Matrix<BaseFloat> > &in, int32 tolerance,
                   Matrix<BaseFloat> *output);

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_FUNCTIONS_EXTRA_H_
