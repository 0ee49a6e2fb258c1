// Members that the concrete nnet1 component classes bind on themselves.
#ifndef ZEMBA_EXTENSIONS_NNET_COMPONENT_DEFS_H_
#define ZEMBA_EXTENSIONS_NNET_COMPONENT_DEFS_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "extensions/nnet/trampolines.h"

namespace zemba {
namespace nnet {

// Copy and GetType alone.
template <class C, class Cls>
void DefCopyAndType(Cls &cls) {
  // Copy returns a new object that nothing in C++ keeps, so Python must own it or it would leak.
  cls.def("Copy", &C::Copy, py::return_value_policy::take_ownership)
      .def("GetType", &C::GetType);
}

// Constructor (dim_in, dim_out), Copy and GetType.
template <class C, class Cls>
void DefComponentCore(Cls &cls, const char *in_name = "dim_in",
                      const char *out_name = "dim_out") {
  // The two names only set the Python keywords; the order stays input first, output second,
  // whatever they are called.
  cls.def(py::init<int32, int32>(), py::arg(in_name), py::arg(out_name));
  DefCopyAndType<C>(cls);
}

// PropagateFnc and BackpropagateFnc, their matrices checked first.
template <class C, class Cls>
void DefPassesOf(Cls &cls) {
  // C is given explicitly while Cls is deduced from the argument. Both passes return nothing and
  // write into a matrix that the caller has already sized. none(false) makes pybind11 raise
  // TypeError for None before the lambda runs.
  cls.def(
         "PropagateFnc",
         [](C &self, const CuMatrixBase<BaseFloat> &in,
            CuMatrixBase<BaseFloat> *out) {
           // Checking first turns a wrong shape into a Python exception while out is still
           // untouched.
           CheckPropagateArgs(self, in, out);
           self.PropagateFnc(in, out);
         },
         py::arg("in"), py::arg("out").none(false))
      .def(
          "BackpropagateFnc",
          [](C &self, const CuMatrixBase<BaseFloat> &in,
             const CuMatrixBase<BaseFloat> &out,
             const CuMatrixBase<BaseFloat> &out_diff,
             CuMatrixBase<BaseFloat> *in_diff) {
            // All four shapes are checked before in_diff is written, so a failed call leaves it as
            // it was.
            CheckBackpropagateArgs(self, in, out, out_diff, in_diff);
            self.BackpropagateFnc(in, out, out_diff, in_diff);
          },
          py::arg("in"), py::arg("out"), py::arg("out_diff"),
          py::arg("in_diff").none(false));
}

// InitData, ReadData and WriteData.
template <class C, class Cls>
void DefDataOf(Cls &cls) {
  // Neither binary argument has a default, so the Python caller must state the mode on both
  // reading and writing.
  cls.def("InitData", &C::InitData, py::arg("is"))
      .def("ReadData", &C::ReadData, py::arg("is"), py::arg("binary"))
      .def("WriteData", &C::WriteData, py::arg("os"), py::arg("binary"));
}

// The updatable members: NumParams, the gradient and parameter vectors,
// Info, InfoGradient and the checked Update.
template <class C, class Cls>
void DefUpdatableOf(Cls &cls) {
  // GetGradient and GetParams fill a vector supplied by the caller, hence none(false) on a pointer
  // that would otherwise arrive as null. SetParams only reads its vector.
  cls.def("NumParams", &C::NumParams, "The number of trainable parameters.")
      .def("GetGradient", &C::GetGradient, py::arg("gradient").none(false),
           "Writes the gradient of the last update, as one vector.")
      .def("GetParams", &C::GetParams, py::arg("params").none(false),
           "Writes the parameters, as one vector.")
      .def("SetParams", &C::SetParams, py::arg("params"),
           "Sets the parameters from one vector.")
      .def("Info", &C::Info, "Text about the parameters.")
      .def("InfoGradient", &C::InfoGradient, "Text about the last gradient.")
      .def(
          "Update",
          [](C &self, const CuMatrixBase<BaseFloat> &input,
             const CuMatrixBase<BaseFloat> &diff) {
            // A mismatch raises here, before the gradient or any parameter can change.
            CheckUpdateArgs(self, input, diff);
            self.Update(input, diff);
          },
          py::arg("input"), py::arg("diff"),
          "Computes the gradient from the layer input and the output "
          "derivative, and updates the parameters.");
}

}  // namespace nnet
}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_NNET_COMPONENT_DEFS_H_
