// What a decoder needs of an acoustic model evaluated on an utterance:
// log-likelihoods per frame and index, and how many frames are available.
#ifndef KALDI_ITF_DECODABLE_ITF_H_
#define KALDI_ITF_DECODABLE_ITF_H_

#include "base/kaldi-common.h"

namespace kaldi {

class DecodableInterface {
 public:
  // Log-likelihood of `index` (1-based, usually a transition-id) on `frame`
  // (0-based); the decoder negates it. Requires frame < NumFramesReady().
  virtual BaseFloat LogLikelihood(int32 frame, int32 index) = 0;

  // True if `frame` is the last frame of the utterance. In blocking online
  // use this may wait for input.
  virtual bool IsLastFrame(int32 frame) const = 0;

  // Number of frames available now; for offline use the utterance length.
  virtual int32 NumFramesReady() const {
    KALDI_ERR << "NumFramesReady() not implemented for this decodable type.";
    return -1;
  }

  // Number of indices (states of the acoustic model); indices are 1-based.
  virtual int32 NumIndices() const = 0;

  virtual ~DecodableInterface() {}
};

}  // namespace kaldi

#endif  // KALDI_ITF_DECODABLE_ITF_H_
