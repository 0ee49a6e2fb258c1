// The float and double vector tables of `util`.
#include "extensions/common/table.h"
#include "extensions/util/util.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

// Each holder type is bound three times, as a sequential reader, a random-access reader and a
// writer, through shared templates.
void pybind_util_vector_tables(py::module &m) {
  using FloatHolder = kaldi::KaldiObjectHolder<kaldi::Vector<float> >;
  using DoubleHolder = kaldi::KaldiObjectHolder<kaldi::Vector<double> >;
  // The holder is named explicitly because the arguments, a module and a string, give the compiler
  // nothing to deduce it from.
  pybind_sequential_table_reader<FloatHolder>(
      m, "SequentialBaseFloatVectorReader");
  pybind_sequential_table_reader<DoubleHolder>(
      m, "SequentialBaseDoubleVectorReader");
  pybind_random_access_table_reader<FloatHolder>(
      m, "RandomAccessBaseFloatVectorReader");
  pybind_random_access_table_reader<DoubleHolder>(
      m, "RandomAccessBaseDoubleVectorReader");
  pybind_table_writer<FloatHolder>(m, "BaseFloatVectorWriter");
  pybind_table_writer<DoubleHolder>(m, "BaseDoubleVectorWriter");
}
