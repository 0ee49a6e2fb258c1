// The submodule `decoder`.
#ifndef ZEMBA_EXTENSIONS_DECODER_DECODER_H_
#define ZEMBA_EXTENSIONS_DECODER_DECODER_H_

#include <pybind11/pybind11.h>

// Creates the submodule `decoder` of `root` and registers its contents.
void init_decoder(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_DECODER_DECODER_H_
