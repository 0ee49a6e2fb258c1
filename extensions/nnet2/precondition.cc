// OnlinePreconditioner, PreconditionDirections and
// PreconditionDirectionsAlphaRescaled.
#include <pybind11/pybind11.h>

#include <functional>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-precondition-online.h"
#include "nnet2/nnet-precondition.h"

namespace py = pybind11;

namespace {

using kaldi::BaseFloat;
using kaldi::CuMatrix;
using kaldi::CuMatrixBase;

// Calls f(R, P) with R apart from P's storage: the toolkit writes P while
// it still reads R, so a P that is R (or shares its rows) gets a copy of R.
void WithSeparateInput(
    const CuMatrixBase<BaseFloat> &R, CuMatrixBase<BaseFloat> *P,
    const std::function<void(const CuMatrixBase<BaseFloat> &)> &f) {
  // Gives the half-open address range from the first element to one past the last element of the
  // last row. The addresses are only compared, not read, so this also works for matrices in GPU
  // memory.
  auto span = [](const CuMatrixBase<BaseFloat> &m) {
    const BaseFloat *begin = m.Data();
    // Padding between rows counts, padding after the last row does not: 3 rows of 4 columns with
    // stride 8 end at begin + 20. A matrix without rows gets an empty range, as the formula would
    // otherwise step back before begin.
    const BaseFloat *end =
        m.NumRows() == 0 ? begin
                         : begin + (m.NumRows() - 1) * m.Stride() + m.NumCols();
    return std::make_pair(begin, end);
  };
  auto r = span(R), p = span(*P);
  // Two ranges that are not empty overlap when each starts before the other ends: [0, 20) and [16,
  // 36) do. std::less is used because plain < on pointers into different allocations has no
  // specified result. Column blocks of one matrix may count as overlapping without sharing an
  // element, which costs only a copy.
  bool overlap = r.first != r.second && p.first != p.second &&
                 std::less<const BaseFloat *>()(r.first, p.second) &&
                 std::less<const BaseFloat *>()(p.first, r.second);
  if (overlap) {
    // Only the input is copied. P stays the caller's own matrix, so the result still lands where
    // the caller expects it. The copy dies when this block ends, so f must not keep a reference to
    // it.
    CuMatrix<BaseFloat> copy(R);
    f(copy);
  } else {
    f(R);
  }
}

}  // namespace

void pybind_nnet2_nnet_precondition_online(py::module &m) {
  using kaldi::nnet2::OnlinePreconditioner;
  using P = OnlinePreconditioner;
  zemba::BoundClass<P>(m, "OnlinePreconditioner")
      .def(py::init<>())
      .def(py::init<const P &>(), py::arg("other"))
      .def("SetRank", &P::SetRank, py::arg("rank"))
      .def("SetUpdatePeriod", &P::SetUpdatePeriod, py::arg("update_period"))
      .def("SetNumSamplesHistory", &P::SetNumSamplesHistory,
           py::arg("num_samples_history"))
      .def("SetAlpha", &P::SetAlpha, py::arg("alpha"))
      .def("TurnOnDebug", &P::TurnOnDebug)
      .def("GetNumSamplesHistory", &P::GetNumSamplesHistory)
      .def("GetAlpha", &P::GetAlpha)
      .def("GetRank", &P::GetRank)
      .def("GetUpdatePeriod", &P::GetUpdatePeriod)
      .def(
          "PreconditionDirections",
          [](P &self, CuMatrixBase<BaseFloat> *R,
             kaldi::CuVectorBase<BaseFloat> *row_prod, BaseFloat scale) {
            // R and row_prod are changed in place, but a Python float cannot be, so scale is taken
            // by value, written through its address and returned. A Python caller has to use the
            // return value.
            self.PreconditionDirections(R, row_prod, &scale);
            return scale;
          },
          py::arg("R").none(false), py::arg("row_prod").none(false),
          py::arg("scale"));
}

void pybind_nnet2_nnet_precondition(py::module &m) {
  // P must not be None, since the overlap test dereferences it before the toolkit is called. As
  // lambda is a reserved word in Python, that argument is passed by position or through a **
  // dictionary.
  m.def(
      "PreconditionDirections",
      [](const CuMatrixBase<BaseFloat> &R, double lambda,
         CuMatrixBase<BaseFloat> *P) {
        WithSeparateInput(R, P, [&](const CuMatrixBase<BaseFloat> &in) {
          kaldi::nnet2::PreconditionDirections(in, lambda, P);
        });
      },
      py::arg("R"), py::arg("lambda"), py::arg("P").none(false),
      "The function PreconditionDirections views the input R as a set of "
      "directions or gradients, each row r_i being one of the directions. "
      "For each i it computes p_i = G_i^{-1} r_i, where G_i is the smoothed "
      "scatter of the other rows, G_i = \\lambda I + \\frac{1}{N-1} "
      "\\sum_{j \\neq i} r_j r_j^T, and writes p_i into row i of P, which "
      "must have R's shape. It forms G = \\lambda I + \\frac{1}{N-1} R^T R "
      "once (or the N x N form when N < D) and corrects each row by "
      "Sherman-Morrison, so the cost is O(N D min(N, D)). With a single row "
      "P receives R unchanged.");
  m.def(
      "PreconditionDirectionsAlphaRescaled",
      [](const CuMatrixBase<BaseFloat> &R, double alpha,
         CuMatrixBase<BaseFloat> *P) {
        // The reference captures are sound because the inner function runs before
        // WithSeparateInput returns. For a 2 x 2 R whose squared elements sum to 8, alpha = 4
        // gives lambda = 4 / 4 * 8 = 8.
        WithSeparateInput(R, P, [&](const CuMatrixBase<BaseFloat> &in) {
          kaldi::nnet2::PreconditionDirectionsAlphaRescaled(in, alpha, P);
        });
      },
      py::arg("R"), py::arg("lambda"), py::arg("P").none(false),
      "This wrapper for PreconditionDirections computes lambda using "
      "\\lambda = \\alpha/(N D) trace(R^T, R), and calls "
      "PreconditionDirections.  It then rescales *P so that its 2-norm is "
      "the same as that of R. ");
}
