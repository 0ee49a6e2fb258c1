// FST utilities: symbol sets, linear FSTs, n-best splitting, label maps and
// weight edits, determinisation and minimisation wrappers, symbol-class
// rewrites, loop FSTs, equal alignment, phi and rho composition, and the
// stochasticity tests.
#ifndef KALDI_FSTEXT_FSTEXT_UTILS_H_
#define KALDI_FSTEXT_FSTEXT_UTILS_H_

#include <fst/arc-map.h>
#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/encode.h>
#include <fst/expanded-fst.h>
#include <fst/fst.h>
#include <fst/matcher.h>
#include <fst/minimize.h>
#include <fst/mutable-fst.h>
#include <fst/properties.h>
#include <fst/push.h>
#include <fst/shortest-path.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/kaldi-common.h"
#include "base/kaldi-math.h"
#include "fstext/determinize-star.h"
#include "fstext/fst-error.h"
#include "fstext/pre-determinize.h"
#include "fstext/remove-eps-local.h"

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

// Sets the input and/or output label of every arc to 0; the symbol tables
// stay.
template <class Arc>
void ClearSymbols(bool clear_input, bool clear_output, MutableFst<Arc> *fst) {
  KALDI_ASSERT(fst != nullptr);
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next())
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, siter.Value());
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      bool change = false;
      if (clear_input && arc.ilabel != 0) {
        arc.ilabel = 0;
        change = true;
      }
      if (clear_output && arc.olabel != 0) {
        arc.olabel = 0;
        change = true;
      }
      if (change) aiter.SetValue(arc);
    }
}

// The map of each label to itself, for the functions below that take a
// label-to-class functor.
template <class T>
struct IdentityFunction {
  typedef T Arg;
  typedef T Result;
  T operator()(const T &t) const { return t; }
};

// Determinises `fst` (with DeterminizeStar, so epsilons go too) in the log
// semiring; the arcs are sorted on input label first.
inline void DeterminizeStarInLog(VectorFst<StdArc> *fst, float delta = kDelta,
                                 bool *debug_ptr = nullptr,
                                 int max_states = -1) {
  KALDI_ASSERT(fst != nullptr);
  ArcSort(fst, ILabelCompare<StdArc>());
  VectorFst<LogArc> fst_log, det_log;
  ArcMap(*fst, &fst_log, StdToLogMapper());
  *fst = VectorFst<StdArc>();
  DeterminizeStar(fst_log, &det_log, delta, debug_ptr, max_states);
  ArcMap(det_log, fst, LogToStdMapper());
}

// Pushes weights (and labels, as ptype says) in the log semiring, towards
// the initial state (rtype REWEIGHT_TO_INITIAL) or the final states.
template <ReweightType rtype>
void PushInLog(VectorFst<StdArc> *fst, uint32 ptype, float delta = kDelta) {
  KALDI_ASSERT(fst != nullptr);
  VectorFst<LogArc> fst_log, pushed_log;
  ArcMap(*fst, &fst_log, StdToLogMapper());
  *fst = VectorFst<StdArc>();
  Push<LogArc, rtype>(fst_log, &pushed_log, ptype, delta);
  CheckFstError(pushed_log, "PushInLog");
  ArcMap(pushed_log, fst, LogToStdMapper());
}

// Minimises as an acceptor after encoding labels and weights (weights are
// first quantised to multiples of delta), which is valid for any FST.
namespace internal {

// Quantises each arc's weight and then encodes it: the two passes of
// quantisation and encoding made in one.
template <class Arc>
class QuantizeEncodeMapper {
 public:
  QuantizeEncodeMapper(float delta, EncodeMapper<Arc> *encoder)
      : quantize_(delta), encoder_(encoder) {}
  Arc operator()(const Arc &arc) { return (*encoder_)(quantize_(arc)); }
  MapFinalAction FinalAction() const { return encoder_->FinalAction(); }
  MapSymbolsAction InputSymbolsAction() const {
    return encoder_->InputSymbolsAction();
  }
  MapSymbolsAction OutputSymbolsAction() const {
    return encoder_->OutputSymbolsAction();
  }
  uint64 Properties(uint64 props) {
    return encoder_->Properties(quantize_.Properties(props));
  }

