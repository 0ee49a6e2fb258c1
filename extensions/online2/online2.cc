/*
 * Fills the online2 submodule by running the topic routines one after another on the same module;
 * a class used as a base must be registered before its derived classes.
 */
#include "extensions/online2/online2.h"

void init_online2(pybind11::module &m) {
  pybind_online2_endpoint(m);
  pybind_online2_feature_pipeline(m);
  pybind_online2_gmm_decodable(m);
  pybind_online2_gmm_decoding(m);
  pybind_online2_ivector_feature(m);
  pybind_online2_nnet2_decoding_threaded(m);
  pybind_online2_nnet2_decoding(m);
  pybind_online2_nnet2_feature_pipeline(m);
  pybind_online2_nnet3_decoding(m);
  pybind_online2_nnet3_incremental_decoding(m);
  pybind_online2_wake_word_decoder(m);
  pybind_online2_speex_wrapper(m);
  pybind_online2_timing(m);
  pybind_online2_decode_graph(m);
}
