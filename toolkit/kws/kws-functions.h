// Index building for keyword search: time intervals, the clustering of a
// lattice's word arcs by time, the factor-transducer steps that turn a
// clustered lattice into an index, and the arc mapper between the index's
// two weight types.
#ifndef KALDI_KWS_KWS_FUNCTIONS_H_
#define KALDI_KWS_KWS_FUNCTIONS_H_

#include <fst/arc-map.h>

#include <algorithm>
#include <vector>

#include "base/kaldi-common.h"
#include "kws/kaldi-kws.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

// A span of frames [start, end).
class Interval {
 public:
  Interval() : start_(0), end_(0) {}
  Interval(int32 start, int32 end) : start_(start), end_(end) {}
  Interval(const Interval &interval) = default;
  Interval &operator=(const Interval &interval) = default;
  // The number of frames shared with `interval` (0 if none).
  int32 Overlap(Interval interval) const {
    int64 overlap = static_cast<int64>(std::min(end_, interval.end_)) -
                    std::max(start_, interval.start_);
    return overlap > 0
               ? static_cast<int32>(std::min<int64>(overlap, 2147483647))
               : 0;
  }
  int32 Start() const { return start_; }
  int32 End() const { return end_; }

 private:
  int32 start_;
  int32 end_;
};

// True if i1 comes before i2: by start, then by end.
bool CompareInterval(const Interval &i1, const Interval &i2);

// Gives each word arc of `clat` (non-zero input label) an output label
// 1, 2, ... naming its cluster: arcs of the same word whose time spans
// (from `state_times`, one entry per state) overlap join the cluster head
// they overlap most, the heads being the word's earliest arcs that do not
// overlap each other. Returns false, leaving `clat` as it was, if
// `state_times` does not have exactly one entry per state up to the
// highest state with or reached by an arc.
bool ClusterLattice(CompactLattice *clat,
                    const std::vector<int32> &state_times);

// The factor transducer of a clustered lattice: weights pushed towards the
// start (costs only, by the lattice's alphas and betas), the alignments
// dropped, and a new start state with an arc to each state (its alpha and
// time) and a new final state with an arc from each (output
// `utterance_id`, its time). `state_times` has an entry per state of
// `clat`. Returns false if the lattice is not topologically sorted from
// state 0.
bool CreateFactorTransducer(const CompactLattice &clat,
                            const std::vector<int32> &state_times,
                            int32 utterance_id,
                            KwsProductFst *factor_transducer);

// Removes the epsilon arcs longer than `max_silence_frames` between the
// original states of the factor transducer (not those from its start or to
// its final state), trimming the paths that used them: the words of a
// keyword may not be far apart.
void RemoveLongSilences(int32 max_silence_frames,
                        const std::vector<int32> &state_times,
                        KwsProductFst *factor_transducer);

// Factor merging: the labels encoded, epsilons removed by determinisation,
// decoded and mapped to the lexicographic weight into `index_transducer`.
// `factor_transducer` is left encoded.
void DoFactorMerging(KwsProductFst *factor_transducer,
                     KwsLexicographicFst *index_transducer);

// Factor disambiguation: each arc into a final state gets its source state
// as input label; the other arcs lose their output labels (cluster ids).
void DoFactorDisambiguation(KwsLexicographicFst *index_transducer);

// Determinises (of at most `max_states` states, keeping a partial result
// if `allow_partial`, else the input when that fails) and minimises the
// index with its labels encoded.
void OptimizeFactorTransducer(KwsLexicographicFst *index_transducer,
                              int32 max_states, bool allow_partial);

// At verbose level 2 or more, warns if the second-best path of the
// transducer costs substantially less than nothing (the best one, usually
// the empty word sequence, may).
void MaybeDoSanityCheck(const KwsProductFst &factor_transducer);
void MaybeDoSanityCheck(const KwsLexicographicFst &index_transducer);

// Maps arcs of the product weight to the lexicographic weight: the log
// part, then the tropical and arctic parts.
class KwsProductFstToKwsLexicographicFstMapper {
 public:
  typedef KwsProductArc FromArc;
  typedef KwsProductWeight FromWeight;
  typedef KwsLexicographicArc ToArc;
  typedef KwsLexicographicWeight ToWeight;

  KwsProductFstToKwsLexicographicFstMapper() {}

  ToArc operator()(const FromArc &arc) const {
    return ToArc(
        arc.ilabel, arc.olabel,
        arc.weight == FromWeight::Zero()
            ? ToWeight::Zero()
            : ToWeight(arc.weight.Value1().Value(),
                       StdLStdWeight(arc.weight.Value2().Value1().Value(),
                                     arc.weight.Value2().Value2().Value())),
        arc.nextstate);
  }
  fst::MapFinalAction FinalAction() const { return fst::MAP_NO_SUPERFINAL; }
  fst::MapSymbolsAction InputSymbolsAction() const {
    return fst::MAP_COPY_SYMBOLS;
  }
  fst::MapSymbolsAction OutputSymbolsAction() const {
    return fst::MAP_COPY_SYMBOLS;
  }
  uint64 Properties(uint64 props) const { return props; }
};

}  // namespace kaldi

#endif  // KALDI_KWS_KWS_FUNCTIONS_H_
