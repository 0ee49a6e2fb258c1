// The pruning cutoff of a frame's active tokens, shared by the faster
// decoders: the beam around the best cost, narrowed so that at most
// max_active tokens survive and widened so that at least min_active do.
#ifndef KALDI_DECODER_ACTIVE_CUTOFF_H_
#define KALDI_DECODER_ACTIVE_CUTOFF_H_

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

// Over the hash-list elements from list_head, whose costs cost_of(elem)
// gives: returns the cutoff (in Cost, the search's precision), sets
// *tok_count to the number of elements, *adaptive_beam to the beam the
// cutoff amounts to (plus beam_delta when max_active or min_active set it)
// and *best_elem to the element of least cost (each output may be null).
// `best_start` is the cost the search for the least starts from; `scratch`
// holds the costs while max_active and min_active are applied.
template <class Cost, class Elem, class CostOf>
Cost GetActiveCutoff(Elem *list_head, CostOf cost_of, Cost best_start,
                     BaseFloat beam, int32 max_active, int32 min_active,
                     BaseFloat beam_delta, std::vector<BaseFloat> *scratch,
                     size_t *tok_count, BaseFloat *adaptive_beam,
                     Elem **best_elem) {
  Cost best_cost = best_start;
  size_t count = 0;
  if (max_active == std::numeric_limits<int32>::max() && min_active == 0) {
    for (Elem *e = list_head; e != nullptr; e = e->tail, count++) {
      Cost w = cost_of(e);
      if (w < best_cost) {
        best_cost = w;
        if (best_elem) *best_elem = e;
      }
    }
    if (tok_count != nullptr) *tok_count = count;
    if (adaptive_beam != nullptr) *adaptive_beam = beam;
    return best_cost + beam;
  }
  scratch->clear();
  for (Elem *e = list_head; e != nullptr; e = e->tail, count++) {
    Cost w = cost_of(e);
    scratch->push_back(w);
    if (w < best_cost) {
      best_cost = w;
      if (best_elem) *best_elem = e;
    }
  }
  if (tok_count != nullptr) *tok_count = count;
  const Cost inf = std::numeric_limits<Cost>::infinity();
  Cost beam_cutoff = best_cost + beam, min_active_cutoff = inf,
       max_active_cutoff = inf;
  size_t max_n = static_cast<size_t>(max_active),
         min_n = static_cast<size_t>(min_active);
  std::vector<BaseFloat> &costs = *scratch;
  if (costs.size() > max_n) {
    std::nth_element(costs.begin(), costs.begin() + max_n, costs.end());
    max_active_cutoff = costs[max_n];
  }
  if (max_active_cutoff < beam_cutoff) {  // max_active is the tighter limit
    if (adaptive_beam)
      *adaptive_beam = max_active_cutoff - best_cost + beam_delta;
    return max_active_cutoff;
  }
  if (costs.size() > min_n) {
    if (min_n == 0) {
      min_active_cutoff = best_cost;
    } else {
      std::nth_element(
          costs.begin(), costs.begin() + min_n,
          costs.size() > max_n ? costs.begin() + max_n : costs.end());
      min_active_cutoff = costs[min_n];
    }
  }
  if (min_active_cutoff > beam_cutoff) {  // min_active is the looser limit
    if (adaptive_beam)
      *adaptive_beam = min_active_cutoff - best_cost + beam_delta;
    return min_active_cutoff;
  }
  if (adaptive_beam) *adaptive_beam = beam;
  return beam_cutoff;
}

}  // namespace kaldi

#endif  // KALDI_DECODER_ACTIVE_CUTOFF_H_
