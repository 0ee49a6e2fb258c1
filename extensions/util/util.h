// The submodule `util`: the fatal-error exception, streams, holders, tables
// and single-object reading. init_util registers the topics in the order
// declared here; a topic not built yet has a routine that registers nothing,
// in pending.cc.
#ifndef ZEMBA_EXTENSIONS_UTIL_UTIL_H_
#define ZEMBA_EXTENSIONS_UTIL_UTIL_H_

#include <pybind11/pybind11.h>

// Fills the submodule `util` (created by the root module body).
void init_util(pybind11::module &m);

// The exception class KaldiFatalError (created once per process) and its
// translator.
void pybind_util_kaldi_fatal_error(pybind11::module &m);
// IntVectorHolder.
void pybind_util_int_vector_holder(pybind11::module &m);
// istream, Input, ostream, Output.
void pybind_util_streams(pybind11::module &m);
// ConstIntegerSet.
void pybind_util_const_integer_set(pybind11::module &m);
// The float and double matrix tables.
void pybind_util_matrix_tables(pybind11::module &m);
// The float and double vector tables.
void pybind_util_vector_tables(pybind11::module &m);
// CompressedMatrixWriter.
void pybind_util_compressed_matrix_tables(pybind11::module &m);
// The integer tables.
void pybind_util_int_tables(pybind11::module &m);
// ReadKaldiObject with its overloads.
void pybind_util_read_kaldi_object(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_UTIL_UTIL_H_
