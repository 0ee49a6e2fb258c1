// The submodule `online2`: online feature pipelines, endpointing and online
// decoders. init_online2 registers the topics in the order declared here; a
// topic not built yet has a routine that registers nothing, in pending.cc.
#ifndef ZEMBA_EXTENSIONS_ONLINE2_ONLINE2_H_
#define ZEMBA_EXTENSIONS_ONLINE2_ONLINE2_H_

#include <pybind11/pybind11.h>

// Fills the submodule `online2` (created by the root module body).
void init_online2(pybind11::module &m);

// Endpointing.
void pybind_online2_endpoint(pybind11::module &m);
// The online feature pipeline.
void pybind_online2_feature_pipeline(pybind11::module &m);
// The online GMM decodable.
void pybind_online2_gmm_decodable(pybind11::module &m);
// Online GMM decoding.
void pybind_online2_gmm_decoding(pybind11::module &m);
// Online i-vector features.
void pybind_online2_ivector_feature(pybind11::module &m);
// Threaded online nnet2 decoding.
void pybind_online2_nnet2_decoding_threaded(pybind11::module &m);
// Online nnet2 decoding.
void pybind_online2_nnet2_decoding(pybind11::module &m);
// The online nnet2 feature pipeline.
void pybind_online2_nnet2_feature_pipeline(pybind11::module &m);
// Online nnet3 decoding.
void pybind_online2_nnet3_decoding(pybind11::module &m);
// Incremental online nnet3 decoding.
void pybind_online2_nnet3_incremental_decoding(pybind11::module &m);
// The wake-word decoder.
void pybind_online2_wake_word_decoder(pybind11::module &m);
// The Speex wrapper.
void pybind_online2_speex_wrapper(pybind11::module &m);
// Online timing.
void pybind_online2_timing(pybind11::module &m);
// ReadDecodeGraph, PrintPartialResult (the same as in online).
void pybind_online2_decode_graph(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_ONLINE2_ONLINE2_H_
