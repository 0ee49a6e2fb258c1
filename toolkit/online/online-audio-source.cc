/*
 * Hands out a stored vector piece by piece; the read position only moves forward, so no sample is
 * delivered twice.
 */
#include "online/online-audio-source.h"

#include <algorithm>

namespace kaldi {

bool OnlineVectorSource::Read(Vector<BaseFloat> *data) {
  KALDI_ASSERT(data->Dim() > 0);
  MatrixIndexT n = std::min(src_.Dim() - pos_, data->Dim());
  if (n <= 0) return false;
  if (n != data->Dim()) data->Resize(n, kUndefined);
  data->CopyFromVec(src_.Range(pos_, n));
  pos_ += n;
  return true;
}

}  // namespace kaldi
