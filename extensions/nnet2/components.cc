// pybind_nnet2_components: the chunk description, the component hierarchy
// with its overridable bases, and ParseFromString, class after class in the
// order that later registrations (and the bases named by each class) need.
#include "extensions/nnet2/component-defs.h"
#include "extensions/nnet2/nnet2.h"

void pybind_nnet2_components(pybind11::module &m) {
  using namespace zemba::nnet2;
  DefChunkInfo(m);
  DefComponentBases(m);
  DefMaxoutComponent(m);
  DefMaxpoolingComponent(m);
  DefPnormComponent(m);
  DefFirstNonlinearComponents(m);
  DefScaleComponent(m);
  DefSoftmaxComponents(m);
  DefAffineComponents(m);
  DefRandomComponent(m);
  DefSpliceComponents(m);
  DefBlockAffineComponents(m);
  DefSumGroupComponent(m);
  DefPermuteComponent(m);
  DefDctComponent(m);
  DefFixedComponents(m);
  DefNoiseComponents(m);
  DefConvolutional1dComponent(m);
  DefParseFromString(m);
}
