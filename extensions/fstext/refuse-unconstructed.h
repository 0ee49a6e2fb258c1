// Objects made by cls.__new__(cls) without __init__ hold no value. pybind11
// 2.10 would then allocate one on the spot, unconstructed, when a method is
// called; the FST classes refuse that with TypeError instead. Unpickling is
// not affected: __setstate__ builds its value itself.
#ifndef ZEMBA_EXTENSIONS_FSTEXT_REFUSE_UNCONSTRUCTED_H_
#define ZEMBA_EXTENSIONS_FSTEXT_REFUSE_UNCONSTRUCTED_H_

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

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_FSTEXT_REFUSE_UNCONSTRUCTED_H_
