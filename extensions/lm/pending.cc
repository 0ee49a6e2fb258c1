// Topics of `lm` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/lm/lm.h"

void pybind_lm_kaldi_rnnlm(pybind11::module &) {}
void pybind_lm_rnnlm_lib(pybind11::module &) {}
