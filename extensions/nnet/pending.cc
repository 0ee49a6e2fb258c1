// Topics of `nnet` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/nnet/nnet.h"

void pybind_nnet_nnet(pybind11::module &) {}
void pybind_nnet_matrix_buffer(pybind11::module &) {}
void pybind_nnet_pdf_prior(pybind11::module &) {}
void pybind_nnet_randomizer(pybind11::module &) {}
