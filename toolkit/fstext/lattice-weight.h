// The two semiring weights of lattices.
//
// LatticeWeightTpl<F> is a pair of costs (value1: graph / language-model
// cost, value2: acoustic cost). As a semiring it behaves like the tropical
// semiring on value1 + value2, ties being broken on value1, so it is the
// lexicographic semiring on (value1 + value2, value1 - value2).
//
// CompactLatticeWeightTpl<W, I> adds to such a weight a string of labels
// (normally transition ids); Plus picks the better weight, Times appends the
// strings.
//
// Binary form (OpenFst's weight Read/Write): value1, value2 as raw floats of
// the template type; the compact weight follows them with an int32 length and
// the labels as raw integers. Text form: value1, separator, value2 (and for
// the compact weight a further separator and the labels joined by '_'); the
// separator is the first character of FLAGS_fst_weight_separator.
#ifndef KALDI_FSTEXT_LATTICE_WEIGHT_H_
#define KALDI_FSTEXT_LATTICE_WEIGHT_H_

#include <fst/float-weight.h>
#include <fst/pair-weight.h>
#include <fst/util.h>
#include <fst/weight.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"

namespace fst {

namespace lattice_internal {

// The weight separator: the single character of FLAGS_fst_weight_separator.
inline char WeightSeparator() {
  if (FLAGS_fst_weight_separator.size() != 1)
    KALDI_ERR << "The OpenFst flag fst_weight_separator must hold exactly one "
                 "character, it holds \""
              << FLAGS_fst_weight_separator << "\"";
  return FLAGS_fst_weight_separator[0];
}

// Label separator inside the string of a compact lattice weight.
constexpr char kLabelSeparator = '_';

}  // namespace lattice_internal

template <class FloatType>
class LatticeWeightTpl;

template <class FloatType>
std::ostream &operator<<(std::ostream &strm,
                         const LatticeWeightTpl<FloatType> &w);

template <class FloatType>
std::istream &operator>>(std::istream &strm, LatticeWeightTpl<FloatType> &w);

template <class FloatType>
class LatticeWeightTpl {
 public:
  typedef FloatType T;
  typedef LatticeWeightTpl ReverseWeight;

  LatticeWeightTpl() : value1_{}, value2_{} {}
  LatticeWeightTpl(T a, T b) : value1_(a), value2_(b) {}
  LatticeWeightTpl(const LatticeWeightTpl &other) = default;
  LatticeWeightTpl &operator=(const LatticeWeightTpl &other) = default;

  T Value1() const { return value1_; }
  T Value2() const { return value2_; }
  void SetValue1(T f) { value1_ = f; }
  void SetValue2(T f) { value2_ = f; }

  // The semiring is commutative: a weight is its own reverse.
  LatticeWeightTpl Reverse() const { return *this; }

  static const LatticeWeightTpl Zero() {
    return LatticeWeightTpl(kInf(), kInf());
  }
  static const LatticeWeightTpl One() { return LatticeWeightTpl(0, 0); }
  static const LatticeWeightTpl NoWeight() {
    return LatticeWeightTpl(std::numeric_limits<T>::quiet_NaN(),
                            std::numeric_limits<T>::quiet_NaN());
  }

  // "lattice4" for float, "lattice8" for double.
  static const std::string &Type() {
    static const std::string type(sizeof(T) == 4 ? "lattice4" : "lattice8");
    return type;
  }

  // A member has no NaN, no -inf, and is either finite in both values or
  // +inf in both (so that Zero is unique).
  bool Member() const {
    if (std::isnan(value1_) || std::isnan(value2_)) return false;
    if (value1_ == -kInf() || value2_ == -kInf()) return false;
    bool inf1 = (value1_ == kInf()), inf2 = (value2_ == kInf());
    return inf1 == inf2;
  }

