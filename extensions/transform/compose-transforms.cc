// ComposeTransforms, compose_transforms and ApplyAffineTransform.
#include <pybind11/pybind11.h>

#include <memory>

#include "extensions/common/storage-guard.h"
#include "extensions/transform/transform.h"
#include "transform/transform-common.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Matrix;

// Combines feature transforms by matrix product, with b applied first and a second, and applies an
// affine transform to a single vector. ComposeTransforms writes into the caller's matrix and
// returns a success flag, while compose_transforms returns a new matrix.
void pybind_transform_compose_transforms(py::module &m) {
  m.def(
      "ComposeTransforms",
      [](const Matrix<BaseFloat> &a, const Matrix<BaseFloat> &b,
         bool b_is_affine, Matrix<BaseFloat> &c) {
        // The shape of c depends on both operands and on b_is_affine: a 40 x 41 with a linear 40 x
        // 40 b gives 40 x 41.
        zemba::CheckReallocatable(c, "ComposeTransforms");
        return kaldi::ComposeTransforms(a, b, b_is_affine, &c);
      },
      py::arg("a").none(false), py::arg("b").none(false),
      py::arg("b_is_affine"), py::arg("c").none(false));
  m.def(
      "compose_transforms",
      [](const Matrix<BaseFloat> &a, const Matrix<BaseFloat> &b,
         bool b_is_affine) {
        // Starts empty and stays so if an operand is empty.
        auto c = std::make_unique<Matrix<BaseFloat>>();
        {
          py::gil_scoped_release release;
          kaldi::ComposeTransforms(a, b, b_is_affine, c.get());
        }
        return c;
      },
      py::arg("a").none(false), py::arg("b").none(false),
      py::arg("b_is_affine"));
  // For a vector of length d, xform must be d x (d + 1); its last column is the offset added.
  m.def("ApplyAffineTransform", &kaldi::ApplyAffineTransform,
        "Applies the affine transform 'xform' to the vector 'vec' and "
        "overwrites the contents of 'vec'.",
        py::arg("xform").none(false), py::arg("vec").none(false));
}
