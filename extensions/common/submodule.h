// Reaching a sibling submodule while the module is being initialised.
//
// The root module body creates every submodule with def_submodule, which
// enters it in sys.modules under its full name; a later submodule may add
// overloads to an earlier one's functions (util.ReadKaldiObject for the
// classes of hmm and tree) through SiblingModule(m, "util").
#ifndef ZEMBA_EXTENSIONS_COMMON_SUBMODULE_H_
#define ZEMBA_EXTENSIONS_COMMON_SUBMODULE_H_

#include <pybind11/pybind11.h>

#include <string>

namespace zemba {

// The submodule `name` next to the submodule `m` (created before it).
inline pybind11::module SiblingModule(const pybind11::module &m,
                                      const char *name) {
  std::string own = pybind11::str(m.attr("__name__"));
  std::string full = own.substr(0, own.rfind('.') + 1) + name;
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *sibling = PyDict_GetItemString(modules, full.c_str());
  if (sibling == nullptr || !PyModule_Check(sibling))
    throw pybind11::import_error("submodule " + full +
                                 " is not registered yet");
  return pybind11::reinterpret_borrow<pybind11::module>(sibling);
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_SUBMODULE_H_