  // Rounds each value to a multiple of delta; weights whose total is infinite
  // or NaN become the corresponding special pair.
  LatticeWeightTpl Quantize(float delta = kDelta) const {
    T sum = value1_ + value2_;
    if (sum == -kInf()) return LatticeWeightTpl(-kInf(), -kInf());
    if (sum == kInf()) return LatticeWeightTpl(kInf(), kInf());
    if (sum != sum) return LatticeWeightTpl(sum, sum);
    return LatticeWeightTpl(std::floor(value1_ / delta + 0.5F) * delta,
                            std::floor(value2_ / delta + 0.5F) * delta);
  }

  static constexpr uint64 Properties() {
    return kLeftSemiring | kRightSemiring | kCommutative | kPath | kIdempotent;
  }

  // OpenFst-style binary I/O: the two values as raw T.
  std::istream &Read(std::istream &strm) {
    ReadType(strm, &value1_);
    ReadType(strm, &value2_);
    return strm;
  }
  std::ostream &Write(std::ostream &strm) const {
    WriteType(strm, value1_);
    WriteType(strm, value2_);
    return strm;
  }

  // Sum of the bit patterns of the two values, each zero-extended to size_t.
  size_t Hash() const { return BitsOf(value1_) + BitsOf(value2_); }

  // Writes one value in the text form: "Infinity", "-Infinity", "BadNumber"
  // or the number as the stream formats it.
  static void WriteFloatType(std::ostream &strm, T f) {
    if (f == kInf())
      strm << "Infinity";
    else if (f == -kInf())
      strm << "-Infinity";
    else if (f != f)
      strm << "BadNumber";
    else
      strm << f;
  }

  // Reads one whitespace-delimited value in the text form; sets badbit if the
  // token is not entirely a number.
  static void ReadFloatType(std::istream &strm, T &f) {
    std::string s;
    strm >> s;
    if (s == "Infinity") {
      f = kInf();
    } else if (s == "-Infinity") {
      f = -kInf();
    } else if (s == "BadNumber") {
      f = std::numeric_limits<T>::quiet_NaN();
    } else {
      char *end = nullptr;
      f = static_cast<T>(std::strtod(s.c_str(), &end));
      if (end < s.c_str() + s.size()) strm.clear(std::ios::badbit);
    }
  }

  // Reads "value1<separator>value2" (leading whitespace skipped).
  std::istream &ReadText(std::istream &strm, char separator) {
    int c;
    do {
      c = strm.get();
    } while (std::isspace(c));
    std::string first;
    while (c != separator) {
      if (c == EOF) {
        strm.clear(std::ios::badbit);
        return strm;
      }
      first += static_cast<char>(c);
      c = strm.get();
    }
    std::istringstream first_strm(first);
    ReadFloatType(first_strm, value1_);
    ReadFloatType(strm, value2_);
    return strm;
  }

 private:
  static constexpr T kInf() { return std::numeric_limits<T>::infinity(); }
  static size_t BitsOf(T f) {
    size_t bits = 0;
    static_assert(sizeof(T) <= sizeof(size_t), "float wider than size_t");
    std::memcpy(&bits, &f, sizeof(T));
    return bits;
  }