 private:
  QuantizeMapper<Arc> quantize_;
  EncodeMapper<Arc> *encoder_;
};

}  // namespace internal

template <class Arc>
void MinimizeEncoded(VectorFst<Arc> *fst, float delta = kDelta) {
  KALDI_ASSERT(fst != nullptr);
  EncodeMapper<Arc> encoder(kEncodeLabels | kEncodeWeights, ENCODE);
  encoder.SetInputSymbols(fst->InputSymbols());
  encoder.SetOutputSymbols(fst->OutputSymbols());
  internal::QuantizeEncodeMapper<Arc> mapper(delta, &encoder);
  ArcMap(fst, &mapper);
  internal::AcceptorMinimize(fst);
  Decode(fst, encoder);
  CheckFstError(*fst, "MinimizeEncoded");
}

// PreDeterminize, DeterminizeStar, then removal of the symbols that
// PreDeterminize added: determinisation that cannot blow up. `ifst` is
// changed on the way (consider it destroyed).
template <class Arc>
void SafeDeterminizeWrapper(MutableFst<Arc> *ifst, MutableFst<Arc> *ofst,
                            float delta = kDelta) {
  KALDI_ASSERT(ifst != nullptr && ofst != nullptr);
  typename Arc::Label highest = HighestNumberedInputSymbol(*ifst);
  std::vector<typename Arc::Label> extra;
  PreDeterminize(ifst, highest + 1, &extra);
  DeterminizeStar(*ifst, ofst, delta);
  RemoveSomeInputSymbols(extra, ofst);
}

// As SafeDeterminizeWrapper, followed by local epsilon removal and encoded
// minimisation.
template <class Arc>
void SafeDeterminizeMinimizeWrapper(MutableFst<Arc> *ifst, VectorFst<Arc> *ofst,
                                    float delta = kDelta) {
  SafeDeterminizeWrapper(ifst, ofst, delta);
  RemoveEpsLocal(ofst);
  MinimizeEncoded(ofst, delta);
}

// As SafeDeterminizeMinimizeWrapper, in the log semiring.
inline void SafeDeterminizeMinimizeWrapperInLog(VectorFst<StdArc> *ifst,
                                                VectorFst<StdArc> *ofst,
                                                float delta = kDelta) {
  KALDI_ASSERT(ifst != nullptr && ofst != nullptr);
  VectorFst<LogArc> ifst_log, ofst_log;
  ArcMap(*ifst, &ifst_log, StdToLogMapper());
  SafeDeterminizeMinimizeWrapper(&ifst_log, &ofst_log, delta);
  ArcMap(ofst_log, ofst, LogToStdMapper());
}

// True if, for every state, all arcs entering it have input labels of one
// class (with start_is_epsilon, the start state counts as entered by
// epsilon).
template <class Arc, class F>
bool PrecedingInputSymbolsAreSameClass(bool start_is_epsilon,
                                       const Fst<Arc> &fst, const F &f) {
  typedef typename F::Result ClassType;
  typedef typename Arc::StateId StateId;
  std::unordered_map<StateId, ClassType> classes;
  if (start_is_epsilon) {
    if (fst.Start() == kNoStateId) return true;
    classes[fst.Start()] = f(0);
  }
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next())
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      ClassType c = f(arc.ilabel);
      auto it = classes.emplace(arc.nextstate, c).first;
      if (it->second != c) return false;
    }
  return true;
}

template <class Arc>
bool PrecedingInputSymbolsAreSame(bool start_is_epsilon, const Fst<Arc> &fst) {
  return PrecedingInputSymbolsAreSameClass(
      start_is_epsilon, fst, IdentityFunction<typename Arc::Label>());
}

// True if, for every state, all arcs leaving it have input labels of one
// class (with end_is_epsilon, a final state counts as left by epsilon).
template <class Arc, class F>
bool FollowingInputSymbolsAreSameClass(bool end_is_epsilon, const Fst<Arc> &fst,
                                       const F &f) {
  typedef typename Arc::Weight Weight;
  typedef typename F::Result ClassType;
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
    typename Arc::StateId s = siter.Value();
    bool have = false;
    ClassType c = ClassType();
    if (end_is_epsilon && fst.Final(s) != Weight::Zero()) {
      have = true;
      c = f(0);
    }
    for (ArcIterator<Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      ClassType d = f(aiter.Value().ilabel);
      if (!have) {
        have = true;
        c = d;
      } else if (c != d) {
        return false;
      }
    }
  }
  return true;
}

