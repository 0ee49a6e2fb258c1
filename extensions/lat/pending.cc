// Topics of `lat` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/lat/lat.h"

void pybind_lat_arctic_weight(pybind11::module &) {}
void pybind_lat_minimize_lattice(pybind11::module &) {}
void pybind_lat_push_lattice(pybind11::module &) {}
