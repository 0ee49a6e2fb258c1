// AccumulateTreeStatsOptions, AccumulateTreeStatsInfo, AccumulateTreeStats,
// accumulate_tree_stats and ReadPhoneMap.
#include "hmm/tree-accu.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/hmm/hmm.h"
#include "extensions/tree/tree-convert.h"

namespace py = pybind11;
using kaldi::AccumulateTreeStatsInfo;
using kaldi::AccumulateTreeStatsOptions;
using kaldi::EventType;
using kaldi::GaussClusterable;

namespace {

// The raw pointers carry no ownership. Whether an entry belongs to a Python object or to this code
// is told only by whether its event is also in the `given` map passed to Accumulate.
typedef std::map<EventType, GaussClusterable *> StatsMap;

// Shared by both Python functions below, which differ only in whether they start from existing
// statistics.
const char kAccumulateDoc[] =
    "Accumulates the statistics for tree building from one utterance: for "
    "each frame, the event of its phonetic context window (0 outside the "
    "utterance; context-independent phones keep only their own position) "
    "and pdf-class gets the frame added to its Gaussian statistics. An "
    "alignment that does not split into whole phones raises, adding "
    "nothing.";

// Runs the accumulation without the interpreter lock and returns the whole
// map as a statistics list; `given` holds the entries that belong to
// Python objects already.
py::list Accumulate(const kaldi::TransitionModel &trans_model,
                    const AccumulateTreeStatsInfo &info,
                    const std::vector<int32_t> &alignment,
                    const kaldi::Matrix<kaldi::BaseFloat> &features,
                    StatsMap *stats, const StatsMap &given) {
  // Declared outside the block below because it must outlive the release of the lock; the Python
  // list is built from it afterwards.
  std::vector<std::pair<EventType, GaussClusterable *> > entries;
  {
    py::gil_scoped_release release;
    try {
      kaldi::AccumulateTreeStats(trans_model, info, alignment, features, stats);
    } catch (...) {
      // On failure the statistics newly created during this call have no other owner and are
      // deleted here. Entries found in `given` belong to Python objects, and deleting them would
      // lead to a double free.
      for (auto &kv : *stats)
        if (given.count(kv.first) == 0) delete kv.second;
      // Leaving the block takes the lock again before the exception reaches pybind11, which needs
      // it to raise a Python error.
      throw;
    }
    // Copied in the order of the map, so the resulting list is sorted by event whatever the order
    // of the frames.
    entries.assign(stats->begin(), stats->end());
  }
  py::list out;
  for (auto &e : entries) {
    py::object c;
    // Existing entries go through ClusterableToPython, because their C++ objects already have a
    // Python owner. New ones are handed over with take_ownership, so Python frees them. Swapping
    // the two would free an object twice or leak it.
    if (given.count(e.first) != 0)
      c = zemba_tree::ClusterableToPython(e.second);
    else
      c = py::cast(e.second, py::return_value_policy::take_ownership);
    out.append(py::make_tuple(zemba_tree::EventToPython(e.first), c));
  }
  return out;
}

}  // namespace

void pybind_hmm_tree_accu(py::module &m) {
  using O = AccumulateTreeStatsOptions;
  zemba::OptionsBinder<O>(m, "AccumulateTreeStatsOptions")
      .init()
      .field("var_floor", &O::var_floor)
      .field("ci_phones_str", &O::ci_phones_str)
      .field("phone_map_rxfilename", &O::phone_map_rxfilename)
      .field("collapse_pdf_classes", &O::collapse_pdf_classes)
      .field("context_width", &O::context_width)
      .field("central_position", &O::central_position);

  py::class_<AccumulateTreeStatsInfo> info(m, "AccumulateTreeStatsInfo");
  zemba::RefuseUnconstructed(info);
  // The constructor turns the option strings into usable values: the list of context-independent
  // phones and the phone map read from its file. The two vector attributes are copied when read
  // from Python, so `info.ci_phones.append(3)` has no effect; assign a whole list.
  info.def(py::init<const O &>(), py::arg("opts"))
      .def_readwrite("var_floor", &AccumulateTreeStatsInfo::var_floor)
      .def_readwrite("ci_phones", &AccumulateTreeStatsInfo::ci_phones)
      .def_readwrite("phone_map", &AccumulateTreeStatsInfo::phone_map)
      .def_readwrite("context_width", &AccumulateTreeStatsInfo::context_width)
      .def_readwrite("central_position",
                     &AccumulateTreeStatsInfo::central_position);

  m.def(
      "AccumulateTreeStats",
      [](const kaldi::TransitionModel &trans_model,
         const AccumulateTreeStatsInfo &info,
         const std::vector<int32_t> &alignment,
         const kaldi::Matrix<kaldi::BaseFloat> &features, py::dict stats) {
        StatsMap map;
        // The pointers are borrowed from the dict's values, so existing statistics are added to in
        // place. The dict itself gets no new keys: events seen for the first time appear only in
        // the returned list.
        for (auto item : stats) {
          EventType event = zemba_tree::EventFromPython(item.first);
          if (item.second.is_none() ||
              !py::isinstance<GaussClusterable>(item.second))
            throw py::type_error(
                "AccumulateTreeStats: the values of stats must be "
                "GaussClusterable objects");
          GaussClusterable *g = item.second.cast<GaussClusterable *>();
          map.emplace(event, g);  // the first of equal events wins
        }
        // A snapshot taken before accumulation. The toolkit inserts new events into `map`, and
        // only a separate copy can still tell which entries came from the caller.
        StatsMap given(map);
        return Accumulate(trans_model, info, alignment, features, &map, given);
      },
      kAccumulateDoc, py::arg("trans_model"), py::arg("info"),
      py::arg("alignment"), py::arg("features"), py::arg("stats"));
  m.def(
      "accumulate_tree_stats",
      [](const kaldi::TransitionModel &trans_model,
         const AccumulateTreeStatsInfo &info,
         const std::vector<int32_t> &alignment,
         const kaldi::Matrix<kaldi::BaseFloat> &features) {
        // Starts empty and passes an empty `given`, so every entry is new: all are handed to
        // Python on success and all are deleted on failure.
        StatsMap map;
        return Accumulate(trans_model, info, alignment, features, &map,
                          StatsMap());
      },
      kAccumulateDoc, py::arg("trans_model"), py::arg("info"),
      py::arg("alignment"), py::arg("features"));
  m.def(
      "ReadPhoneMap",
      [](const std::string &phone_map_rxfilename) {
        // The lines "1 1" and "3 2" give [-1, 1, -1, 2].
        std::vector<int32_t> phone_map;
        kaldi::ReadPhoneMap(phone_map_rxfilename, &phone_map);
        return phone_map;
      },
      "Reads a phone map file (lines \"old-phone new-phone\", positive "
      "integers, each old phone at most once) into a list indexed by old "
      "phone holding the new phone, -1 where undefined; invalid input "
      "raises.",
      py::arg("phone_map_rxfilename"));
}
