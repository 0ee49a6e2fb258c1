// Registration routines of the submodule `online2`, called by the root module
// body in this order.
#ifndef ZEMBA_EXTENSIONS_ONLINE2_ONLINE2_H_
#define ZEMBA_EXTENSIONS_ONLINE2_ONLINE2_H_

#include <pybind11/pybind11.h>

void pybind_online2_endpoint(pybind11::module &m);
void pybind_online2_feature_pipeline(pybind11::module &m);
void pybind_online2_gmm_decodable(pybind11::module &m);
void pybind_online2_gmm_decoding(pybind11::module &m);
void pybind_online2_ivector_feature(pybind11::module &m);
void pybind_online2_nnet2_decoding_threaded(pybind11::module &m);
void pybind_online2_nnet2_decoding(pybind11::module &m);
void pybind_online2_nnet2_feature_pipeline(pybind11::module &m);
void pybind_online2_nnet3_decoding(pybind11::module &m);
void pybind_online2_nnet3_incremental_decoding(pybind11::module &m);
void pybind_online2_wake_word_decoder(pybind11::module &m);
void pybind_online2_speex_wrapper(pybind11::module &m);
void pybind_online2_timing(pybind11::module &m);

// ReadDecodeGraph and PrintPartialResult; registered in both online and
// online2.
void pybind_decode_graph_functions(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_ONLINE2_ONLINE2_H_
