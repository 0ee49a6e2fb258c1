// The submodule `hmm`.
#ifndef ZEMBA_EXTENSIONS_HMM_HMM_H_
#define ZEMBA_EXTENSIONS_HMM_HMM_H_

#include <pybind11/pybind11.h>

// Creates the submodule `hmm` of `root` and registers its contents.
void init_hmm(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_HMM_HMM_H_
