/*
 * Marks each frame 1 or 0 from column 0 of the features alone. One pass builds running counts of
 * the frames above a threshold fixed for the utterance, and a second takes each window's count as
 * a difference of two of them.
 */
#include "ivector/voice-activity-detection.h"

#include <algorithm>
#include <vector>

namespace kaldi {

void ComputeVadEnergy(const VadEnergyOptions &opts,
                      const MatrixBase<BaseFloat> &feats,
                      Vector<BaseFloat> *output_voiced) {
  int32 num_frames = feats.NumRows();
  if (num_frames > 0 && feats.NumCols() == 0)
    KALDI_ERR << "ComputeVadEnergy: the features have " << num_frames
              << " frames but no columns";
  output_voiced->Resize(num_frames);
  if (num_frames == 0) {
    KALDI_WARN << "Empty features";
    return;
  }
  Vector<BaseFloat> log_energy(num_frames);
  log_energy.CopyColFromMat(feats, 0);
  BaseFloat energy_threshold = opts.vad_energy_threshold;
  if (opts.vad_energy_mean_scale != 0.0) {
    KALDI_ASSERT(opts.vad_energy_mean_scale > 0.0);
    // With the default options and a mean of 12, the threshold is 5 + 0.5 * 12 = 11.
    energy_threshold +=
        opts.vad_energy_mean_scale * log_energy.Sum() / num_frames;
  }
  KALDI_ASSERT(opts.vad_frames_context >= 0);
  KALDI_ASSERT(opts.vad_proportion_threshold > 0.0 &&
               opts.vad_proportion_threshold < 1.0);
  // above[t] = frames before t above the threshold; the window of t is
  // clamped to the utterance.
  std::vector<int32> above(num_frames + 1, 0);
  const BaseFloat *e = log_energy.Data();
  for (int32 t = 0; t < num_frames; t++)
    above[t + 1] = above[t] + (e[t] > energy_threshold ? 1 : 0);
  // Held in 64 bits so that t + context + 1 cannot overflow for a very large context.
  int64 context = opts.vad_frames_context;
  for (int32 t = 0; t < num_frames; t++) {
    int32 begin = static_cast<int32>(std::max<int64>(0, t - context));
    int32 end =
        static_cast<int32>(std::min<int64>(num_frames, t + context + 1));
    // At frame 0 with context 2 and ten frames, the window is [0, 3), so a proportion of 0.6 needs
    // 1.8, that is two frames.
    int32 num_count = above[end] - above[begin], den_count = end - begin;
    (*output_voiced)(t) =
        (num_count >= den_count * opts.vad_proportion_threshold) ? 1.0 : 0.0;
  }
}

}  // namespace kaldi