template <class Arc>
bool FollowingInputSymbolsAreSame(bool end_is_epsilon, const Fst<Arc> &fst) {
  return FollowingInputSymbolsAreSameClass(
      end_is_epsilon, fst, IdentityFunction<typename Arc::Label>());
}

// Makes every state entered only by arcs of one input-label class: each arc
// with a non-epsilon input label into a state entered by several classes is
// redirected to a new state (one per class and state) that has an epsilon
// arc to the old destination. With start_is_epsilon the start state counts
// as entered by epsilon.
template <class Arc, class F>
void MakePrecedingInputSymbolsSameClass(bool start_is_epsilon,
                                        MutableFst<Arc> *fst, const F &f) {
  typedef typename F::Result ClassType;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  std::unordered_map<StateId, ClassType> classes;
  if (start_is_epsilon) {
    if (fst->Start() == kNoStateId) return;
    classes[fst->Start()] = f(0);
  }
  std::set<StateId> bad;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next())
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, siter.Value()); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      ClassType c = f(arc.ilabel);
      auto it = classes.emplace(arc.nextstate, c).first;
      if (it->second != c) bad.insert(arc.nextstate);
    }
  if (bad.empty()) return;
  std::vector<std::pair<StateId, size_t>> to_change;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    size_t pos = 0;
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, siter.Value()); !aiter.Done();
         aiter.Next(), pos++) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel != 0 && bad.count(arc.nextstate))
        to_change.emplace_back(siter.Value(), pos);
    }
  }
  std::map<std::pair<StateId, ClassType>, StateId> dummies;
  for (const auto &ref : to_change) {
    Arc arc;
    {
      ArcIterator<MutableFst<Arc>> aiter(*fst, ref.first);
      aiter.Seek(ref.second);
      arc = aiter.Value();
    }
    std::pair<StateId, ClassType> key(arc.nextstate, f(arc.ilabel));
    auto it = dummies.find(key);
    if (it == dummies.end()) {
      StateId t = fst->AddState();
      fst->AddArc(t, Arc(0, 0, Weight::One(), arc.nextstate));
      it = dummies.emplace(key, t).first;
    }
    arc.nextstate = it->second;
    MutableArcIterator<MutableFst<Arc>> maiter(fst, ref.first);
    maiter.Seek(ref.second);
    maiter.SetValue(arc);
  }
}

template <class Arc>
void MakePrecedingInputSymbolsSame(bool start_is_epsilon,
                                   MutableFst<Arc> *fst) {
  MakePrecedingInputSymbolsSameClass(start_is_epsilon, fst,
                                     IdentityFunction<typename Arc::Label>());
}

// Makes every state left only by arcs of one input-label class: at a state
// left by several classes (with end_is_epsilon, being final counts as an
// epsilon exit), each arc with a non-epsilon input label keeps its output
// label and weight but becomes an input-epsilon arc to a new state, which
// carries the input label on to the old destination.
template <class Arc, class F>
void MakeFollowingInputSymbolsSameClass(bool end_is_epsilon,
                                        MutableFst<Arc> *fst, const F &f) {
  typedef typename F::Result ClassType;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  std::vector<StateId> bad;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    StateId s = siter.Value();
    bool have = false, is_bad = false;
    ClassType c = ClassType();
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, s); !aiter.Done();
         aiter.Next()) {
      ClassType d = f(aiter.Value().ilabel);
      if (!have) {
        have = true;
        c = d;
      } else if (c != d) {
        is_bad = true;
        break;
      }
    }
    if (end_is_epsilon && have && c != f(0) && fst->Final(s) != Weight::Zero())
      is_bad = true;
    if (is_bad) bad.push_back(s);
  }
  for (StateId s : bad) {
    std::vector<Arc> arcs;
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, s); !aiter.Done();
         aiter.Next())
      arcs.push_back(aiter.Value());
    for (size_t j = 0; j < arcs.size(); j++) {
      const Arc &arc = arcs[j];
      if (arc.ilabel == 0) continue;
      StateId t = fst->AddState();
      fst->AddArc(t, Arc(arc.ilabel, 0, Weight::One(), arc.nextstate));
      MutableArcIterator<MutableFst<Arc>> maiter(fst, s);
      maiter.Seek(j);
      maiter.SetValue(Arc(0, arc.olabel, arc.weight, t));
    }
  }
}

