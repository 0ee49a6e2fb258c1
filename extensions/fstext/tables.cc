/*
 * Registers the writer, the sequential reader and the random-access reader for tables of
 * VectorFst, by instantiating the shared table templates with one holder.
 */
#include "extensions/common/table.h"
#include "extensions/fstext/fstext.h"
#include "fstext/kaldi-fst-io.h"

namespace py = pybind11;

void pybind_fstext_tables(py::module &m) {
  pybind_table_writer<fst::VectorFstHolder>(m, "VectorFstWriter");
  pybind_sequential_table_reader<fst::VectorFstHolder>(
      m, "SequentialVectorFstReader");
  pybind_random_access_table_reader<fst::VectorFstHolder>(
      m, "RandomAccessVectorFstReader");
}
