// Factoring an FST into chains: every maximal chain of states that have one
// arc in and one arc out (and are neither final nor initial, and whose arc out
// carries no output label) is replaced by one arc whose input label stands for
// the sequence of the input labels along the chain.
#ifndef KALDI_FSTEXT_FACTOR_H_
#define KALDI_FSTEXT_FACTOR_H_

#include <fst/dfs-visit.h>
#include <fst/expanded-fst.h>
#include <fst/fst.h>
#include <fst/mutable-fst.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/kaldi-common.h"

namespace fst {

// Bits describing a state for Factor.
enum StatePropertiesEnum {
  kStateFinal = 0x1,
  kStateInitial = 0x2,
  kStateArcsIn = 0x4,
  kStateMultipleArcsIn = 0x8,
  kStateArcsOut = 0x10,
  kStateMultipleArcsOut = 0x20,
  kStateOlabelsOut = 0x40,
  kStateIlabelsOut = 0x80
};
typedef unsigned char StatePropertiesType;

// Records states in the order a depth-first search discovers them.
template <class Arc>
class DfsOrderVisitor {
  typedef typename Arc::StateId StateId;

 public:
  explicit DfsOrderVisitor(std::vector<StateId> *order) : order_(order) {
    order->clear();
  }
  void InitVisit(const Fst<Arc> &) {}
  bool InitState(StateId s, StateId) {
    order_->push_back(s);
    return true;
  }
  bool TreeArc(StateId, const Arc &) { return true; }
  bool BackArc(StateId, const Arc &) { return true; }
  bool ForwardOrCrossArc(StateId, const Arc &) { return true; }
  void FinishState(StateId, StateId, const Arc *) {}
  void FinishVisit() {}

 private:
  std::vector<StateId> *order_;
};

// Fills (*props)[s] for s in 0..max_state with the StatePropertiesEnum bits.
template <class Arc>
void GetStateProperties(const Fst<Arc> &fst, typename Arc::StateId max_state,
                        std::vector<StatePropertiesType> *props) {
  typedef typename Arc::StateId StateId;
  KALDI_ASSERT(props != nullptr);
  props->clear();
  if (fst.Start() < 0) return;
  StateId num_states = 0;
  if (fst.Properties(kExpanded, false) & kExpanded) {
    num_states = CountStates(fst);
  } else {
    for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next())
      num_states++;
  }
  if (max_state != num_states - 1)
    KALDI_ERR << "GetStateProperties: max_state is " << max_state
              << " but the FST's highest state is " << num_states - 1;
  props->resize(max_state + 1, 0);
  KALDI_ASSERT(fst.Start() <= max_state);
  (*props)[fst.Start()] |= kStateInitial;
  for (StateId s = 0; s <= max_state; s++) {
    StatePropertiesType &info = (*props)[s];
    for (ArcIterator<Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel != 0) info |= kStateIlabelsOut;
      if (arc.olabel != 0) info |= kStateOlabelsOut;
      KALDI_ASSERT(arc.nextstate >= 0 && arc.nextstate <= max_state);
      StatePropertiesType &next_info = (*props)[arc.nextstate];
      if (info & kStateArcsOut) info |= kStateMultipleArcsOut;
      info |= kStateArcsOut;
      if (next_info & kStateArcsIn) next_info |= kStateMultipleArcsIn;
      next_info |= kStateArcsIn;
    }
    if (fst.Final(s) != Arc::Weight::Zero()) info |= kStateFinal;
  }
}

