// Pre-determinisation: inserting extra input symbols so that an FST becomes
// compactly determinisable by DeterminizeStar, and the helpers that create,
// loop over and delete such symbols.
//
// A state is problematic when more than one arc enters it (being the start
// state counts as one). The determinised states are kept from holding a
// problematic state together with others: arcs into problematic states that
// would meet in one determinised state get distinct new symbols #0, #1, ...
// (on the arc itself if it is an epsilon arc, else on a new epsilon-free arc
// just before the state), and every path of the result then also tells the
// path through the input.
#ifndef KALDI_FSTEXT_PRE_DETERMINIZE_H_
#define KALDI_FSTEXT_PRE_DETERMINIZE_H_

#include <fst/arcsort.h>
#include <fst/mutable-fst.h>
#include <fst/properties.h>
#include <fst/symbol-table.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"

namespace fst {

// Gives the FST a single final state with final weight One and no arcs out,
// adding epsilon arcs (carrying the old final weights) as needed; returns it.
template <class Arc>
typename Arc::StateId CreateSuperFinal(MutableFst<Arc> *fst) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  std::vector<StateId> finals;
  for (StateId s = 0; s < fst->NumStates(); s++)
    if (fst->Final(s) != Weight::Zero()) finals.push_back(s);
  if (finals.size() == 1 && fst->Final(finals[0]) == Weight::One() &&
      fst->NumArcs(finals[0]) == 0)
    return finals[0];
  StateId super = fst->AddState();
  fst->SetFinal(super, Weight::One());
  for (StateId s : finals) {
    Weight w = fst->Final(s);
    fst->SetFinal(s, Weight::Zero());
    fst->AddArc(s, Arc(0, 0, w, super));
  }
  return super;
}

namespace internal {

// Grows `set` by the states reached over input-epsilon arcs whose
// destination is not problematic. Arcs must be sorted on input label.
template <class Arc>
void PreDeterminizeClosure(const MutableFst<Arc> &fst,
                           const std::vector<bool> &problematic,
                           std::set<typename Arc::StateId> *set) {
  typedef typename Arc::StateId StateId;
  std::vector<StateId> stack(set->begin(), set->end());
  while (!stack.empty()) {
    StateId s = stack.back();
    stack.pop_back();
    for (ArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel != 0) break;
      if (!problematic[arc.nextstate] && set->insert(arc.nextstate).second)
        stack.push_back(arc.nextstate);
    }
  }
}

}  // namespace internal

// Inserts the extra symbols described above, numbered from first_new_sym
// (which should exceed every input label of the FST); *syms_out receives the
// symbols used, in order. The FST must be trim. Also gives it a single final
// state and sorts its arcs on input label.
template <class Arc, class Int>
void PreDeterminize(MutableFst<Arc> *fst, typename Arc::Label first_new_sym,
                    std::vector<Int> *syms_out) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;
  typedef typename Arc::Weight Weight;
  typedef std::pair<StateId, size_t> ArcRef;  // (state, arc position)
  KALDI_ASSERT(fst != nullptr && syms_out != nullptr);
  KALDI_ASSERT(first_new_sym > 0);
  KALDI_ASSERT(syms_out->empty());
  if (fst->Start() == kNoStateId) return;
  if (fst->Properties(kAccessible | kCoAccessible, true) !=
      (kAccessible | kCoAccessible))
    KALDI_ERR << "PreDeterminize: FST is not trim";
  CreateSuperFinal(fst);
  ArcSort(fst, ILabelCompare<Arc>());
  StateId num_states = fst->NumStates();

  std::vector<bool> problematic(num_states, false), entered(num_states, false);
  entered[fst->Start()] = true;
  for (StateId s = 0; s < num_states; s++)
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, s); !aiter.Done();
         aiter.Next()) {
      StateId t = aiter.Value().nextstate;
      if (entered[t])
        problematic[t] = true;
      else
        entered[t] = true;
    }

  // Each state belongs to at most one set; sets are keyed by their lowest
  // state.
  std::vector<std::unique_ptr<std::vector<StateId>>> sets(num_states);
  std::vector<std::pair<const std::vector<StateId> *, size_t>> queue;
  auto insert_set =
      [&](const std::set<StateId> &members) -> const std::vector<StateId> * {
    KALDI_ASSERT(!members.empty());
    std::vector<StateId> v(members.begin(), members.end());
    std::unique_ptr<std::vector<StateId>> &slot = sets[v[0]];
    if (slot) {
      KALDI_ASSERT(*slot == v && "PreDeterminize: overlapping state sets");
      return nullptr;
    }
    slot.reset(new std::vector<StateId>(v));
    return slot.get();
  };
  std::vector<StateId> seeds;
  if (!problematic[fst->Start()]) seeds.push_back(fst->Start());
  for (StateId s = 0; s < num_states; s++)
    if (problematic[s]) seeds.push_back(s);
  for (StateId s : seeds) {
    std::set<StateId> members{s};
    internal::PreDeterminizeClosure(*fst, problematic, &members);
    const std::vector<StateId> *p = insert_set(members);
    KALDI_ASSERT(p != nullptr);
    queue.emplace_back(p, 0);
  }

  std::map<ArcRef, size_t> marks;  // arc -> index of its extra symbol
  std::vector<bool> done(num_states, false);
  while (!queue.empty()) {
    const std::vector<StateId> &members = *queue.back().first;
    size_t n = queue.back().second;
    queue.pop_back();
    std::map<Label, std::set<std::pair<ArcRef, StateId>>> by_label;
    for (StateId s : members) {
      KALDI_ASSERT(!done[s] && "PreDeterminize: state visited twice");
      done[s] = true;
      size_t pos = 0;
      for (ArcIterator<MutableFst<Arc>> aiter(*fst, s); !aiter.Done();
           aiter.Next(), pos++)
        by_label[aiter.Value().ilabel].insert(
            std::make_pair(ArcRef(s, pos), aiter.Value().nextstate));
    }
    auto eps = by_label.find(0);
    if (eps != by_label.end())
      for (const auto &entry : eps->second)
        if (problematic[entry.second]) marks[entry.first] = n++;
    for (const auto &group : by_label) {
      if (group.first == 0) continue;
      std::set<StateId> dests;
      size_t k = 0;
      for (const auto &entry : group.second) {
        if (problematic[entry.second]) {
          if (group.second.size() > 1) marks[entry.first] = k++;
        } else {
          dests.insert(entry.second);
        }
      }
      if (!dests.empty()) {
        internal::PreDeterminizeClosure(*fst, problematic, &dests);
        const std::vector<StateId> *p = insert_set(dests);
        if (p != nullptr) queue.emplace_back(p, k);
      }
    }
  }
  for (StateId s = 0; s < num_states; s++)
    KALDI_ASSERT(done[s] && "PreDeterminize: a state was never reached");

  size_t num_syms = 0;
  for (const auto &entry : marks)
    num_syms = std::max(num_syms, entry.second + 1);
  for (size_t i = 0; i < num_syms; i++)
    syms_out->push_back(static_cast<Int>(first_new_sym + i));

  std::map<std::pair<StateId, size_t>, StateId> entry_states;
  for (const auto &entry : marks) {
    StateId s = entry.first.first;
    Arc arc;
    {
      ArcIterator<MutableFst<Arc>> aiter(*fst, s);
      aiter.Seek(entry.first.second);
      arc = aiter.Value();
    }
    Label sym = static_cast<Label>((*syms_out)[entry.second]);
    if (arc.ilabel == 0) {
      arc.ilabel = sym;
    } else {
      std::pair<StateId, size_t> key(arc.nextstate, entry.second);
      auto it = entry_states.find(key);
      if (it == entry_states.end()) {
        StateId t = fst->AddState();
        fst->AddArc(t, Arc(sym, 0, Weight::One(), arc.nextstate));
        it = entry_states.emplace(key, t).first;
      }
      arc.nextstate = it->second;
    }
    MutableArcIterator<MutableFst<Arc>> maiter(fst, s);
    maiter.Seek(entry.first.second);
    maiter.SetValue(arc);
  }
}

