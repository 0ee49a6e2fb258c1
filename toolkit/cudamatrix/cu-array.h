// CuArrayBase, CuArray and CuSubArray: GPU-library arrays of integers or
// small structs (the counterparts of std::vector), kept in host memory.
#ifndef KALDI_CUDAMATRIX_CU_ARRAY_H_
#define KALDI_CUDAMATRIX_CU_ARRAY_H_

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/io-funcs.h"
#include "cudamatrix/cu-common.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

template <typename T>
class CuArray;
template <typename T>
class CuSubArray;

template <typename T>
class CuArrayBase {
  friend class CuArray<T>;
  friend class CuSubArray<T>;

 public:
  MatrixIndexT Dim() const { return dim_; }
  const T *Data() const { return data_; }
  T *Data() { return data_; }

  // Sets every byte to zero.
  void SetZero() {
    if (dim_ != 0) std::memset(static_cast<void *>(data_), 0, dim_ * sizeof(T));
  }
  // Copies src, which must have the same dimension.
  void CopyFromArray(const CuArrayBase<T> &src) {
    KALDI_ASSERT(src.Dim() == Dim());
    if (dim_ != 0) std::copy(src.data_, src.data_ + dim_, data_);
  }
  // Copies src, which must have the same dimension.
  void CopyFromVec(const std::vector<T> &src) {
    KALDI_ASSERT(static_cast<size_t>(dim_) == src.size());
    if (dim_ != 0) std::copy(src.begin(), src.end(), data_);
  }
  // Resizes *dst to Dim() and copies into it.
  void CopyToVec(std::vector<T> *dst) const {
    dst->assign(data_, data_ + dim_);
  }
  // Copies Dim() elements to dst.
  void CopyToHost(T *dst) const {
    KALDI_ASSERT(dst != NULL || dim_ == 0);
    if (dim_ != 0) std::copy(data_, data_ + dim_, dst);
  }
  // Integer element types only.
  void Set(const T &value) { std::fill(data_, data_ + dim_, value); }
  // Element i = base + i (integer types).
  void Sequence(const T base) {
    for (MatrixIndexT i = 0; i < dim_; i++) data_[i] = base + i;
  }
  void Add(const T &value) {
    for (MatrixIndexT i = 0; i < dim_; i++) data_[i] += value;
  }
  T Min() const {
    KALDI_ASSERT(this->Dim() > 0);
    return *std::min_element(data_, data_ + dim_);
  }
  T Max() const {
    KALDI_ASSERT(this->Dim() > 0);
    return *std::max_element(data_, data_ + dim_);
  }

 protected:
  CuArrayBase() : data_(NULL), dim_(0) {}
  T *data_;
  MatrixIndexT dim_;
};

// An array that owns its elements.
template <typename T>
class CuArray : public CuArrayBase<T> {
 public:
  CuArray() {}
  explicit CuArray(MatrixIndexT dim, MatrixResizeType resize_type = kSetZero) {
    Resize(dim, resize_type);
  }
  explicit CuArray(const std::vector<T> &src) { CopyFromVec(src); }
  CuArray(const CuArray<T> &src) { CopyFromArray(src); }
  ~CuArray() {}

  // kSetZero or kUndefined (the elements are zeroed either way).
  void Resize(MatrixIndexT dim, MatrixResizeType resize_type = kSetZero) {
    KALDI_ASSERT((resize_type == kSetZero || resize_type == kUndefined) &&
                 dim >= 0);
    storage_.assign(dim, T());
    Sync();
  }
  void Destroy() {
    std::vector<T>().swap(storage_);
    Sync();
  }
  // Resizes to src.size() and copies.
  void CopyFromVec(const std::vector<T> &src) {
    storage_ = src;
    Sync();
  }
  // Resizes to src.Dim() and copies.
  void CopyFromArray(const CuArrayBase<T> &src) {
    if (&src == this) return;
    storage_.assign(src.Data(), src.Data() + src.Dim());
    Sync();
  }
  CuArray<T> &operator=(const CuArray<T> &in) {
    this->CopyFromArray(in);
    return *this;
  }
  CuArray<T> &operator=(const std::vector<T> &in) {
    this->CopyFromVec(in);
    return *this;
  }
  void Swap(CuArray<T> *other) {
    storage_.swap(other->storage_);
    Sync();
    other->Sync();
  }
  // The integer-vector form of the basic I/O routines (integer T only).
  void Read(std::istream &is, bool binary) {
    std::vector<T> tmp;
    ReadIntegerVector(is, binary, &tmp);
    CopyFromVec(tmp);
  }
  void Write(std::ostream &os, bool binary) const {
    std::vector<T> tmp;
    this->CopyToVec(&tmp);
    WriteIntegerVector(os, binary, tmp);
  }

 private:
  void Sync() {
    this->data_ = storage_.empty() ? NULL : storage_.data();
    this->dim_ = storage_.size();
  }
  std::vector<T> storage_;
};

// A view of part of another array.
template <typename T>
class CuSubArray : public CuArrayBase<T> {
 public:
  CuSubArray(const CuArrayBase<T> &src, MatrixIndexT offset, MatrixIndexT dim) {
    KALDI_ASSERT(offset >= 0 && dim >= 0 &&
                 static_cast<int64>(offset) + dim <= src.Dim());
    this->data_ = const_cast<T *>(src.Data()) + offset;
    this->dim_ = dim;
  }
  CuSubArray(const T *data, MatrixIndexT length) {
    KALDI_ASSERT(length >= 0 && (data != NULL || length == 0));
    this->data_ = const_cast<T *>(data);
    this->dim_ = length;
  }
};

template <typename T>
std::ostream &operator<<(std::ostream &out, const CuArray<T> &vec) {
  std::vector<T> tmp;
  vec.CopyToVec(&tmp);
  out << "[";
  for (size_t i = 0; i < tmp.size(); i++) out << " " << tmp[i];
  out << " ]\n";
  return out;
}

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_ARRAY_H_
