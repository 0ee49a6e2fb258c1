// Supervision, registered into the module it is given (the root module).
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain-supervision.h"
#include "extensions/chain/chain.h"
#include "extensions/common/parts.h"
#include "extensions/common/unconstructed.h"

namespace py = pybind11;

namespace {

using kaldi::chain::Supervision;
using Fsts = std::vector<fst::StdVectorFst>;

// Replaces s.e2e_fsts by `fsts`; handles to the old elements keep them.
void ReplaceE2eFsts(Supervision &s, Fsts &&fsts) {
  // Moving a vector hands over its buffer, so the old elements keep their addresses and handles to
  // them stay valid. They must be moved out before the assignment, which would otherwise destroy
  // them.
  auto old = std::make_unique<Fsts>(std::move(s.e2e_fsts));
  s.e2e_fsts = std::move(fsts);
  // The address of the member list is the key here, as it is in MakePart and HasParts, so the old
  // elements are matched with the handles made from this list.
  zemba::KeepOldParts(&s.e2e_fsts, std::move(old));
}

}  // namespace

void pybind_chain_supervision(py::module &m) {
  zemba::BoundClass<Supervision> sup(
      m, "Supervision",
      "struct Supervision is the fully-processed supervision information for "
      "a whole utterance or (after splitting) part of an utterance.  It "
      "contains the time limits on phones encoded into the FST.");
  // The three list or FST properties behave differently. `fst` is returned by reference and keeps
  // its owner alive; setting it assigns into the same member, so an earlier handle shows the new
  // FST. `e2e_fsts` gives handles to the elements, and setting it leaves old handles on the old
  // elements. `alignment_pdfs` is copied both ways, so a change to the returned list has no effect
  // until the list is assigned back.
  sup.def(py::init<>())
      .def(py::init<const Supervision &>(), py::arg("other"))
      .def_readwrite("weight", &Supervision::weight,
                     "The weight of this example (will usually be 1.0).")
      .def_readwrite(
          "num_sequences", &Supervision::num_sequences,
          "num_sequences will be 1 if you create a Supervision object from a "
          "single lattice or alignment, but if you combine multiple "
          "Supevision objects the 'num_sequences' is the number of objects "
          "that were combined (the FSTs get appended).")
      .def_readwrite(
          "frames_per_sequence", &Supervision::frames_per_sequence,
          "the number of frames in each sequence of appended objects.  "
          "num_frames * num_sequences must equal the path length of any path "
          "in the FST. Technically this information is redundant with the "
          "FST, but it's convenient to have it separately.")
      .def_readwrite(
          "label_dim", &Supervision::label_dim,
          "the maximum possible value of the labels in 'fst' (which go from 1 "
          "to label_dim).  It is the number of pdfs for FSTs over pdf-ids + "
          "1, or the number of transition-ids otherwise.")
      .def_property(
          "fst",
          py::cpp_function(
              [](Supervision &self) -> fst::StdVectorFst & { return self.fst; },
              py::return_value_policy::reference_internal),
          [](Supervision &self, const fst::StdVectorFst &f) { self.fst = f; },
          "This is an epsilon-free unweighted acceptor that is sorted in "
          "increasing order of frame index: its states follow time, and each "
          "path has num_sequences * frames_per_sequence arcs labelled with "
          "pdf-id + 1 (or transition-ids).")
      .def_property(
          "e2e_fsts",
          [](py::object self) {
            // `self` arrives as a Python object because MakePart needs the owner as well as the
            // element. The Python list is new on each read: appending to it does not lengthen
            // e2e_fsts.
            Supervision &s = self.cast<Supervision &>();
            py::list ans;
            for (fst::StdVectorFst &f : s.e2e_fsts)
              ans.append(zemba::MakePart(&f, self, &s.e2e_fsts));
            return ans;
          },
          [](Supervision &self, Fsts fsts) {
            // `fsts` was already converted into a vector of its own, so assigning a list built
            // from this object's own elements works.
            ReplaceE2eFsts(self, std::move(fsts));
          },
          "'e2e_fsts' may be set as an alternative to 'fst'.  For end-to-end "
          "training it holds one FST per sequence, not yet expanded over the "
          "frames.")
      .def_property(
          "alignment_pdfs",
          [](const Supervision &self) { return self.alignment_pdfs; },
          [](Supervision &self, std::vector<int32_t> pdfs) {
            self.alignment_pdfs = std::move(pdfs);
          },
          "This member is only set to a nonempty value if we are creating "
          "'unconstrained' egs: it then holds the pdf of each frame of the "
          "alignment.")
      .def(
          "Swap",
          [](Supervision &self, Supervision &other) {
            // Handles to elements of either list keep the elements they
            // showed; the lists change hands as copies.
            if (&self == &other) return;
            // Swapping vectors exchanges their buffers, so a handle taken from one supervision
            // would end up pointing into the other's list. Without handles the plain swap does,
            // and needs no copies.
            bool parts = zemba::HasParts(&self.e2e_fsts) ||
                         zemba::HasParts(&other.e2e_fsts);
            if (!parts) {
              self.Swap(&other);
              return;
            }
            // Take self with list A and other with list B. The copies are A' and B'; Swap
            // exchanges everything, and the second swap brings A and B back to their owners. The
            // replacements then give self B' and other A', while existing handles still show A and
            // B. The copies have to be made before the lists are moved away.
            Fsts mine(self.e2e_fsts), theirs(other.e2e_fsts);
            self.Swap(&other);
            std::swap(self.e2e_fsts, other.e2e_fsts);  // back to the owners
            ReplaceE2eFsts(self, std::move(theirs));
            ReplaceE2eFsts(other, std::move(mine));
          },
          py::arg("other").none(false), py::pos_only())
      .def("__str__", [](const Supervision &self) {
        // Shows the scalar fields alone; the FSTs and the alignment are left out.
        std::ostringstream os;
        os << "weight: " << static_cast<double>(self.weight) << "\n"
           << "num_sequences: " << self.num_sequences << "\n"
           << "frames_per_sequence: " << self.frames_per_sequence << "\n"
           << "label_dim: " << self.label_dim << "\n";
        return os.str();
      });
}
