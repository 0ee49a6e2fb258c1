// Utilities on alignments and transition models.
#ifndef KALDI_HMM_HMM_UTILS_H_
#define KALDI_HMM_HMM_UTILS_H_

#include <vector>

#include "hmm/transition-model.h"

namespace kaldi {

// Splits an alignment (transition-ids) into one piece per phone instance,
// in order; works on alignments whose self-loops come before or after the
// forward transition.  Returns false if the alignment does not look like
// whole phones (it does not start at the start of a phone or end at the end
// of one); the pieces are produced either way.
bool SplitToPhones(const TransitionModel &trans_model,
                   const std::vector<int32> &alignment,
                   std::vector<std::vector<int32> > *split_alignment);

}  // namespace kaldi

#endif  // KALDI_HMM_HMM_UTILS_H_
