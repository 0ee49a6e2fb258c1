// HashList: the token container of the faster decoders. A singly linked list
// of (key, value) elements with a hash index over it, where the index can be
// dropped (Clear) while the list itself is handed to the caller; the decoders
// keep one index for the frame being built and walk the previous frame's
// list without one. Elements come from blocks owned by the container and are
// recycled through a free list, so steady-state decoding allocates nothing.
//
// List order (which decides ties in the decoders): the elements of one
// bucket are contiguous; a key whose bucket is empty starts a new run at the
// end of the list, a key whose bucket is occupied goes at the end of that
// bucket's run.
#ifndef KALDI_UTIL_HASH_LIST_H_
#define KALDI_UTIL_HASH_LIST_H_

#include <cstddef>
#include <vector>

#include "base/kaldi-error.h"

namespace kaldi {

template <class I, class T>
class HashList {
 public:
  struct Elem {
    I key;
    T val;
    Elem *tail;
  };

  HashList() = default;

  // Drops the index and returns the list, whose elements the caller now
  // owns and must give back with Delete().
  Elem *Clear() {
    for (size_t b = bucket_list_tail_; b != kNoBucket;
         b = buckets_[b].prev_bucket)
      buckets_[b].last_elem = nullptr;
    bucket_list_tail_ = kNoBucket;
    Elem *ans = list_head_;
    list_head_ = nullptr;
    return ans;
  }

  // The indexed list (not handed over).
  const Elem *GetList() const { return list_head_; }

  // Returns an element obtained from New() or Clear() to the free list.
  inline void Delete(Elem *e) {
    e->tail = freed_head_;
    freed_head_ = e;
  }

  // An unlinked element from the free list (a new block when it is empty).
  inline Elem *New() {
    if (freed_head_ == nullptr) {
      Elem *block = new Elem[kBlockSize];
      for (size_t i = 0; i + 1 < kBlockSize; ++i) block[i].tail = block + i + 1;
      block[kBlockSize - 1].tail = nullptr;
      freed_head_ = block;
      allocated_.push_back(block);
    }
    Elem *ans = freed_head_;
    freed_head_ = ans->tail;
    return ans;
  }

  // The element with `key`, or null.
  inline Elem *Find(I key) {
    HashBucket &bucket = buckets_[BucketOf(key)];
    if (bucket.last_elem == nullptr) return nullptr;
    Elem *end = bucket.last_elem->tail;
    for (Elem *e = RunStart(bucket); e != end; e = e->tail)
      if (e->key == key) return e;
    return nullptr;
  }

  // The element with `key` if present (its value left as it is), else a
  // new element (key, val) linked in as described above.
  inline Elem *Insert(I key, T val) {
    size_t index = BucketOf(key);
    HashBucket &bucket = buckets_[index];
    if (bucket.last_elem != nullptr) {
      Elem *end = bucket.last_elem->tail;
      for (Elem *e = RunStart(bucket); e != end; e = e->tail)
        if (e->key == key) return e;
    }
    Elem *elem = New();
    elem->key = key;
    elem->val = val;
    if (bucket.last_elem == nullptr) {
      // A new run at the end of the list.
      if (bucket_list_tail_ == kNoBucket)
        list_head_ = elem;
      else
        buckets_[bucket_list_tail_].last_elem->tail = elem;
      elem->tail = nullptr;
      bucket.last_elem = elem;
      bucket.prev_bucket = bucket_list_tail_;
      bucket_list_tail_ = index;
    } else {
      elem->tail = bucket.last_elem->tail;
      bucket.last_elem->tail = elem;
      bucket.last_elem = elem;
    }
    return elem;
  }

  // Adds another element for a key that is already present, after the
  // existing elements with that key.
  void InsertMore(I key, T val) {
    HashBucket &bucket = buckets_[BucketOf(key)];
    if (bucket.last_elem == nullptr)
      KALDI_ERR << "HashList::InsertMore: the key is not present";
    Elem *elem = New();
    elem->key = key;
    elem->val = val;
    if (bucket.last_elem->key == key) {
      elem->tail = bucket.last_elem->tail;
      bucket.last_elem->tail = elem;
      bucket.last_elem = elem;
      return;
    }
    Elem *end = bucket.last_elem->tail, *e = RunStart(bucket);
    while (e != end && e->key != key) e = e->tail;
    if (e == end) {
      Delete(elem);
      KALDI_ERR << "HashList::InsertMore: the key is not present";
    }
    elem->tail = e->tail;
    e->tail = elem;
  }

  // Sets the number of buckets; only while the index is empty. The bucket
  // array never shrinks.
  void SetSize(size_t size) {
    if (list_head_ != nullptr || bucket_list_tail_ != kNoBucket)
      KALDI_ERR << "HashList::SetSize called on a non-empty hash";
    if (size == 0) KALDI_ERR << "HashList::SetSize: size must be positive";
    hash_size_ = size;
    if (size > buckets_.size()) buckets_.resize(size, HashBucket());
  }

  size_t Size() const { return hash_size_; }

  ~HashList() {
    for (Elem *block : allocated_) delete[] block;
  }

  HashList(const HashList &) = delete;
  HashList &operator=(const HashList &) = delete;

 private:
  static constexpr size_t kNoBucket = static_cast<size_t>(-1);
  static constexpr size_t kBlockSize = 1024;

  struct HashBucket {
    size_t prev_bucket = kNoBucket;  // the occupied bucket whose run precedes
    Elem *last_elem = nullptr;       // last element of the run; null if empty
  };

  size_t BucketOf(I key) const {
    if (hash_size_ == 0) KALDI_ERR << "HashList used before SetSize";
    return static_cast<size_t>(key) % hash_size_;
  }

  // First element of an occupied bucket's run.
  Elem *RunStart(const HashBucket &bucket) const {
    return bucket.prev_bucket == kNoBucket
               ? list_head_
               : buckets_[bucket.prev_bucket].last_elem->tail;
  }

  Elem *list_head_ = nullptr;
  size_t bucket_list_tail_ = kNoBucket;  // last occupied bucket
  size_t hash_size_ = 0;
  std::vector<HashBucket> buckets_;
  Elem *freed_head_ = nullptr;
  std::vector<Elem *> allocated_;
};

}  // namespace kaldi

#endif  // KALDI_UTIL_HASH_LIST_H_
