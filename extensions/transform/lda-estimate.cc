// LDA: LdaEstimateOptions and LdaEstimate with the module's acc_lda,
// estimate, Add and pickling.
#include "transform/lda-estimate.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <tuple>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/pickle.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"
#include "hmm/transition-model.h"
#include "transform/transform-procedures.h"
#include "util/const-integer-set.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::LdaEstimate;
using kaldi::LdaEstimateOptions;
using kaldi::Matrix;

// Binds LDA estimation: class-labelled vectors are summed in an LdaEstimate, and a projection is
// then computed from the sums. The object is sized by Init, fed by Accumulate one vector at a time
// or by acc_lda for a whole aligned utterance, and finally read by Estimate or estimate, which
// leave it unchanged. Statistics gathered in separate jobs can be joined with Add or by reading
// with add set, and pickling carries the same statistics between processes.
void pybind_transform_lda_estimate(py::module &m) {
  using O = LdaEstimateOptions;
  zemba::OptionsBinder<O>(m, "LdaEstimateOptions")
      .init()
      .field("remove_offset", &O::remove_offset)
      .field("dim", &O::dim)
      .field("allow_large_dim", &O::allow_large_dim)
      .field("within_class_factor", &O::within_class_factor);

  zemba::BoundClass<LdaEstimate>(m, "LdaEstimate")
      .def(py::init<>())
      .def("Init", &LdaEstimate::Init, py::arg("num_classes"),
           py::arg("dimension"))
      .def("NumClasses", &LdaEstimate::NumClasses)
      .def("Dim", &LdaEstimate::Dim)
      .def("ZeroAccumulators", &LdaEstimate::ZeroAccumulators)
      .def("Scale", &LdaEstimate::Scale, py::arg("f"))
      .def("TotCount", &LdaEstimate::TotCount)
      .def("Accumulate", &LdaEstimate::Accumulate, py::arg("data").none(false),
           py::arg("class_id"), py::arg("weight") = 1.0)
      .def(
          "Estimate",
          [](const LdaEstimate &self, const LdaEstimateOptions &opts,
             Matrix<BaseFloat> &M, Matrix<BaseFloat> *Mfull) {
            // The estimate is resized to fit the options, so M must be free to get new storage.
            // Both matrices are checked before the C++ call; if either check throws, neither
            // matrix has been written.
            zemba::CheckReallocatable(M, "Estimate");
            // Mfull is optional: None arrives as a null pointer, which is skipped here and passed
            // on as it is.
            if (Mfull != nullptr) zemba::CheckReallocatable(*Mfull, "Estimate");
            self.Estimate(opts, &M, Mfull);
          },
          "Estimates the LDA transform of opts.dim rows into M and, unless "
          "Mfull is None, the full square matrix whose first rows M holds "
          "into Mfull (each with one more column when opts.remove_offset).",
          py::arg("opts").none(false), py::arg("M").none(false),
          py::arg("Mfull").none(true) = py::none())
      .def(
          "estimate",
          [](const LdaEstimate &self, const LdaEstimateOptions &opts) {
            // New matrices start empty and nothing else refers to them, so this variant needs none
            // of the storage checks that Estimate makes on matrices from the caller.
            auto M = std::make_unique<Matrix<BaseFloat>>();
            auto Mfull = std::make_unique<Matrix<BaseFloat>>();
            // The full matrix is requested on each call, so the returned pair has the same form
            // whatever the options. For 40 kept rows out of a 117-dimensional input without offset
            // removal, M is 40 by 117 and Mfull is 117 by 117.
            self.Estimate(opts, M.get(), Mfull.get());
            // Moving the pointers passes ownership to Python; until then they free both matrices
            // if Estimate throws.
            return std::make_tuple(std::move(M), std::move(Mfull));
          },
          py::arg("opts").none(false))
      .def("Read", &LdaEstimate::Read, py::arg("in_stream").none(false),
           py::arg("binary"), py::arg("add"),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &LdaEstimate::Write, py::arg("out_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Add", &AddBySerialisation<LdaEstimate>,
           py::arg("other").none(false))
      .def(
          "acc_lda",
          [](LdaEstimate &self, const kaldi::TransitionModel &trans_model,
             const std::vector<int32> &ali, const Matrix<BaseFloat> &feats,
             const kaldi::ConstIntegerSet<int32> &silence_set,
             BaseFloat rand_prune, BaseFloat silence_weight) {
            // The statistics are added to self, so repeated calls build up one total over many
            // utterances. The call guard releases the GIL for the whole lambda, after the
            // arguments have been converted; other Python threads must not change feats or this
            // accumulator meanwhile.
            kaldi::AccLdaFromAlignment(trans_model, ali, feats, silence_set,
                                       rand_prune, silence_weight, &self);
          },
          py::arg("trans_model").none(false), py::arg("ali"),
          py::arg("feats").none(false), py::arg("silence_set").none(false),
          py::arg("rand_prune") = 0.0, py::arg("silence_weight") = 0.0,
          py::call_guard<py::gil_scoped_release>())
      .def(py::pickle(&zemba::BinaryState<LdaEstimate>,
                      &zemba::FromBinaryState<LdaEstimate>));
}
