// The statistics half of build-tree-utils.h.
#include <algorithm>
#include <memory>
#include <set>

#include "tree/build-tree-utils.h"
#include "tree/cluster-utils.h"
#include "util/stl-utils.h"

namespace kaldi {

// The entries stay in the list with null pointers, so a second call deletes nothing. The split and
// filter functions copy these pointers into their output lists, so call this on only one of the
// lists that share them.
void DeleteBuildTreeStats(BuildTreeStatsType *stats) {
  KALDI_ASSERT(stats != nullptr);
  for (auto &s : *stats) {
    delete s.second;
    s.second = nullptr;
  }
}

void WriteBuildTreeStats(std::ostream &os, bool binary,
                         const BuildTreeStatsType &stats) {
  WriteToken(os, binary, "BTS");
  uint32 size = stats.size();
  WriteBasicType(os, binary, size);
  for (const auto &s : stats) {
    WriteEventType(os, binary, s.first);
    // The flag tells the reader whether an object follows, so entries with a null clusterable
    // survive a round trip.
    bool non_null = (s.second != nullptr);
    WriteBasicType(os, binary, non_null);
    if (non_null) s.second->Write(os, binary);
  }
  if (os.fail()) KALDI_ERR << "WriteBuildTreeStats: write failed.";
  if (!binary) os << '\n';
}

void ReadBuildTreeStats(std::istream &is, bool binary,
                        const Clusterable &example, BuildTreeStatsType *stats) {
  KALDI_ASSERT(stats != nullptr);
  if (!stats->empty())
    KALDI_ERR << "ReadBuildTreeStats: the output statistics must be empty";
  ExpectToken(is, binary, "BTS");
  uint32 size;
  ReadBasicType(is, binary, &size);
  // Entries are appended as they are read: a damaged count allocates
  // nothing, and a failure frees what was read.
  BuildTreeStatsType read;
  try {
    for (uint32 i = 0; i < size; i++) {
      // The entry goes in with a null pointer before its fields are read, so if a later read
      // throws, the cleanup finds either null or a finished object.
      read.emplace_back(EventType(), nullptr);
      ReadEventType(is, binary, &read.back().first);
      EventMap::Check(read.back().first);
      bool non_null;
      ReadBasicType(is, binary, &non_null);
      if (non_null) read.back().second = example.ReadNew(is, binary);
    }
  } catch (...) {
    DeleteBuildTreeStats(&read);
    throw;
  }
  // The caller's list changes only here, after every entry was read; a failure leaves it empty.
  stats->swap(read);
}

// The set sorts the values and drops repeats: values 3, 1, 3 plus one event without the key give
// {1, 3} and false. With no statistics the result is true and the list is empty.
bool PossibleValues(EventKeyType key, const BuildTreeStatsType &stats,
                    std::vector<EventValueType> *ans) {
  bool all_present = true;
  std::set<EventValueType> values;
  for (const auto &s : stats) {
    EventValueType val;
    if (EventMap::Lookup(s.first, key, &val))
      values.insert(val);
    else
      all_present = false;
  }
  if (ans != nullptr) CopySetToVector(values, ans);
  return all_present;
}

void SplitStatsByMap(const BuildTreeStatsType &stats, const EventMap &e,
                     std::vector<BuildTreeStatsType> *stats_out) {
  KALDI_ASSERT(stats_out != nullptr);
  // A first pass maps and checks every event before the output is touched, so an error leaves
  // stats_out as it was. Answers 2, 0, 2 give size 3, and list 1 gains nothing. The lists receive
  // copies of the pointers, not new clusterables.
  std::vector<EventAnswerType> answers(stats.size());
  size_t size = 0;
  for (size_t i = 0; i < stats.size(); i++) {
    EventAnswerType ans;
    if (!e.Map(stats[i].first, &ans))
      KALDI_ERR << "SplitStatsByMap: could not map event vector "
                << EventTypeToString(stats[i].first)
                << "if error seen during tree-building, check that "
                << "--context-width and --central-position match stats, "
                << "and that phones that are context-independent (CI) during "
                << "stats accumulation do not share roots with non-CI phones.";
    if (ans < 0 || ans > kMaxSplitIndex)
      KALDI_ERR << "SplitStatsByMap: the map answers " << ans
                << " (negative or too large) for event vector "
                << EventTypeToString(stats[i].first);
    answers[i] = ans;
    size = std::max(size, static_cast<size_t>(ans) + 1);
  }
  if (stats_out->size() < size) stats_out->resize(size);
  for (size_t i = 0; i < stats.size(); i++)
    (*stats_out)[answers[i]].push_back(stats[i]);
}

// Works in two passes like SplitStatsByMap, but replaces the old content of stats_out instead of
// appending to it. Values that no event takes leave empty lists, so the index of a list is still
// the key's value.
void SplitStatsByKey(const BuildTreeStatsType &stats_in, EventKeyType key,
                     std::vector<BuildTreeStatsType> *stats_out) {
  KALDI_ASSERT(stats_out != nullptr);
  std::vector<EventValueType> values(stats_in.size());
  size_t size = 0;
  for (size_t i = 0; i < stats_in.size(); i++) {
    EventValueType val;
    if (!EventMap::Lookup(stats_in[i].first, key, &val))
      KALDI_ERR << "SplitStats: key " << key
                << " is not present in event vector "
                << EventTypeToString(stats_in[i].first);
    if (val < 0 || val > kMaxSplitIndex)
      KALDI_ERR << "SplitStats: key " << key << " has the value " << val
                << " (negative or too large to split on) in event vector "
                << EventTypeToString(stats_in[i].first);
    values[i] = val;
    size = std::max(size, static_cast<size_t>(val) + 1);
  }
  // The output is cleared before stats_in is read again, so stats_in must not be one of the lists
  // inside stats_out.
  stats_out->clear();
  stats_out->resize(size);
  for (size_t i = 0; i < stats_in.size(); i++)
    (*stats_out)[values[i]].push_back(stats_in[i]);
}

bool ConvertStats(int32 oldN, int32 oldP, int32 newN, int32 newP,
                  BuildTreeStatsType *stats) {
  KALDI_ASSERT(stats != nullptr);
  if (!(oldN > 0 && newN > 0 && oldP >= 0 && newP >= 0 && newP < newN &&
        oldP < oldN))
    KALDI_ERR << "ConvertStats: invalid context windows (" << oldN << ", "
              << oldP << ") -> (" << newN << ", " << newP << ")";
  if (newN > oldN) {
    KALDI_WARN << "Cannot convert stats to larger context: " << newN << " > "
               << oldN;
    return false;
  }
  // A window that reaches further on one side only gives a warning. Going from width 3, position 1
  // to width 3, position 2 shifts keys 0, 1, 2 to 1, 2, 3; key 3 is dropped and no event gets a
  // key 0.
  if (newP > oldP)
    KALDI_WARN << "Cannot convert stats to have more left-context: " << newP
               << " > " << oldP;
  if (newN - newP - 1 > oldN - oldP - 1)
    KALDI_WARN << "Cannot convert stats to have more right-context: "
               << (newN - newP - 1) << " > " << (oldN - oldP - 1);
  // The shift moves the old central position onto the new one. From width 5, position 2 to width
  // 3, position 1 it is -1, so old keys 1, 2, 3 become 0, 1, 2, while 0 and 4 fall outside and are
  // dropped.
  int32 shift = newP - oldP;
  bool warned = false;
  for (auto &s : *stats) {
    EventType converted;
    for (const auto &kv : s.first) {
      EventKeyType key = kv.first;
      if (key >= 0 && key < oldN) {
        key += shift;
        if (key >= 0 && key < newN)
          converted.push_back(std::make_pair(key, kv.second));
      } else {
        // Keys outside the old window are kept unshifted, and -1 is accepted without a warning.
        // Key order is preserved: shifted keys lie in 0 to newN - 1, below any kept key of oldN or
        // more, because newN is at most oldN here.
        if (key != -1 && !warned) {
          KALDI_WARN << "Stats had keys defined that we cannot interpret";
          warned = true;
        }
        converted.push_back(kv);
      }
    }
    // Only the event is replaced; the clusterable stays with it. Events that become equal after
    // the drop remain separate entries.
    s.first.swap(converted);
  }
  return true;
}

void FilterStatsByKey(const BuildTreeStatsType &stats_in, EventKeyType key,
                      const std::vector<EventValueType> &values,
                      bool include_if_present, BuildTreeStatsType *stats_out) {
  // The binary search below relies on this order.
  if (!IsSortedAndUniq(values))
    KALDI_ERR << "FilterStatsByKey: values must be sorted and unique";
  KALDI_ASSERT(stats_out != nullptr);
  // Collecting into a local list lets stats_out be the same object as stats_in, and leaves it
  // unchanged if a key is missing.
  BuildTreeStatsType out;
  for (const auto &s : stats_in) {
    EventValueType val;
    if (!EventMap::Lookup(s.first, key, &val))
      KALDI_ERR << "SplitStats: key " << key
                << " is not present in event vector "
                << EventTypeToString(s.first);
    bool in_values = std::binary_search(values.begin(), values.end(), val);
    // Comparing the two flags covers both modes: true keeps members of values, false keeps the
    // others. An empty values list with false therefore keeps everything.
    if (in_values == include_if_present) out.push_back(s);
  }
  stats_out->swap(out);
}

Clusterable *SumStats(const BuildTreeStatsType &stats_in) {
  std::unique_ptr<Clusterable> ans;  // freed if an Add throws
  for (const auto &s : stats_in) {
    if (s.second == nullptr) continue;
    // The first non-null clusterable is copied and the rest are added to that copy, so the inputs
    // are not modified and the caller must delete the result.
    if (ans == nullptr)
      ans.reset(s.second->Copy());
    else
      ans->Add(*s.second);
  }
  return ans.release();
}

BaseFloat SumNormalizer(const BuildTreeStatsType &stats_in) {
  BaseFloat ans = 0.0;
  for (const auto &s : stats_in)
    if (s.second != nullptr) ans += s.second->Normalizer();
  return ans;
}

// Adds up the objective of each clusterable taken separately, unlike ObjfGivenMap, which first
// sums the statistics that share a leaf. Null entries count as zero.
BaseFloat SumObjf(const BuildTreeStatsType &stats_in) {
  BaseFloat ans = 0.0;
  for (const auto &s : stats_in)
    if (s.second != nullptr) ans += s.second->Objf();
  return ans;
}

void SumStatsVec(const std::vector<BuildTreeStatsType> &stats_in,
                 std::vector<Clusterable *> *stats_out) {
  KALDI_ASSERT(stats_out != nullptr);
  if (!stats_out->empty())
    KALDI_ERR << "SumStatsVec: the output list must be empty";
  // Every slot starts as null, so the cleanup can run over the whole list when SumStats throws
  // partway. A slot also stays null when its input list has no clusterables.
  stats_out->resize(stats_in.size(), nullptr);
  try {
    for (size_t i = 0; i < stats_in.size(); i++)
      (*stats_out)[i] = SumStats(stats_in[i]);
  } catch (...) {
    DeletePointers(stats_out);
    throw;
  }
}

// Statistics are grouped by leaf, each group is summed into a new clusterable, and the objectives
// of those sums are added. The groups in split only borrow pointers from stats_in; the sums are
// owned here and deleted before returning.
BaseFloat ObjfGivenMap(const BuildTreeStatsType &stats_in, const EventMap &e) {
  std::vector<BuildTreeStatsType> split;
  SplitStatsByMap(stats_in, e, &split);
  std::vector<Clusterable *> sums;
  SumStatsVec(split, &sums);
  BaseFloat ans = SumClusterableObjf(sums);
  DeletePointers(&sums);
  return ans;
}

void FindAllKeys(const BuildTreeStatsType &stats, AllKeysType keys_type,
                 std::vector<EventKeyType> *keys_out) {
  KALDI_ASSERT(keys_out != nullptr);
  if (keys_type != kAllKeysInsistIdentical &&
      keys_type != kAllKeysIntersection && keys_type != kAllKeysUnion)
    KALDI_ERR << "FindAllKeys: invalid AllKeysType "
              << static_cast<int>(keys_type);
  if (stats.empty()) return;
  auto keys_of = [](const EventType &e) {
    std::vector<EventKeyType> k;
    k.reserve(e.size());
    for (const auto &kv : e) k.push_back(kv.first);
    return k;
  };
  // Keys are taken in event order, and the set operations below need that order to be ascending.
  // For {-1, 0, 1} and {-1, 1, 2} the intersection is {-1, 1} and the union {-1, 0, 1, 2}.
  std::vector<EventKeyType> keys = keys_of(stats[0].first);
  for (size_t i = 1; i < stats.size(); i++) {
    std::vector<EventKeyType> keys2 = keys_of(stats[i].first);
    std::vector<EventKeyType> merged;
    if (keys_type == kAllKeysInsistIdentical) {
      if (keys2 != keys)
        KALDI_ERR << "AllKeys: keys in events are not all the same [called "
                  << "with kAllKeysInsistIdentical and all are not "
                  << "identical.";
      // Skips the swap below, which would replace keys with the still empty merged list.
      continue;
    } else if (keys_type == kAllKeysIntersection) {
      std::set_intersection(keys.begin(), keys.end(), keys2.begin(),
                            keys2.end(), std::back_inserter(merged));
    } else {
      std::set_union(keys.begin(), keys.end(), keys2.begin(), keys2.end(),
                     std::back_inserter(merged));
    }
    keys.swap(merged);
  }
  *keys_out = keys;
}

}  // namespace kaldi
