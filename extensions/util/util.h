// The submodule `util`: the fatal-error exception, streams, holders and
// tables.
#ifndef ZEMBA_EXTENSIONS_UTIL_UTIL_H_
#define ZEMBA_EXTENSIONS_UTIL_UTIL_H_

#include <pybind11/pybind11.h>

// Creates `util` under `root`, the exception class KaldiFatalError with its
// translator, and the classes and functions of `util` in their order.
void init_util(pybind11::module &root);

// Creates the class `KaldiFatalError` (derived from `base`) in `scope` and
// returns a new reference to it.
pybind11::object make_kaldi_fatal_error_type(pybind11::module &scope,
                                             pybind11::handle base);

// istream, Input, ostream, Output, in that order.
void pybind_util_streams(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_UTIL_UTIL_H_
