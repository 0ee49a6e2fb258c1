// Block-affine components (plain and preconditioned) and the 1-d
// convolutional component.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

using kaldi::CuVectorBase;
using kaldi::nnet2::BlockAffineComponent;
using kaldi::nnet2::BlockAffineComponentPreconditioned;
using kaldi::nnet2::Convolutional1dComponent;

// Registers the plain block-affine class and then the preconditioned one that derives from it.
// Methods the derived class does not bind itself, such as InputDim or Vectorize, are looked up on
// the plain class.
void DefBlockAffineComponents(py::module &m) {
  using B = BlockAffineComponent;
  BoundClass<B, UpdatableComponent> block(m, "BlockAffineComponent");
  block.def(py::init<>());
  RefuseForeignInit(block);
  DefStandard<B>(block, {"InputDim", "OutputDim", "GetParameterDim",
                         "Vectorize", "UnVectorize"});
  // This is the only Init on the plain class, so all six arguments are required, either by
  // position or by keyword.
  block.def(
      "Init",
      [](B &self, BaseFloat learning_rate, int32 input_dim, int32 output_dim,
         BaseFloat param_stddev, BaseFloat bias_stddev, int32 num_blocks) {
        self.Init(learning_rate, input_dim, output_dim, param_stddev,
                  bias_stddev, num_blocks);
      },
      py::arg("learning_rate"), py::arg("input_dim"), py::arg("output_dim"),
      py::arg("param_stddev"), py::arg("bias_stddev"), py::arg("num_blocks"));
  DefStandard<B>(block, {"SetZero", "Read", "Write", "DotProduct", "Copy",
                         "PerturbParams", "Scale", "Add"});

  using P = BlockAffineComponentPreconditioned;
  // The plain class must exist by this point, because pybind11 resolves the base when it creates
  // the subclass. Moving this block above the first one would make the import fail.
  BoundClass<P, BlockAffineComponent> precon(
      m, "BlockAffineComponentPreconditioned");
  // The seven-argument Init hides the inherited six-argument one. A call that leaves out alpha is
  // therefore a TypeError and does not fall back to the plain initialisation.
  precon.def(py::init<>())
      .def(
          "Init",
          [](P &self, BaseFloat learning_rate, int32 input_dim,
             int32 output_dim, BaseFloat param_stddev, BaseFloat bias_stddev,
             int32 num_blocks, BaseFloat alpha) {
            self.Init(learning_rate, input_dim, output_dim, param_stddev,
                      bias_stddev, num_blocks, alpha);
          },
          py::arg("learning_rate"), py::arg("input_dim"), py::arg("output_dim"),
          py::arg("param_stddev"), py::arg("bias_stddev"),
          py::arg("num_blocks"), py::arg("alpha"));
  DefStandard<P>(
      precon, {"InitFromString", "Type", "SetZero", "Read", "Write", "Copy"});
}

// Binds the convolutional layer directly on UpdatableComponent, so it shares no Init, Resize or
// parameter getter with the affine classes and binds its own.
void DefConvolutional1dComponent(py::module &m) {
  using C = Convolutional1dComponent;
  BoundClass<C, UpdatableComponent> cls(m, "Convolutional1dComponent");
  // An object can start empty and be set up later through Init, or be built at once from a filter
  // matrix, a bias vector and a learning rate. The two constructors differ in argument count, so
  // they never compete for a call.
  cls.def(py::init<>())
      .def(py::init<const CuMatrixBase<BaseFloat> &,
                    const CuVectorBase<BaseFloat> &, BaseFloat>(),
           py::arg("filter_params"), py::arg("bias_params"),
           py::arg("learning_rate"));
  DefStandard<C>(cls, {"InputDim", "OutputDim", "GetParameterDim"});
  // As constructed here, the returned matrix and vector are copies. Changing them in Python has no
  // effect on the component's own filters or biases.
  cls.def("LinearParams",
          [](C &self) { return CuMatrix<BaseFloat>(self.LinearParams()); })
      .def(
          "BiasParams",
          [](C &self) { return kaldi::CuVector<BaseFloat>(self.BiasParams()); })
      .def(
          "Init",
          [](C &self, BaseFloat learning_rate, int32 input_dim,
             int32 output_dim, int32 patch_dim, int32 patch_step,
             int32 patch_stride, BaseFloat param_stddev, BaseFloat bias_stddev,
             bool appended_conv) {
            // The first Init takes nine arguments and the second six, so the count selects the
            // overload. The three patch values are neighbouring integers in both, and a wrong
            // order passes the type check, which makes keywords the better choice for callers.
            self.Init(learning_rate, input_dim, output_dim, patch_dim,
                      patch_step, patch_stride, param_stddev, bias_stddev,
                      appended_conv);
          },
          py::arg("learning_rate"), py::arg("input_dim"), py::arg("output_dim"),
          py::arg("patch_dim"), py::arg("patch_step"), py::arg("patch_stride"),
          py::arg("param_stddev"), py::arg("bias_stddev"),
          py::arg("appended_conv"))
      .def(
          "Init",
          [](C &self, BaseFloat learning_rate, int32 patch_dim,
             int32 patch_step, int32 patch_stride, std::string matrix_filename,
             bool appended_conv) {
            // This form has no input_dim or output_dim and takes a file name in their place. A
            // Python str arrives here as a UTF-8 std::string.
            self.Init(learning_rate, patch_dim, patch_step, patch_stride,
                      matrix_filename, appended_conv);
          },
          py::arg("learning_rate"), py::arg("patch_dim"), py::arg("patch_step"),
          py::arg("patch_stride"), py::arg("matrix_filename"),
          py::arg("appended_conv"))
      .def(
          "Resize",
          [](C &self, int32 input_dim, int32 output_dim) {
            self.Resize(input_dim, output_dim);
          },
          py::arg("input_dim"), py::arg("output_dim"))
      .def(
          "Update",
          [](C &self, const CuMatrixBase<BaseFloat> &in_value,
             const CuMatrixBase<BaseFloat> &out_deriv) {
            // Both matrices are taken by const reference, so None is refused before the body runs,
            // and the call returns nothing to Python: its effect is on the component itself.
            self.Update(in_value, out_deriv);
          },
          py::arg("in_value"), py::arg("out_deriv"));
  DefStandard<C>(cls, {"SetZero", "Read", "Write", "DotProduct", "Copy",
                       "PerturbParams", "Scale", "Add"});
}

}  // namespace nnet2
}  // namespace zemba
