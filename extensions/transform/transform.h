// The submodule `transform`.
#ifndef ZEMBA_EXTENSIONS_TRANSFORM_TRANSFORM_H_
#define ZEMBA_EXTENSIONS_TRANSFORM_TRANSFORM_H_

#include <pybind11/pybind11.h>

// Creates the submodule `transform` of `root` and registers its contents.
void init_transform(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_TRANSFORM_TRANSFORM_H_
