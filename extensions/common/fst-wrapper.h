// The exchange with the OpenFst Python wrapper ("pywrapfst"), through what
// the wrapper publishes in Python: an FST's `arc_type()` and
// `write_to_string()`, a symbol table's iteration over (key, symbol) pairs.
// Nothing is read from inside the wrapper's objects and nothing is written
// back to them. The wrapper is imported at call time (its import error
// reaches the caller); every object that is not of the wrapper class asked
// for raises TypeError naming the calling tool.
#ifndef ZEMBA_EXTENSIONS_COMMON_FST_WRAPPER_H_
#define ZEMBA_EXTENSIONS_COMMON_FST_WRAPPER_H_

#include <fst/arc.h>
#include <fst/const-fst.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "base/kaldi-error.h"
#include "extensions/common/fst-bytes.h"
#include "fstext/fst-error.h"
#include "fstext/fst-image.h"

namespace zemba {

namespace py = pybind11;

// True if `obj` is an instance of one of the classes `names` of the wrapper
// module (releases name their classes differently; absent names and names
// that are no class are skipped).
inline bool IsWrapperInstance(const py::module &wrapper, py::handle obj,
                              std::initializer_list<const char *> names) {
  for (const char *name : names) {
    if (!py::hasattr(wrapper, name)) continue;
    py::object cls = wrapper.attr(name);
    if (PyType_Check(cls.ptr()) &&
        PyObject_IsInstance(obj.ptr(), cls.ptr()) == 1)
      return true;
  }
  return false;
}

inline std::string PythonTypeName(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__"));
}

namespace internal {

// A deep copy of the wrapper FST `obj` over arc A (symbol tables included),
// once `obj` passed the class test of the caller.
template <class A>
std::unique_ptr<fst::VectorFst<A>> CopyWrapperFst(py::handle obj,
                                                  const std::string &caller) {
  std::string arc_type = py::str(obj.attr("arc_type")());
  if (arc_type != A::Type())
    throw py::type_error(caller + ": expected an FST over the arc type \"" +
                         A::Type() + "\", got \"" + arc_type + "\"");
  py::object data = obj.attr("write_to_string")();
  BytesView bytes = data.cast<BytesView>();
  const fst::FstHeader header = fst::ReadFstImageHeader(bytes.data, bytes.size);
  // The FST types are read directly: OpenFst's registry of readers lives in
  // its library, out of reach of the templates instantiated here.
  const std::string &type = header.FstType();
  if (type != "vector" && type != "const")
    throw py::type_error(caller + ": unsupported FST type \"" + type + "\"");
  std::unique_ptr<fst::Fst<A>> read;
  try {
    if (type == "vector")
      read = fst::ReadFstImage<fst::VectorFst<A>>(bytes.data, bytes.size);
    else
      read = fst::ReadFstImage<fst::ConstFst<A>>(bytes.data, bytes.size);
  } catch (const kaldi::KaldiFatalError &) {
    throw py::type_error(caller + ": the wrapper FST could not be read");
  }
  auto result = std::make_unique<fst::VectorFst<A>>(*read);
  fst::CheckFstError(*result, caller.c_str());
  return result;
}

}  // namespace internal

// The FST of any FST class of the wrapper (VectorFst.from_pynini).
template <class A>
std::unique_ptr<fst::VectorFst<A>> FstFromWrapper(py::handle obj) {
  py::module wrapper = py::module::import("pywrapfst");
  if (!IsWrapperInstance(wrapper, obj, {"Fst", "_Fst"}))
    throw py::type_error("from_pynini: expected an FST of pywrapfst, got " +
                         PythonTypeName(obj));
  return internal::CopyWrapperFst<A>(obj, "from_pynini");
}

// The standard-arc FST of a mutable wrapper FST, copied for the tool
// `caller` (the wrapper overloads of the fst_ tools). Called with the
// interpreter lock held; the copy shares nothing with `obj`.
inline std::unique_ptr<fst::VectorFst<fst::StdArc>> CopyFstFromWrapper(
    py::handle obj, const std::string &caller) {
  py::module wrapper = py::module::import("pywrapfst");
  if (!IsWrapperInstance(wrapper, obj, {"MutableFst", "_MutableFst"}))
    throw py::type_error(caller +
                         ": expected a mutable FST of pywrapfst, got " +
                         PythonTypeName(obj));
  return internal::CopyWrapperFst<fst::StdArc>(obj, caller);
}

// The standard-arc FST of any wrapper FST (mutable or not), copied for the
// tool `caller`, as CopyFstFromWrapper copies a mutable one.
inline std::unique_ptr<fst::VectorFst<fst::StdArc>> CopyStdFstFromWrapper(
    py::handle obj, const std::string &caller) {
  py::module wrapper = py::module::import("pywrapfst");
  if (!IsWrapperInstance(wrapper, obj, {"Fst", "_Fst"}))
    throw py::type_error(caller + ": expected an FST of pywrapfst, got " +
                         PythonTypeName(obj));
  return internal::CopyWrapperFst<fst::StdArc>(obj, caller);
}

// A copy of the wrapper symbol table `obj`, read through its iteration over
// (key, symbol) pairs and held by the caller for the call (the wrapper's own
// table is never borrowed). Called with the interpreter lock held.
inline std::unique_ptr<fst::SymbolTable> GetSymbolTableFromWrapper(
    py::handle obj, const std::string &caller) {
  py::module wrapper = py::module::import("pywrapfst");
  if (!IsWrapperInstance(
          wrapper, obj,
          {"SymbolTable", "_SymbolTable", "SymbolTableView",
           "_MutableSymbolTable", "_FstSymbolTable", "_MutableFstSymbolTable"}))
    throw py::type_error(caller +
                         ": expected a symbol table of pywrapfst, got " +
                         PythonTypeName(obj));
  std::string name = "<unspecified>";
  if (py::hasattr(obj, "name")) {
    py::object n = obj.attr("name");
    if (PyCallable_Check(n.ptr())) n = n();
    if (py::isinstance<py::str>(n)) name = n.cast<std::string>();
  }
  auto table = std::make_unique<fst::SymbolTable>(name);
  for (py::handle item : obj) {
    py::tuple pair;
    try {
      pair = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
      if (pair.size() != 2) throw py::cast_error();
      table->AddSymbol(pair[1].cast<std::string>(), pair[0].cast<int64>());
    } catch (const py::cast_error &) {
      throw py::type_error(caller +
                           ": the wrapper symbol table gave an item that is "
                           "no (key, symbol) pair");
    }
  }
  return table;
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_FST_WRAPPER_H_
