// Small FST utilities: symbol sets, linear FSTs, n-best splitting, label
// maps and weight edits.
#ifndef KALDI_FSTEXT_FSTEXT_UTILS_H_
#define KALDI_FSTEXT_FSTEXT_UTILS_H_

#include <fst/arc-map.h>
#include <fst/expanded-fst.h>
#include <fst/fst.h>
#include <fst/mutable-fst.h>
#include <fst/properties.h>
#include <fst/shortest-path.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/kaldi-common.h"

namespace fst {

// The largest output (input) label on any arc, 0 for an FST without arcs.
template <class Arc>
typename Arc::Label HighestNumberedOutputSymbol(const Fst<Arc> &fst) {
  typename Arc::Label ans = 0;
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next())
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next())
      ans = std::max(ans, aiter.Value().olabel);
  return ans;
}

template <class Arc>
typename Arc::Label HighestNumberedInputSymbol(const Fst<Arc> &fst) {
  typename Arc::Label ans = 0;
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next())
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next())
      ans = std::max(ans, aiter.Value().ilabel);
  return ans;
}

// The total number of arcs.
template <class Arc>
typename Arc::StateId NumArcs(const ExpandedFst<Arc> &fst) {
  typename Arc::StateId n = 0;
  for (typename Arc::StateId s = 0; s < fst.NumStates(); s++)
    n += fst.NumArcs(s);
  return n;
}

// The sorted distinct input (output) labels of the arcs, with or without 0.
template <class Arc, class I>
void GetInputSymbols(const Fst<Arc> &fst, bool include_eps,
                     std::vector<I> *symbols) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  KALDI_ASSERT(symbols != nullptr);
  std::set<I> all;
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next())
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next())
      all.insert(aiter.Value().ilabel);
  if (!include_eps) all.erase(0);
  symbols->assign(all.begin(), all.end());
}

template <class Arc, class I>
void GetOutputSymbols(const Fst<Arc> &fst, bool include_eps,
                      std::vector<I> *symbols) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  KALDI_ASSERT(symbols != nullptr);
  std::set<I> all;
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next())
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next())
      all.insert(aiter.Value().olabel);
  if (!include_eps) all.erase(0);
  symbols->assign(all.begin(), all.end());
}

// The keys of a symbol table in its order, with or without 0.
template <class I>
void GetSymbols(const SymbolTable &symtab, bool include_eps,
                std::vector<I> *syms_out) {
  KALDI_ASSERT(syms_out != nullptr);
  syms_out->clear();
  for (SymbolTableIterator iter(symtab); !iter.Done(); iter.Next()) {
    if (include_eps || iter.Value() != 0) {
      syms_out->push_back(static_cast<I>(iter.Value()));
      KALDI_ASSERT(syms_out->back() == iter.Value());
    }
  }
}

// If `fst` is a single path (each state has one arc, except the final one,
// which has none), writes its non-epsilon input and output labels and its
// total weight (each output may be null) and returns true; an FST without a
// start state gives empty sequences and Zero. Otherwise returns false.
template <class Arc, class I>
bool GetLinearSymbolSequence(const Fst<Arc> &fst, std::vector<I> *isymbols_out,
                             std::vector<I> *osymbols_out,
                             typename Arc::Weight *tot_weight_out) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  StateId cur = fst.Start();
  if (cur == kNoStateId) {
    if (isymbols_out) isymbols_out->clear();
    if (osymbols_out) osymbols_out->clear();
    if (tot_weight_out) *tot_weight_out = Weight::Zero();
    return true;
  }
  Weight tot = Weight::One();
  std::vector<I> ilabels, olabels;
  // A single path visits each state once; a repeat means a cycle.
  std::unordered_set<StateId> visited;
  while (true) {
    if (!visited.insert(cur).second) return false;
    Weight final_weight = fst.Final(cur);
    if (final_weight != Weight::Zero()) {
      if (fst.NumArcs(cur) != 0) return false;
      tot = Times(tot, final_weight);
      if (isymbols_out) *isymbols_out = ilabels;
      if (osymbols_out) *osymbols_out = olabels;
      if (tot_weight_out) *tot_weight_out = tot;
      return true;
    }
    if (fst.NumArcs(cur) != 1) return false;
    ArcIterator<Fst<Arc>> aiter(fst, cur);
    const Arc &arc = aiter.Value();
    tot = Times(tot, arc.weight);
    if (arc.ilabel != 0) ilabels.push_back(arc.ilabel);
    if (arc.olabel != 0) olabels.push_back(arc.olabel);
    cur = arc.nextstate;
  }
}

// Splits an n-best FST (as ShortestPath makes it: linear paths that share
// only the start state) into one linear FST per path; a final start state
// gives a one-state FST first.
template <class Arc>
void ConvertNbestToVector(const Fst<Arc> &fst,
                          std::vector<VectorFst<Arc>> *fsts_out) {
  typedef typename Arc::Weight Weight;
  typedef typename Arc::StateId StateId;
  KALDI_ASSERT(fsts_out != nullptr);
  fsts_out->clear();
  StateId start = fst.Start();
  if (start == kNoStateId) return;
  if (fst.Final(start) != Weight::Zero()) {
    fsts_out->emplace_back();
    StateId s = fsts_out->back().AddState();
    fsts_out->back().SetStart(s);
    fsts_out->back().SetFinal(s, fst.Final(start));
  }
  for (ArcIterator<Fst<Arc>> start_iter(fst, start); !start_iter.Done();
       start_iter.Next()) {
    fsts_out->emplace_back();
    VectorFst<Arc> &ofst = fsts_out->back();
    StateId cur_out = ofst.AddState();
    ofst.SetStart(cur_out);
    Arc arc = start_iter.Value();
    std::unordered_set<StateId> visited;
    while (true) {
      StateId next_out = ofst.AddState();
      ofst.AddArc(cur_out, Arc(arc.ilabel, arc.olabel, arc.weight, next_out));
      cur_out = next_out;
      StateId cur = arc.nextstate;
      KALDI_ASSERT(cur != start && visited.insert(cur).second &&
                   "n-best paths must be acyclic");
      size_t n = fst.NumArcs(cur);
      KALDI_ASSERT(n <= 1 && "n-best paths must be linear");
      if (n == 0) {
        KALDI_ASSERT(fst.Final(cur) != Weight::Zero());
        ofst.SetFinal(cur_out, fst.Final(cur));
        break;
      }
      KALDI_ASSERT(fst.Final(cur) == Weight::Zero());
      ArcIterator<Fst<Arc>> aiter(fst, cur);
      arc = aiter.Value();
    }
  }
}

