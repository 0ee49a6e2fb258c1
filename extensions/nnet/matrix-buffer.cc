// The read-ahead buffer of feature matrices and its options.
#include <pybind11/pybind11.h>

#include <string>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-matrix-buffer.h"

namespace py = pybind11;

// Registers the buffer options and the buffer that reads matrices through a sequential reader.
// Init ties a reader to the buffer, and Done, Next, Key and Value then walk over the matrices. The
// buffer keeps using the reader after Init, so the reader's Python object is kept alive as long as
// the buffer.
void pybind_nnet_matrix_buffer(py::module &m) {
  using kaldi::SequentialBaseFloatMatrixReader;
  using kaldi::nnet1::MatrixBuffer;
  using kaldi::nnet1::MatrixBufferOptions;
  // The options have to be registered first: the default value of opts is converted to a Python
  // object while Init is being defined, and that fails for an unknown type.
  zemba::OptionsBinder<MatrixBufferOptions>(m, "MatrixBufferOptions")
      .init()
      .field("matrix_buffer_size", &MatrixBufferOptions::matrix_buffer_size,
             "Capacity of buffer for feature matrices, in MB.");

  py::class_<MatrixBuffer> buffer(m, "MatrixBuffer");
  zemba::RefuseUnconstructed(buffer);
  buffer.def(py::init<>())
      .def(
          "Init",
          [](MatrixBuffer &self, SequentialBaseFloatMatrixReader *reader,
             const MatrixBufferOptions &opts) { self.Init(reader, opts); },
          py::arg("reader").none(false),
          py::arg("opts") = MatrixBufferOptions(), py::keep_alive<1, 2>())
      .def("Done", &MatrixBuffer::Done)
      .def("Next", &MatrixBuffer::Next)
      .def("ResetLength", &MatrixBuffer::ResetLength)
      .def("Key", &MatrixBuffer::Key)
      .def("Value", &MatrixBuffer::Value)
      .def("SizeInBytes", &MatrixBuffer::SizeInBytes)
      .def("SizeInMegaBytes", &MatrixBuffer::SizeInMegaBytes)
      .def("NumPairs", &MatrixBuffer::NumPairs);
}
