// Topics of `lm` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/lm/lm.h"

void pybind_lm_arpa_file_parser(pybind11::module &) {}
void pybind_lm_arpa_lm_compiler(pybind11::module &) {}
void pybind_lm_const_arpa_lm(pybind11::module &) {}
void pybind_lm_kaldi_rnnlm(pybind11::module &) {}
void pybind_lm_rnnlm_lib(pybind11::module &) {}
void pybind_lm_procedures(pybind11::module &) {}
