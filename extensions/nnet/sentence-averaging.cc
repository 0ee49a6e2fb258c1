// The simple sentence-averaging component.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-sentence-averaging-component.h"

namespace py = pybind11;

// Registers the component as a plain Component, hence without the updatable helpers. It adds no
// methods besides the shared core and passes, and needs its base registered first.
void pybind_nnet_sentence_averaging(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::nnet1::SimpleSentenceAveragingComponent;
  py::class_<SimpleSentenceAveragingComponent, Component> cls(
      m, "SimpleSentenceAveragingComponent");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<SimpleSentenceAveragingComponent>(cls);
  DefPassesOf<SimpleSentenceAveragingComponent>(cls);
}
