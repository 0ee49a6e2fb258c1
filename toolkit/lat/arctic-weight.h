// The arctic (max-plus) semiring over floats: Plus is max, Times is +,
// Zero is -infinity, One is 0.
#ifndef KALDI_LAT_ARCTIC_WEIGHT_H_
#define KALDI_LAT_ARCTIC_WEIGHT_H_

#include <fst/float-weight.h>

#include <cmath>
#include <limits>
#include <string>

namespace fst {

// Wraps a float so that generic FST algorithms keep the largest-valued path instead of the
// cheapest. Plus picks the greater operand, Times adds along a path, and Divide undoes Times. They
// share two sentinels: negative infinity marks an impossible path, and positive infinity marks an
// invalid weight that Member rejects.
template <class T>
class ArcticWeightTpl : public FloatWeightTpl<T> {
 public:
  using FloatWeightTpl<T>::Value;
  typedef ArcticWeightTpl<T> ReverseWeight;

  ArcticWeightTpl() : FloatWeightTpl<T>() {}
  ArcticWeightTpl(T f) : FloatWeightTpl<T>(f) {}  // NOLINT: a float is one
  ArcticWeightTpl(const ArcticWeightTpl<T> &w) = default;
  ArcticWeightTpl &operator=(const ArcticWeightTpl<T> &w) = default;

  static const ArcticWeightTpl<T> Zero() {
    return ArcticWeightTpl<T>(-std::numeric_limits<T>::infinity());
  }
  static const ArcticWeightTpl<T> One() { return ArcticWeightTpl<T>(0); }
  static const ArcticWeightTpl<T> NoWeight() {
    return ArcticWeightTpl<T>(std::numeric_limits<T>::infinity());
  }
  static const std::string &Type() {
    // Built on the first call and deliberately never freed, so the returned reference stays valid
    // even during static destruction.
    static const std::string *const type = new std::string(
        std::string("arctic") + FloatWeightTpl<T>::GetPrecisionString());
    return *type;
  }

  // False for NaN and +infinity (NoWeight); -infinity (Zero) is a member.
  bool Member() const {
    return Value() == Value() && Value() != std::numeric_limits<T>::infinity();
  }

  ArcticWeightTpl<T> Quantize(float delta = kDelta) const {
    T v = Value();
    if (std::isinf(v) || std::isnan(v)) return *this;
    // Rounds to the nearest multiple of delta, halves upwards: with delta 0.25, 0.6 becomes 0.5
    // and -0.625 becomes -0.5.
    return ArcticWeightTpl<T>(std::floor(v / delta + 0.5F) * delta);
  }

  ArcticWeightTpl<T> Reverse() const { return *this; }

  static constexpr uint64 Properties() {
    // kPath holds because Plus returns one of its operands, and kIdempotent because the maximum of
    // a value with itself is that value.
    return kLeftSemiring | kRightSemiring | kCommutative | kPath | kIdempotent;
  }
};

typedef ArcticWeightTpl<float> ArcticWeight;

template <class T>
inline ArcticWeightTpl<T> Plus(const ArcticWeightTpl<T> &w1,
                               const ArcticWeightTpl<T> &w2) {
  return w1.Value() > w2.Value() ? w1 : w2;
}

template <class T>
inline ArcticWeightTpl<T> Times(const ArcticWeightTpl<T> &w1,
                                const ArcticWeightTpl<T> &w2) {
  const T minus_inf = -std::numeric_limits<T>::infinity();
  // Zero must annihilate everything, but adding the infinities of Zero and NoWeight would give
  // NaN, so Zero is returned before the sum.
  if (w1.Value() == minus_inf) return w1;
  if (w2.Value() == minus_inf) return w2;
  return ArcticWeightTpl<T>(w1.Value() + w2.Value());
}

// w1 - w2; dividing by Zero gives NaN (not a member).
template <class T>
inline ArcticWeightTpl<T> Divide(const ArcticWeightTpl<T> &w1,
                                 const ArcticWeightTpl<T> &w2,
                                 DivideType = DIVIDE_ANY) {
  const T minus_inf = -std::numeric_limits<T>::infinity();
  // Tested before the dividend, so Zero divided by Zero is also NaN rather than Zero.
  if (w2.Value() == minus_inf)
    return ArcticWeightTpl<T>(std::numeric_limits<T>::quiet_NaN());
  if (w1.Value() == minus_inf) return w1;
  return ArcticWeightTpl<T>(w1.Value() - w2.Value());
}

}  // namespace fst

#endif  // KALDI_LAT_ARCTIC_WEIGHT_H_
