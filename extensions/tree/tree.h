// The submodule `tree`.
#ifndef ZEMBA_EXTENSIONS_TREE_TREE_H_
#define ZEMBA_EXTENSIONS_TREE_TREE_H_

#include <pybind11/pybind11.h>

// Creates the submodule `tree` of `root` and registers its contents.
void init_tree(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_TREE_TREE_H_
