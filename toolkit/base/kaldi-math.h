// Math helpers of the toolkit: log-domain arithmetic, the process-wide random
// generator (on the C library's rand(), seedable with srand()), and small
// integer utilities.
#ifndef KALDI_BASE_KALDI_MATH_H_
#define KALDI_BASE_KALDI_MATH_H_

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/kaldi-error.h"
#include "base/kaldi-types.h"

#ifndef DBL_EPSILON
#define DBL_EPSILON 2.2204460492503131e-16
#endif
#ifndef FLT_EPSILON
#define FLT_EPSILON 1.19209290e-7f
#endif
#ifndef M_PI
#define M_PI 3.1415926535897932384626433832795
#endif
#ifndef M_SQRT2
#define M_SQRT2 1.4142135623730950488016887
#endif
#ifndef M_2PI
#define M_2PI 6.283185307179586476925286766559005
#endif
#ifndef M_SQRT1_2
#define M_SQRT1_2 0.7071067811865475244008443621048490
#endif
#ifndef M_LOG_2PI
#define M_LOG_2PI 1.8378770664093454835606594728112
#endif
#ifndef M_LN2
#define M_LN2 0.693147180559945309417232121458
#endif
#ifndef M_LN10
#define M_LN10 2.302585092994045684017991454684
#endif

#define KALDI_ISNAN std::isnan
#define KALDI_ISINF std::isinf
#define KALDI_ISFINITE(x) std::isfinite(x)

namespace kaldi {

inline double Exp(double x) { return std::exp(x); }
inline float Exp(float x) { return std::exp(x); }
inline double Log(double x) { return std::log(x); }
inline float Log(float x) { return std::log(x); }
inline double Log1p(double x) { return std::log1p(x); }
inline float Log1p(float x) { return std::log1p(x); }

// log(epsilon): below this difference, LogAdd returns the larger argument.
static const double kMinLogDiffDouble = std::log(DBL_EPSILON);
static const float kMinLogDiffFloat = std::log(FLT_EPSILON);

const float kLogZeroFloat = -std::numeric_limits<float>::infinity();
const double kLogZeroDouble = -std::numeric_limits<double>::infinity();
const BaseFloat kLogZeroBaseFloat = -std::numeric_limits<BaseFloat>::infinity();

// A private generator state for thread-local streams of random numbers; a
// null state means the process-wide generator.
struct RandomState {
  RandomState();
  unsigned seed;
};

// Next value of the generator (rand(), under a lock, or rand_r on a state).
int Rand(struct RandomState *state = nullptr);

// Uniform integer in [first, last].
int32 RandInt(int32 first, int32 last, struct RandomState *state = nullptr);

// True with probability prob.
bool WithProb(BaseFloat prob, struct RandomState *state = nullptr);

// Uniform on the open interval (0, 1).
inline float RandUniform(struct RandomState *state = nullptr) {
  return static_cast<float>((Rand(state) + 1.0) / (RAND_MAX + 2.0));
}

// Standard normal draw (Box-Muller on two uniform draws).
inline float RandGauss(struct RandomState *state = nullptr) {
  return static_cast<float>(sqrtf(-2 * Log(RandUniform(state))) *
                            cosf(2 * M_PI * RandUniform(state)));
}

int32 RandPoisson(float lambda, struct RandomState *state = nullptr);

// Two independent standard normal draws.
void RandGauss2(float *a, float *b, RandomState *state = nullptr);
void RandGauss2(double *a, double *b, RandomState *state = nullptr);

// Randomly rounds a small posterior to zero or +-prune_thresh, keeping its
// expectation.
template <class Float>
inline Float RandPrune(Float post, BaseFloat prune_thresh,
                       struct RandomState *state = nullptr) {
  KALDI_ASSERT(prune_thresh >= 0.0);
  if (post == 0.0 || std::abs(post) >= prune_thresh) return post;
  return (post >= 0 ? 1.0 : -1.0) *
         (RandUniform(state) <= std::fabs(post) / prune_thresh ? prune_thresh
                                                               : 0.0);
}

// log(exp(x) + exp(y)).
template <class Real>
inline Real LogAddTpl(Real x, Real y, Real min_log_diff) {
  Real diff;
  if (x < y) {
    diff = x - y;
    x = y;
  } else {
    diff = y - x;
  }
  if (diff >= min_log_diff) return x + Log1p(Exp(diff));
  return x;
}
inline double LogAdd(double x, double y) {
  return LogAddTpl<double>(x, y, kMinLogDiffDouble);
}
inline float LogAdd(float x, float y) {
  return LogAddTpl<float>(x, y, kMinLogDiffFloat);
}

// log(exp(x) - exp(y)); requires x >= y.
template <class Real>
inline Real LogSubTpl(Real x, Real y) {
  if (y >= x) {
    if (y == x) return -std::numeric_limits<Real>::infinity();
    KALDI_ERR << "Cannot subtract a larger from a smaller number.";
  }
  Real res = x + Log(static_cast<Real>(1.0) - Exp(y - x));
  if (KALDI_ISNAN(res)) return -std::numeric_limits<Real>::infinity();
  return res;
}
inline double LogSub(double x, double y) { return LogSubTpl<double>(x, y); }
inline float LogSub(float x, float y) { return LogSubTpl<float>(x, y); }

// True when a and b agree to a relative tolerance.
static inline bool ApproxEqual(float a, float b,
                               float relative_tolerance = 0.001) {
  if (a == b) return true;
  float diff = std::abs(a - b);
  if (diff == std::numeric_limits<float>::infinity() || diff != diff)
    return false;
  return diff <= relative_tolerance * (std::abs(a) + std::abs(b));
}

static inline void AssertEqual(float a, float b,
                               float relative_tolerance = 0.001) {
  KALDI_ASSERT(ApproxEqual(a, b, relative_tolerance));
}

// Smallest power of two >= n, for n > 0.
int32 RoundUpToNearestPowerOfTwo(int32 n);

// a / b rounded towards minus infinity.
static inline int32 DivideRoundingDown(int32 a, int32 b) {
  KALDI_ASSERT(b != 0);
  if (a * b >= 0) return a / b;
  if (a < 0) return (a - b + 1) / b;
  return (a - b - 1) / b;
}

template <class I>
I Gcd(I m, I n) {
  if (m == 0 || n == 0) {
    if (m == 0 && n == 0) KALDI_ERR << "Undefined GCD since m = 0, n = 0.";
    return (m == 0 ? (n > 0 ? n : -n) : (m > 0 ? m : -m));
  }
  while (true) {
    m %= n;
    if (m == 0) return (n > 0 ? n : -n);
    n %= m;
    if (n == 0) return (m > 0 ? m : -m);
  }
}

template <class I>
I Lcm(I m, I n) {
  KALDI_ASSERT(m > 0 && n > 0);
  I gcd = Gcd(m, n);
  return gcd * (m / gcd) * (n / gcd);
}

// Prime factors of m > 0 in increasing order, with repetition.
template <class I>
void Factorize(I m, std::vector<I> *factors) {
  KALDI_ASSERT(factors != nullptr && m >= 1);
  factors->clear();
  for (I p = 2; m > 1 && p * p <= m; ++p) {
    while (m % p == 0) {
      factors->push_back(p);
      m /= p;
    }
  }
  if (m > 1) factors->push_back(m);
}

inline double Hypot(double x, double y) { return std::hypot(x, y); }
inline float Hypot(float x, float y) { return std::hypot(x, y); }

}  // namespace kaldi

#endif  // KALDI_BASE_KALDI_MATH_H_
