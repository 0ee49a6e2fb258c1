// BiglmFasterDecoder: the best-path beam search of FasterDecoder over the
// graph composed on the fly with a "difference" language model, a
// deterministic on-demand FST holding the language model wanted minus the
// one compiled into the graph. A search state is the pair (graph state,
// difference-LM state), packed as graph state + (LM state << 32).
#ifndef KALDI_DECODER_BIGLM_FASTER_DECODER_H_
#define KALDI_DECODER_BIGLM_FASTER_DECODER_H_

#include <fst/fst.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/kaldi-common.h"
#include "decoder/faster-decoder.h"
#include "fstext/deterministic-fst.h"
#include "itf/decodable-itf.h"
#include "lat/kaldi-lattice.h"
#include "util/hash-list.h"

namespace kaldi {

struct BiglmFasterDecoderOptions : public FasterDecoderOptions {
  BiglmFasterDecoderOptions() { min_active = 200; }
};

namespace biglm {

typedef uint64_t PairId;

inline PairId ConstructPair(fst::StdArc::StateId graph_state,
                            fst::StdArc::StateId lm_state) {
  return static_cast<PairId>(static_cast<uint32_t>(graph_state)) +
         (static_cast<PairId>(static_cast<uint32_t>(lm_state)) << 32);
}
inline fst::StdArc::StateId PairToState(PairId p) {
  return static_cast<fst::StdArc::StateId>(static_cast<uint32_t>(p));
}
inline fst::StdArc::StateId PairToLmState(PairId p) {
  return static_cast<fst::StdArc::StateId>(static_cast<uint32_t>(p >> 32));
}

// Raises unless both the graph and the difference LM have a start state.
void CheckStartStates(const fst::Fst<fst::StdArc> &fst,
                      fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst,
                      const char *who);

// Moves `arc` through the difference LM from `lm_state` when it carries a
// word: its weight gains the LM arc's, its output label becomes the LM
// arc's, and the LM state reached is returned. A word the LM has no arc for
// makes the arc's weight infinite (one warning per decoder, *warned).
fst::StdArc::StateId PropagateLm(
    fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst,
    fst::StdArc::StateId lm_state, fst::StdArc *arc, bool *warned);

}  // namespace biglm

class BiglmFasterDecoder {
 public:
  typedef fst::StdArc Arc;
  typedef Arc::Label Label;
  typedef Arc::StateId StateId;
  typedef Arc::Weight Weight;
  typedef biglm::PairId PairId;

  // Refers to `fst` and `lm_diff_fst`, which must outlive the decoder.
  // Raises unless hash_ratio >= 1, max_active > 1, 0 <= min_active and
  // both FSTs have a start state.
  BiglmFasterDecoder(const fst::Fst<fst::StdArc> &fst,
                     const BiglmFasterDecoderOptions &opts,
                     fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst);
  ~BiglmFasterDecoder() { ClearToks(toks_.Clear()); }

  // Checked as at construction.
  void SetOptions(const BiglmFasterDecoderOptions &opts);
  const BiglmFasterDecoderOptions &GetOptions() const { return opts_; }

  // Decodes the whole utterance (until IsLastFrame). Raises if either FST
  // lost its start state.
  void Decode(DecodableInterface *decodable);

  // True if a pair of final states was active on the last frame.
  bool ReachedFinal();

  // The best path (to a final pair if one was reached; with its final cost
  // when use_final_probs), written into fst_out. False and an empty FST
  // before a Decode, after one of no frames and when no token survived.
  bool GetBestPath(fst::MutableFst<LatticeArc> *fst_out,
                   bool use_final_probs = true);

 private:
  struct Token {
    Arc arc_;  // the graph arc with the difference LM's weight added
    Token *prev_;
    int32 ref_count_;
    BaseFloat cost_;  // total cost up to here
    Token(const Arc &arc, BaseFloat ac_cost, Token *prev)
        : arc_(arc), prev_(prev), ref_count_(1) {
      BaseFloat c = arc.weight.Value();
      if (prev) {
        prev->ref_count_++;
        cost_ = (prev->cost_ + c) + ac_cost;
      } else {
        cost_ = c + ac_cost;
      }
    }
    Token(const Arc &arc, Token *prev) : arc_(arc), prev_(prev), ref_count_(1) {
      if (prev) {
        prev->ref_count_++;
        cost_ = prev->cost_ + arc.weight.Value();
      } else {
        cost_ = arc.weight.Value();
      }
    }
    bool WorseThan(const Token &other) const { return cost_ > other.cost_; }
    static void TokenDelete(Token *tok) {
      while (--tok->ref_count_ == 0) {
        Token *prev = tok->prev_;
        delete tok;
        if (prev == nullptr) return;
        tok = prev;
      }
    }
  };
  typedef HashList<PairId, Token *>::Elem Elem;

  BaseFloat GetCutoff(Elem *list_head, size_t *tok_count,
                      BaseFloat *adaptive_beam, Elem **best_elem);
  void PossiblyResizeHash(size_t num_toks);
  template <typename F>
  void DecodeOn(const F &fst, DecodableInterface *decodable);
  template <typename F>
  BaseFloat ProcessEmitting(const F &fst, DecodableInterface *decodable,
                            int32 frame, Elem *last_toks, Elem **pending);
  template <typename F>
  void ProcessNonemitting(const F &fst, BaseFloat cutoff);
  void ClearToks(Elem *list);

  HashList<PairId, Token *> toks_;
  const fst::Fst<fst::StdArc> &fst_;
  fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst_;
  BiglmFasterDecoderOptions opts_;
  bool warned_noarc_;
  int32 num_frames_decoded_;  // by the last Decode (-1 before the first)
  std::vector<const Elem *> queue_;
  std::vector<BaseFloat> tmp_array_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(BiglmFasterDecoder);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_BIGLM_FASTER_DECODER_H_