// The n best paths of `fst`, each as a linear FST, best first.
template <class Arc>
void NbestAsFsts(const Fst<Arc> &fst, size_t n,
                 std::vector<VectorFst<Arc>> *fsts_out) {
  KALDI_ASSERT(n > 0);
  KALDI_ASSERT(fsts_out != nullptr);
  VectorFst<Arc> nbest;
  ShortestPath(fst, &nbest, n);
  ConvertNbestToVector(nbest, fsts_out);
}

// The acceptor of the label sequence (weights One).
template <class Arc, class I>
void MakeLinearAcceptor(const std::vector<I> &labels, MutableFst<Arc> *ofst) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(ofst != nullptr);
  ofst->DeleteStates();
  StateId cur = ofst->AddState();
  ofst->SetStart(cur);
  for (I label : labels) {
    StateId next = ofst->AddState();
    ofst->AddArc(cur, Arc(label, label, Weight::One(), next));
    cur = next;
  }
  ofst->SetFinal(cur, Weight::One());
}

// The same with a non-empty set of alternative labels at each position.
template <class Arc, class I>
void MakeLinearAcceptorWithAlternatives(
    const std::vector<std::vector<I>> &labels, MutableFst<Arc> *ofst) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(ofst != nullptr);
  ofst->DeleteStates();
  StateId cur = ofst->AddState();
  ofst->SetStart(cur);
  for (const std::vector<I> &alternatives : labels) {
    KALDI_ASSERT(!alternatives.empty());
    StateId next = ofst->AddState();
    for (I label : alternatives)
      ofst->AddArc(cur, Arc(label, label, Weight::One(), next));
    cur = next;
  }
  ofst->SetFinal(cur, Weight::One());
}

// Replaces the listed input labels (0 excluded) by epsilon; the input symbol
// table is cleared.
template <class Arc, class I>
void RemoveSomeInputSymbols(const std::vector<I> &to_remove,
                            MutableFst<Arc> *fst) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  KALDI_ASSERT(fst != nullptr);
  std::unordered_set<typename Arc::Label> remove(to_remove.begin(),
                                                 to_remove.end());
  KALDI_ASSERT(remove.count(0) == 0);
  uint64 props = fst->Properties(kFstProperties, false);
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next())
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, siter.Value());
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      if (remove.count(arc.ilabel) != 0) {
        arc.ilabel = 0;
        aiter.SetValue(arc);
      }
    }
  fst->SetInputSymbols(nullptr);
  uint64 unknown = kAcceptor | kNotAcceptor | kIDeterministic |
                   kNonIDeterministic | kNoEpsilons | kNoIEpsilons |
                   kILabelSorted | kNotILabelSorted | kEpsilons | kIEpsilons;
  fst->SetProperties(props & ~unknown, kFstProperties);
}

// Maps each input label l with 0 < l < symbol_mapping.size() to
// symbol_mapping[l]; other labels are kept. The input symbol table is
// cleared.
template <class Arc, class I>
void MapInputSymbols(const std::vector<I> &symbol_mapping,
                     MutableFst<Arc> *fst) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  KALDI_ASSERT(fst != nullptr);
  typedef typename Arc::Label Label;
  uint64 props = fst->Properties(kFstProperties, false);
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next())
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, siter.Value());
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      if (arc.ilabel > 0 &&
          arc.ilabel < static_cast<Label>(symbol_mapping.size())) {
        arc.ilabel = symbol_mapping[arc.ilabel];
        aiter.SetValue(arc);
      }
    }
  fst->SetInputSymbols(nullptr);
  uint64 unknown = kAcceptor | kNotAcceptor | kIDeterministic |
                   kNonIDeterministic | kILabelSorted | kNotILabelSorted |
                   kEpsilons | kIEpsilons | kNoEpsilons | kNoIEpsilons;
  fst->SetProperties(props & ~unknown, kFstProperties);
}

// Sets every arc weight and every non-Zero final weight to One.
template <class Arc>
void RemoveWeights(MutableFst<Arc> *fst) {
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    typename Arc::StateId s = siter.Value();
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      arc.weight = Weight::One();
      aiter.SetValue(arc);
    }
    if (fst->Final(s) != Weight::Zero()) fst->SetFinal(s, Weight::One());
  }
  fst->SetProperties(kUnweighted, kUnweighted);
}

// Multiplies every weight's value (a cost) by `scale`; Zero finals stay.
template <class Arc>
void ApplyProbabilityScale(float scale, MutableFst<Arc> *fst) {
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    typename Arc::StateId s = siter.Value();
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      arc.weight = Weight(arc.weight.Value() * scale);
      aiter.SetValue(arc);
    }
    if (fst->Final(s) != Weight::Zero())
      fst->SetFinal(s, Weight(fst->Final(s).Value() * scale));
  }
}

}  // namespace fst

#endif  // KALDI_FSTEXT_FSTEXT_UTILS_H_
