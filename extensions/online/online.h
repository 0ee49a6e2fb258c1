// Registration routines of the submodule `online`, called by the root module
// body in this order.
#ifndef ZEMBA_EXTENSIONS_ONLINE_ONLINE_H_
#define ZEMBA_EXTENSIONS_ONLINE_ONLINE_H_

#include <pybind11/pybind11.h>

void pybind_online_audio_source(pybind11::module &m);
void pybind_online_decodable(pybind11::module &m);
void pybind_online_faster_decoder(pybind11::module &m);
void pybind_online_feat_input(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_ONLINE_ONLINE_H_
