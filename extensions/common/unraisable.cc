/*
 * Hands a C++ exception to Python's unraisable hook, for callers that cannot throw.
 */
#include "extensions/common/unraisable.h"

#include <pybind11/pybind11.h>

#include "base/kaldi-error.h"

namespace py = pybind11;

namespace zemba {

void ReportUnraisable(const char *where, const std::exception &error) noexcept {
  const auto *fatal = dynamic_cast<const kaldi::KaldiFatalError *>(&error);
  const char *message = fatal != nullptr ? fatal->KaldiMessage() : error.what();
  try {
    // The lock comes before error_scope, whose destructor puts the earlier exception back and so
    // must run while the lock is still held.
    py::gil_scoped_acquire gil;
    py::error_scope keep;  // an exception on its way stays as it was
    py::object type =
        py::module_::import("_zemba").attr("util").attr("KaldiFatalError");
    PyErr_SetObject(type.ptr(), py::str(message).ptr());
    py::str context(where);
    PyErr_WriteUnraisable(context.ptr());
  } catch (...) {
    PyErr_Clear();
  }
}

}  // namespace zemba
