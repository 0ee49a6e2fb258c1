// CMVN statistics (InitCmvnStats, AccCmvnStats, ApplyCmvn, ApplyCmvnReverse,
// FakeStatsForSomeDims), the module's calculate_cmvn and apply_cmvn, and
// apply_transform.
#include "transform/cmvn.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "extensions/common/storage-guard.h"
#include "extensions/common/table.h"
#include "extensions/transform/transform.h"
#include "transform/transform-procedures.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::VectorBase;

// Binds cepstral mean and variance normalization: gathering statistics, applying them and undoing
// them. The statistics are a 2 x (dim + 1) matrix shared by all these steps: InitCmvnStats zeroes
// it, AccCmvnStats adds frames, and ApplyCmvn or ApplyCmvnReverse reads it. The capitalized
// functions work in place on the caller's matrices, while calculate_cmvn, apply_cmvn and
// apply_transform return new ones.
void pybind_transform_cmvn(py::module &m) {
  m.def(
      "InitCmvnStats",
      [](int32 dim, Matrix<double> &stats) {
        zemba::CheckResize(stats, 2, dim + 1);
        // Entered before the lock is released and, since locals are destroyed in reverse order,
        // left after the lock is taken back. Swapping the two declarations would run its
        // destructor without the lock.
        zemba::ReallocationScope busy(zemba::StorageKey(stats));
        py::gil_scoped_release release;
        kaldi::InitCmvnStats(dim, &stats);
      },
      "Resizes stats to 2 x (dim + 1) zeros: row 0 will hold the sums of "
      "the features and, last, the count; row 1 the sums of their squares "
      "and a zero.",
      py::arg("dim"), py::arg("stats").none(false));
  // A frame [1, 3] with weight 0.5 adds [0.5, 1.5, 0.5] to row 0 and [0.5, 4.5, 0] to row 1.
  m.def("AccCmvnStats",
        py::overload_cast<const VectorBase<BaseFloat> &, BaseFloat,
                          MatrixBase<double> *>(&kaldi::AccCmvnStats),
        "Accumulation from a single frame (weighted).",
        py::arg("feat").none(false), py::arg("weight"),
        py::arg("stats").none(false));
  // None for weights arrives as a null pointer and counts each frame with weight 1; otherwise
  // there must be one weight per row of feats.
  m.def("AccCmvnStats",
        py::overload_cast<const MatrixBase<BaseFloat> &,
                          const VectorBase<BaseFloat> *, MatrixBase<double> *>(
            &kaldi::AccCmvnStats),
        "Accumulation from a feature file (possibly weighted-- useful in "
        "excluding silence).",
        py::arg("feats").none(false), py::arg("weights").none(true),
        py::arg("stats").none(false), py::call_guard<py::gil_scoped_release>());
  m.def(
      "calculate_cmvn",
      [](const std::vector<std::string> &uttlist,
         kaldi::RandomAccessBaseFloatMatrixReader &feat_reader) {
        // Held by a unique_ptr so that the matrix can be handed to Python without a copy.
        auto stats = std::make_unique<Matrix<double>>();
        int32 num_done = 0, num_err = 0;
        zemba::CallHeld(
            feat_reader, [&](kaldi::RandomAccessBaseFloatMatrixReader &reader) {
              kaldi::CalculateCmvnStats(uttlist, &reader, stats.get(),
                                        &num_done, &num_err);
            });
        // The two counts let the caller notice utterances that contributed nothing to the
        // statistics.
        return py::make_tuple(std::move(stats), num_done, num_err);
      },
      "Calculate CMVN from a speaker's utterances", py::arg("uttlist"),
      py::arg("feat_reader").none(false));
  m.def(
      "apply_cmvn",
      [](const Matrix<BaseFloat> &feats, const Matrix<double> &cmvn_stats,
         bool reverse, bool norm_vars) {
        // Declared outside the inner block because turning it into a Python object on return needs
        // the lock, which is held again once the block ends.
        std::unique_ptr<Matrix<BaseFloat>> out;
        {
          py::gil_scoped_release release;
          // The normalization works in place, so it runs on a copy and feats stays as it was.
          out = std::make_unique<Matrix<BaseFloat>>(feats);
          if (reverse)
            kaldi::ApplyCmvnReverse(cmvn_stats, norm_vars, out.get());
          else
            kaldi::ApplyCmvn(cmvn_stats, norm_vars, out.get());
        }
        return out;
      },
      py::arg("feats").none(false), py::arg("cmvn_stats").none(false),
      py::arg("reverse") = false, py::arg("norm_vars") = false);
  // With sum 20, count 10 and sum of squares 130, the mean is 2 and the variance 13 - 4 = 9, so a
  // value 5 becomes 3, or 1 with norm_vars. A count below 1 is an error.
  m.def("ApplyCmvn", &kaldi::ApplyCmvn,
        "Normalizes feats in place by the statistics: subtracts their mean "
        "and, with norm_vars, divides by their standard deviation. Without "
        "norm_vars, statistics of a single row (1 x (dim + 1)) are "
        "accepted.",
        py::arg("stats").none(false), py::arg("norm_vars"),
        py::arg("feats").none(false), py::call_guard<py::gil_scoped_release>());
  m.def(
      "apply_transform",
      [](const Matrix<BaseFloat> &feat, const Matrix<BaseFloat> &trans) {
        auto out = std::make_unique<Matrix<BaseFloat>>();
        {
          py::gil_scoped_release release;
          kaldi::ApplyTransformToFeatures(feat, trans, out.get());
        }
        return out;
      },
      py::arg("feat").none(false), py::arg("trans").none(false));
  // With the statistics of that example, 3 goes back to 5, and with norm_vars 1 becomes 1 * 3 + 2
  // = 5. Both directions need the same norm_vars to cancel out.
  m.def("ApplyCmvnReverse", &kaldi::ApplyCmvnReverse,
        "The inverse of ApplyCmvn: turns zero-mean (and, with norm_vars, "
        "unit-variance) features into features with the mean (and variance) "
        "of the statistics, in place.",
        py::arg("stats").none(false), py::arg("norm_vars"),
        py::arg("feats").none(false), py::call_guard<py::gil_scoped_release>());
  // For a count of 10, a listed dimension gets sum 0 and sum of squares 10, hence mean 0 and
  // variance 1. The count itself stays, as the other dimensions still need it.
  m.def("FakeStatsForSomeDims", &kaldi::FakeStatsForSomeDims,
        "Replaces the statistics of the dimensions listed in dims, in place, "
        "by those of zero mean and unit variance, which turns normalization "
        "off for them.",
        py::arg("dims"), py::arg("stats").none(false));
}
