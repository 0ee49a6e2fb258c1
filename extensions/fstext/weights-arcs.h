// Registration of the lattice weight classes (in `fstext`) and the lattice
// arc classes (in `lat`).
#ifndef ZEMBA_EXTENSIONS_FSTEXT_WEIGHTS_ARCS_H_
#define ZEMBA_EXTENSIONS_FSTEXT_WEIGHTS_ARCS_H_

#include <pybind11/pybind11.h>

// LatticeWeight, the function ScaleTupleWeight, then CompactLatticeWeight.
// Called by init_fstext before any FST class.
void pybind_fstext_lattice_weights(pybind11::module &fstext);

// LatticeArc. Called by the registration of `lat` as its first step.
void pybind_lat_lattice_arc(pybind11::module &lat);

// CompactLatticeArc. Called by the registration of `lat` after the Lattice
// iterators, before CompactLatticeBase.
void pybind_lat_compact_lattice_arc(pybind11::module &lat);

// Both arcs at once (LatticeArc, then CompactLatticeArc), for a registration
// that does not interleave them with the lattice classes.
void pybind_lat_arcs(pybind11::module &lat);

#endif  // ZEMBA_EXTENSIONS_FSTEXT_WEIGHTS_ARCS_H_
