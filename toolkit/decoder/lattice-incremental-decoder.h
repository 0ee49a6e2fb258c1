// The incremental lattice decoder, which determinises its lattice chunk by
// chunk while it decodes, its configuration and its chunk determiniser.
#ifndef KALDI_DECODER_LATTICE_INCREMENTAL_DECODER_H_
#define KALDI_DECODER_LATTICE_INCREMENTAL_DECODER_H_

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "decoder/lattice-faster-decoder.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

struct LatticeIncrementalDecoderConfig {
  BaseFloat beam;          // decoding beam
  int32 max_active;        // most active states per frame
  int32 min_active;        // fewest active states per frame
  BaseFloat lattice_beam;  // lattice pruning beam
  int32 prune_interval;    // frames between token prunings
  BaseFloat beam_delta;    // slack added to a beam narrowed by max_active
  BaseFloat hash_ratio;    // hash buckets per active token
  BaseFloat prune_scale;   // lattice_beam * prune_scale is the pruning delta
  // Options of the pruned determinisation of each chunk (never minimised).
  fst::DeterminizeLatticePhonePrunedOptions det_opts;
  // A chunk is determinised once this many frames wait undeterminised...
  int32 determinize_max_delay;
  // ...ending at least this many frames after the previous chunk...
  int32 determinize_min_chunk_size;
  // ...on the frame of fewest tokens, if that has at most this many.
  int32 determinize_max_active;

  LatticeIncrementalDecoderConfig()
      : beam(16.0),
        max_active(std::numeric_limits<int32>::max()),
        min_active(200),
        lattice_beam(10.0),
        prune_interval(25),
        beam_delta(0.5),
        hash_ratio(2.0),
        prune_scale(0.01),
        determinize_max_delay(60),
        determinize_min_chunk_size(20),
        determinize_max_active(200) {
    det_opts.minimize = false;
  }

  void Register(OptionsItf *opts) {
    det_opts.Register(opts);
    opts->Register("beam", &beam,
                   "Decoding beam.  Larger->slower, more accurate.");
    opts->Register("max-active", &max_active,
                   "Decoder max active states.  Larger->slower; more accurate");
    opts->Register("min-active", &min_active,
                   "Decoder minimum #active states.");
    opts->Register("lattice-beam", &lattice_beam,
                   "Lattice generation beam.  Larger->slower, and deeper "
                   "lattices");
    opts->Register("prune-interval", &prune_interval,
                   "Interval (in frames) at which to prune tokens");
    opts->Register("beam-delta", &beam_delta,
                   "Increment used in decoding-- this parameter is obscure and "
                   "relates to a speedup in the way the max-active constraint "
                   "is applied.  Larger is more accurate.");
    opts->Register("hash-ratio", &hash_ratio,
                   "Setting used in decoder to control hash behavior");
    opts->Register("determinize-max-delay", &determinize_max_delay,
                   "Maximum frames of delay between decoding a frame and "
                   "determinizing it");
    opts->Register("determinize-min-chunk-size", &determinize_min_chunk_size,
                   "Minimum chunk size used in determinization");
    opts->Register("determinize-max-active", &determinize_max_active,
                   "Maximum number of active tokens to update determinization");
  }

  // Raises unless the values are usable: the search's (beam, max_active,
  // lattice_beam, min_active, prune_interval, beam_delta, hash_ratio,
  // prune_scale), 0 < determinize_min_chunk_size < determinize_max_delay,
  // determinize_max_active >= 0, and a determinisation of words without
  // minimisation.
  void Check() const {
    if (!(beam > 0.0 && max_active > 1 && lattice_beam > 0.0 &&
          min_active <= max_active && prune_interval > 0 && beam_delta > 0.0 &&
          hash_ratio >= 1.0 && prune_scale > 0.0 && prune_scale < 1.0 &&
          determinize_max_delay > determinize_min_chunk_size &&
          determinize_min_chunk_size > 0 && determinize_max_active >= 0))
      KALDI_ERR << "Invalid options given to decoder";
    // Chunks are joined at their token states: a minimised chunk would lose
    // them.
    if (det_opts.minimize || !det_opts.word_determinize)
      KALDI_ERR << "Invalid determinization options given to decoder.";
  }
};

