// ConstArpaLm, BuildConstArpaLm, and ReadKaldiObject for constant ARPA
// models in util.
#include "lm/const-arpa-lm.h"

#include <pybind11/stl.h>

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "extensions/common/submodule.h"
#include "extensions/common/tropical-weight.h"
#include "extensions/common/unconstructed.h"
#include "extensions/lm/lm.h"
#include "util/kaldi-io.h"

namespace py = pybind11;
using kaldi::ArpaParseOptions;
using kaldi::ConstArpaLm;
using kaldi::ConstArpaLmDeterministicFst;

// Binds the compact n-gram model, its on-demand FST view and the routine that builds its file
// format. The usual path is BuildConstArpaLm to write the file, ReadKaldiObject to load it into an
// empty ConstArpaLm, then direct queries or a ConstArpaLmDeterministicFst made over the model.
// That FST refers to the model instead of owning it, so keep_alive ties the model's lifetime to
// it. GetArc writes its result into the arc the caller passes.
void pybind_lm_const_arpa_lm(py::module &m) {
  // The reading and writing calls release the interpreter lock because they can run long on big
  // models; the short queries keep it. For `hist` [5, 7] and `word` 9, GetNgramLogprob scores 9
  // after 5 then 7.
  zemba::BoundClass<ConstArpaLm>(m, "ConstArpaLm")
      .def(py::init<>())
      .def("Read", &ConstArpaLm::Read,
           "Reads a constant ARPA model (binary only) into this empty model.",
           py::arg("is"), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &ConstArpaLm::Write,
           "Writes the model in the constant ARPA format (binary only).",
           py::arg("os"), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("WriteArpa", &ConstArpaLm::WriteArpa,
           "Writes the model as an ARPA-format text with integer words; "
           "useful in testing.",
           py::arg("os"), py::call_guard<py::gil_scoped_release>())
      .def("GetNgramLogprob", &ConstArpaLm::GetNgramLogprob,
           "Log-probability of word after the history hist (oldest word "
           "first), backing off as needed; words the model does not know are "
           "first mapped to the unknown-word symbol if it has one.",
           py::arg("word"), py::arg("hist"))
      .def("HistoryStateExists", &ConstArpaLm::HistoryStateExists,
           "True if the word sequence hist has successors, i.e. is a state of "
           "the model's FST form.",
           py::arg("hist"))
      .def("BosSymbol", &ConstArpaLm::BosSymbol)
      .def("EosSymbol", &ConstArpaLm::EosSymbol)
      .def("UnkSymbol", &ConstArpaLm::UnkSymbol)
      .def("NgramOrder", &ConstArpaLm::NgramOrder)
      .def("Initialized", &ConstArpaLm::Initialized);

  // Called through its Python base, DeterministicOnDemandFst of fstext.
  zemba::BoundClass<ConstArpaLmDeterministicFst,
                    fst::DeterministicOnDemandFst<fst::StdArc>>(
      m, "ConstArpaLmDeterministicFst")
      .def(py::init<const ConstArpaLm &>(), py::arg("lm"),
           py::keep_alive<1, 2>())
      .def("Start", &ConstArpaLmDeterministicFst::Start)
      .def("Final", &ConstArpaLmDeterministicFst::Final, py::arg("s"))
      .def("GetArc", &ConstArpaLmDeterministicFst::GetArc, py::arg("s"),
           py::arg("ilabel"), py::arg("oarc").none(false));

  // Works from file to file: no ConstArpaLm is returned, so the result has to be read back before
  // it can be queried. Unlike Read and Write above, this call keeps the interpreter lock.
  m.def("BuildConstArpaLm", &kaldi::BuildConstArpaLm,
        "Reads an ARPA language model whose words are integer ids and writes "
        "it in the constant ARPA format.",
        py::arg("options"), py::arg("arpa_rxfilename"),
        py::arg("const_arpa_wxfilename"));

  // The last of ReadKaldiObject's overloads in util.
  zemba::SiblingModule(m, "util").def(
      "ReadKaldiObject",
      [](const std::string &filename, ConstArpaLm &c) {
        // Fills the caller's model in place, taking text or binary mode from the file's header.
        // Since def chains onto a function of the same name, this adds an overload to `util` and
        // the type of `c` selects it.
        kaldi::ReadKaldiObject(filename, &c);
      },
      py::arg("filename"), py::arg("c").none(false),
      py::call_guard<py::gil_scoped_release>());
}
