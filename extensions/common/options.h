// Option records bound from one list of their fields.
//
// An option record (a plain toolkit struct of settings) is declared once,
// field by field; the binder makes from that list the read-write
// properties, the field-tuple pickling and the __str__ text, and adds each
// member where it is called, so the calls read in registration order:
//
//   using O = kaldi::FrameExtractionOptions;
//   zemba::OptionsBinder<O>(m, "FrameExtractionOptions")
//       .init()                                   // __init__(): defaults
//       .field("samp_freq", &O::samp_freq, "Waveform sample frequency")
//       .field("dither", &O::dither)              // no docstring
//       .field("frame_opts", &O::frame_opts)      // a nested record
//       .field("debug", &O::debug, nullptr, zemba::kNotPickled)
//       .def("Check", &O::Check)                  // anything else of the class
//       .str()                                    // __str__ over the fields
//       .pickle();                                // __getstate__/__setstate__
//
// - field(name, member[, doc[, use]]): a read-write property over the
//   member (def_readwrite: a nested record is returned as a view that keeps
//   its owner alive; assigning copies). `use` leaves the field out of the
//   pickled tuple (kNotPickled), of the __str__ text (kNotPrinted), or both.
//   A member of a base class may be named (&Base::x) when the base is not
//   bound as a Python base; otherwise inherit it through py::class_.
// - init(): __init__() with the toolkit's defaults; init<Args...>(extra...)
//   for another constructor (py::init<Args...>).
// - pickle(): __getstate__ returns the tuple of the fields declared so far
//   (nested records as new, independent objects); __setstate__ takes a tuple
//   of exactly that many elements (else RuntimeError "Invalid state!"),
//   makes T() and assigns each element converted to the field's type.
// - str(): __str__ writes one line "name: value" per field declared so far,
//   as a default std::ostream writes it (floats as %g with six digits,
//   bools as 0 or 1); a nested record bound by an OptionsBinder prints
//   "name:" and then its own lines indented by two blanks.
// - def(...), def_static(...), def_property(...) pass through to the class;
//   cls() gives the py::class_ itself.
//
// Every record is refused when its __init__ never ran (unconstructed.h).
#ifndef ZEMBA_EXTENSIONS_COMMON_OPTIONS_H_
#define ZEMBA_EXTENSIONS_COMMON_OPTIONS_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "extensions/common/pickle.h"
#include "extensions/common/unconstructed.h"

namespace zemba {

// Where a field takes part besides its property.
enum FieldUse : unsigned {
  kPickledAndPrinted = 0,
  kNotPickled = 1,
  kNotPrinted = 2,
  kPropertyOnly = kNotPickled | kNotPrinted,
};

namespace internal {

// The fields of one record type, as the binder of that type declared them.
template <typename T>
struct __attribute__((visibility("hidden"))) OptionField {
  std::string name;
  unsigned use = kPickledAndPrinted;
  std::function<pybind11::object(const T &)> get;  // a new Python value
  std::function<void(T &, pybind11::handle)> set;  // converted and assigned
  std::function<void(std::ostream &, const T &, const std::string &)> print;
};

template <typename T>
using OptionFields = std::vector<OptionField<T>>;

// The printing list of every record type bound so far; the __str__ of a
// record that holds another record prints the inner one through it.
template <typename T>
std::shared_ptr<const OptionFields<T>> &PrintedFields() {
  static std::shared_ptr<const OptionFields<T>> fields;
  return fields;
}

template <typename T>
void PrintFields(std::ostream &os, const T &record, const OptionFields<T> &list,
                 const std::string &indent) {
  for (const auto &f : list)
    if (!(f.use & kNotPrinted)) f.print(os, record, indent);
}

template <typename M, typename = void>
struct IsStreamable : std::false_type {};
template <typename M>
struct IsStreamable<M, std::void_t<decltype(std::declval<std::ostream &>()
                                            << std::declval<const M &>())>>
    : std::true_type {};

template <typename M>
void PrintValue(std::ostream &os, const std::string &name, const M &value,
                const std::string &indent) {
  if constexpr (IsStreamable<M>::value) {
    os << indent << name << ": " << value << "\n";
  } else {
    os << indent << name << ":\n";
    const auto &inner = PrintedFields<M>();
    if (inner == nullptr)
      throw std::runtime_error("no text form for the field " + name);
    PrintFields(os, value, *inner, indent + "  ");
  }
}

}  // namespace internal

template <typename T, typename... ClassOptions>
class __attribute__((visibility("hidden"))) OptionsBinder {
 public:
  using Class = pybind11::class_<T, ClassOptions...>;