// Appends determinised chunks of a state-level lattice to one compact
// lattice. The states of the compact lattice that a chunk's end may still
// change (those reachable from the states with token-labelled "final arcs")
// are determinised again with the next chunk: InitializeRawLatticeChunk
// starts the next raw chunk with them, reached from its start state by arcs
// whose labels are the state ids plus kStateLabelOffset, and ends it in one
// state per token label; the caller adds the new frames' states and arcs and
// hands the chunk to AcceptRawLatticeChunk.
class LatticeIncrementalDeterminizer {
 public:
  typedef CompactLatticeArc::Label Label;
  enum {
    kStateLabelOffset = 100000000,
    kTokenLabelOffset = 200000000,
    kMaxTokenLabel = 300000000
  };

  // Refers to both arguments, which must outlive the determiniser; the
  // options are read (and checked) at each chunk.
  LatticeIncrementalDeterminizer(const TransitionInformation &trans_model,
                                 const LatticeIncrementalDecoderConfig &config)
      : trans_model_(trans_model), config_(config), failed_(false) {}

  // Starts an utterance: empties the lattice.
  void Init();

  const CompactLattice &GetDeterminizedLattice() const { return clat_; }

  // Starts the process of creating a raw lattice chunk: writes into *olat
  // the start state, the states to redeterminise with their arcs, and one
  // state per token label of the previous chunk's end (listed in
  // *token_label2state). The redeterminised states leave the compact
  // lattice until AcceptRawLatticeChunk.
  void InitializeRawLatticeChunk(
      Lattice *olat,
      std::unordered_map<Label, LatticeArc::StateId> *token_label2state);

  // Determinises the raw chunk (consuming *raw_fst) and appends it to the
  // compact lattice; arcs into token-final states become the new final
  // arcs. False when the determinisation stopped before its beam, or the
  // chunk came out empty (which empties the lattice). Raises for a chunk
  // that breaks the token-label layout; after a refused chunk every chunk
  // is refused until Init.
  bool AcceptRawLatticeChunk(Lattice *raw_fst);

  // Sets final-probs in the compact lattice from the final arcs: each token
  // label's cost from the map (labels absent from it are not final), or cost
  // zero for every label without a map.
  void SetFinalCosts(const std::unordered_map<Label, BaseFloat>
                         *token_label2final_cost = nullptr);

  const CompactLattice &GetLattice() const { return clat_; }

 private:
  typedef CompactLattice::StateId StateId;
  void CheckUsable(const char *what) const;
  StateId AddStateToClat();
  void AddArcToClat(StateId state, const CompactLatticeArc &arc);
  void IdentifyTokenFinalStates(
      const CompactLattice &chunk_clat,
      std::unordered_map<StateId, Label> *token_map) const;
  void GetNonFinalRedetStates();
  void GetRawLatticeFinalCosts(
      const Lattice &raw_fst,
      std::unordered_map<Label, BaseFloat> *old_final_costs) const;
  bool ProcessArcsFromChunkStartState(
      const CompactLattice &chunk_clat,
      std::unordered_map<StateId, StateId> *state_map);
  void TransferArcsToClat(
      const CompactLattice &chunk_clat, bool is_first_chunk,
      const std::unordered_map<StateId, StateId> &state_map,
      const std::unordered_map<StateId, Label> &chunk_state_to_token,
      const std::unordered_map<Label, BaseFloat> &old_final_costs);

