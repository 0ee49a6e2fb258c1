/*
 * Both tracebacks first check that an immortal token exists, raising an error if not, and then
 * leave the walk itself to the base class, which remembers where the last piece ended.
 */
#include "online2/online-wake-word-faster-decoder.h"

namespace kaldi {

void OnlineWakeWordFasterDecoder::CheckStarted(const char *what) const {
  if (immortal_tok_ == nullptr)
    KALDI_ERR << what << ": you must call InitDecoding() first";
}

bool OnlineWakeWordFasterDecoder::PartialTraceback(
    fst::MutableFst<LatticeArc> *out_fst) {
  CheckStarted("PartialTraceback");
  return TracebackToImmortal(out_fst);
}

void OnlineWakeWordFasterDecoder::FinishTraceBack(
    fst::MutableFst<LatticeArc> *fst_out) {
  CheckStarted("FinishTraceBack");
  TracebackFromImmortal(fst_out);
}

}  // namespace kaldi
