// Event maps: decision trees from events (sorted (key, value) lists) to
// integer answers.
#ifndef KALDI_TREE_EVENT_MAP_H_
#define KALDI_TREE_EVENT_MAP_H_

#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "util/const-integer-set.h"

namespace kaldi {

typedef int32 EventKeyType;
typedef int32 EventValueType;
typedef int32 EventAnswerType;
// An event: (key, value) pairs sorted and unique on the key.
typedef std::vector<std::pair<EventKeyType, EventValueType> > EventType;

void WriteEventType(std::ostream &os, bool binary, const EventType &vec);
void ReadEventType(std::istream &is, bool binary, EventType *vec);
std::string EventTypeToString(const EventType &evec);

// A decision tree mapping events to answers.  The concrete maps are
// ConstantEventMap (a leaf), TableEventMap (a table indexed by the value of
// one key) and SplitEventMap (a yes/no question on the value of one key).
class EventMap {
 public:
  // Throws unless the event is sorted and unique on its keys.
  static void Check(const EventType &event);
  // Finds key in the sorted event; false if absent.
  static bool Lookup(const EventType &event, EventKeyType key,
                     EventValueType *ans);

  // The answer for the event; false if the map has none for it.
  virtual bool Map(const EventType &event, EventAnswerType *ans) const = 0;
  // Appends every answer the event could give, keys absent from the event
  // taking every value.
  virtual void MultiMap(const EventType &event,
                        std::vector<EventAnswerType> *ans) const = 0;
  // The immediate children (none for a leaf).
  virtual void GetChildren(std::vector<EventMap *> *out) const = 0;
  // A deep copy in which a leaf answering i becomes a copy of new_leaves[i]
  // where that entry exists and is not null.  The caller owns the result.
  virtual EventMap *Copy(const std::vector<EventMap *> &new_leaves) const = 0;
  EventMap *Copy() const {
    std::vector<EventMap *> new_leaves;
    return Copy(new_leaves);
  }
  // A copy in which the values of the keys in keys_to_map are mapped through
  // value_map (which must cover them).
  virtual EventMap *MapValues(
      const std::unordered_set<EventKeyType> &keys_to_map,
      const std::unordered_map<EventValueType, EventValueType> &value_map)
      const = 0;
  // A copy without the leaves answering -1 (and the nodes left empty); null
  // if nothing remains.
  virtual EventMap *Prune() const = 0;
  // The largest answer (from MultiMap of the empty event).
  virtual EventAnswerType MaxResult() const {
    std::vector<EventAnswerType> tmp;
    EventType empty_event;
    MultiMap(empty_event, &tmp);
    if (tmp.empty()) {
      KALDI_WARN << "EventMap::MaxResult(), empty result";
      return std::numeric_limits<EventAnswerType>::min();
    }
    EventAnswerType ans = tmp[0];
    for (EventAnswerType a : tmp) ans = std::max(ans, a);
    return ans;
  }
  virtual void Write(std::ostream &os, bool binary) = 0;
  virtual ~EventMap() {}

  // Writes emap, or the null map ("NULL") for a null pointer.
  static void Write(std::ostream &os, bool binary, EventMap *emap);
  // Reads a map of any concrete type; null for "NULL".  The caller owns the
  // result.
  static EventMap *Read(std::istream &is, bool binary);
};

class ConstantEventMap : public EventMap {
 public:
  explicit ConstantEventMap(EventAnswerType answer) : answer_(answer) {}

  bool Map(const EventType &event, EventAnswerType *ans) const override {
    *ans = answer_;
    return true;
  }
  void MultiMap(const EventType &event,
                std::vector<EventAnswerType> *ans) const override {
    ans->push_back(answer_);
  }
  void GetChildren(std::vector<EventMap *> *out) const override {
    out->clear();
  }
  EventMap *Copy(const std::vector<EventMap *> &new_leaves) const override {
    if (answer_ < 0 ||
        answer_ >= static_cast<EventAnswerType>(new_leaves.size()) ||
        new_leaves[answer_] == nullptr)
      return new ConstantEventMap(answer_);
    return new_leaves[answer_]->Copy();
  }
  using EventMap::Copy;
  EventMap *MapValues(const std::unordered_set<EventKeyType> &keys_to_map,
                      const std::unordered_map<EventValueType, EventValueType>
                          &value_map) const override {
    return new ConstantEventMap(answer_);
  }
  EventMap *Prune() const override {
    return answer_ == -1 ? nullptr : new ConstantEventMap(answer_);
  }
  EventAnswerType MaxResult() const override { return answer_; }
  void Write(std::ostream &os, bool binary) override;
  static ConstantEventMap *Read(std::istream &is, bool binary);

