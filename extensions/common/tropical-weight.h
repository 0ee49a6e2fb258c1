// The tropical weight crosses the Python boundary as a float: its value is
// the float, Zero is math.inf and One is 0.0. Every translation unit that
// binds a function taking or returning fst::TropicalWeight must include this
// header (extensions/common/fst.h does), so that all of them agree on the
// caster.
#ifndef ZEMBA_EXTENSIONS_COMMON_TROPICAL_WEIGHT_H_
#define ZEMBA_EXTENSIONS_COMMON_TROPICAL_WEIGHT_H_

#include <fst/float-weight.h>
#include <pybind11/pybind11.h>

namespace pybind11 {
namespace detail {

template <>
struct type_caster<fst::TropicalWeightTpl<float>> {
 public:
  PYBIND11_TYPE_CASTER(fst::TropicalWeightTpl<float>, _("float"));

  bool load(handle src, bool convert) {
    make_caster<float> value_caster;
    if (!value_caster.load(src, convert)) return false;
    value = fst::TropicalWeightTpl<float>(cast_op<float>(value_caster));
    return true;
  }

  static handle cast(const fst::TropicalWeightTpl<float> &w,
                     return_value_policy, handle) {
    return PyFloat_FromDouble(static_cast<double>(w.Value()));
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_COMMON_TROPICAL_WEIGHT_H_
