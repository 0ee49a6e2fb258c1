// Lattice functions that need the transition model itself: MMI posteriors
// from a denominator lattice and a numerator alignment, and the words,
// timing and pronunciations of a word-aligned linear lattice.
#ifndef KALDI_LAT_LATTICE_FUNCTIONS_TRANSITION_MODEL_H_
#define KALDI_LAT_LATTICE_FUNCTIONS_TRANSITION_MODEL_H_

#include <vector>

#include "base/kaldi-common.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "util/const-integer-set.h"

namespace kaldi {

// MMI posteriors: the numerator alignment num_ali (one transition-id per
// frame, weight 1) minus the forward-backward posteriors of the
// denominator lattice `lat` (topologically sorted, starting at state 0, with
// as many frames as num_ali). With convert_to_pdf_ids the ids are pdf-ids;
// with cancel, positive and negative weights of one id on one frame are
// summed; with drop_frames, frames where numerator and denominator share no
// id are left empty. Returns the lattice's forward-backward log-likelihood.
BaseFloat LatticeForwardBackwardMmi(const TransitionModel &trans,
                                    const Lattice &lat,
                                    const std::vector<int32> &num_ali,
                                    bool drop_frames, bool convert_to_pdf_ids,
                                    bool cancel, Posterior *arc_post);

// The silence-weighted pdf posterior of a lattice, as the fMLLR programs
// make it from lattices: `lat` is scaled in place (graph costs by lm_scale,
// acoustic costs by acoustic_scale; nothing when both are 1) and, unless its
// stored properties say it is, topologically sorted in place (a cycle raises
// "Cycles detected in lattice."); then its forward-backward posterior is
// weighted by WeightSilencePostToPdfs.
void LatticeToPdfPosterior(const TransitionModel &trans_model,
                           const ConstIntegerSet<int32> &silence_set,
                           BaseFloat silence_scale, BaseFloat lm_scale,
                           BaseFloat acoustic_scale, bool distributed,
                           Lattice *lat, Posterior *pdf_post);

// As CompactLatticeToWordAlignment, and per word its phones and the number
// of frames of each phone (from the transition-ids of its arc). Returns
// false (with a warning) when the lattice is empty, not linear or has a
// cycle.
bool CompactLatticeToWordProns(const TransitionModel &tmodel,
                               const CompactLattice &clat,
                               std::vector<int32> *words,
                               std::vector<int32> *begin_times,
                               std::vector<int32> *lengths,
                               std::vector<std::vector<int32> > *prons,
                               std::vector<std::vector<int32> > *phone_lengths);

}  // namespace kaldi

#endif  // KALDI_LAT_LATTICE_FUNCTIONS_TRANSITION_MODEL_H_
