// The submodule `nnet2`.
#ifndef ZEMBA_EXTENSIONS_NNET2_NNET2_H_
#define ZEMBA_EXTENSIONS_NNET2_NNET2_H_

#include <pybind11/pybind11.h>

// Creates the submodule `nnet2` of `root` and registers its contents.
void init_nnet2(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_NNET2_NNET2_H_
