// Utilities for building decision trees.
#ifndef KALDI_TREE_BUILD_TREE_UTILS_H_
#define KALDI_TREE_BUILD_TREE_UTILS_H_

#include <vector>

#include "base/kaldi-common.h"
#include "tree/event-map.h"

namespace kaldi {

// The initial tree over the phone sets (sorted, unique, disjoint, not
// empty): a leaf per set where share_roots is true for it, otherwise a
// table on the pdf-class with one leaf per pdf-class (from
// phone2num_pdf_classes, indexed by phone).  Leaves are numbered from
// *num_leaves_out on, which is advanced.  Sets are told apart on the phone
// at position P.  The caller owns the result.
EventMap *GetStubMap(int32 P,
                     const std::vector<std::vector<int32> > &phone_sets,
                     const std::vector<int32> &phone2num_pdf_classes,
                     const std::vector<bool> &share_roots,
                     int32 *num_leaves_out);

}  // namespace kaldi

#endif  // KALDI_TREE_BUILD_TREE_UTILS_H_
