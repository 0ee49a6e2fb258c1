// The lattice-generating beam-search decoder over a graph of standard arcs,
// with its configuration and its token types.
#ifndef KALDI_DECODER_LATTICE_FASTER_DECODER_H_
#define KALDI_DECODER_LATTICE_FASTER_DECODER_H_

#include <fst/fst.h>
#include <fst/memory.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/decodable-itf.h"
#include "itf/options-itf.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"
#include "util/hash-list.h"

namespace kaldi {

struct LatticeFasterDecoderConfig {
  BaseFloat beam;            // decoding beam
  int32 max_active;          // most active states per frame
  int32 min_active;          // fewest active states per frame
  BaseFloat lattice_beam;    // lattice pruning beam
  int32 prune_interval;      // frames between lattice prunings
  bool determinize_lattice;  // read by the callers, not by the decoder
  BaseFloat beam_delta;      // slack added to a beam narrowed by max_active
  BaseFloat hash_ratio;      // hash buckets per active token
  BaseFloat prune_scale;     // lattice_beam * prune_scale is the pruning delta
  int32 memory_pool_tokens_block_size;  // tokens per pool block
  int32 memory_pool_links_block_size;   // links per pool block
  // Determinisation options, read by the callers that determinise.
  fst::DeterminizeLatticePhonePrunedOptions det_opts;

  LatticeFasterDecoderConfig()
      : beam(16.0),
        max_active(std::numeric_limits<int32>::max()),
        min_active(200),
        lattice_beam(10.0),
        prune_interval(25),
        determinize_lattice(true),
        beam_delta(0.5),
        hash_ratio(2.0),
        prune_scale(0.1),
        memory_pool_tokens_block_size(1 << 8),
        memory_pool_links_block_size(1 << 8) {}

  void Register(OptionsItf *opts);

  // Validates nothing: the decoders refuse unusable values themselves (at
  // construction, SetOptions and InitDecoding), see CheckDecoderConfig.
  void Check() const {}
};

// Raises KaldiFatalError naming the first value that a lattice-faster
// decoder cannot run with (beam and lattice_beam > 0, max_active > 1,
// min_active <= max_active, prune_interval > 0, beam_delta > 0,
// hash_ratio >= 1, 0 < prune_scale < 1, memory-pool block sizes > 0).
void CheckDecoderConfig(const LatticeFasterDecoderConfig &config);

namespace decoder {

// A link from a token to a token of the next frame (or of the same frame,
// for an input-epsilon arc): one arc of the state-level lattice.
template <typename Token>
struct ForwardLink {
  using Label = fst::StdArc::Label;
  Token *next_tok;          // destination token
  Label ilabel;             // input label of the graph arc
  Label olabel;             // output label of the graph arc
  BaseFloat graph_cost;     // graph cost of the arc
  BaseFloat acoustic_cost;  // acoustic cost, before the frame's cost offset
  ForwardLink *next;        // next link leaving the same token
  inline ForwardLink(Token *next_tok, Label ilabel, Label olabel,
                     BaseFloat graph_cost, BaseFloat acoustic_cost,
                     ForwardLink *next)
      : next_tok(next_tok),
        ilabel(ilabel),
        olabel(olabel),
        graph_cost(graph_cost),
        acoustic_cost(acoustic_cost),
        next(next) {}
};

// The token of one graph state on one frame.
struct StdToken {
  using ForwardLinkT = ForwardLink<StdToken>;
  using Token = StdToken;
  // Best total cost from the start to here (minus the frames' cost offsets).
  BaseFloat tot_cost;
  // >= 0 after pruning: how much worse than the best path the best path
  // through this token is, treating every token of the front as final.
  BaseFloat extra_cost;
  ForwardLinkT *links;  // links leaving this token
  Token *next;          // next token of the same frame
  inline void SetBackpointer(Token *) {}
  inline StdToken(BaseFloat tot_cost, BaseFloat extra_cost, ForwardLinkT *links,
                  Token *next, Token * /*backpointer*/)
      : tot_cost(tot_cost), extra_cost(extra_cost), links(links), next(next) {}
};

// StdToken plus the best predecessor, for tracing the best path back
// without building the lattice.
struct BackpointerToken {
  using ForwardLinkT = ForwardLink<BackpointerToken>;
  using Token = BackpointerToken;
  BaseFloat tot_cost;
  BaseFloat extra_cost;
  ForwardLinkT *links;
  BackpointerToken *next;
  Token *backpointer;  // best predecessor (this frame or the previous one)
  inline void SetBackpointer(Token *b) { backpointer = b; }
  inline BackpointerToken(BaseFloat tot_cost, BaseFloat extra_cost,
                          ForwardLinkT *links, Token *next, Token *backpointer)
      : tot_cost(tot_cost),
        extra_cost(extra_cost),
        links(links),
        next(next),
        backpointer(backpointer) {}
};

}  // namespace decoder

// The "normal" lattice-generating decoder: a beam search (with histogram
// pruning by max_active and min_active) that keeps, for every frame, the
// tokens and forward links within lattice_beam of the best path, pruned every
// prune_interval frames, from which the state-level lattice is read.
//
// FST is fst::Fst<fst::StdArc> (the graph may be of any kind); when the
// graph's object is exactly a VectorFst or ConstFst over the standard arc,
// the search runs on that class without virtual calls. Token is
// decoder::StdToken, or decoder::BackpointerToken through
// LatticeFasterOnlineDecoderTpl.
template <typename FST, typename Token = decoder::StdToken>
class LatticeFasterDecoderTpl {
 public:
  using Arc = typename FST::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using ForwardLinkT = decoder::ForwardLink<Token>;

