// Determinisation of a functional transducer with input epsilons ("star"
// determinisation): the output strings travel with the weights, epsilons are
// removed on the way, and the result is deterministic on input.
#ifndef KALDI_FSTEXT_DETERMINIZE_STAR_H_
#define KALDI_FSTEXT_DETERMINIZE_STAR_H_

#include <fst/arc.h>
#include <fst/expanded-fst.h>
#include <fst/fst.h>
#include <fst/mutable-fst.h>
#include <fst/properties.h>
#include <fst/string-weight.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/label-string-trie.h"

namespace fst {
namespace internal {

// Bound on how often one element may be re-queued within one epsilon closure
// when no max_states is given. In a semiring with the path property (the
// tropical one) shortest distances settle after fewer passes than the closure
// has states unless a negative cycle keeps improving them; elsewhere (log)
// sums over cycles converge geometrically, so the bound is a generous constant.
template <class Weight>
size_t EpsilonClosureRequeueLimit(size_t closure_size) {
  if (Weight::Properties() & kPath) return 2 * closure_size + 10;
  return 100000;
}

template <class Arc>
class StarDeterminizer {
 public:
  typedef typename Arc::Label Label;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  typedef LabelStringTrie<Label> Trie;
  typedef typename Trie::Id StringId;

  StarDeterminizer(const Fst<Arc> &ifst, float delta, int max_states,
                   bool allow_partial)
      : ifst_(ifst.Copy()),
        delta_(delta),
        max_states_(max_states),
        allow_partial_(allow_partial),
        subset_ids_(16, SubsetHash(), SubsetEqual(delta)) {
    sorted_ = (ifst_->Properties(kILabelSorted, false) & kILabelSorted) != 0;
  }

  // Runs the determinisation; the result stays inside until Output.
  void Determinize(bool *debug_ptr) {
    if (ifst_->Properties(kError, false) & kError)
      KALDI_ERR << "DeterminizeStar: the input FST has the error property";
    StateId start = ifst_->Start();
    if (start == kNoStateId) return;
    std::vector<Element> subset(1,
                                Element{start, Trie::Empty(), Weight::One()});
    StateIdOfSubset(subset);
    while (!queue_.empty()) {
      StateId s = queue_.front();
      queue_.pop_front();
      ProcessState(s);
      if (debug_ptr != nullptr && *debug_ptr)
        KALDI_ERR << "Determinization stopped by its debug flag after "
                  << output_arcs_.size() << " states";
      if (max_states_ > 0 &&
          output_arcs_.size() > static_cast<size_t>(max_states_)) {
        if (!allow_partial_)
          KALDI_ERR << "Determinization aborted since passed " << max_states_
                    << " states";
        KALDI_WARN << "Determinization terminated since passed " << max_states_
                   << " states, partial results will be generated";
        is_partial_ = true;
        break;
      }
    }
  }

  bool IsPartial() const { return is_partial_; }