  T value1_;
  T value2_;
};

// Multiplies the pair (value1, value2), seen as a column vector, by the 2x2
// matrix `scale` (only its first two rows and columns are read; the caller
// guarantees they exist). Zero stays Zero.
template <class FloatType, class ScaleFloatType>
inline LatticeWeightTpl<FloatType> ScaleTupleWeight(
    const LatticeWeightTpl<FloatType> &w,
    const std::vector<std::vector<ScaleFloatType>> &scale) {
  if (w.Value1() == std::numeric_limits<FloatType>::infinity())
    return LatticeWeightTpl<FloatType>::Zero();
  return LatticeWeightTpl<FloatType>(
      scale[0][0] * w.Value1() + scale[0][1] * w.Value2(),
      scale[1][0] * w.Value1() + scale[1][1] * w.Value2());
}

// The same for a pair of tropical weights (either Zero gives Zero).
template <class FloatType, class ScaleFloatType>
inline PairWeight<TropicalWeightTpl<FloatType>, TropicalWeightTpl<FloatType>>
ScaleTupleWeight(const PairWeight<TropicalWeightTpl<FloatType>,
                                  TropicalWeightTpl<FloatType>> &w,
                 const std::vector<std::vector<ScaleFloatType>> &scale) {
  typedef TropicalWeightTpl<FloatType> Base;
  typedef PairWeight<Base, Base> Pair;
  if (w.Value1() == Base::Zero() || w.Value2() == Base::Zero())
    return Pair(Base::Zero(), Base::Zero());
  FloatType a = w.Value1().Value(), b = w.Value2().Value();
  return Pair(Base(scale[0][0] * a + scale[0][1] * b),
              Base(scale[1][0] * a + scale[1][1] * b));
}

template <class FloatType>
inline bool operator==(const LatticeWeightTpl<FloatType> &a,
                       const LatticeWeightTpl<FloatType> &b) {
  // volatile keeps excess precision out of the comparison.
  volatile FloatType a1 = a.Value1(), a2 = a.Value2(), b1 = b.Value1(),
                     b2 = b.Value2();
  return a1 == b1 && a2 == b2;
}

template <class FloatType>
inline bool operator!=(const LatticeWeightTpl<FloatType> &a,
                       const LatticeWeightTpl<FloatType> &b) {
  volatile FloatType a1 = a.Value1(), a2 = a.Value2(), b1 = b.Value1(),
                     b2 = b.Value2();
  return a1 != b1 || a2 != b2;
}

// Total order used by Plus: 1 if w1 is better (smaller total cost, ties
// broken by smaller value1), -1 if worse, 0 if equal.
template <class FloatType>
inline int Compare(const LatticeWeightTpl<FloatType> &w1,
                   const LatticeWeightTpl<FloatType> &w2) {
  FloatType f1 = w1.Value1() + w1.Value2(), f2 = w2.Value1() + w2.Value2();
  if (f1 < f2) return 1;
  if (f1 > f2) return -1;
  if (w1.Value1() < w2.Value1()) return 1;
  if (w1.Value1() > w2.Value1()) return -1;
  return 0;
}

template <class FloatType>
inline LatticeWeightTpl<FloatType> Plus(const LatticeWeightTpl<FloatType> &w1,
                                        const LatticeWeightTpl<FloatType> &w2) {
  return Compare(w1, w2) >= 0 ? w1 : w2;
}

template <class FloatType>
inline LatticeWeightTpl<FloatType> Times(
    const LatticeWeightTpl<FloatType> &w1,
    const LatticeWeightTpl<FloatType> &w2) {
  return LatticeWeightTpl<FloatType>(w1.Value1() + w2.Value1(),
                                     w1.Value2() + w2.Value2());
}

// w1 / w2 (the semiring is commutative, so the side does not matter). An
// invalid result (NaN, -inf, or only one value infinite) becomes Zero.
template <class FloatType>
inline LatticeWeightTpl<FloatType> Divide(const LatticeWeightTpl<FloatType> &w1,
                                          const LatticeWeightTpl<FloatType> &w2,
                                          DivideType typ = DIVIDE_ANY) {
  typedef std::numeric_limits<FloatType> Limits;
  FloatType a = w1.Value1() - w2.Value1(), b = w1.Value2() - w2.Value2();
  if (a != a || b != b || a == -Limits::infinity() ||
      b == -Limits::infinity()) {
    KALDI_WARN << "LatticeWeightTpl::Divide, NaN or invalid number produced. "
               << "[dividing by zero?]  Returning zero";
    return LatticeWeightTpl<FloatType>::Zero();
  }
  if (a == Limits::infinity() || b == Limits::infinity())
    return LatticeWeightTpl<FloatType>::Zero();
  return LatticeWeightTpl<FloatType>(a, b);
}

template <class FloatType>
inline bool ApproxEqual(const LatticeWeightTpl<FloatType> &w1,
                        const LatticeWeightTpl<FloatType> &w2,
                        float delta = kDelta) {
  if (w1.Value1() == w2.Value1() && w1.Value2() == w2.Value2()) return true;
  return std::fabs((w1.Value1() + w1.Value2()) - (w2.Value1() + w2.Value2())) <=
         delta;
}

// OpenFst's NaturalLess is "better than" in the semiring order. OpenFst's
// own partial specialisations compete with a partial one here, so these are
// full specialisations for the float and double weights.
#define KALDI_LATTICE_NATURAL_LESS(WeightT)                     \
  template <>                                                   \
  class NaturalLess<WeightT> {                                  \
   public:                                                      \
    typedef WeightT Weight;                                     \
    NaturalLess() {}                                            \
    bool operator()(const Weight &w1, const Weight &w2) const { \
      return Compare(w1, w2) == 1;                              \
    }                                                           \
  };
KALDI_LATTICE_NATURAL_LESS(LatticeWeightTpl<float>)
KALDI_LATTICE_NATURAL_LESS(LatticeWeightTpl<double>)

template <class FloatType>
inline std::ostream &operator<<(std::ostream &strm,
                                const LatticeWeightTpl<FloatType> &w) {
  char sep = lattice_internal::WeightSeparator();
  LatticeWeightTpl<FloatType>::WriteFloatType(strm, w.Value1());
  strm << sep;
  LatticeWeightTpl<FloatType>::WriteFloatType(strm, w.Value2());
  return strm;
}

template <class FloatType>
inline std::istream &operator>>(std::istream &strm,
                                LatticeWeightTpl<FloatType> &w) {
  return w.ReadText(strm, lattice_internal::WeightSeparator());
}

template <class WeightType, class IntType>
class CompactLatticeWeightTpl {
 public:
  typedef WeightType W;
  typedef CompactLatticeWeightTpl<WeightType, IntType> ReverseWeight;

