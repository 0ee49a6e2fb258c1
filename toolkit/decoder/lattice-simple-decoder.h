// LatticeSimpleDecoder: the plain lattice-generating decoder (hash maps,
// no histogram pruning), kept for reference and debugging.
#ifndef KALDI_DECODER_LATTICE_SIMPLE_DECODER_H_
#define KALDI_DECODER_LATTICE_SIMPLE_DECODER_H_

#include <fst/fst.h>

#include <limits>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/decodable-itf.h"
#include "itf/options-itf.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

struct LatticeSimpleDecoderConfig {
  BaseFloat beam;            // decoding beam
  BaseFloat lattice_beam;    // lattice pruning beam
  int32 prune_interval;      // frames between lattice prunings
  bool determinize_lattice;  // read by the callers, not by the decoder
  bool prune_lattice;        // read by no code of the decoder
  BaseFloat beam_ratio;      // read by no code of the decoder
  BaseFloat prune_scale;     // lattice_beam * prune_scale is the pruning delta
  fst::DeterminizeLatticePhonePrunedOptions det_opts;

  LatticeSimpleDecoderConfig()
      : beam(16.0),
        lattice_beam(10.0),
        prune_interval(25),
        determinize_lattice(true),
        prune_lattice(true),
        beam_ratio(0.9),
        prune_scale(0.1) {}

  void Register(OptionsItf *opts) {
    det_opts.Register(opts);
    opts->Register("beam", &beam, "Decoding beam.");
    opts->Register("lattice-beam", &lattice_beam, "Lattice generation beam");
    opts->Register("prune-interval", &prune_interval,
                   "Interval (in frames) at which to prune tokens");
    opts->Register("determinize-lattice", &determinize_lattice,
                   "If true, determinize the lattice (in a special sense, "
                   "keeping only best pdf-sequence for each word-sequence).");
  }

  // Validates nothing: the decoder refuses unusable values at construction.
  void Check() const {}
};

class LatticeSimpleDecoder {
 public:
  typedef fst::StdArc Arc;
  typedef Arc::Label Label;
  typedef Arc::StateId StateId;
  typedef Arc::Weight Weight;

  // Refers to `fst`, which must outlive the decoder. Raises unless beam > 0,
  // lattice_beam > 0 and prune_interval > 0.
  LatticeSimpleDecoder(const fst::Fst<fst::StdArc> &fst,
                       const LatticeSimpleDecoderConfig &config);
  ~LatticeSimpleDecoder() { ClearActiveTokens(); }

  const LatticeSimpleDecoderConfig &GetOptions() const { return config_; }

  // Decodes from the first frame until the decodable's IsLastFrame, then
  // finalises. Returns true if any kind of traceback is available (not
  // necessarily from a final state).
  bool Decode(DecodableInterface *decodable);

  // True if a final state was active on the last frame.
  bool ReachedFinal() const {
    return FinalRelativeCost() != std::numeric_limits<BaseFloat>::infinity();
  }

  // Starts an utterance; raises if the graph has no start state.
  void InitDecoding();

  // Last pruning pass with the final weights; afterwards lattices cannot be
  // read with use_final_probs == false.
  void FinalizeDecoding();

  // Best (cost + final cost) minus best cost on the last frame; infinity if
  // no final state was active there.
  BaseFloat FinalRelativeCost() const;

  // The best path of the raw lattice; true if it is not empty.
  bool GetBestPath(Lattice *lat, bool use_final_probs = true) const;

  // The raw state-level lattice; true if it is not empty.
  bool GetRawLattice(Lattice *lat, bool use_final_probs = true) const;

  // The raw lattice determinised (plain pruned determinisation at
  // lattice_beam, with det_opts.max_mem as its memory limit) and connected,
  // words on the arcs and transition-ids in the weights; true if it is not
  // empty.
  bool GetLattice(CompactLattice *clat, bool use_final_probs = true) const;

  // Frames decoded (-1 before the first decoding).
  inline int32 NumFramesDecoded() const {
    return static_cast<int32>(active_toks_.size()) - 1;
  }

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
    void DeleteForwardLinks() {
      ForwardLink *l = links, *m;
      while (l != nullptr) {
        m = l->next;
        delete l;
        l = m;
      }
      links = nullptr;
    }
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

  inline Token *FindOrAddToken(StateId state, int32 frame_plus_one,
                               BaseFloat tot_cost, bool emitting,
                               bool *changed);
  void PruneForwardLinks(int32 frame, bool *extra_costs_changed,
                         bool *links_pruned, BaseFloat delta);
  void PruneForwardLinksFinal();
  void PruneTokensForFrame(int32 frame);
  void PruneActiveTokens(BaseFloat delta);
  void ProcessEmitting(DecodableInterface *decodable);
  void ProcessNonemitting();
  void ClearActiveTokens();
  void ComputeFinalCosts(std::unordered_map<Token *, BaseFloat> *final_costs,
                         BaseFloat *final_relative_cost,
                         BaseFloat *final_best_cost) const;
  // Drops from `toks` (not from the frame's list) the tokens outside the
  // beam.
  void PruneCurrentTokens(BaseFloat beam,
                          std::unordered_map<StateId, Token *> *toks);

  std::unordered_map<StateId, Token *> cur_toks_;
  std::unordered_map<StateId, Token *> prev_toks_;
  std::vector<TokenList> active_toks_;  // by frame plus one
  const fst::Fst<fst::StdArc> &fst_;
  LatticeSimpleDecoderConfig config_;
  int32 num_toks_;
  bool warned_;
  bool decoding_finalized_;
  std::unordered_map<Token *, BaseFloat> final_costs_;
  BaseFloat final_relative_cost_;
  BaseFloat final_best_cost_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(LatticeSimpleDecoder);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_LATTICE_SIMPLE_DECODER_H_
