// Minimisation of compact lattices.
#include "lat/minimize-lattice.h"

#include <fst/connect.h>
#include <fst/topsort.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace fst {
namespace {

// Merges states of a sorted compact lattice whose futures agree, working from the last state to
// the first. Minimize sorts if needed, then ComputeHashes gives each state a cheap key for its
// future, ComputeMap compares only states with equal keys and records a representative for each,
// and ApplyMap redirects the start and the arcs. The order is fixed: each step reads the member
// vector filled by the one before, and all of them rely on arcs leading to higher state numbers.
template <class Weight, class IntType>
class CompactLatticeMinimizer {
 public:
  typedef CompactLatticeWeightTpl<Weight, IntType> CompactWeight;
  typedef ArcTpl<CompactWeight> CompactArc;
  typedef typename CompactArc::StateId StateId;

  CompactLatticeMinimizer(MutableFst<CompactArc> *clat, float delta)
      : clat_(clat), delta_(delta) {}

  bool Minimize() {
    // A lattice already known or found to be sorted skips TopSort and keeps its state numbers.
    if (clat_->Properties(kTopSorted, true) == 0 && !TopSort(clat_)) {
      KALDI_WARN << "MinimizeCompactLattice: topological sorting of the "
                 << "lattice failed (it has a cycle; probably your lexicon "
                 << "has empty words or your LM has epsilon cycles)";
      return false;
    }
    StateId n = clat_->NumStates();
    if (n == 0) return true;
    ComputeHashes();
    ComputeMap();
    ApplyMap();
    return true;
  }

 private:
  static size_t StringHash(const std::vector<IntType> &v) {
    // Seeding with the length and multiplying at each step makes the hash depend on both the
    // length and the order of the labels. A collision costs only time, because Equivalent compares
    // the real strings.
    size_t h = 0x9e3779b97f4a7c15ULL ^ v.size();
    for (IntType x : v)
      h = (h ^ static_cast<size_t>(x)) * 0x100000001b3ULL + 0x7f4a7c15;
    return h;
  }

  // A hash of each state's future that ignores the weights (equal within
  // delta is no equal hash) and the order of the arcs.
  void ComputeHashes() {
    StateId n = clat_->NumStates();
    hashes_.assign(n, 0);
    // Going down from the last state means hashes_[arc.nextstate] is final before it is read; the
    // check below stops on an arc that would break this.
    for (StateId s = n - 1; s >= 0; s--) {
      CompactWeight f = clat_->Final(s);
      // A state that is not final gets its own constant, so it is normally kept apart from a final
      // state with an empty string.
      size_t h = f == CompactWeight::Zero()
                     ? 0x51ed27ULL
                     : 0x2545f491ULL * StringHash(f.String());
      for (ArcIterator<MutableFst<CompactArc>> aiter(*clat_, s); !aiter.Done();
           aiter.Next()) {
        const CompactArc &arc = aiter.Value();
        if (arc.nextstate <= s)
          KALDI_ERR << "MinimizeCompactLattice: arc from state " << s << " to "
                    << arc.nextstate << " in a sorted lattice";
        size_t a =
            (static_cast<size_t>(arc.ilabel) + 0x632be5ULL) *
            (1 + StringHash(arc.weight.String()) * hashes_[arc.nextstate]);
        // Adding the arc terms, rather than chaining them, gives two states the same hash when
        // they hold the same arcs in a different order.
        h += a * 0x9e3779b1ULL;
      }
      hashes_[s] = h;
    }
  }

  void SortedArcs(StateId s, std::vector<CompactArc> *arcs) const {
    arcs->clear();
    for (ArcIterator<MutableFst<CompactArc>> aiter(*clat_, s); !aiter.Done();
         aiter.Next()) {
      CompactArc arc = aiter.Value();
      // Destinations are replaced by their representatives, so arcs to two states that were
      // already merged compare as equal. The map entries of all destinations must therefore be
      // settled before this is called.
      arc.nextstate = map_[arc.nextstate];
      arcs->push_back(arc);
    }
    std::sort(arcs->begin(), arcs->end(),
              [](const CompactArc &a, const CompactArc &b) {
                if (a.ilabel != b.ilabel) return a.ilabel < b.ilabel;
                return a.nextstate < b.nextstate;
              });
  }