 private:
  EventAnswerType answer_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(ConstantEventMap);
};

class TableEventMap : public EventMap {
 public:
  // Takes ownership of the non-null entries of table.
  TableEventMap(EventKeyType key, const std::vector<EventMap *> &table)
      : key_(key), table_(table) {}
  // Takes ownership of the maps.
  TableEventMap(EventKeyType key,
                const std::map<EventValueType, EventMap *> &map_in);
  // Leaves with the given answers.
  TableEventMap(EventKeyType key,
                const std::map<EventValueType, EventAnswerType> &map_in);

  bool Map(const EventType &event, EventAnswerType *ans) const override;
  void MultiMap(const EventType &event,
                std::vector<EventAnswerType> *ans) const override;
  void GetChildren(std::vector<EventMap *> *out) const override;
  EventMap *Copy(const std::vector<EventMap *> &new_leaves) const override;
  using EventMap::Copy;
  EventMap *MapValues(const std::unordered_set<EventKeyType> &keys_to_map,
                      const std::unordered_map<EventValueType, EventValueType>
                          &value_map) const override;
  EventMap *Prune() const override;
  void Write(std::ostream &os, bool binary) override;
  static TableEventMap *Read(std::istream &is, bool binary);
  ~TableEventMap() override;

 private:
  EventKeyType key_;
  std::vector<EventMap *> table_;  // owned; null entries allowed
  KALDI_DISALLOW_COPY_AND_ASSIGN(TableEventMap);
};

class SplitEventMap : public EventMap {
 public:
  // Takes ownership of yes and no, which must not be null.
  SplitEventMap(EventKeyType key, const std::vector<EventValueType> &yes_set,
                EventMap *yes, EventMap *no);

  bool Map(const EventType &event, EventAnswerType *ans) const override;
  void MultiMap(const EventType &event,
                std::vector<EventAnswerType> *ans) const override;
  void GetChildren(std::vector<EventMap *> *out) const override {
    out->clear();
    out->push_back(yes_.get());
    out->push_back(no_.get());
  }
  EventMap *Copy(const std::vector<EventMap *> &new_leaves) const override;
  using EventMap::Copy;
  EventMap *MapValues(const std::unordered_set<EventKeyType> &keys_to_map,
                      const std::unordered_map<EventValueType, EventValueType>
                          &value_map) const override;
  EventMap *Prune() const override;
  void Write(std::ostream &os, bool binary) override;
  static SplitEventMap *Read(std::istream &is, bool binary);
  // The same with the set kept as given (as read from a stream).
  SplitEventMap(EventKeyType key,
                const ConstIntegerSet<EventValueType> &yes_set,
                std::unique_ptr<EventMap> yes, std::unique_ptr<EventMap> no);

 private:
  EventKeyType key_;
  ConstIntegerSet<EventValueType> yes_set_;
  std::unique_ptr<EventMap> yes_;
  std::unique_ptr<EventMap> no_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(SplitEventMap);
};

// If map is a tree whose leaves answer 0 to num_leaves - 1, each exactly
// once, returns true with num_leaves and parents: one entry per node
// (leaves first, leaf i being the node answering i, then the inner nodes),
// the parent of node i having an index above i except for the last node,
// the root, which is its own parent.  Otherwise returns false.
bool GetTreeStructure(const EventMap &map, int32 *num_leaves,
                      std::vector<int32> *parents);

}  // namespace kaldi

#endif  // KALDI_TREE_EVENT_MAP_H_
