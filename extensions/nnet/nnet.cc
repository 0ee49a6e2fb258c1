/*
 * Fills the submodule by calling one registration routine per topic, in a fixed order.
 */
#include "extensions/nnet/nnet.h"

void init_nnet(pybind11::module &m) {
  // Goes first because later topics derive from the component bases, and pybind11 fails at import
  // when a class names an unregistered base.
  pybind_nnet_component(m);
  pybind_nnet_nnet(m);
  pybind_nnet_activation(m);
  pybind_nnet_affine_transform(m);
  pybind_nnet_average_pooling(m);
  pybind_nnet_blstm_projected(m);
  pybind_nnet_convolutional(m);
  pybind_nnet_frame_pooling(m);
  pybind_nnet_kl_hmm(m);
  pybind_nnet_linear_transform(m);
  pybind_nnet_loss(m);
  pybind_nnet_lstm_projected(m);
  pybind_nnet_matrix_buffer(m);
  pybind_nnet_max_pooling(m);
  pybind_nnet_parallel_component(m);
  pybind_nnet_parametric_relu(m);
  pybind_nnet_pdf_prior(m);
  pybind_nnet_randomizer(m);
  pybind_nnet_rbm(m);
  pybind_nnet_recurrent(m);
  pybind_nnet_sentence_averaging(m);
  pybind_nnet_train_options(m);
  pybind_nnet_various(m);
}
