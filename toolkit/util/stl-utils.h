// Small helpers over the standard containers: sorting and uniqueness,
// copies between sets, maps and vectors, and hash functions for vectors,
// pairs and strings.
#ifndef KALDI_UTIL_STL_UTILS_H_
#define KALDI_UTIL_STL_UTILS_H_

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

using std::unordered_map;
using std::unordered_set;

// Sorts and removes duplicates.
template <typename T>
inline void SortAndUniq(std::vector<T> *vec) {
  std::sort(vec->begin(), vec->end());
  vec->erase(std::unique(vec->begin(), vec->end()), vec->end());
}

// True if sorted in non-decreasing order.
template <typename T>
inline bool IsSorted(const std::vector<T> &vec) {
  for (size_t i = 1; i < vec.size(); i++)
    if (vec[i] < vec[i - 1]) return false;
  return true;
}

// True if sorted in increasing order (so without duplicates).
template <typename T>
inline bool IsSortedAndUniq(const std::vector<T> &vec) {
  for (size_t i = 1; i < vec.size(); i++)
    if (!(vec[i - 1] < vec[i])) return false;
  return true;
}

// Removes adjacent duplicates of a sorted vector.
template <typename T>
inline void Uniq(std::vector<T> *vec) {
  KALDI_PARANOID_ASSERT(IsSorted(*vec));
  vec->erase(std::unique(vec->begin(), vec->end()), vec->end());
}

template <class T>
void CopySetToVector(const std::set<T> &s, std::vector<T> *v) {
  v->assign(s.begin(), s.end());
}

template <class T>
void CopySetToVector(const unordered_set<T> &s, std::vector<T> *v) {
  v->assign(s.begin(), s.end());
}

template <class A, class B>
void CopyMapToVector(const std::map<A, B> &m,
                     std::vector<std::pair<A, B> > *v) {
  v->assign(m.begin(), m.end());
}

template <class A, class B>
void CopyMapKeysToVector(const std::map<A, B> &m, std::vector<A> *v) {
  v->clear();
  v->reserve(m.size());
  for (const auto &p : m) v->push_back(p.first);
}

template <class A, class B>
void CopyMapValuesToVector(const std::map<A, B> &m, std::vector<B> *v) {
  v->clear();
  v->reserve(m.size());
  for (const auto &p : m) v->push_back(p.second);
}

template <class A, class B>
void CopyMapKeysToSet(const std::map<A, B> &m, std::set<A> *s) {
  s->clear();
  for (const auto &p : m) s->insert(s->end(), p.first);
}

template <class A, class B>
void CopyMapValuesToSet(const std::map<A, B> &m, std::set<B> *s) {
  s->clear();
  for (const auto &p : m) s->insert(p.second);
}

template <class A>
void CopyVectorToSet(const std::vector<A> &v, std::set<A> *s) {
  s->clear();
  s->insert(v.begin(), v.end());
}

template <class A>
bool ContainsNullPointers(const std::vector<A *> &v) {
  for (const A *p : v)
    if (p == nullptr) return true;
  return false;
}

// Copies with conversion of each element.
template <typename A, typename B>
void CopyVectorToVector(const std::vector<A> &vec_in, std::vector<B> *vec_out) {
  vec_out->resize(vec_in.size());
  for (size_t i = 0; i < vec_in.size(); i++)
    (*vec_out)[i] = static_cast<B>(vec_in[i]);
}

// Hash of a vector of integers (the toolkit's polynomial hash, so that
// iteration orders of hash tables match it).
template <typename Int>
struct VectorHasher {
  size_t operator()(const std::vector<Int> &x) const noexcept {
    size_t ans = 0;
    for (Int i : x) ans = ans * kPrime + static_cast<size_t>(i);
    return ans;
  }
  VectorHasher() { KALDI_ASSERT_IS_INTEGER_TYPE(Int); }

 private:
  static constexpr int kPrime = 7853;
};

// Hash of a pair of integers.
template <typename Int1, typename Int2 = Int1>
struct PairHasher {
  size_t operator()(const std::pair<Int1, Int2> &x) const noexcept {
    return static_cast<size_t>(x.first) +
           static_cast<size_t>(x.second) * kPrime;
  }
  PairHasher() {
    KALDI_ASSERT_IS_INTEGER_TYPE(Int1);
    KALDI_ASSERT_IS_INTEGER_TYPE(Int2);
  }

 private:
  static constexpr int kPrime = 7853;
};

// Hash of a string.
struct StringHasher {
  size_t operator()(const std::string &str) const noexcept {
    size_t ans = 0;
    for (char c : str) ans = ans * kPrime + static_cast<size_t>(c);
    return ans;
  }

 private:
  static constexpr int kPrime = 7853;
};

template <typename T>
inline void ReverseVector(std::vector<T> *vec) {
  std::reverse(vec->begin(), vec->end());
}

// Orders pairs by their first members only.
template <class A, class B>
struct CompareFirstMemberOfPair {
  inline bool operator()(const std::pair<A, B> &p1, const std::pair<A, B> &p2) {
    return p1.first < p2.first;
  }
};

// Orders pairs by their second members, then their first.
template <class T>
struct ComparePair {
  bool operator()(const std::pair<T, T> &p1, const std::pair<T, T> &p2) const {
    return p1.second < p2.second ||
           (p1.second == p2.second && p1.first < p2.first);
  }
};

// Sorts (id, value) pairs by id and merges pairs with the same id by
// summing their values; pairs whose sum is zero are removed.
template <typename I, typename F>
inline void MergePairVectorSumming(std::vector<std::pair<I, F> > *vec) {
  KALDI_ASSERT_IS_INTEGER_TYPE(I);
  CompareFirstMemberOfPair<I, F> c;
  std::sort(vec->begin(), vec->end(), c);
  size_t out = 0;
  for (size_t in = 0; in < vec->size();) {
    std::pair<I, F> merged = (*vec)[in++];
    while (in < vec->size() && (*vec)[in].first == merged.first)
      merged.second += (*vec)[in++].second;
    if (merged.second != static_cast<F>(0)) (*vec)[out++] = merged;
  }
  vec->resize(out);
}

}  // namespace kaldi

#endif  // KALDI_UTIL_STL_UTILS_H_
