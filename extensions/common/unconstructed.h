// Refusing objects whose __init__ never ran.
//
// An instance made by cls.__new__(cls) alone holds no value; pybind11 2.10
// would then allocate one on the spot, unconstructed, when a method is
// called. Every bound class of the module raises TypeError instead: create
// it as zemba::BoundClass<T, ...>(scope, name, ...) in place of
// py::class_<T, ...> (the same arguments, the same chained .def calls), or
// call RefuseUnconstructed(cls) right after creating a py::class_ that
// cannot be made so. The option binder (options.h) and the table and FST
// families do it for their classes. Unpickling is not affected:
// __setstate__ builds its value itself.
#ifndef ZEMBA_EXTENSIONS_COMMON_UNCONSTRUCTED_H_
#define ZEMBA_EXTENSIONS_COMMON_UNCONSTRUCTED_H_

#include <pybind11/pybind11.h>

#include <string>

namespace zemba {

[[noreturn]] inline void *RefuseUnconstructedValue(size_t) {
  throw pybind11::type_error(
      "the object holds no value: it was created without calling __init__");
}

// Makes the bound class `cls` refuse unconstructed values.
inline void RefuseUnconstructed(pybind11::handle cls) {
  pybind11::detail::type_info *tinfo = pybind11::detail::get_type_info(
      reinterpret_cast<PyTypeObject *>(cls.ptr()));
  if (tinfo != nullptr) tinfo->operator_new = &RefuseUnconstructedValue;
}

// A py::class_ that refuses unconstructed values from its creation on.
template <typename T, typename... Options>
class BoundClass : public pybind11::class_<T, Options...> {
 public:
  template <typename... Extra>
  BoundClass(pybind11::handle scope, const char *name, const Extra &...extra)
      : pybind11::class_<T, Options...>(scope, name, extra...) {
    RefuseUnconstructed(*this);
  }
};

// pybind11 2.10 ends the process (an exception escapes its dispatcher) when
// the __init__ of a bound class runs on an instance of another bound class
// derived from it (Base.__init__(Derived.__new__(Derived))). After the last
// __init__ overload of such a base is defined, this wraps its __init__ so
// that the call raises TypeError instead; instances of the class itself and
// of its Python subclasses pass through unchanged, and the docstring stays
// the overloads' own.
inline void RefuseForeignInit(pybind11::handle cls) {
  namespace py = pybind11;
  py::object init = cls.attr("__init__");
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  const py::detail::type_info *own = py::detail::get_type_info(type);
  std::string doc = py::str(init.attr("__doc__"));
  py::object guarded;
  {
    py::options options;
    options.disable_function_signatures();
    // Named otherwise while it is made: pybind11 would treat a function
    // named __init__ as a constructor and run the very check that aborts.
    guarded = py::cpp_function(
        [init, own, type](py::handle self, py::args args,
                          py::kwargs kwargs) -> py::object {
          bool direct = false;
          if (PyObject_TypeCheck(self.ptr(), type))
            for (auto *t : py::detail::all_type_info(Py_TYPE(self.ptr())))
              direct = direct || t == own;
          if (!direct)
            throw py::type_error(std::string(type->tp_name) +
                                 ".__init__() cannot initialise an object of "
                                 "type " +
                                 Py_TYPE(self.ptr())->tp_name);
          return init(self, *args, **kwargs);
        },
        py::name("__init_guard__"), py::is_method(cls), py::doc(doc.c_str()));
  }
  // The method's own name, as Python shows it.
  PyObject *function = guarded.ptr();
  if (PyInstanceMethod_Check(function))
    function = PyInstanceMethod_GET_FUNCTION(function);
  if (PyCFunction_Check(function))
    reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_name = "__init__";
  cls.attr("__init__") = guarded;
}

// The T that `obj` holds (owned, or referred to for another owner), or null
// when `obj` is not a T or its __init__ has not run (RefuseUnconstructed
// keeps such an instance without value).
template <typename T>
T *ConstructedValue(PyObject *obj) {
  const pybind11::detail::type_info *tinfo =
      pybind11::detail::get_type_info(typeid(T));
  if (tinfo == nullptr || !PyObject_TypeCheck(obj, tinfo->type)) return nullptr;
  auto v_h =
      reinterpret_cast<pybind11::detail::instance *>(obj)->get_value_and_holder(
          tinfo, false);
  if (!v_h) return nullptr;
  return v_h.template value_ptr<T>();
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_UNCONSTRUCTED_H_
