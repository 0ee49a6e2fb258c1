// Lattice determinisation with pruning: states and arcs are expanded best
// first (by the cost of the best path through them) and nothing worse than
// the best path plus a beam is kept, so a lattice that would blow up under
// plain determinisation stays small. Also the phone-level form used by the
// lattice decoders, which first determinises with phone symbols inserted at
// phone starts (so that distinct phone sequences of a word sequence are kept
// apart), then on words alone.
#ifndef KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_
#define KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_

#include <fst/arc.h>
#include <fst/expanded-fst.h>
#include <fst/mutable-fst.h>

#include "base/kaldi-common.h"
#include "fstext/lattice-weight.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"

namespace fst {

struct DeterminizeLatticePrunedOptions {
  float delta;         // tolerance for weights to count as equal
  int max_mem;         // if > 0, give up (return false) above this much memory
  int max_loop;        // if > 0, give up after this many loop iterations
  int max_states;      // if > 0, give up above this many output states
  int max_arcs;        // if > 0, give up above this many output arcs
  float retry_cutoff;  // prune and retry if the beam reached is below this
                       // fraction of the requested one
  DeterminizeLatticePrunedOptions()
      : delta(1.0f / 1024.0f),
        max_mem(-1),
        max_loop(-1),
        max_states(-1),
        max_arcs(-1),
        retry_cutoff(0.5) {}
  void Register(kaldi::OptionsItf *opts) {
    opts->Register("delta", &delta, "Tolerance used in determinization");
    opts->Register("max-mem", &max_mem,
                   "Maximum approximate memory usage in determinization (real "
                   "usage might be many times this)");
    opts->Register("max-arcs", &max_arcs,
                   "Maximum number of arcs in output FST (total, not per "
                   "state");
    opts->Register("max-states", &max_states,
                   "Maximum number of arcs in output FST (total, not per "
                   "state");
    opts->Register("max-loop", &max_loop,
                   "Option used to detect a particular type of "
                   "determinization failure, typically due to invalid input "
                   "(e.g., negative-cost loops)");
    opts->Register("retry-cutoff", &retry_cutoff,
                   "Controls pruning un-determinized lattice and retrying "
                   "determinization: if effective-beam < retry-cutoff * beam, "
                   "we prune the raw lattice and retry.  Avoids ever getting "
                   "empty output for long segments.");
  }
};

struct DeterminizeLatticePhonePrunedOptions {
  float delta;             // tolerance for weights to count as equal
  int max_mem;             // if > 0, give up (return false) above this much
                           // memory
  bool phone_determinize;  // first pass over phones and words
  bool word_determinize;   // second pass over words only
  bool minimize;           // push and minimise afterwards
  DeterminizeLatticePhonePrunedOptions()
      : delta(1.0f / 1024.0f),
        max_mem(50000000),
        phone_determinize(true),
        word_determinize(true),
        minimize(false) {}
  void Register(kaldi::OptionsItf *opts) {
    opts->Register("delta", &delta, "Tolerance used in determinization");
    opts->Register("max-mem", &max_mem,
                   "Maximum approximate memory usage in determinization (real "
                   "usage might be many times this).");
    opts->Register("phone-determinize", &phone_determinize,
                   "If true, do an initial pass of determinization on both "
                   "phones and words (see also --word-determinize)");
    opts->Register("word-determinize", &word_determinize,
                   "If true, do a second pass of determinization on words "
                   "only (see also --phone-determinize)");
    opts->Register("minimize", &minimize,
                   "If true, push and minimize after determinization.");
  }
};

// Determinises `ifst` on its input labels, keeping for each input sequence
// the best (weight, output string) and nothing whose best path costs more than
// the best path of `ifst` plus `beam`. `ifst` must be topologically sorted
// (it raises otherwise, so a cyclic lattice is refused); sorting its arcs on
// input label makes it faster. Costs are Value1() + Value2(), so apply any
// acoustic scale first. The compact form puts the output strings into the
// weights; the other form writes them as chains of arcs. `ofst` may be
// `ifst` itself. When the expansion stopped at a limit of `opts` (max_mem,
// max_states, max_arcs) before reaching `beam`, the part built so far is
// written and the result is false; if what it reached was less than
// `opts.retry_cutoff` times the beam, the input is first pruned with a beam
// reduced from the one it asked for (by at most a factor of two per try,
// ten tries at most) and determinised again. Raises when beam <= 0 or
// retry_cutoff is outside [0, 1).
template <class Weight, class IntType>
bool DeterminizeLatticePruned(
    const ExpandedFst<ArcTpl<Weight>> &ifst, double beam,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *ofst,
    DeterminizeLatticePrunedOptions opts = DeterminizeLatticePrunedOptions());

template <class Weight>
bool DeterminizeLatticePruned(
    const ExpandedFst<ArcTpl<Weight>> &ifst, double beam,
    MutableFst<ArcTpl<Weight>> *ofst,
    DeterminizeLatticePrunedOptions opts = DeterminizeLatticePrunedOptions());

// Gives each arc that enters a new phone (its output label a transition-id
// that starts a phone and is no self-loop), outside the start state, the input
// label first_phone_label + phone: in place of an input epsilon, or on an arc
// of its own right after it. `fst` carries words on the input side and
// transition-ids on the output side. Returns first_phone_label, one above the
// highest input label of `fst`.
template <class Weight>
typename ArcTpl<Weight>::Label DeterminizeLatticeInsertPhones(
    const kaldi::TransitionInformation &trans_model,
    MutableFst<ArcTpl<Weight>> *fst);

// Replaces every input label >= first_phone_label by epsilon.
template <class Weight>
void DeterminizeLatticeDeletePhones(
    typename ArcTpl<Weight>::Label first_phone_label,
    MutableFst<ArcTpl<Weight>> *fst);

// Phone-level pruned determinisation of `ifst` (words on the input side,
// transition-ids on the output side, topologically sorted): first on phones
// and words (opts.phone_determinize), then on words (opts.word_determinize),
// then pushing and minimisation (opts.minimize). The mutable form changes
// `ifst`; the other works on a copy. Returns false when a step stopped at a
// limit or a sort failed.
template <class Weight, class IntType>
bool DeterminizeLatticePhonePruned(
    const kaldi::TransitionInformation &trans_model,
    MutableFst<ArcTpl<Weight>> *ifst, double beam,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *ofst,
    DeterminizeLatticePhonePrunedOptions opts =
        DeterminizeLatticePhonePrunedOptions());

template <class Weight, class IntType>
bool DeterminizeLatticePhonePruned(
    const kaldi::TransitionInformation &trans_model,
    const ExpandedFst<ArcTpl<Weight>> &ifst, double beam,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *ofst,
    DeterminizeLatticePhonePrunedOptions opts =
        DeterminizeLatticePhonePrunedOptions());

// What the lattice decoders call on their raw lattice (transition-ids on the
// input side, words on the output side): inverts it, sorts it topologically
// (raising when it is cyclic) and on input labels, runs the phone-level
// determinisation and trims the result. `ifst` is changed.
bool DeterminizeLatticePhonePrunedWrapper(
    const kaldi::TransitionInformation &trans_model,
    MutableFst<ArcTpl<LatticeWeightTpl<float>>> *ifst, double beam,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<float>, int32>>>
        *ofst,
    DeterminizeLatticePhonePrunedOptions opts =
        DeterminizeLatticePhonePrunedOptions());

}  // namespace fst

#endif  // KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_
