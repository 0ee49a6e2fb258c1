// FasterDecoder's search whose best hypothesis is handed out piece by piece
// as linear lattices up to the last "immortal" token (the latest emitting
// ancestor of every active token): what the older online decoder and the
// wake-word decoder share.
#ifndef KALDI_DECODER_IMMORTAL_TRACEBACK_DECODER_H_
#define KALDI_DECODER_IMMORTAL_TRACEBACK_DECODER_H_

#include <fst/fst.h>

#include "base/kaldi-common.h"
#include "decoder/faster-decoder.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

class ImmortalTracebackDecoder : public FasterDecoder {
 public:
  ~ImmortalTracebackDecoder() override;

 protected:
  // Refers to fst, which must outlive the decoder; copies opts.
  ImmortalTracebackDecoder(const fst::Fst<fst::StdArc> &fst,
                           const FasterDecoderOptions &opts)
      : FasterDecoder(fst, opts) {}

  // Restarts both immortal tokens at the start token of the new search,
  // which every token of it descends from.
  void SearchRestarted() override;

  // Both hold a reference, so that the search never frees a token they
  // point to (both may be null).
  void SetImmortalTokens(Token *immortal, Token *prev_immortal);

  // Moves the immortal token on to the latest common emitting ancestor of
  // the active tokens, if there is one; then makes out_fst the linear graph
  // from the previous immortal token to it, or returns false (out_fst
  // unchanged) when it did not move.
  bool TracebackToImmortal(fst::MutableFst<LatticeArc> *out_fst);

  // Makes fst_out the linear graph from the immortal token to the best
  // active one (in a final state if one is active).
  void TracebackFromImmortal(fst::MutableFst<LatticeArc> *fst_out) const;

  Token *immortal_tok_ = nullptr;       // ancestor of every active token
  Token *prev_immortal_tok_ = nullptr;  // the one before
};

}  // namespace kaldi

#endif  // KALDI_DECODER_IMMORTAL_TRACEBACK_DECODER_H_
