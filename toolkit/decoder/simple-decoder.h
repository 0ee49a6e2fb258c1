// SimpleDecoder: the plainest beam search over a graph of standard arcs,
// yielding the best path only.
#ifndef KALDI_DECODER_SIMPLE_DECODER_H_
#define KALDI_DECODER_SIMPLE_DECODER_H_

#include <fst/fst.h>

#include <unordered_map>

#include "base/kaldi-common.h"
#include "itf/decodable-itf.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

// Simplest possible decoder, included largely for didactic purposes and as
// a means to debug more highly optimized decoders.
class SimpleDecoder {
 public:
  typedef fst::StdArc StdArc;
  typedef StdArc::Weight StdWeight;
  typedef StdArc::Label Label;
  typedef StdArc::StateId StateId;

  // Refers to `fst`, which must outlive the decoder.
  SimpleDecoder(const fst::Fst<fst::StdArc> &fst, BaseFloat beam)
      : fst_(fst), beam_(beam), num_frames_decoded_(-1) {}
  ~SimpleDecoder();

  // Decodes the utterance; true if any token reached the end of it (final
  // or not: see ReachedFinal).
  bool Decode(DecodableInterface *decodable);

  bool ReachedFinal() const;

  // The best path (final weights used if use_final_probs and a final state
  // was reached); true if it is not empty.
  bool GetBestPath(Lattice *fst_out, bool use_final_probs = true) const;

  // Best (cost + final cost) minus best cost on the last frame; infinity if
  // no final state was active there.
  BaseFloat FinalRelativeCost() const;

  // Starts an utterance; raises if the graph has no start state.
  void InitDecoding();

  // Decodes the ready frames, at most max_num_frames if that is >= 0.
  // Raises before InitDecoding.
  void AdvanceDecoding(DecodableInterface *decodable,
                       int32 max_num_frames = -1);

  // Frames decoded (-1 before the first InitDecoding).
  int32 NumFramesDecoded() const { return num_frames_decoded_; }

 private:
  class Token {
   public:
    LatticeArc arc_;  // graph and acoustic costs of the arc taken
    Token *prev_;
    int32 ref_count_;
    double cost_;  // total cost up to here
    Token(const StdArc &arc, BaseFloat acoustic_cost, Token *prev)
        : prev_(prev), ref_count_(1) {
      arc_.ilabel = arc.ilabel;
      arc_.olabel = arc.olabel;
      arc_.weight = LatticeWeight(arc.weight.Value(), acoustic_cost);
      arc_.nextstate = arc.nextstate;
      if (prev) {
        prev->ref_count_++;
        cost_ = prev->cost_ + (arc.weight.Value() + acoustic_cost);
      } else {
        cost_ = arc.weight.Value() + acoustic_cost;
      }
    }
    bool operator<(const Token &other) { return cost_ > other.cost_; }
    static void TokenDelete(Token *tok) {
      while (--tok->ref_count_ == 0) {
        Token *prev = tok->prev_;
        delete tok;
        if (prev == nullptr) return;
        tok = prev;
      }
    }
  };

  // Decodes frame num_frames_decoded_ and increments it.
  void ProcessEmitting(DecodableInterface *decodable);
  void ProcessNonemitting();

  static void ClearToks(std::unordered_map<StateId, Token *> &toks);
  static void PruneToks(BaseFloat beam,
                        std::unordered_map<StateId, Token *> *toks);

  std::unordered_map<StateId, Token *> cur_toks_;
  std::unordered_map<StateId, Token *> prev_toks_;
  const fst::Fst<fst::StdArc> &fst_;
  BaseFloat beam_;
  int32 num_frames_decoded_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(SimpleDecoder);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_SIMPLE_DECODER_H_