  // Creates the class `name` in `scope`, without docstring or with `doc`.
  OptionsBinder(pybind11::handle scope, const char *name)
      : OptionsBinder(Class(scope, name)) {}
  OptionsBinder(pybind11::handle scope, const char *name, const char *doc)
      : OptionsBinder(Class(scope, name, doc)) {}
  // Continues a class made elsewhere (for instance with a Python base).
  explicit OptionsBinder(Class cls)
      : cls_(std::move(cls)),
        fields_(std::make_shared<internal::OptionFields<T>>()) {
    RefuseUnconstructed(cls_);
  }

  // __init__() with the toolkit's defaults, or py::init<Args...>().
  template <typename... Args, typename... Extra>
  OptionsBinder &init(const Extra &...extra) {
    cls_.def(pybind11::init<Args...>(), extra...);
    return *this;
  }

  template <typename M, typename C>
  OptionsBinder &field(const char *name, M C::*member,
                       const char *doc = nullptr,
                       unsigned use = kPickledAndPrinted) {
    static_assert(std::is_base_of<C, T>::value,
                  "the member belongs to another record");
    if (doc != nullptr)
      cls_.def_readwrite(name, member, doc);
    else
      cls_.def_readwrite(name, member);
    internal::OptionField<T> f;
    f.name = name;
    f.use = use;
    f.get = [member](const T &record) {
      // By value: a nested record becomes a new, independent object.
      return pybind11::cast(M(record.*member));
    };
    f.set = [member](T &record, pybind11::handle value) {
      record.*member = value.cast<M>();
    };
    std::string field_name = name;
    f.print = [member, field_name](std::ostream &os, const T &record,
                                   const std::string &indent) {
      internal::PrintValue(os, field_name, record.*member, indent);
    };
    fields_->push_back(std::move(f));
    internal::PrintedFields<T>() = fields_;
    return *this;
  }

  // __getstate__ and __setstate__ over the fields declared so far.
  OptionsBinder &pickle() {
    auto fields = std::make_shared<internal::OptionFields<T>>();
    for (const auto &f : *fields_)
      if (!(f.use & kNotPickled)) fields->push_back(f);
    cls_.def(pybind11::pickle(
        [fields](const T &record) {
          pybind11::tuple state(fields->size());
          for (size_t i = 0; i < fields->size(); ++i)
            state[i] = (*fields)[i].get(record);
          return state;
        },
        [fields](const pybind11::tuple &state) {
          CheckStateSize(state, fields->size());
          T record;
          for (size_t i = 0; i < fields->size(); ++i)
            (*fields)[i].set(record, state[i]);
          return record;
        }));
    return *this;
  }

  // __str__ over the fields declared so far.
  OptionsBinder &str() {
    auto fields = std::make_shared<internal::OptionFields<T>>(*fields_);
    cls_.def("__str__", [fields](const T &record) {
      std::ostringstream os;
      internal::PrintFields(os, record, *fields, "");
      return os.str();
    });
    return *this;
  }

  template <typename... Args>
  OptionsBinder &def(Args &&...args) {
    cls_.def(std::forward<Args>(args)...);
    return *this;
  }
  template <typename... Args>
  OptionsBinder &def_static(Args &&...args) {
    cls_.def_static(std::forward<Args>(args)...);
    return *this;
  }
  template <typename... Args>
  OptionsBinder &def_property(Args &&...args) {
    cls_.def_property(std::forward<Args>(args)...);
    return *this;
  }

  Class &cls() { return cls_; }

 private:
  Class cls_;
  std::shared_ptr<internal::OptionFields<T>> fields_;
};

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_OPTIONS_H_
