// Event maps written in Python: the trampoline PyEventMap, and the proxy
// through which the toolkit owns a map that a Python object holds.
#ifndef ZEMBA_EXTENSIONS_TREE_PY_EVENT_MAP_H_
#define ZEMBA_EXTENSIONS_TREE_PY_EVENT_MAP_H_

#include <pybind11/pybind11.h>

#include <vector>

#include "tree/event-map.h"

namespace zemba_tree {

// The class made by EventMap() from Python: each operation calls the
// Python method of the same name (the interpreter lock taken).
class PyEventMap : public kaldi::EventMap {
 public:
  bool Map(const kaldi::EventType &event,
           kaldi::EventAnswerType *ans) const override;
  void MultiMap(const kaldi::EventType &event,
                std::vector<kaldi::EventAnswerType> *ans) const override;
  void GetChildren(std::vector<kaldi::EventMap *> *out) const override;
  kaldi::EventMap *Copy(
      const std::vector<kaldi::EventMap *> &new_leaves) const override;
  using kaldi::EventMap::Copy;
  kaldi::EventMap *MapValues(
      const std::unordered_set<kaldi::EventKeyType> &keys_to_map,
      const std::unordered_map<kaldi::EventValueType, kaldi::EventValueType>
          &value_map) const override;
  kaldi::EventMap *Prune() const override;
  kaldi::EventAnswerType MaxResult() const override;
  void Write(std::ostream &os, bool binary) override;
};

// A map owned by the toolkit that holds a Python EventMap object and
// forwards every operation to that object's map; deleting it drops the
// Python object (the lock taken).
class ProxyEventMap : public kaldi::EventMap {
 public:
  explicit ProxyEventMap(pybind11::object obj);
  ~ProxyEventMap() override;
  const pybind11::object &Object() const { return obj_; }

  bool Map(const kaldi::EventType &event,
           kaldi::EventAnswerType *ans) const override {
    return target_->Map(event, ans);
  }
  void MultiMap(const kaldi::EventType &event,
                std::vector<kaldi::EventAnswerType> *ans) const override {
    target_->MultiMap(event, ans);
  }
  void GetChildren(std::vector<kaldi::EventMap *> *out) const override {
    target_->GetChildren(out);
  }
  kaldi::EventMap *Copy(
      const std::vector<kaldi::EventMap *> &new_leaves) const override {
    return target_->Copy(new_leaves);
  }
  using kaldi::EventMap::Copy;
  kaldi::EventMap *MapValues(
      const std::unordered_set<kaldi::EventKeyType> &keys_to_map,
      const std::unordered_map<kaldi::EventValueType, kaldi::EventValueType>
          &value_map) const override {
    return target_->MapValues(keys_to_map, value_map);
  }
  kaldi::EventMap *Prune() const override { return target_->Prune(); }
  kaldi::EventAnswerType MaxResult() const override {
    return target_->MaxResult();
  }
  void Write(std::ostream &os, bool binary) override {
    target_->Write(os, binary);
  }

 private:
  pybind11::object obj_;
  kaldi::EventMap *target_;
};

// A toolkit-owned map for the result of a Python override (an EventMap
// object or None).
kaldi::EventMap *MapFromPython(pybind11::handle result, const char *what);

}  // namespace zemba_tree

#endif  // ZEMBA_EXTENSIONS_TREE_PY_EVENT_MAP_H_
