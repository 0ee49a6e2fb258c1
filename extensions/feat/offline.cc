// The offline feature computers Mfcc, Plp and Fbank: one template over
// kaldi::OfflineFeatureTpl, instantiated for each computer kind.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "feat/feature-common.h"
#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/pybind_feat.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/storage-guard.h"

namespace py = pybind11;

namespace {

// A wave argument: any object that numpy turns into a float32 array (a
// float32 array itself without a copy), but not None.
struct FloatWave {
  py::array_t<float, py::array::forcecast> array;
};

}  // namespace

namespace pybind11 {
namespace detail {

template <>
struct type_caster<FloatWave> {
  using Array = array_t<float, array::forcecast>;
  PYBIND11_TYPE_CASTER(FloatWave, handle_type_name<Array>::name);
  bool load(handle src, bool convert) {
    if (src.is_none()) return false;
    make_caster<Array> inner;
    if (!inner.load(src, convert)) return false;
    value.array = cast_op<Array &&>(std::move(inner));
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

namespace {

// Copies a one-dimensional float32 array, element by element in logical
// order whatever its strides, into a new toolkit vector.  Runs without the
// interpreter lock: it reads only the array's fields and data.
void CopyArrayToVector(const py::array_t<float> &wave,
                       kaldi::Vector<float> *out) {
  if (wave.ndim() != 1)
    throw py::value_error("array has incorrect number of dimensions: " +
                          std::to_string(wave.ndim()) + "; expected 1");
  py::ssize_t n = wave.shape(0), stride = wave.strides(0);
  if (n > std::numeric_limits<kaldi::MatrixIndexT>::max())
    throw py::value_error("array dimension " + std::to_string(n) +
                          " does not fit the 32-bit matrix index type");
  out->Resize(static_cast<kaldi::MatrixIndexT>(n), kaldi::kUndefined);
  const char *data = reinterpret_cast<const char *>(wave.data());
  float *dst = out->Data();
  if (stride == static_cast<py::ssize_t>(sizeof(float))) {
    std::memcpy(dst, data, n * sizeof(float));
  } else {
    for (py::ssize_t i = 0; i < n; i++)
      std::memcpy(dst + i, data + i * stride, sizeof(float));
  }
}

}  // namespace

template <class Computer>
void pybind_offline_feature(py::module &m, const char *name) {
  using Offline = kaldi::OfflineFeatureTpl<Computer>;
  using Options = typename Computer::Options;
  py::class_<Offline>(m, name)
      .def(py::init<const Options &>())
      .def(
          "ComputeFeatures",
          [](Offline &self, const kaldi::VectorBase<float> &wave,
             float sample_freq, float vtln_warp, kaldi::Matrix<float> &output) {
            zemba::CheckReallocatable(output, "ComputeFeatures");
            py::gil_scoped_release release;
            self.ComputeFeatures(wave, sample_freq, vtln_warp, &output);
          })
      .def("compute",
           [](const Offline &self, const FloatWave &wave) {
             auto output = std::make_unique<kaldi::Matrix<float>>();
             {
               py::gil_scoped_release release;
               kaldi::Vector<float> samples;
               CopyArrayToVector(wave.array, &samples);
               // The const Compute works on a copy of the computer.
               self.Compute(samples, 1.0, output.get());
             }
             return output;
           })
      .def("compute",
           [](const Offline &self, const kaldi::Vector<float> &wave) {
             auto output = std::make_unique<kaldi::Matrix<float>>();
             {
               py::gil_scoped_release release;
               self.Compute(wave, 1.0, output.get());
             }
             return output;
           })
      .def("Dim", &Offline::Dim);
}

template void pybind_offline_feature<kaldi::MfccComputer>(py::module &m,
                                                          const char *name);
template void pybind_offline_feature<kaldi::PlpComputer>(py::module &m,
                                                         const char *name);
template void pybind_offline_feature<kaldi::FbankComputer>(py::module &m,
                                                           const char *name);