// Writes the factored FST to *ofst and the label sequences to *symbols_out:
// an arc of *ofst with input label i stands for the input sequence
// (*symbols_out)[i]; label 0 is the empty sequence. States of *ofst are
// numbered in depth-first discovery order of the kept states.
template <class Arc, class I>
void Factor(const Fst<Arc> &fst, MutableFst<Arc> *ofst,
            std::vector<std::vector<I>> *symbols_out) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;
  KALDI_ASSERT(symbols_out != nullptr);
  ofst->DeleteStates();
  symbols_out->clear();
  if (fst.Start() < 0) return;
  std::vector<StateId> order;
  DfsOrderVisitor<Arc> visitor(&order);
  DfsVisit(fst, &visitor);
  KALDI_ASSERT(!order.empty());
  StateId max_state = *std::max_element(order.begin(), order.end());
  std::vector<StatePropertiesType> props;
  GetStateProperties(fst, max_state, &props);

  std::vector<bool> remove(max_state + 1);
  for (StateId s = 0; s <= max_state; s++)
    remove[s] = (props[s] == (kStateArcsIn | kStateArcsOut) ||
                 props[s] == (kStateArcsIn | kStateArcsOut | kStateIlabelsOut));
  std::vector<StateId> mapping(max_state + 1, kNoStateId);

  std::map<std::vector<I>, Label> symbol_ids;
  symbol_ids[std::vector<I>()] = 0;
  std::vector<I> seq;
  for (StateId state : order) {
    if (remove[state]) continue;
    StateId &new_state = mapping[state];
    if (new_state == kNoStateId) new_state = ofst->AddState();
    for (ArcIterator<Fst<Arc>> aiter(fst, state); !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      seq.clear();
      if (arc.ilabel != 0) seq.push_back(static_cast<I>(arc.ilabel));
      StateId steps = 0;
      while (remove[arc.nextstate]) {
        // A cycle made only of removable states has no entry, so it is never
        // reached from a kept state; the bound is a guard all the same.
        KALDI_ASSERT(++steps <= max_state + 1);
        ArcIterator<Fst<Arc>> next_iter(fst, arc.nextstate);
        KALDI_ASSERT(!next_iter.Done());
        const Arc &next = next_iter.Value();
        arc.weight = Times(arc.weight, next.weight);
        KALDI_ASSERT(next.olabel == 0);
        if (next.ilabel != 0) {
          KALDI_ASSERT(static_cast<Label>(static_cast<I>(next.ilabel)) ==
                       next.ilabel);
          seq.push_back(static_cast<I>(next.ilabel));
        }
        arc.nextstate = next.nextstate;
      }
      StateId &new_next = mapping[arc.nextstate];
      if (new_next == kNoStateId) new_next = ofst->AddState();
      arc.nextstate = new_next;
      auto it = symbol_ids.find(seq);
      if (it == symbol_ids.end())
        it = symbol_ids.emplace(seq, static_cast<Label>(symbol_ids.size()))
                 .first;
      arc.ilabel = it->second;
      ofst->AddArc(new_state, arc);
    }
    if (fst.Final(state) != Arc::Weight::Zero())
      ofst->SetFinal(new_state, fst.Final(state));
  }
  ofst->SetStart(mapping[fst.Start()]);
  symbols_out->resize(symbol_ids.size());
  for (const auto &entry : symbol_ids)
    (*symbols_out)[entry.second] = entry.first;
}

// Writes to *ofst2 the factored FST and to *ofst1 the FST that expands its
// new symbols into their sequences, so that ofst1 composed with ofst2 is
// equivalent to `fst`.
template <class Arc>
void Factor(const Fst<Arc> &fst, MutableFst<Arc> *ofst1,
            MutableFst<Arc> *ofst2) {
  KALDI_ASSERT(ofst1 != nullptr && ofst2 != nullptr);
  std::vector<std::vector<typename Arc::Label>> symbols;
  Factor(fst, ofst2, &symbols);
  CreateFactorFst(symbols, ofst1);
}

