// The module entry point and the root module body.
#include <pybind11/pybind11.h>

#include "base/kaldi-error.h"
#include "extensions/chain/chain.h"
#include "extensions/cudamatrix/cudamatrix.h"
#include "extensions/decoder/decoder.h"
#include "extensions/feat/feat.h"
#include "extensions/fstext/fstext.h"
#include "extensions/gmm/gmm.h"
#include "extensions/hmm/hmm.h"
#include "extensions/itf/itf.h"
#include "extensions/ivector/ivector.h"
#include "extensions/kws/kws.h"
#include "extensions/lat/lat.h"
#include "extensions/lm/lm.h"
#include "extensions/matrix/matrix.h"
#include "extensions/nnet/nnet.h"
#include "extensions/nnet2/nnet2.h"
#include "extensions/nnet3/nnet3.h"
#include "extensions/online/online.h"
#include "extensions/online2/online2.h"
#include "extensions/transform/transform.h"
#include "extensions/tree/tree.h"
#include "extensions/util/util.h"
#include "extensions/version-check.h"

namespace py = pybind11;

namespace {

// Every toolkit message (information, verbose, warning, error text) is
// dropped; fatal errors still raise and carry their text to Python.
void discard_log_message(const kaldi::LogMessageEnvelope &, const char *) {}

struct SilenceKaldiLogging {
  SilenceKaldiLogging() { kaldi::SetLogHandler(&discard_log_message); }
};
// The constructor runs while the library is being loaded, before PyInit__zemba is called, so
// messages logged during registration are dropped too.
const SilenceKaldiLogging silence_kaldi_logging;

// Two levels are needed because # does not expand its argument: the outer macro first turns
// PY_MAJOR_VERSION into its number. For Python 3.11 the pieces "3" "." "11" join into "3.11"; with
// one level the macro's name would be quoted instead.
#define ZEMBA_STRINGIFY_(x) #x
#define ZEMBA_STRINGIFY(x) ZEMBA_STRINGIFY_(x)
const char kCompiledPythonVersion[] =
    ZEMBA_STRINGIFY(PY_MAJOR_VERSION) "." ZEMBA_STRINGIFY(PY_MINOR_VERSION);

// Has static storage because the module object keeps a pointer to its definition, which must
// therefore outlive PyInit__zemba.
PyModuleDef zemba_module_def;

// The submodules in their creation order, each with its docstring and the
// routine that fills it.
struct Submodule {
  const char *name;
  const char *doc;
  void (*init)(py::module &m);
  // Registrations into the root module right after the submodule's, or null.
  void (*init_root)(py::module &root) = nullptr;
};

// Filled from top to bottom by init_root_module. Entries with three initialisers get a null
// init_root from the member's default; only `chain` supplies one.
const Submodule kSubmodules[] = {
    {"itf", "itf pybind for Kaldi", &init_itf},
    {"util", "util pybind for Kaldi", &init_util},
    {"matrix", "matrix pybind for Kaldi", &init_matrix},
    {"cudamatrix", "cudamatrix pybind for Kaldi", &init_cudamatrix},
    {"fstext", "fstext pybind for Kaldi", &init_fstext},
    {"tree", "tree pybind for Kaldi", &init_tree},
    {"feat", "feat pybind for Kaldi", &init_feat},
    {"hmm", "hmm pybind for Kaldi", &init_hmm},
    {"gmm", "gmm pybind for Kaldi", &init_gmm},
    {"lat", "lat pybind for Kaldi", &init_lat},
    {"transform", "transform pybind for Kaldi", &init_transform},
    {"decoder", "pybind for decoder", &init_decoder},
    {"chain", "chain pybind for Kaldi", &init_chain, &init_chain_root},
    {"ivector", "ivector pybind for Kaldi", &init_ivector},
    {"kws", "kws pybind for Kaldi", &init_kws},
    {"lm", "lm pybind for Kaldi", &init_lm},
    {"online", "online pybind for Kaldi", &init_online},
    {"online2", "online2 pybind for Kaldi", &init_online2},
    {"nnet", "nnet pybind for Kaldi", &init_nnet},
    {"nnet2", "nnet2 pybind for Kaldi", &init_nnet2},
    {"nnet3", "nnet3 pybind for Kaldi", &init_nnet3},
};

// Catches nothing itself: an exception from a registration routine stops the loop and is turned
// into an ImportError by PyInit__zemba.
void init_root_module(py::module &m) {
  m.attr("__version__") = "dev";
  for (const Submodule &sub : kSubmodules) {
    py::module submodule = m.def_submodule(sub.name, sub.doc);
    sub.init(submodule);
    if (sub.init_root != nullptr) sub.init_root(m);
  }
}

}  // namespace

// The name must be PyInit_ followed by the module name, here _zemba. Returns a new reference, or
// null with a Python exception set.
extern "C" PYBIND11_EXPORT PyObject *PyInit__zemba() {
  const char *runtime_version = Py_GetVersion();
  // Tested before pybind11 or the module definition is touched. A build for "3.11" accepts a
  // runtime "3.11.2" and refuses "3.12.0".
  if (!zemba::PythonVersionCompatible(runtime_version,
                                      kCompiledPythonVersion)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 kCompiledPythonVersion, runtime_version);
    return nullptr;
  }
  // Sets up pybind11's shared internal state, or finds the existing one, before any binding needs
  // it.
  py::detail::get_internals();
  zemba_module_def = PyModuleDef{};
  PyObject *created = nullptr;
  {
    zemba_module_def.m_base = PyModuleDef_HEAD_INIT;
    zemba_module_def.m_name = "_zemba";
    zemba_module_def.m_doc = nullptr;
    // -1 tells Python that the module keeps its state in globals and so does not support
    // sub-interpreters.
    zemba_module_def.m_size = -1;
    created = PyModule_Create2(&zemba_module_def, PYTHON_API_VERSION);
  }
  if (created == nullptr) {
    // Returning null with no exception set would itself be an error to the interpreter, so one is
    // supplied if Python left none.
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_RuntimeError,
                      "Internal error in module_::create_extension_module()");
    return nullptr;
  }
  // Borrowing adds a reference, so two are now held: the one from creation and the one in m. On
  // success the first is dropped and m's is released to the caller, leaving exactly one.
  auto m = py::reinterpret_borrow<py::module>(created);
  try {
    init_root_module(m);
    Py_DECREF(created);
    return m.release().ptr();
  } catch (py::error_already_set &e) {
    // Puts the Python error back as the current one, so that raise_from can attach it as the cause
    // of the ImportError.
    e.restore();
    py::raise_from(PyExc_ImportError, "initialization failed");
  } catch (const kaldi::KaldiFatalError &e) {
    // This handler must precede the one for std::exception, a base class of KaldiFatalError, which
    // would otherwise catch it first.
    PyErr_SetString(PyExc_ImportError, e.KaldiMessage());
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  // Drops the creation reference; m's destructor drops the other one on return.
  Py_DECREF(created);
  return nullptr;
}