template <class Arc>
void MakeFollowingInputSymbolsSame(bool end_is_epsilon, MutableFst<Arc> *fst) {
  MakeFollowingInputSymbolsSameClass(end_is_epsilon, fst,
                                     IdentityFunction<typename Arc::Label>());
}

// A new FST with one state that is initial and final (weight One) from
// which, for each non-null fsts[i] (an acceptor), an arc with output label i
// leads into a copy of fsts[i] whose final states lead back to it: the
// closure of the union of i:L(fsts[i]). Equal pointers share one copy.
template <class Arc>
VectorFst<Arc> *MakeLoopFst(const std::vector<const ExpandedFst<Arc> *> &fsts) {
  typedef typename Arc::Weight Weight;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;
  std::unique_ptr<VectorFst<Arc>> ans(new VectorFst<Arc>());
  StateId loop = ans->AddState();
  ans->SetStart(loop);
  ans->SetFinal(loop, Weight::One());
  // The arc out of the loop state made for an FST already copied.
  std::unordered_map<const ExpandedFst<Arc> *, std::vector<Arc>> made;
  for (size_t i = 0; i < fsts.size(); i++) {
    const ExpandedFst<Arc> *fst = fsts[i];
    if (fst == nullptr) continue;
    Label olabel = static_cast<Label>(i);
    auto it = made.find(fst);
    if (it != made.end()) {
      for (Arc arc : it->second) {
        arc.olabel = olabel;
        ans->AddArc(loop, arc);
      }
      continue;
    }
    if (fst->Properties(kAcceptor, true) != kAcceptor)
      KALDI_ERR << "MakeLoopFst: FST " << i << " is not an acceptor";
    StateId start = fst->Start();
    std::vector<Arc> &entry = made[fst];
    if (start == kNoStateId) continue;
    StateId n = fst->NumStates();
    // With a start state entered by no arc, left by one and not final, that
    // arc can leave the loop state directly.
    bool share = fst->Properties(kInitialAcyclic, true) == kInitialAcyclic &&
                 fst->NumArcs(start) == 1 &&
                 fst->Final(start) == Weight::Zero();
    std::vector<StateId> map(n);
    for (StateId s = 0; s < n; s++)
      map[s] = (share && s == start) ? loop : ans->AddState();
    if (!share) {
      entry.push_back(Arc(0, olabel, Weight::One(), map[start]));
      ans->AddArc(loop, entry.back());
    }
    for (StateId s = 0; s < n; s++) {
      for (ArcIterator<ExpandedFst<Arc>> aiter(*fst, s); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        bool first = share && s == start;
        Arc copy(arc.ilabel, first ? olabel : 0, arc.weight,
                 map[arc.nextstate]);
        ans->AddArc(map[s], copy);
        if (first) entry.push_back(copy);
      }
      if (fst->Final(s) != Weight::Zero())
        ans->AddArc(map[s], Arc(0, 0, fst->Final(s), loop));
    }
  }
  return ans.release();
}

