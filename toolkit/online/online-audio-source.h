// Audio sources of the older online decoder: the interface its feature
// extraction reads samples from, and a source playing back a vector.
#ifndef KALDI_ONLINE_ONLINE_AUDIO_SOURCE_H_
#define KALDI_ONLINE_ONLINE_AUDIO_SOURCE_H_

#include "base/kaldi-common.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class OnlineAudioSourceItf {
 public:
  // Reads the next samples into data; data->Dim() on entry is the number of
  // samples wanted (at least one). Returns true while more data may follow
  // and false once the source knows the stream has ended. Unrecoverable
  // errors raise KaldiFatalError.
  virtual bool Read(Vector<BaseFloat> *data) = 0;

  virtual ~OnlineAudioSourceItf() {}
};

// Plays back samples held in a vector of its own: recorded audio for tests.
class OnlineVectorSource : public OnlineAudioSourceItf {
 public:
  explicit OnlineVectorSource(const VectorBase<BaseFloat> &input)
      : src_(input), pos_(0) {}

  // Copies the next min(data->Dim(), left) samples into data, resized when
  // fewer remain; true if it copied any. With none left, data is unchanged
  // and the result false.
  bool Read(Vector<BaseFloat> *data) override;

 private:
  Vector<BaseFloat> src_;
  MatrixIndexT pos_;  // the first sample not yet read
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineVectorSource);
};

}  // namespace kaldi

#endif  // KALDI_ONLINE_ONLINE_AUDIO_SOURCE_H_
