// KaldiFatalError: the exception class of every toolkit fatal error, and
// the translator that raises it with the toolkit's message.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "base/kaldi-error.h"
#include "extensions/util/util.h"

namespace py = pybind11;

namespace {

// The exception class, created once per process and never released.
PyObject *kaldi_fatal_error_type = nullptr;
std::once_flag kaldi_fatal_error_once;
bool kaldi_fatal_error_initialised = false;  // read and written under the GIL

void translate_kaldi_fatal_error(std::exception_ptr exception) {
  if (!exception) return;
  try {
    std::rethrow_exception(exception);
  } catch (const kaldi::KaldiFatalError &e) {
    // The message is held by the std::runtime_error base; the virtual what()
    // only names the class. It may hold bytes that are not UTF-8 (a key or a
    // file name given as bytes): they are replaced, never lost with the rest.
    const char *text = e.KaldiMessage();
    PyObject *message =
        PyUnicode_DecodeUTF8(text, std::strlen(text), "replace");
    if (message == nullptr) return;  // the decoding error stays set
    PyErr_SetObject(kaldi_fatal_error_type, message);
    Py_DECREF(message);
  }
}

// Creates the class `KaldiFatalError` (derived from `base`) in `scope` and
// returns a new reference to it.
py::object make_kaldi_fatal_error_type(py::module &scope, py::handle base) {
  std::string full_name =
      scope.attr("__name__").cast<std::string>() + ".KaldiFatalError";
  PyObject *type =
      PyErr_NewException(full_name.c_str(), base.ptr(), /*dict=*/nullptr);
  if (type == nullptr) throw py::error_already_set();
  py::object cls = py::reinterpret_steal<py::object>(type);
  if (py::hasattr(scope, "__dict__") &&
      scope.attr("__dict__").contains("KaldiFatalError")) {
    throw std::runtime_error(
        "Error during initialization: multiple incompatible definitions with "
        "name \"KaldiFatalError\"");
  }
  scope.attr("KaldiFatalError") = cls;
  return cls;
}

}  // namespace

void pybind_util_kaldi_fatal_error(py::module &m) {
  if (!kaldi_fatal_error_initialised) {
    // Once flag first, interpreter lock second: a thread waiting here never
    // holds the lock.
    py::gil_scoped_release release;
    std::call_once(kaldi_fatal_error_once, [&m]() {
      py::gil_scoped_acquire acquire;
      py::object cls = make_kaldi_fatal_error_type(m, PyExc_RuntimeError);
      kaldi_fatal_error_type = cls.release().ptr();
      kaldi_fatal_error_initialised = true;
    });
  }
  py::register_exception_translator(&translate_kaldi_fatal_error);
}
