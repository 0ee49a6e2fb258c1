// What lattice and alignment code needs to know about transition-ids,
// without depending on the HMM and tree code. Transition-ids run from 1 to
// NumTransitionIds(); 0 is epsilon.
#ifndef KALDI_ITF_TRANSITION_INFORMATION_H_
#define KALDI_ITF_TRANSITION_INFORMATION_H_

#include <cstdint>
#include <vector>

#include "base/kaldi-error.h"

namespace kaldi {

class TransitionInformation {
 public:
  virtual ~TransitionInformation() {}

  // True if trans_id1 may be followed by trans_id2 within the same phone.
  virtual bool TransitionIdsEquivalent(int32_t trans_id1,
                                       int32_t trans_id2) const = 0;
  // True if trans_id starts a phone.
  virtual bool TransitionIdIsStartOfPhone(int32_t trans_id) const = 0;
  // The phone (or other token) of trans_id.
  virtual int32_t TransitionIdToPhone(int32_t trans_id) const = 0;
  // True if an edge with this trans_id ends in (or epsilon-reaches) a final
  // state.
  virtual bool IsFinal(int32_t trans_id) const = 0;
  // True if every edge with this trans_id is a self-loop.
  virtual bool IsSelfLoop(int32_t trans_id) const = 0;

  // The pdf-id of trans_id; checked against the table's size.
  int32_t TransitionIdToPdf(int32_t trans_id) const {
    const std::vector<int32_t> &table = TransitionIdToPdfArray();
    KALDI_ASSERT(trans_id >= 0 && static_cast<size_t>(trans_id) < table.size());
    return table[trans_id];
  }

  // The table behind TransitionIdToPdf, indexed by transition-id (entry 0
  // is unused).
  virtual const std::vector<int32_t> &TransitionIdToPdfArray() const = 0;

  int32_t NumTransitionIds() const {
    return static_cast<int32_t>(TransitionIdToPdfArray().size()) - 1;
  }

  // Number of distinct pdf-ids.
  virtual int32_t NumPdfs() const = 0;
};

}  // namespace kaldi

#endif  // KALDI_ITF_TRANSITION_INFORMATION_H_
