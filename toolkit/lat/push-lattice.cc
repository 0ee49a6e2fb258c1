// Pushing strings and weights of compact lattices.
#include "lat/push-lattice.h"

#include <fst/topsort.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace fst {
namespace {

// Moves labels and costs of a compact lattice towards its start without changing the string or
// total weight of a complete path. Both entry points first call SortForPush, because each then
// makes a backward pass, in which a state needs the results of its successors, and a forward pass
// that rewrites the arcs. For strings the backward result is the number of labels each state gives
// up; for weights it is the best weight to the end. The start state gives up nothing, so what is
// moved ends on the arcs leaving it. The two operations are independent: one leaves the weights
// alone, the other the strings.
template <class Arc>
bool SortForPush(MutableFst<Arc> *clat, const char *what) {
  KALDI_ASSERT(clat != nullptr);
  if (clat->Properties(kTopSorted, true) != 0) return true;
  if (TopSort(clat)) return true;
  KALDI_WARN << what << ": topological sorting of the lattice failed (it has "
             << "a cycle; probably your lexicon has empty words or your LM "
             << "has epsilon cycles)";
  return false;
}

template <class Weight, class IntType>
class StringPusher {
 public:
  typedef CompactLatticeWeightTpl<Weight, IntType> CompactWeight;
  typedef ArcTpl<CompactWeight> CompactArc;
  typedef typename CompactArc::StateId StateId;

  explicit StringPusher(MutableFst<CompactArc> *clat) : clat_(clat) {}

  void Push() {
    StateId n = clat_->NumStates(), start = clat_->Start();
    if (n == 0 || start == kNoStateId) return;
    shift_.assign(n, 0);
    std::vector<IntType> first, other;
    // Descending order ensures that shift_ of every destination is known. Strings are only read in
    // this pass; the lengths and prefixes below refer to the unpushed lattice.
    for (StateId s = n - 1; s >= 0; s--) {
      if (s == start) continue;  // nothing goes before the start
      CompactWeight final_weight = clat_->Final(s);
      bool is_final = final_weight != CompactWeight::Zero();
      size_t shift = std::numeric_limits<size_t>::max();
      if (is_final) shift = final_weight.String().size();
      size_t num_arcs = 0;
      for (ArcIterator<MutableFst<CompactArc>> aiter(*clat_, s); !aiter.Done();
           aiter.Next(), num_arcs++) {
        const CompactArc &arc = aiter.Value();
        if (arc.nextstate <= s)
          KALDI_ERR << "PushCompactLatticeStrings: arc from state " << s
                    << " to " << arc.nextstate << " in a sorted lattice";
        // The shift cannot exceed the shortest future. An arc with 2 labels into a state that
        // gives up 1 offers 3, and an arc with 1 label into a state that gives up 0 offers 1, so
        // the limit is 1.
        shift =
            std::min(shift, arc.weight.String().size() + shift_[arc.nextstate]);
      }
      // A dead end has no future to take labels from, and without this line its shift would stay
      // at the maximum value.
      if (num_arcs == 0 && !is_final) shift = 0;
      // Cut the shift down to what all the futures share.
      if (shift > 0 && num_arcs + (is_final ? 1 : 0) > 1) {
        first.clear();
        size_t arc_index = 0;
        // The first future serves as the reference for the others: the final string if there is
        // one, else the first arc, which the loop below then skips.
        if (is_final) {
          first.assign(final_weight.String().begin(),
                       final_weight.String().begin() + shift);
        } else {
          ArcIterator<MutableFst<CompactArc>> aiter(*clat_, s);
          ArcFuture(aiter.Value(), shift, &first);
          arc_index = 1;
        }
        ArcIterator<MutableFst<CompactArc>> aiter(*clat_, s);
        aiter.Seek(arc_index);
        // Each future can only shorten the shared prefix. With 4 5 6 as the reference and 4 5 9 as
        // the next future, shift drops from 3 to 2, and later arcs are compared on 2 labels only.
        for (; !aiter.Done() && shift > 0; aiter.Next()) {
          other.clear();
          ArcFuture(aiter.Value(), shift, &other);
          size_t i = 0;
          while (i < shift && first[i] == other[i]) i++;
          shift = i;
        }
      }
      shift_[s] = static_cast<int32>(shift);
    }
    std::vector<IntType> str;
    // Ascending order matters here. Prefix reads the strings of later states, which must still be
    // unpushed when the arcs leading to them are rewritten.
    for (StateId s = 0; s < n; s++) {
      size_t shift = shift_[s];
      for (MutableArcIterator<MutableFst<CompactArc>> aiter(clat_, s);
           !aiter.Done(); aiter.Next()) {
        CompactArc arc = aiter.Value();
        str = arc.weight.String();
        // The arc first gains at its end what the destination gives up, then loses at its front
        // what this state gives up. With string 7, a destination giving up 4 and a shift of 1, it
        // becomes 7 4 and then 4.
        Prefix(arc.nextstate, shift_[arc.nextstate], &str);
        if (shift > str.size())
          KALDI_ERR << "PushCompactLatticeStrings: inconsistent string lengths";
        arc.weight.SetString(
            std::vector<IntType>(str.begin() + shift, str.end()));
        aiter.SetValue(arc);
      }
      CompactWeight final_weight = clat_->Final(s);
      // A final string has no destination to gain labels from, so it only loses its front.
      if (final_weight != CompactWeight::Zero() && shift > 0) {
        const std::vector<IntType> &f = final_weight.String();
        final_weight.SetString(
            std::vector<IntType>(f.begin() + shift, f.end()));
        clat_->SetFinal(s, final_weight);
      }
    }
  }

