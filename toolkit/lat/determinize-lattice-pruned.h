// Options of the pruned lattice determinisation: the plain form and the
// phone-level form that the lattice decoders' configurations embed.
#ifndef KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_
#define KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_

#include "itf/options-itf.h"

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

}  // namespace fst

#endif  // KALDI_LAT_DETERMINIZE_LATTICE_PRUNED_H_
