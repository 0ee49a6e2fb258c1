// Index building for keyword search: time intervals, the clustering of a
// lattice's word arcs by time, and the arc mapper between the index's two
// weight types.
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
