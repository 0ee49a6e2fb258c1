// Phone alignment of compact lattices.
#include "lat/phone-align-lattice.h"

#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/lat/lat.h"

namespace py = pybind11;
using kaldi::CompactLattice;

void pybind_lat_phone_align_lattice(py::module &m) {
  {
    using O = kaldi::PhoneAlignLatticeOptions;
    // Registered before the function that takes it, so that the signature pybind11 generates for
    // PhoneAlignLattice shows the Python class name instead of the raw C++ type.
    zemba::OptionsBinder<O>(m, "PhoneAlignLatticeOptions")
        .init()
        .field("reorder", &O::reorder)
        .field("remove_epsilon", &O::remove_epsilon)
        .field("replace_output_symbols", &O::replace_output_symbols);
  }
  m.def(
      "PhoneAlignLattice",
      [](const CompactLattice &lat, const kaldi::TransitionInformation &tmodel,
         const kaldi::PhoneAlignLatticeOptions &opts, CompactLattice *lat_out) {
        // The caller creates the output lattice and passes it in; it is filled in place, which is
        // why None is refused for `lat_out`. An inconsistency raises nothing in this wrapper, so
        // the returned flag has to be tested before the output is relied on.
        return kaldi::PhoneAlignLattice(lat, tmodel, opts, lat_out);
      },
      py::arg("lat"), py::arg("tmodel"), py::arg("opts"),
      py::arg("lat_out").none(false),
      "Aligns the compact lattice `lat` on phone boundaries into `lat_out`: "
      "each output arc holds the transition-ids of exactly one phone (with "
      "remove_epsilon and replace_output_symbols both False an arc may hold "
      "several whole phones); arcs keep their words, or with "
      "replace_output_symbols are labelled with their phone. Returns False "
      "when an inconsistency was found (for example a wrong reorder "
      "option).");
}
