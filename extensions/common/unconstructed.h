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