  // Refers to `fst`, which must outlive the decoder.
  LatticeFasterDecoderTpl(const FST &fst,
                          const LatticeFasterDecoderConfig &config);
  // Takes ownership of `fst`.
  LatticeFasterDecoderTpl(const LatticeFasterDecoderConfig &config, FST *fst);

  void SetOptions(const LatticeFasterDecoderConfig &config) {
    CheckDecoderConfig(config);
    config_ = config;
  }
  const LatticeFasterDecoderConfig &GetOptions() const { return config_; }
  // The decoder's own configuration, for changing it in place; the changed
  // values are checked at the next InitDecoding.
  LatticeFasterDecoderConfig &MutableOptions() { return config_; }

  ~LatticeFasterDecoderTpl();

  // Decodes every frame the decodable offers (InitDecoding,
  // AdvanceDecoding, FinalizeDecoding). True if a traceback exists (not
  // necessarily to a final state).
  bool Decode(DecodableInterface *decodable);

  // True if a final state was active on the last frame.
  bool ReachedFinal() const {
    return FinalRelativeCost() != std::numeric_limits<BaseFloat>::infinity();
  }

  // The best path of the raw lattice (final weights used if use_final_probs
  // and a final state was reached). True if it is not empty.
  bool GetBestPath(Lattice *ofst, bool use_final_probs = true) const;

  // The raw state-level lattice, topologically sorted, acoustic costs
  // without the cost offsets. True if it is not empty.
  bool GetRawLattice(Lattice *ofst, bool use_final_probs = true) const;

  // Starts a new utterance (discarding the previous one); needed before
  // AdvanceDecoding. Raises if the graph has no start state or the
  // configuration is unusable.
  void InitDecoding();

  // Decodes the frames ready in the decodable, at most max_num_frames of
  // them if that is >= 0. Raises before InitDecoding and after
  // FinalizeDecoding.
  void AdvanceDecoding(DecodableInterface *decodable,
                       int32 max_num_frames = -1);

  // Optional last pruning pass with the final weights; afterwards no more
  // frames may be decoded and lattices cannot be read with
  // use_final_probs == false.
  void FinalizeDecoding();

