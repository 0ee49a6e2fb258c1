// The submodule `ivector`.
#ifndef ZEMBA_EXTENSIONS_IVECTOR_IVECTOR_H_
#define ZEMBA_EXTENSIONS_IVECTOR_IVECTOR_H_

#include <pybind11/pybind11.h>

// Creates the submodule `ivector` of `root` and registers its contents.
void init_ivector(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_IVECTOR_IVECTOR_H_
