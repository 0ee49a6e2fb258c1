// Accumulation of the statistics for decision-tree building from
// alignments and features.
#ifndef KALDI_HMM_TREE_ACCU_H_
#define KALDI_HMM_TREE_ACCU_H_

#include <map>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "hmm/transition-model.h"
#include "matrix/kaldi-matrix.h"
#include "tree/clusterable-classes.h"
#include "tree/event-map.h"

namespace kaldi {

struct AccumulateTreeStatsOptions {
  BaseFloat var_floor;               // variance floor of the Gaussians
  std::string ci_phones_str;         // colon-separated context-independent
                                     // phones (after mapping)
  std::string phone_map_rxfilename;  // old-phone new-phone lines
  bool collapse_pdf_classes;         // kept for the options' interface
  int32 context_width;               // phones in the context window
  int32 central_position;            // zero-based central position
  AccumulateTreeStatsOptions()
      : var_floor(0.01),
        collapse_pdf_classes(false),
        context_width(3),
        central_position(1) {}
};

// The options in the form the accumulation uses.
struct AccumulateTreeStatsInfo {
  BaseFloat var_floor;
  std::vector<int32> ci_phones;  // sorted, unique, positive
  std::vector<int32> phone_map;  // old phone -> new phone; empty: identity
  int32 context_width;
  int32 central_position;
  // Reads the phone map and parses the context-independent phones; throws
  // on invalid options.
  explicit AccumulateTreeStatsInfo(const AccumulateTreeStatsOptions &opts);
};

// Adds the frames of one utterance to the statistics of their events
// (phonetic context window, 0 outside the utterance, plus the pdf-class);
// events not yet in stats get a new GaussClusterable, owned by the caller.
// Throws if SplitToPhones rejects the alignment ("alignment appears to be
// bad, not using it", nothing added) or the feature rows do not match it.
void AccumulateTreeStats(const TransitionModel &trans_model,
                         const AccumulateTreeStatsInfo &info,
                         const std::vector<int32> &alignment,
                         const Matrix<BaseFloat> &features,
                         std::map<EventType, GaussClusterable *> *stats);

// Reads "old-phone new-phone" lines (positive integers, old phones at most
// 10^6 and each at most once) into a vector indexed by old phone, -1 where
// undefined.
void ReadPhoneMap(std::string phone_map_rxfilename,
                  std::vector<int32> *phone_map);

}  // namespace kaldi

#endif  // KALDI_HMM_TREE_ACCU_H_
