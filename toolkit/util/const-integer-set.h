// An immutable set of integers with fast membership tests.
#ifndef KALDI_UTIL_CONST_INTEGER_SET_H_
#define KALDI_UTIL_CONST_INTEGER_SET_H_

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <set>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

// A set of integers fixed at construction (or by Read). count() is a range
// check plus, for members spread over a short range, one bit lookup;
// otherwise a binary search.
template <class I>
class ConstIntegerSet {
 public:
  ConstIntegerSet() { InitInternal(); }
  // The members are the vector's values, sorted, duplicates removed.
  explicit ConstIntegerSet(const std::vector<I> &input) : members_(input) {
    std::sort(members_.begin(), members_.end());
    members_.erase(std::unique(members_.begin(), members_.end()),
                   members_.end());
    InitInternal();
  }
  explicit ConstIntegerSet(const std::set<I> &input)
      : members_(input.begin(), input.end()) {
    InitInternal();
  }
  ConstIntegerSet(const ConstIntegerSet<I> &other) = default;
  ConstIntegerSet &operator=(const ConstIntegerSet<I> &other) = default;

  // 1 if i is a member, else 0.
  int count(I i) const {
    if (members_.empty() || i < lowest_ || i > highest_) return 0;
    if (contiguous_) return 1;
    if (!bits_.empty()) return bits_[static_cast<size_t>(i - lowest_)] ? 1 : 0;
    const std::vector<I> &sorted = sorted_.empty() ? members_ : sorted_;
    return std::binary_search(sorted.begin(), sorted.end(), i) ? 1 : 0;
  }

  typedef typename std::vector<I>::const_iterator iterator;
  iterator begin() const { return members_.begin(); }
  iterator end() const { return members_.end(); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  // The members as an integer vector (WriteIntegerVector's format).
  void Write(std::ostream &os, bool binary) const {
    WriteIntegerVector(os, binary, members_);
  }
  // Reads an integer vector and keeps it as it is stored.
  void Read(std::istream &is, bool binary) {
    std::vector<I> members;
    ReadIntegerVector(is, binary, &members);
    members_.swap(members);
    InitInternal();
  }

 private:
  // Builds the lookup data from members_. A vector read from a stream may
  // be unsorted or hold duplicates: then lookups use a sorted copy.
  void InitInternal() {
    KALDI_ASSERT_IS_INTEGER_TYPE(I);
    sorted_.clear();
    bits_.clear();
    contiguous_ = false;
    if (members_.empty()) return;
    bool sorted_unique = true;
    for (size_t i = 1; i < members_.size() && sorted_unique; i++)
      sorted_unique = members_[i - 1] < members_[i];
    if (!sorted_unique) {
      sorted_ = members_;
      std::sort(sorted_.begin(), sorted_.end());
      sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    }
    const std::vector<I> &sorted = sorted_unique ? members_ : sorted_;
    lowest_ = sorted.front();
    highest_ = sorted.back();
    uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(highest_) -
                                           static_cast<int64_t>(lowest_)) +
                     1;
    if (range == sorted.size()) {
      contiguous_ = true;
    } else if (range < sorted.size() * 8 * sizeof(I)) {
      bits_.assign(range, false);
      for (I member : sorted)
        bits_[static_cast<size_t>(member - lowest_)] = true;
    }
  }

  std::vector<I> members_;  // as constructed or read
  std::vector<I> sorted_;   // sorted and unique, if members_ is not
  std::vector<bool> bits_;  // membership over [lowest_, highest_], if dense
  I lowest_ = 0;
  I highest_ = 0;
  bool contiguous_ = false;  // every integer in [lowest_, highest_]
};

}  // namespace kaldi

#endif  // KALDI_UTIL_CONST_INTEGER_SET_H_
