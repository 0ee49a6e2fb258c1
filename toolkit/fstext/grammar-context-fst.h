// The left-biphone context transducer of grammar FSTs (graphs with
// nonterminals, expanded at decoding time), built on demand as its inverse.
// The nonterminal symbols of phones.txt are numbered from
// nonterm_phones_offset (the id of "#nonterm_bos") by NonterminalValues;
// special labels of HCLG are kNontermBigNumber + nonterminal * encoding
// multiple + phone.
#ifndef KALDI_FSTEXT_GRAMMAR_CONTEXT_FST_H_
#define KALDI_FSTEXT_GRAMMAR_CONTEXT_FST_H_

#include <fst/arc.h>
#include <fst/vector-fst.h>

#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/deterministic-fst.h"
#include "util/const-integer-set.h"
#include "util/stl-utils.h"

namespace fst {

// Offsets from nonterm_phones_offset of the special symbols in phones.txt,
// and the two constants of the label encoding (kNontermBigNumber must exceed
// every transition-id).
enum NonterminalValues {
  kNontermBos = 0,          // #nonterm_bos
  kNontermBegin = 1,        // #nonterm_begin
  kNontermEnd = 2,          // #nonterm_end
  kNontermReenter = 3,      // #nonterm_reenter
  kNontermUserDefined = 4,  // the first user-defined nonterminal
  kNontermMediumNumber = 1000,
  kNontermBigNumber = 10000000
};

// The smallest multiple of 1000 strictly greater than nonterm_phones_offset
// (division truncating toward zero, so 0 for -1 and -1000 for -2001).
// Computed in 64 bits; raises when the result does not fit 32 bits.
int32 GetEncodingMultiple(int32 nonterm_phones_offset);

// ComposeContext for left-biphone context (width 2, central position 1)
// with the nonterminal symbols of grammar FSTs: composes the inverse of
// InverseLeftBiphoneContextFst with `ifst` into `ofst`, the ilabel info to
// `ilabels`. Phones are the input labels of ifst below nonterm_phones_offset
// that are not disambiguation symbols.
void ComposeContextLeftBiphone(int32 nonterm_phones_offset,
                               const std::vector<int32> &disambig_syms,
                               const VectorFst<StdArc> &ifst,
                               VectorFst<StdArc> *ofst,
                               std::vector<std::vector<int32> > *ilabels);

// The inverse left-biphone context FST with nonterminals. Its states are
// numbered as phones.txt: 0 for no left context, a phone p for left context
// p, and the symbols #nonterm_begin (after it at the start),
// #nonterm_user_defined (after any user-defined nonterminal) and
// #nonterm_end (after it; final).
class InverseLeftBiphoneContextFst : public DeterministicOnDemandFst<StdArc> {
 public:
  typedef StdArc Arc;
  typedef StdArc::StateId StateId;
  typedef StdArc::Weight Weight;
  typedef StdArc::Label Label;

  // `phones`, `disambig_syms` and nonterm_phones_offset must be positive and
  // disjoint, and none of the phones or disambiguation symbols may be one of
  // the first special symbols.
  InverseLeftBiphoneContextFst(Label nonterm_phones_offset,
                               const std::vector<int32> &phones,
                               const std::vector<int32> &disambig_syms);

  StateId Start() override { return 0; }
  Weight Final(StateId s) override;
  // `ilabel` must not be epsilon.
  bool GetArc(StateId s, Label ilabel, Arc *arc) override;

  // The ilabel info of the labels made so far: one entry per output label.
  const std::vector<std::vector<int32> > &IlabelInfo() const {
    return ilabel_info_;
  }
  // Exchanges the ilabel info with *vec.
  void SwapIlabelInfo(std::vector<std::vector<int32> > *vec) {
    ilabel_info_.swap(*vec);
  }

 private:
  int32 SymbolFor(NonterminalValues n) const {
    return nonterm_phones_offset_ + static_cast<int32>(n);
  }
  bool IsState(StateId s) const;
  Label FindLabel(const std::vector<int32> &info);

  int32 nonterm_phones_offset_;
  kaldi::ConstIntegerSet<Label> phone_syms_;
  kaldi::ConstIntegerSet<Label> disambig_syms_;
  std::unordered_map<std::vector<int32>, Label, kaldi::VectorHasher<int32> >
      ilabel_map_;
  std::vector<std::vector<int32> > ilabel_info_;
};

}  // namespace fst

#endif  // KALDI_FSTEXT_GRAMMAR_CONTEXT_FST_H_