// Generates a path of `ifst` with exactly `length` input labels: a random
// path (ignoring weights and self-loops; up to num_retries draws until one is
// short enough) is lengthened by repeating the self-loops with input labels
// of the states it visits, as evenly as possible. Seeds the C library's
// generator with rand_seed. Returns false when no path of that length was
// found, or `ifst` has no start state. `ifst` must be co-accessible and
// `ofst` empty.
template <class Arc>
bool EqualAlign(const Fst<Arc> &ifst, typename Arc::StateId length,
                int rand_seed, MutableFst<Arc> *ofst, int num_retries = 10) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(ofst != nullptr);
  if (ifst.Start() == kNoStateId) {
    KALDI_WARN << "Empty input fst.";
    return false;
  }
  if (ofst->NumStates() != 0)
    KALDI_ERR << "EqualAlign: the output FST must be empty";
  if (ifst.Properties(kCoAccessible, true) != kCoAccessible)
    KALDI_ERR << "EqualAlign: the input FST must be co-accessible";
  srand(rand_seed);
  std::vector<StateId> path;
  std::vector<size_t> arcs_taken;
  StateId num_ilabels = 0;
  int tries = 0;
  do {
    num_ilabels = 0;
    path.assign(1, ifst.Start());
    arcs_taken.clear();
    while (true) {
      StateId s = path.back();
      size_t num_arcs = ifst.NumArcs(s);
      size_t choices = num_arcs + (ifst.Final(s) != Weight::Zero() ? 1 : 0);
      // Every state can reach a final state, so there is a choice.
      KALDI_ASSERT(choices > 0);
      size_t k = static_cast<size_t>(
          kaldi::RandInt(0, static_cast<int32>(choices) - 1));
      if (k >= num_arcs) break;  // the final weight
      ArcIterator<Fst<Arc>> aiter(ifst, s);
      aiter.Seek(k);
      const Arc &arc = aiter.Value();
      if (arc.nextstate == s) continue;
      arcs_taken.push_back(k);
      path.push_back(arc.nextstate);
      if (arc.ilabel != 0) num_ilabels++;
    }
  } while (++tries < num_retries && num_ilabels > length);
  if (num_ilabels > length) {
    KALDI_WARN << "EqualAlign: utterance has too few frames " << length
               << " to align.";
    return false;
  }
  std::vector<ssize_t> loops(path.size(), -1);
  StateId num_loops = 0;
  for (size_t i = 0; i < path.size(); i++) {
    size_t pos = 0;
    for (ArcIterator<Fst<Arc>> aiter(ifst, path[i]); !aiter.Done();
         aiter.Next(), pos++)
      if (aiter.Value().nextstate == path[i] && aiter.Value().ilabel != 0) {
        loops[i] = static_cast<ssize_t>(pos);
        break;
      }
    if (loops[i] >= 0) num_loops++;
  }
  if (num_loops == 0 && num_ilabels < length) {
    KALDI_WARN << "No self-loops on chosen path; cannot match length.";
    return false;
  }
  StateId extra = length - num_ilabels;
  StateId each = num_loops == 0 ? 0 : extra / num_loops;
  StateId with_one_more = num_loops == 0 ? 0 : extra - each * num_loops;
  StateId cur = ofst->AddState();
  ofst->SetStart(cur);
  StateId loop_index = 0;
  for (size_t i = 0; i < path.size(); i++) {
    if (loops[i] >= 0) {
      StateId n = each + (loop_index < with_one_more ? 1 : 0);
      loop_index++;
      ArcIterator<Fst<Arc>> aiter(ifst, path[i]);
      aiter.Seek(loops[i]);
      const Arc arc = aiter.Value();
      for (StateId j = 0; j < n; j++) {
        StateId next = ofst->AddState();
        ofst->AddArc(cur, Arc(arc.ilabel, arc.olabel, arc.weight, next));
        cur = next;
      }
    }
    if (i + 1 < path.size()) {
      ArcIterator<Fst<Arc>> aiter(ifst, path[i]);
      aiter.Seek(arcs_taken[i]);
      const Arc arc = aiter.Value();
      StateId next = ofst->AddState();
      ofst->AddArc(cur, Arc(arc.ilabel, arc.olabel, arc.weight, next));
      cur = next;
    } else {
      ofst->SetFinal(cur, ifst.Final(path[i]));
    }
  }
  return true;
}

