// Ilabel info, context composition, the subsequential loop and the
// on-demand inverse context FST.
#include "fstext/context-fst.h"

#include <fst/arc.h>
#include <fst/mutable-fst.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "extensions/common/tropical-weight.h"
#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;

namespace {
typedef std::vector<std::vector<int32>> ILabelInfo;
}  // namespace

void pybind_fstext_context_fst(py::module &m) {
  m.def("WriteILabelInfo", &fst::WriteILabelInfo, py::arg("os"),
        py::arg("binary"), py::arg("ilabel_info"),
        "Utility function for writing ilabel-info vectors to disk.");
  // The toolkit fills a vector through a pointer; the lambda owns that vector and returns it, so
  // Python gets a new list instead of passing one in to be filled.
  m.def(
      "ReadILabelInfo",
      [](std::istream &is, bool binary) {
        ILabelInfo info;
        fst::ReadILabelInfo(is, binary, &info);
        return info;
      },
      py::arg("is"), py::arg("binary"),
      "Utility function for reading ilabel-info vectors from disk.");
  m.def(
      "CreateILabelInfoSymbolTable",
      [](const ILabelInfo &ilabel_info, const fst::SymbolTable &phones_symtab,
         const std::string &separator, const std::string &disambig_prefix) {
        // The toolkit returns a newly allocated table that the caller must delete; the shared_ptr
        // takes over that duty and Python shares the ownership.
        return std::shared_ptr<fst::SymbolTable>(
            fst::CreateILabelInfoSymbolTable(ilabel_info, phones_symtab,
                                             separator, disambig_prefix));
      },
      py::arg("ilabel_info"), py::arg("phones_symtab"), py::arg("separator"),
      py::arg("disambig_prefix"),
      "The following function is mainly of use for printing and debugging.");
  // Results leave by two routes: ofst is filled in place, while the ilabel info, an output pointer
  // in the toolkit, becomes the return value. Keep both, as the input labels of ofst are indexes
  // into that list.
  m.def(
      "ComposeContext",
      [](const std::vector<int32> &disambig_syms, int32 context_width,
         int32 central_position, fst::VectorFst<StdArc> *ifst,
         fst::VectorFst<StdArc> *ofst, bool project_ifst) {
        ILabelInfo ilabels;
        // The context is left-only when central_position is context_width - 1. Width 2 with
        // position 1 thus adds no loop to ifst, while width 3 with position 1 has one phone of
        // right context and does.
        fst::ComposeContext(disambig_syms, context_width, central_position,
                            ifst, ofst, &ilabels, project_ifst);
        return ilabels;
      },
      py::arg("disambig_syms"), py::arg("context_width"),
      py::arg("central_position"), py::arg("ifst").none(false),
      py::arg("ofst").none(false), py::arg("project_ifst") = false,
      "Used in the command-line tool fstcomposecontext. Composes the context "
      "FST of width context_width (central_position the phone in context) on "
      "the left of ifst into ofst and returns the ilabel info of ofst. The "
      "phones are the input labels of ifst that are not in disambig_syms; "
      "ifst gets the subsequential loop unless the context is left-only (and "
      "is projected on its input if project_ifst), so it is changed.");
  // The lambda fixes the arc type of the template. The FST is changed in place, and none(false) is
  // needed because pybind11 would otherwise turn None into a null pointer.
  m.def(
      "AddSubsequentialLoop",
      [](StdArc::Label subseq_symbol, fst::MutableFst<StdArc> *fst) {
        fst::AddSubsequentialLoop(subseq_symbol, fst);
      },
      py::arg("subseq_symbol"), py::arg("fst").none(false),
      "Modifies an FST so that it transuces the same paths, but the input "
      "side of the paths can all have the subsequential symbol at the end, "
      "any number of times: each final state gets an arc to a new final "
      "state that loops on the symbol. The old final weights stay.");

  typedef fst::InverseContextFst T;
  // pybind11 requires a base class to be registered first, so pybind_fstext_deterministic_fst has
  // to run before this function.
  zemba::BoundClass<T, fst::DeterministicOnDemandFst<StdArc>> cls(
      m, "InverseContextFst");
  // The Python lists become temporary vectors, so later changes to them do not reach the FST and
  // no keep_alive is needed.
  cls.def(py::init<StdArc::Label, const std::vector<int32> &,
                   const std::vector<int32> &, int32, int32>(),
          py::arg("subsequential_symbol"), py::arg("phones"),
          py::arg("disambig_syms"), py::arg("context_width"),
          py::arg("central_position"))
      .def("Start", &T::Start)
      .def("Final", &T::Final, py::arg("s"))
      .def(
          "GetArc",
          [](T &f, StdArc::StateId s, StdArc::Label ilabel, StdArc *arc) {
            // The arc found is written into the caller's arc object, and the result tells whether
            // there was one. After False the contents of arc must not be used.
            return f.GetArc(s, ilabel, arc);
          },
          py::arg("s"), py::arg("ilabel"), py::arg("arc").none(false))
      .def("IlabelInfo", [](const T &f) { return f.IlabelInfo(); })
      .def("SwapIlabelInfo", [](T &f, ILabelInfo vec) {
        // vec is a copy of the Python list. The swap puts it into the FST and leaves the previous
        // info in vec, which is returned: with A inside and B passed, the FST holds B and the
        // caller gets A.
        f.SwapIlabelInfo(&vec);
        return vec;
      });
}
