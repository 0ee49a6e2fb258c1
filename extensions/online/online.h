// The submodule `online`: online audio and feature input and the online
// faster decoder. init_online registers the topics in the order declared
// here.
#ifndef ZEMBA_EXTENSIONS_ONLINE_ONLINE_H_
#define ZEMBA_EXTENSIONS_ONLINE_ONLINE_H_

#include <pybind11/pybind11.h>

// Fills the submodule `online` (created by the root module body).
void init_online(pybind11::module &m);

// Online audio sources.
void pybind_online_audio_source(pybind11::module &m);
// Online decodables.
void pybind_online_decodable(pybind11::module &m);
// OnlineFasterDecoder.
void pybind_online_faster_decoder(pybind11::module &m);
// Online feature inputs.
void pybind_online_feat_input(pybind11::module &m);
// ReadDecodeGraph, PrintPartialResult (also in online2).
void pybind_online_decode_graph(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_ONLINE_ONLINE_H_
