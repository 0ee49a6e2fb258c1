// Affine components: the plain layer and its two preconditioned variants.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

using kaldi::CuVectorBase;
using kaldi::nnet2::AffineComponent;
using kaldi::nnet2::AffineComponentPreconditioned;
using kaldi::nnet2::AffineComponentPreconditionedOnline;
using kaldi::nnet2::FixedAffineComponent;
using kaldi::nnet2::FixedScaleComponent;

namespace {

// Builds the Python class for the plain layer. Methods bound several times under one name form an
// overload chain: pybind11 tries the entries in the order they were added, first without implicit
// conversions and then with them, and raises TypeError when none fits. The order of the def calls
// can therefore decide which overload answers an ambiguous call.
void DefAffine(py::module &m) {
  using A = AffineComponent;
  // UpdatableComponent must be registered before this line runs, since pybind11 looks up the base
  // while it creates the class.
  BoundClass<A, UpdatableComponent> cls(m, "AffineComponent");
  cls.def(py::init<>())
      .def(py::init<const CuMatrixBase<BaseFloat> &,
                    const CuVectorBase<BaseFloat> &, BaseFloat>(),
           py::arg("linear_params"), py::arg("bias_params"),
           py::arg("learning_rate"));
  RefuseForeignInit(cls);
  DefStandard<A>(cls, {"InputDim", "OutputDim"});
  // The two Init overloads are told apart by argument count. Init(0.01, 40, 100, 0.1, 1.0) fills
  // the five parameters here, while Init(0.01, "m.mat") lacks three of them and falls through to
  // the overload with a file name. No parameter has a default, so leaving one out is a TypeError
  // and not a silent choice.
  cls.def(
         "Init",
         [](A &self, BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            BaseFloat param_stddev, BaseFloat bias_stddev) {
           self.Init(learning_rate, input_dim, output_dim, param_stddev,
                     bias_stddev);
         },
         py::arg("learning_rate"), py::arg("input_dim"), py::arg("output_dim"),
         py::arg("param_stddev"), py::arg("bias_stddev"))
      .def(
          "Init",
          [](A &self, BaseFloat learning_rate, std::string matrix_filename) {
            self.Init(learning_rate, matrix_filename);
          },
          py::arg("learning_rate"), py::arg("matrix_filename"))
      .def(
          "Resize",
          [](A &self, int32 input_dim, int32 output_dim) {
            self.Resize(input_dim, output_dim);
          },
          py::arg("input_dim"), py::arg("output_dim"))
      .def(
          "CollapseWithNext",
          [](const A &self, const AffineComponent &next) {
            // The three CollapseWithNext overloads take the same number of arguments and are
            // chosen by the type of next alone. Because next is a reference, None matches none of
            // them and the call ends in a TypeError. The result goes through ReturnComponent, as
            // in CollapseWithPrevious, instead of being handed straight to pybind11's default
            // return handling.
            return ReturnComponent(self.CollapseWithNext(next));
          },
          py::arg("next"))
      .def(
          "CollapseWithNext",
          [](const A &self, const FixedAffineComponent &next) {
            return ReturnComponent(self.CollapseWithNext(next));
          },
          py::arg("next"))
      .def(
          "CollapseWithNext",
          [](const A &self, const FixedScaleComponent &next) {
            return ReturnComponent(self.CollapseWithNext(next));
          },
          py::arg("next"))
      .def(
          "CollapseWithPrevious",
          [](const A &self, const FixedAffineComponent &prev) {
            return ReturnComponent(self.CollapseWithPrevious(prev));
          },
          py::arg("prev"));
  DefStandard<A>(
      cls, {"Info", "InitFromString", "Type", "Copy", "BackpropNeedsInput",
            "BackpropNeedsOutput", "Propagate", "Scale", "Add", "Backprop",
            "SetZero", "Read", "Write", "DotProduct", "PerturbParams"});
  // Both parameter getters construct a new vector or matrix from what the C++ accessor returns.
  // Python thus gets a snapshot: writing to it does not change the layer, and it stays usable
  // after the layer is gone.
  cls.def("BiasParams",
          [](A &self) { return kaldi::CuVector<BaseFloat>(self.BiasParams()); })
      .def("LinearParams",
           [](A &self) { return CuMatrix<BaseFloat>(self.LinearParams()); });
  DefStandard<A>(cls, {"GetParameterDim", "Vectorize", "UnVectorize"});
  // The list passed as c2 is converted to a new vector, but its pointers refer to the same C++
  // components that the Python objects wrap, so what Widen does to them shows up in the caller's
  // objects. The same holds for c3, where none(false) turns None away during argument conversion.
  cls.def(
      "Widen",
      [](A &self, int32 new_dimension, BaseFloat param_stddev,
         BaseFloat bias_stddev, std::vector<NonlinearComponent *> c2,
         AffineComponent *c3) {
        // The list conversion can turn a None item into a null pointer, and none(false) on an
        // argument would not look inside the list. The loop runs before Widen, so a bad item
        // raises TypeError while the layer is still untouched. An empty list passes the loop and
        // reaches Widen as an empty vector.
        for (NonlinearComponent *c : c2)
          if (c == nullptr)
            throw py::type_error("Widen: c2 holds None, not a component");
        self.Widen(new_dimension, param_stddev, bias_stddev, c2, c3);
      },
      py::arg("new_dimension"), py::arg("param_stddev"), py::arg("bias_stddev"),
      py::arg("c2"), py::arg("c3").none(false));
}

// Derives the Python class from AffineComponent, so methods not bound again here, such as
// LinearParams or Widen, are found on the base class. Names that are bound here take precedence
// over the inherited ones.
void DefPreconditioned(py::module &m) {
  using P = AffineComponentPreconditioned;
  BoundClass<P, AffineComponent> cls(m, "AffineComponentPreconditioned");
  cls.def(py::init<>());
  DefStandard<P>(cls, {"Type", "Read", "Write"});
  // Binding Init on the subclass hides the whole inherited overload chain instead of extending it.
  // The five-argument call that works on AffineComponent is a TypeError here, where seven or four
  // arguments are needed.
  cls.def(
         "Init",
         [](P &self, BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            BaseFloat param_stddev, BaseFloat bias_stddev, BaseFloat alpha,
            BaseFloat max_change) {
           self.Init(learning_rate, input_dim, output_dim, param_stddev,
                     bias_stddev, alpha, max_change);
         },
         py::arg("learning_rate"), py::arg("input_dim"), py::arg("output_dim"),
         py::arg("param_stddev"), py::arg("bias_stddev"), py::arg("alpha"),
         py::arg("max_change"))
      .def(
          "Init",
          [](P &self, BaseFloat learning_rate, BaseFloat alpha,
             BaseFloat max_change, std::string matrix_filename) {
            // In this form alpha and max_change come before the file name. Both are floats, so
            // swapping them by position raises no conversion error; keyword arguments avoid the
            // mix-up.
            self.Init(learning_rate, alpha, max_change, matrix_filename);
          },
          py::arg("learning_rate"), py::arg("alpha"), py::arg("max_change"),
          py::arg("matrix_filename"));
  DefStandard<P>(cls, {"InitFromString", "Info", "Copy"});
  cls.def(
      "SetMaxChange",
      [](P &self, BaseFloat max_change) { self.SetMaxChange(max_change); },
      py::arg("max_change"));
}

void DefPreconditionedOnline(py::module &m) {
  using O = AffineComponentPreconditionedOnline;
  BoundClass<O, AffineComponent> cls(m, "AffineComponentPreconditionedOnline");
  // The ranks and update_period are integers to pybind11, which refuses a Python float for them:
  // rank_in=20.0 is a TypeError, while eta=1 is converted to a float.
  cls.def(py::init<>())
      .def(py::init<const AffineComponent &, int32, int32, int32, BaseFloat,
                    BaseFloat>(),
           py::arg("orig"), py::arg("rank_in"), py::arg("rank_out"),
           py::arg("update_period"), py::arg("eta"), py::arg("alpha"));
  DefStandard<O>(cls, {"Type", "Read", "Write"});
  // Again this chain replaces the inherited Init. The first overload takes eleven arguments and
  // the second eight, so the count alone selects one; a new overload with either count would have
  // to differ by type as well.
  cls.def(
         "Init",
         [](O &self, BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            BaseFloat param_stddev, BaseFloat bias_stddev, int32 rank_in,
            int32 rank_out, int32 update_period, BaseFloat num_samples_history,
            BaseFloat alpha, BaseFloat max_change_per_sample) {
           self.Init(learning_rate, input_dim, output_dim, param_stddev,
                     bias_stddev, rank_in, rank_out, update_period,
                     num_samples_history, alpha, max_change_per_sample);
         },
         py::arg("learning_rate"), py::arg("input_dim"), py::arg("output_dim"),
         py::arg("param_stddev"), py::arg("bias_stddev"), py::arg("rank_in"),
         py::arg("rank_out"), py::arg("update_period"),
         py::arg("num_samples_history"), py::arg("alpha"),
         py::arg("max_change_per_sample"))
      .def(
          "Init",
          [](O &self, BaseFloat learning_rate, int32 rank_in, int32 rank_out,
             int32 update_period, BaseFloat num_samples_history,
             BaseFloat alpha, BaseFloat max_change_per_sample,
             std::string matrix_filename) {
            self.Init(learning_rate, rank_in, rank_out, update_period,
                      num_samples_history, alpha, max_change_per_sample,
                      matrix_filename);
          },
          py::arg("learning_rate"), py::arg("rank_in"), py::arg("rank_out"),
          py::arg("update_period"), py::arg("num_samples_history"),
          py::arg("alpha"), py::arg("max_change_per_sample"),
          py::arg("matrix_filename"))
      .def(
          "Resize",
          [](O &self, int32 input_dim, int32 output_dim) {
            // This binding hides the inherited Resize, whose lambda takes the object as an
            // AffineComponent. Here self has the derived type, so the call is resolved against
            // that class.
            self.Resize(input_dim, output_dim);
          },
          py::arg("input_dim"), py::arg("output_dim"));
  DefStandard<O>(cls, {"InitFromString", "Info", "Copy"});
}

}  // namespace

// Entry point for the three affine classes.
void DefAffineComponents(py::module &m) {
  // This call has to stay first: the other two name AffineComponent as their base, and pybind11
  // throws if that class is not registered yet. The order of those two does not matter.
  DefAffine(m);
  DefPreconditioned(m);
  DefPreconditionedOnline(m);
}

}  // namespace nnet2
}  // namespace zemba
