// Phone alignment of compact lattices: output arcs fall on phone
// boundaries.
#ifndef KALDI_LAT_PHONE_ALIGN_LATTICE_H_
#define KALDI_LAT_PHONE_ALIGN_LATTICE_H_

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

struct PhoneAlignLatticeOptions {
  bool reorder = true;
  bool remove_epsilon = true;
  bool replace_output_symbols = false;

  void Register(OptionsItf *opts);
};

// Aligns `lat` so that each output arc holds the transition-ids of exactly
// one phone (with remove_epsilon and replace_output_symbols both false, an
// arc may hold several whole phones); words stay on the arcs, or with
// replace_output_symbols each arc is labelled with its phone. Returns
// false when an inconsistency was found (a wrong `reorder`, a phone cut
// off at the end).
bool PhoneAlignLattice(const CompactLattice &lat,
                       const TransitionInformation &tmodel,
                       const PhoneAlignLatticeOptions &opts,
                       CompactLattice *lat_out);

}  // namespace kaldi

#endif  // KALDI_LAT_PHONE_ALIGN_LATTICE_H_
