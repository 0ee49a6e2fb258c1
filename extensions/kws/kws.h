// The submodule `kws`: keyword search. init_kws registers the topics in the
// order declared here.
#ifndef ZEMBA_EXTENSIONS_KWS_KWS_H_
#define ZEMBA_EXTENSIONS_KWS_KWS_H_

#include <pybind11/pybind11.h>

// Fills the submodule `kws` (created by the root module body).
void init_kws(pybind11::module &m);

// Intervals, lattice clustering and factor transducers.
void pybind_kws_functions(pybind11::module &m);
// Keyword-search scoring and metrics.
void pybind_kws_scoring(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_KWS_KWS_H_
