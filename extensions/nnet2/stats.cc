// NnetStatsConfig, NnetStats and GetNnetStats.
#include <pybind11/pybind11.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-stats.h"

namespace py = pybind11;

void pybind_nnet2_nnet_stats(py::module &m) {
  using kaldi::nnet2::Nnet;
  using kaldi::nnet2::NnetStats;
  using kaldi::nnet2::NnetStatsConfig;
  zemba::BoundClass<NnetStatsConfig>(m, "NnetStatsConfig")
      .def(py::init<>())
      .def_readwrite("bucket_width", &NnetStatsConfig::bucket_width);
  zemba::BoundClass<NnetStats>(m, "NnetStats")
      .def(py::init<int32_t, float>(), py::arg("affine_component_index"),
           py::arg("bucket_width"))
      .def("AddStats", &NnetStats::AddStats, py::arg("avg_deriv"),
           py::arg("avg_value"))
      .def("AddStatsFromNnet", &NnetStats::AddStatsFromNnet, py::arg("nnet"))
      .def("PrintStats", &NnetStats::PrintStats, py::arg("os"));
  m.def(
      "GetNnetStats",
      [](const NnetStatsConfig &config, const Nnet &nnet, py::list stats) {
        // The toolkit works on a C++ vector, so the items of the Python list are copied into one
        // and the results copied back afterwards.
        std::vector<NnetStats> v;
        for (py::handle item : stats) {
          // A wrong item, None included, raises TypeError while the caller's list is still
          // untouched.
          if (!py::isinstance<NnetStats>(item))
            throw py::type_error(
                "GetNnetStats: every item of stats must be an NnetStats");
          v.push_back(item.cast<const NnetStats &>());
        }
        kaldi::nnet2::GetNnetStats(config, nnet, &v);
        // The new Python objects are all built before the list is cleared, so a failed conversion
        // leaves the old items in place. Each is a copy that outlives v.
        py::list out;
        for (const NnetStats &s : v) out.append(py::cast(s));
        // Clearing and refilling the same list object lets the caller see the results through its
        // own reference. NnetStats objects it held from the old list are not updated.
        stats.attr("clear")();
        for (py::handle item : out) stats.append(item);
      },
      py::arg("config"), py::arg("nnet"), py::arg("stats"));
}
