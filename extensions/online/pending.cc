// Topics of `online` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/online/online.h"

void pybind_online_audio_source(pybind11::module &) {}
void pybind_online_decodable(pybind11::module &) {}
void pybind_online_faster_decoder(pybind11::module &) {}
void pybind_online_feat_input(pybind11::module &) {}
