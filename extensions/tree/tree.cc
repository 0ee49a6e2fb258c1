#include "extensions/tree/tree.h"

namespace py = pybind11;

void init_tree(py::module &root) {
  py::module m = root.def_submodule("tree", "tree pybind for Kaldi");
  (void)m;
}
