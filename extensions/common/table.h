// The table binding family: one Python class per table kind (writer,
// sequential reader, random-access reader) and holder, each wrapping the
// toolkit's table object itself, so that bindings of other submodules can
// take the table by reference or pointer.
//
// Each submodule registers the tables of its own value types:
//   pybind_table_writer<kaldi::PosteriorHolder>(m, "PosteriorWriter", "");
// Values cross as their pybind11 conversions: Python ints and lists for the
// integer holders (pybind11/stl.h, included here), and objects of the
// registered class for class values. Value() always gives an independent
// copy, made after the interpreter lock is taken back; Write() passes a
// class value by reference (a list value is copied before the lock is
// released).
#ifndef ZEMBA_EXTENSIONS_COMMON_TABLE_H_
#define ZEMBA_EXTENSIONS_COMMON_TABLE_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "util/kaldi-table.h"

namespace zemba_table_docs {
constexpr const char *kInitOpen =
    "This constructor equivalent to default constructor + 'open', but throws "
    "on error.";
}  // namespace zemba_table_docs

// A class over kaldi::TableWriter<Holder>.
template <class Holder>
pybind11::class_<kaldi::TableWriter<Holder> > pybind_table_writer(
    pybind11::module &m, const std::string &class_name,
    const std::string &class_doc = "") {
  namespace py = pybind11;
  using PyClass = kaldi::TableWriter<Holder>;
  py::class_<PyClass> writer(m, class_name.c_str(), class_doc.c_str());
  writer.def(py::init<>())
      .def(py::init<const std::string &>(), zemba_table_docs::kInitOpen,
           py::arg("wspecifier"))
      .def("Open", &PyClass::Open,
           "Opens the table.  See docs for wspecifier above. If it returns "
           "true, it is open.",
           py::arg("wspecifier"))
      .def("IsOpen", &PyClass::IsOpen, "Returns true if open for writing.")
      .def("Write", &PyClass::Write,
           "Write the object. Throws KaldiFatalError on error via the "
           "KALDI_ERR macro.",
           py::arg("key"), py::arg("value").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("Flush", &PyClass::Flush,
           "Flush will flush any archive; it does not return error status or "
           "throw, any errors will be reported on the next Write or Close. "
           "Useful if we may be writing to a command in a pipe and want to "
           "ensure good CPU utilization.")
      .def("Close", &PyClass::Close,
           "Close() is not necessary to call, as the destructor closes it; "
           "it's mainly useful if you want to handle error states because the "
           "destructor will throw on error if you do not call Close().");
  return writer;
}

// A class over kaldi::SequentialTableReader<Holder>.
template <class Holder>
pybind11::class_<kaldi::SequentialTableReader<Holder> >
pybind_sequential_table_reader(pybind11::module &m,
                               const std::string &class_name,
                               const std::string &class_doc = "") {
  namespace py = pybind11;
  using PyClass = kaldi::SequentialTableReader<Holder>;
  py::class_<PyClass> reader(m, class_name.c_str(), class_doc.c_str());
  reader.def(py::init<>())
      .def(py::init<const std::string &>(), zemba_table_docs::kInitOpen,
           py::arg("rspecifier"))
      .def("Open", &PyClass::Open,
           "Opens the table.  Returns exit status; but does throw if "
           "previously open stream was in error state.  You can call Close "
           "to prevent this; anyway, calling Open more than once is not "
           "usually needed.",
           py::arg("rspecifier"))
      .def("Done", &PyClass::Done,
           "Returns true if we're done.  It will also return true if there's "
           "some kind of error and we can't read any more; in this case, you "
           "can detect the error by calling Close and checking the return "
           "status; otherwise the destructor will throw.")
      .def("Key", &PyClass::Key,
           "Only valid to call Key() if Done() returned false.",
           py::call_guard<py::gil_scoped_release>())
      .def("FreeCurrent", &PyClass::FreeCurrent,
           "FreeCurrent() is provided as an optimization to save memory, for "
           "large objects.  It instructs the class to deallocate the current "
           "value. The reference Value() will be invalidated by this.")
      .def("Value", &PyClass::Value,
           "Return reference to the current value.  It's only valid to call "
           "this if Done() returned false.  The reference is valid till next "
           "call to this object.  It will throw if you are reading an scp "
           "file, did not specify the 'permissive' (p) option and the file "
           "cannot be read.  [The permissive option makes it behave as if "
           "that key does not even exist, if the corresponding file cannot "
           "be read.]  You probably wouldn't want to catch this exception; "
           "the user can just specify the p option in the rspecifier. We "
           "make this non-const to enable things like shallow swap on the "
           "held object in situations where this would avoid making a "
           "redundant copy.",
           py::return_value_policy::copy,
           py::call_guard<py::gil_scoped_release>())
      .def("Next", &PyClass::Next,
           "Next goes to the next key.  It will not throw; any error will "
           "result in Done() returning true, and then the destructor will "
           "throw unless you call Close().",
           py::call_guard<py::gil_scoped_release>())
      .def("IsOpen", &PyClass::IsOpen,
           "Returns true if table is open for reading (does not imply stream "
           "is in good state).")
      .def("Close", &PyClass::Close,
           "Close() will return false (failure) if Done() became true because "
           "of an error/ condition rather than because we are really done "
           "[e.g. because of an error or early termination in the archive]. "
           "If there is an error and you don't call Close(), the destructor "
           "will fail. Close()");
  return reader;
}

// A class over kaldi::RandomAccessTableReader<Holder>.
template <class Holder>
pybind11::class_<kaldi::RandomAccessTableReader<Holder> >
pybind_random_access_table_reader(pybind11::module &m,
                                  const std::string &class_name,
                                  const std::string &class_doc = "") {
  namespace py = pybind11;
  using PyClass = kaldi::RandomAccessTableReader<Holder>;
  py::class_<PyClass> reader(m, class_name.c_str(), class_doc.c_str());
  reader.def(py::init<>())
      .def(py::init<const std::string &>(), zemba_table_docs::kInitOpen,
           py::arg("rspecifier"))
      .def("Open", &PyClass::Open, "Opens the table.", py::arg("rspecifier"))
      .def("IsOpen", &PyClass::IsOpen, "Returns true if table is open")
      .def("Close", &PyClass::Close,
           "Close() will close the table [throws if it was not open], and "
           "returns true on success (false if we were reading an archive and "
           "we discovered an error in the archive).")
      .def("HasKey", &PyClass::HasKey,
           "Says if it has this key. If you are using the 'permissive' (p) "
           "read option, it will return false for keys whose corresponding "
           "entry in the scp file cannot be read.",
           py::arg("key"), py::call_guard<py::gil_scoped_release>())
      .def("Value", &PyClass::Value,
           "Value() may throw if you are reading an scp file, you do not have "
           "the ' permissive'  (p) option, and an entry in the scp file "
           "cannot be read. Typically you won't want to catch this error.",
           py::return_value_policy::copy,
           py::call_guard<py::gil_scoped_release>());
  return reader;
}

#endif  // ZEMBA_EXTENSIONS_COMMON_TABLE_H_
