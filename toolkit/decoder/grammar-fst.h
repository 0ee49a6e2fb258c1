// Grammar FSTs: a top-level decoding graph and the graphs of user-defined
// nonterminals, stitched together on demand into what a decoder sees as one
// FST (with left-biphone phonetic context at the joins). The graphs are
// compiled with the nonterminal symbols of phones.txt on special input
// labels (see fstext/grammar-context-fst.h) and made fit for stitching by
// PrepareForGrammarFst.
//
// A state of a grammar FST is a 64-bit id: the high 32 bits name an FST
// instance (an index into instances_, instance 0 being the top-level FST),
// the low 32 bits a state of that instance's FST. States whose final cost is
// KALDI_GRAMMAR_FST_SPECIAL_WEIGHT have arcs that cross into another
// instance; they are expanded (their arcs computed and cached) the first
// time an arc iterator visits them.
#ifndef KALDI_DECODER_GRAMMAR_FST_H_
#define KALDI_DECODER_GRAMMAR_FST_H_

#include <fst/arc.h>
#include <fst/const-fst.h>
#include <fst/fst.h>
#include <fst/vector-fst.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/grammar-context-fst.h"

// The final cost that marks a state whose arcs cross FST boundaries.
#define KALDI_GRAMMAR_FST_SPECIAL_WEIGHT 4096.0

namespace fst {

// The arc of a grammar FST: a standard arc with a 64-bit destination.
struct GrammarFstArc {
  typedef TropicalWeight Weight;
  typedef int Label;
  typedef int64_t StateId;

  Label ilabel;
  Label olabel;
  Weight weight;
  StateId nextstate;

  // Labels and destination 0, weight One.
  GrammarFstArc() : ilabel(0), olabel(0), weight(Weight::One()), nextstate(0) {}

  GrammarFstArc(Label ilabel, Label olabel, Weight weight, StateId nextstate)
      : ilabel(ilabel),
        olabel(olabel),
        weight(std::move(weight)),
        nextstate(nextstate) {}
};

template <typename FST>
class GrammarFstTpl;

// A grammar FST over graphs of class FST (StdVectorFst or
// const ConstFst<StdArc>). It is not an fst::Fst: it offers what a decoder
// templated on it uses (Start, Final, NumInputEpsilons, the ArcIterator
// below). Copies (the copy constructor) share the FSTs and the expanded
// states and are cheap; one object must not be used from two threads.
//
// The data members are public, as the toolkit has them. Every member
// function checks the ids it is given and the tables it follows and raises
// KaldiFatalError rather than read outside them.
template <typename FST>
class GrammarFstTpl {
 public:
  typedef GrammarFstArc Arc;
  typedef TropicalWeight Weight;
  typedef Arc::StateId StateId;
  typedef StdArc::StateId BaseStateId;
  typedef Arc::Label Label;

  // Stitches `top_fst` (holding the start state and final states) and the
  // nonterminal graphs `ifsts` (pairs of a user-defined nonterminal as
  // numbered in phones.txt and its graph; no nonterminal twice).
  // nonterm_phones_offset is the id of #nonterm_bos in phones.txt and must
  // exceed 1. Cheap: only the entry arcs of the first graph of `ifsts` are
  // read now (the others when first entered). Raises for null FSTs, a graph
  // with states but no start state, and graphs that do not suit.
  GrammarFstTpl(
      int32 nonterm_phones_offset, std::shared_ptr<FST> top_fst,
      const std::vector<std::pair<int32, std::shared_ptr<FST> > > &ifsts);

  GrammarFstTpl(const GrammarFstTpl<FST> &other) = default;
  GrammarFstTpl &operator=(const GrammarFstTpl<FST> &other) = default;

  // An empty grammar FST (no FSTs, empty tables), to be filled by Read.
  GrammarFstTpl() : nonterm_phones_offset_(0) {}

  // Writes the grammar FST in binary form (only binary mode exists): the
  // token <GrammarFst>, the format 1, the number of nonterminal graphs and
  // the offset as binary int32s, the top-level FST in OpenFst's binary
  // form with its header, then per nonterminal graph the nonterminal and
  // the FST, and the token </GrammarFst>. Raises on an empty object.
  void Write(std::ostream &os, bool binary) const;