// Adds n_sym symbols "<prefix>0", "<prefix>1", ... to the table; *syms_out
// receives their keys.
template <class Label>
void CreateNewSymbols(SymbolTable *input_sym_table, int n_sym,
                      std::string prefix, std::vector<Label> *syms_out) {
  KALDI_ASSERT(input_sym_table != nullptr && syms_out != nullptr);
  KALDI_ASSERT(syms_out->empty());
  for (int i = 0; i < n_sym; i++) {
    std::ostringstream ss;
    ss << prefix << i;
    syms_out->push_back(
        static_cast<Label>(input_sym_table->AddSymbol(ss.str())));
  }
}

// At each final state and each state with an arc of non-epsilon output
// label, adds the self-loops isyms[i]:osyms[i] with weight One. The symbols
// must be positive, distinct, and not already on the FST.
template <class Arc>
void AddSelfLoops(MutableFst<Arc> *fst,
                  const std::vector<typename Arc::Label> &isyms,
                  const std::vector<typename Arc::Label> &osyms) {
  typedef typename Arc::Label Label;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  if (isyms.size() != osyms.size())
    KALDI_ERR << "AddSelfLoops: " << isyms.size() << " input symbols but "
              << osyms.size() << " output symbols";
  if (isyms.empty()) return;
  std::set<Label> iset(isyms.begin(), isyms.end()),
      oset(osyms.begin(), osyms.end());
  KALDI_ASSERT(iset.size() == isyms.size() && oset.size() == osyms.size() &&
               "AddSelfLoops: repeated symbols");
  KALDI_ASSERT(*iset.begin() > 0 && *oset.begin() > 0 &&
               "AddSelfLoops: symbols must be positive");
  std::vector<StateId> needs;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    StateId s = siter.Value();
    bool need = fst->Final(s) != Weight::Zero();
    for (ArcIterator<MutableFst<Arc>> aiter(*fst, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (iset.count(arc.ilabel) || oset.count(arc.olabel))
        KALDI_ERR << "AddSelfLoops: the FST already has symbol "
                  << (iset.count(arc.ilabel) ? arc.ilabel : arc.olabel);
      if (arc.olabel != 0) need = true;
    }
    if (need) needs.push_back(s);
  }
  for (StateId s : needs)
    for (size_t i = 0; i < isyms.size(); i++)
      fst->AddArc(s, Arc(isyms[i], osyms[i], Weight::One(), s));
}

// Replaces each input label found in `isyms` by epsilon; returns how many
// arcs changed.
template <class Arc>
int64 DeleteISymbols(MutableFst<Arc> *fst,
                     const std::vector<typename Arc::Label> &isyms) {
  typedef typename Arc::Label Label;
  KALDI_ASSERT(fst != nullptr);
  if (isyms.empty()) return 0;
  std::set<Label> set(isyms.begin(), isyms.end());
  int64 n = 0;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done(); siter.Next())
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, siter.Value());
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      if (set.count(arc.ilabel)) {
        arc.ilabel = 0;
        aiter.SetValue(arc);
        n++;
      }
    }
  return n;
}

}  // namespace fst

#endif  // KALDI_FSTEXT_PRE_DETERMINIZE_H_
