// LinearVtln.
#include <pybind11/pybind11.h>

#include <string>
#include <tuple>

#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"
#include "transform/lvtln.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::LinearVtln;
using kaldi::MatrixBase;

// Makes linear VTLN available to Python: a set of transforms, one per warp class, from which the
// best one for a speaker is chosen. The classes come either from Read or from SetTransform and
// SetWarp calls for each index, and must be in place before ComputeTransform is used.
// ComputeTransform takes fMLLR statistics gathered beforehand, fills the caller's matrix and
// reports which class was picked.
void pybind_transform_linear_vtln(py::module &m) {
  zemba::BoundClass<LinearVtln>(m, "LinearVtln")
      .def(py::init<>())
      .def(py::init<int32, int32, int32>(), py::arg("dim"),
           py::arg("num_classes"), py::arg("default_class"))
      .def("SetTransform", &LinearVtln::SetTransform,
           "Sets the square part A of the transform of class i (Dim() by "
           "Dim()); needed only when the classes are set up as plain VTLN "
           "warps rather than read.",
           py::arg("i"), py::arg("transform").none(false))
      .def("SetWarp", &LinearVtln::SetWarp, py::arg("i"), py::arg("warp"))
      .def("GetWarp", &LinearVtln::GetWarp, py::arg("i"))
      .def("GetTransform", &LinearVtln::GetTransform, py::arg("i"),
           py::arg("transform").none(false))
      .def(
          "ComputeTransform",
          [](const LinearVtln &self, const kaldi::FmllrDiagGmmAccs &accs,
             std::string norm_type, BaseFloat logdet_scale,
             MatrixBase<BaseFloat> &Ws) {
            // These four locals stand in for the output pointers of the C++ method and are given
            // defined values before the call.
            int32 class_idx = 0;
            BaseFloat logdet_out = 0.0, objf_impr = 0.0, count = 0.0;
            // Ws is written in place and must already have its final size, since a MatrixBase
            // cannot be resized. The object itself is const here, so choosing a class for one
            // speaker does not affect the next.
            self.ComputeTransform(accs, norm_type, logdet_scale, &Ws,
                                  &class_idx, &logdet_out, &objf_impr, &count);
            // The chosen class comes first; it is the same index that GetWarp and GetTransform
            // take, so a result starting with 3 can be followed by GetWarp(3) to learn the warp
            // factor.
            return std::make_tuple(class_idx, logdet_out, objf_impr, count);
          },
          "Compute the transform for the speaker.", py::arg("accs").none(false),
          py::arg("norm_type"), py::arg("logdet_scale"),
          py::arg("Ws").none(false))
      .def("Read", &LinearVtln::Read, py::arg("in_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Write", &LinearVtln::Write, py::arg("out_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("NumClasses", &LinearVtln::NumClasses)
      .def("Dim", &LinearVtln::Dim);
}
