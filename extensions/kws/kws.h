// Registration routines of the submodule `kws`, called by the root module
// body in this order.
#ifndef ZEMBA_EXTENSIONS_KWS_KWS_H_
#define ZEMBA_EXTENSIONS_KWS_KWS_H_

#include <pybind11/pybind11.h>

void pybind_kws_functions(pybind11::module &m);
void pybind_kws_scoring(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_KWS_KWS_H_
