// FloatCuVectorBase, FloatCuVector and FloatCuSubVector: GPU vectors over
// host memory.
#include "cudamatrix/cu-vector.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "extensions/common/unconstructed.h"
#include "extensions/cudamatrix/cudamatrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

using kaldi::CuSubVector;
using kaldi::CuVector;
using kaldi::CuVectorBase;
using kaldi::MatrixIndexT;

void pybind_cudamatrix_cu_vector(py::module &m) {
  using Base = CuVectorBase<float>;
  // As with the matrix base, there is no __init__ and the holder never deletes: a vector is freed
  // only through a derived class that owns it.
  zemba::BoundClass<Base, std::unique_ptr<Base, py::nodelete>> base(
      m, "FloatCuVectorBase", "Vector for CUDA computing");
  base.def("Dim", &Base::Dim, "Dimensions")
      .def("SetZero", &Base::SetZero)
      .def("Set", &Base::Set, py::arg("value"))
      .def("Add", &Base::Add, py::arg("value"))
      .def("Scale", &Base::Scale, py::arg("value"))
      .def("__getitem__", [](const Base &self, MatrixIndexT i) {
        // The IndexError also ends a Python for loop, since the class defines no __iter__ and
        // Python then calls __getitem__ with 0, 1, 2 and so on. With dimension 3, index 3 stops
        // the loop; -1 is refused and does not mean the last element.
        if (i < 0 || i >= self.Dim())
          throw py::index_error("index " + std::to_string(i) +
                                " is out of range for a vector of dimension " +
                                std::to_string(self.Dim()));
        return static_cast<double>(self.Data()[i]);
      });

  zemba::BoundClass<CuVector<float>, Base> owning(m, "FloatCuVector");
  owning.def(py::init<>())
      .def(py::init([](MatrixIndexT dim, kaldi::MatrixResizeType resize_type) {
             // Built empty and then resized, so that resize_type decides what the new elements
             // hold; by default they are zero.
             auto vec = std::make_unique<CuVector<float>>();
             vec->Resize(dim, resize_type);
             return vec;
           }),
           py::arg("dim"), py::arg("MatrixResizeType") = kaldi::kSetZero)
      .def(py::init<const kaldi::VectorBase<float> &>(), py::arg("v"));

  // Without an __init__ the class cannot be created from Python; it only gives the C++ type a
  // Python counterpart with the methods of the base.
  zemba::BoundClass<CuSubVector<float>, Base> view(m, "FloatCuSubVector");
}
