// The submodule `gmm`.
#ifndef ZEMBA_EXTENSIONS_GMM_GMM_H_
#define ZEMBA_EXTENSIONS_GMM_GMM_H_

#include <pybind11/pybind11.h>

// Creates the submodule `gmm` of `root` and registers its contents.
void init_gmm(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_GMM_GMM_H_
