// The lattice-faster decoder with back-pointer tokens, whose best path can
// be traced back cheaply at any time (endpointing, partial results).
#ifndef KALDI_DECODER_LATTICE_FASTER_ONLINE_DECODER_H_
#define KALDI_DECODER_LATTICE_FASTER_ONLINE_DECODER_H_

#include <cstdint>
#include <unordered_set>

#include "decoder/lattice-faster-decoder.h"

namespace kaldi {

// LatticeFasterOnlineDecoderTpl is as LatticeFasterDecoderTpl but also
// supports an efficient way to get the best path (BestPathEnd and
// TraceBackBestPath), without building the raw lattice. Base is the decoder
// it extends: LatticeFasterDecoderTpl, or a decoder derived from it (the
// incremental decoder), over back-pointer tokens.
template <typename FST,
          typename Base =
              LatticeFasterDecoderTpl<FST, decoder::BackpointerToken> >
class LatticeFasterOnlineDecoderTpl : public Base {
 public:
  using Arc = typename FST::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Token = decoder::BackpointerToken;
  using ForwardLinkT = decoder::ForwardLink<Token>;

  // The constructors of Base: for LatticeFasterDecoderTpl, (fst, config),
  // which refers to `fst`, and (config, fst), which takes ownership of it.
  using Base::Base;

  // A position in the traceback: the token reached (null when done) and the
  // frame whose transition-id the next step yields (when it is not an
  // epsilon link); -1 for the epsilon links before the first frame.
  struct BestPathIterator {
    void *tok;
    int32 frame;
    BestPathIterator(void *t, int32 f) : tok(t), frame(f) {}
    bool Done() const { return tok == nullptr; }
  };

  // The best path, traced back from BestPathEnd (final weights used if
  // use_final_probs and a final state survived). True if not empty.
  bool GetBestPath(Lattice *ofst, bool use_final_probs = true) const;

  // Compares GetBestPath with the shortest path of the raw lattice; false
  // (with a warning) if they differ.
  bool TestGetBestPath(bool use_final_probs = true) const;

  // The iterator at the end of the best path; *final_cost (if not null)
  // receives the best final token's final cost when use_final_probs and a
  // final state survived, else zero. Requires NumFramesDecoded() > 0.
  BestPathIterator BestPathEnd(bool use_final_probs,
                               BaseFloat *final_cost = nullptr) const;

  // One link back along the best path: writes its labels and weight into
  // *arc (not its nextstate) and returns the iterator one link earlier.
  // `iter` must come from this decoder since its last decoding step.
  BestPathIterator TraceBackBestPath(BestPathIterator iter,
                                     LatticeArc *arc) const;

  // GetRawLattice restricted to tokens whose extra cost is below `beam`.
  bool GetRawLatticePruned(Lattice *ofst, bool use_final_probs,
                           BaseFloat beam) const;

  // Token handles given to code outside the decoder (which cannot tell a
  // live token from a freed one): NoteTokenHandle records a token handed
  // out; IsCurrentTokenHandle is true only for a token recorded since the
  // decoder last decoded, started or finalised an utterance (null is
  // never current).
  void NoteTokenHandle(const void *tok) const;
  bool IsCurrentTokenHandle(const void *tok) const;

 private:
  mutable std::unordered_set<const void *> handles_;
  mutable uint64_t handles_generation_ = 0;

  KALDI_DISALLOW_COPY_AND_ASSIGN(LatticeFasterOnlineDecoderTpl);
};

typedef LatticeFasterOnlineDecoderTpl<fst::StdFst> LatticeFasterOnlineDecoder;

}  // namespace kaldi

#endif  // KALDI_DECODER_LATTICE_FASTER_ONLINE_DECODER_H_
