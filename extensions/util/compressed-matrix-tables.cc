// The compressed-matrix writer of `util`.
#include "extensions/common/table.h"
#include "extensions/util/util.h"
#include "matrix/compressed-matrix.h"

namespace py = pybind11;

// The holder template adapts a type with Kaldi-style Read and Write methods to tables, here a
// compressed matrix.
void pybind_util_compressed_matrix_tables(py::module &m) {
  pybind_table_writer<kaldi::KaldiObjectHolder<kaldi::CompressedMatrix> >(
      m, "CompressedMatrixWriter");
}
