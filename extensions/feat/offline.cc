// The offline feature computers Mfcc, Plp and Fbank: one template over
// kaldi::OfflineFeatureTpl, instantiated for each computer kind.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "extensions/common/numpy.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/feat/feat.h"
#include "feat/feature-common.h"
#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

using zemba::FloatWave;

namespace {

// One offline feature class over kaldi::OfflineFeatureTpl<Computer>.
template <class Computer>
void BindOfflineFeature(py::module &m, const char *name) {
  using Offline = kaldi::OfflineFeatureTpl<Computer>;
  using Options = typename Computer::Options;
  zemba::BoundClass<Offline>(m, name)
      .def(py::init<const Options &>())
      .def(
          "ComputeFeatures",
          [](Offline &self, const kaldi::VectorBase<float> &wave,
             float sample_freq, float vtln_warp, kaldi::Matrix<float> &output) {
            // Has to run before the computation, which resizes output, and before the release
            // below, so that a refusal is raised with the GIL held and before any feature is
            // written.
            zemba::CheckReallocatable(output, "ComputeFeatures");
            py::gil_scoped_release release;
            self.ComputeFeatures(wave, sample_freq, vtln_warp, &output);
          })
      .def("compute",
           [](const Offline &self, const FloatWave &wave) {
             // compute allocates its own result, so unlike ComputeFeatures it needs no storage
             // check. It takes no sample rate either: the samples are read as being at the rate of
             // the options, with nothing resampled.
             auto output = std::make_unique<kaldi::Matrix<float>>();
             {
               py::gil_scoped_release release;
               kaldi::Vector<float> samples;
               zemba::CopyArrayToVector(wave.array, &samples);
               // The const Compute works on a copy of the computer.
               self.Compute(samples, 1.0, output.get());
             }
             return output;
           })
      .def("compute",
           [](const Offline &self, const kaldi::Vector<float> &wave) {
             // pybind11 tries overloads in the order they were added, within each conversion pass,
             // so this one serves a toolkit vector that was not taken as an array, and reads it in
             // place.
             auto output = std::make_unique<kaldi::Matrix<float>>();
             {
               py::gil_scoped_release release;
               // A warp of 1.0 leaves the mel filters unwarped. Audio too short for one frame
               // yields an empty 0 by 0 matrix.
               self.Compute(wave, 1.0, output.get());
             }
             return output;
           })
      .def("Dim", &Offline::Dim);
}

}  // namespace

void pybind_feat_offline(py::module &m) {
  BindOfflineFeature<kaldi::MfccComputer>(m, "Mfcc");
  BindOfflineFeature<kaldi::PlpComputer>(m, "Plp");
  BindOfflineFeature<kaldi::FbankComputer>(m, "Fbank");
}
