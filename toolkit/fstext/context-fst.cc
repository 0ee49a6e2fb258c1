/*
 * Makes the states, arcs and output labels of the inverse context transducer as they are asked
 * for, and wraps it for composition and inspection. ComposeContext prepares the phone list and an
 * end symbol, runs the composition, which drives GetArc and Final, and hands out the ilabel info
 * that grew on the way. FindState and FindLabel number sequences in order of first use, so the
 * info belongs to the one composition that produced it. The remaining functions add the end-symbol
 * loop, store and load the info, and name its entries.
 */
#include "fstext/context-fst.h"

#include <fst/project.h>

#include <algorithm>

#include "base/io-funcs.h"
#include "fstext/fst-error.h"
#include "fstext/fstext-utils.h"

namespace fst {

InverseContextFst::InverseContextFst(Label subsequential_symbol,
                                     const std::vector<int32> &phones,
                                     const std::vector<int32> &disambig_syms,
                                     int32 context_width,
                                     int32 central_position)
    : context_width_(context_width),
      central_position_(central_position),
      phone_syms_(phones),
      disambig_syms_(disambig_syms),
      subsequential_symbol_(subsequential_symbol) {
  if (context_width_ < 1 || central_position_ < 0 ||
      central_position_ >= context_width_)
    KALDI_ERR << "InverseContextFst: invalid context width " << context_width_
              << " with central position " << central_position_;
  // GetArc tells the kinds of label apart by set membership, so these checks keep phones,
  // disambiguation symbols and the end symbol disjoint, and keep 0 free for epsilon and "no
  // phone".
  KALDI_ASSERT(subsequential_symbol != 0 &&
               disambig_syms_.count(subsequential_symbol) == 0 &&
               phone_syms_.count(subsequential_symbol) == 0);
  KALDI_ASSERT(phone_syms_.count(0) == 0 && disambig_syms_.count(0) == 0);
  for (int32 p : phones) KALDI_ASSERT(disambig_syms_.count(p) == 0);
  if (phone_syms_.empty())
    KALDI_WARN << "Context FST created but there are no phone symbols: "
                  "probably input FST was empty.";
  // Label 0 is epsilon ([]), state 0 the context of no phone yet.
  Label epsilon = FindLabel(std::vector<int32>());
  StateId start = FindState(std::vector<int32>(context_width_ - 1, 0));
  KALDI_ASSERT(epsilon == 0 && start == 0);
  if (context_width_ > central_position_ + 1 && !disambig_syms_.empty()) {
    // With right context, a disambiguation symbol moves ahead of the phones
    // around it; at the very start that leaves open where it was in LG,
    // which can make CLG non-determinisable. Arcs that output no phone yet
    // carry "#-1" (label 1, entry [0]) instead of epsilon.
    pseudo_eps_symbol_ = FindLabel(std::vector<int32>(1, 0));
    // Holds because this is the second entry made; another FindLabel call placed before it would
    // shift the number.
    KALDI_ASSERT(pseudo_eps_symbol_ == 1);
  } else {
    pseudo_eps_symbol_ = 0;
  }
}

void InverseContextFst::CheckState(StateId s) const {
  internal::CheckMadeState("InverseContextFst", s, state_seqs_.size());
}

// The end symbol must have shifted back to the central position, which takes context_width_ - 1 -
// central_position_ end symbols: one for width 3 and position 1, where with end symbol 9 the state
// [5, 9] is final and [4, 5] is not. Without right context each state is final, and the first half
// of the test keeps the index inside the context.
InverseContextFst::Weight InverseContextFst::Final(StateId s) {
  CheckState(s);
  const std::vector<int32> &context = state_seqs_[s];
  // With right context, the phone at the central position must have been
  // pushed out by subsequential symbols before the end.
  if (central_position_ + 1 < context_width_ &&
      context[central_position_] != subsequential_symbol_)
    return Weight::Zero();
  return Weight::One();
}

bool InverseContextFst::GetArc(StateId s, Label ilabel, Arc *arc) {
  if (ilabel == 0) KALDI_ERR << "InverseContextFst: GetArc of epsilon";
  CheckState(s);
  if (disambig_syms_.count(ilabel) != 0) {
    // A self-loop passing the disambiguation symbol through, as [-ilabel].
    arc->ilabel = ilabel;
    // The minus sign keeps this entry apart from a phone window: with width 1 phone 5 has the
    // entry [5], and disambiguation symbol 7 gets [-7].
    arc->olabel = FindLabel(std::vector<int32>(1, -ilabel));
    arc->weight = Weight::One();
    arc->nextstate = s;
    return true;
  }
  const std::vector<int32> &context = state_seqs_[s];
  if (phone_syms_.count(ilabel) != 0) {
    // No phone after the end of the input.
    if (!context.empty() && context.back() == subsequential_symbol_)
      return false;
  } else if (ilabel == subsequential_symbol_) {
    // No end symbol without right context, and none once the central
    // position holds one.
    if (central_position_ + 1 == context_width_ ||
        context[central_position_] == subsequential_symbol_)
      return false;
  } else {
    KALDI_ERR << "ContextFst: CreateArc, invalid ilabel supplied [confusion "
                 "about phone list or disambig symbols?]: "
              << ilabel;
  }
  // Do not use `context` after this call: it refers into state_seqs_, which FindState may
  // reallocate when it adds a state.
  MakeWindowArc(s, ilabel, arc);
  return true;
}

// With width 3, position 1 and end symbol 9, the input 5 6 9 runs from [0, 0] as follows: 5 gives
// window [0, 0, 5], no phone to output yet, and state [0, 5]; 6 gives [0, 5, 6] and state [5, 6];
// 9 gives [5, 6, 9], stored as [5, 6, 0], and state [6, 9], which is final.
void InverseContextFst::MakeWindowArc(StateId s, Label ilabel, Arc *arc) {
  // The window is the context followed by the new symbol; end symbols right
  // of the central position stand for "no phone", written 0.
  std::vector<int32> window(state_seqs_[s]);
  window.push_back(ilabel);
  for (int32 i = central_position_ + 1; i < context_width_; i++)
    if (window[i] == subsequential_symbol_) window[i] = 0;
  // The next state takes the unchanged ilabel and not the rewritten window, because Final and
  // GetArc look for the end symbol itself, not for 0.
  std::vector<int32> next(state_seqs_[s]);
  // With width 1 there is no context to shift, and erasing from an empty vector would be
  // undefined.
  if (!next.empty()) {
    next.erase(next.begin());
    next.push_back(ilabel);
  }
  arc->ilabel = ilabel;
  arc->weight = Weight::One();
  arc->nextstate = FindState(next);
  // Before the first phone reaches the central position there is nothing to
  // output.
  arc->olabel =
      window[central_position_] == 0 ? pseudo_eps_symbol_ : FindLabel(window);
}

InverseContextFst::StateId InverseContextFst::FindState(
    const std::vector<int32> &seq) {
  KALDI_ASSERT(static_cast<int32>(seq.size()) == context_width_ - 1);
  // The candidate number is the current size and takes effect when seq is new, so numbers run
  // without gaps and state_seqs_[id] is the key that state_map_ maps to id.
  auto inserted = state_map_.emplace(seq, state_seqs_.size());
  if (inserted.second) state_seqs_.push_back(seq);
  return inserted.first->second;
}

InverseContextFst::Label InverseContextFst::FindLabel(
    const std::vector<int32> &info) {
  auto inserted = ilabel_map_.emplace(info, ilabel_info_.size());
  if (inserted.second) ilabel_info_.push_back(info);
  return inserted.first->second;
}

void ComposeContext(const std::vector<int32> &disambig_syms_in,
                    int32 context_width, int32 central_position,
                    VectorFst<StdArc> *ifst, VectorFst<StdArc> *ofst,
                    std::vector<std::vector<int32> > *ilabels_out,
                    bool project_ifst) {
  KALDI_ASSERT(ifst != nullptr && ofst != nullptr && ilabels_out != nullptr);
  if (context_width < 1)
    KALDI_ERR << "ComposeContext: context width must be at least 1, got "
              << context_width;
  if (central_position < 0 || central_position >= context_width)
    KALDI_ERR << "ComposeContext: central position " << central_position
              << " is outside the context window of width " << context_width;
  std::vector<int32> disambig_syms(disambig_syms_in);
  std::sort(disambig_syms.begin(), disambig_syms.end());
  std::vector<int32> all_syms;
  GetInputSymbols(*ifst, false, &all_syms);
  std::sort(all_syms.begin(), all_syms.end());
  std::vector<int32> phones;
  for (int32 sym : all_syms)
    if (!std::binary_search(disambig_syms.begin(), disambig_syms.end(), sym))
      phones.push_back(sym);
  // The subsequential symbol: above every label of ifst and every
  // disambiguation symbol.
  int32 subseq_sym = 1;
  // With labels up to 42 in ifst and disambiguation symbols up to 45 the result is 46; with
  // neither it stays 1.
  if (!all_syms.empty()) subseq_sym = std::max(subseq_sym, all_syms.back() + 1);
  if (!disambig_syms.empty())
    subseq_sym = std::max(subseq_sym, disambig_syms.back() + 1);
  // Left context only needs no end symbol.
  if (central_position != context_width - 1) {
    AddSubsequentialLoop(subseq_sym, ifst);
    // Must come after the loop is added: its arcs have epsilon as output, and projection gives
    // them the end symbol there too.
    if (project_ifst) Project(ifst, PROJECT_INPUT);
  }
  InverseContextFst inv_c(subseq_sym, phones, disambig_syms, context_width,
                          central_position);
  ComposeDeterministicOnDemandInverse(*ifst, &inv_c, ofst);
  CheckFstError(*ofst, "ComposeContext");
  inv_c.SwapIlabelInfo(ilabels_out);
}

void AddSubsequentialLoop(StdArc::Label subseq_symbol,
                          MutableFst<StdArc> *fst) {
  typedef StdArc::StateId StateId;
  typedef StdArc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  // Collected before the new state exists, so that it does not get a second loop on itself and the
  // state set does not change under the iterator.
  std::vector<StateId> final_states;
  for (StateIterator<MutableFst<StdArc> > siter(*fst); !siter.Done();
       siter.Next())
    if (fst->Final(siter.Value()) != Weight::Zero())
      final_states.push_back(siter.Value());
  StateId superfinal = fst->AddState();
  fst->AddArc(superfinal, StdArc(subseq_symbol, 0, Weight::One(), superfinal));
  fst->SetFinal(superfinal, Weight::One());
  // A path that ended with weight 0.5 now pays 0.5 on this arc and One at the new state, so its
  // total is the same with or without end symbols.
  for (StateId s : final_states)
    fst->AddArc(s, StdArc(subseq_symbol, 0, fst->Final(s), superfinal));
}

void WriteILabelInfo(std::ostream &os, bool binary,
                     const std::vector<std::vector<int32> > &info) {
  if (info.size() > static_cast<size_t>(std::numeric_limits<int32>::max()))
    KALDI_ERR << "WriteILabelInfo: too many entries: " << info.size();
  int32 size = static_cast<int32>(info.size());
  kaldi::WriteBasicType(os, binary, size);
  for (const std::vector<int32> &entry : info)
    kaldi::WriteIntegerVector(os, binary, entry);
}

void ReadILabelInfo(std::istream &is, bool binary,
                    std::vector<std::vector<int32> > *info) {
  KALDI_ASSERT(info != nullptr);
  int32 size;
  kaldi::ReadBasicType(is, binary, &size);
  if (size < 0) KALDI_ERR << "ReadILabelInfo: invalid size " << size;
  // Grown entry by entry: a damaged size runs into the end of the stream
  // instead of allocating it all.
  std::vector<std::vector<int32> > entries;
  for (int32 i = 0; i < size; i++) {
    entries.emplace_back();
    kaldi::ReadIntegerVector(is, binary, &entries.back());
  }
  // Swapped in at the end, so a read that throws leaves *info as it was.
  info->swap(entries);
}

SymbolTable *CreateILabelInfoSymbolTable(
    const std::vector<std::vector<int32> > &info,
    const SymbolTable &phones_symtab, std::string separator,
    std::string initial_disambig) {
  if (info.empty() || !info[0].empty())
    KALDI_ERR << "CreateILabelInfoSymbolTable: the ilabel info must start "
                 "with the empty entry of epsilon";
  // Owned here until the release at the end, so that an error raised in between frees the table.
  std::unique_ptr<SymbolTable> ans(new SymbolTable("ilabel-info-symtab"));
  ans->AddSymbol(phones_symtab.Find(static_cast<int64>(0)));
  for (size_t i = 1; i < info.size(); i++) {
    const std::vector<int32> &entry = info[i];
    if (entry.empty()) KALDI_ERR << "Invalid ilabel-info";
    if (entry.size() == 1 && entry[0] <= 0) {
      std::string name;
      if (entry[0] == 0) {
        name = initial_disambig;
      } else {
        name = phones_symtab.Find(-static_cast<int64>(entry[0]));
        if (name.empty())
          KALDI_ERR << "Disambig symbol " << -static_cast<int64>(entry[0])
                    << " not in phone symbol-table";
      }
      // AddSymbol gives a new name the next free key and a known name its old one, so a key other
      // than i means a duplicate name.
      if (ans->AddSymbol(name) != static_cast<int64>(i))
        KALDI_ERR << "Disambig symbol " << name << " already in vocab";
    } else {
      std::string name;
      for (size_t j = 0; j < entry.size(); j++) {
        std::string phone = phones_symtab.Find(static_cast<int64>(entry[j]));
        if (phone.empty())
          KALDI_ERR << "Symbol " << entry[j] << " not in phone symbol-table";
        if (j != 0) name += separator;
        name += phone;
      }
      // Different windows can still join to one name, as "a" + "bc" and "ab" + "c" do with an
      // empty separator.
      if (ans->AddSymbol(name) != static_cast<int64>(i))
        KALDI_ERR << "Some problem with duplicate symbols";
    }
  }
  return ans.release();
}

}  // namespace fst
