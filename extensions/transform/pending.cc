// Topics of `transform` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/transform/transform.h"

void pybind_transform_fmpe(pybind11::module &) {}