  // Writes the result with each output string spelt as a chain of arcs
  // whose first arc carries the input label and the weight.
  void Output(MutableFst<Arc> *ofst) {
    ofst->DeleteStates();
    StateId n = static_cast<StateId>(output_arcs_.size());
    if (n == 0) return;
    for (StateId s = 0; s < n; s++) ofst->AddState();
    ofst->SetStart(0);
    std::vector<Label> seq;
    for (StateId s = 0; s < n; s++) {
      for (const TempArc &t : output_arcs_[s]) {
        trie_.ToVector(t.string, &seq);
        StateId cur = s;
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

  // Writes the result as an acceptor over Gallic weights that carry the
  // output strings.
  void Output(MutableFst<GallicArc<Arc>> *ofst) {
    typedef GallicArc<Arc> GArc;
    typedef typename GArc::Weight GWeight;
    ofst->DeleteStates();
    StateId n = static_cast<StateId>(output_arcs_.size());
    if (n == 0) return;
    for (StateId s = 0; s < n; s++) ofst->AddState();
    ofst->SetStart(0);
    std::vector<Label> seq;
    for (StateId s = 0; s < n; s++) {
      for (const TempArc &t : output_arcs_[s]) {
        trie_.ToVector(t.string, &seq);
        StringWeight<Label, STRING_LEFT> str;
        for (Label l : seq) str.PushBack(l);
        GWeight w(str, t.weight);
        if (t.nextstate == kNoStateId)
          ofst->SetFinal(s, w);
        else
          ofst->AddArc(s, GArc(t.ilabel, t.ilabel, w, t.nextstate));
      }
    }
  }

 private:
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
  // One state of an epsilon closure: the weight already passed on along its
  // epsilon arcs and the weight that arrived since.
  struct ClosureInfo {
    Element element;
    Weight pending;
    bool queued;
    size_t pops;
  };

  StateId StateIdOfSubset(const std::vector<Element> &subset) {
    auto it = subset_ids_.find(&subset);
    if (it != subset_ids_.end()) return it->second;
    StateId id = static_cast<StateId>(output_arcs_.size());
    subsets_.push_back(subset);
    subset_ids_.emplace(&subsets_.back(), id);
    output_arcs_.emplace_back();
    queue_.push_back(id);
    return id;
  }

  void NotFunctional() {
    KALDI_ERR << "FST was not functional -> not determinizable";
  }

  // Adds `weight` arriving at `state` with output `string` to the closure.
  void AddToClosure(StateId state, StringId string, const Weight &weight) {
    if (static_cast<size_t>(state) >= closure_index_.size())
      closure_index_.resize(2 * static_cast<size_t>(state) + 1, -1);
    int32 &index = closure_index_[state];
    if (index < 0) {
      index = static_cast<int32>(closure_.size());
      closure_.push_back(
          ClosureInfo{Element{state, string, Weight::Zero()}, weight, true, 0});
      closure_queue_.push_back(state);
      return;
    }
    ClosureInfo &info = closure_[index];
    if (info.element.string != string) NotFunctional();
    info.pending = Plus(info.pending, weight);
    if (!info.queued && !ApproxEqual(Plus(info.element.weight, info.pending),
                                     info.element.weight, delta_)) {
      info.queued = true;
      closure_queue_.push_back(state);
    }
  }

  bool HasEpsilonArcs(StateId s) const {
    for (ArcIterator<Fst<Arc>> aiter(*ifst_, s); !aiter.Done(); aiter.Next()) {
      if (aiter.Value().ilabel == 0) return true;
      if (sorted_) return false;
    }
    return false;
  }

  // The epsilon closure of `in`, sorted on state.
  void EpsilonClosure(const std::vector<Element> &in,
                      std::vector<Element> *out) {
    bool any = false;
    for (const Element &e : in)
      if (HasEpsilonArcs(e.state)) {
        any = true;
        break;
      }
    if (!any) {
      *out = in;
      return;
    }
    closure_.clear();
    closure_queue_.clear();
    for (const Element &e : in) AddToClosure(e.state, e.string, e.weight);
    size_t counter = 0;
    std::vector<Label> seq;
    while (!closure_queue_.empty()) {
      StateId s = closure_queue_.front();
      closure_queue_.pop_front();
      ClosureInfo *info = &closure_[closure_index_[s]];
      Weight arriving = info->pending;
      info->pending = Weight::Zero();
      info->element.weight = Plus(info->element.weight, arriving);
      info->queued = false;
      if (max_states_ > 0) {
        if (counter++ > static_cast<size_t>(max_states_))
          KALDI_ERR << "Determinization aborted since looped more than "
                    << max_states_ << " times during epsilon closure";
      } else {
        size_t limit = EpsilonClosureRequeueLimit<Weight>(closure_.size());
        if (++info->pops > limit)
          KALDI_ERR << "Determinization aborted since looped more than "
                    << limit << " times during epsilon closure";
      }
      StringId str = info->element.string;
      for (ArcIterator<Fst<Arc>> aiter(*ifst_, s); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        if (arc.ilabel != 0) {
          if (sorted_) break;
          continue;
        }
        StringId next_str =
            arc.olabel == 0 ? str : trie_.Successor(str, arc.olabel);
        AddToClosure(arc.nextstate, next_str, Times(arriving, arc.weight));
      }
    }
    out->clear();
    out->reserve(closure_.size());
    for (ClosureInfo &info : closure_) {
      if (info.pending != Weight::Zero())
        info.element.weight = Plus(info.element.weight, info.pending);
      out->push_back(info.element);
      closure_index_[info.element.state] = -1;
    }
    std::sort(out->begin(), out->end(), [](const Element &a, const Element &b) {
      return a.state < b.state;
    });
  }

  void ProcessState(StateId s) {
    std::vector<Element> closed;
    EpsilonClosure(subsets_[s], &closed);
    // Final weight.
    bool is_final = false;
    TempArc final_arc{0, Trie::Empty(), kNoStateId, Weight::One()};
    for (const Element &e : closed) {
      Weight f = ifst_->Final(e.state);
      if (f == Weight::Zero()) continue;
      if (!is_final) {
        is_final = true;
        final_arc.string = e.string;
        final_arc.weight = Times(e.weight, f);
      } else {
        if (final_arc.string != e.string) NotFunctional();
        final_arc.weight = Plus(final_arc.weight, Times(e.weight, f));
      }
    }
    if (is_final) output_arcs_[s].push_back(final_arc);
    // Transitions, grouped by input label.
    std::vector<std::pair<Label, Element>> all;
    for (const Element &e : closed) {
      for (ArcIterator<Fst<Arc>> aiter(*ifst_, e.state); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        if (arc.ilabel == 0) continue;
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
    std::vector<Element> next;
    for (size_t i = 0; i < all.size();) {
      Label ilabel = all[i].first;
      next.clear();
      for (; i < all.size() && all[i].first == ilabel; i++) {
        const Element &e = all[i].second;
        if (!next.empty() && next.back().state == e.state) {
          if (next.back().string != e.string) NotFunctional();
          next.back().weight = Plus(next.back().weight, e.weight);
        } else {
          next.push_back(e);
        }
      }
      // Take the common divisor (total weight, common string prefix) out.
      StringId common = next[0].string;
      Weight total = next[0].weight;
      for (size_t j = 1; j < next.size(); j++) {
        common = trie_.CommonPrefix(common, next[j].string);
        total = Plus(total, next[j].weight);
      }
      size_t prefix_len = trie_.Length(common);
      for (Element &e : next) {
        e.weight = Divide(e.weight, total);
        e.string = trie_.RemovePrefix(e.string, prefix_len);
      }
      StateId dest = StateIdOfSubset(next);
      output_arcs_[s].push_back(TempArc{ilabel, common, dest, total});
    }
  }

  std::unique_ptr<const Fst<Arc>> ifst_;
  float delta_;
  int max_states_;
  bool allow_partial_;
  bool is_partial_ = false;
  bool sorted_ = false;
  Trie trie_;
  std::deque<std::vector<Element>> subsets_;  // stable addresses
  std::unordered_map<const std::vector<Element> *, StateId, SubsetHash,
                     SubsetEqual>
      subset_ids_;
  std::deque<StateId> queue_;
  std::vector<std::vector<TempArc>> output_arcs_;
  std::vector<ClosureInfo> closure_;
  std::vector<int32> closure_index_;
  std::deque<StateId> closure_queue_;
};

}  // namespace internal

// Determinises `ifst`, which must be functional (each input string has one
// output string), removing input epsilons; output strings become chains of
// arcs whose first arc carries the input label. With max_states > 0 the
// output is limited to that many states: beyond it the call raises, or with
// allow_partial writes what it has. Returns false when determinisation
// completed, true when it stopped early with a partial result. Input that
// cannot be determinised (cyclic and not twins) grows until max_states.
template <class Arc>
bool DeterminizeStar(const Fst<Arc> &ifst, MutableFst<Arc> *ofst,
                     float delta = kDelta, bool *debug_ptr = nullptr,
                     int max_states = -1, bool allow_partial = false) {
  KALDI_ASSERT(ofst != nullptr);
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.OutputSymbols());
  internal::StarDeterminizer<Arc> det(ifst, delta, max_states, allow_partial);
  det.Determinize(debug_ptr);
  det.Output(ofst);
  return det.IsPartial();
}

// The same with the output strings held in Gallic weights.
template <class Arc>
bool DeterminizeStar(const Fst<Arc> &ifst, MutableFst<GallicArc<Arc>> *ofst,
                     float delta = kDelta, bool *debug_ptr = nullptr,
                     int max_states = -1, bool allow_partial = false) {
  KALDI_ASSERT(ofst != nullptr);
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.InputSymbols());
  internal::StarDeterminizer<Arc> det(ifst, delta, max_states, allow_partial);
  det.Determinize(debug_ptr);
  det.Output(ofst);
  return det.IsPartial();
}

}  // namespace fst

#endif  // KALDI_FSTEXT_DETERMINIZE_STAR_H_