  CompactLatticeWeightTpl() {}
  CompactLatticeWeightTpl(const WeightType &w, const std::vector<IntType> &s)
      : weight_(w), string_(s) {}
  CompactLatticeWeightTpl(const CompactLatticeWeightTpl &other) = default;
  CompactLatticeWeightTpl &operator=(const CompactLatticeWeightTpl &other) =
      default;

  const W &Weight() const { return weight_; }
  const std::vector<IntType> &String() const { return string_; }
  void SetWeight(const W &w) { weight_ = w; }
  void SetString(const std::vector<IntType> &s) { string_ = s; }

  static const CompactLatticeWeightTpl Zero() {
    return CompactLatticeWeightTpl(WeightType::Zero(), std::vector<IntType>());
  }
  static const CompactLatticeWeightTpl One() {
    return CompactLatticeWeightTpl(WeightType::One(), std::vector<IntType>());
  }
  static const CompactLatticeWeightTpl NoWeight() {
    return CompactLatticeWeightTpl(WeightType::NoWeight(),
                                   std::vector<IntType>());
  }

  // The byte size of IntType as one decimal digit.
  static std::string GetIntSizeString() {
    return std::string(1, static_cast<char>('0' + sizeof(IntType)));
  }
  // "compact" + the weight type + the integer size, e.g. "compactlattice44".
  static const std::string &Type() {
    static const std::string type =
        "compact" + WeightType::Type() + GetIntSizeString();
    return type;
  }

  CompactLatticeWeightTpl Reverse() const {
    std::vector<IntType> reversed(string_.rbegin(), string_.rend());
    return CompactLatticeWeightTpl(weight_.Reverse(), reversed);
  }

  // Zero must be unique, so a Zero weight with a non-empty string is not a
  // member.
  bool Member() const {
    if (!weight_.Member()) return false;
    if (weight_ == WeightType::Zero()) return string_.empty();
    return true;
  }