  // Best (cost + final cost) minus best cost over the tokens of the last
  // frame; infinity if no final state was active there.
  BaseFloat FinalRelativeCost() const;

  // Frames decoded in the current utterance (-1 before the first
  // InitDecoding).
  inline int32 NumFramesDecoded() const {
    return static_cast<int32>(active_toks_.size()) - 1;
  }

  // Changes whenever tokens may have been freed or replaced (each decoding
  // step, InitDecoding, FinalizeDecoding): a token pointer obtained while
  // Generation() had another value may be stale.
  uint64_t Generation() const { return generation_; }

 protected:
  // The tokens of one frame, in a list, with the pruning flags.
  struct TokenList {
    Token *toks;
    bool must_prune_forward_links;
    bool must_prune_tokens;
    TokenList()
        : toks(nullptr),
          must_prune_forward_links(true),
          must_prune_tokens(true) {}
  };

  using Elem = typename HashList<StateId, Token *>::Elem;

  void DeleteForwardLinks(Token *tok);
  void PossiblyResizeHash(size_t num_toks);

  // The token of `state` on frame frame_plus_one (the current frame),
  // created if absent; its cost lowered to tot_cost if that is better
  // (*changed tells whether it was created or lowered).
  inline Elem *FindOrAddToken(StateId state, int32 frame_plus_one,
                              BaseFloat tot_cost, Token *backpointer,
                              bool *changed);

  void PruneForwardLinks(int32 frame_plus_one, bool *extra_costs_changed,
                         bool *links_pruned, BaseFloat delta);
  void ComputeFinalCosts(std::unordered_map<Token *, BaseFloat> *final_costs,
                         BaseFloat *final_relative_cost,
                         BaseFloat *final_best_cost) const;
  void PruneForwardLinksFinal();
  void PruneTokensForFrame(int32 frame_plus_one);
  void PruneActiveTokens(BaseFloat delta);
  BaseFloat GetCutoff(Elem *list_head, size_t *tok_count,
                      BaseFloat *adaptive_beam, Elem **best_elem);

  // The search steps, on the graph's concrete class F.
  template <typename F>
  void AdvanceDecodingOn(const F &fst, DecodableInterface *decodable,
                         int32 max_num_frames);
  template <typename F>
  BaseFloat ProcessEmitting(const F &fst, DecodableInterface *decodable);
  template <typename F>
  void ProcessNonemitting(const F &fst, BaseFloat cost_cutoff);

  void DeleteElems(Elem *list);
  static void TopSortTokens(Token *tok_list,
                            std::vector<Token *> *topsorted_list);
  void ClearActiveTokens();

  // Current frame's tokens, indexed by graph state.
  HashList<StateId, Token *> toks_;
  // Token lists by frame plus one (entry 0: before the first frame).
  std::vector<TokenList> active_toks_;
  std::vector<const Elem *> queue_;   // scratch of ProcessNonemitting
  std::vector<BaseFloat> tmp_array_;  // scratch of GetCutoff
  const FST *fst_;
  std::unique_ptr<FST> owned_fst_;
  // Per frame, the offset added to the acoustic costs to keep them small.
  std::vector<BaseFloat> cost_offsets_;
  LatticeFasterDecoderConfig config_;
  int32 num_toks_;  // tokens allocated
  bool warned_;
  // Set by FinalizeDecoding; then the final costs are kept below.
  bool decoding_finalized_;
  std::unordered_map<Token *, BaseFloat> final_costs_;
  BaseFloat final_relative_cost_;
  BaseFloat final_best_cost_;
  uint64_t generation_;
  fst::MemoryPool<Token> token_pool_;
  fst::MemoryPool<ForwardLinkT> forward_link_pool_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(LatticeFasterDecoderTpl);
};

typedef LatticeFasterDecoderTpl<fst::StdFst, decoder::StdToken>
    LatticeFasterDecoder;

}  // namespace kaldi

#endif  // KALDI_DECODER_LATTICE_FASTER_DECODER_H_
