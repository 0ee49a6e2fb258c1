// The submodule `feat`.
#ifndef ZEMBA_EXTENSIONS_FEAT_FEAT_H_
#define ZEMBA_EXTENSIONS_FEAT_FEAT_H_

#include <pybind11/pybind11.h>

// Creates the submodule `feat` of `root` and registers its contents.
void init_feat(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_FEAT_FEAT_H_
