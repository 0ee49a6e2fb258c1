// The build-tree statistics utilities and the event-map construction and
// clustering utilities.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "extensions/tree/tree-convert.h"
#include "extensions/tree/tree.h"
#include "tree/build-tree-utils.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::BuildTreeStatsType;
using kaldi::Clusterable;
using kaldi::EventKeyType;
using kaldi::EventMap;
using kaldi::EventValueType;
using zemba_tree::MapToPython;
using zemba_tree::StatsFromPython;
using zemba_tree::StatsListFromPython;
using zemba_tree::StatsListToPython;
using zemba_tree::StatsToPython;

namespace {

// Each map owned for the duration of a call.
struct MapList {
  // Slot i of maps goes with flag i of from_python, so the two must have equal length when the
  // destructor runs.
  std::vector<EventMap *> maps;
  std::vector<bool> from_python;
  // Frees only the maps made during the call. Maps that came from Python keep their owner, and a
  // slot whose map has been handed over is set to null first, which makes its delete do nothing.
  ~MapList() {
    for (size_t i = 0; i < maps.size(); i++)
      if (!from_python[i]) delete maps[i];
  }
};

// The bindings here share one pattern: Python statistics become a local C++ list of events and
// clusterable pointers, the Kaldi function runs on it, and results written through pointers come
// back as return values.
void StatsFunctions(py::module &m) {
  // The converted list is a temporary that is dropped at once. Its elements are plain pointers, so
  // destroying it frees no clusterable.
  m.def(
      "DeleteBuildTreeStats", [](py::object stats) { StatsFromPython(stats); },
      "Releases the statistics list. The clusterables belong to their Python "
      "objects and are freed with them, never here.",
      py::arg("stats"));
  m.def(
      "WriteBuildTreeStats",
      [](std::ostream &os, bool binary, py::object stats) {
        kaldi::WriteBuildTreeStats(os, binary, StatsFromPython(stats));
      },
      "Writes build-tree statistics (events and clusterables, None ones "
      "too).",
      py::arg("os").none(false), py::arg("binary"), py::arg("stats"));
  m.def(
      "ReadBuildTreeStats",
      [](std::istream &is, bool binary, const Clusterable &example) {
        // Kaldi creates each clusterable anew with example as the prototype, so example must be of
        // the type that was written. The new objects have no other owner here and go to Python
        // through StatsToPython.
        BuildTreeStatsType stats;
        kaldi::ReadBuildTreeStats(is, binary, example, &stats);
        return StatsToPython(stats);
      },
      "Reads build-tree statistics written by WriteBuildTreeStats; example "
      "gives the type of the clusterables stored.",
      py::arg("is").none(false), py::arg("binary"), py::arg("example"));
  m.def(
      "PossibleValues",
      [](EventKeyType key, py::object stats) {
        // Events with the values 2, 0 and 2 for key, plus one event without it, give (False, [0,
        // 2]): the missing key clears the flag but does not stop the collection.
        std::vector<EventValueType> ans;
        bool all = kaldi::PossibleValues(key, StatsFromPython(stats), &ans);
        return py::make_tuple(all, ans);
      },
      "Returns whether key is defined in every event, and the sorted values "
      "it takes.",
      py::arg("key"), py::arg("stats"));
  m.def(
      "SplitStatsByMap",
      [](py::object stats_in, const EventMap &e, py::object stats_out) {
        // The lists are built in a local vector, so the Python argument stats_out is not extended;
        // the caller has to use the returned lists.
        std::vector<BuildTreeStatsType> out = StatsListFromPython(stats_out);
        kaldi::SplitStatsByMap(StatsFromPython(stats_in), e, &out);
        return StatsListToPython(out);
      },
      "Appends each statistic to the list of the leaf that e gives its "
      "event; stats_out grows as needed, never shrinks.",
      py::arg("stats_in"), py::arg("e"), py::arg("stats_out"));
  m.def(
      "SplitStatsByKey",
      [](py::object stats_in, EventKeyType key) {
        // The position in the result is the value of the key. Values 0 and 2 give three lists, the
        // middle one empty. The lists refer to the same clusterables as the input and not to
        // copies.
        std::vector<BuildTreeStatsType> out;
        kaldi::SplitStatsByKey(StatsFromPython(stats_in), key, &out);
        return StatsListToPython(out);
      },
      "Splits the statistics by the value of key, which every event must "
      "define with a value of 0 or more.",
      py::arg("stats_in"), py::arg("key"));
  m.def(
      "ConvertStats",
      [](int32_t oldN, int32_t oldP, int32_t newN, int32_t newP,
         py::object stats) {
        // ConvertStats rewrites the events in place, so it works on this local list and the
        // caller's events stay as they were. Going from N = 3, P = 1 to N = 1, P = 0 keeps only
        // the central phone and moves it from key 1 to key 0, after which several statistics can
        // have the same event.
        BuildTreeStatsType s = StatsFromPython(stats);
        bool ok = kaldi::ConvertStats(oldN, oldP, newN, newP, &s);
        return py::make_tuple(ok, StatsToPython(s));
      },
      "Converts the context windows of the events from width oldN, central "
      "position oldP to newN, newP; False when that is impossible.",
      py::arg("oldN"), py::arg("oldP"), py::arg("newN"), py::arg("newP"),
      py::arg("stats"));
  m.def(
      "FilterStatsByKey",
      [](py::object stats_in, EventKeyType key,
         const std::vector<EventValueType> &values, bool include_if_present) {
        // With values [1, 3], include_if_present keeps the statistics whose key is 1 or 3, and its
        // opposite keeps the rest. Those kept still refer to the input's clusterables.
        BuildTreeStatsType out;
        kaldi::FilterStatsByKey(StatsFromPython(stats_in), key, values,
                                include_if_present, &out);
        return StatsToPython(out);
      },
      "Keeps the statistics whose value of key is in values (sorted, "
      "unique) when include_if_present, else those whose value is not.",
      py::arg("stats_in"), py::arg("key"), py::arg("values"),
      py::arg("include_if_present"));
  m.def(
      "SumStats",
      [](py::object stats_in) {
        // SumStats allocates its result, or gives null when there is nothing to sum. The pointer
        // goes straight to ClusterableToPython, as nothing else here would free it.
        return zemba_tree::ClusterableToPython(
            kaldi::SumStats(StatsFromPython(stats_in)));
      },
      "Returns a new sum of the clusterables, or None if there are none.",
      py::arg("stats_in"));
  m.def(
      "SumNormalizer",
      [](py::object stats_in) {
        return kaldi::SumNormalizer(StatsFromPython(stats_in));
      },
      "Sums the normalizers (typically counts) of the statistics.",
      py::arg("stats_in"));
  m.def(
      "SumObjf",
      [](py::object stats_in) {
        return kaldi::SumObjf(StatsFromPython(stats_in));
      },
      "Sums the objective functions of the statistics.", py::arg("stats_in"));
  m.def(
      "SumStatsVec",
      [](py::object stats_in) {
        // Entry i is the sum of list i, and an empty list leaves a null entry so that the
        // positions still match. The sums are new objects, passed on to Python by
        // ClusterablesToPython.
        std::vector<Clusterable *> out;
        kaldi::SumStatsVec(StatsListFromPython(stats_in), &out);
        return zemba_tree::ClusterablesToPython(out);
      },
      "SumStats of each list of statistics (None for a list without "
      "clusterables).",
      py::arg("stats_in"));
  m.def(
      "ObjfGivenMap",
      [](py::object stats_in, const EventMap &e) {
        // The statistics are pooled within each leaf before the objective function is taken, and
        // the leaf values are then added. SumObjf, by contrast, adds the value of each statistic
        // without pooling.
        return kaldi::ObjfGivenMap(StatsFromPython(stats_in), e);
      },
      "The total objective function of the statistics clustered by the "
      "leaves of e.",
      py::arg("stats_in"), py::arg("e"));
  m.def(
      "FindAllKeys",
      [](py::object stats, kaldi::AllKeysType keys_type) {
        // For events with the keys {0, 1} and {0, 2}, the intersection is [0] and the union is [0,
        // 1, 2], while insisting on identical sets ends in an error.
        std::vector<EventKeyType> keys;
        kaldi::FindAllKeys(StatsFromPython(stats), keys_type, &keys);
        return keys;
      },
      "The sorted keys of the events: those of every event (identical sets "
      "insisted on, or their intersection) or of any event (union).",
      py::arg("stats"), py::arg("keys_type"));
}

// (map, counter) results.
py::tuple MapAndInt(EventMap *map, int32_t n) {
  // The map is a newly built tree without another owner, and MapToPython passes it to Python. The
  // counter arrives by value, so callers must have finished the Kaldi call that updates it.
  return py::make_tuple(MapToPython(map), n);
}

// The input maps are taken by const reference and the results are new trees. A num_leaves argument
// is a local copy that Kaldi advances through its address, so the new count reaches Python only in
// the returned tuple and has to be passed on to the next call that builds on the tree.
void MapFunctions(py::module &m) {
  m.def(
      "TrivialTree",
      [](int32_t num_leaves) {
        // The map is built in a statement of its own because C++ does not fix the order in which
        // arguments are evaluated; nested in the call below, num_leaves could be read before its
        // update. An input of 5 gives a tree that answers 5 and the counter 6.
        EventMap *map = kaldi::TrivialTree(&num_leaves);
        return MapAndInt(map, num_leaves);
      },
      "Returns a ConstantEventMap answering num_leaves, and num_leaves + 1.",
      py::arg("num_leaves"));
  m.def(
      "DoTableSplit",
      [](const EventMap &orig, EventKeyType key, py::object stats,
         int32_t num_leaves) {
        // Numbers for added leaves are drawn from the counter, so it must start above the leaf
        // numbers in orig or two leaves would share one.
        EventMap *map =
            kaldi::DoTableSplit(orig, key, StatsFromPython(stats), &num_leaves);
        return MapAndInt(map, num_leaves);
      },
      "Splits every leaf of orig completely on key over the values the "
      "statistics show (every event must define key); returns the map and "
      "the leaf counter afterwards.",
      py::arg("orig"), py::arg("key"), py::arg("stats"), py::arg("num_leaves"));
  m.def(
      "DoTableSplitMultiple",
      [](const EventMap &orig, const std::vector<EventKeyType> &keys,
         py::object stats, int32_t num_leaves) {
        // Each split works on the tree left by the one before, and the counter runs on through all
        // of them, so the order of keys affects how leaves are numbered.
        EventMap *map = kaldi::DoTableSplitMultiple(
            orig, keys, StatsFromPython(stats), &num_leaves);
        return MapAndInt(map, num_leaves);
      },
      "DoTableSplit on each key in turn, keys[0] first.", py::arg("orig"),
      py::arg("keys"), py::arg("stats"), py::arg("num_leaves"));
  m.def(
      "ClusterEventMapGetMapping",
      [](const EventMap &e_in, py::object stats, BaseFloat thresh,
         py::object mapping) {
        BuildTreeStatsType s = StatsFromPython(stats);
        // Holds the maps so that new ones not yet handed to Python are deleted if building the
        // result throws.
        MapList maps;
        // None becomes a null slot, which keeps the positions equal to the leaf numbers. Each slot
        // taken from the argument is flagged as Python's, and the cast comes before either push,
        // so a failed cast leaves both vectors equally long.
        for (py::handle item : py::reinterpret_borrow<py::sequence>(mapping)) {
          maps.maps.push_back(item.is_none() ? nullptr
                                             : item.cast<EventMap *>());
          maps.from_python.push_back(true);
        }
        // Remembered because the call below can lengthen the vector, and only slots under this
        // index have a counterpart in the Python argument.
        size_t given = maps.maps.size();
        int32_t n =
            kaldi::ClusterEventMapGetMapping(e_in, s, thresh, &maps.maps);
        // Existing flags stay and the added slots become false, so the destructor owns them for
        // now. With 2 maps given and 5 afterwards, slots 2 to 4 are marked for deletion.
        maps.from_python.resize(maps.maps.size(), false);
        py::list out;
        py::sequence in = py::reinterpret_borrow<py::sequence>(mapping);
        for (size_t i = 0; i < maps.maps.size(); i++) {
          // A slot that still holds the pointer it came with returns the caller's own Python
          // object; wrapping the pointer again would give the map a second owner. The test on
          // given comes first because in has no element beyond it.
          if (i < given && maps.maps[i] != nullptr && !in[i].is_none() &&
              maps.maps[i] == in[i].cast<EventMap *>()) {
            out.append(in[i]);
          } else if (maps.maps[i] == nullptr) {
            // A leaf without a new map stays None, so later entries keep their leaf numbers.
            out.append(py::none());
          } else {
            // This map was made by the call, either in a slot that was None or in an added one.
            // For example, [None] can come back as [m0, None, m2], with m0 and m2 new.
            out.append(MapToPython(maps.maps[i]));
            // Python owns the map from here on, so the slot is cleared to keep the destructor from
            // deleting it too.
            maps.maps[i] = nullptr;
          }
        }
        // The extended mapping is a new list; the one passed in is not changed.
        return py::make_tuple(n, out);
      },
      "Clusters the leaves of e_in bottom-up while combining two costs at "
      "most thresh; returns the number of leaves combined and mapping "
      "extended with the new map of each clustered leaf.",
      py::arg("e_in"), py::arg("stats"), py::arg("thresh"), py::arg("mapping"));
  m.def(
      "ClusterEventMap",
      [](const EventMap &e_in, py::object stats, BaseFloat thresh) {
        // Here n counts the leaves removed and not those left. The remaining numbers can have
        // gaps, which RenumberEventMap closes.
        int32_t n = 0;
        EventMap *map =
            kaldi::ClusterEventMap(e_in, StatsFromPython(stats), thresh, &n);
        return MapAndInt(map, n);
      },
      "Clusters the leaves of e_in bottom-up until combining two would lose "
      "more than thresh; returns the map and the number of leaves removed.",
      py::arg("e_in"), py::arg("stats"), py::arg("thresh"));
  m.def(
      "ClusterEventMapRestrictedByKeys",
      [](const EventMap &e_in, py::object stats, BaseFloat thresh,
         const std::vector<EventKeyType> &keys) {
        // The classes come from the statistics: with one key that takes the values 0 and 1, leaves
        // seen with 0 are not combined with leaves seen with 1, however small the loss would be.
        int32_t n = 0;
        EventMap *map = kaldi::ClusterEventMapRestrictedByKeys(
            e_in, StatsFromPython(stats), thresh, keys, &n);
        return MapAndInt(map, n);
      },
      "As ClusterEventMap, clustering only within the classes that "
      "splitting the statistics on keys gives.",
      py::arg("e_in"), py::arg("stats"), py::arg("thresh"), py::arg("keys"));
  m.def(
      "ClusterEventMapRestrictedByMap",
      [](const EventMap &e_in, py::object stats, BaseFloat thresh,
         const EventMap &e_restrict) {
        // The restriction comes from a second tree in place of a list of keys. That tree is only
        // read, and its leaf numbers serve as class labels.
        int32_t n = 0;
        EventMap *map = kaldi::ClusterEventMapRestrictedByMap(
            e_in, StatsFromPython(stats), thresh, e_restrict, &n);
        return MapAndInt(map, n);
      },
      "As ClusterEventMap, clustering only leaves whose events e_restrict "
      "maps to the same value.",
      py::arg("e_in"), py::arg("stats"), py::arg("thresh"),
      py::arg("e_restrict"));
  m.def(
      "ClusterEventMapToNClustersRestrictedByMap",
      [](const EventMap &e_in, py::object stats, int32_t num_clusters,
         const EventMap &e_restrict) {
        // The stopping rule is a count and not a threshold, but n is still the number of leaves
        // removed: 10 leaves clustered down to 4 give 6.
        int32_t n = 0;
        EventMap *map = kaldi::ClusterEventMapToNClustersRestrictedByMap(
            e_in, StatsFromPython(stats), num_clusters, e_restrict, &n);
        return MapAndInt(map, n);
      },
      "As ClusterEventMapRestrictedByMap, clustering down to num_clusters "
      "clusters.",
      py::arg("e_in"), py::arg("stats"), py::arg("num_clusters"),
      py::arg("e_restrict"));
  m.def(
      "RenumberEventMap",
      [](const EventMap &e_in) {
        // Leaves numbered 2, 5 and 9 become 0, 1 and 2, and n is 3. Numbers kept outside the tree
        // for the old leaves no longer match afterwards.
        int32_t n = 0;
        EventMap *map = kaldi::RenumberEventMap(e_in, &n);
        return MapAndInt(map, n);
      },
      "Renumbers the leaves to be consecutive from 0; returns the map and "
      "the number of leaves.",
      py::arg("e_in"));
  m.def(
      "MapEventMapLeaves",
      [](const EventMap &e_in, const std::vector<int32_t> &mapping) {
        // The vector is indexed by the old leaf number, so it must reach the largest leaf in e_in.
        // The mapping [0, 0, 1] merges leaves 0 and 1 and turns leaf 2 into 1. No count is
        // returned, as the new numbers are the caller's choice.
        return MapToPython(kaldi::MapEventMapLeaves(e_in, mapping));
      },
      "Replaces each leaf number i by mapping[i].", py::arg("e_in"),
      py::arg("mapping"));
  m.def(
      "ShareEventMapLeaves",
      [](const EventMap &e_in, EventKeyType key,
         const std::vector<std::vector<EventValueType> > &values) {
        // With values [[1, 2], [3]], the leaves reached with key 1 or 2 become one leaf and those
        // reached with 3 another; other leaves stay separate. Because of the renumbering, n is a
        // true count of leaves.
        int32_t n = 0;
        EventMap *map = kaldi::ShareEventMapLeaves(e_in, key, values, &n);
        return MapAndInt(map, n);
      },
      "For each list of values, makes all leaves reached by events whose key "
      "takes one of them one leaf, then renumbers; returns the map and its "
      "number of leaves.",
      py::arg("e_in"), py::arg("key"), py::arg("values"));
  m.def(
      "SplitDecisionTree",
      [](const EventMap &orig, py::object stats, const kaldi::Questions &qcfg,
         BaseFloat thresh, int32_t max_leaves, int32_t num_leaves) {
        // num_leaves goes in as the current count and is also what max_leaves is compared with.
        // Each split adds one leaf, so starting at 10 with max_leaves 12 allows at most two
        // splits.
        BaseFloat impr = 0, smallest = 0;
        EventMap *map =
            kaldi::SplitDecisionTree(orig, StatsFromPython(stats), qcfg, thresh,
                                     max_leaves, &num_leaves, &impr, &smallest);
        return py::make_tuple(MapToPython(map), num_leaves, impr, smallest);
      },
      "Splits the leaves of orig with the questions of qcfg, best gain "
      "first, while the gain exceeds thresh and fewer than max_leaves leaves "
      "exist (max_leaves <= 0: no limit); returns the map, the leaf counter, "
      "the total improvement and the smallest gain of a split made.",
      py::arg("orig"), py::arg("stats"), py::arg("qcfg"), py::arg("thresh"),
      py::arg("max_leaves"), py::arg("num_leaves"));
  m.def(
      "FindBestSplitForKey",
      [](py::object stats, const kaldi::Questions &qcfg, EventKeyType key) {
        // Only evaluates the split and builds no tree. Values of key outside yes_set fall on the
        // no side.
        std::vector<EventValueType> yes_set;
        BaseFloat impr = kaldi::FindBestSplitForKey(StatsFromPython(stats),
                                                    qcfg, key, &yes_set);
        return py::make_tuple(impr, yes_set);
      },
      "The improvement of the best split of the statistics on key (0 when "
      "key is not defined in every event) and the values answering yes.",
      py::arg("stats"), py::arg("qcfg"), py::arg("key"));
  m.def(
      "GetStubMap",
      [](int32_t P, const std::vector<std::vector<int32_t> > &phone_sets,
         const std::vector<int32_t> &phone2num_pdf_classes,
         const std::vector<bool> &share_roots, int32_t num_leaves) {
        // share_roots has one entry for each phone set, and phone2num_pdf_classes is indexed by
        // phone. With the sets {1} and {2, 3}, roots shared for the first only, and three
        // pdf-classes per phone, the tree has 1 + 3 = 4 leaves, and a counter of 0 comes back as
        // 4.
        EventMap *map = kaldi::GetStubMap(P, phone_sets, phone2num_pdf_classes,
                                          share_roots, &num_leaves);
        return MapAndInt(map, num_leaves);
      },
      "The initial tree over the phone sets: one leaf per set whose root is "
      "shared, else one per pdf-class; returns the map and the leaf counter "
      "afterwards.",
      py::arg("P"), py::arg("phone_sets"), py::arg("phone2num_pdf_classes"),
      py::arg("share_roots"), py::arg("num_leaves"));
}

}  // namespace

// Both groups go into the same module and are used together: statistics that the first group
// reads, converts or filters are the input from which the second splits and clusters trees.
void pybind_tree_build_utils(py::module &m) {
  StatsFunctions(m);
  MapFunctions(m);
}
