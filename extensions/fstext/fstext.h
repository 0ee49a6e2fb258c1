// The submodule `fstext`.
#ifndef ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_
#define ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_

#include <pybind11/pybind11.h>

// Creates the submodule `fstext` of `root` and registers its contents.
void init_fstext(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_
