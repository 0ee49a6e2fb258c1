// ConstFst over the standard arc and its iterators.
#include <fst/arc.h>

#include "extensions/common/fst.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;

void pybind_fstext_const_fst(py::module &m) {
  using F = fst::ConstFst<fst::StdArc>;
  zemba::pybind_const_fst<fst::StdArc>(m, "ConstFst", "");
  zemba::pybind_state_iterator<F>(m, "ConstFstStateIterator", "");
  zemba::pybind_arc_iterator<F>(m, "ConstFstArcIterator", "");
}
