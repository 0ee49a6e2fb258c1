// Enumerations, index types and forward declarations shared by the matrix
// library.
#ifndef KALDI_MATRIX_MATRIX_COMMON_H_
#define KALDI_MATRIX_MATRIX_COMMON_H_

#include <cstddef>

#include "base/kaldi-types.h"

namespace kaldi {

// The values are the CBLAS transpose codes, so they pass straight to BLAS.
typedef enum { kTrans = 112, kNoTrans = 111 } MatrixTransposeType;

// What happens to the contents when a matrix or vector is sized or resized.
typedef enum { kSetZero, kUndefined, kCopyData } MatrixResizeType;

// How the row stride of a new matrix is chosen.
typedef enum { kDefaultStride, kStrideEqualNumCols } MatrixStrideType;

// Which triangle a symmetric copy takes from a full matrix.
typedef enum {
  kTakeLower,
  kTakeUpper,
  kTakeMean,
  kTakeMeanAndCheck
} SpCopyType;

template <typename Real>
class VectorBase;
template <typename Real>
class Vector;
template <typename Real>
class SubVector;
template <typename Real>
class MatrixBase;
template <typename Real>
class SubMatrix;
template <typename Real>
class Matrix;
template <typename Real>
class SpMatrix;
template <typename Real>
class TpMatrix;
template <typename Real>
class PackedMatrix;
template <typename Real>
class SparseMatrix;
template <typename Real>
class SparseVector;
template <typename Real>
class CuMatrixBase;
template <typename Real>
class CuSubMatrix;
template <typename Real>
class CuMatrix;
template <typename Real>
class CuVectorBase;
template <typename Real>
class CuSubVector;
template <typename Real>
class CuVector;
template <typename Real>
class CuPackedMatrix;
template <typename Real>
class CuSpMatrix;
template <typename Real>
class CuTpMatrix;
template <typename Real>
class CuSparseMatrix;
class CompressedMatrix;
class GeneralMatrix;

// Maps float to double and double to float; reading code uses it to go
// through a temporary of the other precision.
template <typename T>
class OtherReal {};
template <>
class OtherReal<float> {
 public:
  typedef double Real;
};
template <>
class OtherReal<double> {
 public:
  typedef float Real;
};

// No single matrix or vector allocation may exceed this (bytes); larger
// requests are refused before the allocator sees them.
const size_t kMaxMatrixAllocationBytes = static_cast<size_t>(1) << 46;

typedef int32 MatrixIndexT;
typedef int32 SignedMatrixIndexT;
typedef uint32 UnsignedMatrixIndexT;

}  // namespace kaldi

#endif  // KALDI_MATRIX_MATRIX_COMMON_H_
