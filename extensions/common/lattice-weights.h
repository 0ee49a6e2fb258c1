// Registration templates of the lattice weight classes: the cost pair
// (fst::LatticeWeightTpl) and the cost pair with a label string
// (fst::CompactLatticeWeightTpl).
#ifndef ZEMBA_EXTENSIONS_COMMON_LATTICE_WEIGHTS_H_
#define ZEMBA_EXTENSIONS_COMMON_LATTICE_WEIGHTS_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>
#include <string>
#include <vector>

#include "fstext/lattice-weight.h"

namespace zemba {

namespace py = pybind11;

// Defines on `cls` the static method `name`, taking no argument and returning
// a new object owning what `constant` returns; an attribute already called
// `name` becomes its next overload.
template <class Class, class Constant>
void def_static_weight_constant(Class &cls, const char *name,
                                Constant constant) {
  using W = typename Class::type;
  cls.def_static(name, [constant]() { return W(constant()); });
}

// The class of fst::LatticeWeightTpl<Float> under `name` in `m`, then the
// module function ScaleTupleWeight.
template <class Float>
py::class_<fst::LatticeWeightTpl<Float>> pybind_lattice_weight(
    py::module &m, const char *name, const char *doc) {
  using W = fst::LatticeWeightTpl<Float>;
  py::class_<W> cls(m, name, doc);
  cls.def(py::init<>())
      .def(py::init<Float, Float>(), py::arg("a"), py::arg("b"))
      .def(py::init<const W &>(), py::arg("other").none(false))
      .def("Value1", &W::Value1)
      .def("Value2", &W::Value2)
      .def("SetValue1", &W::SetValue1, py::arg("f"))
      .def("SetValue2", &W::SetValue2, py::arg("f"))
      .def("Reverse", &W::Reverse);
  def_static_weight_constant(cls, "Zero", &W::Zero);
  def_static_weight_constant(cls, "One", &W::One);
  cls.def_static("Type", []() { return W::Type(); });
  def_static_weight_constant(cls, "NoWeight", &W::NoWeight);
  cls.def("Member", &W::Member)
      .def("Quantize", &W::Quantize, py::arg("delta") = fst::kDelta)
      .def_static("Properties", []() { return W::Properties(); })
      .def("Hash", &W::Hash)
      .def(
          "__eq__", [](const W &a, const W &b) { return a == b; },
          py::arg().none(false))
      .def(
          "__ne__", [](const W &a, const W &b) { return a != b; },
          py::arg().none(false))
      .def("__str__", [](const W &w) {
        std::ostringstream os;
        os << "Value1 (lm cost): " << static_cast<double>(w.Value1()) << "\n"
           << "Value2 (acoustic cost): " << static_cast<double>(w.Value2())
           << "\n";
        return os.str();
      });

  m.def(
      "ScaleTupleWeight",
      [](const W &w, const std::vector<std::vector<Float>> &scale) {
        if (scale.size() < 2 || scale[0].size() < 2 || scale[1].size() < 2)
          throw py::value_error(
              "ScaleTupleWeight: the scale must have at least two rows of at "
              "least two numbers each");
        return fst::ScaleTupleWeight(w, scale);
      },
      py::arg("w").none(false), py::arg("scale"),
      "ScaleTupleWeight is a function defined for LatticeWeightTpl and "
      "CompactLatticeWeightTpl that mutliplies the pair (value1_, value2_) by "
      "a 2x2 matrix.  Used, for example, in applying acoustic scaling.");
  return cls;
}

// The class of fst::CompactLatticeWeightTpl<Weight, Int> under `name` in `m`;
// the class of Weight must be registered first.
template <class Weight, class Int>
py::class_<fst::CompactLatticeWeightTpl<Weight, Int>>
pybind_compact_lattice_weight(py::module &m, const char *name,
                              const char *doc) {
  using W = fst::CompactLatticeWeightTpl<Weight, Int>;
  py::class_<W> cls(m, name, doc);
  cls.def(py::init<>())
      .def(py::init<const Weight &, const std::vector<Int> &>(),
           py::arg("w").none(false), py::arg("s"))
      // A copy: the compact weight owns its weight part.
      .def("Weight", [](const W &w) { return Weight(w.Weight()); })
      .def("String", [](const W &w) { return w.String(); })
      .def("SetWeight", &W::SetWeight, py::arg("w").none(false))
      .def("SetString", &W::SetString, py::arg("s"));
  def_static_weight_constant(cls, "Zero", &W::Zero);
  def_static_weight_constant(cls, "One", &W::One);
  cls.def_static("GetIntSizeString", &W::GetIntSizeString)
      .def_static("Type", []() { return W::Type(); });
  def_static_weight_constant(cls, "NoWeight", &W::NoWeight);
  cls.def("Reverse", &W::Reverse)
      .def("Member", &W::Member)
      .def("Quantize", &W::Quantize, py::arg("delta") = fst::kDelta)
      .def_static("Properties", []() { return W::Properties(); })
      .def(
          "__eq__", [](const W &a, const W &b) { return a == b; },
          py::arg().none(false))
      .def(
          "__ne__", [](const W &a, const W &b) { return a != b; },
          py::arg().none(false))
      .def("__str__", [](const W &w) {
        std::ostringstream os;
        os << w;
        return os.str();
      });
  return cls;
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_LATTICE_WEIGHTS_H_
