// The submodule `lm`.
#ifndef ZEMBA_EXTENSIONS_LM_LM_H_
#define ZEMBA_EXTENSIONS_LM_LM_H_

#include <pybind11/pybind11.h>

// Creates the submodule `lm` of `root` and registers its contents.
void init_lm(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_LM_LM_H_
