// Activation components: softmaxes, sigmoid, tanh and dropout.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-activation.h"

namespace py = pybind11;

namespace {

// For activations that expose only the constructor, Copy, GetType and the two passes; a component
// that also needs InitData, ReadData and WriteData is bound by hand below.
template <class C>
void DefSimpleActivation(py::module &m, const char *name) {
  // pybind11 looks up the base when the class is created, so Component must already be registered
  // or the module import fails.
  py::class_<C, zemba::nnet::Component> cls(m, name);
  zemba::RefuseUnconstructed(cls);
  zemba::nnet::DefComponentCore<C>(cls);
  zemba::nnet::DefPassesOf<C>(cls);
}

}  // namespace

void pybind_nnet_activation(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::nnet1::BlockSoftmax;
  using kaldi::nnet1::Dropout;
  DefSimpleActivation<kaldi::nnet1::Softmax>(m, "Softmax");
  DefSimpleActivation<kaldi::nnet1::HiddenSoftmax>(m, "HiddenSoftmax");
  {
    py::class_<BlockSoftmax, Component> cls(m, "BlockSoftmax");
    zemba::RefuseUnconstructed(cls);
    DefComponentCore<BlockSoftmax>(cls);
    DefDataOf<BlockSoftmax>(cls);
    DefPassesOf<BlockSoftmax>(cls);
    // With pybind11/stl.h a vector field is read as a new Python list, so appending to that list
    // leaves the component unchanged; assign a whole list instead.
    cls.def("Info", &BlockSoftmax::Info)
        .def_readwrite("block_dims", &BlockSoftmax::block_dims)
        .def_readwrite("block_offset", &BlockSoftmax::block_offset);
  }
  DefSimpleActivation<kaldi::nnet1::Sigmoid>(m, "Sigmoid");
  DefSimpleActivation<kaldi::nnet1::Tanh>(m, "Tanh");
  {
    py::class_<Dropout, Component> cls(m, "Dropout");
    zemba::RefuseUnconstructed(cls);
    DefComponentCore<Dropout>(cls);
    DefDataOf<Dropout>(cls);
    DefPassesOf<Dropout>(cls);
    cls.def("GetDropoutRate", &Dropout::GetDropoutRate)
        .def("SetDropoutRate", &Dropout::SetDropoutRate, py::arg("dr"));
  }
}
