// Integer and floating-point types of the toolkit.
#ifndef KALDI_BASE_KALDI_TYPES_H_
#define KALDI_BASE_KALDI_TYPES_H_

#include <cstdint>

namespace kaldi {
// The floating-point type used for most quantities (features, log-likelihoods).
typedef float BaseFloat;
}  // namespace kaldi

// The toolkit names its fixed-width integers without a namespace; OpenFst's
// compat header declares the same names, so both agree on the types.
typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef float float32;
typedef double double64;

#endif  // KALDI_BASE_KALDI_TYPES_H_
