// Energy-based voice-activity detection for speaker identification: each
// frame is judged on its own (no continuity), from the proportion of
// frames in a window around it whose log-energy exceeds a threshold set
// from the utterance's mean log-energy.
#ifndef KALDI_IVECTOR_VOICE_ACTIVITY_DETECTION_H_
#define KALDI_IVECTOR_VOICE_ACTIVITY_DETECTION_H_

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

struct VadEnergyOptions {
  BaseFloat vad_energy_threshold;      // Constant term of the threshold.
  BaseFloat vad_energy_mean_scale;     // Weight (>= 0) of the mean
                                       // log-energy in the threshold.
  int32 vad_frames_context;            // Frames (>= 0) on each side.
  BaseFloat vad_proportion_threshold;  // Proportion (in (0, 1)) of the
                                       // window above the threshold.
  VadEnergyOptions()
      : vad_energy_threshold(5.0),
        vad_energy_mean_scale(0.5),
        vad_frames_context(0),
        vad_proportion_threshold(0.6) {}
  void Register(OptionsItf *opts) {
    opts->Register("vad-energy-threshold", &vad_energy_threshold,
                   "Constant term of the energy threshold on the first "
                   "feature (see also --vad-energy-mean-scale)");
    opts->Register("vad-energy-mean-scale", &vad_energy_mean_scale,
                   "The threshold is this times the mean log-energy of the "
                   "utterance plus --vad-energy-threshold");
    opts->Register("vad-frames-context", &vad_frames_context,
                   "Frames of context on each side of a frame in the window "
                   "whose energies decide it");
    opts->Register("vad-proportion-threshold", &vad_proportion_threshold,
                   "Proportion of the frames in the window that must exceed "
                   "the energy threshold");
  }
};

// Sets (*output_voiced)(t) to 1 for a voiced frame t and 0 otherwise, from
// the first column of `input_features` (a log-energy or the like; at
// least one column unless there are no rows). Cost linear in the frames
// whatever the context.
void ComputeVadEnergy(const VadEnergyOptions &opts,
                      const MatrixBase<BaseFloat> &input_features,
                      Vector<BaseFloat> *output_voiced);

}  // namespace kaldi

#endif  // KALDI_IVECTOR_VOICE_ACTIVITY_DETECTION_H_
