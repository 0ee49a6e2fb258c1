// Pruned lattice determinisation and its phone-level form.
#include "lat/determinize-lattice-pruned.h"

#include <fst/arcsort.h>
#include <fst/connect.h>
#include <fst/invert.h>
#include <fst/topsort.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fstext/fstext-utils.h"
#include "fstext/label-string-trie.h"
#include "fstext/lattice-utils.h"
#include "lat/minimize-lattice.h"
#include "lat/push-lattice.h"

namespace fst {
namespace {

// Stands for a state with no path to it or from it, so that sums and minima need no special case.
const double kInfCost = std::numeric_limits<double>::infinity();

// Removes from a topologically sorted lattice every arc and final weight
// whose best path costs more than the best path plus `beam`, then trims it.
template <class Weight>
void PruneSortedLattice(double beam, VectorFst<ArcTpl<Weight>> *lat) {
  // Works in three passes over the state numbers: forward costs going up, backward costs going
  // down, then the cut. One pass each is enough only because arcs lead to higher-numbered states.
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::StateId StateId;
  StateId n = lat->NumStates(), start = lat->Start();
  if (n == 0 || start == kNoStateId) return;
  std::vector<double> fwd(n, kInfCost), bwd(n, kInfCost);
  fwd[start] = 0.0;
  for (StateId s = 0; s < n; s++) {
    if (fwd[s] == kInfCost) continue;
    for (ArcIterator<VectorFst<Arc>> aiter(*lat, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      double c = fwd[s] + ConvertToCost(arc.weight);
      if (c < fwd[arc.nextstate]) fwd[arc.nextstate] = c;
    }
  }
  for (StateId s = n - 1; s >= 0; s--) {
    double c = ConvertToCost(lat->Final(s));
    for (ArcIterator<VectorFst<Arc>> aiter(*lat, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      c = std::min(c, ConvertToCost(arc.weight) + bwd[arc.nextstate]);
    }
    bwd[s] = c;
  }
  // With a best path of cost 20 and a beam of 6, an arc stays as long as the best path through it
  // costs at most 26.
  double cutoff = bwd[start] + beam;
  StateId dead = lat->AddState();  // not final, no arcs: Connect removes it
  for (StateId s = 0; s < n; s++) {
    Weight f = lat->Final(s);
    if (f != Weight::Zero() && fwd[s] + ConvertToCost(f) > cutoff)
      lat->SetFinal(s, Weight::Zero());
    for (MutableArcIterator<VectorFst<Arc>> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      // Redirecting an arc, unlike deleting it, leaves the iterator valid. An arc is read once,
      // before its own redirection, so the cost arrays are never indexed with the extra state, for
      // which they have no entry.
      if (fwd[s] + ConvertToCost(arc.weight) + bwd[arc.nextstate] > cutoff) {
        arc.nextstate = dead;
        aiter.SetValue(arc);
      }
    }
  }
  Connect(lat);
}

// Checks shared by both output forms; false when the input is empty.
template <class Arc>
bool CheckPrunedInput(const ExpandedFst<Arc> &ifst, double beam,
                      const DeterminizeLatticePrunedOptions &opts) {
  // Written as a negated range test so that a NaN is refused too; the beam is tested the same way.
  if (!(opts.retry_cutoff >= 0.0 && opts.retry_cutoff < 1.0))
    KALDI_ERR << "DeterminizeLatticePruned: retry_cutoff must be in [0, 1), "
              << "not " << opts.retry_cutoff;
  if (!(beam > 0.0))
    KALDI_ERR << "DeterminizeLatticePruned: the beam must be positive, not "
              << beam;
  if (ifst.Properties(kError, false) & kError)
    KALDI_ERR << "DeterminizeLatticePruned: the input has the error property";
  // Not an error: the caller clears the output and reports success.
  if (ifst.NumStates() == 0) return false;
  lattice_internal::CheckStateIds(ifst, "DeterminizeLatticePruned");
  // Pruning, backward costs and epsilon closure visit states in number order and do not go back,
  // so an unsorted input would give them wrong costs.
  if (ifst.Properties(kTopSorted, true) == 0)
    KALDI_ERR << "DeterminizeLatticePruned: the input lattice must be "
              << "topologically sorted (and so acyclic)";
  return true;
}

}  // namespace

namespace internal {

// Subset construction on input labels that keeps the best output string of a label sequence. An
// output state is a set of input states, each with the weight and string it still owes; what they
// have in common has moved to the arc leading in. Initialize queues the transitions of the start
// state, Determinize takes the cheapest task, and ProcessTransition turns it into an arc, perhaps
// creating a state that queues more. Output then reads the finished states. Two hashes recognise
// known subsets, one before and one after epsilon closure. An object serves for one run, as
// Initialize does not clear earlier results.
template <class Weight, class IntType>
class PrunedLatticeDeterminizer {
 public:
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::Label Label;
  typedef typename Arc::StateId StateId;
  typedef LabelStringTrie<IntType> Trie;
  typedef typename Trie::Id StringId;
  typedef CompactLatticeWeightTpl<Weight, IntType> CompactWeight;
  typedef ArcTpl<CompactWeight> CompactArc;

  PrunedLatticeDeterminizer(const ExpandedFst<Arc> &ifst, double beam,
                            const DeterminizeLatticePrunedOptions &opts)
      : ifst_(ifst.Copy()),
        beam_(beam),
        opts_(opts),
        minimal_hash_(3, SubsetHash(), SubsetEqual(opts.delta)),
        initial_hash_(3, SubsetHash(), SubsetEqual(opts.delta)) {}

  // Expands best first until the queue is empty (true) or a limit is
  // reached (false). *effective_beam receives how far beyond the best path
  // the expansion got.
  bool Determinize(double *effective_beam) {
    // The cheapest complete paths are expanded first, so stopping at a limit loses the costliest
    // part. Limits are tested before a task is taken, which leaves the task that was next in the
    // queue to show how far the expansion got. The arc count includes final weights.
    Initialize();
    while (!queue_.empty()) {
      size_t num_states = output_states_.size();
      if ((opts_.max_states > 0 &&
           num_states > static_cast<size_t>(opts_.max_states)) ||
          (opts_.max_arcs > 0 &&
           num_arcs_ > static_cast<size_t>(opts_.max_arcs)) ||
          (num_states % 10 == 0 && !CheckMemoryUsage())) {
        KALDI_VLOG(1) << "Pruned lattice determinization stopped at a limit: "
                      << num_states << " states, " << num_arcs_ << " arcs";
        break;
      }
      // The task leaves the queue before it is processed, since processing pushes new tasks onto
      // the same heap.
      std::pop_heap(queue_.begin(), queue_.end(), TaskCompare());
      std::unique_ptr<Task> task = std::move(queue_.back());
      queue_.pop_back();
      ProcessTransition(task->state, task->label, &task->subset);
    }
    // With a best path of cost 20 and a cheapest waiting task of 24, the beam really covered is 4.
    // An empty queue means that the full beam was covered.
    if (effective_beam != nullptr)
      *effective_beam =
          queue_.empty() ? beam_ : queue_.front()->priority_cost - best_cost_;
    return queue_.empty();
  }

  void Output(MutableFst<CompactArc> *ofst) {
    // States keep their numbers, and state 0, made by Initialize, is the start. When the input has
    // no start state none was made, and the output stays empty.
    ofst->DeleteStates();
    ofst->SetStart(kNoStateId);
    StateId n = static_cast<StateId>(output_states_.size());
    if (n == 0) return;
    for (StateId s = 0; s < n; s++) ofst->AddState();
    ofst->SetStart(0);
    std::vector<IntType> seq;
    for (StateId s = 0; s < n; s++) {
      for (const TempArc &t : output_states_[s]->arcs) {
        trie_.ToVector(t.string, &seq);
        CompactWeight w(t.weight, seq);
        if (t.nextstate == kNoStateId)
          ofst->SetFinal(s, w);
        else
          ofst->AddArc(s, CompactArc(t.ilabel, t.ilabel, w, t.nextstate));
      }
    }
  }

  void Output(MutableFst<Arc> *ofst) {
    // Spells a string out as a chain of arcs, one symbol each, with the input label and the weight
    // on the first. Label 9 with string 5 6 7 becomes 9:5 with the weight, then 0:6, then 0:7 into
    // the next state. Chain states are numbered after the determinized ones, so the result need
    // not be topologically sorted.
    ofst->DeleteStates();
    ofst->SetStart(kNoStateId);
    StateId n = static_cast<StateId>(output_states_.size());
    if (n == 0) return;
    for (StateId s = 0; s < n; s++) ofst->AddState();
    ofst->SetStart(0);
    std::vector<IntType> seq;
    for (StateId s = 0; s < n; s++) {
      for (const TempArc &t : output_states_[s]->arcs) {
        trie_.ToVector(t.string, &seq);
        StateId cur = s;
        size_t len = seq.size();
        if (t.nextstate == kNoStateId) {
          // A final weight has no label and no next state: string 5 6 makes two arcs, the first
          // with the weight, and the new last state becomes final with weight One. With an empty
          // string the weight stays on the state itself.
          for (size_t i = 0; i < len; i++) {
            StateId next = ofst->AddState();
            ofst->AddArc(
                cur, Arc(0, seq[i], i == 0 ? t.weight : Weight::One(), next));
            cur = next;
          }
          ofst->SetFinal(cur, len == 0 ? t.weight : Weight::One());
        } else {
          // Stops one symbol early, because the last symbol belongs on the arc into the real next
          // state. When there is at most one symbol, that arc is also the first and takes the
          // label and the weight.
          for (size_t i = 0; i + 1 < len; i++) {
            StateId next = ofst->AddState();
            ofst->AddArc(cur, Arc(i == 0 ? t.ilabel : 0, seq[i],
                                  i == 0 ? t.weight : Weight::One(), next));
            cur = next;
          }
          ofst->AddArc(cur,
                       Arc(len <= 1 ? t.ilabel : 0, len > 0 ? seq.back() : 0,
                           len <= 1 ? t.weight : Weight::One(), t.nextstate));
        }
      }
    }
  }

 private:
  // An input state within a subset, with the part of the weight and output string of its best path
  // that no output arc carries yet.
  struct Element {
    StateId state;
    StringId string;
    Weight weight;
  };
  // An arc of the output; nextstate kNoStateId marks a final weight.
  struct TempArc {
    Label ilabel;
    StringId string;
    StateId nextstate;
    Weight weight;
  };
  // Held by pointer, because the keys of minimal_hash_ point at minimal_subset and must stay valid
  // while output_states_ grows.
  struct OutputState {
    std::vector<Element> minimal_subset;
    std::vector<TempArc> arcs;
    double forward_cost;  // cost of the best path from the start
  };
  // The transition on `label` out of output state `state`, still to expand.
  struct Task {
    StateId state;
    Label label;
    std::vector<Element> subset;  // not normalised
    double priority_cost;         // best path through it
  };
  // The standard heap functions keep the largest element on top, so the comparison is reversed to
  // bring up the lowest cost.
  struct TaskCompare {
    bool operator()(const std::unique_ptr<Task> &a,
                    const std::unique_ptr<Task> &b) const {
      return a->priority_cost > b->priority_cost;
    }
  };
  // Leaves the weights out: two weights equal within delta could hash apart and would then never
  // be compared. The result depends on the order of the elements, hence the sorting on state, and
  // on the string ids, hence the rebuilding of both maps when strings are renumbered.
  struct SubsetHash {
    size_t operator()(const std::vector<Element> *subset) const {
      size_t hash = 0, factor = 1;
      for (const Element &e : *subset) {
        hash = hash * factor + static_cast<size_t>(e.state) +
               static_cast<size_t>(e.string) * 7853;
        factor *= 23531;
      }
      return hash;
    }
  };
  // Compares strings by id alone, which relies on the trie giving equal strings the same id.
  // Weights need only agree within delta, so that rounding differences do not split a state in
  // two.
  struct SubsetEqual {
    explicit SubsetEqual(float delta) : delta(delta) {}
    bool operator()(const std::vector<Element> *a,
                    const std::vector<Element> *b) const {
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); i++) {
        const Element &x = (*a)[i], &y = (*b)[i];
        if (x.state != y.state || x.string != y.string ||
            !ApproxEqual(x.weight, y.weight, delta))
          return false;
      }
      return true;
    }
    float delta;
  };
  typedef std::unordered_map<const std::vector<Element> *, StateId, SubsetHash,
                             SubsetEqual>
      MinimalHash;
  typedef std::unordered_map<const std::vector<Element> *, Element, SubsetHash,
                             SubsetEqual>
      InitialHash;

  // -1, 0, 1 as (wa, sa) is worse than, equal to or better than (wb, sb).
  int Compare(const Weight &wa, StringId sa, const Weight &wb,
              StringId sb) const {
    // The string decides only between equal weights, so the winner does not depend on the order in
    // which paths are met.
    int c = fst::Compare(wa, wb);
    if (c != 0) return c;
    return trie_.Compare(sa, sb);
  }

  // An estimate from running counts, cheap enough to take often. It covers the strings, the output
  // arcs and the stored subsets, not the subsets of queued tasks.
  size_t MemSize() const {
    return trie_.MemSize() + num_arcs_ * sizeof(TempArc) +
           num_elems_ * sizeof(Element);
  }

  // Past max_mem, compacts the string store; false when that did not bring
  // the use below 80% of max_mem.
  bool CheckMemoryUsage() {
    // A limit of zero or less means no limit.
    if (opts_.max_mem <= 0) return true;
    size_t before = MemSize();
    if (before <= static_cast<size_t>(opts_.max_mem)) return true;
    RebuildStrings();
    size_t after = MemSize();
    KALDI_VLOG(2) << "Compacted the strings of pruned determinization: "
                  << before << " -> " << after << " bytes";
    // The margin keeps the next check from compacting again at once. With max_mem at 50000000,
    // compaction has to come down to 40000000 bytes or less, or the expansion ends.
    if (after > static_cast<size_t>(opts_.max_mem * 0.8)) {
      KALDI_WARN << "Did not reach requested beam in determinize-lattice: "
                 << "size exceeds maximum " << opts_.max_mem << " bytes";
      return false;
    }
    return true;
  }

  // Rebuilds the string trie with only the strings still referred to,
  // renumbering them everywhere.
  void RebuildStrings() {
    // Runs between two tasks, when the live string ids are all in the containers walked below. An
    // id held elsewhere, such as in a local variable, would refer to the discarded trie.
    Trie fresh;
    std::unordered_map<StringId, StringId> map;
    std::vector<IntType> seq;
    // An old string is copied once, on first sight; further elements that share it get the same
    // new id, so comparison by id keeps working.
    auto remap = [&](StringId *id) {
      auto it = map.find(*id);
      if (it == map.end()) {
        trie_.ToVector(*id, &seq);
        it = map.emplace(*id, fresh.Append(Trie::Empty(), seq)).first;
      }
      *id = it->second;
    };
    for (auto &state : output_states_) {
      for (Element &e : state->minimal_subset) remap(&e.string);
      for (TempArc &a : state->arcs) remap(&a.string);
    }
    // Priorities do not depend on strings, so the heap order survives the renumbering.
    for (auto &task : queue_)
      for (Element &e : task->subset) remap(&e.string);
    // The ids are part of the hash, so a key may not change while it is in the map. The entries
    // are set aside, the map is emptied, the keys are edited in place in initial_subsets_, and the
    // entries go back in under their new hashes.
    std::vector<std::pair<const std::vector<Element> *, Element>> initial(
        initial_hash_.begin(), initial_hash_.end());
    initial_hash_.clear();
    for (auto &entry : initial) {
      auto *key = const_cast<std::vector<Element> *>(entry.first);
      for (Element &e : *key) remap(&e.string);
      remap(&entry.second.string);
    }
    trie_ = std::move(fresh);
    for (auto &entry : initial) initial_hash_.emplace(entry);
    // Its keys were renumbered above as well. A state's position in output_states_ is its number,
    // so the map can be built anew from there.
    minimal_hash_.clear();
    for (size_t i = 0; i < output_states_.size(); i++)
      minimal_hash_.emplace(&output_states_[i]->minimal_subset,
                            static_cast<StateId>(i));
  }

  // Whether a state matters to a determinised state: final, or with a
  // non-epsilon arc of non-Zero weight.
  bool IsEmittingOrFinal(StateId s) {
    // The answer is remembered, as the same input state can turn up in many subsets.
    char &c = emitting_[s];
    if (c == 0) {
      c = 1;
      if (finals_[s] != Weight::Zero()) c = 2;
      for (const Arc *arc = ArcsBegin(s), *end = ArcsEnd(s);
           c == 1 && arc != end; ++arc)
        if (arc->ilabel != 0 && arc->weight != Weight::Zero()) c = 2;
    }
    return c == 2;
  }

  // Drops states that offer no final weight and no usable labelled arc. The closure has already
  // followed their epsilons, and keeping them would separate subsets that behave alike. The order
  // is kept, and the result may be empty.
  void ConvertToMinimal(std::vector<Element> *subset) {
    size_t out = 0;
    for (size_t i = 0; i < subset->size(); i++)
      if (IsEmittingOrFinal((*subset)[i].state))
        (*subset)[out++] = (*subset)[i];
    subset->resize(out);
  }

  // Follows input epsilons, keeping the best (weight, string) per state, in
  // order of state number (the input is topologically sorted, so each state
  // is expanded once). The result is sorted on state.
  void EpsilonClosure(std::vector<Element> *subset) {
    // The heap yields states in ascending order and epsilon arcs lead upwards, so the best weight
    // and string of a state are settled before it is expanded. Take epsilons from 1 to 3 at cost
    // 5, from 1 to 2 at cost 1 and from 2 to 3 at cost 1: state 3 enters with 5, drops to 2 when
    // state 2 is expanded, and only then is expanded itself.
    std::vector<StateId> &heap = closure_heap_;
    std::vector<Element> &elems = closure_elems_;
    auto later = [](StateId a, StateId b) { return a > b; };
    heap.clear();
    elems.clear();
    // The subset must hold a state at most once, since a later entry would replace an earlier one
    // without comparison. MakeSubsetUnique ensures this for queued subsets.
    for (const Element &e : *subset) {
      int32 &pos = closure_pos_[e.state];
      if (pos < 0) {
        pos = static_cast<int32>(elems.size());
        elems.push_back(e);
      } else {
        elems[pos] = e;
      }
      heap.push_back(e.state);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    size_t counter = 0;
    StateId last = kNoStateId;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      StateId s = heap.back();
      heap.pop_back();
      if (s == last) continue;  // queued more than once
      last = s;
      // A positive max_loop bounds the states expanded in a single closure; going past it raises
      // instead of returning a partial subset.
      if (opts_.max_loop > 0 && counter++ > static_cast<size_t>(opts_.max_loop))
        KALDI_ERR << "Lattice determinization aborted since looped more than "
                  << opts_.max_loop << " times during epsilon closure.";
      // A copy, since adding elements below may reallocate the vector.
      const Element elem = elems[closure_pos_[s]];
      for (const Arc *ap = ArcsBegin(s), *end = ArcsEnd(s); ap != end; ++ap) {
        const Arc &arc = *ap;
        // On label-sorted input the epsilons come first, so the first other label ends the search;
        // otherwise the remaining arcs still have to be looked at.
        if (arc.ilabel != 0) {
          if (sorted_) break;
          continue;
        }
        if (arc.weight == Weight::Zero()) continue;
        Weight w = Times(elem.weight, arc.weight);
        int32 &pos = closure_pos_[arc.nextstate];
        if (pos < 0) {
          StringId str = arc.olabel == 0
                             ? elem.string
                             : trie_.Successor(elem.string, arc.olabel);
          pos = static_cast<int32>(elems.size());
          elems.push_back(Element{arc.nextstate, str, w});
          heap.push_back(arc.nextstate);
          std::push_heap(heap.begin(), heap.end(), later);
        } else {
          Element &old = elems[pos];
          // Extending a string can add a node to the trie, so the weights are compared first. The
          // string is built only to break a tie or when the new path has won.
          int c = fst::Compare(w, old.weight);
          bool have_str = false;
          StringId str = elem.string;
          if (c == 0) {
            if (arc.olabel != 0) str = trie_.Successor(elem.string, arc.olabel);
            have_str = true;
            c = Compare(w, str, old.weight, old.string);
          }
          if (c == 1) {
            if (!have_str && arc.olabel != 0)
              str = trie_.Successor(elem.string, arc.olabel);
            old.string = str;
            old.weight = w;  // still queued: it is after s
          }
        }
      }
    }
    // Resets just the entries that were used, so the cost follows the size of the closure and not
    // that of the lattice. The next closure relies on finding -1 throughout.
    for (const Element &e : elems) closure_pos_[e.state] = -1;
    // Gives equal subsets the same order, which the hash and the element-by-element comparison
    // need.
    std::sort(
        elems.begin(), elems.end(),
        [](const Element &a, const Element &b) { return a.state < b.state; });
    subset->assign(elems.begin(), elems.end());
  }

  // Takes the total weight and the common string prefix out of the elements.
  void NormalizeSubset(std::vector<Element> *elems, Weight *total,
                       StringId *common) {
    // There is nothing to divide out of an empty subset, so it yields a Zero weight and an empty
    // string.
    if (elems->empty()) {
      KALDI_WARN << "empty subset";
      *common = Trie::Empty();
      *total = Weight::Zero();
      return;
    }
    *common = (*elems)[0].string;
    // Plus keeps the better weight, so w ends as the best of the subset. Costs 3 and 5 with
    // strings 7 8 9 and 7 8 give a total of 3 and the common string 7 8, and leave the elements
    // with costs 0 and 2 and strings 9 and empty. Subsets that differ only in what came before
    // thus become equal and share a state.
    Weight w = (*elems)[0].weight;
    for (size_t i = 1; i < elems->size(); i++) {
      w = Plus(w, (*elems)[i].weight);
      if (*common != Trie::Empty())
        *common = trie_.CommonPrefix(*common, (*elems)[i].string);
    }
    if (w == Weight::Zero())
      KALDI_ERR << "DeterminizeLatticePruned: a subset of Zero weight";
    size_t len = trie_.Length(*common);
    for (Element &e : *elems) {
      e.weight = Divide(e.weight, w, DIVIDE_LEFT);
      e.string = trie_.RemovePrefix(e.string, len);
    }
    *total = w;
  }

  // Keeps the best element of each state of a subset sorted on state.
  void MakeSubsetUnique(std::vector<Element> *subset) {
    // Equal states are neighbours after sorting, so looking at the last element kept is enough.
    // The write position never passes the read position, so no unread element is lost.
    size_t out = 0;
    for (size_t i = 0; i < subset->size(); i++) {
      const Element &e = (*subset)[i];
      if (out > 0 && (*subset)[out - 1].state == e.state) {
        Element &b = (*subset)[out - 1];
        if (Compare(e.weight, e.string, b.weight, b.string) == 1) {
          b.string = e.string;
          b.weight = e.weight;
        }
      } else {
        (*subset)[out++] = e;
      }
    }
    subset->resize(out);
  }

  // The elements of a subset all stand for the same label sequence, so one final weight survives:
  // the best, with ties decided by the string. It is stored as an arc to kNoStateId, and left out
  // when the complete path ending here costs more than the cutoff.
  void ProcessFinal(StateId id) {
    OutputState &state = *output_states_[id];
    bool is_final = false;
    Weight final_weight = Weight::Zero();
    StringId final_string = Trie::Empty();
    for (const Element &e : state.minimal_subset) {
      Weight w = Times(e.weight, finals_[e.state]);
      if (w != Weight::Zero() &&
          (!is_final ||
           Compare(w, e.string, final_weight, final_string) == 1)) {
        is_final = true;
        final_weight = w;
        final_string = e.string;
      }
    }
    if (is_final &&
        ConvertToCost(final_weight) + state.forward_cost <= cutoff_) {
      state.arcs.push_back(TempArc{0, final_string, kNoStateId, final_weight});
      num_arcs_++;
    }
  }

  // Queues the transitions out of a new output state, one per input label,
  // except those whose best path falls outside the beam.
  void ProcessTransitions(StateId id) {
    // Gathers the labelled arcs of all elements and then sorts them, so that one label forms one
    // run and repeated states within it are adjacent, as MakeSubsetUnique requires.
    std::vector<std::pair<Label, Element>> &all = all_elems_;
    all.clear();
    for (const Element &e : output_states_[id]->minimal_subset) {
      for (const Arc *ap = ArcsBegin(e.state), *end = ArcsEnd(e.state);
           ap != end; ++ap) {
        const Arc &arc = *ap;
        // Epsilons were dealt with by the closure. An arc of Zero weight is no path, and a subset
        // made only of such arcs would make NormalizeSubset raise.
        if (arc.ilabel == 0 || arc.weight == Weight::Zero()) continue;
        StringId str =
            arc.olabel == 0 ? e.string : trie_.Successor(e.string, arc.olabel);
        all.emplace_back(arc.ilabel, Element{arc.nextstate, str,
                                             Times(e.weight, arc.weight)});
      }
    }
    std::sort(all.begin(), all.end(),
              [](const std::pair<Label, Element> &a,
                 const std::pair<Label, Element> &b) {
                if (a.first != b.first) return a.first < b.first;
                return a.second.state < b.second.state;
              });
    double forward_cost = output_states_[id]->forward_cost;
    for (size_t i = 0; i < all.size();) {
      std::unique_ptr<Task> task(new Task);
      task->state = id;
      task->label = all[i].first;
      task->priority_cost = kInfCost;
      for (; i < all.size() && all[i].first == task->label; i++) {
        const Element &e = all[i].second;
        task->subset.push_back(e);
        // With a forward cost of 4 and elements of cost 1 and 2 whose states have backward costs 3
        // and 1, the smaller sum is min(4, 3) = 3 and the priority becomes 7. The backward costs
        // are exact for the input lattice, so this is the true cost of the best path through the
        // transition.
        task->priority_cost =
            std::min(task->priority_cost,
                     ConvertToCost(e.weight) + backward_costs_[e.state]);
      }
      task->priority_cost += forward_cost;
      // The index is already past this label, so the whole transition is dropped here, before any
      // work on its subset.
      if (task->priority_cost > cutoff_) continue;
      MakeSubsetUnique(&task->subset);
      queue_.push_back(std::move(task));
      std::push_heap(queue_.begin(), queue_.end(), TaskCompare());
    }
    all.clear();
  }

  // Takes `subset` over when it makes a new state.
  StateId MinimalToStateId(std::vector<Element> *subset, double forward_cost) {
    // A known state keeps the forward cost it was created with. Tasks are taken in order of their
    // best complete path, so the first arrival is the cheapest, up to the tolerance in delta.
    auto it = minimal_hash_.find(subset);
    if (it != minimal_hash_.end()) return it->second;
    StateId id = static_cast<StateId>(output_states_.size());
    num_elems_ += subset->size();
    output_states_.emplace_back(
        new OutputState{std::move(*subset), {}, forward_cost});
    // The key must be the stored subset, as the caller's vector has been moved from. The state is
    // entered in the map and given its number before its final weight and transitions, which look
    // it up by that number.
    minimal_hash_.emplace(&output_states_.back()->minimal_subset, id);
    ProcessFinal(id);
    ProcessTransitions(id);
    return id;
  }

  // The output state reached from a normalised subset before its epsilon
  // closure, with the weight and string left over by normalising it. Takes
  // `subset_in` over when it is new.
  StateId InitialToStateId(std::vector<Element> *subset_in, double forward_cost,
                           Weight *remaining_weight, StringId *common_prefix) {
    // Looking up the subset before its closure saves repeating the closure for one already seen.
    // The leftover weight and string depend only on that subset, so they are kept with the entry
    // and returned again on a hit.
    auto it = initial_hash_.find(subset_in);
    if (it != initial_hash_.end()) {
      *remaining_weight = it->second.weight;
      *common_prefix = it->second.string;
      return it->second.state;
    }
    std::vector<Element> &subset = closure_subset_;
    // The closure works on a copy, because the subset as it came in becomes the key. The scratch
    // vector is free again by the next call, even after its contents were moved into a new state.
    subset.assign(subset_in->begin(), subset_in->end());
    EpsilonClosure(&subset);
    ConvertToMinimal(&subset);
    Element elem;
    NormalizeSubset(&subset, &elem.weight, &elem.string);
    forward_cost += ConvertToCost(elem.weight);
    StateId ans = MinimalToStateId(&subset, forward_cost);
    *remaining_weight = elem.weight;
    *common_prefix = elem.string;
    elem.state = ans;
    num_elems_ += subset_in->size();
    // Growing a deque at its end leaves the addresses of earlier elements unchanged, so the
    // pointers used as keys stay valid.
    initial_subsets_.push_back(std::move(*subset_in));
    initial_hash_.emplace(&initial_subsets_.back(), elem);
    return ans;
  }

  void ProcessTransition(StateId from, Label ilabel,
                         std::vector<Element> *subset) {
    // Normalizing happens twice, here before the closure and in InitialToStateId after it, and the
    // new arc carries both leftovers in path order. If the first leaves cost 3 and string 7 and
    // the second cost 1 and string 8, the arc gets cost 4 and string 7 8.
    double forward_cost = output_states_[from]->forward_cost;
    Weight tot;
    StringId common;
    NormalizeSubset(subset, &tot, &common);
    forward_cost += ConvertToCost(tot);
    Weight next_tot;
    StringId next_common;
    StateId next =
        InitialToStateId(subset, forward_cost, &next_tot, &next_common);
    common = trie_.Concatenate(common, next_common);
    tot = Times(tot, next_tot);
    output_states_[from]->arcs.push_back(TempArc{ilabel, common, next, tot});
    num_arcs_++;
  }

  // Copies the input's arcs into one array and its final weights into
  // another, which the expansion reads without virtual calls.
  void CopyInput() {
    // The extra last offset lets a state's arcs end where the next state's begin, without a
    // special case: two states with 3 and 1 arcs give offsets 0, 3, 4.
    StateId n = ifst_->NumStates();
    arc_begin_.resize(n + 1);
    finals_.resize(n);
    size_t num_arcs = 0;
    for (StateId s = 0; s < n; s++) num_arcs += ifst_->NumArcs(s);
    arcs_.clear();
    arcs_.reserve(num_arcs);
    for (StateId s = 0; s < n; s++) {
      arc_begin_[s] = arcs_.size();
      finals_[s] = ifst_->Final(s);
      for (ArcIterator<ExpandedFst<Arc>> aiter(*ifst_, s); !aiter.Done();
           aiter.Next())
        arcs_.push_back(aiter.Value());
    }
    arc_begin_[n] = arcs_.size();
  }

  const Arc *ArcsBegin(StateId s) const { return arcs_.data() + arc_begin_[s]; }
  const Arc *ArcsEnd(StateId s) const {
    return arcs_.data() + arc_begin_[s + 1];
  }

  void ComputeBackwardCosts() {
    // Needs the arrays filled by CopyInput. Going down in state number, the cost of a next state
    // is known before it is used. A state that reaches no final state keeps an infinite cost,
    // which puts transitions leading only there beyond a finite cutoff.
    StateId n = static_cast<StateId>(finals_.size());
    backward_costs_.assign(n, kInfCost);
    for (StateId s = n - 1; s >= 0; s--) {
      double c = ConvertToCost(finals_[s]);
      for (const Arc *arc = ArcsBegin(s), *end = ArcsEnd(s); arc != end; ++arc)
        c = std::min(
            c, ConvertToCost(arc->weight) + backward_costs_[arc->nextstate]);
      backward_costs_[s] = c;
    }
  }

  void Initialize() {
    // Asks for the property without computing it. When it is not known, the closure scans all the
    // arcs of a state, which is slower but gives the same result.
    sorted_ = (ifst_->Properties(kILabelSorted, false) & kILabelSorted) != 0;
    emitting_.assign(ifst_->NumStates(), 0);
    closure_pos_.assign(ifst_->NumStates(), -1);
    CopyInput();
    ComputeBackwardCosts();
    StateId start = ifst_->Start();
    // The queue stays empty, so Determinize reports success and Output writes no states.
    if (start == kNoStateId) return;
    best_cost_ = backward_costs_[start];
    if (best_cost_ == kInfCost)
      KALDI_WARN << "Total weight of input lattice is zero.";
    // An infinite beam makes the cutoff infinite, and nothing is dropped on cost.
    cutoff_ = best_cost_ + beam_;
    minimal_hash_.rehash(ifst_->NumStates() / 2 + 3);
    initial_hash_.rehash(ifst_->NumStates() / 2 + 3);
    std::vector<Element> subset(1,
                                Element{start, Trie::Empty(), Weight::One()});
    EpsilonClosure(&subset);
    ConvertToMinimal(&subset);
    // The start state is not normalised, so that no weight or string is
    // left over before it.
    output_states_.emplace_back(new OutputState{subset, {}, 0.0});
    // The subset is registered as state 0, so a later transition that arrives at the same subset
    // comes back to the start state.
    minimal_hash_.emplace(&output_states_.back()->minimal_subset, 0);
    num_elems_ += subset.size();
    ProcessFinal(0);
    ProcessTransitions(0);
  }

  std::unique_ptr<const ExpandedFst<Arc>> ifst_;
  std::vector<Arc> arcs_;          // the input's arcs, state by state
  std::vector<size_t> arc_begin_;  // where each state's arcs start in arcs_
  std::vector<Weight> finals_;     // the input's final weights
  double beam_;
  double cutoff_ = kInfCost;
  double best_cost_ = kInfCost;
  DeterminizeLatticePrunedOptions opts_;
  bool sorted_ = false;
  Trie trie_;
  std::vector<std::unique_ptr<OutputState>> output_states_;
  MinimalHash minimal_hash_;
  InitialHash initial_hash_;
  std::deque<std::vector<Element>> initial_subsets_;  // keys of initial_hash_
  std::vector<std::unique_ptr<Task>> queue_;          // a heap on TaskCompare
  std::vector<double> backward_costs_;
  std::vector<char> emitting_;  // 0 unknown, 1 no, 2 yes
  // Scratch of EpsilonClosure: each state's place in closure_elems_ (-1
  // outside a closure), the closure so far and the states still to expand.
  std::vector<int32> closure_pos_;
  std::vector<Element> closure_elems_;
  std::vector<StateId> closure_heap_;
  std::vector<Element> closure_subset_;  // scratch of InitialToStateId
  std::vector<std::pair<Label, Element>> all_elems_;
  size_t num_arcs_ = 0;
  size_t num_elems_ = 0;
};

// The retry loop of both output forms.
template <class Weight, class IntType, class OutArc>
bool DeterminizePrunedWithRetry(const ExpandedFst<ArcTpl<Weight>> &ifst,
                                double beam, MutableFst<OutArc> *ofst,
                                const DeterminizeLatticePrunedOptions &opts) {
  // Counts all attempts, including the first. The last one is accepted however small its effective
  // beam was.
  const int kMaxTries = 10;
  VectorFst<ArcTpl<Weight>> pruned;
  for (int iter = 0; iter < kMaxTries; iter++) {
    PrunedLatticeDeterminizer<Weight, IntType> det(iter == 0 ? ifst : pruned,
                                                   beam, opts);
    double effective_beam;
    bool ans = det.Determinize(&effective_beam);
    // A run cut short is still accepted if it covered enough of the beam. With an infinite beam no
    // fraction can be formed, so there is no retry. The output is written only here, after the
    // input has been read for the last time.
    if (effective_beam >= beam * opts.retry_cutoff || std::isinf(beam) ||
        iter + 1 == kMaxTries) {
      det.Output(ofst);
      return ans;
    }
    if (effective_beam < 0.0) effective_beam = 0.0;
    // The beam shrinks by the square root of the fraction covered, but at most by half. From a
    // beam of 10, covering 4 gives 10 * sqrt(0.4), about 6.3, while covering 1 would give about
    // 3.2 and is raised to 5.
    double new_beam =
        std::max(beam * std::sqrt(effective_beam / beam), 0.5 * beam);
    KALDI_WARN << "Effective beam " << effective_beam << " was less than beam "
               << beam << " * cutoff " << opts.retry_cutoff
               << ", pruning raw lattice with new beam " << new_beam
               << " and retrying.";
    beam = new_beam;
    // Later retries prune the same copy further, which loses nothing they need, as the beam only
    // gets smaller.
    if (iter == 0) pruned = ifst;
    // Removing costly paths from the input keeps them out of the subsets as well, whereas the
    // cutoff inside the determinizer removes only whole transitions.
    PruneSortedLattice(beam, &pruned);
  }
  return false;
}

}  // namespace internal

namespace {

// Runs the determinisation into `ofst`, which receives the symbol tables of
// `ifst` (copied first: `ofst` may be `ifst`).
template <class Weight, class IntType, class OutArc>
bool DeterminizePrunedInto(const ExpandedFst<ArcTpl<Weight>> &ifst, double beam,
                           MutableFst<OutArc> *ofst,
                           const DeterminizeLatticePrunedOptions &opts) {
  KALDI_ASSERT(ofst != nullptr);
  const SymbolTable *isyms = ifst.InputSymbols(), *osyms = ifst.OutputSymbols();
  std::unique_ptr<SymbolTable> isyms_copy(isyms ? isyms->Copy() : nullptr),
      osyms_copy(osyms ? osyms->Copy() : nullptr);
  bool ans = true;
  if (CheckPrunedInput(ifst, beam, opts))
    ans = internal::DeterminizePrunedWithRetry<Weight, IntType>(ifst, beam,
                                                                ofst, opts);
  else
    ofst->DeleteStates();
  ofst->SetInputSymbols(isyms_copy.get());
  ofst->SetOutputSymbols(osyms_copy.get());
  return ans;
}

}  // namespace

// A return of false means that a limit ended the last attempt; the output then holds what was
// expanded up to that point.
template <class Weight, class IntType>
bool DeterminizeLatticePruned(
    const ExpandedFst<ArcTpl<Weight>> &ifst, double beam,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *ofst,
    DeterminizeLatticePrunedOptions opts) {
  return DeterminizePrunedInto<Weight, IntType>(ifst, beam, ofst, opts);
}

// The output may be the input itself, which the phone pass makes use of. Strings are held as int32
// symbols while determinizing and are then spelled out along arcs.
template <class Weight>
bool DeterminizeLatticePruned(const ExpandedFst<ArcTpl<Weight>> &ifst,
                              double beam, MutableFst<ArcTpl<Weight>> *ofst,
                              DeterminizeLatticePrunedOptions opts) {
  return DeterminizePrunedInto<Weight, int32>(ifst, beam, ofst, opts);
}

template <class Weight>
typename ArcTpl<Weight>::Label DeterminizeLatticeInsertPhones(
    const kaldi::TransitionInformation &trans_model,
    MutableFst<ArcTpl<Weight>> *fst) {
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;
  KALDI_ASSERT(fst != nullptr);
  // Phone labels lie above all labels in use, so one comparison recognises them later. If the
  // highest is 200, phone 12 gets 201 + 12 = 213.
  Label first_phone_label = HighestNumberedInputSymbol(*fst) + 1;
  StateId num_states = fst->NumStates();  // states added below need no visit
  for (StateId s = 0; s < num_states; s++) {
    if (s == fst->Start()) continue;
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      // A phone is marked once, where it begins. A self-loop can repeat the first transition-id of
      // the phone and would mark it again.
      if (arc.olabel == 0 ||
          !trans_model.TransitionIdIsStartOfPhone(arc.olabel) ||
          trans_model.IsSelfLoop(arc.olabel))
        continue;
      Label phone =
          static_cast<Label>(trans_model.TransitionIdToPhone(arc.olabel));
      if (phone == 0)
        KALDI_ERR << "DeterminizeLatticeInsertPhones: transition-id "
                  << arc.olabel << " maps to phone 0";
      if (arc.ilabel == 0) {
        arc.ilabel = first_phone_label + phone;
      } else {
        // The arc already has a word, so the phone follows on an arc of its own. An arc 5:40 into
        // state 8 now leads to a new state, from which a phone arc without output and with weight
        // One enters 8. The new state has a higher number than 8, so the lattice is no longer
        // topologically sorted.
        StateId extra = fst->AddState();
        fst->AddArc(extra, Arc(first_phone_label + phone, 0, Weight::One(),
                               arc.nextstate));
        arc.nextstate = extra;
      }
      aiter.SetValue(arc);
    }
  }
  return first_phone_label;
}

