/*
 * Implements the nodes of a decision tree that maps an event, a sorted list of key and value
 * pairs, to integer answers. A table node picks a child by the value of its key, a split node by
 * whether that value is in a set, and a constant node is a leaf. Map, MultiMap, Copy, Prune,
 * MapValues and Write work by recursion over children that each inner node owns. Reading goes
 * through one recursive function that picks the node type from the first character and limits the
 * nesting. The last function flattens a tree into an array of parent indices.
 */
#include "tree/event-map.h"

#include <algorithm>
#include <sstream>

#include "base/kaldi-utils.h"
#include "util/stl-utils.h"

namespace kaldi {

namespace {

// Maps nested deeper than this are refused on reading: the recursive
// operations on a map would otherwise be able to exhaust the stack.
const int kMaxReadDepth = 2000;

// Declared ahead because ReadTable and ReadMap call each other.
EventMap *ReadMap(std::istream &is, bool binary, int depth);

ConstantEventMap *ReadConstant(std::istream &is, bool binary) {
  ExpectToken(is, binary, "CE");
  EventAnswerType answer;
  ReadBasicType(is, binary, &answer);
  return new ConstantEventMap(answer);
}

TableEventMap *ReadTable(std::istream &is, bool binary, int depth) {
  ExpectToken(is, binary, "TE");
  EventKeyType key;
  ReadBasicType(is, binary, &key);
  uint32 size;
  ReadBasicType(is, binary, &size);
  ExpectToken(is, binary, "(");
  // Entries are read one by one (never allocated from the declared size),
  // and owned here until the table takes them.
  std::vector<std::unique_ptr<EventMap> > table;
  // A declared size larger than the data ends in an error at the first missing entry, when ReadMap
  // meets the end of the stream, and the entries read so far are freed by the vector.
  for (uint32 t = 0; t < size; t++)
    table.emplace_back(ReadMap(is, binary, depth + 1));
  ExpectToken(is, binary, ")");
  // The raw vector gets its full size before the first release, so nothing in the loop can throw
  // while a child has no owner.
  std::vector<EventMap *> raw(table.size());
  for (size_t t = 0; t < table.size(); t++) raw[t] = table[t].release();
  return new TableEventMap(key, raw);
}

EventMap *ReadMap(std::istream &is, bool binary, int depth) {
  // The root has depth 0, so depth 2000 is still accepted and 2001 is refused.
  if (depth > kMaxReadDepth)
    KALDI_ERR << "EventMap::Read, maps nested more than " << kMaxReadDepth
              << " deep.";
  int c = Peek(is, binary);
  if (c == 'N') {
    // NULL is allowed as the root or as a table entry, where it marks a value with no subtree. A
    // split refuses it below.
    ExpectToken(is, binary, "NULL");
    return nullptr;
  } else if (c == 'C') {
    return ReadConstant(is, binary);
  } else if (c == 'T') {
    return ReadTable(is, binary, depth);
  } else if (c == 'S') {
    ExpectToken(is, binary, "SE");
    EventKeyType key;
    ReadBasicType(is, binary, &key);
    ConstIntegerSet<EventValueType> yes_set;
    yes_set.Read(is, binary);
    ExpectToken(is, binary, "{");
    // Two separate statements fix the order: the yes child is stored first. As arguments of one
    // call, the two reads could run in either order.
    std::unique_ptr<EventMap> yes(ReadMap(is, binary, depth + 1));
    std::unique_ptr<EventMap> no(ReadMap(is, binary, depth + 1));
    ExpectToken(is, binary, "}");
    if (yes == nullptr || no == nullptr)
      KALDI_ERR << "SplitEventMap::Read, NULL pointers.";
    return new SplitEventMap(key, yes_set, std::move(yes), std::move(no));
  }
  if (c < 0)
    KALDI_ERR << "EventMap::read, unexpected end of stream at file position "
              << is.tellg();
  KALDI_ERR << "EventMap::read, was not expecting character "
            << CharToString(static_cast<char>(c)) << ", at file position "
            << is.tellg();
  // Not reached, because KALDI_ERR throws; it only gives the function a value at its end.
  return nullptr;
}

}  // namespace

// Lets a table write its empty entries: a null pointer has no object to call the virtual Write on,
// so the NULL token is written, which ReadMap turns back into a null pointer.
void EventMap::Write(std::ostream &os, bool binary, EventMap *emap) {
  if (emap == nullptr)
    WriteToken(os, binary, "NULL");
  else
    emap->Write(os, binary);
}

// The caller owns the result, which is null if the stream holds NULL.
EventMap *EventMap::Read(std::istream &is, bool binary) {
  return ReadMap(is, binary, 0);
}

void EventMap::Check(const EventType &event) {
  // Writing i + 1 < size() rather than i < size() - 1 matters for an empty event, where the
  // unsigned subtraction would wrap. Equal neighbours fail too: keys -1, 0, 0 are refused.
  for (size_t i = 0; i + 1 < event.size(); i++)
    if (!(event[i].first < event[i + 1].first))
      KALDI_ERR << "EventMap::Check(), the event " << EventTypeToString(event)
                << " is not sorted and unique on its keys.";
}

// Binary search, so the event must be sorted by key. When the key is missing, ans is left
// untouched and only the return value tells.
bool EventMap::Lookup(const EventType &event, EventKeyType key,
                      EventValueType *ans) {
  auto it =
      std::lower_bound(event.begin(), event.end(), key,
                       [](const std::pair<EventKeyType, EventValueType> &p,
                          EventKeyType k) { return p.first < k; });
  if (it != event.end() && it->first == key) {
    *ans = it->second;
    return true;
  }
  return false;
}

void ConstantEventMap::Write(std::ostream &os, bool binary) {
  WriteToken(os, binary, "CE");
  WriteBasicType(os, binary, answer_);
  if (os.fail())
    KALDI_ERR << "ConstantEventMap::Write(), could not write to stream.";
}

ConstantEventMap *ConstantEventMap::Read(std::istream &is, bool binary) {
  return ReadConstant(is, binary);
}

// Stores the children by value, with null in the gaps: keys 1 and 4 give 5 entries, of which 0, 2
// and 3 are null. The table takes ownership of the pointers.
TableEventMap::TableEventMap(EventKeyType key,
                             const std::map<EventValueType, EventMap *> &map_in)
    : key_(key) {
  // An empty map has no first or last element to look at below. The smallest key comes first in a
  // std::map, so one test finds any negative value.
  if (map_in.empty()) return;
  if (map_in.begin()->first < 0)
    KALDI_ERR << "TableEventMap: negative value " << map_in.begin()->first;
  table_.resize(static_cast<size_t>(map_in.rbegin()->first) + 1, nullptr);
  for (const auto &m : map_in) table_[m.first] = m.second;
}

// As above, but makes a leaf of its own for each answer.
TableEventMap::TableEventMap(
    EventKeyType key, const std::map<EventValueType, EventAnswerType> &map_in)
    : key_(key) {
  if (map_in.empty()) return;
  if (map_in.begin()->first < 0)
    KALDI_ERR << "TableEventMap: negative value " << map_in.begin()->first;
  table_.resize(static_cast<size_t>(map_in.rbegin()->first) + 1, nullptr);
  for (const auto &m : map_in) table_[m.first] = new ConstantEventMap(m.second);
}

TableEventMap::~TableEventMap() { DeletePointers(&table_); }

// Passes the whole event down, so a child may ask about any key. A missing key, a value outside
// the table and an empty entry all give false, with -1 in ans.
bool TableEventMap::Map(const EventType &event, EventAnswerType *ans) const {
  EventValueType value;
  *ans = -1;
  if (Lookup(event, key_, &value) && value >= 0 &&
      static_cast<size_t>(value) < table_.size() && table_[value] != nullptr)
    return table_[value]->Map(event, ans);
  return false;
}

void TableEventMap::MultiMap(const EventType &event,
                             std::vector<EventAnswerType> *ans) const {
  EventValueType value;
  // A known value follows one child, or adds nothing if it has no entry; only a missing key
  // follows all children. Answers are appended without removing duplicates, so callers sort and
  // unique them.
  if (Lookup(event, key_, &value)) {
    if (value >= 0 && static_cast<size_t>(value) < table_.size() &&
        table_[value] != nullptr)
      table_[value]->MultiMap(event, ans);
  } else {
    for (EventMap *m : table_)
      if (m != nullptr) m->MultiMap(event, ans);
  }
}

// Empty entries are skipped, so the place of a child in the result does not tell its value. The
// table still owns the children.
void TableEventMap::GetChildren(std::vector<EventMap *> *out) const {
  out->clear();
  for (EventMap *m : table_)
    if (m != nullptr) out->push_back(m);
}

// Empty entries stay in place, since the index is the value. The copies are held by smart pointers
// until all are made, so a failure midway frees them.
EventMap *TableEventMap::Copy(const std::vector<EventMap *> &new_leaves) const {
  std::vector<std::unique_ptr<EventMap> > copies(table_.size());
  for (size_t i = 0; i < table_.size(); i++)
    if (table_[i] != nullptr) copies[i].reset(table_[i]->Copy(new_leaves));
  std::vector<EventMap *> raw(copies.size());
  for (size_t i = 0; i < copies.size(); i++) raw[i] = copies[i].release();
  return new TableEventMap(key_, raw);
}

// Builds a new, smaller tree and leaves this one as it is. The result is null if no child
// survives, which lets the parent drop this node as well.
EventMap *TableEventMap::Prune() const {
  std::vector<std::unique_ptr<EventMap> > table;
  for (size_t value = 0; value < table_.size(); value++) {
    if (table_[value] == nullptr) continue;
    std::unique_ptr<EventMap> pruned(table_[value]->Prune());
    if (pruned != nullptr) {
      // Growing only on a surviving child drops the empty tail: if just value 1 survives out of 5
      // entries, the new table has 2.
      table.resize(value + 1);
      table[value] = std::move(pruned);
    }
  }
  if (table.empty()) return nullptr;
  std::vector<EventMap *> raw(table.size());
  for (size_t i = 0; i < table.size(); i++) raw[i] = table[i].release();
  return new TableEventMap(key_, raw);
}

// Renumbers the values of the chosen keys in a new tree. The children are mapped even if this
// node's key is not chosen, because deeper nodes may ask about one that is. With 1 mapped to 3,
// the subtree at entry 1 moves to entry 3. Only values that have a subtree need a mapping.
EventMap *TableEventMap::MapValues(
    const std::unordered_set<EventKeyType> &keys_to_map,
    const std::unordered_map<EventValueType, EventValueType> &value_map) const {
  std::vector<std::unique_ptr<EventMap> > table;
  bool map_this_key = keys_to_map.count(key_) != 0;
  for (size_t value = 0; value < table_.size(); value++) {
    if (table_[value] == nullptr) continue;
    std::unique_ptr<EventMap> mapped(
        table_[value]->MapValues(keys_to_map, value_map));
    EventValueType new_value = static_cast<EventValueType>(value);
    if (map_this_key) {
      auto it = value_map.find(new_value);
      if (it == value_map.end())
        KALDI_ERR << "Could not map value " << value << " for key " << key_;
      new_value = it->second;
    }
    if (new_value < 0)
      KALDI_ERR << "TableEventMap::MapValues, value " << value
                << " maps to the negative value " << new_value;
    if (table.size() <= static_cast<size_t>(new_value))
      table.resize(static_cast<size_t>(new_value) + 1);
    // Two subtrees cannot share one entry, so a mapping that merges two used values of a key is an
    // error here.
    if (table[new_value] != nullptr)
      KALDI_ERR << "Multiple values map to the same point: this code cannot "
                << "handle this case.";
    table[new_value] = std::move(mapped);
  }
  std::vector<EventMap *> raw(table.size());
  for (size_t i = 0; i < table.size(); i++) raw[i] = table[i].release();
  return new TableEventMap(key_, raw);
}

void TableEventMap::Write(std::ostream &os, bool binary) {
  WriteToken(os, binary, "TE");
  WriteBasicType(os, binary, key_);
  // The size counts the empty entries, which are written as NULL, so each subtree is read back at
  // its own value.
  uint32 size = static_cast<uint32>(table_.size());
  WriteBasicType(os, binary, size);
  WriteToken(os, binary, "(");
  for (EventMap *m : table_) EventMap::Write(os, binary, m);
  WriteToken(os, binary, ")");
  if (!binary) os << '\n';
  if (os.fail())
    KALDI_ERR << "TableEventMap::Write(), could not write to stream.";
}

TableEventMap *TableEventMap::Read(std::istream &is, bool binary) {
  return ReadTable(is, binary, 0);
}

// Takes ownership of both children. They are already held by members when the test runs, so if one
// is null the throw frees the other.
SplitEventMap::SplitEventMap(EventKeyType key,
                             const std::vector<EventValueType> &yes_set,
                             EventMap *yes, EventMap *no)
    : key_(key), yes_set_(yes_set), yes_(yes), no_(no) {
  if (yes_ == nullptr || no_ == nullptr)
    KALDI_ERR << "SplitEventMap: null child.";
}

SplitEventMap::SplitEventMap(EventKeyType key,
                             const ConstIntegerSet<EventValueType> &yes_set,
                             std::unique_ptr<EventMap> yes,
                             std::unique_ptr<EventMap> no)
    : key_(key), yes_set_(yes_set), yes_(std::move(yes)), no_(std::move(no)) {
  if (yes_ == nullptr || no_ == nullptr)
    KALDI_ERR << "SplitEventMap: null child.";
}

// Without the key there is no side to choose, so the result is false and ans is not set here;
// callers must go by the return value.
bool SplitEventMap::Map(const EventType &event, EventAnswerType *ans) const {
  EventValueType value;
  if (Lookup(event, key_, &value))
    return (yes_set_.count(value) ? yes_ : no_)->Map(event, ans);
  return false;
}

void SplitEventMap::MultiMap(const EventType &event,
                             std::vector<EventAnswerType> *ans) const {
  EventValueType value;
  if (Lookup(event, key_, &value)) {
    (yes_set_.count(value) ? yes_ : no_)->MultiMap(event, ans);
  } else {
    // With the key unknown, either side is possible, so the answers of both are collected, yes
    // side first.
    yes_->MultiMap(event, ans);
    no_->MultiMap(event, ans);
  }
}

EventMap *SplitEventMap::Copy(const std::vector<EventMap *> &new_leaves) const {
  std::unique_ptr<EventMap> yes(yes_->Copy(new_leaves));
  std::unique_ptr<EventMap> no(no_->Copy(new_leaves));
  return new SplitEventMap(key_, yes_set_, std::move(yes), std::move(no));
}

// If only one side survives, the question no longer decides anything, and that child takes the
// place of the split. If both are gone, the first return passes on a null pointer.
EventMap *SplitEventMap::Prune() const {
  std::unique_ptr<EventMap> yes(yes_->Prune()), no(no_->Prune());
  if (yes == nullptr) return no.release();
  if (no == nullptr) return yes.release();
  return new SplitEventMap(key_, yes_set_, std::move(yes), std::move(no));
}

EventMap *SplitEventMap::MapValues(
    const std::unordered_set<EventKeyType> &keys_to_map,
    const std::unordered_map<EventValueType, EventValueType> &value_map) const {
  std::unique_ptr<EventMap> yes(yes_->MapValues(keys_to_map, value_map)),
      no(no_->MapValues(keys_to_map, value_map));
  if (keys_to_map.count(key_) == 0)
    return new SplitEventMap(key_, yes_set_, std::move(yes), std::move(no));
  // The yes set holds values of the key, so it must be renumbered with them: {2, 5} with 2 to 7
  // and 5 to 1 becomes {1, 7}. Yes values that map to the same number merge into one.
  std::vector<EventValueType> yes_set;
  for (EventValueType value : yes_set_) {
    auto it = value_map.find(value);
    if (it == value_map.end())
      KALDI_ERR << "Value " << value << ", for key " << key_
                << ", cannot be mapped.";
    yes_set.push_back(it->second);
  }
  SortAndUniq(&yes_set);
  return new SplitEventMap(key_, ConstIntegerSet<EventValueType>(yes_set),
                           std::move(yes), std::move(no));
}

void SplitEventMap::Write(std::ostream &os, bool binary) {
  WriteToken(os, binary, "SE");
  WriteBasicType(os, binary, key_);
  yes_set_.Write(os, binary);
  WriteToken(os, binary, "{");
  // The children are never null, as both constructors refuse that, so no NULL token is needed
  // here.
  yes_->Write(os, binary);
  no_->Write(os, binary);
  WriteToken(os, binary, "}");
  if (!binary) os << '\n';
  if (os.fail())
    KALDI_ERR << "SplitEventMap::Write(), could not write to stream.";
}

SplitEventMap *SplitEventMap::Read(std::istream &is, bool binary) {
  // This test is what makes the cast below valid: for 'S', ReadMap either returns a SplitEventMap
  // or throws.
  if (Peek(is, binary) != 'S') KALDI_ERR << "SplitEventMap::Read, expected SE.";
  return static_cast<SplitEventMap *>(ReadMap(is, binary, 0));
}

void WriteEventType(std::ostream &os, bool binary, const EventType &evec) {
  WriteToken(os, binary, "EV");
  uint32 size = static_cast<uint32>(evec.size());
  WriteBasicType(os, binary, size);
  for (const auto &p : evec) {
    WriteBasicType(os, binary, p.first);
    WriteBasicType(os, binary, p.second);
  }
  if (!binary) os << '\n';
}

void ReadEventType(std::istream &is, bool binary, EventType *evec) {
  ExpectToken(is, binary, "EV");
  uint32 size;
  ReadBasicType(is, binary, &size);
  // Filled locally and swapped in at the end, so evec keeps its old content if reading fails.
  // Pairs are added one at a time, not allocated from the declared size.
  EventType read;
  for (uint32 i = 0; i < size; i++) {
    std::pair<EventKeyType, EventValueType> p;
    ReadBasicType(is, binary, &p.first);
    ReadBasicType(is, binary, &p.second);
    read.push_back(p);
  }
  evec->swap(read);
}

// For messages: the event (-1,1) (0,4) is shown as "-1:1 0:4", and an empty event as an empty
// string.
std::string EventTypeToString(const EventType &evec) {
  std::ostringstream ss;
  const char *sep = "";
  for (const auto &p : evec) {
    ss << sep << p.first << ":" << p.second;
    sep = " ";
  }
  return ss.str();
}

namespace {

// A table whose entries are all null also counts as a leaf here, but it cannot answer an empty
// event, so GetTreeStructure then returns false.
bool IsLeafNode(const EventMap *e) {
  std::vector<EventMap *> children;
  e->GetChildren(&children);
  return children.empty();
}

}  // namespace

// Numbers the leaves by their answers, then the inner nodes, with the root last and as its own
// parent; every other node has a parent with a higher number. A root with leaf 0 and an inner node
// over leaves 1 and 2 gives parents {4, 3, 3, 4, 4} and 3 leaves. The outputs are written only
// once success is certain.
bool GetTreeStructure(const EventMap &map, int32 *num_leaves,
                      std::vector<int32> *parents) {
  if (IsLeafNode(&map)) {
    EventAnswerType leaf;
    // An empty event holds no keys, so only a node that needs none can answer it. A lone leaf must
    // be numbered 0.
    if (!map.Map(EventType(), &leaf) || leaf != 0) return false;
    *num_leaves = 1;
    parents->assign(1, 0);
    return true;
  }
  // Breadth of the walk: inner nodes in the order found (the root first),
  // each with its parent; leaves with their answers and parents.
  std::vector<const EventMap *> inner;
  std::map<const EventMap *, const EventMap *> inner_parent;
  std::vector<std::pair<EventAnswerType, const EventMap *> > leaves;
  std::vector<const EventMap *> queue;
  inner.push_back(&map);
  // Making the root its own parent lets the last loop treat it like any other inner node.
  inner_parent[&map] = &map;
  queue.push_back(&map);
  while (!queue.empty()) {
    // Taken from the back, so the walk goes deep first. The numbering only needs a parent to enter
    // inner before its children, which holds in any case.
    const EventMap *parent = queue.back();
    queue.pop_back();
    std::vector<EventMap *> children;
    parent->GetChildren(&children);
    for (EventMap *child : children) {
      if (child == nullptr) return false;
      if (IsLeafNode(child)) {
        EventAnswerType leaf;
        if (!child->Map(EventType(), &leaf) || leaf < 0) return false;
        leaves.push_back(std::make_pair(leaf, parent));
      } else {
        // A node reached twice is not a tree (and would loop).
        if (inner_parent.count(child) != 0) return false;
        inner.push_back(child);
        inner_parent[child] = parent;
        queue.push_back(child);
      }
    }
  }
  // The leaves must answer 0 .. n-1, each once.
  std::vector<const EventMap *> leaf_parents(leaves.size(), nullptr);
  for (const auto &l : leaves) {
    // With n leaves, all answers below n and none repeated, every number from 0 to n - 1 is used,
    // so no entry of leaf_parents is left null.
    if (static_cast<size_t>(l.first) >= leaves.size()) {
      KALDI_WARN << "non-consecutively numbered leaves";
      return false;
    }
    if (leaf_parents[l.first] != nullptr) {
      KALDI_WARN << "Repeated leaf! Did you suppress leaf clustering when "
                 << "building the tree?";
      return false;
    }
    leaf_parents[l.first] = l.second;
  }
  if (leaf_parents.empty()) return false;
  int32 num_nodes = static_cast<int32>(leaves.size() + inner.size());
  std::map<const EventMap *, int32> inner_index;
  // Counts down from the top, so the root, found first, gets num_nodes - 1, and a node found later
  // gets a lower number than its parent.
  for (size_t i = 0; i < inner.size(); i++)
    inner_index[inner[i]] = num_nodes - static_cast<int32>(i) - 1;
  parents->resize(num_nodes);
  for (size_t i = 0; i < leaf_parents.size(); i++)
    (*parents)[i] = inner_index[leaf_parents[i]];
  for (const EventMap *node : inner)
    (*parents)[inner_index[node]] = inner_index[inner_parent[node]];
  *num_leaves = static_cast<int32>(leaf_parents.size());
  return true;
}

}  // namespace kaldi
