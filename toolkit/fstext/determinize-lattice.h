// Lattice determinisation: the output labels of the input are strings carried
// with the weights; for each input sequence the best (weight, string) pair is
// kept, so the input need not be functional. The weight must be idempotent
// with a total order (`Compare`): tropical or lattice weights.
#ifndef KALDI_FSTEXT_DETERMINIZE_LATTICE_H_
#define KALDI_FSTEXT_DETERMINIZE_LATTICE_H_

#include <fst/arc.h>
#include <fst/fst.h>
#include <fst/mutable-fst.h>
#include <fst/properties.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/determinize-star.h"
#include "fstext/label-string-trie.h"
#include "fstext/lattice-weight.h"

namespace fst {

// Determinises a weighted lattice by subset construction: an output state stands for a list of
// input states, each with the weight and output string still owed on it. A worklist starts from
// the closure of the start state. For each subset taken from it, the outgoing arcs are grouped by
// input label, the common weight and string prefix move onto the new arc, and the remainder
// becomes the destination subset. Strings are ids in one trie shared by all steps. The finished
// arcs stay in internal tables until Output writes them, so Output must follow a Determinize call
// that returned true.
struct DeterminizeLatticeOptions {
  // Used only when a new subset is compared with the known ones. Choosing the best pair for a
  // state compares weights without this tolerance.
  float delta;   // tolerance for treating two weights as equal
  int max_mem;   // give up when the work uses more bytes than this (if > 0)
  int max_loop;  // give up after this many epsilon-closure steps (if > 0)
  DeterminizeLatticeOptions() : delta(kDelta), max_mem(-1), max_loop(-1) {}
};

namespace internal {

// Subset ids index subsets_ and output_arcs_ alike, and id 0 is the start state. AddSubset is the
// one place that extends both, which keeps them in step.
template <class Weight, class IntType>
class LatticeDeterminizer {
 public:
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::Label Label;
  typedef typename Arc::StateId StateId;
  typedef LabelStringTrie<IntType> Trie;
  typedef typename Trie::Id StringId;
  typedef CompactLatticeWeightTpl<Weight, IntType> CompactWeight;
  typedef ArcTpl<CompactWeight> CompactArc;

  LatticeDeterminizer(const Fst<Arc> &ifst, DeterminizeLatticeOptions opts)
      : ifst_(ifst.Copy()),
        opts_(opts),
        subset_ids_(16, SubsetHash(), SubsetEqual(opts.delta)) {
    // Keeping only the better of two paths equals adding them only if Plus is idempotent, as with
    // min in the tropical semiring.
    static_assert((Weight::Properties() & kIdempotent) != 0,
                  "lattice determinization needs an idempotent semiring");
    // Passing false asks for the property bit already stored and computes nothing. An FST whose
    // order is unknown counts as unsorted, which costs longer scans but gives the same result.
    sorted_ = (ifst_->Properties(kILabelSorted, false) & kILabelSorted) != 0;
  }

  // Returns false when the work passes max_mem or max_loop, runs out of
  // memory or meets an error; true when it completed.
  bool Determinize(bool *debug_ptr) {
    try {
      StateId start = ifst_->Start();
      // Nothing has been added to the tables yet, so Output then writes an FST without states.
      if (start == kNoStateId) return true;
      std::vector<Element> subset(1,
                                  Element{start, Trie::Empty(), Weight::One()});
      EpsilonClosure(&subset);
      ConvertToMinimal(&subset);
      // The first subset is not normalised, because no arc leads into it that could carry a common
      // weight or string. What it holds comes out on its outgoing arcs or final weight.
      AddSubset(subset);
      while (!queue_.empty()) {
        // Taking from the back makes the order depth first. Ids are given on discovery, so this
        // order affects the numbering but not which subset an id means.
        StateId s = queue_.back();
        queue_.pop_back();
        ProcessState(s);
        // The flag is read after each processed state. The error raised here is caught below, so
        // the caller sees false and not an exception.
        if (debug_ptr != nullptr && *debug_ptr)
          KALDI_ERR << "Lattice determinization stopped by its debug flag";
        // The check runs between states, so a single large state can pass the limit before it is
        // noticed.
        if (opts_.max_mem > 0 &&
            MemSize() > static_cast<size_t>(opts_.max_mem)) {
          KALDI_WARN << "Failure in determinize-lattice: size exceeds maximum "
                     << opts_.max_mem << " bytes";
          return false;
        }
      }
      return true;
    } catch (const std::bad_alloc &) {
      KALDI_WARN << "Memory allocation error doing lattice determinization";
      return false;
    } catch (const std::runtime_error &) {
      KALDI_WARN << "Caught exception doing lattice determinization";
      return false;
    }
  }

