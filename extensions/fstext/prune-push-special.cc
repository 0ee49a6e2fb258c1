// PruneSpecial and PushSpecial.
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include "extensions/common/tropical-weight.h"
#include "extensions/fstext/fstext.h"
#include "fstext/prune-special.h"
#include "fstext/push-special.h"

namespace py = pybind11;
using fst::StdArc;

// Binds beam pruning that avoids expanding the whole input, and weight pushing that evens out the
// total leaving each state. Pruning reads one FST and writes another, whereas pushing alters its
// argument in place. With a best path cost of 10 and a beam of 5, paths costing more than 15 fall
// outside the beam. The default delta of the pushing step is 1/1024.
void pybind_fstext_prune_push_special(py::module &m) {
  m.def("PruneSpecial", &fst::PruneSpecial<StdArc>, py::arg("ifst"),
        py::arg("ofst").none(false), py::arg("beam"), py::arg("max_states") = 0,
        "The function PruneSpecial is like the standard OpenFst function "
        "Prune, except it does not expand the entire ifst. It prunes to beam "
        "(a float cost) unless beam is 0.0, and to at most max_states states "
        "when max_states is positive; one of the two must be given.");
  m.def("PushSpecial", &fst::PushSpecial, py::arg("fst").none(false),
        py::arg("delta") = 0.0009765625f,
        "This function does weight-pushing, in the log semiring, but in a "
        "special way, such that any stochasticity is preserved and every "
        "state sums to the same value. An FST without a start state is left "
        "unchanged; one with states that cannot reach a final state is "
        "refused unchanged.");
}
