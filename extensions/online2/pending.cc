// Topics of `online2` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/online2/online2.h"

void pybind_online2_nnet2_decoding_threaded(pybind11::module &) {}
