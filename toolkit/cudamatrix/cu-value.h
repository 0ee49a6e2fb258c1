// CuValue: a reference to one element of a GPU matrix or vector.
#ifndef KALDI_CUDAMATRIX_CU_VALUE_H_
#define KALDI_CUDAMATRIX_CU_VALUE_H_

#include "cudamatrix/cu-device.h"

namespace kaldi {

// Reads and writes one element; the elements live in host memory.
template <typename Real>
class CuValue {
 public:
  CuValue(Real *data) : data_(data) {}
  CuValue(const CuValue &other) : data_(other.data_) {}
  inline CuValue operator=(const CuValue<Real> &other) {
    *data_ = *other.data_;
    return *this;
  }
  inline Real operator=(Real r) {
    *data_ = r;
    return r;
  }
  inline Real operator+=(Real r) { return (*this = r + Real(*this)); }
  inline Real operator-=(Real r) { return (*this = Real(*this) - r); }
  inline operator Real() const { return *data_; }

 private:
  Real *data_;
};

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_VALUE_H_
