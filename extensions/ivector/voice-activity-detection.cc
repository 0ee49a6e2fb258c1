// VadEnergyOptions and ComputeVadEnergy.
#include "ivector/voice-activity-detection.h"

#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/ivector/ivector.h"

namespace py = pybind11;

// Binds the energy-based voice-activity options and the function that applies them to a feature
// matrix. The caller fills an options object and passes it with the features, and gets back a new
// vector of decisions, the features being left unchanged.
void pybind_ivector_voice_activity_detection(py::module &m) {
  using O = kaldi::VadEnergyOptions;
  zemba::OptionsBinder<O>(m, "VadEnergyOptions")
      .init()
      .field("vad_energy_threshold", &O::vad_energy_threshold)
      .field("vad_energy_mean_scale", &O::vad_energy_mean_scale)
      .field("vad_frames_context", &O::vad_frames_context)
      .field("vad_proportion_threshold", &O::vad_proportion_threshold)
      .pickle();

  // With a threshold of 5, a mean scale of 0.5 and a column mean of 8, the cutoff is 9. With a
  // context of 1 and a proportion of 0.6, an inner frame then needs two of its three frames above
  // 9.
  m.def(
      "ComputeVadEnergy",
      [](const O &opts, const kaldi::MatrixBase<kaldi::BaseFloat> &features) {
        // One element per feature row.
        kaldi::Vector<kaldi::BaseFloat> voiced(features.NumRows());
        kaldi::ComputeVadEnergy(opts, features, &voiced);
        return voiced;
      },
      "Voice-activity decisions per frame: 1 for a voiced frame, 0 "
      "otherwise, made independently for each frame (no continuity) from "
      "the first column of input_features, a log-energy or the like. A frame "
      "is voiced when at least vad_proportion_threshold of the frames within "
      "vad_frames_context of it exceed vad_energy_threshold plus "
      "vad_energy_mean_scale times the mean of that column.",
      py::arg("opts").none(false), py::arg("input_features").none(false));
}