// Takes the value returned by DeterminizeLatticeInsertPhones. The marked labels turn into
// epsilons, while the arcs themselves and their weights and transition-ids stay.
template <class Weight>
void DeterminizeLatticeDeletePhones(
    typename ArcTpl<Weight>::Label first_phone_label,
    MutableFst<ArcTpl<Weight>> *fst) {
  typedef ArcTpl<Weight> Arc;
  KALDI_ASSERT(fst != nullptr);
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, siter.Value());
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      if (arc.ilabel >= first_phone_label) {
        arc.ilabel = 0;
        aiter.SetValue(arc);
      }
    }
  }
}

// Determinizes in up to two passes and overwrites *ifst on the way. With phone labels mixed in,
// the first pass merges only paths that agree in words and marked phones, which keeps its subsets
// small. The second works on words alone and has fewer alternatives left to merge.
template <class Weight, class IntType>
bool DeterminizeLatticePhonePruned(
    const kaldi::TransitionInformation &trans_model,
    MutableFst<ArcTpl<Weight>> *ifst, double beam,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *ofst,
    DeterminizeLatticePhonePrunedOptions opts) {
  KALDI_ASSERT(ifst != nullptr && ofst != nullptr);
  if (!opts.phone_determinize && !opts.word_determinize) {
    KALDI_WARN << "Both --phone-determinize and --word-determinize are set to "
               << "false, copying lattice without determinization.";
    ConvertLattice<Weight, IntType>(*ifst, ofst, false);
    return true;
  }
  // Only delta and max_mem are passed on; the other settings keep their defaults.
  DeterminizeLatticePrunedOptions det_opts;
  det_opts.delta = opts.delta;
  det_opts.max_mem = opts.max_mem;
  bool ans = true;
  if (opts.phone_determinize) {
    typename ArcTpl<Weight>::Label first_phone_label =
        DeterminizeLatticeInsertPhones(trans_model, ifst);
    // The states just inserted have the highest numbers, and the determinization refuses a lattice
    // that is not sorted.
    TopSort(ifst);
    ans = DeterminizeLatticePruned<Weight>(*ifst, beam, ifst, det_opts);
    DeterminizeLatticeDeletePhones(first_phone_label, ifst);
    // Spelling out strings has again put states at the end, so the order must be restored before
    // the word pass.
    TopSort(ifst);
    if (!opts.word_determinize) {
      ConvertLattice<Weight, IntType>(*ifst, ofst, false);
      return ans;
    }
  }
  // The call stands to the left of the && so that the word pass runs even if the phone pass hit a
  // limit; the failure is still returned. The steps below are written this way for the same
  // reason.
  ans =
      DeterminizeLatticePruned<Weight, IntType>(*ifst, beam, ofst, det_opts) &&
      ans;
  // Pushing moves strings and weights towards the start, so that states with equivalent
  // continuations come to look alike. Minimization can merge only such states and therefore comes
  // last.
  if (opts.minimize) {
    ans = PushCompactLatticeStrings<Weight, IntType>(ofst) && ans;
    ans = PushCompactLatticeWeights<Weight, IntType>(ofst) && ans;
    ans = MinimizeCompactLattice<Weight, IntType>(ofst) && ans;
  }
  return ans;
}

