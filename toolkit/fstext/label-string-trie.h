// Label sequences stored as nodes of a trie, so that a determiniser can keep
// one small integer per (state, output string) element and extend, compare
// and cut strings without copying them.
#ifndef KALDI_FSTEXT_LABEL_STRING_TRIE_H_
#define KALDI_FSTEXT_LABEL_STRING_TRIE_H_

#include <cstdint>
#include <limits>
#include <vector>

#include "base/kaldi-common.h"

namespace fst {
namespace internal {

// Each node is a string: its parent's string followed by one label. Node 0 is
// the empty string. Nodes are never freed before the trie itself.
template <class Label>
class LabelStringTrie {
 public:
  typedef int32 Id;

  LabelStringTrie() { Clear(); }

  void Clear() {
    nodes_.assign(1, Node{-1, Label(), 0, Label(), kNoId});
    slots_.assign(kMinSlots, Slot{0, kNoId});
    mask_ = kMinSlots - 1;
    num_slots_used_ = 0;
  }

  static Id Empty() { return 0; }

  // The string `id` followed by `label`.
  Id Successor(Id id, Label label) {
    // Most strings are extended by one label only: the first child of each
    // node is kept in the node, the others in the table.
    Node &node = nodes_[id];
    if (node.first_child == kNoId) {
      Id ans = NewNode(id, label);
      nodes_[id].first_child = ans;
      nodes_[id].first_child_label = label;
      return ans;
    }
    if (node.first_child_label == label) return node.first_child;
    uint64 key = (static_cast<uint64>(static_cast<uint32>(id)) << 32) |
                 static_cast<uint32>(label);
    size_t i = SlotOf(key);
    while (slots_[i].id != kNoId) {
      if (slots_[i].key == key) return slots_[i].id;
      i = (i + 1) & mask_;
    }
    Id ans = NewNode(id, label);
    slots_[i] = Slot{key, ans};
    // At most half full, so that probes stay short.
    if (++num_slots_used_ * 2 > slots_.size()) Grow();
    return ans;
  }

  size_t Length(Id id) const { return nodes_[id].length; }

  void ToVector(Id id, std::vector<Label> *out) const {
    out->resize(nodes_[id].length);
    for (size_t i = out->size(); i > 0; i--) {
      (*out)[i - 1] = nodes_[id].label;
      id = nodes_[id].parent;
    }
  }

  // The string made of seq[begin], seq[begin+1], ... appended to `prefix`.
  Id Append(Id prefix, const std::vector<Label> &seq, size_t begin = 0) {
    for (size_t i = begin; i < seq.size(); i++)
      prefix = Successor(prefix, seq[i]);
    return prefix;
  }

  Id Concatenate(Id a, Id b) {
    if (b == 0) return a;
    if (a == 0) return b;
    return AppendTail(a, b, 0);
  }

  // The first `len` labels of `id` (len <= Length(id)).
  Id Prefix(Id id, size_t len) const {
    while (nodes_[id].length > len) id = nodes_[id].parent;
    return id;
  }

  // The longest common prefix of two strings.
  Id CommonPrefix(Id a, Id b) const {
    if (nodes_[a].length > nodes_[b].length) a = Prefix(a, nodes_[b].length);
    if (nodes_[b].length > nodes_[a].length) b = Prefix(b, nodes_[a].length);
    while (a != b) {
      a = nodes_[a].parent;
      b = nodes_[b].parent;
    }
    return a;
  }

  // `id` without its first `len` labels.
  Id RemovePrefix(Id id, size_t len) {
    if (len == 0) return id;
    KALDI_ASSERT(len <= nodes_[id].length);
    return AppendTail(Empty(), id, len);
  }

  // Orders strings as the lattice weights do: a longer string comes first
  // (-1), equal lengths compare label by label.
  int Compare(Id a, Id b) const {
    if (a == b) return 0;
    size_t la = nodes_[a].length, lb = nodes_[b].length;
    if (la != lb) return la > lb ? -1 : 1;
    // Walking up both, the last labels that differ are the first ones.
    int ans = 0;
    while (a != b) {
      const Node &x = nodes_[a], &y = nodes_[b];
      if (x.label != y.label) ans = x.label < y.label ? -1 : 1;
      a = x.parent;
      b = y.parent;
    }
    return ans;
  }

  // Approximate bytes held.
  size_t MemSize() const { return nodes_.size() * 36; }

 private:
  struct Node {
    Id parent;
    Label label;
    uint32 length;
    Label first_child_label;
    Id first_child;  // kNoId when none
  };
  struct Slot {
    uint64 key;  // parent and label
    Id id;       // kNoId when free
  };
  static constexpr Id kNoId = -1;
  static constexpr size_t kMinSlots = 64;

  size_t SlotOf(uint64 key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
  }

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, kNoId});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot &s : old) {
      if (s.id == kNoId) continue;
      size_t i = SlotOf(s.key);
      while (slots_[i].id != kNoId) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  Id NewNode(Id parent, Label label) {
    if (nodes_.size() >= static_cast<size_t>(std::numeric_limits<Id>::max()))
      KALDI_ERR << "Too many distinct output strings during determinization";
    Id ans = static_cast<Id>(nodes_.size());
    nodes_.push_back(
        Node{parent, label, nodes_[parent].length + 1, Label(), kNoId});
    return ans;
  }

  // `prefix` followed by the labels of `id` after its first `skip`.
  Id AppendTail(Id prefix, Id id, size_t skip) {
    size_t n = nodes_[id].length - skip;
    tail_.resize(n);
    for (size_t i = n; i > 0; i--) {
      tail_[i - 1] = nodes_[id].label;
      id = nodes_[id].parent;
    }
    for (size_t i = 0; i < n; i++) prefix = Successor(prefix, tail_[i]);
    return prefix;
  }

  std::vector<Node> nodes_;
  std::vector<Slot> slots_;  // open addressing, linear probing
  size_t mask_ = 0;
  size_t num_slots_used_ = 0;
  std::vector<Label> tail_;  // scratch of AppendTail
};

}  // namespace internal
}  // namespace fst

#endif  // KALDI_FSTEXT_LABEL_STRING_TRIE_H_
