// The average-, max- and frame-pooling components.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-average-pooling-component.h"
#include "nnet/nnet-frame-pooling-component.h"
#include "nnet/nnet-max-pooling-component.h"

namespace py = pybind11;

namespace {

using namespace zemba::nnet;

// Registers the pooling components. Average and max pooling share this template, which makes C a
// plain Component and passes on the Python names of the two dimensions. Frame pooling is written
// out below because its base class differs.
template <class C>
void DefPooling(py::module &m, const char *name, const char *in_name,
                const char *out_name) {
  py::class_<C, Component> cls(m, name);
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<C>(cls, in_name, out_name);
  DefDataOf<C>(cls);
  DefPassesOf<C>(cls);
}

}  // namespace

void pybind_nnet_average_pooling(py::module &m) {
  DefPooling<kaldi::nnet1::AveragePoolingComponent>(
      m, "AveragePoolingComponent", "dim_in", "dim_out");
}

void pybind_nnet_max_pooling(py::module &m) {
  DefPooling<kaldi::nnet1::MaxPoolingComponent>(m, "MaxPoolingComponent",
                                                "input_dim", "output_dim");
}

// Kept out of DefPooling because the class is an UpdatableComponent and needs DefUpdatableOf,
// which the template does not call. It also leaves the dimension names at the helper's defaults.
void pybind_nnet_frame_pooling(py::module &m) {
  using kaldi::nnet1::FramePoolingComponent;
  py::class_<FramePoolingComponent, UpdatableComponent> cls(
      m, "FramePoolingComponent");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<FramePoolingComponent>(cls);
  DefDataOf<FramePoolingComponent>(cls);
  DefUpdatableOf<FramePoolingComponent>(cls);
  DefPassesOf<FramePoolingComponent>(cls);
}
