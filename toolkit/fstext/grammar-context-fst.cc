/*
 * Turns a phone-level FST into one whose input labels stand for left-biphone contexts, through a
 * transducer whose arcs are computed on request. ComposeContextLeftBiphone picks the phones out of
 * the input symbols, sets up the transducer and composes; arcs come from GetArc, which numbers
 * each distinct context through FindLabel. That table is handed over last, as the key to the
 * result's input labels.
 */
#include "fstext/grammar-context-fst.h"

#include <algorithm>
#include <limits>

#include "fstext/fst-error.h"
#include "fstext/fstext-utils.h"

namespace fst {

int32 GetEncodingMultiple(int32 nonterm_phones_offset) {
  const int64 medium = kNontermMediumNumber;
  // An offset already on a multiple still moves up: 2000 gives 3000 / 1000 = 3, hence 3000, while
  // 1999 gives 2999 / 1000 = 2, hence 2000.
  int64 ans =
      medium * ((static_cast<int64>(nonterm_phones_offset) + medium) / medium);
  if (ans > std::numeric_limits<int32>::max() ||
      ans < std::numeric_limits<int32>::min())
    KALDI_ERR << "GetEncodingMultiple: the multiple for nonterm_phones_offset "
              << nonterm_phones_offset << " (" << ans
              << ") does not fit 32 bits";
  return static_cast<int32>(ans);
}

InverseLeftBiphoneContextFst::InverseLeftBiphoneContextFst(
    Label nonterm_phones_offset, const std::vector<int32> &phones,
    const std::vector<int32> &disambig_syms)
    : nonterm_phones_offset_(nonterm_phones_offset),
      phone_syms_(phones),
      disambig_syms_(disambig_syms) {
  // Keeps the sums in SymbolFor and in the loop below from overflowing.
  if (nonterm_phones_offset >
      std::numeric_limits<int32>::max() - kNontermUserDefined)
    KALDI_ERR << "InverseLeftBiphoneContextFst: nonterm_phones_offset "
              << nonterm_phones_offset << " leaves no room for the "
              << "nonterminal symbols";
  std::vector<int32> all_inputs(phones);
  all_inputs.insert(all_inputs.end(), disambig_syms.begin(),
                    disambig_syms.end());
  all_inputs.push_back(nonterm_phones_offset);
  // Counted before duplicates go, so a symbol repeated within one list is refused too.
  size_t size = all_inputs.size();
  kaldi::SortAndUniq(&all_inputs);
  if (all_inputs.size() != size)
    KALDI_ERR << "There was overlap between disambig symbols, phones, "
                 "and/or --nonterm-phones-offset";
  // Zero is taken by epsilon and by the state without left context, and GetArc negates symbols to
  // mark entries that are not plain phone pairs.
  if (all_inputs.front() <= 0)
    KALDI_ERR << "Symbols <= 0 were passed in as phones, disambig-syms, "
                 "or nonterm-phones-offset.";
  if (all_inputs.back() != nonterm_phones_offset) {
    // Symbols above the offset are allowed, but not the special ones.
    for (int32 i = 1; i < 4; i++) {
      int32 symbol = nonterm_phones_offset + i;
      if (std::binary_search(all_inputs.begin(), all_inputs.end(), symbol))
        KALDI_ERR << "The symbol " << symbol << " = --nonterm-phones-offset + "
                  << i << " was listed as a phone or disambig symbol.";
    }
  }
  if (phone_syms_.empty())
    KALDI_WARN << "Context FST created but there are no phone symbols: "
                  "probably input FST was empty.";
  // Has to be the first FindLabel call: the empty sequence then takes number 0, so output label 0
  // is epsilon.
  Label epsilon = FindLabel(std::vector<int32>());
  KALDI_ASSERT(epsilon == 0);
}

bool InverseLeftBiphoneContextFst::IsState(StateId s) const {
  return s == 0 || phone_syms_.count(s) != 0 || s == SymbolFor(kNontermBegin) ||
         s == SymbolFor(kNontermEnd) || s == SymbolFor(kNontermUserDefined);
}

InverseLeftBiphoneContextFst::Weight InverseLeftBiphoneContextFst::Final(
    StateId s) {
  if (!IsState(s))
    KALDI_ERR << "InverseLeftBiphoneContextFst: " << s << " is not a state";
  if (s == 0 || phone_syms_.count(s) != 0 || s == SymbolFor(kNontermEnd))
    return Weight::One();
  // After #nonterm_begin or a user-defined nonterminal a phone or #nonterm_bos must still follow,
  // so no path may stop there.
  return Weight::Zero();
}

bool InverseLeftBiphoneContextFst::GetArc(StateId s, Label ilabel, Arc *arc) {
  if (ilabel == 0)
    KALDI_ERR << "InverseLeftBiphoneContextFst: GetArc of epsilon";
  arc->ilabel = ilabel;
  arc->weight = Weight::One();
  const int32 bos = SymbolFor(kNontermBos);
  if (s == 0 || phone_syms_.count(s) != 0) {
    // No left context, or phone s.
    if (phone_syms_.count(ilabel) != 0) {
      arc->olabel = FindLabel({s, ilabel});
      arc->nextstate = ilabel;
      return true;
    }
    if (disambig_syms_.count(ilabel) != 0) {
      // The minus sign tells the symbol from a phone; staying in s carries the left context across
      // it.
      arc->olabel = FindLabel({-ilabel});
      arc->nextstate = s;
      return true;
    }
    if (s == 0 && ilabel == SymbolFor(kNontermBegin)) {
      // Outputs nothing; the next phone comes out paired with it.
      arc->olabel = 0;
      arc->nextstate = SymbolFor(kNontermBegin);
      return true;
    }
    // A missing context is written as #nonterm_bos. With offset 300, #nonterm_end gives {-302, 7}
    // from phone 7 and {-302, 300} from state 0.
    int32 context = s != 0 ? s : bos;
    if (ilabel == SymbolFor(kNontermEnd)) {
      arc->olabel = FindLabel({-SymbolFor(kNontermEnd), context});
      arc->nextstate = SymbolFor(kNontermEnd);
      return true;
    }
    // Must come after the phone and disambiguation tests, since those symbols may also lie above
    // the offset.
    if (ilabel >= SymbolFor(kNontermUserDefined)) {
      // A user-defined nonterminal, paired with the left context; all of
      // them lead to one state.
      arc->olabel = FindLabel({-ilabel, context});
      arc->nextstate = SymbolFor(kNontermUserDefined);
      return true;
    }
    return false;
  }
  if (s == SymbolFor(kNontermBegin) || s == SymbolFor(kNontermUserDefined)) {
    // The first phone after #nonterm_begin, or after a nonterminal (which
    // re-enters), comes out paired with that symbol.
    if (phone_syms_.count(ilabel) == 0 && ilabel != bos) return false;
    int32 symbol = s == SymbolFor(kNontermBegin) ? SymbolFor(kNontermBegin)
                                                 : SymbolFor(kNontermReenter);
    // With offset 300, phone 5 gives {-301, 5} after #nonterm_begin but {-303, 5} after a
    // nonterminal.
    arc->olabel = FindLabel({-symbol, ilabel});
    // #nonterm_bos is not a state of its own: as left context it means none, which is state 0.
    arc->nextstate = ilabel == bos ? 0 : ilabel;
    return true;
  }
  if (s == SymbolFor(kNontermEnd)) return false;
  KALDI_ERR << "Invalid state encountered";
  return false;
}

InverseLeftBiphoneContextFst::Label InverseLeftBiphoneContextFst::FindLabel(
    const std::vector<int32> &info) {
  // A known sequence keeps its old number; a new one gets the current size, which becomes its
  // index in ilabel_info_ once pushed.
  auto inserted = ilabel_map_.emplace(info, ilabel_info_.size());
  if (inserted.second) ilabel_info_.push_back(info);
  return inserted.first->second;
}

void ComposeContextLeftBiphone(int32 nonterm_phones_offset,
                               const std::vector<int32> &disambig_syms_in,
                               const VectorFst<StdArc> &ifst,
                               VectorFst<StdArc> *ofst,
                               std::vector<std::vector<int32> > *ilabels) {
  KALDI_ASSERT(ofst != nullptr && ilabels != nullptr);
  std::vector<int32> disambig_syms(disambig_syms_in);
  std::sort(disambig_syms.begin(), disambig_syms.end());
  std::vector<int32> all_syms;
  // The false leaves out epsilon, which the constructor would refuse as a phone.
  GetInputSymbols(ifst, false, &all_syms);
  std::sort(all_syms.begin(), all_syms.end());
  std::vector<int32> phones;
  for (int32 sym : all_syms)
    if (!std::binary_search(disambig_syms.begin(), disambig_syms.end(), sym) &&
        sym < nonterm_phones_offset)
      phones.push_back(sym);
  InverseLeftBiphoneContextFst inv_c(nonterm_phones_offset, phones,
                                     disambig_syms);
  ComposeDeterministicOnDemandInverse(ifst, &inv_c, ofst);
  CheckFstError(*ofst, "ComposeContextLeftBiphone");
  // Labels are made during composition, so the table is complete only now. The swap leaves
  // ilabel_map_ behind, so inv_c must make no labels afterwards.
  inv_c.SwapIlabelInfo(ilabels);
}

}  // namespace fst
