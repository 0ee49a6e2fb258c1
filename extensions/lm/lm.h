// The submodule `lm`: ARPA parsing, constant ARPA models and recurrent
// language models. init_lm registers the topics in the order declared here.
#ifndef ZEMBA_EXTENSIONS_LM_LM_H_
#define ZEMBA_EXTENSIONS_LM_LM_H_

#include <pybind11/pybind11.h>

// Fills the submodule `lm` (created by the root module body).
void init_lm(pybind11::module &m);

// ArpaParseOptions, OovHandling, NGram, ArpaFileParser.
void pybind_lm_arpa_file_parser(pybind11::module &m);
// ArpaLmCompiler.
void pybind_lm_arpa_lm_compiler(pybind11::module &m);
// ConstArpaLm, ConstArpaLmDeterministicFst, BuildConstArpaLm.
void pybind_lm_const_arpa_lm(pybind11::module &m);
// KaldiRnnlmWrapperOpts, KaldiRnnlmWrapper, RnnlmDeterministicFst.
void pybind_lm_kaldi_rnnlm(pybind11::module &m);
// neuron, synapse, vocab_word, FileTypeEnum, CRnnLM.
void pybind_lm_rnnlm_lib(pybind11::module &m);
// arpa_to_fst, arpa_to_const_arpa.
void pybind_lm_procedures(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_LM_LM_H_