  // Cheap tests come first; the arcs are copied and sorted only when final weights and arc counts
  // agree. The arc count test also keeps the loop below inside arcs_t_.
  bool Equivalent(StateId s, StateId t) {
    if (!ApproxEqual(clat_->Final(s), clat_->Final(t), delta_)) return false;
    if (clat_->NumArcs(s) != clat_->NumArcs(t)) return false;
    SortedArcs(s, &arcs_s_);
    SortedArcs(t, &arcs_t_);
    for (size_t i = 0; i < arcs_s_.size(); i++) {
      const CompactArc &a = arcs_s_[i], &b = arcs_t_[i];
      if (a.ilabel != b.ilabel || a.olabel != b.olabel ||
          a.nextstate != b.nextstate ||
          !ApproxEqual(a.weight, b.weight, delta_))
        return false;
    }
    return true;
  }

  // Each state maps to the first later state equivalent to it that is kept,
  // or to itself.
  void ComputeMap() {
    StateId n = clat_->NumStates();
    std::unordered_map<size_t, std::vector<StateId>> groups;
    for (StateId s = 0; s < n; s++) groups[hashes_[s]].push_back(s);
    map_.resize(n);
    for (StateId s = 0; s < n; s++) map_[s] = s;
    // Later states are settled first, so the map entries that Equivalent reads through SortedArcs
    // no longer change.
    for (StateId s = n - 1; s >= 0; s--) {
      const std::vector<StateId> &group = groups[hashes_[s]];
      // Groups were filled in ascending order, so the binary search finds the candidates after s.
      auto it = std::upper_bound(group.begin(), group.end(), s);
      for (; it != group.end(); ++it) {
        StateId t = *it;
        // Only kept states are candidates, so the map never needs following twice. If 3, 5 and 8
        // are equivalent, 5 maps to 8, and 3 skips 5 and maps to 8 too.
        if (map_[t] == t && Equivalent(s, t)) {
          map_[s] = t;
          break;
        }
      }
    }
  }

  void ApplyMap() {
    StateId n = clat_->NumStates();
    bool any = false;
    for (StateId s = 0; s < n; s++) any = any || map_[s] != s;
    if (!any) return;
    if (clat_->Start() != kNoStateId) clat_->SetStart(map_[clat_->Start()]);
    for (StateId s = 0; s < n; s++) {
      // Merged states keep their old arcs, since nothing will lead to them any more.
      if (map_[s] != s) continue;
      for (MutableArcIterator<MutableFst<CompactArc>> aiter(clat_, s);
           !aiter.Done(); aiter.Next()) {
        CompactArc arc = aiter.Value();
        if (map_[arc.nextstate] != arc.nextstate) {
          // A representative never has a lower number than the state it replaces, so the
          // redirected arc still points forward and the order holds.
          arc.nextstate = map_[arc.nextstate];
          aiter.SetValue(arc);
        }
      }
    }
    // Removes the merged states, which can no longer be reached from the start.
    Connect(clat_);
  }

  MutableFst<CompactArc> *clat_;
  float delta_;
  std::vector<size_t> hashes_;
  std::vector<StateId> map_;
  // Scratch buffers for Equivalent, kept as members so their storage is reused between calls.
  std::vector<CompactArc> arcs_s_, arcs_t_;
};

}  // namespace

template <class Weight, class IntType>
bool MinimizeCompactLattice(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *clat,
    float delta) {
  KALDI_ASSERT(clat != nullptr);
  return CompactLatticeMinimizer<Weight, IntType>(clat, delta).Minimize();
}

template bool MinimizeCompactLattice<LatticeWeightTpl<float>, int32>(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<float>, int32>>>
        *,
    float);

}  // namespace fst
