// Lattice conversion and scaling.
#include "fstext/lattice-utils.h"

#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"
#include "fstext/lattice-weight.h"

namespace py = pybind11;
using fst::StdArc;

namespace {
// Converts lattices between their plain, compact and standard-arc forms, builds the 2x2 scale
// matrices and handles the alignments stored in compact weights. Plain lattices carry a pair of
// costs per arc, and compact ones add a string of labels to that pair. The overloads of
// ConvertLattice are chosen by the arc types of the FSTs passed in. Results are written into an
// output FST from the caller, which may not be None.
typedef fst::LatticeWeightTpl<float> LW;
typedef fst::CompactLatticeWeightTpl<LW, int32> CLW;
typedef fst::ArcTpl<LW> LArc;
typedef fst::ArcTpl<CLW> CLArc;

// Binds the mapping policy of an arc mapper: its final-state action, symbol table actions and
// property mask. The call operator that maps an arc is not bound, so Python can inspect a mapper
// but not apply it to an arc through this class.
template <class Mapper>
void DefineMapper(py::module &m, const char *name) {
  py::class_<Mapper> cls(m, name);
  zemba::RefuseUnconstructed(cls);
  cls.def(py::init<>())
      .def("FinalAction", &Mapper::FinalAction)
      .def("InputSymbolsAction", &Mapper::InputSymbolsAction)
      .def("OutputSymbolsAction", &Mapper::OutputSymbolsAction)
      .def("Properties", &Mapper::Properties, py::arg("props"));
}
}  // namespace

void pybind_fstext_lattice_utils(py::module &m) {
  // With invert true, output labels become the labels of the compact arcs and input labels go into
  // the weight strings; false swaps the two roles.
  m.def(
      "ConvertLattice",
      [](const fst::ExpandedFst<LArc> &ifst, fst::MutableFst<CLArc> *ofst,
         bool invert) { fst::ConvertLattice(ifst, ofst, invert); },
      py::arg("ifst"), py::arg("ofst").none(false), py::arg("invert") = true,
      "Convert from FST with arc-type Weight, to one with arc-type "
      "CompactLatticeWeight.  Uses FactorFst to identify chains of states "
      "which can be turned into a single output arc.");
  // An arc whose string holds three labels becomes three arcs through two new states. Use the same
  // invert value in both directions to get the labels back on their original sides.
  m.def(
      "ConvertLattice",
      [](const fst::ExpandedFst<CLArc> &ifst, fst::MutableFst<LArc> *ofst,
         bool invert) { fst::ConvertLattice(ifst, ofst, invert); },
      py::arg("ifst"), py::arg("ofst").none(false), py::arg("invert") = true,
      "Convert lattice CompactLattice  format to Lattice.  This is a bit "
      "like converting from the Gallic format: the strings of the weights "
      "become chains of arcs.");
  m.def(
      "ConvertLattice",
      [](const fst::ExpandedFst<LArc> &ifst, fst::MutableFst<StdArc> *ofst) {
        // Converting into a local FST first means ofst keeps its old contents until the conversion
        // has finished; the assignment then replaces them. A weight of (1.5, 2.0) becomes the
        // single cost 3.5.
        fst::VectorFst<StdArc> tmp;
        fst::ConvertLattice(ifst, &tmp);
        *ofst = tmp;
      },
      py::arg("ifst"), py::arg("ofst").none(false),
      "Convert between CompactLattices and Lattices of different floating "
      "point types...; here from a lattice to a standard-arc FST, each "
      "lattice weight becoming the sum of its two costs.");
  // A cost of 3.5 becomes (3.5, 0), so summing the pair again gives the original cost.
  m.def(
      "ConvertFstToLattice",
      [](const fst::ExpandedFst<StdArc> &ifst, fst::MutableFst<LArc> *ofst) {
        fst::ConvertFstToLattice(ifst, ofst);
      },
      py::arg("ifst"), py::arg("ofst").none(false),
      "Converts TropicalWeight to LatticeWeight (puts all the weight on the "
      "first float in the lattice's pair).");
  m.def("DefaultLatticeScale", &fst::DefaultLatticeScale,
        "Returns a default 2x2 matrix scaling factor for LatticeWeight");
  // The graph factor sits at [0][0] and the acoustic factor at [1][1]. An acwt of 0.1 gives [[1,
  // 0], [0, 0.1]], which turns the weight (2, 30) into (2, 3).
  m.def("AcousticLatticeScale", &fst::AcousticLatticeScale, py::arg("acwt"));
  m.def("GraphLatticeScale", &fst::GraphLatticeScale, py::arg("lmwt"));
  m.def("LatticeScale", &fst::LatticeScale, py::arg("lmwt"), py::arg("acwt"));
  m.def(
      "RemoveAlignmentsFromCompactLattice",
      [](fst::MutableFst<CLArc> *fst) {
        fst::RemoveAlignmentsFromCompactLattice(fst);
      },
      py::arg("fst").none(false),
      "Removes state-level alignments (the strings that are part of the "
      "weights).");
  m.def(
      "CompactLatticeHasAlignment",
      [](const fst::ExpandedFst<CLArc> &fst) {
        return fst::CompactLatticeHasAlignment(fst);
      },
      py::arg("fst"),
      "Returns true if lattice has alignments, i.e. it has any nonempty "
      "strings inside its weights.");
  DefineMapper<fst::StdToLatticeMapper<float>>(m, "StdToLatticeMapper");
  DefineMapper<fst::LatticeToStdMapper<float>>(m, "LatticeToStdMapper");
}
