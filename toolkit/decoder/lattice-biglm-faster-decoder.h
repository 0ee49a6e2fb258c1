// LatticeBiglmFasterDecoder: the lattice-generating beam search over the
// graph composed on the fly with a difference language model (see
// BiglmFasterDecoder), configured by LatticeFasterDecoderConfig.
#ifndef KALDI_DECODER_LATTICE_BIGLM_FASTER_DECODER_H_
#define KALDI_DECODER_LATTICE_BIGLM_FASTER_DECODER_H_

#include <fst/fst.h>
#include <fst/memory.h>

#include <limits>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "decoder/biglm-faster-decoder.h"
#include "decoder/lattice-faster-decoder.h"
#include "fstext/deterministic-fst.h"
#include "itf/decodable-itf.h"
#include "lat/kaldi-lattice.h"
#include "util/hash-list.h"

namespace kaldi {

typedef LatticeFasterDecoderConfig LatticeBiglmFasterDecoderConfig;

// As LatticeFasterDecoder, but the graph is composed on the fly with the
// difference language model. Its pruning is its own: the cutoff ignores
// min_active, the epsilon pass prunes at the frame's best cost plus the
// beam, the acoustic costs carry no per-frame offset, and the final frame is
// pruned with the final costs at the end of Decode.
class LatticeBiglmFasterDecoder {
 public:
  typedef fst::StdArc Arc;
  typedef Arc::Label Label;
  typedef Arc::StateId StateId;
  typedef Arc::Weight Weight;
  typedef biglm::PairId PairId;

  // Refers to `fst` and `lm_diff_fst`, which must outlive the decoder.
  // Raises for a configuration a lattice-faster decoder refuses and when
  // either FST has no start state.
  LatticeBiglmFasterDecoder(
      const fst::Fst<fst::StdArc> &fst,
      const LatticeFasterDecoderConfig &config,
      fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst);
  ~LatticeBiglmFasterDecoder();

  void SetOptions(const LatticeFasterDecoderConfig &config) {
    CheckDecoderConfig(config);
    config_ = config;
  }
  const LatticeFasterDecoderConfig &GetOptions() const { return config_; }

  // Decodes the whole utterance (until IsLastFrame). True if any traceback
  // is available (not necessarily from a final state).
  bool Decode(DecodableInterface *decodable);

  // True if a pair of final states was active on the last frame.
  bool ReachedFinal() const { return final_active_; }

  // The shortest path of the raw lattice. False (and `ofst` empty) when
  // there is no raw lattice.
  bool GetBestPath(fst::MutableFst<LatticeArc> *ofst,
                   bool use_final_probs = true) const;

  // The raw state-level lattice, states numbered frame by frame. False (and
  // `ofst` empty) before a Decode, after one of no frames, and when some
  // frame kept no token.
  bool GetRawLattice(fst::MutableFst<LatticeArc> *ofst,
                     bool use_final_probs = true) const;

  // The raw lattice determinised with DeterminizeLatticePruned at
  // lattice_beam (word labels on the input side), connected.
  bool GetLattice(fst::MutableFst<CompactLatticeArc> *ofst,
                  bool use_final_probs = true) const;

 private:
  struct Token;
  struct ForwardLink {
    Token *next_tok;
    Label ilabel;
    Label olabel;
    BaseFloat graph_cost;
    BaseFloat acoustic_cost;
    ForwardLink *next;
    ForwardLink(Token *next_tok, Label ilabel, Label olabel,
                BaseFloat graph_cost, BaseFloat acoustic_cost,
                ForwardLink *next)
        : next_tok(next_tok),
          ilabel(ilabel),
          olabel(olabel),
          graph_cost(graph_cost),
          acoustic_cost(acoustic_cost),
          next(next) {}
  };
  struct Token {
    BaseFloat tot_cost;
    BaseFloat extra_cost;
    ForwardLink *links;
    Token *next;
    Token(BaseFloat tot_cost, BaseFloat extra_cost, ForwardLink *links,
          Token *next)
        : tot_cost(tot_cost),
          extra_cost(extra_cost),
          links(links),
          next(next) {}
  };
  struct TokenList {
    Token *toks;
    bool must_prune_forward_links;
    bool must_prune_tokens;
    TokenList()
        : toks(nullptr),
          must_prune_forward_links(true),
          must_prune_tokens(true) {}
  };
  typedef HashList<PairId, Token *>::Elem Elem;

  void PossiblyResizeHash(size_t num_toks);
  Elem *FindOrAddToken(PairId state_pair, int32 frame, BaseFloat tot_cost,
                       bool *changed);
  void DeleteForwardLinks(Token *tok);
  void PruneForwardLinks(int32 frame, bool *extra_costs_changed,
                         bool *links_pruned, BaseFloat delta);
  void PruneForwardLinksFinal(int32 frame);
  void PruneTokensForFrame(int32 frame);
  void PruneActiveTokens(int32 cur_frame, BaseFloat delta);
  void PruneActiveTokensFinal(int32 cur_frame);
  BaseFloat GetCutoff(Elem *list_head, size_t *tok_count,
                      BaseFloat *adaptive_beam, Elem **best_elem);
  template <typename F>
  bool DecodeOn(const F &fst, DecodableInterface *decodable);
  template <typename F>
  void ProcessEmitting(const F &fst, DecodableInterface *decodable,
                       int32 frame);
  template <typename F>
  void ProcessNonemitting(const F &fst, int32 frame);
  void DeleteElems(Elem *list);
  void ClearActiveTokens();

  HashList<PairId, Token *> toks_;
  std::vector<TokenList> active_toks_;  // by frame (0: before the first)
  std::vector<const Elem *> queue_;
  std::vector<BaseFloat> tmp_array_;
  const fst::Fst<fst::StdArc> &fst_;
  fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst_;
  LatticeFasterDecoderConfig config_;
  bool warned_noarc_;
  int32 num_toks_;
  bool warned_;
  bool final_active_;
  std::unordered_map<Token *, BaseFloat> final_costs_;
  fst::MemoryPool<Token> token_pool_;
  fst::MemoryPool<ForwardLink> link_pool_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(LatticeBiglmFasterDecoder);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_LATTICE_BIGLM_FASTER_DECODER_H_
