// Topics of `kws` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/kws/kws.h"

void pybind_kws_functions(pybind11::module &) {}
void pybind_kws_scoring(pybind11::module &) {}
