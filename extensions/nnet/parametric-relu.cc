// The parametric rectifier.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-parametric-relu.h"

namespace py = pybind11;

// Registers ParametricRelu as an UpdatableComponent through the shared helpers alone, with no
// methods of its own; the base has to be registered before this routine runs.
void pybind_nnet_parametric_relu(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::nnet1::ParametricRelu;
  py::class_<ParametricRelu, UpdatableComponent> cls(m, "ParametricRelu");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<ParametricRelu>(cls, "input_dim", "output_dim");
  DefDataOf<ParametricRelu>(cls);
  DefUpdatableOf<ParametricRelu>(cls);
  DefPassesOf<ParametricRelu>(cls);
}