// Replaces each non-epsilon input label i of `fst` by the sequence
// sequences[i] (a chain of new states for sequences longer than one; the
// output label and weight stay on the first arc). sequences[0] must be
// empty. Refused, before anything changes, if a label has no sequence.
template <class Arc, class I>
void ExpandInputSequences(const std::vector<std::vector<I>> &sequences,
                          MutableFst<Arc> *fst) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  if (!sequences.empty() && !sequences[0].empty())
    KALDI_ERR << "ExpandInputSequences: the sequence of epsilon must be empty";
  StateId num_states = fst->NumStates();
  for (StateId s = 0; s < num_states; s++)
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, s); !aiter.Done();
         aiter.Next()) {
      Label l = aiter.Value().ilabel;
      if (l != 0 && (l < 0 || static_cast<size_t>(l) >= sequences.size()))
        KALDI_ERR << "ExpandInputSequences: input label " << l
                  << " has no sequence (there are " << sequences.size() << ")";
    }
  fst->SetInputSymbols(nullptr);
  for (StateId s = 0; s < num_states; s++) {
    size_t num_arcs = fst->NumArcs(s);
    for (size_t pos = 0; pos < num_arcs; pos++) {
      Arc arc;
      {
        ArcIterator<MutableFst<Arc>> aiter(*fst, s);
        aiter.Seek(pos);
        arc = aiter.Value();
      }
      if (arc.ilabel == 0) continue;
      const std::vector<I> &seq = sequences[arc.ilabel];
      StateId dest = arc.nextstate;
      StateId cur = s;
      for (size_t n = 0; n < std::max<size_t>(seq.size(), 1); n++) {
        bool last = n + 1 >= seq.size();
        StateId next = last ? dest : fst->AddState();
        if (n == 0) {
          Arc first = arc;
          first.ilabel = seq.empty() ? 0 : seq[0];
          first.nextstate = next;
          MutableArcIterator<MutableFst<Arc>> maiter(fst, s);
          maiter.Seek(pos);
          maiter.SetValue(first);
        } else {
          fst->AddArc(cur, Arc(seq[n], 0, Weight::One(), next));
        }
        cur = next;
      }
    }
  }
}

// Writes to *fst a one-state FST (start and final) that maps each new symbol
// i >= 1 (on the output) to its sequence sequences[i] (on the input), with a
// chain of states for each sequence. sequences[0] must be empty.
template <class Arc, class I>
void CreateFactorFst(const std::vector<std::vector<I>> &sequences,
                     MutableFst<Arc> *fst) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  if (!sequences.empty() && !sequences[0].empty())
    KALDI_ERR << "CreateFactorFst: the sequence of epsilon must be empty";
  fst->DeleteStates();
  StateId loop = fst->AddState();
  fst->SetStart(loop);
  fst->SetFinal(loop, Weight::One());
  for (size_t i = 1; i < sequences.size(); i++) {
    Label olabel = static_cast<Label>(i);
    const std::vector<I> &seq = sequences[i];
    if (seq.empty()) {
      fst->AddArc(loop, Arc(0, olabel, Weight::One(), loop));
      continue;
    }
    StateId cur = loop;
    for (size_t j = 0; j < seq.size(); j++) {
      StateId next = j + 1 == seq.size() ? loop : fst->AddState();
      fst->AddArc(cur, Arc(seq[j], j == 0 ? olabel : 0, Weight::One(), next));
      cur = next;
    }
  }
  fst->SetProperties(kOLabelSorted, kOLabelSorted);
}

// Writes to *fst a one-state FST (start and final) with one loop arc
// symbol_map[i]:i for each i >= 1; symbol_map[0], if present, must be 0.
template <class Arc, class I>
void CreateMapFst(const std::vector<I> &symbol_map, MutableFst<Arc> *fst) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  if (!symbol_map.empty() && symbol_map[0] != 0)
    KALDI_ERR << "CreateMapFst: epsilon cannot map to " << symbol_map[0];
  fst->DeleteStates();
  typename Arc::StateId loop = fst->AddState();
  fst->SetStart(loop);
  fst->SetFinal(loop, Weight::One());
  for (size_t i = 1; i < symbol_map.size(); i++)
    fst->AddArc(loop, Arc(symbol_map[i], static_cast<typename Arc::Label>(i),
                          Weight::One(), loop));
}

}  // namespace fst

#endif  // KALDI_FSTEXT_FACTOR_H_
