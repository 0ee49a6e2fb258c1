// Functions on lattices.
#ifndef KALDI_LAT_LATTICE_FUNCTIONS_H_
#define KALDI_LAT_LATTICE_FUNCTIONS_H_

#include "base/kaldi-common.h"
#include "lat/kaldi-lattice.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// The acoustic cost of each frame along a linear lattice (one path, as the
// best path of a decoder is): one entry per arc with an input label, the
// acoustic costs of input-epsilon arcs added to the frame before them (or,
// before the first frame, to the first one when positive). A lattice with
// no frames gives an empty vector; one that is not linear raises.
void GetPerFrameAcousticCosts(const Lattice &nbest,
                              Vector<BaseFloat> *per_frame_loglikes);

}  // namespace kaldi

#endif  // KALDI_LAT_LATTICE_FUNCTIONS_H_
