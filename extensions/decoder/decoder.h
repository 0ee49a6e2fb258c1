// The submodule `decoder`: decoders, decodables, grammar FSTs and the
// training-graph compiler. init_decoder registers the topics in the order
// declared here.
#ifndef ZEMBA_EXTENSIONS_DECODER_DECODER_H_
#define ZEMBA_EXTENSIONS_DECODER_DECODER_H_

#include <pybind11/pybind11.h>

// Fills the submodule `decoder` (created by the root module body).
void init_decoder(pybind11::module &m);

// DecodeUtteranceLatticeFaster.
void pybind_decoder_decode_utterance_lattice_faster(pybind11::module &m);
// FasterDecoder.
void pybind_decoder_faster_decoder(pybind11::module &m);
// BiglmFasterDecoder.
void pybind_decoder_biglm_faster_decoder(pybind11::module &m);
// DecodableMapped.
void pybind_decoder_decodable_mapped(pybind11::module &m);
// The summing decodables.
void pybind_decoder_decodable_sum(pybind11::module &m);
// The decoder wrappers.
void pybind_decoder_wrappers(pybind11::module &m);
// Grammar FSTs.
void pybind_decoder_grammar_fst(pybind11::module &m);
// LatticeFasterOnlineDecoder.
void pybind_decoder_lattice_faster_online_decoder(pybind11::module &m);
// LatticeBiglmFasterDecoder.
void pybind_decoder_lattice_biglm_faster_decoder(pybind11::module &m);
// LatticeIncrementalDecoder.
void pybind_decoder_lattice_incremental_decoder(pybind11::module &m);
// LatticeIncrementalOnlineDecoder.
void pybind_decoder_lattice_incremental_online_decoder(pybind11::module &m);
// LatticeSimpleDecoder.
void pybind_decoder_lattice_simple_decoder(pybind11::module &m);
// SimpleDecoder.
void pybind_decoder_simple_decoder(pybind11::module &m);
// LatticeFasterDecoderConfig.
void pybind_decoder_lattice_faster_decoder_config(pybind11::module &m);
// _StdToken, _BackpointerToken, _ForwardLinkStdToken,
// _ForwardLinkBackpointerToken.
void pybind_decoder_tokens(pybind11::module &m);
// LatticeFasterDecoder.
void pybind_decoder_lattice_faster_decoder(pybind11::module &m);
// DecodableMatrixScaledMapped, DecodableMatrixMapped.
void pybind_decoder_decodable_matrix_mapped(pybind11::module &m);
// The matrix decodables.
void pybind_decoder_decodable_matrix(pybind11::module &m);
// DecodableMatrixScaled.
void pybind_decoder_decodable_matrix_scaled(pybind11::module &m);
// TrainingGraphCompiler.
void pybind_decoder_training_graph_compiler(pybind11::module &m);
// gmm_latgen_faster.
void pybind_decoder_gmm_latgen_faster(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_DECODER_DECODER_H_