  // Reads what Write writes, replacing the whole content; on failure the
  // object keeps its previous content (it reads aside).
  void Read(std::istream &is, bool binary);

  // The start state of the top-level FST (kNoStateId when it has none).
  StateId Start() const;

  // The final weight of state `s`: Zero for states outside instance 0 and
  // for expanded states, else the top-level FST's.
  Weight Final(StateId s) const;

  // The number of input-epsilon arcs of `s` in its instance's FST, or 1 for
  // a state that is expanded.
  size_t NumInputEpsilons(StateId s) const;

  std::string Type() const { return "grammar"; }

  // An expanded state of an FstInstance: a state whose final cost is
  // KALDI_GRAMMAR_FST_SPECIAL_WEIGHT, with its arcs into another instance.
  struct ExpandedState : public std::enable_shared_from_this<ExpandedState> {
    // The instance that every arc of the state leads into.
    int32 dest_fst_instance = 0;
    // The arcs; nextstate holds the low 32 bits of the destination.
    std::vector<StdArc> arcs;
  };

  // One use of one FST: the top-level FST, or a nonterminal's graph entered
  // from a state of its parent instance.
  struct FstInstance {
    // Index into ifsts_ of the FST, or -1 for the top-level instance.
    int32 ifst_index = 0;
    // The FST (top_fst_ or an FST of ifsts_); not owned.
    FST *fst = nullptr;
    // The states expanded so far, by state of fst.
    std::unordered_map<BaseStateId, std::shared_ptr<ExpandedState> >
        expanded_states;
    // From (nonterminal << 32) + return state to the child instance
    // entered through that nonterminal, returning to that state.
    std::unordered_map<int64_t, int32> child_instances;
    // The instance to return to when this one ends, or -1 at the top.
    int32 parent_instance = 0;
    // The state of the parent's FST where this instance was entered.
    int32 parent_state = 0;
    // From left-context phone (a phone or #nonterm_bos) to the index of the
    // arc of parent_state that re-enters the parent.
    std::unordered_map<int32, int32> parent_reentry_arcs;
  };

  // The FST instances; instance 0 is the top-level FST.
  std::vector<FstInstance> instances_;
  // The id of #nonterm_bos in phones.txt.
  int32 nonterm_phones_offset_;
  // The top-level FST.
  std::shared_ptr<FST> top_fst_;
  // Pairs (nonterminal as numbered in phones.txt, its FST).
  std::vector<std::pair<int32, std::shared_ptr<FST> > > ifsts_;
  // From nonterminal to its index in ifsts_.
  std::unordered_map<int32, int32> nonterminal_map_;
  // Per entry of ifsts_: from left-context phone to the index of the arc of
  // that FST's start state entering it (filled on demand).
  std::vector<std::unordered_map<int32, int32> > entry_arcs_;

  // The expanded state of (instance_id, state_id), computed and cached on
  // first use. Raises when the tables do not allow the expansion.
  std::shared_ptr<ExpandedState> GetExpandedState(int32 instance_id,
                                                  BaseStateId state_id);

  // The instance and FST of state `s`, checked: raises when the instance
  // does not exist, has no FST, or the state is outside its FST.
  const FstInstance &CheckedInstance(StateId s, BaseStateId *base_state) const;