 private:
  // Appends the first `len` labels of the futures of `arc` (its string, then
  // what its destination's futures share).
  void ArcFuture(const CompactArc &arc, size_t len, std::vector<IntType> *out) {
    const std::vector<IntType> &str = arc.weight.String();
    size_t take = std::min(len, str.size());
    out->insert(out->end(), str.begin(), str.begin() + take);
    // When the arc's own string is too short, the rest comes from the destination. It has enough
    // labels, since len is at most the arc's length plus the destination's shift.
    if (take < len) Prefix(arc.nextstate, len - take, out);
  }

  // Appends the first `len` labels shared by all futures of `s` (len is at
  // most shift_[s]); any one future gives them.
  void Prefix(StateId s, size_t len, std::vector<IntType> *out) {
    // Follows one path, taking labels until len is used up. Arcs with empty strings take nothing
    // but still advance, and the walk ends because arcs lead forward.
    while (len > 0) {
      CompactWeight final_weight = clat_->Final(s);
      // A final string is one of the futures that limited the shift, so it holds at least len
      // labels and can supply them all.
      if (final_weight != CompactWeight::Zero()) {
        const std::vector<IntType> &f = final_weight.String();
        if (f.size() < len)
          KALDI_ERR << "PushCompactLatticeStrings: inconsistent string lengths";
        out->insert(out->end(), f.begin(), f.begin() + len);
        return;
      }
      ArcIterator<MutableFst<CompactArc>> aiter(*clat_, s);
      if (aiter.Done())
        KALDI_ERR << "PushCompactLatticeStrings: inconsistent string lengths";
      const CompactArc &arc = aiter.Value();
      const std::vector<IntType> &str = arc.weight.String();
      size_t take = std::min(len, str.size());
      out->insert(out->end(), str.begin(), str.begin() + take);
      len -= take;
      s = arc.nextstate;
    }
  }

  MutableFst<CompactArc> *clat_;
  std::vector<int32> shift_;  // labels that move out of each state
};

}  // namespace

template <class Weight, class IntType>
bool PushCompactLatticeStrings(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *clat) {
  if (!SortForPush(clat, "PushCompactLatticeStrings")) return false;
  StringPusher<Weight, IntType>(clat).Push();
  return true;
}

template <class Weight, class IntType>
bool PushCompactLatticeWeights(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *clat) {
  typedef CompactLatticeWeightTpl<Weight, IntType> CompactWeight;
  typedef ArcTpl<CompactWeight> CompactArc;
  typedef typename CompactArc::StateId StateId;
  if (!SortForPush(clat, "PushCompactLatticeWeights")) return false;
  StateId n = clat->NumStates(), start = clat->Start();
  if (n == 0 || start == kNoStateId) return true;
  // Zero marks a state from which no final state is reached; sums over its arcs leave it at Zero.
  std::vector<Weight> to_end(n, Weight::Zero());
  for (StateId s = n - 1; s >= 0; s--) {
    Weight w = clat->Final(s).Weight();
    for (ArcIterator<MutableFst<CompactArc>> aiter(*clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactArc &arc = aiter.Value();
      if (arc.nextstate <= s)
        KALDI_ERR << "PushCompactLatticeWeights: arc from state " << s << " to "
                  << arc.nextstate << " in a sorted lattice";
      // Plus on lattice weights keeps the better of the two, so w becomes the weight of the best
      // path, not a sum over paths.
      w = Plus(w, Times(arc.weight.Weight(), to_end[arc.nextstate]));
    }
    to_end[s] = w;
  }
  // This must follow the backward pass and precede the rewriting. With One here, nothing is
  // divided out at the start.
  to_end[start] = Weight::One();  // the total stays on the start's arcs
  for (StateId s = 0; s < n; s++) {
    const Weight &here = to_end[s];
    // Dividing by Zero has no useful result, so states that cannot reach the end keep their
    // weights.
    if (here == Weight::Zero()) continue;
    for (MutableArcIterator<MutableFst<CompactArc>> aiter(clat, s);
         !aiter.Done(); aiter.Next()) {
      CompactArc arc = aiter.Value();
      const Weight &there = to_end[arc.nextstate];
      if (there == Weight::Zero()) continue;
      // In costs: arcs of 1 and 2 into states with best costs 3 and 5 give here = 4, and become 0
      // and 3. An arc of cost 2 from the start into this state becomes 6. Along a path the added
      // and removed terms cancel.
      arc.weight.SetWeight(Times(arc.weight.Weight(), Divide(there, here)));
      aiter.SetValue(arc);
    }
    CompactWeight final_weight = clat->Final(s);
    if (final_weight != CompactWeight::Zero()) {
      // The final weight is one of the ways to the end counted in here, so it is divided by the
      // same value as the arcs.
      final_weight.SetWeight(Divide(final_weight.Weight(), here));
      clat->SetFinal(s, final_weight);
    }
  }
  return true;
}

typedef LatticeWeightTpl<float> LatWeight;
template bool PushCompactLatticeStrings<LatWeight, int32>(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatWeight, int32>>> *);
template bool PushCompactLatticeWeights<LatWeight, int32>(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatWeight, int32>>> *);

}  // namespace fst
