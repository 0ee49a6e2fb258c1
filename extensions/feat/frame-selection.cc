// select_voiced_frames and subsample_feats.
#include <pybind11/pybind11.h>

#include <memory>

#include "extensions/feat/feat.h"
#include "feat/feature-functions-extra.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

void pybind_feat_frame_selection(py::module &m) {
  using FloatMatrix = kaldi::Matrix<float>;
  m.def(
      "select_voiced_frames",
      [](const FloatMatrix &feat, const kaldi::Vector<float> &voiced) {
        auto result = std::make_unique<FloatMatrix>();
        {
          // Releases the GIL for the toolkit call alone, which works on C++ matrices. The inner
          // scope ends before result is handed back, because turning it into a Python object needs
          // the GIL again.
          py::gil_scoped_release release;
          kaldi::SelectVoicedFrames(feat, voiced, result.get());
        }
        return result;
      },
      py::arg("feat"), py::arg("voiced"));
  m.def(
      "subsample_feats",
      [](const FloatMatrix &feats, int n, int offset) {
        auto result = std::make_unique<FloatMatrix>();
        {
          py::gil_scoped_release release;
          kaldi::SubsampleFrames(feats, n, offset, result.get());
        }
        // The unique_ptr passes ownership to Python, so the matrix lives as long as its Python
        // object.
        return result;
      },
      py::arg("feats"), py::arg("n") = 1, py::arg("offset") = 0);
}
