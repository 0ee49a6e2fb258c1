// The wake-word decoder: FasterDecoder's search, started with InitDecoding
// and fed with AdvanceDecoding, whose best hypothesis is handed out piece
// by piece as linear lattices up to the last "immortal" token (the latest
// ancestor of every active token). Unlike the older online decoder it has
// no end-of-utterance detection and keeps its beam fixed.
#ifndef KALDI_ONLINE2_ONLINE_WAKE_WORD_FASTER_DECODER_H_
#define KALDI_ONLINE2_ONLINE_WAKE_WORD_FASTER_DECODER_H_

#include <fst/fst.h>

#include "base/kaldi-common.h"
#include "decoder/faster-decoder.h"
#include "decoder/immortal-traceback-decoder.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

// FasterDecoder's options; the wake-word decoder adds none.
struct OnlineWakeWordFasterDecoderOpts : public FasterDecoderOptions {
  void Register(OptionsItf *opts, bool full) {
    FasterDecoderOptions::Register(opts, full);
  }
};

class OnlineWakeWordFasterDecoder : public ImmortalTracebackDecoder {
 public:
  // Refers to fst, which must outlive the decoder; copies opts.
  OnlineWakeWordFasterDecoder(const fst::Fst<fst::StdArc> &fst,
                              const OnlineWakeWordFasterDecoderOpts &opts)
      : ImmortalTracebackDecoder(fst, opts), opts_(opts) {}

  // Makes out_fst the linear graph from the previous immortal token to the
  // latest one, after moving the latest one on; false (out_fst unchanged)
  // when it did not move. Raises before InitDecoding.
  bool PartialTraceback(fst::MutableFst<LatticeArc> *out_fst);

  // Makes fst_out the linear graph from the last immortal token to the best
  // active one (in a final state if one is active): the last piece of the
  // hypothesis. Right after InitDecoding it has one state. Raises before
  // InitDecoding.
  void FinishTraceBack(fst::MutableFst<LatticeArc> *fst_out);

  // Starts the search (again) from the graph's start state; then call
  // AdvanceDecoding, possibly several times.
  void InitDecoding() { FasterDecoder::InitDecoding(); }

 private:
  void CheckStarted(const char *what) const;

  const OnlineWakeWordFasterDecoderOpts opts_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineWakeWordFasterDecoder);
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_WAKE_WORD_FASTER_DECODER_H_
