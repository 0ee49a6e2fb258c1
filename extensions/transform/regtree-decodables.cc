// DecodableAmDiagGmmRegtreeFmllr and DecodableAmDiagGmmRegtreeMllr.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"
#include "transform/decodable-am-diag-gmm-regtree.h"

namespace py = pybind11;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::DecodableAmDiagGmmRegtreeFmllr;
using kaldi::DecodableAmDiagGmmRegtreeMllr;
using kaldi::DecodableAmDiagGmmUnmapped;
using kaldi::Matrix;
using kaldi::RegressionTree;
using kaldi::TransitionModel;

// Lets Python create decodables that score frames of a feature matrix against a GMM model adapted
// with regression-tree transforms, one class for fMLLR and one for MLLR. Each is built from a
// model, a transition model, features, a set of transforms and the tree, and is then queried by
// frame and transition-id. Their common base DecodableAmDiagGmmUnmapped must be registered before
// this function runs, because pybind11 rejects a class whose base it does not know.
void pybind_transform_regtree_decodables(py::module &m) {
  // The decodables refer to their model, transition model, features,
  // transforms and tree: keep_alive holds those for as long as they live.
  zemba::BoundClass<DecodableAmDiagGmmRegtreeFmllr, DecodableAmDiagGmmUnmapped>(
      m, "DecodableAmDiagGmmRegtreeFmllr")
      .def(py::init<const AmDiagGmm &, const TransitionModel &,
                    const Matrix<BaseFloat> &,
                    const kaldi::RegtreeFmllrDiagGmm &, const RegressionTree &,
                    BaseFloat, BaseFloat>(),
           py::arg("am").none(false), py::arg("tm").none(false),
           py::arg("feats").none(false), py::arg("fmllr_xform").none(false),
           py::arg("regtree").none(false), py::arg("scale"),
           py::arg("log_sum_exp_prune") = -1.0f, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>(),
           py::keep_alive<1, 5>(), py::keep_alive<1, 6>())
      .def("LogLikelihood", &DecodableAmDiagGmmRegtreeFmllr::LogLikelihood,
           py::arg("frame"), py::arg("tid"))
      .def("NumFramesReady", &DecodableAmDiagGmmRegtreeFmllr::NumFramesReady)
      .def("NumIndices", &DecodableAmDiagGmmRegtreeFmllr::NumIndices);

  // In keep_alive, 1 is the new decodable and 2 to 6 are the constructor arguments from am to
  // regtree; scale and log_sum_exp_prune are plain numbers and need none. Adding or reordering
  // constructor arguments means renumbering these. TransModel returns a reference that Python does
  // not own and that does not extend any lifetime by itself, so it relies on entry 3, the
  // transition model, and on the decodable staying alive.
  zemba::BoundClass<DecodableAmDiagGmmRegtreeMllr, DecodableAmDiagGmmUnmapped>(
      m, "DecodableAmDiagGmmRegtreeMllr")
      .def(
          py::init<const AmDiagGmm &, const TransitionModel &,
                   const Matrix<BaseFloat> &, const kaldi::RegtreeMllrDiagGmm &,
                   const RegressionTree &, BaseFloat, BaseFloat>(),
          py::arg("am").none(false), py::arg("tm").none(false),
          py::arg("feats").none(false), py::arg("mllr_xform").none(false),
          py::arg("regtree").none(false), py::arg("scale"),
          py::arg("log_sum_exp_prune") = -1.0f, py::keep_alive<1, 2>(),
          py::keep_alive<1, 3>(), py::keep_alive<1, 4>(),
          py::keep_alive<1, 5>(), py::keep_alive<1, 6>())
      .def("LogLikelihood", &DecodableAmDiagGmmRegtreeMllr::LogLikelihood,
           py::arg("frame"), py::arg("tid"))
      .def("NumFramesReady", &DecodableAmDiagGmmRegtreeMllr::NumFramesReady)
      .def("NumIndices", &DecodableAmDiagGmmRegtreeMllr::NumIndices)
      .def("TransModel", &DecodableAmDiagGmmRegtreeMllr::TransModel,
           py::return_value_policy::reference);
}
