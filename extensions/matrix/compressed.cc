// CompressionMethod and CompressedMatrix.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/matrix/matrix.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"

namespace py = pybind11;

// Registers the enum first and the class second. The order matters, because pybind11 converts the
// default value kAutomaticMethod to a Python object while the constructors are being defined, and
// that conversion needs the enum type to be registered already.
void pybind_matrix_compressed(py::module &m) {
  using kaldi::CompressedMatrix;
  using kaldi::CompressionMethod;
  using kaldi::MatrixBase;

  // py::arithmetic lets Python code compare and combine the values with integers, and
  // export_values at the end also places the names directly in the module. The method fixes the
  // precision: kOneByteUnsignedInteger spreads 256 codes over [0.0, 255.0], a step of 1, while
  // kOneByteZeroOne spreads them over [0.0, 1.0], a step of 1/255.
  py::enum_<CompressionMethod>(
      m, "CompressionMethod", py::arithmetic(),
      "The enum CompressionMethod is used when creating a CompressedMatrix (a "
      "lossily compressed matrix) from a regular Matrix. It dictates how we "
      "choose the compressed format and how we choose the ranges of floats "
      "that are represented by particular integers.")
      .value("kAutomaticMethod", kaldi::kAutomaticMethod,
             "This is the default when you don't specify the compression "
             "method.  It is a shorthand for using kSpeechFeature if the "
             "num-rows is more than 8, and kTwoByteAuto otherwise.")
      .value("kSpeechFeature", kaldi::kSpeechFeature,
             "This is the most complicated of the compression methods, and "
             "was designed for speech features which have a roughly Gaussian "
             "distribution with different ranges for each dimension.  Each "
             "element is stored in one byte, but there is an 8-byte header "
             "per column; the spacing of the integer values is not uniform "
             "but is in 3 ranges.")
      .value("kTwoByteAuto", kaldi::kTwoByteAuto,
             "Each element is stored in two bytes as a uint16, with the "
             "representable range of values chosen automatically with the "
             "minimum and maximum elements of the matrix as its edges.")
      .value("kTwoByteSignedInteger", kaldi::kTwoByteSignedInteger,
             "Each element is stored in two bytes as a uint16, with the "
             "representable range of value chosen to coincide with what "
             "you'd get if you stored signed integers, i.e. [-32768.0, "
             "32767.0].  Suitable for waveform data that was previously "
             "stored as 16-bit PCM.")
      .value("kOneByteAuto", kaldi::kOneByteAuto,
             "Each element is stored in one byte as a uint8, with the "
             "representable range of values chosen automatically with the "
             "minimum and maximum elements of the matrix as its edges.")
      .value("kOneByteUnsignedInteger", kaldi::kOneByteUnsignedInteger,
             "Each element is stored in one byte as a uint8, with the "
             "representable range of values equal to [0.0, 255.0].")
      .value("kOneByteZeroOne", kaldi::kOneByteZeroOne,
             "Each element is stored in one byte as a uint8, with the "
             "representable range of values equal to [0.0, 1.0].  Suitable "
             "for image data that has previously been compressed as int8.")
      .export_values();

  // The float and double matrix bases are unrelated C++ types, so each gets a constructor
  // overload; pybind11 tries them in the order of definition and takes the first whose arguments
  // convert.
  zemba::BoundClass<CompressedMatrix> compressed(m, "CompressedMatrix");
  compressed.def(py::init<>())
      .def(py::init([](const MatrixBase<float> &mat, CompressionMethod method) {
             auto compressed = std::make_unique<CompressedMatrix>();
             // Compresses into the new object, so mat itself is not changed. With the default
             // method, a matrix of 8 rows is stored as kTwoByteAuto and one of 9 rows as
             // kSpeechFeature.
             compressed->CopyFromMat(mat, method);
             // Ownership passes to the Python object only here; if CopyFromMat throws, the
             // unique_ptr frees the unfinished matrix.
             return compressed;
           }),
           py::arg("mat"), py::arg("method") = kaldi::kAutomaticMethod)
      .def(
          py::init([](const MatrixBase<double> &mat, CompressionMethod method) {
            // Reached when the argument is a double matrix; the compressed result has the same
            // type as in the float case.
            auto compressed = std::make_unique<CompressedMatrix>();
            compressed->CopyFromMat(mat, method);
            return compressed;
          }),
          py::arg("mat"), py::arg("method") = kaldi::kAutomaticMethod)
      .def("NumRows", &CompressedMatrix::NumRows,
           "Returns number of rows (or zero for emtpy matrix).")
      .def("NumCols", &CompressedMatrix::NumCols,
           "Returns number of columns (or zero for emtpy matrix).");
}