// Removes arcs that no best path can use: of several arcs from one state
// with the same input label and destination only the cheapest stays, and
// input-epsilon self-loops go. Tropical semiring only.
template <class Arc>
void RemoveUselessArcs(MutableFst<Arc> *fst) {
  typedef typename Arc::Label Label;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  NaturalLess<Weight> less;
  StateId dead = kNoStateId;
  StateId num_states = fst->NumStates();
  for (StateId s = 0; s < num_states; s++) {
    std::vector<Arc> arcs;
    std::map<std::pair<Label, StateId>, std::vector<size_t>> groups;
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, s); !aiter.Done();
         aiter.Next()) {
      groups[std::make_pair(aiter.Value().ilabel, aiter.Value().nextstate)]
          .push_back(arcs.size());
      arcs.push_back(aiter.Value());
    }
    std::vector<size_t> remove;
    for (const auto &g : groups) {
      const std::vector<size_t> &pos = g.second;
      if (pos.size() > 1) {
        size_t best = pos[0];
        for (size_t j = 1; j < pos.size(); j++)
          if (less(arcs[pos[j]].weight, arcs[best].weight)) best = pos[j];
        for (size_t p : pos)
          if (p != best) remove.push_back(p);
      } else if (g.first.first == 0 && g.first.second == s) {
        remove.push_back(pos[0]);
      }
    }
    if (remove.empty()) continue;
    if (dead == kNoStateId) dead = fst->AddState();
    MutableArcIterator<MutableFst<Arc>> maiter(fst, s);
    for (size_t p : remove) {
      maiter.Seek(p);
      Arc arc = arcs[p];
      arc.nextstate = dead;
      maiter.SetValue(arc);
    }
  }
  if (dead != kNoStateId) Connect(fst);
}

// Composition in which the input label phi_label of `fst2` (a backoff LM)
// is a failure transition, taken only when no other arc matches. Arcs of
// `fst2` must be sorted on input label.
template <class Arc>
void PhiCompose(const Fst<Arc> &fst1, const Fst<Arc> &fst2,
                typename Arc::Label phi_label, MutableFst<Arc> *ofst) {
  typedef Fst<Arc> F;
  typedef PhiMatcher<SortedMatcher<F>> PM;
  KALDI_ASSERT(ofst != nullptr);
  if (phi_label == kNoLabel || phi_label == 0)
    KALDI_ERR << "PhiCompose: phi_label must be a real label, not "
              << phi_label;
  if (fst2.Properties(kILabelSorted, true) != kILabelSorted)
    KALDI_ERR << "PhiCompose: the second FST must be sorted on input label";
  CacheOptions cache_opts;
  cache_opts.gc_limit = 0;
  ComposeFstImplOptions<SortedMatcher<F>, PM> opts(cache_opts);
  opts.matcher1 = new SortedMatcher<F>(fst1, MATCH_NONE);
  opts.matcher2 = new PM(fst2, MATCH_INPUT, phi_label, false);
  *ofst = ComposeFst<Arc>(fst1, fst2, opts);
  CheckFstError(*ofst, "PhiCompose");
  Connect(ofst);
}

// Composition in which the input label rho_label of `fst2` matches any
// label that no other arc matches, and is rewritten to it.
template <class Arc>
void RhoCompose(const Fst<Arc> &fst1, const Fst<Arc> &fst2,
                typename Arc::Label rho_label, MutableFst<Arc> *ofst) {
  typedef Fst<Arc> F;
  typedef RhoMatcher<SortedMatcher<F>> RM;
  KALDI_ASSERT(ofst != nullptr);
  if (rho_label == kNoLabel || rho_label == 0)
    KALDI_ERR << "RhoCompose: rho_label must be a real label, not "
              << rho_label;
  if (fst2.Properties(kILabelSorted, true) != kILabelSorted)
    KALDI_ERR << "RhoCompose: the second FST must be sorted on input label";
  CacheOptions cache_opts;
  cache_opts.gc_limit = 0;
  ComposeFstImplOptions<SortedMatcher<F>, RM> opts(cache_opts);
  opts.matcher1 = new SortedMatcher<F>(fst1, MATCH_NONE);
  opts.matcher2 = new RM(fst2, MATCH_INPUT, rho_label);
  *ofst = ComposeFst<Arc>(fst1, fst2, opts);
  CheckFstError(*ofst, "RhoCompose");
  Connect(ofst);
}

