#include "kws/kws-functions.h"

#include <unordered_map>

namespace kaldi {

bool CompareInterval(const Interval &i1, const Interval &i2) {
  if (i1.Start() != i2.Start()) return i1.Start() < i2.Start();
  return i1.End() < i2.End();
}

bool ClusterLattice(CompactLattice *clat,
                    const std::vector<int32> &state_times) {
  typedef CompactLattice::StateId StateId;
  // The spans of each word's arcs.
  std::unordered_map<int32, std::vector<Interval>> head;
  StateId max_id = 0;
  for (fst::StateIterator<CompactLattice> siter(*clat); !siter.Done();
       siter.Next()) {
    StateId s = siter.Value();
    for (fst::ArcIterator<CompactLattice> aiter(*clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      if (static_cast<size_t>(s) >= state_times.size() ||
          static_cast<size_t>(arc.nextstate) >= state_times.size())
        return false;
      max_id = std::max(max_id, std::max(s, arc.nextstate));
      head[arc.ilabel].push_back(
          Interval(state_times[s], state_times[arc.nextstate]));
    }
  }
  if (state_times.size() != static_cast<size_t>(max_id) + 1) return false;

  // The cluster heads of each word: its spans in time order, each one that
  // starts at or after the end of the previous head.
  for (auto &entry : head) {
    std::vector<Interval> &spans = entry.second;
    std::sort(spans.begin(), spans.end(), CompareInterval);
    std::vector<Interval> heads(1, spans[0]);
    for (size_t i = 1; i < spans.size(); i++)
      if (heads.back().End() <= spans[i].Start()) heads.push_back(spans[i]);
    spans.swap(heads);
  }

  // Each word arc joins the head it overlaps most (the first of equal
  // ones; the first head if it overlaps none).
  for (fst::StateIterator<CompactLattice> siter(*clat); !siter.Done();
       siter.Next()) {
    StateId s = siter.Value();
    for (fst::MutableArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      CompactLatticeArc arc = aiter.Value();
      if (arc.ilabel == 0) continue;
      Interval interval(state_times[s], state_times[arc.nextstate]);
      const std::vector<Interval> &heads = head[arc.ilabel];
      int32 max_overlap = 0, olabel = 1;
      for (size_t i = 0; i < heads.size(); i++) {
        int32 overlap = interval.Overlap(heads[i]);
        if (overlap > max_overlap) {
          max_overlap = overlap;
          olabel = static_cast<int32>(i) + 1;
        }
      }
      arc.olabel = olabel;
      aiter.SetValue(arc);
    }
  }
  return true;
}

}  // namespace kaldi
