// The submodule `nnet`: nnet1 components, networks, losses and training
// helpers. init_nnet registers the topics in the order declared here; a
// topic has a file of its own.
#ifndef ZEMBA_EXTENSIONS_NNET_NNET_H_
#define ZEMBA_EXTENSIONS_NNET_NNET_H_

#include <pybind11/pybind11.h>

// Fills the submodule `nnet` (created by the root module body).
void init_nnet(pybind11::module &m);

void pybind_nnet_component(pybind11::module &m);
void pybind_nnet_nnet(pybind11::module &m);
void pybind_nnet_activation(pybind11::module &m);
void pybind_nnet_affine_transform(pybind11::module &m);
void pybind_nnet_average_pooling(pybind11::module &m);
void pybind_nnet_blstm_projected(pybind11::module &m);
void pybind_nnet_convolutional(pybind11::module &m);
void pybind_nnet_frame_pooling(pybind11::module &m);
void pybind_nnet_kl_hmm(pybind11::module &m);
void pybind_nnet_linear_transform(pybind11::module &m);
void pybind_nnet_loss(pybind11::module &m);
void pybind_nnet_lstm_projected(pybind11::module &m);
void pybind_nnet_matrix_buffer(pybind11::module &m);
void pybind_nnet_max_pooling(pybind11::module &m);
void pybind_nnet_parallel_component(pybind11::module &m);
void pybind_nnet_parametric_relu(pybind11::module &m);
void pybind_nnet_pdf_prior(pybind11::module &m);
void pybind_nnet_randomizer(pybind11::module &m);
void pybind_nnet_rbm(pybind11::module &m);
void pybind_nnet_recurrent(pybind11::module &m);
void pybind_nnet_sentence_averaging(pybind11::module &m);
void pybind_nnet_train_options(pybind11::module &m);
void pybind_nnet_various(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_NNET_NNET_H_
