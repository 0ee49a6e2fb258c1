// Topics of `nnet` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/nnet/nnet.h"

void pybind_nnet_nnet(pybind11::module &) {}
void pybind_nnet_average_pooling(pybind11::module &) {}
void pybind_nnet_blstm_projected(pybind11::module &) {}
void pybind_nnet_convolutional(pybind11::module &) {}
void pybind_nnet_frame_pooling(pybind11::module &) {}
void pybind_nnet_lstm_projected(pybind11::module &) {}
void pybind_nnet_matrix_buffer(pybind11::module &) {}
void pybind_nnet_max_pooling(pybind11::module &) {}
void pybind_nnet_parallel_component(pybind11::module &) {}
void pybind_nnet_parametric_relu(pybind11::module &) {}
void pybind_nnet_pdf_prior(pybind11::module &) {}
void pybind_nnet_randomizer(pybind11::module &) {}
void pybind_nnet_rbm(pybind11::module &) {}
void pybind_nnet_recurrent(pybind11::module &) {}
void pybind_nnet_sentence_averaging(pybind11::module &) {}
void pybind_nnet_various(pybind11::module &) {}
