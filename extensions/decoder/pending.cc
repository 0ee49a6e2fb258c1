// Topics of `decoder` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/decoder/decoder.h"

void pybind_decoder_grammar_fst(pybind11::module &) {}
