// Builds the Python function behind a static bool method of a bound class.
#ifndef ZEMBA_EXTENSIONS_STATIC_FUNCTION_H_
#define ZEMBA_EXTENSIONS_STATIC_FUNCTION_H_

#include <pybind11/pybind11.h>

// A new function object `name`, without parameters, that calls `fn` with the
// interpreter lock held and returns True or False. `scope` is the class that
// will own it and `sibling` the attribute already found under that name
// (None if there is none), so that overloads chain. The caller wraps it with
// staticmethod and sets it on the class.
inline pybind11::cpp_function pybind_static_bool_function(
    const char *name, pybind11::handle scope, pybind11::handle sibling,
    bool (*fn)()) {
  return pybind11::cpp_function(fn, pybind11::name(name),
                                pybind11::scope(scope),
                                pybind11::sibling(sibling));
}

#endif  // ZEMBA_EXTENSIONS_STATIC_FUNCTION_H_
