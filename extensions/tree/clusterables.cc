// ScalarClusterable, GaussClusterable and VectorClusterable.
#include <pybind11/pybind11.h>

#include <memory>
#include <sstream>
#include <string>

#include "extensions/common/pickle.h"
#include "extensions/common/unconstructed.h"
#include "extensions/tree/tree.h"
#include "tree/clusterable-classes.h"

namespace py = pybind11;
using kaldi::Clusterable;

// Clusterable must be registered before this runs: both py::type::of and a class_ naming it as
// base throw for an unknown type. No constructor is defined here for the three classes.
void pybind_tree_clusterables(py::module &m) {
  // The base's own methods are called with the base's type: an instance
  // whose __init__ never ran must be refused there too.
  zemba::RefuseUnconstructed(py::type::of<Clusterable>());
  py::class_<kaldi::ScalarClusterable, Clusterable> scalar(m,
                                                           "ScalarClusterable");
  zemba::RefuseUnconstructed(scalar);
  py::class_<kaldi::GaussClusterable, Clusterable> gauss(m, "GaussClusterable");
  zemba::RefuseUnconstructed(gauss);
  gauss.def(py::pickle(
      [](const kaldi::GaussClusterable &self) {
        return zemba::BinaryState(self);
      },
      [](const py::tuple &state) {
        // Checked before state[0] is touched, so a tuple of another size is refused first.
        zemba::CheckStateSize(state, 1);
        std::string bytes = state[0].cast<std::string>();
        std::istringstream is(bytes);
        // ReadNew is a virtual member that creates an object of its own class, so an empty
        // instance is needed just to call it. That also makes the static_cast below valid, and
        // read owns the object until release hands it on.
        kaldi::GaussClusterable prototype;
        std::unique_ptr<Clusterable> read(prototype.ReadNew(is, true));
        return std::unique_ptr<kaldi::GaussClusterable>(
            static_cast<kaldi::GaussClusterable *>(read.release()));
      }));
  py::class_<kaldi::VectorClusterable, Clusterable> vector(m,
                                                           "VectorClusterable");
  zemba::RefuseUnconstructed(vector);
}
