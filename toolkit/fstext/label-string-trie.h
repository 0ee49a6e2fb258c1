// Label sequences stored as nodes of a trie, so that a determiniser can keep
// one small integer per (state, output string) element and extend, compare
// and cut strings without copying them.
#ifndef KALDI_FSTEXT_LABEL_STRING_TRIE_H_
#define KALDI_FSTEXT_LABEL_STRING_TRIE_H_

#include <cstdint>
#include <limits>
#include <unordered_map>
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
    nodes_.assign(1, Node{-1, Label(), 0});
    children_.clear();
  }

  static Id Empty() { return 0; }

  // The string `id` followed by `label`.
  Id Successor(Id id, Label label) {
    uint64 key = (static_cast<uint64>(static_cast<uint32>(id)) << 32) |
                 static_cast<uint32>(label);
    auto it = children_.find(key);
    if (it != children_.end()) return it->second;
    if (nodes_.size() >= static_cast<size_t>(std::numeric_limits<Id>::max()))
      KALDI_ERR << "Too many distinct output strings during determinization";
    Id ans = static_cast<Id>(nodes_.size());
    nodes_.push_back(Node{id, label, nodes_[id].length + 1});
    children_.emplace(key, ans);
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
    std::vector<Label> seq;
    ToVector(b, &seq);
    return Append(a, seq);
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
    std::vector<Label> seq;
    ToVector(id, &seq);
    KALDI_ASSERT(len <= seq.size());
    return Append(Empty(), seq, len);
  }

  // Orders strings as the lattice weights do: a longer string comes first
  // (-1), equal lengths compare label by label.
  int Compare(Id a, Id b) const {
    if (a == b) return 0;
    size_t la = nodes_[a].length, lb = nodes_[b].length;
    if (la != lb) return la > lb ? -1 : 1;
    std::vector<Label> va, vb;
    ToVector(a, &va);
    ToVector(b, &vb);
    for (size_t i = 0; i < la; i++)
      if (va[i] != vb[i]) return va[i] < vb[i] ? -1 : 1;
    return 0;
  }

  // Approximate bytes held.
  size_t MemSize() const { return nodes_.size() * (sizeof(Node) + 24); }

 private:
  struct Node {
    Id parent;
    Label label;
    uint32 length;
  };
  std::vector<Node> nodes_;
  std::unordered_map<uint64, Id> children_;
};

}  // namespace internal
}  // namespace fst

#endif  // KALDI_FSTEXT_LABEL_STRING_TRIE_H_
