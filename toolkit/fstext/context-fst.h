// The phonetic context transducer C of H o C o L o G, built on demand as its
// inverse (phones in, phones-in-context out, which is deterministic), and
// the ilabel info that says what each input label of C stands for: entry i
// is the phone window of label i, [-d] for a disambiguation symbol d, [0]
// for the pseudo-epsilon "#-1" and [] for epsilon (label 0).
#ifndef KALDI_FSTEXT_CONTEXT_FST_H_
#define KALDI_FSTEXT_CONTEXT_FST_H_

#include <fst/arc.h>
#include <fst/mutable-fst.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>

#include <istream>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/deterministic-fst.h"
#include "util/const-integer-set.h"
#include "util/stl-utils.h"

namespace fst {

// The ilabel info as the toolkit stores it: the number of entries, then each
// entry as an integer vector.
void WriteILabelInfo(std::ostream &os, bool binary,
                     const std::vector<std::vector<int32> > &ilabel_info);

// Reads what WriteILabelInfo writes; raises on a damaged stream.
void ReadILabelInfo(std::istream &is, bool binary,
                    std::vector<std::vector<int32> > *ilabel_info);

// A symbol table naming each ilabel: phone windows as their phone names
// joined by `separator`, disambiguation symbols by their own names, [0] as
// `disambig_prefix` (for example "#-1"). For printing and debugging. The
// caller owns the result.
SymbolTable *CreateILabelInfoSymbolTable(
    const std::vector<std::vector<int32> > &ilabel_info,
    const SymbolTable &phones_symtab, std::string separator,
    std::string disambig_prefix);

// Composes the context FST (windows of `context_width` phones, the phone
// at `central_position` the one in context) with `ifst` on its left, into
// `ofst`; the ilabel info of ofst goes to `ilabels_out`. The phones are the
// input labels of ifst that are not in `disambig_syms`. Unless the context
// is left-only, ifst first gets the subsequential loop (and is projected on
// its input if `project_ifst`), which is why it is changed.
void ComposeContext(const std::vector<int32> &disambig_syms,
                    int32 context_width, int32 central_position,
                    VectorFst<StdArc> *ifst, VectorFst<StdArc> *ofst,
                    std::vector<std::vector<int32> > *ilabels_out,
                    bool project_ifst = false);

// Lets every path of `fst` be followed by any number of `subseq_symbol`
// on its input (epsilon on its output): each final state gets an arc, with
// its final weight, to a new final state that loops on the symbol. The
// original final weights stay, so that no symbol at all is accepted too.
void AddSubsequentialLoop(StdArc::Label subseq_symbol, MutableFst<StdArc> *fst);

// The inverse of the context FST, on demand: its states are the last
// context_width - 1 phones read (0 for "none yet", the subsequential symbol
// once the input has ended), its output labels index its ilabel info, made
// as they are needed.
class InverseContextFst : public DeterministicOnDemandFst<StdArc> {
 public:
  typedef StdArc Arc;
  typedef StdArc::StateId StateId;
  typedef StdArc::Weight Weight;
  typedef StdArc::Label Label;

  // `subsequential_symbol` ends the phone sequences on the input (nonzero,
  // neither a phone nor a disambiguation symbol); `phones` and
  // `disambig_syms` are disjoint and without 0.
  InverseContextFst(Label subsequential_symbol,
                    const std::vector<int32> &phones,
                    const std::vector<int32> &disambig_syms,
                    int32 context_width, int32 central_position);

  StateId Start() override { return 0; }
  Weight Final(StateId s) override;
  // `ilabel` must not be epsilon; a label that is neither a phone, a
  // disambiguation symbol nor the subsequential symbol raises.
  bool GetArc(StateId s, Label ilabel, Arc *arc) override;

  const std::vector<std::vector<int32> > &IlabelInfo() const {
    return ilabel_info_;
  }
  void SwapIlabelInfo(std::vector<std::vector<int32> > *vec) {
    ilabel_info_.swap(*vec);
  }

 private:
  // The state of a context (context_width_ - 1 phones), made if new.
  StateId FindState(const std::vector<int32> &seq);
  // The output label of an ilabel-info entry, made if new.
  Label FindLabel(const std::vector<int32> &info);
  void CheckState(StateId s) const;
  // The arc of phone or subsequential symbol `ilabel` from state s.
  void MakeWindowArc(StateId s, Label ilabel, Arc *arc);

  typedef std::unordered_map<std::vector<int32>, int32,
                             kaldi::VectorHasher<int32> >
      VectorMap;

  int32 context_width_;
  int32 central_position_;
  kaldi::ConstIntegerSet<Label> phone_syms_;
  kaldi::ConstIntegerSet<Label> disambig_syms_;
  Label subsequential_symbol_;
  // The label of "#-1" ([0]) with right context and disambiguation
  // symbols, so that CLG stays determinisable; epsilon otherwise.
  Label pseudo_eps_symbol_;
  VectorMap state_map_;
  std::vector<std::vector<int32> > state_seqs_;
  VectorMap ilabel_map_;
  std::vector<std::vector<int32> > ilabel_info_;
};

}  // namespace fst

#endif  // KALDI_FSTEXT_CONTEXT_FST_H_
