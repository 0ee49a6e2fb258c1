// What every trampoline of an overridable toolkit base needs: finding the
// Python method that overrides an operation, and handing the operation's
// toolkit arguments to that method for the length of one call.
#ifndef ZEMBA_EXTENSIONS_COMMON_TRAMPOLINE_H_
#define ZEMBA_EXTENSIONS_COMMON_TRAMPOLINE_H_

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace zemba {

namespace py = pybind11;

// The Python override `name` of the object that holds `self`, found as an
// instance of T's Python class, or the RuntimeError "Tried to call pure
// virtual function \"<message_name>\"" when no Python subclass supplies it.
// Needs the interpreter lock.
template <class T>
py::function FindOverride(const T *self, const char *message_name,
                          const char *name) {
  py::function f = py::get_override(self, name);
  if (!f)
    throw std::runtime_error(
        std::string("Tried to call pure virtual function \"") + message_name +
        "\"");
  return f;
}

// A toolkit object handed to a Python override for the length of the call:
// the object's own Python object when it has one, else a new reference
// object, which is cut off from the toolkit object when the call returns
// (using it later raises). Construct and destroy it with the lock held.
class CallArgument {
 public:
  template <class T>
  CallArgument(T *ptr, bool none_if_null = false) {
    if (ptr == nullptr && none_if_null) {
      obj_ = py::none();
      return;
    }
    auto src = py::detail::type_caster_base<T>::src_and_type(ptr);
    fresh_ = py::detail::find_registered_python_instance(
                 const_cast<void *>(src.first), src.second) == nullptr;
    obj_ = py::cast(ptr, py::return_value_policy::reference);
  }
  CallArgument(CallArgument &&other) noexcept
      : obj_(std::move(other.obj_)), fresh_(other.fresh_) {
    other.fresh_ = false;
  }
  ~CallArgument() {
    if (!fresh_ || !obj_ || obj_.ref_count() <= 1) return;
    auto *inst = reinterpret_cast<py::detail::instance *>(obj_.ptr());
    for (auto v_h : py::detail::values_and_holders(inst)) {
      if (!v_h) continue;
      if (v_h.instance_registered()) {
        py::detail::deregister_instance(inst, v_h.value_ptr(), v_h.type);
        v_h.set_instance_registered(false);
      }
      v_h.value_ptr() = nullptr;
    }
  }
  const py::object &obj() const { return obj_; }

 private:
  py::object obj_;
  bool fresh_ = false;
};

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_TRAMPOLINE_H_