 private:
  void Init();
  void InitNonterminalMap();
  // Fills entry_arcs_[i]; false for an FST without states.
  bool InitEntryArcs(int32 i);
  void InitInstances();
  void InitEntryOrReentryArcs(const FST &fst, int32 entry_state,
                              int32 expected_nonterminal,
                              std::unordered_map<int32, int32> *phone_to_arc);
  int32 PhoneSymbolFor(NonterminalValues n) const {
    return nonterm_phones_offset_ + static_cast<int32>(n);
  }
  // Splits a special label into nonterminal and left-context phone.
  void DecodeSymbol(Label label, int32 *nonterminal,
                    int32 *left_context_phone) const;
  std::shared_ptr<ExpandedState> ExpandState(int32 instance_id,
                                             BaseStateId state_id);
  std::shared_ptr<ExpandedState> ExpandStateEnd(int32 instance_id,
                                                BaseStateId state_id);
  std::shared_ptr<ExpandedState> ExpandStateUserDefined(int32 instance_id,
                                                        BaseStateId state_id);
  int32 GetChildInstanceId(int32 instance_id, int32 nonterminal, int32 state);
};

// The arcs of a state of a grammar FST. Visiting an expanded state expands
// it (the grammar FST changes, although it is passed as const).
template <typename InstanceFst>
class ArcIterator<GrammarFstTpl<InstanceFst> > {
 public:
  typedef GrammarFstTpl<InstanceFst> Grammar;
  typedef typename Grammar::Arc Arc;
  typedef typename Arc::StateId StateId;
  typedef StdArc::StateId BaseStateId;

  ArcIterator(const Grammar &fst_in, StateId s) {
    Grammar &fst = const_cast<Grammar &>(fst_in);
    BaseStateId base_state;
    const typename Grammar::FstInstance &instance =
        fst.CheckedInstance(s, &base_state);
    int32 instance_id = static_cast<int32>(s >> 32);
    if (instance.fst->Final(base_state).Value() !=
        KALDI_GRAMMAR_FST_SPECIAL_WEIGHT) {
      dest_instance_ = instance_id;
      instance.fst->InitArcIterator(base_state, &data_);
    } else {
      expanded_ = fst.GetExpandedState(instance_id, base_state);
      dest_instance_ = expanded_->dest_fst_instance;
      data_.base = nullptr;
      data_.arcs = expanded_->arcs.data();
      data_.narcs = expanded_->arcs.size();
      data_.ref_count = nullptr;
    }
  }

  ~ArcIterator() {
    delete data_.base;
    if (data_.ref_count != nullptr) --*data_.ref_count;
  }

  ArcIterator(const ArcIterator &) = delete;
  ArcIterator &operator=(const ArcIterator &) = delete;

  bool Done() {
    if (i_ < data_.narcs) {
      const StdArc &src = data_.arcs[i_];
      arc_.ilabel = src.ilabel;
      arc_.olabel = src.olabel;
      arc_.weight = src.weight;
      arc_.nextstate = (static_cast<int64_t>(dest_instance_) << 32) |
                       static_cast<uint32_t>(src.nextstate);
      return false;
    }
    return true;
  }

  void Next() { ++i_; }

  const Arc &Value() const { return arc_; }

 private:
  ArcIteratorData<StdArc> data_;
  std::shared_ptr<typename Grammar::ExpandedState> expanded_;
  int32 dest_instance_ = 0;
  size_t i_ = 0;
  Arc arc_;
};

// Copies the part of the grammar FST reachable from its start state into
// *vector_fst (expanding every state on the way); for tests and inspection.
template <typename FST>
void CopyToVectorFst(GrammarFstTpl<FST> *grammar_fst,
                     VectorFst<StdArc> *vector_fst);

// Makes the compiled graph *fst fit for a grammar FST, in place: where a
// state's arcs would cross into more than one other FST (or mix crossing
// and ordinary arcs, or carry output labels on crossing arcs) the crossing
// arcs move to new states reached by input-epsilon arcs; states whose arcs
// cross FST boundaries get the final cost KALDI_GRAMMAR_FST_SPECIAL_WEIGHT
// (they had none before); arcs with #nonterm_end lead to a state of final
// cost One, the final cost of their old destination moved into the arc; and
// the start state of a nonterminal's graph gets one entry arc per
// left-context phone. nonterm_phones_offset is the id of #nonterm_bos. On
// error *fst is left as it was.
void PrepareForGrammarFst(int32 nonterm_phones_offset, VectorFst<StdArc> *fst);

typedef GrammarFstTpl<const ConstFst<StdArc> > ConstGrammarFst;
typedef GrammarFstTpl<StdVectorFst> VectorGrammarFst;

extern template class GrammarFstTpl<const ConstFst<StdArc> >;
extern template class GrammarFstTpl<StdVectorFst>;

}  // namespace fst

#endif  // KALDI_DECODER_GRAMMAR_FST_H_
