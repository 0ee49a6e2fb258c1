/*
 * Fills the given module by calling one registration function per topic, in a fixed order.
 * pybind11 looks up base classes and converts default arguments at registration, so a type used in
 * either way must be registered before its user; check this before moving a call.
 */
#include "extensions/decoder/decoder.h"

void init_decoder(pybind11::module &m) {
  pybind_decoder_decode_utterance_lattice_faster(m);
  pybind_decoder_faster_decoder(m);
  pybind_decoder_biglm_faster_decoder(m);
  pybind_decoder_decodable_mapped(m);
  pybind_decoder_decodable_sum(m);
  pybind_decoder_wrappers(m);
  pybind_decoder_grammar_fst(m);
  pybind_decoder_lattice_faster_online_decoder(m);
  pybind_decoder_lattice_biglm_faster_decoder(m);
  pybind_decoder_lattice_incremental_decoder(m);
  pybind_decoder_lattice_incremental_online_decoder(m);
  pybind_decoder_lattice_simple_decoder(m);
  pybind_decoder_simple_decoder(m);
  pybind_decoder_lattice_faster_decoder_config(m);
  pybind_decoder_tokens(m);
  pybind_decoder_lattice_faster_decoder(m);
  pybind_decoder_decodable_matrix_mapped(m);
  pybind_decoder_decodable_matrix(m);
  pybind_decoder_decodable_matrix_scaled(m);
  pybind_decoder_training_graph_compiler(m);
  pybind_decoder_gmm_latgen_faster(m);
}