template <class Weight, class IntType>
bool DeterminizeLatticePhonePruned(
    const kaldi::TransitionInformation &trans_model,
    const ExpandedFst<ArcTpl<Weight>> &ifst, double beam,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *ofst,
    DeterminizeLatticePhonePrunedOptions opts) {
  // The in-place form rewrites its input, so a const lattice is handed over as a copy.
  VectorFst<ArcTpl<Weight>> copy(ifst);
  return DeterminizeLatticePhonePruned<Weight, IntType>(trans_model, &copy,
                                                        beam, ofst, opts);
}

// Prepares a lattice with words on the output side for the phone-level form. The caller's *ifst is
// inverted, reordered and possibly determinized in the process, so it should not be used
// afterwards as if unchanged.
bool DeterminizeLatticePhonePrunedWrapper(
    const kaldi::TransitionInformation &trans_model,
    MutableFst<ArcTpl<LatticeWeightTpl<float>>> *ifst, double beam,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<float>, int32>>>
        *ofst,
    DeterminizeLatticePhonePrunedOptions opts) {
  typedef ArcTpl<LatticeWeightTpl<float>> Arc;
  KALDI_ASSERT(ifst != nullptr && ofst != nullptr);
  lattice_internal::CheckStateIds(*ifst,
                                  "DeterminizeLatticePhonePrunedWrapper");
  // Determinization works on input labels, so the words have to be brought to that side.
  Invert(ifst);
  // TopSort returns false when the lattice has a cycle, which no order of states can resolve.
  if (ifst->Properties(kTopSorted, true) == 0 && !TopSort(ifst))
    KALDI_ERR << "Topological sorting of state-level lattice failed (probably"
              << " your lexicon has empty words or your LM has epsilon cycles"
              << ").";
  // Puts the epsilons first. When the phone pass is off, the epsilon closure can then stop at the
  // first word arc.
  ArcSort(ifst, ILabelCompare<Arc>());
  bool ans = DeterminizeLatticePhonePruned<LatticeWeightTpl<float>, int32>(
      trans_model, ifst, beam, ofst, opts);
  // The cutoff or a limit can leave states from which no final state is reached; they are removed
  // here.
  Connect(ofst);
  return ans;
}

