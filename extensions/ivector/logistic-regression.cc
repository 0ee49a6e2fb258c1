// LogisticRegressionConfig and LogisticRegression.
#include "ivector/logistic-regression.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/ivector/ivector.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Matrix;
using kaldi::Vector;

void pybind_ivector_logistic_regression(py::module &m) {
  using Config = kaldi::LogisticRegressionConfig;
  // Registered before LogisticRegression, because Train takes this config and its signature should
  // show the Python name.
  zemba::OptionsBinder<Config>(m, "LogisticRegressionConfig")
      .init()
      .field("max_steps", &Config::max_steps)
      .field("mix_up", &Config::mix_up)
      .field("normalizer", &Config::normalizer)
      .field("power", &Config::power)
      .pickle();

  using LR = kaldi::LogisticRegression;
  // GetLogPosteriors has two overloads, one for a matrix of points and one for a single vector;
  // the type of the first argument picks between them. ys needs one integer label for each row of
  // xs.
  zemba::BoundClass<LR>(m, "LogisticRegression")
      .def(py::init<>())
      .def("Train", &LR::Train,
           "Trains on the rows of xs: each row is one data point, whose "
           "class label is the same row of ys.",
           py::arg("xs").none(false), py::arg("ys"),
           py::arg("conf").none(false))
      .def(
          "GetLogPosteriors",
          [](const LR &self, const Matrix<BaseFloat> &xs,
             Matrix<BaseFloat> *log_posteriors) {
            // Computing into a local matrix yields the number of class columns, which this code
            // does not know beforehand, and lets log_posteriors be the same object as xs.
            Matrix<BaseFloat> result;
            self.GetLogPosteriors(xs, &result);
            // Stands before the first write to log_posteriors: if it throws, the caller's matrix
            // keeps its contents.
            zemba::CheckResize(*log_posteriors, result.NumRows(),
                               result.NumCols());
            // A matrix that already has the right shape keeps its storage. Otherwise, as with 5
            // points and 3 classes into an empty matrix, it becomes 5 by 3; kUndefined skips the
            // clearing, as CopyFromMat overwrites each entry.
            if (log_posteriors->NumRows() != result.NumRows() ||
                log_posteriors->NumCols() != result.NumCols())
              log_posteriors->Resize(result.NumRows(), result.NumCols(),
                                     kaldi::kUndefined);
            log_posteriors->CopyFromMat(result);
          },
          "Computes the log posteriors of the class labels given xs: row i "
          "of log_posteriors is for row i of xs, its columns are the "
          "integer class labels.",
          py::arg("xs").none(false), py::arg("log_posteriors").none(false))
      .def(
          "GetLogPosteriors",
          [](const LR &self, const Vector<BaseFloat> &x,
             Vector<BaseFloat> *log_posteriors) {
            // Same steps as for the matrix: result first, check second, resize only on a different
            // dimension, copy last.
            Vector<BaseFloat> result;
            self.GetLogPosteriors(x, &result);
            zemba::CheckResize(*log_posteriors, result.Dim());
            if (log_posteriors->Dim() != result.Dim())
              log_posteriors->Resize(result.Dim(), kaldi::kUndefined);
            log_posteriors->CopyFromVec(result);
          },
          "Computes the log posteriors of the class labels given x; the "
          "indices of log_posteriors are the class labels.",
          py::arg("x").none(false), py::arg("log_posteriors").none(false))
      .def("Read", &LR::Read, py::arg("is").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &LR::Write, py::arg("os").none(false), py::arg("binary"))
      .def("ScalePriors", &LR::ScalePriors, py::arg("prior_scales").none(false),
           py::call_guard<py::gil_scoped_release>());
}
