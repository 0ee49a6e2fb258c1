// Topics of `gmm` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/gmm/gmm.h"

void pybind_gmm_rescore_lattice(pybind11::module &) {}
