// The submodule `lat`.
#ifndef ZEMBA_EXTENSIONS_LAT_LAT_H_
#define ZEMBA_EXTENSIONS_LAT_LAT_H_

#include <pybind11/pybind11.h>

// Creates the submodule `lat` of `root` and registers its contents.
void init_lat(pybind11::module &root);

// The lattice arcs, FST classes and iterators, then lattice reading and
// writing, holders and tables.
void pybind_lat_lattice_classes(pybind11::module &m);

// LatticeBase, LatticeExpandedBase, LatticeMutableBase, Lattice and the
// Lattice iterators.
void pybind_lat_lattice_fsts(pybind11::module &m);

// The same over the compact lattice arc.
void pybind_lat_compact_lattice_fsts(pybind11::module &m);

// WriteLattice, WriteCompactLattice, ReadLattice, ReadCompactLattice,
// LatticeHolder and CompactLatticeHolder.
void pybind_lat_lattice_io(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_LAT_LAT_H_
