// ComposeLatticePrunedOptions and ComposeCompactLatticePruned.
#include "lat/compose-lattice-pruned.h"

#include "extensions/common/options.h"
#include "extensions/lat/lat.h"

namespace py = pybind11;
using kaldi::CompactLattice;
using kaldi::ComposeLatticePrunedOptions;

void pybind_lat_compose_lattice_pruned(py::module &m) {
  using O = ComposeLatticePrunedOptions;
  // The fields work together as a schedule. With initial_num_arcs 100 and growth_ratio 1.5, the
  // number of expanded arcs may grow from about 100 to 150 and then 225, with the pruning
  // estimates recomputed between the rounds. Since max_arcs does not end the search before a final
  // state is reached, a lattice can come out with more arcs than that.
  zemba::OptionsBinder<O>(m, "ComposeLatticePrunedOptions")
      .init()
      .field("lattice_compose_beam", &O::lattice_compose_beam,
             "The beam that decides how much of the composition space is "
             "expanded (until max_arcs stops it). It is applied to estimated "
             "costs to the end of the lattice, so it does not guarantee that "
             "every path within the beam of the best composed path is kept; "
             "it would if the language model being composed had zero costs.")
      .field("max_arcs", &O::max_arcs,
             "The most arcs expanded per lattice; the composition stops once "
             "it is reached, but only after some path has reached a final "
             "state.")
      .field("initial_num_arcs", &O::initial_num_arcs,
             "The number of arcs expanded in the first outer iteration of the "
             "algorithm (at least 1).")
      .field("growth_ratio", &O::growth_ratio,
             "How much the number of arcs may grow in each further outer "
             "iteration (above 1): too small spends the time recomputing the "
             "pruning estimates, too large makes the searched paths less "
             "optimal.");

  // The caller creates composed_clat and passes it in; the lambda returns nothing, so Python gets
  // None and reads the result from that argument. det_fst is taken as a pointer to the on-demand
  // base class, so an object of a registered derived class fits as well. It is not const because
  // looking up arcs can create states in it. The interpreter lock stays held during the call, so
  // other Python threads wait.
  m.def(
      "ComposeCompactLatticePruned",
      [](const O &opts, const CompactLattice &clat,
         fst::DeterministicOnDemandFst<fst::StdArc> *det_fst,
         CompactLattice *composed_clat) {
        kaldi::ComposeCompactLatticePruned(opts, clat, det_fst, composed_clat);
      },
      "Pruned composition of the compact lattice clat with the on-demand FST "
      "det_fst, for language-model rescoring; the result goes to "
      "composed_clat. clat should already carry the acoustic scale wanted "
      "for pruning (for example 0.1 for a cross-entropy system, 1.0 for a "
      "chain system). det_fst has words as input labels and must be an "
      "acceptor; it usually holds a weighted difference of language-model "
      "costs, and its weights are taken as graph weights. det_fst is "
      "changed as it expands its states.",
      py::arg("opts").none(false), py::arg("clat").none(false),
      py::arg("det_fst").none(false), py::arg("composed_clat").none(false));
}
