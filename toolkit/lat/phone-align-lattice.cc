/*
 * Cuts a compact lattice into arcs that follow phone boundaries. PhoneAlignLattice gives a
 * PhoneAlignPolicy to the generic LatticeAligner, which writes a separate lattice, while the
 * policy decides how pending transition-ids, words and weight become an arc. Output emits an arc
 * when the pending data allows one, and Force turns whatever is pending into an arc even if the
 * phone looks incomplete. An inconsistency does not stop the work: it sets a flag that is never
 * cleared and that becomes the false return value.
 */
#include "lat/phone-align-lattice.h"

#include <fst/fstlib.h>

#include "lat/lattice-aligner.h"

namespace kaldi {

// The option parser keeps pointers to these fields, so the struct must outlive the parsing.
void PhoneAlignLatticeOptions::Register(OptionsItf *opts) {
  opts->Register("reorder", &reorder,
                 "True if lattice was created from HCLG with --reorder=true "
                 "option.");
  opts->Register("remove-epsilon", &remove_epsilon,
                 "If true, removes epsilons from the phone lattice; if "
                 "replace-output-symbols==false, this will mean that an arc "
                 "can have multiple phones on it.");
  opts->Register("replace-output-symbols", &replace_output_symbols,
                 "If true, the output symbols (typically words) will be "
                 "replaced with phones.");
}

namespace {

using internal::AlignerPending;

class PhoneAlignPolicy {
 public:
  PhoneAlignPolicy(const TransitionInformation &tmodel,
                   const PhoneAlignLatticeOptions &opts)
      : tmodel_(tmodel), opts_(opts) {}

  // With replaced symbols the phone overwrites any word label, so words need not be carried along.
  bool KeepWord() const { return !opts_.replace_output_symbols; }
  bool error() const { return error_; }

  bool Output(AlignerPending *p, CompactLatticeArc *arc) {
    // The phone is tried first so that a waiting word can share its arc. The short circuit yields
    // at most one arc per call.
    return OutputPhone(p, arc) || OutputWord(p, arc);
  }

  void Force(AlignerPending *p, CompactLatticeArc *arc) {
    KALDI_ASSERT(!p->IsEmpty());
    int32 phone = -1;
    if (!p->tids.empty()) {
      phone = tmodel_.TransitionIdToPhone(p->tids[0]);
      int32 num_final = 0;
      // All ids should belong to the phone of the first one, and exactly one should be final. No
      // final id means the phone was cut off; two mean that more than one phone is pending.
      for (int32 tid : p->tids) {
        if (tmodel_.IsFinal(tid)) num_final++;
        if (tmodel_.TransitionIdToPhone(tid) != phone && !error_) {
          KALDI_WARN << "Mismatch in phone: error in lattice or mismatched "
                     << "transition model?";
          // Setting the flag also silences later warnings, so one lattice reports one problem at
          // most. The arc is still built.
          error_ = true;
        }
      }
      if (num_final != 1 && !error_) {
        KALDI_WARN << "Problem phone-aligning lattice: saw " << num_final
                   << " final-states in last phone in lattice (forced out?) "
                   << "Producing partial lattice.";
        error_ = true;
      }
    }
    int32 label = p->words.empty() ? 0 : p->TakeWord();
    // The word was already taken from the pending list above, so it is dropped here rather than
    // left for a later arc.
    if (opts_.replace_output_symbols) label = phone;
    std::vector<int32> tids = p->TakeTids(p->tids.size());
    *arc = CompactLatticeArc(
        label, label, CompactLatticeWeight(p->TakeWeight(), std::move(tids)),
        fst::kNoStateId);
  }

 private:
  bool OutputPhone(AlignerPending *p, CompactLatticeArc *arc) {
    if (p->tids.empty()) return false;
    int32 phone = tmodel_.TransitionIdToPhone(p->tids[0]);
    bool changed = false;
    size_t n =
        internal::EndOfPhone(tmodel_, p->tids, 0, opts_.reorder, &changed);
    if (changed && !error_) {
      error_ = true;
      KALDI_WARN << "Phone changed before final transition-id found [broken "
                 << "lattice or mismatched model or wrong --reorder option?]";
    }
    // Nothing has been taken from p yet, so returning false leaves it intact for a later call. A
    // phone that reaches the last pending id is held back too, and Force can emit it. With 7 ids
    // pending and n = 4, the arc takes 4 and leaves 3.
    if (n == p->tids.size()) return false;
    int32 label = p->words.empty() ? 0 : p->TakeWord();
    if (opts_.replace_output_symbols) label = phone;
    std::vector<int32> tids = p->TakeTids(n);
    *arc = CompactLatticeArc(
        label, label, CompactLatticeWeight(p->TakeWeight(), std::move(tids)),
        fst::kNoStateId);
    return true;
  }

  // More than one word waiting: the first goes out on an arc of its own.
  bool OutputWord(AlignerPending *p, CompactLatticeArc *arc) {
    // A single word is held back, so that it can still go out together with a phone.
    if (p->words.size() < 2) return false;
    int32 label = p->TakeWord();
    *arc = CompactLatticeArc(
        label, label,
        CompactLatticeWeight(p->TakeWeight(), std::vector<int32>()),
        fst::kNoStateId);
    return true;
  }

  // Both references belong to the caller and must outlive the policy.
  const TransitionInformation &tmodel_;
  const PhoneAlignLatticeOptions &opts_;
  bool error_ = false;
};

}  // namespace

bool PhoneAlignLattice(const CompactLattice &lat,
                       const TransitionInformation &tmodel,
                       const PhoneAlignLatticeOptions &opts,
                       CompactLattice *lat_out) {
  KALDI_ASSERT(lat_out != nullptr);
  if (lat.Start() == fst::kNoStateId) {
    // An empty input clears the output as well, so no earlier result survives the failure.
    lat_out->DeleteStates();
    KALDI_WARN << "Trying to phone-align empty lattice.";
    return false;
  }
  PhoneAlignPolicy policy(tmodel, opts);
  // Building into a local lattice keeps lat readable throughout, even if lat_out points to the
  // same object.
  CompactLattice out;
  internal::LatticeAligner<PhoneAlignPolicy> aligner(lat, tmodel, &policy,
                                                     &out);
  aligner.Expand(0);
  // A phone arc without a word has label 0 and counts as an epsilon here, so its transition-ids
  // are joined to those of neighbouring arcs.
  if (opts.remove_epsilon) fst::RmEpsilon(&out, true);
  *lat_out = std::move(out);
  return !policy.error();
}

}  // namespace kaldi
