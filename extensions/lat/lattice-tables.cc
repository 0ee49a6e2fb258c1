/*
 * Instantiates the shared table templates once for plain and once for compact lattices, so that
 * both kinds are read and written from Python through the same set of classes.
 */
#include "extensions/common/table.h"
#include "extensions/lat/lat.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;

void pybind_lat_lattice_tables(py::module &m) {
  pybind_sequential_table_reader<kaldi::LatticeHolder>(
      m, "SequentialLatticeReader");
  pybind_random_access_table_reader<kaldi::LatticeHolder>(
      m, "RandomAccessLatticeReader");
  pybind_table_writer<kaldi::LatticeHolder>(m, "LatticeWriter");
  // The holder type decides what a table contains and the string only names the Python class, so
  // the two have to change together.
  pybind_sequential_table_reader<kaldi::CompactLatticeHolder>(
      m, "SequentialCompactLatticeReader");
  pybind_random_access_table_reader<kaldi::CompactLatticeHolder>(
      m, "RandomAccessCompactLatticeReader");
  pybind_table_writer<kaldi::CompactLatticeHolder>(m, "CompactLatticeWriter");
}
