// The submodule `cudamatrix`: GPU-matrix classes over host memory (the
// toolkit is built without GPU support) and GPU-selection placeholders.
#include "extensions/cudamatrix/cudamatrix.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "base/kaldi-error.h"
#include "cudamatrix/cu-device.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "extensions/common/unconstructed.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

namespace {

using kaldi::CuMatrix;
using kaldi::CuMatrixBase;
using kaldi::CuSubMatrix;
using kaldi::CuSubVector;
using kaldi::CuVector;
using kaldi::CuVectorBase;
using kaldi::MatrixIndexT;

void LogNoGpu() { KALDI_LOG << "Kaldi is NOT compiled with GPU! Ignore it."; }

void pybind_cudamatrix_device(py::module &m) {
  m.def(
      "SelectGpuDevice", [](int32_t device_id) { LogNoGpu(); },
      py::arg("device_id"));
  m.def(
      "SelectGpuId", [](const std::string &use_gpu) { LogNoGpu(); },
      py::arg("use_gpu"));
  m.def("CuDeviceAllowMultithreading", []() { LogNoGpu(); });
  m.def(
      "CudaCompiled", []() { return kaldi::CudaCompiled(); },
      "true if kaldi is compiled with GPU support; false otherwise");
}

void pybind_cudamatrix_matrices(py::module &m) {
  using Base = CuMatrixBase<float>;
  py::class_<Base, std::unique_ptr<Base, py::nodelete>> base(
      m, "FloatCuMatrixBase", "Matrix for CUDA computing");
  zemba::RefuseUnconstructed(base);
  base.def("NumRows", &Base::NumRows, "Return number of rows")
      .def("NumCols", &Base::NumCols, "Return number of columns")
      .def("Stride", &Base::Stride, "Return stride")
      .def("ApplyExp", &Base::ApplyExp)
      .def("SetZero", &Base::SetZero)
      .def("Set", &Base::Set, py::arg("value"))
      .def("Add", &Base::Add, py::arg("value"))
      .def("Scale", &Base::Scale, py::arg("value"))
      .def("__getitem__", [](const Base &self,
                             std::pair<MatrixIndexT, MatrixIndexT> key) {
        if (key.first < 0 || key.first >= self.NumRows() || key.second < 0 ||
            key.second >= self.NumCols())
          throw py::index_error("index (" + std::to_string(key.first) + ", " +
                                std::to_string(key.second) +
                                ") is out of range for a matrix of " +
                                std::to_string(self.NumRows()) + " rows and " +
                                std::to_string(self.NumCols()) + " columns");
        return static_cast<double>(
            self.Data()[static_cast<size_t>(key.first) * self.Stride() +
                        key.second]);
      });

  py::class_<CuMatrix<float>, Base> owning(m, "FloatCuMatrix");
  zemba::RefuseUnconstructed(owning);
  owning.def(py::init<>())
      .def(py::init([](MatrixIndexT rows, MatrixIndexT cols,
                       kaldi::MatrixResizeType resize_type,
                       kaldi::MatrixStrideType stride_type) {
             auto mat = std::make_unique<CuMatrix<float>>();
             mat->Resize(rows, cols, resize_type, stride_type);
             return mat;
           }),
           py::arg("rows"), py::arg("cols"),
           py::arg("resize_type") = kaldi::kSetZero,
           py::arg("MatrixStrideType") = kaldi::kDefaultStride)
      .def(py::init<const kaldi::MatrixBase<float> &,
                    kaldi::MatrixTransposeType>(),
           py::arg("other"), py::arg("trans") = kaldi::kNoTrans);

  py::class_<CuSubMatrix<float>, Base> view(m, "FloatCuSubMatrix");
  zemba::RefuseUnconstructed(view);
}

void pybind_cudamatrix_vectors(py::module &m) {
  using Base = CuVectorBase<float>;
  py::class_<Base, std::unique_ptr<Base, py::nodelete>> base(
      m, "FloatCuVectorBase", "Vector for CUDA computing");
  zemba::RefuseUnconstructed(base);
  base.def("Dim", &Base::Dim, "Dimensions")
      .def("SetZero", &Base::SetZero)
      .def("Set", &Base::Set, py::arg("value"))
      .def("Add", &Base::Add, py::arg("value"))
      .def("Scale", &Base::Scale, py::arg("value"))
      .def("__getitem__", [](const Base &self, MatrixIndexT i) {
        if (i < 0 || i >= self.Dim())
          throw py::index_error("index " + std::to_string(i) +
                                " is out of range for a vector of dimension " +
                                std::to_string(self.Dim()));
        return static_cast<double>(self.Data()[i]);
      });

  py::class_<CuVector<float>, Base> owning(m, "FloatCuVector");
  zemba::RefuseUnconstructed(owning);
  owning.def(py::init<>())
      .def(py::init([](MatrixIndexT dim, kaldi::MatrixResizeType resize_type) {
             auto vec = std::make_unique<CuVector<float>>();
             vec->Resize(dim, resize_type);
             return vec;
           }),
           py::arg("dim"), py::arg("MatrixResizeType") = kaldi::kSetZero)
      .def(py::init<const kaldi::VectorBase<float> &>(), py::arg("v"));

  py::class_<CuSubVector<float>, Base> view(m, "FloatCuSubVector");
  zemba::RefuseUnconstructed(view);
}

}  // namespace

void init_cudamatrix(py::module &root) {
  py::module m =
      root.def_submodule("cudamatrix", "cudamatrix pybind for Kaldi");
  pybind_cudamatrix_device(m);
  pybind_cudamatrix_matrices(m);
  pybind_cudamatrix_vectors(m);
}
