// The lattice table classes of `lat`.
#ifndef ZEMBA_EXTENSIONS_LAT_LATTICE_TABLES_H_
#define ZEMBA_EXTENSIONS_LAT_LATTICE_TABLES_H_

#include <pybind11/pybind11.h>

// SequentialLatticeReader, RandomAccessLatticeReader, LatticeWriter over
// kaldi::LatticeHolder (values: Lattice), then the same three over
// kaldi::CompactLatticeHolder (values: CompactLattice).
void pybind_lat_lattice_tables(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_LAT_LATTICE_TABLES_H_
