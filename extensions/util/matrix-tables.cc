// The float and double matrix tables of `util`.
#include "extensions/common/table.h"
#include "extensions/util/util.h"
#include "matrix/kaldi-matrix.h"

namespace py = pybind11;

// Binds the same three table classes for each precision. The holder type fixes the element type a
// table yields, so the Float and Double names must stay paired with their own holder; swapping
// them would still compile but hand Python the other precision.
void pybind_util_matrix_tables(py::module &m) {
  using FloatHolder = kaldi::KaldiObjectHolder<kaldi::Matrix<float> >;
  using DoubleHolder = kaldi::KaldiObjectHolder<kaldi::Matrix<double> >;
  pybind_sequential_table_reader<FloatHolder>(
      m, "SequentialBaseFloatMatrixReader");
  pybind_sequential_table_reader<DoubleHolder>(
      m, "SequentialBaseDoubleMatrixReader");
  pybind_random_access_table_reader<FloatHolder>(
      m, "RandomAccessBaseFloatMatrixReader");
  pybind_random_access_table_reader<DoubleHolder>(
      m, "RandomAccessBaseDoubleMatrixReader");
  pybind_table_writer<FloatHolder>(m, "BaseFloatMatrixWriter");
  pybind_table_writer<DoubleHolder>(m, "BaseDoubleMatrixWriter");
}
