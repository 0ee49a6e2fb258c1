// Raw fMLLR: FmllrRawOptions and FmllrRawAccs.
#include "transform/fmllr-raw.h"

#include <pybind11/pybind11.h>

#include <tuple>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"
#include "gmm/diag-gmm.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::FmllrRawAccs;
using kaldi::FmllrRawOptions;

// Exposes raw fMLLR to Python as an options object and a statistics accumulator. Frames of spliced
// raw features are added to a FmllrRawAccs object, either with posteriors worked out from the GMM
// or with posteriors the caller supplies. Update then reads the gathered sums under a
// FmllrRawOptions and writes the new transform over the matrix it is given. SetZero clears the
// sums, so the same object can be used again for another speaker.
void pybind_transform_fmllr_raw(py::module &m) {
  zemba::OptionsBinder<FmllrRawOptions>(m, "FmllrRawOptions")
      .init()
      .field("min_count", &FmllrRawOptions::min_count)
      .field("num_iters", &FmllrRawOptions::num_iters);

  // Both constructors are open to Python; the second needs a real full_transform, and none(false)
  // makes pybind11 refuse None before a C++ reference is formed from it.
  zemba::BoundClass<FmllrRawAccs>(m, "FmllrRawAccs")
      .def(py::init<>())
      .def(py::init<int32, int32, const kaldi::Matrix<BaseFloat> &>(),
           py::arg("raw_dim"), py::arg("model_dim"),
           py::arg("full_transform").none(false))
      .def("RawDim", &FmllrRawAccs::RawDim)
      .def("FullDim", &FmllrRawAccs::FullDim)
      .def("SpliceWidth", &FmllrRawAccs::SpliceWidth)
      .def("ModelDim", &FmllrRawAccs::ModelDim)
      .def("AccumulateForGmm", &FmllrRawAccs::AccumulateForGmm,
           "Accumulates the statistics of one GMM for a frame of spliced raw "
           "features (before the LDA+MLLT projection, so of the full "
           "transform's dimension) with the given weight; returns the "
           "frame's log-likelihood under the GMM, rejected dimensions "
           "included, not multiplied by the weight.",
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("weight"))
      .def("AccumulateFromPosteriors", &FmllrRawAccs::AccumulateFromPosteriors,
           "Accumulates the statistics of one GMM with the given per-Gaussian "
           "posteriors for a frame of spliced raw features (before the "
           "LDA+MLLT projection).",
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("posteriors").none(false))
      .def(
          "Update",
          [](FmllrRawAccs &self, const FmllrRawOptions &opts,
             kaldi::MatrixBase<BaseFloat> &fmllr_mat) {
            // The C++ method reports through output pointers, so both figures land in locals and
            // go back as the tuple (objf_impr, count). Starting from zero keeps the result defined
            // even if a path writes neither.
            BaseFloat objf_impr = 0.0, count = 0.0;
            self.Update(opts, &fmllr_mat, &objf_impr, &count);
            return std::make_tuple(objf_impr, count);
          },
          "Updates the raw transform fmllr_mat in place; at entry it must "
          "have the raw dimension's size and reasonable values (InitFmllr "
          "gives a starting value). Returns the objective-function "
          "improvement and the count.",
          py::arg("opts").none(false), py::arg("fmllr_mat").none(false))
      .def("SetZero", &FmllrRawAccs::SetZero);
}
