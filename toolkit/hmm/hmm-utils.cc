#include "hmm/hmm-utils.h"

namespace kaldi {

namespace {

// True if the alignment has its self-loops after the forward transition of
// a state (as AddSelfLoops with reordering makes); false when it cannot
// tell.
bool IsReordered(const TransitionModel &trans_model,
                 const std::vector<int32> &alignment) {
  for (size_t i = 0; i + 1 < alignment.size(); i++) {
    int32 tstate1 = trans_model.TransitionIdToTransitionState(alignment[i]),
          tstate2 = trans_model.TransitionIdToTransitionState(alignment[i + 1]);
    if (tstate1 != tstate2) {
      bool loop1 = trans_model.IsSelfLoop(alignment[i]),
           loop2 = trans_model.IsSelfLoop(alignment[i + 1]);
      if (loop1 && loop2)
        KALDI_ERR << "SplitToPhones(): self-loops of two different states "
                  << "follow each other at frame " << i << " (invalid "
                  << "alignment).";
      if (loop1) return true;
      if (loop2) return false;
    }
  }
  if (alignment.empty()) return false;
  if (trans_model.IsSelfLoop(alignment.front())) return false;
  if (trans_model.IsSelfLoop(alignment.back())) return true;
  return false;
}

}  // namespace

bool SplitToPhones(const TransitionModel &trans_model,
                   const std::vector<int32> &alignment,
                   std::vector<std::vector<int32> > *split_alignment) {
  split_alignment->clear();
  if (alignment.empty()) return true;
  bool reordered = IsReordered(trans_model, alignment);
  // One past the last frame of each phone instance.
  std::vector<size_t> end_points;
  bool was_ok = true;
  for (size_t i = 0; i < alignment.size(); i++) {
    int32 trans_id = alignment[i];
    if (trans_model.IsFinal(trans_id)) {
      if (reordered) {
        while (i + 1 < alignment.size() &&
               trans_model.IsSelfLoop(alignment[i + 1])) {
          if (trans_model.TransitionIdToTransitionState(alignment[i]) !=
              trans_model.TransitionIdToTransitionState(alignment[i + 1]))
            KALDI_ERR << "SplitToPhones(): a self-loop of another state "
                      << "follows the final transition at frame " << i;
          i++;
        }
      }
      end_points.push_back(i + 1);
    } else if (i + 1 == alignment.size()) {
      was_ok = false;
      end_points.push_back(i + 1);
    } else {
      int32 this_state = trans_model.TransitionIdToTransitionState(trans_id),
            next_state =
                trans_model.TransitionIdToTransitionState(alignment[i + 1]);
      if (this_state == next_state) continue;
      if (trans_model.TransitionStateToPhone(this_state) !=
          trans_model.TransitionStateToPhone(next_state)) {
        was_ok = false;
        end_points.push_back(i + 1);
      }
    }
  }
  size_t cur = 0;
  for (size_t end : end_points) {
    int32 trans_state =
        trans_model.TransitionIdToTransitionState(alignment[cur]);
    int32 phone = trans_model.TransitionStateToPhone(trans_state);
    // A phone whose first state is emitting must start in it.
    if (trans_model.GetTopo().TopologyForPhone(phone)[0].forward_pdf_class !=
            kNoPdf &&
        trans_model.TransitionStateToHmmState(trans_state) != 0)
      was_ok = false;
    split_alignment->emplace_back(alignment.begin() + cur,
                                  alignment.begin() + end);
    cur = end;
  }
  return was_ok;
}

}  // namespace kaldi
