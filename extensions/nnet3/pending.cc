// Topics of `nnet3` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/nnet3/nnet3.h"

void pybind_nnet3_tdnn_component(pybind11::module &) {}
