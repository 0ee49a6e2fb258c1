// The submodule `util`: the fatal-error exception, streams, holders and
// tables.
#ifndef ZEMBA_EXTENSIONS_UTIL_UTIL_H_
#define ZEMBA_EXTENSIONS_UTIL_UTIL_H_

#include <pybind11/pybind11.h>

#include <string>

// Creates `util` under `root`, the exception class KaldiFatalError with its
// translator, and the classes and functions of `util` in their order.
void init_util(pybind11::module &root);

// Creates the class `KaldiFatalError` (derived from `base`) in `scope` and
// returns a new reference to it.
pybind11::object make_kaldi_fatal_error_type(pybind11::module &scope,
                                             pybind11::handle base);

// istream, Input, ostream, Output, in that order.
void pybind_util_streams(pybind11::module &m);

// The class over kaldi::BasicVectorHolder<int32> (IntVectorHolder).
void pybind_int_vector_holder(pybind11::module &m,
                              const std::string &class_name,
                              const std::string &class_doc);

// ConstIntegerSet.
void pybind_util_const_integer_set(pybind11::module &m);

// The 22 table classes of util, in their order: the matrix tables, the
// vector tables, CompressedMatrixWriter, then the integer tables.
void pybind_util_matrix_tables(pybind11::module &m);
void pybind_util_vector_tables(pybind11::module &m);
void pybind_util_compressed_matrix_tables(pybind11::module &m);
void pybind_util_int_tables(pybind11::module &m);

// ReadKaldiObject with its overloads.
void pybind_util_read_kaldi_object(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_UTIL_UTIL_H_
