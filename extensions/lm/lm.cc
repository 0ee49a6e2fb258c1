/*
 * Fills `lm` topic by topic; ArpaFileParser must precede its derived class ArpaLmCompiler.
 */
#include "extensions/lm/lm.h"

void init_lm(pybind11::module &m) {
  pybind_lm_arpa_file_parser(m);
  pybind_lm_arpa_lm_compiler(m);
  pybind_lm_const_arpa_lm(m);
  pybind_lm_kaldi_rnnlm(m);
  pybind_lm_rnnlm_lib(m);
  pybind_lm_procedures(m);
}