typedef LatticeWeightTpl<float> LatWeight;
// The templates are defined in this source file, so other code can link only against the types
// instantiated here. A new weight or string type needs its own set of these lines.
template bool DeterminizeLatticePruned<LatWeight, int32>(
    const ExpandedFst<ArcTpl<LatWeight>> &, double,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatWeight, int32>>> *,
    DeterminizeLatticePrunedOptions);
template bool DeterminizeLatticePruned<LatWeight>(
    const ExpandedFst<ArcTpl<LatWeight>> &, double,
    MutableFst<ArcTpl<LatWeight>> *, DeterminizeLatticePrunedOptions);
template ArcTpl<LatWeight>::Label DeterminizeLatticeInsertPhones<LatWeight>(
    const kaldi::TransitionInformation &, MutableFst<ArcTpl<LatWeight>> *);
template void DeterminizeLatticeDeletePhones<LatWeight>(
    ArcTpl<LatWeight>::Label, MutableFst<ArcTpl<LatWeight>> *);
template bool DeterminizeLatticePhonePruned<LatWeight, int32>(
    const kaldi::TransitionInformation &, MutableFst<ArcTpl<LatWeight>> *,
    double, MutableFst<ArcTpl<CompactLatticeWeightTpl<LatWeight, int32>>> *,
    DeterminizeLatticePhonePrunedOptions);
template bool DeterminizeLatticePhonePruned<LatWeight, int32>(
    const kaldi::TransitionInformation &,
    const ExpandedFst<ArcTpl<LatWeight>> &, double,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatWeight, int32>>> *,
    DeterminizeLatticePhonePrunedOptions);

}  // namespace fst
