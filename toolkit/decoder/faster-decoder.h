// FasterDecoder: a beam-pruned Viterbi search that keeps only back-pointers
// and yields the single best path (the aligner's decoder).
#ifndef KALDI_DECODER_FASTER_DECODER_H_
#define KALDI_DECODER_FASTER_DECODER_H_

#include <fst/fst.h>

#include <limits>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/decodable-itf.h"
#include "itf/options-itf.h"
#include "lat/kaldi-lattice.h"
#include "util/hash-list.h"

namespace kaldi {

struct FasterDecoderOptions {
  BaseFloat beam;        // decoding beam
  int32 max_active;      // most active states per frame
  int32 min_active;      // fewest active states per frame
  BaseFloat beam_delta;  // slack added to a beam narrowed by max_active
  BaseFloat hash_ratio;  // hash buckets per active token
  FasterDecoderOptions()
      : beam(16.0),
        max_active(std::numeric_limits<int32>::max()),
        min_active(20),  // small: mostly used for alignment
        beam_delta(0.5),
        hash_ratio(2.0) {}
  // With `full`, also the obscure options.
  void Register(OptionsItf *opts, bool full) {
    opts->Register("beam", &beam,
                   "Decoding beam.  Larger->slower, more accurate.");
    opts->Register("max-active", &max_active,
                   "Decoder max active states.  Larger->slower; more accurate");
    opts->Register("min-active", &min_active,
                   "Decoder min active states (don't prune if #active less "
                   "than this).");
    if (full) {
      opts->Register("beam-delta", &beam_delta,
                     "Increment used in decoder [obscure setting]");
      opts->Register("hash-ratio", &hash_ratio,
                     "Setting used in decoder to control hash behavior");
    }
  }
};

class FasterDecoder {
 public:
  typedef fst::StdArc Arc;
  typedef Arc::Label Label;
  typedef Arc::StateId StateId;
  typedef Arc::Weight Weight;

  // Refers to `fst`, which must outlive the decoder. Raises unless
  // hash_ratio >= 1, max_active > 1 and 0 <= min_active < max_active.
  FasterDecoder(const fst::Fst<fst::StdArc> &fst,
                const FasterDecoderOptions &config);

  // Checked as at construction.
  void SetOptions(const FasterDecoderOptions &config);

  virtual ~FasterDecoder() { ClearToks(toks_.Clear()); }

  // InitDecoding, then AdvanceDecoding over every ready frame.
  void Decode(DecodableInterface *decodable);

  // True if a final state was active on the last frame.
  bool ReachedFinal() const;

  // GetBestPath gets the decoding traceback. If "use_final_probs" is true
  // AND we reached a final state, it limits itself to final states;
  // otherwise it gets the most likely token not taking into account
  // final-probs. Returns true if the output best path was not the empty FST
  // (will only return false in unusual circumstances where no tokens
  // survived).
  bool GetBestPath(fst::MutableFst<LatticeArc> *fst_out,
                   bool use_final_probs = true);

  // Starts an utterance; raises if the graph has no start state. Calls
  // SearchRestarted() once the new search holds its start token.
  void InitDecoding();

  // Decodes the ready frames, at most max_num_frames if that is >= 0.
  // Raises before InitDecoding.
  void AdvanceDecoding(DecodableInterface *decodable,
                       int32 max_num_frames = -1);

  // Frames decoded (-1 before the first InitDecoding).
  int32 NumFramesDecoded() const { return num_frames_decoded_; }

 protected:
  // Called by InitDecoding after it freed the previous search's tokens:
  // derived decoders drop what they kept of that search here.
  virtual void SearchRestarted() {}

  class Token {
   public:
    Arc arc_;  // graph cost only; the acoustic part is the cost difference
    Token *prev_;
    int32 ref_count_;
    double cost_;  // total cost up to here
    inline Token(const Arc &arc, BaseFloat ac_cost, Token *prev)
        : arc_(arc), prev_(prev), ref_count_(1) {
      if (prev) {
        prev->ref_count_++;
        cost_ = prev->cost_ + arc.weight.Value() + ac_cost;
      } else {
        cost_ = arc.weight.Value() + ac_cost;
      }
    }
    inline Token(const Arc &arc, Token *prev)
        : arc_(arc), prev_(prev), ref_count_(1) {
      if (prev) {
        prev->ref_count_++;
        cost_ = prev->cost_ + arc.weight.Value();
      } else {
        cost_ = arc.weight.Value();
      }
    }
    // "Worse than": higher cost.
    inline bool operator<(const Token &other) { return cost_ > other.cost_; }
    // Drops one reference, freeing the chain of predecessors no longer used.
    inline static void TokenDelete(Token *tok) {
      while (--tok->ref_count_ == 0) {
        Token *prev = tok->prev_;
        delete tok;
        if (prev == nullptr) return;
        tok = prev;
      }
    }
  };
  typedef HashList<StateId, Token *>::Elem Elem;

  // The token a traceback starts from: the best one in a final state if a
  // final state is active, else the best active one; null without tokens.
  Token *BestToken() const;

  // The latest emitting token that every active token descends from, or
  // null when there is none.
  Token *CommonEmittingAncestor() const;

  // Writes to out_fst the linear lattice of the path that leads back from
  // `start` to `end` (excluded; null for the whole path), without the
  // search's start token; its final weight is start's final cost where
  // that is finite, else One. Empty when start is null.
  void MakeLinearLattice(const Token *start, const Token *end,
                         fst::MutableFst<LatticeArc> *out_fst) const;

  // A derived decoder holding on to a token between frames keeps it from
  // being freed with these (both accept null).
  static void HoldToken(Token *tok) {
    if (tok != nullptr) tok->ref_count_++;
  }
  static void ReleaseToken(Token *tok) {
    if (tok != nullptr) Token::TokenDelete(tok);
  }

  double GetCutoff(Elem *list_head, size_t *tok_count, BaseFloat *adaptive_beam,
                   Elem **best_elem);
  void PossiblyResizeHash(size_t num_toks);
  // Decodes frame num_frames_decoded_ and increments it; returns the cutoff
  // for the epsilon arcs.
  double ProcessEmitting(DecodableInterface *decodable);
  // The body of ProcessEmitting over the previous frame's list; *pending is
  // kept at the part of the list not yet consumed.
  double ProcessEmittingFrom(DecodableInterface *decodable, Elem *last_toks,
                             Elem **pending);
  void ProcessNonemitting(double cutoff);
  void ClearToks(Elem *list);

  HashList<StateId, Token *> toks_;
  const fst::Fst<fst::StdArc> &fst_;
  FasterDecoderOptions config_;
  std::vector<const Elem *> queue_;
  std::vector<BaseFloat> tmp_array_;
  int32 num_frames_decoded_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(FasterDecoder);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_FASTER_DECODER_H_
