// OnlineIvectorEstimationStats and EstimateIvectorsOnline.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/ivector/ivector.h"
#include "ivector/ivector-extractor.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::IvectorExtractor;
using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::OnlineIvectorEstimationStats;
using kaldi::VectorBase;

void pybind_ivector_online(py::module &m) {
  using Online = OnlineIvectorEstimationStats;
  using FramePost = std::vector<std::pair<int32, BaseFloat>>;
  using Post = std::vector<FramePost>;
  // AccStats is overloaded in C++, so overload_cast names the signature wanted. A frame's
  // posterior is a list of (Gaussian index, weight) pairs such as [(3, 0.9), (7, 0.1)], and the
  // sequence form takes one such list per row of features. An empty list would convert to either
  // type; the vector or matrix before it then decides. The copy constructor lets Python keep a
  // snapshot of the running statistics before adding further frames.
  zemba::BoundClass<Online>(m, "OnlineIvectorEstimationStats")
      .def(py::init<int32, BaseFloat, BaseFloat>(), py::arg("ivector_dim"),
           py::arg("prior_offset"), py::arg("max_count"))
      .def(py::init<const Online &>(), py::arg("other").none(false))
      .def("AccStats",
           py::overload_cast<const IvectorExtractor &,
                             const VectorBase<BaseFloat> &, const FramePost &>(
               &Online::AccStats),
           "Accumulate stats for one frame.", py::arg("extractor").none(false),
           py::arg("feature").none(false), py::arg("gauss_post"))
      .def("AccStats",
           py::overload_cast<const IvectorExtractor &,
                             const MatrixBase<BaseFloat> &, const Post &>(
               &Online::AccStats),
           "Accumulate stats for a sequence (or collection) of frames.",
           py::arg("extractor").none(false), py::arg("features").none(false),
           py::arg("gauss_post"))
      .def("IvectorDim", &Online::IvectorDim)
      .def("GetIvector", &Online::GetIvector, py::arg("num_cg_iters"),
           py::arg("ivector").none(false))
      .def("NumFrames", &Online::NumFrames)
      .def("PriorOffset", &Online::PriorOffset)
      .def("ObjfChange", &Online::ObjfChange, py::arg("ivector").none(false))
      .def("Count", &Online::Count)
      .def("Scale", &Online::Scale, py::arg("scale"))
      .def("Read", &Online::Read, py::arg("is").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &Online::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>());

  // Handles a whole utterance in one call, where the class above is fed step by step from Python.
  // No statistics object passes in or out, so the accumulated state cannot be continued
  // afterwards. post goes with feats frame by frame, one entry per row.
  m.def(
      "EstimateIvectorsOnline",
      [](const Matrix<BaseFloat> &feats, const kaldi::Posterior &post,
         const IvectorExtractor &extractor, int32 ivector_period,
         int32 num_cg_iters, BaseFloat max_count, Matrix<BaseFloat> *ivectors) {
        // The toolkit resizes ivectors itself, so the matrix is checked first, before any
        // estimation work is done.
        zemba::CheckReallocatable(*ivectors, "EstimateIvectorsOnline");
        // The row count is a division rounded up: 25 frames with ivector_period 10 give ceil(2.5)
        // = 3 rows, and 20 frames give 2.
        return kaldi::EstimateIvectorsOnline(feats, post, extractor,
                                             ivector_period, num_cg_iters,
                                             max_count, ivectors);
      },
      "Estimates the i-vector every ivector_period frames from all frames "
      "up to then, as online decoding would, into the rows of ivectors "
      "(resized to ceil(frames / ivector_period) rows); the estimates are "
      "raw, PriorOffset() is not subtracted from their first element. "
      "num_cg_iters bounds the conjugate-gradient iterations per estimate "
      "(negative: exact). Returns the objective improvement per frame of the "
      "last estimate over the default i-vector.",
      py::arg("feats").none(false), py::arg("post"),
      py::arg("extractor").none(false), py::arg("ivector_period"),
      py::arg("num_cg_iters"), py::arg("max_count"),
      py::arg("ivectors").none(false));
}