  // Writes each string as a chain of arcs with one output label apiece. The weight and input label
  // go on the first arc, and the later arcs carry epsilon input and weight One.
  void Output(MutableFst<Arc> *ofst) {
    ofst->DeleteStates();
    StateId n = static_cast<StateId>(output_arcs_.size());
    if (n == 0) return;
    for (StateId s = 0; s < n; s++) ofst->AddState();
    ofst->SetStart(0);
    std::vector<IntType> seq;
    // The bound n was taken before any chain state was added. States 0 to n-1 therefore keep their
    // subset ids, and chain states are numbered from n upwards.
    for (StateId s = 0; s < n; s++) {
      for (const TempArc &t : output_arcs_[s]) {
        trie_.ToVector(t.string, &seq);
        StateId cur = s;
        // A final entry with weight 2 and string 7 8 becomes the arcs 0:7 with weight 2 and 0:8
        // with One, ending in a new state with final weight One. An empty string puts the weight
        // on s itself.
        if (t.nextstate == kNoStateId) {
          for (size_t i = 0; i < seq.size(); i++) {
            StateId next = ofst->AddState();
            ofst->AddArc(
                cur, Arc(0, seq[i], i == 0 ? t.weight : Weight::One(), next));
            cur = next;
          }
          ofst->SetFinal(cur, seq.empty() ? t.weight : Weight::One());
        } else {
          size_t len = seq.size();
          // The loop leaves the last label for the arc into t.nextstate. With input label 5,
          // weight 2 and string 7 8 9, it makes 5:7 with weight 2 and 0:8, and the closing arc is
          // 0:9. With no label or one, the closing arc carries everything.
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

  void Output(MutableFst<CompactArc> *ofst) {
    ofst->DeleteStates();
    StateId n = static_cast<StateId>(output_arcs_.size());
    if (n == 0) return;
    for (StateId s = 0; s < n; s++) ofst->AddState();
    ofst->SetStart(0);
    std::vector<IntType> seq;
    for (StateId s = 0; s < n; s++) {
      for (const TempArc &t : output_arcs_[s]) {
        trie_.ToVector(t.string, &seq);
        CompactWeight w(t.weight, seq);
        // ProcessState stores at most one final entry per state, so this never overwrites an
        // earlier final weight.
        if (t.nextstate == kNoStateId)
          ofst->SetFinal(s, w);
        else
          ofst->AddArc(s, CompactArc(t.ilabel, t.ilabel, w, t.nextstate));
      }
    }
  }

 private:
  // One member of a subset: an input state with the output string and weight not yet written on
  // the arcs leading to the subset.
  struct Element {
    StateId state;
    StringId string;
    Weight weight;
  };
  struct TempArc {
    Label ilabel;
    StringId string;
    StateId nextstate;  // kNoStateId marks a final weight
    Weight weight;
  };
  struct SubsetHash {
    size_t operator()(const std::vector<Element> *s) const {
      // Weights are left out of the hash on purpose: subsets whose weights differ by less than
      // delta count as equal, so they must also hash alike.
      size_t h = s->size();
      for (const Element &e : *s)
        h = h * 7853 + static_cast<size_t>(e.state) * 103 +
            static_cast<size_t>(e.string);
      return h;
    }
  };
  struct SubsetEqual {
    explicit SubsetEqual(float delta) : delta(delta) {}
    bool operator()(const std::vector<Element> *a,
                    const std::vector<Element> *b) const {
      // The comparison goes position by position, so it relies on subsets being sorted on state
      // with each state present once. EpsilonClosure ensures both.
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

  // An estimate from running counts, not a measurement. The overhead of the hash tables and
  // containers here is not included.
  size_t MemSize() const {
    return trie_.MemSize() + num_arcs_ * sizeof(TempArc) +
           num_elems_ * sizeof(Element);
  }

  // -1, 0, 1 as (wa, sa) is worse than, equal to or better than (wb, sb).
  int Compare(const Weight &wa, StringId sa, const Weight &wb,
              StringId sb) const {
    // Weight decides first and the string only breaks ties, so paths of equal cost still have a
    // definite winner.
    int c = fst::Compare(wa, wb);
    if (c != 0) return c;
    return trie_.Compare(sa, sb);
  }

  StateId AddSubset(const std::vector<Element> &subset) {
    // The table is keyed by pointer but hashes and compares contents, so the address of a caller's
    // temporary is fine for a lookup. The key stored below must point to the copy in subsets_,
    // which outlives this call.
    auto it = subset_ids_.find(&subset);
    // A known subset is not queued again. This is how cycles in the input close up in the output
    // and the work can end.
    if (it != subset_ids_.end()) return it->second;
    StateId id = static_cast<StateId>(output_arcs_.size());
    subsets_.push_back(subset);
    subset_ids_.emplace(&subsets_.back(), id);
    output_arcs_.emplace_back();
    num_elems_ += subset.size();
    queue_.push_back(id);
    return id;
  }

  // Whether a state matters to the determinised state: final, or with a
  // non-epsilon arc of non-Zero weight.
  bool IsEmittingOrFinal(StateId s) {
    if (static_cast<size_t>(s) >= emitting_.size())
      emitting_.resize(2 * static_cast<size_t>(s) + 1, 0);
    // The answer is cached per input state, since the same state can occur in many subsets.
    char &c = emitting_[s];
    if (c == 0) {
      c = 1;
      if (ifst_->Final(s) != Weight::Zero()) c = 2;
      for (ArcIterator<Fst<Arc>> aiter(*ifst_, s); c == 1 && !aiter.Done();
           aiter.Next())
        if (aiter.Value().ilabel != 0 && aiter.Value().weight != Weight::Zero())
          c = 2;
    }
    return c == 2;
  }

  // Drops states that only lead on through epsilons, compacting in place and keeping the order. It
  // must run after the closure, which needs those states to reach others. Without it, subsets with
  // the same future could fail to match.
  void ConvertToMinimal(std::vector<Element> *subset) {
    size_t out = 0;
    for (size_t i = 0; i < subset->size(); i++)
      if (IsEmittingOrFinal((*subset)[i].state))
        (*subset)[out++] = (*subset)[i];
    subset->resize(out);
  }

  // Follows input epsilons, keeping the best (weight, string) per state; the
  // result is sorted on state.
  void EpsilonClosure(std::vector<Element> *subset) {
    std::deque<Element> queue(subset->begin(), subset->end());
    std::unordered_map<StateId, Element> best;
    std::unordered_map<StateId, size_t> improvements;
    for (const Element &e : *subset) best[e.state] = e;
    bool replaced = false;
    size_t counter = 0;
    while (!queue.empty()) {
      Element e = queue.front();
      queue.pop_front();
      // Until some entry is replaced, everything queued is still the best for its state.
      // Afterwards an older entry may be stale, and expanding it would only repeat work that its
      // better successor does.
      if (replaced) {
        const Element &cur = best[e.state];
        if (cur.string != e.string || cur.weight != e.weight) continue;
      }
      // The count starts afresh with each closure and leaves out stale entries skipped above.
      if (opts_.max_loop > 0 && counter++ > static_cast<size_t>(opts_.max_loop))
        KALDI_ERR << "Lattice determinization aborted since looped more than "
                  << opts_.max_loop << " times during epsilon closure";
      for (ArcIterator<Fst<Arc>> aiter(*ifst_, e.state); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        // Sorting puts the epsilon arcs first, so the first other label ends the scan. Unsorted
        // arcs must all be looked at.
        if (arc.ilabel != 0) {
          if (sorted_) break;
          continue;
        }
        if (arc.weight == Weight::Zero()) continue;
        Element next{
            arc.nextstate,
            arc.olabel == 0 ? e.string : trie_.Successor(e.string, arc.olabel),
            Times(e.weight, arc.weight)};
        auto it = best.find(next.state);
        if (it == best.end()) {
          best.emplace(next.state, next);
          queue.push_back(next);
        } else if (Compare(next.weight, next.string, it->second.weight,
                           it->second.string) == 1) {
          // Without a max_loop, an epsilon cycle that improves its own states, such as one of
          // negative tropical cost, would run forever. Counting improvements per state stops it,
          // with a limit that depends on how many states were reached.
          if (opts_.max_loop <= 0) {
            size_t limit = EpsilonClosureRequeueLimit<Weight>(best.size());
            if (++improvements[next.state] > limit)
              KALDI_ERR << "Lattice determinization aborted since looped "
                        << "more than " << limit
                        << " times during epsilon closure";
          }
          it->second = next;
          queue.push_back(next);
          replaced = true;
        }
      }
    }
    // The map yields its entries in no useful order, so they are sorted to make equal subsets line
    // up in SubsetEqual.
    subset->clear();
    subset->reserve(best.size());
    for (const auto &entry : best) subset->push_back(entry.second);
    std::sort(
        subset->begin(), subset->end(),
        [](const Element &a, const Element &b) { return a.state < b.state; });
  }

  // Takes the total weight and the common string prefix out of the elements.
  void Normalize(std::vector<Element> *elems, Weight *total, StringId *common) {
    // One and the empty string are neutral, so an arc into an empty subset keeps the weight and
    // string it already had.
    if (elems->empty()) {
      *total = Weight::One();
      *common = Trie::Empty();
      return;
    }
    *common = (*elems)[0].string;
    *total = (*elems)[0].weight;
    // With tropical costs 3 and 5 and strings 7 8 and 7 9, the total is 3 and the common prefix 7.
    // The elements keep costs 0 and 2 and strings 8 and 9.
    for (size_t i = 1; i < elems->size(); i++) {
      *total = Plus(*total, (*elems)[i].weight);
      *common = trie_.CommonPrefix(*common, (*elems)[i].string);
    }
    size_t len = trie_.Length(*common);
    for (Element &e : *elems) {
      e.weight = Divide(e.weight, *total, DIVIDE_LEFT);
      e.string = trie_.RemovePrefix(e.string, len);
    }
  }

  // Turns one subset into at most one final entry and one arc per distinct input label, adding
  // destination subsets as they are found.
  void ProcessState(StateId s) {
    // Final weight: the best of the final elements.
    {
      const std::vector<Element> &subset = subsets_[s];
      bool is_final = false;
      TempArc final_arc{0, Trie::Empty(), kNoStateId, Weight::Zero()};
      for (const Element &e : subset) {
        Weight f = ifst_->Final(e.state);
        if (f == Weight::Zero()) continue;
        Weight w = Times(e.weight, f);
        if (!is_final ||
            Compare(w, e.string, final_arc.weight, final_arc.string) == 1) {
          final_arc.weight = w;
          final_arc.string = e.string;
          is_final = true;
        }
      }
      if (is_final) {
        output_arcs_[s].push_back(final_arc);
        num_arcs_++;
      }
    }
    std::vector<std::pair<Label, Element>> all;
    for (const Element &e : subsets_[s]) {
      for (ArcIterator<Fst<Arc>> aiter(*ifst_, e.state); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        // Input epsilons were already followed when this subset was closed, so taking them again
        // here would be wrong.
        if (arc.ilabel == 0 || arc.weight == Weight::Zero()) continue;
        StringId str =
            arc.olabel == 0 ? e.string : trie_.Successor(e.string, arc.olabel);
        all.emplace_back(arc.ilabel, Element{arc.nextstate, str,
                                             Times(e.weight, arc.weight)});
      }
    }
    // Sorting on label and then state makes each label one run and puts competing paths to the
    // same state side by side, which the merge below depends on.
    std::sort(all.begin(), all.end(),
              [](const std::pair<Label, Element> &a,
                 const std::pair<Label, Element> &b) {
                if (a.first != b.first) return a.first < b.first;
                return a.second.state < b.second.state;
              });
    std::vector<Element> next;
    for (size_t i = 0; i < all.size();) {
      Label ilabel = all[i].first;
      next.clear();
      for (; i < all.size() && all[i].first == ilabel; i++) {
        const Element &e = all[i].second;
        if (!next.empty() && next.back().state == e.state) {
          Element &b = next.back();
          // If label 5 reaches one state with costs 4 and 3, only the element with cost 3
          // survives. Each state thus enters the closure once.
          if (Compare(e.weight, e.string, b.weight, b.string) == 1) b = e;
        } else {
          next.push_back(e);
        }
      }
      Weight total;
      StringId common;
      Normalize(&next, &total, &common);
      EpsilonClosure(&next);
      ConvertToMinimal(&next);
      Weight total2;
      StringId common2;
      // A second pass is needed because epsilon arcs add weight and labels, and dropping states
      // can remove the element that was best. If the first pass took out 3 and this one 1.5, the
      // arc costs 4.5.
      Normalize(&next, &total2, &common2);
      StateId dest = AddSubset(next);
      // The arc is stored after AddSubset because that call can reallocate output_arcs_, and a
      // reference to its row taken earlier would dangle. The first common string precedes the
      // second, as on the path.
      output_arcs_[s].push_back(TempArc{ilabel,
                                        trie_.Concatenate(common, common2),
                                        dest, Times(total, total2)});
      num_arcs_++;
    }
  }

  std::unique_ptr<const Fst<Arc>> ifst_;
  DeterminizeLatticeOptions opts_;
  bool sorted_ = false;
  Trie trie_;
  // A deque, because subset_ids_ keeps pointers to its elements and adding at the end of a deque
  // does not move them. A vector would leave those pointers dangling.
  std::deque<std::vector<Element>> subsets_;
  std::unordered_map<const std::vector<Element> *, StateId, SubsetHash,
                     SubsetEqual>
      subset_ids_;
  std::vector<StateId> queue_;
  std::vector<std::vector<TempArc>> output_arcs_;
  std::vector<char> emitting_;  // 0 unknown, 1 no, 2 yes
  size_t num_arcs_ = 0;
  size_t num_elems_ = 0;
};

}  // namespace internal

// Determinises `ifst` on its input labels, writing the output strings as
// chains of arcs. Returns false when it gave up (opts.max_mem, opts.max_loop,
// memory, a closure that cannot converge); true when it completed. Input that
// cannot be determinised keeps growing until max_mem.
template <class Weight, class IntType>
bool DeterminizeLattice(
    const Fst<ArcTpl<Weight>> &ifst, MutableFst<ArcTpl<Weight>> *ofst,
    DeterminizeLatticeOptions opts = DeterminizeLatticeOptions(),
    bool *debug_ptr = nullptr) {
  KALDI_ASSERT(ofst != nullptr);
  // Raised outside Determinize, so this reaches the caller as an exception and not as a false
  // return.
  if (ifst.Properties(kError, false) & kError)
    KALDI_ERR << "DeterminizeLattice: the input FST has the error property";
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.OutputSymbols());
  internal::LatticeDeterminizer<Weight, IntType> det(ifst, opts);
  // On false, the states of ofst are left as they were, though its symbol tables have already been
  // replaced.
  if (!det.Determinize(debug_ptr)) return false;
  det.Output(ofst);
  return true;
}

// The same with the output strings held in compact-lattice weights.
template <class Weight, class IntType>
bool DeterminizeLattice(
    const Fst<ArcTpl<Weight>> &ifst,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *ofst,
    DeterminizeLatticeOptions opts = DeterminizeLatticeOptions(),
    bool *debug_ptr = nullptr) {
  KALDI_ASSERT(ofst != nullptr);
  if (ifst.Properties(kError, false) & kError)
    KALDI_ERR << "DeterminizeLattice: the input FST has the error property";
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.OutputSymbols());
  internal::LatticeDeterminizer<Weight, IntType> det(ifst, opts);
  if (!det.Determinize(debug_ptr)) return false;
  // The overload for compact arcs is chosen here, so strings stay inside the weights and no chain
  // states are added.
  det.Output(ofst);
  return true;
}

}  // namespace fst

#endif  // KALDI_FSTEXT_DETERMINIZE_LATTICE_H_
