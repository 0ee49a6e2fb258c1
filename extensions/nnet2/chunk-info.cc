// ChunkInfo: how the rows of a matrix passed through a component form
// chunks of frames.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

// Binds the layout object together with its lookup and checking methods.
void DefChunkInfo(py::module &m) {
  BoundClass<ChunkInfo> cls(m, "ChunkInfo");
  // The two non-empty constructors differ in count: ChunkInfo(40, 2, -3, 3) gives first and last
  // offsets, while ChunkInfo(40, 2, [-3, 0, 3]) lists them. The list is converted to a C++ vector
  // for the call, so later edits to the Python list do not reach the object.
  cls.def(py::init<>())
      .def(py::init<int32, int32, int32, int32>(), py::arg("feat_dim"),
           py::arg("num_chunks"), py::arg("first_offset"),
           py::arg("last_offset"))
      .def(py::init<int32, int32, const std::vector<int32> &>(),
           py::arg("feat_dim"), py::arg("num_chunks"), py::arg("offsets"))
      .def("GetIndex", &ChunkInfo::GetIndex, py::arg("offset"))
      .def("GetOffset", &ChunkInfo::GetOffset, py::arg("index"))
      .def("MakeOffsetsContiguous", &ChunkInfo::MakeOffsetsContiguous)
      .def("ChunkSize", &ChunkInfo::ChunkSize)
      .def("NumChunks", &ChunkInfo::NumChunks)
      .def("NumRows", &ChunkInfo::NumRows)
      .def("NumCols", &ChunkInfo::NumCols)
      .def("CheckSize", &ChunkInfo::CheckSize, py::arg("mat"))
      .def("Check", &ChunkInfo::Check);
}

}  // namespace nnet2
}  // namespace zemba
