// Splice, copy, length-normalisation, shift and rescale components.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-various.h"

namespace py = pybind11;

namespace {

using namespace zemba::nnet;

// Registers a component class with Component as its Python base and with the core and pass
// bindings only, while DefShiftOrScale adds data and update bindings for classes on
// UpdatableComponent. The base must already be registered with pybind11 when this runs, because
// creating a class with an unknown base raises an error and the module import fails.
template <class C>
void DefRearranging(py::module &m, const char *name) {
  py::class_<C, Component> cls(m, name);
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<C>(cls);
  DefPassesOf<C>(cls);
}

template <class C>
void DefShiftOrScale(py::module &m, const char *name) {
  py::class_<C, UpdatableComponent> cls(m, name);
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<C>(cls);
  DefDataOf<C>(cls);
  DefUpdatableOf<C>(cls);
  DefPassesOf<C>(cls);
  // C is deduced per instantiation, so AddShift and Rescale each bind their own view of this
  // setter.
  cls.def("SetLearnRateCoef", &C::SetLearnRateCoef, py::arg("c"));
}

}  // namespace

void pybind_nnet_various(py::module &m) {
  DefRearranging<kaldi::nnet1::Splice>(m, "Splice");
  DefRearranging<kaldi::nnet1::CopyComponent>(m, "CopyComponent");
  DefRearranging<kaldi::nnet1::LengthNormComponent>(m, "LengthNormComponent");
  DefShiftOrScale<kaldi::nnet1::AddShift>(m, "AddShift");
  DefShiftOrScale<kaldi::nnet1::Rescale>(m, "Rescale");
}
