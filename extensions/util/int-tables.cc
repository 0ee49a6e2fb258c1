// The integer, integer-vector and vector-of-integer-vector tables of
// `util`.
#include "extensions/common/table.h"
#include "extensions/util/util.h"

namespace py = pybind11;

// Instantiates the shared table templates for three value shapes, each with a sequential reader, a
// random-access reader and a writer. The three classes of one shape use the same holder type, so a
// table made by its writer can be read back by its readers.
void pybind_util_int_tables(py::module &m) {
  using VectorHolder = kaldi::BasicVectorHolder<int32_t>;
  using VectorVectorHolder = kaldi::BasicVectorVectorHolder<int32_t>;
  using IntHolder = kaldi::BasicHolder<int32_t>;
  pybind_sequential_table_reader<VectorHolder>(m,
                                               "SequentialInt32VectorReader");
  pybind_random_access_table_reader<VectorHolder>(
      m, "RandomAccessInt32VectorReader");
  pybind_table_writer<VectorHolder>(m, "Int32VectorWriter");
  // Here a value is a list of lists, such as [[1], [2, 3]].
  pybind_sequential_table_reader<VectorVectorHolder>(
      m, "SequentialInt32VectorVectorReader");
  pybind_random_access_table_reader<VectorVectorHolder>(
      m, "RandomAccessInt32VectorVectorReader");
  pybind_table_writer<VectorVectorHolder>(m, "Int32VectorVectorWriter");
  // Here a value is a single integer per key.
  pybind_sequential_table_reader<IntHolder>(m, "SequentialInt32Reader");
  pybind_random_access_table_reader<IntHolder>(m, "RandomAccessInt32Reader");
  pybind_table_writer<IntHolder>(m, "Int32Writer");
}