  CompactLatticeWeightTpl Quantize(float delta = kDelta) const {
    return CompactLatticeWeightTpl(weight_.Quantize(delta), string_);
  }

  static constexpr uint64 Properties() {
    return kLeftSemiring | kRightSemiring | kPath | kIdempotent;
  }

  // OpenFst-style binary I/O: the weight, an int32 length, the labels.
  std::istream &Read(std::istream &strm) {
    weight_.Read(strm);
    if (strm.fail()) return strm;
    int32 size;
    ReadType(strm, &size);
    if (strm.fail()) return strm;
    if (size < 0) {
      KALDI_WARN << "Negative string size!  Read failure";
      strm.clear(std::ios::badbit);
      return strm;
    }
    string_.clear();
    // Grow as the labels arrive, so that a corrupt size cannot allocate more
    // than the stream holds.
    for (int32 i = 0; i < size; i++) {
      IntType label;
      ReadType(strm, &label);
      if (strm.fail()) return strm;
      string_.push_back(label);
    }
    return strm;
  }
  std::ostream &Write(std::ostream &strm) const {
    weight_.Write(strm);
    if (strm.fail()) return strm;
    int32 size = static_cast<int32>(string_.size());
    WriteType(strm, size);
    for (int32 i = 0; i < size; i++) WriteType(strm, string_[i]);
    return strm;
  }

  size_t Hash() const {
    size_t ans = weight_.Hash();
    size_t mult = 6967;
    for (size_t i = 0; i < string_.size(); i++) {
      ans += string_[i] * mult;
      mult *= 7499;
    }
    return ans;
  }

