// Reading and writing standard-arc FSTs through the toolkit's I/O, and the
// table holder of vector FSTs.
#include "fstext/kaldi-fst-io.h"

#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;
// Moves standard-arc FSTs between Python and files or streams, and converts general FSTs to
// mutable vector form. Readers that allocate return a unique_ptr, so Python owns the result, while
// the other readers fill an FST the caller already has. Those output arguments refuse None, so the
// C++ code is not handed a null pointer. The holder class exposes the read and write steps that
// table I/O uses for vector FSTs.
typedef fst::VectorFst<StdArc> VectorFst;

void pybind_fstext_kaldi_fst_io(py::module &m) {
  // ReadFstKaldi has three overloads, told apart by their arguments: a filename alone, a filename
  // with an FST to fill, or a stream with a binary flag and an FST.
  m.def(
      "ReadFstKaldi",
      [](const std::string &rxfilename) {
        return std::unique_ptr<VectorFst>(fst::ReadFstKaldi(rxfilename));
      },
      py::arg("rxfilename"),
      "Read a binary FST using Kaldi I/O mechanisms (pipes, etc.) On error, "
      "throws using KALDI_ERR.");
  m.def(
      "ReadFstKaldiGeneric",
      [](const std::string &rxfilename, bool throw_on_err) {
        // pybind11 looks up the dynamic type behind the base pointer, so Python receives the
        // registered concrete class. A null pointer arrives as None.
        return std::unique_ptr<fst::Fst<StdArc>>(
            fst::ReadFstKaldiGeneric(rxfilename, throw_on_err));
      },
      py::arg("rxfilename"), py::arg("throw_on_err") = true,
      "Read a binary FST using Kaldi I/O mechanisms (pipes, etc.) If it "
      "can't read the FST, it raises when throw_on_err is true and returns "
      "None otherwise. The result is a VectorFst or a ConstFst, as the file "
      "holds.");
  // The argument is taken as a py::object so that the very same Python object can be handed back.
  m.def(
      "CastOrConvertToVectorFst",
      [](py::object obj) -> py::object {
        // None would cast to a null pointer without an error, and the copy further down would then
        // dereference it.
        if (obj.is_none())
          throw py::type_error("CastOrConvertToVectorFst: fst is None");
        fst::Fst<StdArc> *f;
        try {
          f = obj.cast<fst::Fst<StdArc> *>();
        } catch (const py::cast_error &) {
          throw py::type_error(
              "CastOrConvertToVectorFst: fst is not a standard-arc FST");
        }
        // A VectorFst comes back as itself, so later edits show through both names. Another kind,
        // such as a ConstFst, is copied into a new, independent VectorFst.
        if (dynamic_cast<VectorFst *>(f) != nullptr) return obj;
        return py::cast(std::unique_ptr<VectorFst>(new VectorFst(*f)));
      },
      py::arg("fst"),
      "This function attempts to dynamic_cast the pointer 'fst' to a "
      "VectorFst; it returns fst itself if it is one, else a new VectorFst "
      "copy (fst stays valid).");
  m.def(
      "ReadFstKaldi",
      [](const std::string &rxfilename, VectorFst *ofst) {
        fst::ReadFstKaldi(rxfilename, ofst);
      },
      py::arg("rxfilename"), py::arg("ofst").none(false),
      "Version of ReadFstKaldi() that writes to a pointer.");
  m.def(
      "WriteFstKaldi",
      [](const VectorFst &fst, const std::string &wxfilename) {
        fst::WriteFstKaldi(fst, wxfilename);
      },
      py::arg("fst"), py::arg("wxfilename"),
      "Write an FST using Kaldi I/O mechanisms (pipes, etc.) On error, "
      "throws using KALDI_ERR.");
  m.def(
      "WriteFstKaldi",
      [](std::ostream &os, bool binary, const VectorFst &fst) {
        fst::WriteFstKaldi(os, binary, fst);
      },
      py::arg("os"), py::arg("binary"), py::arg("fst"),
      "This is a more general Kaldi-type-IO mechanism of writing FSTs to "
      "streams, supporting binary or text-mode writing.");
  m.def(
      "ReadFstKaldi",
      [](std::istream &is, bool binary, VectorFst *fst) {
        fst::ReadFstKaldi(is, binary, fst);
      },
      py::arg("is"), py::arg("binary"), py::arg("fst").none(false),
      "A generic Kaldi-type-IO mechanism of reading FSTs from streams, "
      "supporting binary or text-mode reading/writing.");
  m.def(
      "ReadAndPrepareLmFst",
      [](const std::string &rxfilename) {
        return std::unique_ptr<VectorFst>(fst::ReadAndPrepareLmFst(rxfilename));
      },
      py::arg("rxfilename"),
      "Read an FST file for LM (G.fst) and make it an acceptor, and make "
      "sure it is sorted on labels");

  typedef fst::VectorFstTplHolder<StdArc> Holder;
  py::class_<Holder> holder(m, "VectorFstHolder");
  zemba::RefuseUnconstructed(holder);
  // Write and Read release the interpreter lock only around the C++ call, after the arguments have
  // been converted, so other Python threads can run during the I/O.
  holder.def(py::init<>())
      .def_static("Write", &Holder::Write, py::arg("os"), py::arg("binary"),
                  py::arg("t"), py::call_guard<py::gil_scoped_release>())
      .def("Copy", &Holder::Copy)
      .def("Read", &Holder::Read, py::arg("is"), "Reads into the holder.",
           py::call_guard<py::gil_scoped_release>());
}