  const TransitionInformation &trans_model_;
  const LatticeIncrementalDecoderConfig &config_;
  // States of clat_ a later chunk may change (reachable from the sources of
  // final_arcs_), in a fixed order.
  std::vector<StateId> non_final_redet_states_;
  CompactLattice clat_;
  // Per state of clat_, the arcs entering it as (source, arc index).
  std::vector<std::vector<std::pair<StateId, int32>>> arcs_in_;
  // Arcs into token-final states, their source state kept in nextstate and
  // the token label in both labels.
  std::vector<CompactLatticeArc> final_arcs_;
  std::vector<BaseFloat> forward_costs_;  // best cost from the start, by state
  bool failed_;                           // a chunk was refused since Init

  KALDI_DISALLOW_COPY_AND_ASSIGN(LatticeIncrementalDeterminizer);
};

// The lattice-faster search with a lattice determinised chunk by chunk as
// decoding goes on, so that the compact lattice of the frames so far costs
// little at any time. FST is fst::Fst<fst::StdArc>; Token decoder::StdToken
// or decoder::BackpointerToken.
template <typename FST, typename Token = decoder::StdToken>
class LatticeIncrementalDecoderTpl
    : public LatticeFasterDecoderTpl<FST, Token> {
  typedef LatticeFasterDecoderTpl<FST, Token> Base;

 public:
  using typename Base::Label;
  using typename Base::StateId;

  // Refers to `fst` and `trans_model`, which must outlive the decoder.
  // Raises for options Check refuses.
  LatticeIncrementalDecoderTpl(const FST &fst,
                               const TransitionInformation &trans_model,
                               const LatticeIncrementalDecoderConfig &config);
  // Takes ownership of `fst`.
  LatticeIncrementalDecoderTpl(const LatticeIncrementalDecoderConfig &config,
                               FST *fst,
                               const TransitionInformation &trans_model);

  // Checked as at construction; the determiniser follows the new options.
  void SetOptions(const LatticeIncrementalDecoderConfig &config);
  const LatticeIncrementalDecoderConfig &GetOptions() const {
    return inc_config_;
  }

  // Decodes until the decodable's last frame (by IsLastFrame), determinising
  // chunks on the way, finalises and determinises the rest with the final
  // costs. True if the last frame kept tokens.
  bool Decode(DecodableInterface *decodable);

  // Starts an utterance (the lattice-faster search's and the determiniser's).
  void InitDecoding();

  // Decodes the ready frames (at most max_num_frames if >= 0), then
  // determinises a chunk if one is due.
  void AdvanceDecoding(DecodableInterface *decodable,
                       int32 max_num_frames = -1);

  // The compact lattice of the first num_frames_to_include frames, which
  // must lie in [NumFramesInLattice(), NumFramesDecoded()]; use_final_probs
  // only with all decoded frames, and required after FinalizeDecoding.
  const CompactLattice &GetLattice(int32 num_frames_to_include,
                                   bool use_final_probs = false);

  // Frames in the determinised part of the lattice.
  int32 NumFramesInLattice() const { return num_frames_in_lattice_; }

 private:
  void UpdateLatticeDeterminization();
  Label AllocateNewTokenLabel();
  static LatticeFasterDecoderConfig SearchConfig(
      const LatticeIncrementalDecoderConfig &config);
  template <typename F>
  void DecodeOn(const F &fst, DecodableInterface *decodable);

  LatticeIncrementalDecoderConfig inc_config_;
  LatticeIncrementalDeterminizer determinizer_;  // reads inc_config_
  int32 num_frames_in_lattice_;
  // Token label of each token of frame num_frames_in_lattice_.
  std::unordered_map<Token *, Label> token2label_map_;
  Label next_token_label_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(LatticeIncrementalDecoderTpl);
};

typedef LatticeIncrementalDecoderTpl<fst::StdFst, decoder::StdToken>
    LatticeIncrementalDecoder;

}  // namespace kaldi

#endif  // KALDI_DECODER_LATTICE_INCREMENTAL_DECODER_H_
