/*
 * Fills the submodule by running one registration routine per topic, all on the same module object
 * and in a fixed order.
 */
#include "extensions/util/util.h"

void init_util(pybind11::module &m) {
  pybind_util_kaldi_fatal_error(m);
  pybind_util_int_vector_holder(m);
  pybind_util_streams(m);
  pybind_util_const_integer_set(m);
  pybind_util_matrix_tables(m);
  pybind_util_vector_tables(m);
  pybind_util_compressed_matrix_tables(m);
  pybind_util_int_tables(m);
  pybind_util_read_kaldi_object(m);
}
