/*
 * Fills the online submodule by running its registration routines in turn.
 */
#include "extensions/online/online.h"

void init_online(pybind11::module &m) {
  pybind_online_audio_source(m);
  pybind_online_decodable(m);
  pybind_online_faster_decoder(m);
  pybind_online_feat_input(m);
  pybind_online_decode_graph(m);
}
