// Pruned composition of a compact lattice with a deterministic on-demand FST,
// the operation behind language-model rescoring of lattices: the composed
// space is expanded best first, by an estimate of the cost of the best
// complete path through each unexpanded arc, until the beam or the arc limit
// stops it.
#ifndef KALDI_LAT_COMPOSE_LATTICE_PRUNED_H_
#define KALDI_LAT_COMPOSE_LATTICE_PRUNED_H_

#include <fst/arc.h>

#include "base/kaldi-common.h"
#include "fstext/deterministic-fst.h"
#include "itf/options-itf.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

struct ComposeLatticePrunedOptions {
  // Beam on the estimated cost of a complete path through an arc, relative to
  // the best complete path found so far: how much of the composed space is
  // expanded (exact only if the on-demand FST had zero costs).
  float lattice_compose_beam;
  // Most arcs expanded per lattice; applied only once some path reaches a
  // final state.
  int32 max_arcs;
  // Arcs expanded in the first round (at least 1).
  int32 initial_num_arcs;
  // Factor by which the arc count may grow between two recomputations of the
  // cost estimates (above 1).
  BaseFloat growth_ratio;

  ComposeLatticePrunedOptions()
      : lattice_compose_beam(6.0),
        max_arcs(100000),
        initial_num_arcs(100),
        growth_ratio(1.5) {}

  void Register(OptionsItf *opts) {
    opts->Register("lattice-compose-beam", &lattice_compose_beam,
                   "Beam of the pruned lattice composition, on estimated "
                   "costs of complete paths: the larger, the larger the "
                   "composed lattice.");
    opts->Register("max-arcs", &max_arcs,
                   "Most arcs the pruned composition expands per lattice "
                   "(once a final state has been reached).");
    opts->Register("growth-ratio", &growth_ratio,
                   "Growth of the arc count between recomputations of the "
                   "pruning estimates; must be > 1.");
  }
};

// Composes `clat` (on the left) with `det_fst`, whose input labels are words
// and which must be an acceptor, into *composed_clat; the on-demand FST's
// costs are added to the graph costs. `clat` should carry the acoustic scale
// wanted for pruning. The result is connected and topologically sorted; it
// is empty for an empty input, or when no path reaches a final state of both.
//
// Refused with KaldiFatalError before anything is composed: options that
// could not end (initial_num_arcs < 1, growth_ratio not above 1), an input
// that is not topologically sorted, does not start at state 0, has a state
// from which no final state is reached or a cost that is not a number, and an
// on-demand FST without a start state. Also refused, as met: an arc of
// det_fst whose labels differ, a cost that is not a number. *composed_clat
// is replaced only when the composition succeeds, and may be `clat` itself.
void ComposeCompactLatticePruned(
    const ComposeLatticePrunedOptions &opts, const CompactLattice &clat,
    fst::DeterministicOnDemandFst<fst::StdArc> *det_fst,
    CompactLattice *composed_clat);

}  // namespace kaldi

#endif  // KALDI_LAT_COMPOSE_LATTICE_PRUNED_H_
