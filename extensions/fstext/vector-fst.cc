// The standard-arc bases, VectorFst and its iterators.
#include <fst/arc.h>

#include "extensions/common/fst.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;

void pybind_fstext_vector_fst(py::module &m) {
  using Arc = fst::StdArc;
  using F = fst::VectorFst<Arc>;
  // The order goes from the general interfaces to the concrete class, since pybind11 needs a base
  // registered before any class that names it.
  zemba::pybind_fst<Arc>(m, "VectorFstBase", "");
  zemba::pybind_expanded_fst<Arc>(m, "VectorFstExpandedBase", "");
  zemba::pybind_mutable_fst<Arc>(m, "VectorMutableFstBase", "");
  zemba::pybind_vector_fst<Arc>(m, "VectorFst", "");
  // The iterators are instantiated for the concrete F, not for the general fst::Fst<Arc>.
  zemba::pybind_state_iterator<F>(m, "VectorFstStateIterator", "");
  zemba::pybind_arc_iterator<F>(m, "VectorFstArcIterator", "");
  zemba::pybind_mutable_arc_iterator<F>(m, "VectorFstMutableArcIterator", "");
}
