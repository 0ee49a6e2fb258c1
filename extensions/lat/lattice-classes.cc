// The lattice types of `lat` in their order: each arc class, then the FST
// classes and iterators over it.
#include "extensions/lat/lat.h"

namespace py = pybind11;

void pybind_lat_lattice_classes(py::module &m) {
  pybind_lat_lattice_arc(m);
  pybind_lat_lattice_fsts(m);
  pybind_lat_compact_lattice_arc(m);
  pybind_lat_compact_lattice_fsts(m);
  pybind_lat_lattice_io(m);
  pybind_lat_lattice_tables(m);
}
