// IvectorExtractorStatsOptions, IvectorExtractorEstimationOptions and
// IvectorExtractorStats. The cached R statistics are added in before an
// update, an Add and pickling, so that none of them loses utterances.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <string>

#include "extensions/common/options.h"
#include "extensions/common/pickle.h"
#include "extensions/common/unconstructed.h"
#include "extensions/ivector/ivector.h"
#include "gmm/full-gmm.h"
#include "ivector/ivector-extractor.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::IvectorExtractor;
using kaldi::IvectorExtractorEstimationOptions;
using kaldi::IvectorExtractorStats;
using kaldi::MatrixBase;

// Binds the training side of the i-vector extractor: two option structs and the statistics
// gathered with them. Statistics are built from an extractor and its options, accumulated
// utterance by utterance, possibly merged with Add, and then used to change an extractor in place.
// They can also be written, read back or pickled between those steps. The option classes are
// registered before the statistics class, so that pybind11 can show their Python names in its
// signatures.
void pybind_ivector_training(py::module &m) {
  using StatsOpts = kaldi::IvectorExtractorStatsOptions;
  zemba::OptionsBinder<StatsOpts>(m, "IvectorExtractorStatsOptions")
      .init()
      .field("update_variances", &StatsOpts::update_variances)
      .field("compute_auxf", &StatsOpts::compute_auxf)
      .field("num_samples_for_weights", &StatsOpts::num_samples_for_weights)
      .field("cache_size", &StatsOpts::cache_size)
      .pickle();

  using EstOpts = IvectorExtractorEstimationOptions;
  zemba::OptionsBinder<EstOpts>(m, "IvectorExtractorEstimationOptions")
      .init()
      .field("variance_floor_factor", &EstOpts::variance_floor_factor)
      .field("gaussian_min_count", &EstOpts::gaussian_min_count)
      .field("num_threads", &EstOpts::num_threads)
      .field("diagonalize", &EstOpts::diagonalize)
      .pickle();

  const char *kUpdateDoc = "Returns the objf improvement per frame.";
  // AccStatsForUtterance and Write are overloaded, so overload_cast has to name the parameter
  // types; a bare member address would be ambiguous. Used without py::const_, it selects a
  // non-const member, so the Write bound here is not the const one that pickling relies on. The
  // two AccStatsForUtterance bindings differ in the third argument, either a posterior or a full
  // GMM. Where gil_scoped_release is a call guard, the lock is dropped after the arguments are
  // converted and taken again before the result is converted.
  zemba::BoundClass<IvectorExtractorStats>(m, "IvectorExtractorStats")
      .def(py::init<>())
      .def(py::init<const IvectorExtractor &, const StatsOpts &>(),
           py::arg("extractor").none(false), py::arg("stats_opts").none(false))
      .def("Add", &IvectorExtractorStats::Add, py::arg("other").none(false))
      .def("AccStatsForUtterance",
           py::overload_cast<const IvectorExtractor &,
                             const MatrixBase<BaseFloat> &,
                             const kaldi::Posterior &>(
               &IvectorExtractorStats::AccStatsForUtterance),
           py::arg("extractor").none(false), py::arg("feats").none(false),
           py::arg("post"), py::call_guard<py::gil_scoped_release>())
      .def("AccStatsForUtterance",
           py::overload_cast<const IvectorExtractor &,
                             const MatrixBase<BaseFloat> &,
                             const kaldi::FullGmm &>(
               &IvectorExtractorStats::AccStatsForUtterance),
           py::arg("extractor").none(false), py::arg("feats").none(false),
           py::arg("fgmm").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("Read", &IvectorExtractorStats::Read, py::arg("is").none(false),
           py::arg("binary"), py::arg("add") = false,
           py::call_guard<py::gil_scoped_release>())
      .def("Write",
           py::overload_cast<std::ostream &, bool>(
               &IvectorExtractorStats::Write),
           py::arg("os").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Update", &IvectorExtractorStats::Update, kUpdateDoc,
           py::arg("opts").none(false), py::arg("extractor").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def(py::pickle(
          [](const IvectorExtractorStats &self) {
            // The flush changes the object being pickled, although self is const, and must come
            // before BinaryState serialises it.
            self.FlushCache();  // The const Write refuses cached statistics.
            return zemba::BinaryState(self);
          },
          &zemba::FromBinaryState<IvectorExtractorStats>))
      .def(
          "update",
          [](const IvectorExtractorStats &self, IvectorExtractor *extractor,
             double variance_floor_factor, double gaussian_min_count,
             int32 num_threads, bool diagonalize) {
            // Starts from the struct's own defaults and then overwrites four fields. An option
            // added to the struct would keep its default here until it also gets a parameter, an
            // assignment and a py::arg. The keyword defaults below are separate from the struct's,
            // so a change to one does not reach the other. For example, passing only
            // gaussian_min_count=50 gives a floor factor of 0.1, a count of 50, one thread and
            // diagonalize true.
            EstOpts opts;
            opts.variance_floor_factor = variance_floor_factor;
            opts.gaussian_min_count = gaussian_min_count;
            opts.num_threads = num_threads;
            opts.diagonalize = diagonalize;
            // The extractor is passed as a mutable pointer and is the object that gets updated;
            // none(false) on its argument keeps the pointer from being null.
            self.Update(opts, extractor);
          },
          kUpdateDoc, py::arg("extractor").none(false),
          py::arg("variance_floor_factor") = 0.1,
          py::arg("gaussian_min_count") = 100.0, py::arg("num_threads") = 1,
          py::arg("diagonalize") = true)
      .def("AuxfPerFrame", &IvectorExtractorStats::AuxfPerFrame)
      .def("IvectorVarianceDiagnostic",
           &IvectorExtractorStats::IvectorVarianceDiagnostic,
           "Prints the proportion of the variance explained by the Ivector "
           "model versus the Gaussians",
           py::arg("extractor").none(false));
}
