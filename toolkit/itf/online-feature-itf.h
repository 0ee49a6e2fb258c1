// Streaming features: the interface through which every online feature is
// read frame by frame, and the kind of online feature fed with samples.
// Header only: the implementations live in feat/ and above.
#ifndef KALDI_ITF_ONLINE_FEATURE_ITF_H_
#define KALDI_ITF_ONLINE_FEATURE_ITF_H_

#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// A source of feature frames that may grow as input arrives. Frames are
// numbered from 0; any frame below NumFramesReady() may be read, in any
// order. Objects that read from another OnlineFeatureInterface do not own
// it: the caller keeps the source alive for as long as its readers.
class OnlineFeatureInterface {
 public:
  // Feature dimension.
  virtual int32 Dim() const = 0;

  // Frames that can be read now, counted from the start of the input.
  virtual int32 NumFramesReady() const = 0;

  // True if `frame` is the last frame of the input; only known once the
  // input has ended. IsLastFrame(-1) is true only for an empty input.
  virtual bool IsLastFrame(int32 frame) const = 0;

  // Writes frame `frame` (0 <= frame < NumFramesReady()) into `feat`, which
  // must have Dim() elements. Not const, so that implementations may cache.
  virtual void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) = 0;

  // Writes frame frames[i] into row i of `feats` (frames.size() rows, Dim()
  // columns). The default reads the frames one by one.
  virtual void GetFrames(const std::vector<int32> &frames,
                         MatrixBase<BaseFloat> *feats) {
    if (static_cast<int32>(frames.size()) != feats->NumRows())
      KALDI_ERR << "GetFrames: " << frames.size() << " frames requested but "
                << "the output matrix has " << feats->NumRows() << " rows";
    for (size_t i = 0; i < frames.size(); i++) {
      SubVector<BaseFloat> feat(*feats, static_cast<MatrixIndexT>(i));
      GetFrame(frames[i], &feat);
    }
  }

  // Time between successive frames, in seconds.
  virtual BaseFloat FrameShiftInSeconds() const = 0;

  virtual ~OnlineFeatureInterface() {}
};

// An online feature computed from waveform samples (MFCC, PLP, filterbank,
// pitch).
class OnlineBaseFeature : public OnlineFeatureInterface {
 public:
  // Appends samples to the input. `sampling_rate` is the rate of these
  // samples; features that resample compare it with their options.
  virtual void AcceptWaveform(BaseFloat sampling_rate,
                              const VectorBase<BaseFloat> &waveform) = 0;

  // Declares the end of the input: the last frames are completed, and
  // IsLastFrame becomes true for the final frame.
  virtual void InputFinished() = 0;
};

}  // namespace kaldi

#endif  // KALDI_ITF_ONLINE_FEATURE_ITF_H_
