// Minimum Bayes risk decoding of word lattices.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/lat/lat.h"
#include "lat/sausages.h"

namespace py = pybind11;
using kaldi::CompactLattice;
using kaldi::MinimumBayesRisk;
using kaldi::MinimumBayesRiskOptions;

void pybind_lat_minimum_bayes_risk(py::module &m) {
  {
    // This class has to be registered before MinimumBayesRisk: the default `opts` values below are
    // converted to Python objects while the constructors are being defined, and pybind11 raises an
    // error for a type it does not know yet.
    py::class_<MinimumBayesRiskOptions> opts(m, "MinimumBayesRiskOptions");
    zemba::RefuseUnconstructed(opts);
    opts.def(py::init<>())
        .def_readwrite("decode_mbr", &MinimumBayesRiskOptions::decode_mbr,
                       "Boolean configuration parameter: if true, we "
                       "actually update the hypothesis to do MBR decoding "
                       "(if false, our output is the MAP decoded output, but "
                       "we output the stats too (i.e. the confidences)).")
        .def_readwrite("print_silence", &MinimumBayesRiskOptions::print_silence,
                       "Boolean configuration parameter: if true, the 1-best "
                       "path will 'keep' the <eps> bins,");
  }
  // Needed only during registration. pybind11 copies it into the default argument of each
  // constructor, so it may go out of scope when this function returns.
  const MinimumBayesRiskOptions defaults;
  py::class_<MinimumBayesRisk> mbr(m, "MinimumBayesRisk");
  zemba::RefuseUnconstructed(mbr);
  // Overloads are tried in the order of definition. With (clat, words), the first one fails
  // because a list is not a MinimumBayesRiskOptions, and the second one matches. The options are
  // taken by value, so changing the Python object afterwards does not affect an existing decoder.
  // The decoding runs in the constructor; the getters only read its results, and the vectors they
  // return become fresh Python lists through pybind11/stl.h.
  mbr.def(py::init<const CompactLattice &, MinimumBayesRiskOptions>(),
          py::arg("clat"), py::arg("opts").none(false) = defaults)
      .def(py::init<const CompactLattice &, const std::vector<int32_t> &,
                    MinimumBayesRiskOptions>(),
           py::arg("clat"), py::arg("words"),
           py::arg("opts").none(false) = defaults)
      .def(py::init<const CompactLattice &, const std::vector<int32_t> &,
                    const std::vector<std::pair<float, float>> &,
                    MinimumBayesRiskOptions>(),
           py::arg("clat"), py::arg("words"), py::arg("times"),
           py::arg("opts").none(false) = defaults)
      .def("GetOneBest", &MinimumBayesRisk::GetOneBest)
      .def("GetTimes", &MinimumBayesRisk::GetTimes)
      .def("GetSausageTimes", &MinimumBayesRisk::GetSausageTimes)
      .def("GetOneBestTimes", &MinimumBayesRisk::GetOneBestTimes)
      .def("GetOneBestConfidences", &MinimumBayesRisk::GetOneBestConfidences)
      .def("GetBayesRisk", &MinimumBayesRisk::GetBayesRisk)
      .def("GetSausageStats", &MinimumBayesRisk::GetSausageStats);
}