// Gives each state without a final weight that has an arc labelled
// phi_label the final weight reached through it (phi weight times the
// destination's final weight, itself propagated first). phi_label may be 0.
// Refuses states with several phi arcs and cycles of phi arcs.
template <class Arc>
void PropagateFinal(typename Arc::Label phi_label, MutableFst<Arc> *fst) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  StateId n = fst->NumStates();
  // 0: not visited, 1: on the current chain, 2: done.
  std::vector<char> status(n, 0);
  for (StateId first = 0; first < n; first++) {
    if (status[first] != 0) continue;
    std::vector<std::pair<StateId, Arc>> chain;  // state and its phi arc
    StateId s = first;
    while (true) {
      if (status[s] == 2) break;
      if (status[s] == 1)
        KALDI_ERR << "PropagateFinal: a cycle of phi arcs through state " << s;
      status[s] = 1;
      if (fst->Final(s) != Weight::Zero()) break;
      int num_phis = 0;
      Arc phi;
      for (ArcIterator<MutableFst<Arc>> aiter(*fst, s); !aiter.Done();
           aiter.Next())
        if (aiter.Value().ilabel == phi_label) {
          if (aiter.Value().nextstate == s) continue;
          if (++num_phis > 1)
            KALDI_ERR << "PropagateFinal: Phi nondeterminism found at state "
                      << s;
          phi = aiter.Value();
        }
      if (num_phis == 0) break;
      chain.emplace_back(s, phi);
      s = phi.nextstate;
    }
    status[s] = 2;
    for (size_t i = chain.size(); i > 0; i--) {
      const std::pair<StateId, Arc> &link = chain[i - 1];
      Weight next_final = fst->Final(link.second.nextstate);
      if (next_final != Weight::Zero())
        fst->SetFinal(link.first, Times(next_final, link.second.weight));
      status[link.first] = 2;
    }
  }
}

// True if, for every state, the semiring sum of its arc weights and final
// weight is One within delta. *min_sum and *max_sum (if not null) receive
// the extreme sums (in the order of NaturalLess; One for an FST without
// states).
template <class Arc>
bool IsStochasticFst(const Fst<Arc> &fst, float delta = kDelta,
                     typename Arc::Weight *min_sum = nullptr,
                     typename Arc::Weight *max_sum = nullptr) {
  typedef typename Arc::Weight Weight;
  NaturalLess<Weight> less;
  bool ans = true, first = true;
  Weight lo = Weight::One(), hi = Weight::One();
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
    Weight sum = fst.Final(siter.Value());
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next())
      sum = Plus(sum, aiter.Value().weight);
    if (!ApproxEqual(Weight::One(), sum, delta)) ans = false;
    if (first) {
      lo = hi = sum;
      first = false;
    } else {
      if (less(hi, sum)) hi = sum;
      if (less(sum, lo)) lo = sum;
    }
  }
  if (min_sum) *min_sum = lo;
  if (max_sum) *max_sum = hi;
  return ans;
}

// The log semiring has no NaturalLess: the extremes are by cost (max_sum the
// smallest cost, i.e. the largest probability).
inline bool IsStochasticFst(const Fst<LogArc> &fst, float delta = kDelta,
                            LogArc::Weight *min_sum = nullptr,
                            LogArc::Weight *max_sum = nullptr) {
  typedef LogArc::Weight Weight;
  bool ans = true, first = true;
  Weight lo = Weight::One(), hi = Weight::One();
  for (StateIterator<Fst<LogArc>> siter(fst); !siter.Done(); siter.Next()) {
    Weight sum = fst.Final(siter.Value());
    for (ArcIterator<Fst<LogArc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next())
      sum = Plus(sum, aiter.Value().weight);
    if (!ApproxEqual(Weight::One(), sum, delta)) ans = false;
    if (first) {
      lo = hi = sum;
      first = false;
    } else {
      if (sum.Value() < hi.Value()) hi = sum;
      if (sum.Value() > lo.Value()) lo = sum;
    }
  }
  if (min_sum) *min_sum = lo;
  if (max_sum) *max_sum = hi;
  return ans;
}

// IsStochasticFst after casting the weights to the log semiring.
inline bool IsStochasticFstInLog(const Fst<StdArc> &fst, float delta = kDelta,
                                 StdArc::Weight *min_sum = nullptr,
                                 StdArc::Weight *max_sum = nullptr) {
  VectorFst<LogArc> log_fst;
  ArcMap(fst, &log_fst, WeightConvertMapper<StdArc, LogArc>());
  LogArc::Weight lo, hi;
  bool ans = IsStochasticFst(static_cast<const Fst<LogArc> &>(log_fst), delta,
                             &lo, &hi);
  if (min_sum) *min_sum = StdArc::Weight(lo.Value());
  if (max_sum) *max_sum = StdArc::Weight(hi.Value());
  return ans;
}

}  // namespace fst

#endif  // KALDI_FSTEXT_FSTEXT_UTILS_H_