 private:
  W weight_;
  std::vector<IntType> string_;
};

template <class WeightType, class IntType>
inline bool operator==(const CompactLatticeWeightTpl<WeightType, IntType> &a,
                       const CompactLatticeWeightTpl<WeightType, IntType> &b) {
  return a.Weight() == b.Weight() && a.String() == b.String();
}

template <class WeightType, class IntType>
inline bool operator!=(const CompactLatticeWeightTpl<WeightType, IntType> &a,
                       const CompactLatticeWeightTpl<WeightType, IntType> &b) {
  return a.Weight() != b.Weight() || a.String() != b.String();
}

template <class WeightType, class IntType>
inline bool ApproxEqual(const CompactLatticeWeightTpl<WeightType, IntType> &a,
                        const CompactLatticeWeightTpl<WeightType, IntType> &b,
                        float delta = kDelta) {
  return ApproxEqual(a.Weight(), b.Weight(), delta) && a.String() == b.String();
}

// Total order: first the weights; on a tie the shorter string is better, and
// strings of equal length compare lexicographically (smaller is worse).
template <class WeightType, class IntType>
inline int Compare(const CompactLatticeWeightTpl<WeightType, IntType> &w1,
                   const CompactLatticeWeightTpl<WeightType, IntType> &w2) {
  int c = Compare(w1.Weight(), w2.Weight());
  if (c != 0) return c;
  size_t l1 = w1.String().size(), l2 = w2.String().size();
  if (l1 > l2) return -1;
  if (l1 < l2) return 1;
  for (size_t i = 0; i < l1; i++) {
    if (w1.String()[i] < w2.String()[i]) return -1;
    if (w1.String()[i] > w2.String()[i]) return 1;
  }
  return 0;
}

namespace lattice_internal {
typedef CompactLatticeWeightTpl<LatticeWeightTpl<float>, int32> CompactF;
typedef CompactLatticeWeightTpl<LatticeWeightTpl<double>, int32> CompactD;
}  // namespace lattice_internal
KALDI_LATTICE_NATURAL_LESS(lattice_internal::CompactF)
KALDI_LATTICE_NATURAL_LESS(lattice_internal::CompactD)
#undef KALDI_LATTICE_NATURAL_LESS

// Compare for the tropical weight, so that code written for lattice weights
// also works on it.
inline int Compare(const TropicalWeight &w1, const TropicalWeight &w2) {
  float f1 = w1.Value(), f2 = w2.Value();
  if (f1 == f2) return 0;
  return f1 > f2 ? -1 : 1;
}

template <class WeightType, class IntType>
inline CompactLatticeWeightTpl<WeightType, IntType> Plus(
    const CompactLatticeWeightTpl<WeightType, IntType> &w1,
    const CompactLatticeWeightTpl<WeightType, IntType> &w2) {
  return Compare(w1, w2) >= 0 ? w1 : w2;
}

template <class WeightType, class IntType>
inline CompactLatticeWeightTpl<WeightType, IntType> Times(
    const CompactLatticeWeightTpl<WeightType, IntType> &w1,
    const CompactLatticeWeightTpl<WeightType, IntType> &w2) {
  WeightType w = Times(w1.Weight(), w2.Weight());
  if (w == WeightType::Zero())
    return CompactLatticeWeightTpl<WeightType, IntType>::Zero();
  std::vector<IntType> s(w1.String());
  s.insert(s.end(), w2.String().begin(), w2.String().end());
  return CompactLatticeWeightTpl<WeightType, IntType>(w, s);
}

// Left division removes w2's string from the front of w1's, right division
// from its back; DIVIDE_ANY is refused, as are division by Zero and strings
// that do not match.
template <class WeightType, class IntType>
inline CompactLatticeWeightTpl<WeightType, IntType> Divide(
    const CompactLatticeWeightTpl<WeightType, IntType> &w1,
    const CompactLatticeWeightTpl<WeightType, IntType> &w2,
    DivideType div = DIVIDE_ANY) {
  typedef CompactLatticeWeightTpl<WeightType, IntType> CW;
  if (w1.Weight() == WeightType::Zero()) {
    if (w2.Weight() != WeightType::Zero()) return CW::Zero();
    KALDI_ERR << "Division by zero [0/0]";
  } else if (w2.Weight() == WeightType::Zero()) {
    KALDI_ERR << "Error: division by zero";
  }
  WeightType w = Divide(w1.Weight(), w2.Weight());
  const std::vector<IntType> &v1 = w1.String(), &v2 = w2.String();
  if (v2.size() > v1.size()) KALDI_ERR << "Cannot divide, length mismatch";
  if (div == DIVIDE_LEFT) {
    if (!std::equal(v2.begin(), v2.end(), v1.begin()))
      KALDI_ERR << "Cannot divide, data mismatch";
    return CW(w, std::vector<IntType>(v1.begin() + v2.size(), v1.end()));
  } else if (div == DIVIDE_RIGHT) {
    if (!std::equal(v2.begin(), v2.end(), v1.end() - v2.size()))
      KALDI_ERR << "Cannot divide, data mismatch";
    return CW(w, std::vector<IntType>(v1.begin(), v1.end() - v2.size()));
  }
  KALDI_ERR << "Cannot divide CompactLatticeWeightTpl with DIVIDE_ANY";
  return CW::Zero();
}

template <class WeightType, class IntType>
inline std::ostream &operator<<(
    std::ostream &strm, const CompactLatticeWeightTpl<WeightType, IntType> &w) {
  strm << w.Weight();
  strm << lattice_internal::WeightSeparator();
  for (size_t i = 0; i < w.String().size(); i++) {
    if (i > 0) strm << lattice_internal::kLabelSeparator;
    strm << w.String()[i];
  }
  return strm;
}

// Reads one whitespace-delimited token "value1,value2,l1_l2_..." (the labels
// may be absent).
template <class WeightType, class IntType>
inline std::istream &operator>>(
    std::istream &strm, CompactLatticeWeightTpl<WeightType, IntType> &w) {
  std::string token;
  strm >> token;
  if (strm.fail()) return strm;
  char sep = lattice_internal::WeightSeparator();
  size_t pos = token.find_last_of(sep);
  if (pos == std::string::npos) {
    strm.clear(std::ios::badbit);
    return strm;
  }
  std::istringstream weight_strm(token.substr(0, pos));
  WeightType weight;
  weight_strm >> weight;
  w.SetWeight(weight);
  if (weight_strm.fail() || !weight_strm.eof()) {
    strm.clear(std::ios::badbit);
    return strm;
  }
  std::string labels_text = token.substr(pos + 1);
  std::vector<IntType> labels;
  const char *c = labels_text.c_str();
  while (*c != '\0') {
    if (*c == lattice_internal::kLabelSeparator) c++;
    char *end;
    long value = std::strtol(c, &end, 10);
    if (end == c || static_cast<long>(static_cast<IntType>(value)) != value) {
      strm.clear(std::ios::badbit);
      return strm;
    }
    c = end;
    labels.push_back(static_cast<IntType>(value));
  }
  w.SetString(labels);
  return strm;
}

// The common divisor used by weight pushing: the better weight and the
// longest common prefix of the strings.
template <class BaseWeightType, class IntType>
class CompactLatticeWeightCommonDivisorTpl {
 public:
  typedef CompactLatticeWeightTpl<BaseWeightType, IntType> Weight;
  Weight operator()(const Weight &w1, const Weight &w2) const {
    const std::vector<IntType> &s1 = w1.String(), &s2 = w2.String();
    size_t n = 0;
    while (n < s1.size() && n < s2.size() && s1[n] == s2[n]) n++;
    return Weight(Plus(w1.Weight(), w2.Weight()),
                  std::vector<IntType>(s1.begin(), s1.begin() + n));
  }
};

// Scales the cost pair of a compact weight; the string is kept.
template <class Weight, class IntType, class ScaleFloatType>
inline CompactLatticeWeightTpl<Weight, IntType> ScaleTupleWeight(
    const CompactLatticeWeightTpl<Weight, IntType> &w,
    const std::vector<std::vector<ScaleFloatType>> &scale) {
  return CompactLatticeWeightTpl<Weight, IntType>(
      Weight(ScaleTupleWeight(w.Weight(), scale)), w.String());
}

// Conversions between the float and double variants, and from a lattice
// weight to the tropical weight of its total cost.
template <class Float1, class Float2>
inline void ConvertLatticeWeight(const LatticeWeightTpl<Float1> &w_in,
                                 LatticeWeightTpl<Float2> *w_out) {
  w_out->SetValue1(w_in.Value1());
  w_out->SetValue2(w_in.Value2());
}

template <class Float1, class Float2, class Int>
inline void ConvertLatticeWeight(
    const CompactLatticeWeightTpl<LatticeWeightTpl<Float1>, Int> &w_in,
    CompactLatticeWeightTpl<LatticeWeightTpl<Float2>, Int> *w_out) {
  w_out->SetWeight(
      LatticeWeightTpl<Float2>(w_in.Weight().Value1(), w_in.Weight().Value2()));
  w_out->SetString(w_in.String());
}

template <class Float1, class Float2>
inline void ConvertLatticeWeight(const LatticeWeightTpl<Float1> &w_in,
                                 TropicalWeightTpl<Float2> *w_out) {
  *w_out = Times(TropicalWeightTpl<Float2>(w_in.Value1()),
                 TropicalWeightTpl<Float2>(w_in.Value2()));
}

// The total cost value1 + value2 in double.
template <class Float>
inline double ConvertToCost(const LatticeWeightTpl<Float> &w) {
  return static_cast<double>(w.Value1()) + static_cast<double>(w.Value2());
}

template <class Float, class Int>
inline double ConvertToCost(
    const CompactLatticeWeightTpl<LatticeWeightTpl<Float>, Int> &w) {
  return ConvertToCost(w.Weight());
}

template <class Float>
inline double ConvertToCost(const TropicalWeightTpl<Float> &w) {
  return w.Value();
}

}  // namespace fst

#endif  // KALDI_FSTEXT_LATTICE_WEIGHT_H_
