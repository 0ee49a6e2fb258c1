/*
 * Runs a frame-synchronous beam search over a decoding graph and keeps enough of it to output a
 * lattice. Tokens live in one list per frame in active_toks_, joined by forward links, while toks_
 * indexes only the newest list by graph state. InitDecoding comes first, then AdvanceDecoding as
 * often as needed, then FinalizeDecoding at most once. Each frame runs an emitting pass and then
 * an epsilon pass, and at intervals a backward pass drops links and tokens that fall outside the
 * lattice beam. The raw lattice is read from the surviving tokens and links, with the per-frame
 * cost offsets taken out again.
 */
#include "decoder/lattice-faster-decoder.h"

#include <fst/const-fst.h>
#include <fst/shortest-path.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <typeinfo>
#include <unordered_set>

#include "decoder/active-cutoff.h"
#include "decoder/grammar-fst.h"

namespace kaldi {

namespace {

// The lattice state of each token, in an open-addressed table: a raw
// lattice has one entry per live token, and a node-based map spent most of
// its time allocating and freeing them.
class TokenStateMap {
 public:
  // The slot count is a power of two, so that mask_ can replace a modulo, and is at least twice
  // `expected`. For 20 expected entries it goes 16, 32, 64, and the mask is 63.
  explicit TokenStateMap(size_t expected) {
    size_t n = 16;
    while (n < 2 * expected) n *= 2;
    slots_.assign(n, Slot{nullptr, 0});
    mask_ = n - 1;
  }
  // The entry of `key`, made with `value` 0 when it is new.
  int32 &operator[](const void *key) {
    size_t i = SlotOf(key);
    // Linear probing from the hashed slot. It ends because at most half of the slots are ever
    // filled, so an empty one is always met. A null key marks an empty slot and so cannot itself
    // be stored.
    while (slots_[i].key != nullptr) {
      if (slots_[i].key == key) return slots_[i].value;
      i = (i + 1) & mask_;
    }
    // Growth comes before the insertion to keep the table at most half full: 16 slots take 8
    // entries, and the ninth doubles them. The lookup then starts again, since `i` was computed
    // with the old mask. Growing also invalidates references returned earlier.
    if (2 * (size_ + 1) > slots_.size()) {
      Grow();
      return (*this)[key];
    }
    size_++;
    slots_[i].key = key;
    slots_[i].value = 0;
    return slots_[i].value;
  }
  // Null when `key` has no entry.
  const int32 *Find(const void *key) const {
    size_t i = SlotOf(key);
    while (slots_[i].key != nullptr) {
      if (slots_[i].key == key) return &slots_[i].value;
      i = (i + 1) & mask_;
    }
    return nullptr;
  }

 private:
  struct Slot {
    const void *key;
    int32 value;
  };
  // Addresses from a pool share their low alignment bits, so using them directly would crowd the
  // slots. The multiplication spreads the differences upward and the shift takes the upper half of
  // the product.
  size_t SlotOf(const void *key) const {
    uint64 k = static_cast<uint64>(reinterpret_cast<uintptr_t>(key));
    return static_cast<size_t>((k * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
  }
  // Doubles the table and places every entry anew, because its slot depends on the mask. The keys
  // are known to be distinct, so the probe looks only for an empty slot, and size_ stays as it
  // was.
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{nullptr, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot &s : old) {
      if (s.key == nullptr) continue;
      size_t i = SlotOf(s.key);
      while (slots_[i].key != nullptr) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0, size_ = 0;
};

}  // namespace

// Gives the parser pointers to the members, so this object must outlive the parsing. prune_scale
// is not registered in this function, although CheckDecoderConfig does test it.
void LatticeFasterDecoderConfig::Register(OptionsItf *opts) {
  det_opts.Register(opts);
  opts->Register("beam", &beam,
                 "Decoding beam.  Larger->slower, more accurate.");
  opts->Register("max-active", &max_active,
                 "Decoder max active states.  Larger->slower; more accurate");
  opts->Register("min-active", &min_active, "Decoder minimum #active states.");
  opts->Register("lattice-beam", &lattice_beam,
                 "Lattice generation beam.  Larger->slower, and deeper "
                 "lattices");
  opts->Register("prune-interval", &prune_interval,
                 "Interval (in frames) at which to prune tokens");
  opts->Register("determinize-lattice", &determinize_lattice,
                 "If true, determinize the lattice (lattice-determinization, "
                 "keeping only best pdf-sequence for each word-sequence).");
  opts->Register("beam-delta", &beam_delta,
                 "Increment used in decoding-- this parameter is obscure and "
                 "relates to a speedup in the way the max-active constraint "
                 "is applied.  Larger is more accurate.");
  opts->Register("hash-ratio", &hash_ratio,
                 "Setting used in decoder to control hash behavior");
  opts->Register("memory-pool-tokens-block-size",
                 &memory_pool_tokens_block_size,
                 "Memory pool block size suggestion for storing tokens (in "
                 "elements). Smaller uses less memory but increases cache "
                 "misses.");
  opts->Register("memory-pool-links-block-size", &memory_pool_links_block_size,
                 "Memory pool block size suggestion for storing links (in "
                 "elements). Smaller uses less memory but increases cache "
                 "misses.");
}

// Raises on the first requirement that fails, naming it together with the values of the tested
// settings. The floating-point tests are written as negated comparisons so that a NaN, for which
// every comparison is false, is refused too.
void CheckDecoderConfig(const LatticeFasterDecoderConfig &c) {
  const char *bad = nullptr;
  if (!(c.beam > 0.0))
    bad = "beam > 0";
  else if (!(c.max_active > 1))
    bad = "max_active > 1";
  else if (!(c.lattice_beam > 0.0))
    bad = "lattice_beam > 0";
  else if (!(c.min_active <= c.max_active))
    bad = "min_active <= max_active";
  else if (!(c.prune_interval > 0))
    bad = "prune_interval > 0";
  else if (!(c.beam_delta > 0.0))
    bad = "beam_delta > 0";
  else if (!(c.hash_ratio >= 1.0))
    bad = "hash_ratio >= 1";
  else if (!(c.prune_scale > 0.0 && c.prune_scale < 1.0))
    bad = "0 < prune_scale < 1";
  else if (!(c.memory_pool_tokens_block_size > 0 &&
             c.memory_pool_links_block_size > 0))
    bad = "memory-pool block sizes > 0";
  if (bad != nullptr)
    KALDI_ERR << "Invalid LatticeFasterDecoderConfig: requires " << bad
              << " (beam " << c.beam << ", max_active " << c.max_active
              << ", min_active " << c.min_active << ", lattice_beam "
              << c.lattice_beam << ", prune_interval " << c.prune_interval
              << ", beam_delta " << c.beam_delta << ", hash_ratio "
              << c.hash_ratio << ", prune_scale " << c.prune_scale << ")";
}

namespace {

// Returns its argument so that the check can sit in the initialiser of config_, which makes a bad
// configuration raise before the constructor body runs.
const LatticeFasterDecoderConfig &Checked(
    const LatticeFasterDecoderConfig &config) {
  CheckDecoderConfig(config);
  return config;
}

// Means "no path": the extra cost of a token from which nothing survives, the final cost of a
// state that is not final, and a cutoff that nothing has tightened yet.
const BaseFloat kInfinity = std::numeric_limits<BaseFloat>::infinity();

}  // namespace

// Keeps only a pointer to `fst`, which must therefore outlive the decoder. No token exists until
// InitDecoding is called.
template <typename FST, typename Token>
LatticeFasterDecoderTpl<FST, Token>::LatticeFasterDecoderTpl(
    const FST &fst, const LatticeFasterDecoderConfig &config)
    : fst_(&fst),
      config_(Checked(config)),
      num_toks_(0),
      warned_(false),
      decoding_finalized_(false),
      final_relative_cost_(kInfinity),
      final_best_cost_(kInfinity),
      generation_(0),
      token_pool_(config.memory_pool_tokens_block_size),
      forward_link_pool_(config.memory_pool_links_block_size) {
  toks_.SetSize(1000);  // a reasonable size for the first frame
}

template <typename FST, typename Token>
LatticeFasterDecoderTpl<FST, Token>::LatticeFasterDecoderTpl(
    const LatticeFasterDecoderConfig &config, FST *fst)
    : fst_(fst),
      owned_fst_(fst),
      config_(Checked(config)),
      num_toks_(0),
      warned_(false),
      decoding_finalized_(false),
      final_relative_cost_(kInfinity),
      final_best_cost_(kInfinity),
      generation_(0),
      token_pool_(config.memory_pool_tokens_block_size),
      forward_link_pool_(config.memory_pool_links_block_size) {
  // Refused here because InitDecoding would otherwise dereference the null pointer when it asks
  // for the start state.
  if (fst == nullptr) KALDI_ERR << "LatticeFasterDecoder: null FST";
  toks_.SetSize(1000);
}

// The index elements and the tokens are released separately: DeleteElems never touches the token
// an element points to, and ClearActiveTokens frees the tokens with their links.
template <typename FST, typename Token>
LatticeFasterDecoderTpl<FST, Token>::~LatticeFasterDecoderTpl() {
  DeleteElems(toks_.Clear());
  ClearActiveTokens();
}

// Drops all that an earlier utterance left behind, so one decoder can be used again and again. It
// then puts a single token of cost 0 on the start state in list 0 and follows the epsilon arcs
// from there. As the best cost is 0 at that point, the beam itself serves as the absolute cutoff.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::InitDecoding() {
  CheckDecoderConfig(config_);
  StateId start_state = fst_->Start();
  if (start_state == fst::kNoStateId)
    KALDI_ERR << "InitDecoding: the decoding graph has no start state";
  // Goes up before each change to the tokens: here, once per frame in AdvanceDecodingOn, and once
  // in FinalizeDecoding.
  ++generation_;
  DeleteElems(toks_.Clear());
  cost_offsets_.clear();
  ClearActiveTokens();
  warned_ = false;
  num_toks_ = 0;
  decoding_finalized_ = false;
  final_costs_.clear();
  active_toks_.resize(1);
  Token *start_tok =
      new (token_pool_.Allocate()) Token(0.0, 0.0, nullptr, nullptr, nullptr);
  active_toks_[0].toks = start_tok;
  toks_.Insert(start_state, start_tok);
  num_toks_++;
  // When the graph is held through the generic Fst interface, the two common concrete classes are
  // picked out so that arc iteration can use their direct array access instead of virtual calls.
  // The types must match exactly, so a subclass of either goes to the generic call at the end.
  if constexpr (std::is_same<FST, fst::Fst<fst::StdArc> >::value) {
    const std::type_info &type = typeid(*fst_);
    if (type == typeid(fst::ConstFst<fst::StdArc>)) {
      ProcessNonemitting(static_cast<const fst::ConstFst<fst::StdArc> &>(
                             static_cast<const fst::Fst<fst::StdArc> &>(*fst_)),
                         config_.beam);
      return;
    }
    if (type == typeid(fst::VectorFst<fst::StdArc>)) {
      ProcessNonemitting(static_cast<const fst::VectorFst<fst::StdArc> &>(
                             static_cast<const fst::Fst<fst::StdArc> &>(*fst_)),
                         config_.beam);
      return;
    }
  }
  ProcessNonemitting(*fst_, config_.beam);
}

// The result says only that some token is alive after the last frame. It does not say that a final
// state was reached, which FinalRelativeCost can tell.
template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::Decode(
    DecodableInterface *decodable) {
  InitDecoding();
  AdvanceDecoding(decodable);
  FinalizeDecoding();
  return !active_toks_.empty() && active_toks_.back().toks != nullptr;
}

template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::GetBestPath(
    Lattice *olat, bool use_final_probs) const {
  Lattice raw_lat;
  // The result can be ignored here: when GetRawLattice gives up on an empty frame it has not set a
  // start state, so the shortest path comes out empty and this method returns false.
  GetRawLattice(&raw_lat, use_final_probs);
  fst::ShortestPath(raw_lat, olat);
  return olat->NumStates() != 0;
}

// Works in two passes, first numbering one state per token and then adding arcs and final weights.
// It can be called in the middle of an utterance, since it leaves the tokens unchanged.
template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::GetRawLattice(
    Lattice *ofst, bool use_final_probs) const {
  typedef LatticeArc::StateId LatState;
  // FinalizeDecoding has pruned with the final costs, so the paths that matter when those costs
  // are ignored may be gone.
  if (decoding_finalized_ && !use_final_probs)
    KALDI_ERR << "You cannot call FinalizeDecoding() and then call "
              << "GetRawLattice() with use_final_probs == false";
  // Before finalisation the final costs hold only for the present frontier, so they go into a
  // local map and final_costs_ is left alone.
  std::unordered_map<Token *, BaseFloat> final_costs_local;
  const std::unordered_map<Token *, BaseFloat> &final_costs =
      decoding_finalized_ ? final_costs_ : final_costs_local;
  if (!decoding_finalized_ && use_final_probs)
    ComputeFinalCosts(&final_costs_local, nullptr, nullptr);

  ofst->DeleteStates();
  int32 num_frames = NumFramesDecoded();
  if (num_frames <= 0)
    KALDI_ERR << "GetRawLattice: no frames have been decoded";
  // Only a first guess, as the table can grow. With 1000 tokens the expected count is 503, giving
  // 1024 slots that hold 512 entries, and the table doubles once on the way.
  TokenStateMap tok_map(num_toks_ / 2 + 3);
  // States in topological order, frame by frame.
  std::vector<Token *> token_list;
  for (int32 f = 0; f <= num_frames; f++) {
    if (active_toks_[f].toks == nullptr) {
      KALDI_WARN << "GetRawLattice: no tokens active on frame " << f
                 << ": not producing lattice.\n";
      return false;
    }
    TopSortTokens(active_toks_[f].toks, &token_list);
    for (Token *tok : token_list)
      if (tok != nullptr) tok_map[tok] = ofst->AddState();
  }
  ofst->SetStart(0);  // the start token sorts first
  // The arcs need a pass of their own because a link may lead to a token of the next frame, whose
  // state number must exist already.
  for (int32 f = 0; f <= num_frames; f++) {
    for (Token *tok = active_toks_[f].toks; tok != nullptr; tok = tok->next) {
      LatState cur_state = tok_map[tok];
      for (ForwardLinkT *l = tok->links; l != nullptr; l = l->next) {
        const LatState *next_state = tok_map.Find(l->next_tok);
        // Pruning keeps this from happening by its order: the links out of a list are pruned
        // before the tokens of the list after it are freed.
        if (next_state == nullptr)
          KALDI_ERR << "GetRawLattice: a link leads to a pruned token";
        BaseFloat cost_offset = 0.0;
        // Emitting links from list f consumed frame f and carry that frame's offset, which is
        // removed to recover the true acoustic cost. With an offset of -120 and a negated
        // log-likelihood of 3, the link stores -117 and the arc gets 3. Epsilon links were made
        // with acoustic cost 0 and no offset.
        if (l->ilabel != 0) {
          if (f >= static_cast<int32>(cost_offsets_.size()))
            KALDI_ERR << "GetRawLattice: no cost offset for frame " << f;
          cost_offset = cost_offsets_[f];
        }
        ofst->AddArc(cur_state,
                     LatticeArc(l->ilabel, l->olabel,
                                LatticeWeight(l->graph_cost,
                                              l->acoustic_cost - cost_offset),
                                *next_state));
      }
      if (f == num_frames) {
        // If at least one final state is active, only tokens on final states become final. If none
        // is, or final costs were not asked for, every token of the last frame becomes final at no
        // cost, so that a partial result can still be read.
        if (use_final_probs && !final_costs.empty()) {
          auto iter = final_costs.find(tok);
          if (iter != final_costs.end())
            ofst->SetFinal(cur_state, LatticeWeight(iter->second, 0));
        } else {
          ofst->SetFinal(cur_state, LatticeWeight::One());
        }
      }
    }
  }
  return ofst->NumStates() > 0;
}

// The table only ever grows. ProcessEmitting calls this right after clearing toks_, when no
// element is indexed. For 3000 tokens and a ratio of 2, at least 6000 buckets are provided.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PossiblyResizeHash(size_t num_toks) {
  size_t new_sz = static_cast<size_t>(static_cast<BaseFloat>(num_toks) *
                                      config_.hash_ratio);
  if (new_sz > toks_.Size()) toks_.SetSize(new_sz);
}

// List 0 holds the tokens from before the first frame, hence the index frame_plus_one. `changed`
// may be null; otherwise it becomes true for a new token or a strictly lower cost, and an equal
// cost counts as no change. ProcessNonemitting relies on this to decide which states to expand
// again.
template <typename FST, typename Token>
inline typename LatticeFasterDecoderTpl<FST, Token>::Elem *
LatticeFasterDecoderTpl<FST, Token>::FindOrAddToken(StateId state,
                                                    int32 frame_plus_one,
                                                    BaseFloat tot_cost,
                                                    Token *backpointer,
                                                    bool *changed) {
  Token *&toks = active_toks_[frame_plus_one].toks;
  // Insert returns the element already stored for the state, or else a new one holding the null
  // given here, so a null value tells that the token has yet to be made.
  Elem *e_found = toks_.Insert(state, nullptr);
  if (e_found->val == nullptr) {
    // New token, put at the head of the frame's list. Tokens of the frontier
    // have zero extra cost: any of them may end up on the best path.
    Token *new_tok = new (token_pool_.Allocate())
        Token(tot_cost, 0.0, nullptr, toks, backpointer);
    toks = new_tok;
    num_toks_++;
    e_found->val = new_tok;
    if (changed) *changed = true;
  } else {
    Token *tok = e_found->val;
    if (tok->tot_cost > tot_cost) {
      // Better path: lower the cost in place. Links that led here before
      // stay and are pruned later.
      tok->tot_cost = tot_cost;
      tok->SetBackpointer(backpointer);
      if (changed) *changed = true;
    } else if (changed) {
      *changed = false;
    }
  }
  return e_found;
}

// Computes for each token of one list how much worse the best path through it is than the best
// path overall, and frees links for which this exceeds lattice_beam. A token takes the minimum
// over its links, so the extra costs of the following list must be up to date first. `delta` is
// the largest change that is ignored.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PruneForwardLinks(
    int32 frame_plus_one, bool *extra_costs_changed, bool *links_pruned,
    BaseFloat delta) {
  *extra_costs_changed = false;
  *links_pruned = false;
  if (active_toks_[frame_plus_one].toks == nullptr && !warned_) {
    KALDI_WARN << "No tokens alive [doing pruning].. warning first "
                  "time only for each utterance\n";
    warned_ = true;
  }
  // The links are not in topological order: repeat until nothing moves.
  bool changed = true;
  while (changed) {
    changed = false;
    for (Token *tok = active_toks_[frame_plus_one].toks; tok != nullptr;
         tok = tok->next) {
      ForwardLinkT *link, *prev_link = nullptr;
      BaseFloat tok_extra_cost = kInfinity;
      for (link = tok->links; link != nullptr;) {
        Token *next_tok = link->next_tok;
        // The bracket is the loss from entering next_tok by this link instead of by its best path.
        // With tot_cost 10, link costs 2 and 3, and a next token of cost 14 and extra cost 1, the
        // link gets 1 + (15 - 14) = 2.
        BaseFloat link_extra_cost =
            next_tok->extra_cost +
            ((tok->tot_cost + link->acoustic_cost + link->graph_cost) -
             next_tok->tot_cost);
        // A NaN is the only value unequal to itself. It would also fail the beam test below, and
        // the link would be kept with a meaningless cost.
        if (link_extra_cost != link_extra_cost)
          KALDI_ERR << "PruneForwardLinks: NaN cost (the decodable returned "
                       "a NaN or infinite log-likelihood?)";
        // prev_link stays where it is after a removal, as it must keep pointing to the last link
        // that was kept.
        if (link_extra_cost > config_.lattice_beam) {
          ForwardLinkT *next_link = link->next;
          if (prev_link != nullptr)
            prev_link->next = next_link;
          else
            tok->links = next_link;
          forward_link_pool_.Free(link);
          link = next_link;
          *links_pruned = true;
        } else {
          // A link on the best path should give exactly zero, and rounding can take it slightly
          // below. Clamping stops such errors from adding up over the frames, and only a value
          // under -0.01 is reported.
          if (link_extra_cost < 0.0) {
            if (link_extra_cost < -0.01)
              KALDI_WARN << "Negative extra_cost: " << link_extra_cost;
            link_extra_cost = 0.0;
          }
          if (link_extra_cost < tok_extra_cost)
            tok_extra_cost = link_extra_cost;
          prev_link = link;
          link = link->next;
        }
      }
      // Going from a finite cost to infinity always counts as a change, so another pass removes
      // the epsilon links into that token before it can be freed. When both values are infinite
      // the difference is NaN, the comparison is false, and the loop can end.
      if (std::fabs(tok_extra_cost - tok->extra_cost) > delta) changed = true;
      tok->extra_cost = tok_extra_cost;  // +infinity: no link survived
    }
    if (changed) *extra_costs_changed = true;
  }
}

// The last list has no emitting links, so its extra costs start from the final costs and pass only
// through epsilon links. This replaces the zeros that the frontier tokens were created with, and
// gives FinalizeDecoding its starting point for the way back.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PruneForwardLinksFinal() {
  int32 frame_plus_one = static_cast<int32>(active_toks_.size()) - 1;
  if (active_toks_[frame_plus_one].toks == nullptr)
    KALDI_WARN << "No tokens alive at end of file";
  // This must come before the two steps that follow: ComputeFinalCosts raises once
  // decoding_finalized_ is set, and it reads the frontier from toks_, which is about to be
  // emptied.
  ComputeFinalCosts(&final_costs_, &final_relative_cost_, &final_best_cost_);
  decoding_finalized_ = true;
  // Some tokens of this frame are about to be freed: drop the index.
  DeleteElems(toks_.Clear());
  const BaseFloat delta = 1.0e-05;
  bool changed = true;
  while (changed) {
    changed = false;
    for (Token *tok = active_toks_[frame_plus_one].toks; tok != nullptr;
         tok = tok->next) {
      ForwardLinkT *link, *prev_link = nullptr;
      BaseFloat final_cost;
      // With no final state active, every token may end here for free and final_best_cost_ is the
      // plain best cost. Otherwise a token on a non-final state can survive only through an
      // epsilon link. For a token of cost 52, a final cost of 3 and a best of 50, ending here has
      // extra cost 5.
      if (final_costs_.empty()) {
        final_cost = 0.0;
      } else {
        auto iter = final_costs_.find(tok);
        final_cost = iter != final_costs_.end() ? iter->second : kInfinity;
      }
      // The minimum of ending here and of going on through a link.
      BaseFloat tok_extra_cost = tok->tot_cost + final_cost - final_best_cost_;
      for (link = tok->links; link != nullptr;) {
        Token *next_tok = link->next_tok;
        BaseFloat link_extra_cost =
            next_tok->extra_cost +
            ((tok->tot_cost + link->acoustic_cost + link->graph_cost) -
             next_tok->tot_cost);
        if (link_extra_cost > config_.lattice_beam) {
          ForwardLinkT *next_link = link->next;
          if (prev_link != nullptr)
            prev_link->next = next_link;
          else
            tok->links = next_link;
          forward_link_pool_.Free(link);
          link = next_link;
        } else {
          if (link_extra_cost < 0.0) {
            if (link_extra_cost < -0.01)
              KALDI_WARN << "Negative extra_cost: " << link_extra_cost;
            link_extra_cost = 0.0;
          }
          if (link_extra_cost < tok_extra_cost)
            tok_extra_cost = link_extra_cost;
          prev_link = link;
          link = link->next;
        }
      }
      // PruneTokensForFrame frees only tokens whose extra cost is infinite. The cost of ending
      // here was not held against the beam as the link costs were, so it is done now.
      if (tok_extra_cost > config_.lattice_beam) tok_extra_cost = kInfinity;
      // The tolerance is relative to the size of the two values, and two infinities count as
      // equal, which lets the loop settle.
      if (!ApproxEqual(tok->extra_cost, tok_extra_cost, delta)) changed = true;
      tok->extra_cost = tok_extra_cost;
    }
  }
}

// Until finalisation the value is computed from the current frontier at each call; afterwards
// toks_ is empty and the stored value is returned. It is infinite when tokens are alive but none
// is on a final state.
template <typename FST, typename Token>
BaseFloat LatticeFasterDecoderTpl<FST, Token>::FinalRelativeCost() const {
  if (!decoding_finalized_) {
    BaseFloat relative_cost;
    ComputeFinalCosts(nullptr, &relative_cost, nullptr);
    return relative_cost;
  }
  return final_relative_cost_;
}

// Frees the tokens with infinite extra cost. Links into this list must have been pruned already,
// or they would be left dangling. The links of a freed token need no care: all of them were beyond
// the beam and have been released by the link pruning.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PruneTokensForFrame(
    int32 frame_plus_one) {
  Token *&toks = active_toks_[frame_plus_one].toks;
  if (toks == nullptr) KALDI_WARN << "No tokens alive [doing pruning]";
  Token *tok, *next_tok, *prev_tok = nullptr;
  for (tok = toks; tok != nullptr; tok = next_tok) {
    next_tok = tok->next;
    if (tok->extra_cost == kInfinity) {
      // No path from here survives: unlink and free.
      if (prev_tok != nullptr)
        prev_tok->next = tok->next;
      else
        toks = tok->next;
      token_pool_.Free(tok);
      num_toks_--;
    } else {
      prev_tok = tok;
    }
  }
}

// Prunes during decoding, when the future is unknown and the frontier's extra costs are all zero.
// The flags on each list limit the work to those where something has changed since the last call.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PruneActiveTokens(BaseFloat delta) {
  int32 cur_frame_plus_one = NumFramesDecoded();
  // Backwards from the frame before the current one, as long as the extra
  // costs keep changing by more than delta.
  for (int32 f = cur_frame_plus_one - 1; f >= 0; f--) {
    if (active_toks_[f].must_prune_forward_links) {
      bool extra_costs_changed = false, links_pruned = false;
      PruneForwardLinks(f, &extra_costs_changed, &links_pruned, delta);
      // The extra costs of list f - 1 are derived from those of list f, so they are now out of
      // date.
      if (extra_costs_changed && f > 0)
        active_toks_[f - 1].must_prune_forward_links = true;
      if (links_pruned) active_toks_[f].must_prune_tokens = true;
      active_toks_[f].must_prune_forward_links = false;
    }
    // The links from list f have just been dealt with, so dead tokens of list f + 1 can go. The
    // frontier is left out because toks_ still points to its tokens.
    if (f + 1 < cur_frame_plus_one && active_toks_[f + 1].must_prune_tokens) {
      PruneTokensForFrame(f + 1);
      active_toks_[f + 1].must_prune_tokens = false;
    }
  }
}

// Walks the frontier through toks_, because only the index knows the graph state of a token. Each
// output may be null if it is not wanted.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::ComputeFinalCosts(
    std::unordered_map<Token *, BaseFloat> *final_costs,
    BaseFloat *final_relative_cost, BaseFloat *final_best_cost) const {
  if (decoding_finalized_)
    KALDI_ERR << "ComputeFinalCosts called after FinalizeDecoding";
  if (final_costs != nullptr) final_costs->clear();
  BaseFloat best_cost = kInfinity, best_cost_with_final = kInfinity;
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail) {
    BaseFloat final_cost = fst_->Final(e->key).Value();
    BaseFloat cost = e->val->tot_cost, cost_with_final = cost + final_cost;
    best_cost = std::min(cost, best_cost);
    best_cost_with_final = std::min(cost_with_final, best_cost_with_final);
    // Only final states get an entry, so an empty map means that none is active. GetRawLattice and
    // PruneForwardLinksFinal both depend on this.
    if (final_costs != nullptr && final_cost != kInfinity)
      (*final_costs)[e->val] = final_cost;
  }
  if (final_relative_cost != nullptr) {
    // Without tokens the subtraction would be infinity minus infinity, a NaN. With a best cost of
    // 50 and a best of 53 including final costs, the result is 3.
    if (best_cost == kInfinity && best_cost_with_final == kInfinity)
      *final_relative_cost = kInfinity;  // no tokens at all
    else
      *final_relative_cost = best_cost_with_final - best_cost;
  }
  if (final_best_cost != nullptr)
    *final_best_cost =
        best_cost_with_final != kInfinity ? best_cost_with_final : best_cost;
}

// Can be called repeatedly as more frames become ready. A negative max_num_frames sets no limit.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::AdvanceDecoding(
    DecodableInterface *decodable, int32 max_num_frames) {
  if (active_toks_.empty() || decoding_finalized_)
    KALDI_ERR << "AdvanceDecoding: you must call InitDecoding() before "
                 "AdvanceDecoding(), and cannot call it after "
                 "FinalizeDecoding()";
  if (decodable == nullptr) KALDI_ERR << "AdvanceDecoding: null decodable";
  if constexpr (std::is_same<FST, fst::Fst<fst::StdArc> >::value) {
    // The fast path is chosen by the object's real class, never by what its
    // Type() answers.
    const std::type_info &type = typeid(*fst_);
    if (type == typeid(fst::ConstFst<fst::StdArc>)) {
      AdvanceDecodingOn(static_cast<const fst::ConstFst<fst::StdArc> &>(
                            static_cast<const fst::Fst<fst::StdArc> &>(*fst_)),
                        decodable, max_num_frames);
      return;
    }
    if (type == typeid(fst::VectorFst<fst::StdArc>)) {
      AdvanceDecodingOn(static_cast<const fst::VectorFst<fst::StdArc> &>(
                            static_cast<const fst::Fst<fst::StdArc> &>(*fst_)),
                        decodable, max_num_frames);
      return;
    }
  }
  AdvanceDecodingOn(*fst_, decodable, max_num_frames);
}

template <typename FST, typename Token>
template <typename F>
void LatticeFasterDecoderTpl<FST, Token>::AdvanceDecodingOn(
    const F &fst, DecodableInterface *decodable, int32 max_num_frames) {
  int32 num_frames_ready = decodable->NumFramesReady();
  if (num_frames_ready < NumFramesDecoded())
    KALDI_ERR << "AdvanceDecoding: the decodable has " << num_frames_ready
              << " frames ready but " << NumFramesDecoded()
              << " were decoded already (was it changed between calls?)";
  int32 target_frames_decoded = num_frames_ready;
  // With 100 frames decoded, 150 ready and a limit of 20, decoding stops at 120.
  if (max_num_frames >= 0)
    target_frames_decoded =
        std::min(target_frames_decoded, NumFramesDecoded() + max_num_frames);
  while (NumFramesDecoded() < target_frames_decoded) {
    ++generation_;
    // Done before the new list is added, so the current frontier still counts as the last one. The
    // tolerance is a fraction of the lattice beam: for a beam of 10 and a scale of 0.1, changes in
    // extra cost up to 1 are not passed further back.
    if (NumFramesDecoded() % config_.prune_interval == 0)
      PruneActiveTokens(config_.lattice_beam * config_.prune_scale);
    // The epsilon pass takes over the cutoff that the emitting pass ended with, as both work on
    // costs shifted by the same offset.
    BaseFloat cost_cutoff = ProcessEmitting(fst, decodable);
    ProcessNonemitting(fst, cost_cutoff);
  }
}

// Prunes the whole utterance once more, now with exact extra costs running back from the final
// ones. For each frame the links of list f go before the tokens of list f + 1, so no link is left
// pointing to a freed token. It can run only once, and no frames can be added after it.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::FinalizeDecoding() {
  if (active_toks_.empty())
    KALDI_ERR << "FinalizeDecoding: you must call InitDecoding() first";
  if (decoding_finalized_)
    KALDI_ERR << "FinalizeDecoding: the decoding was finalized already";
  ++generation_;
  int32 final_frame_plus_one = NumFramesDecoded();
  PruneForwardLinksFinal();
  for (int32 f = final_frame_plus_one - 1; f >= 0; f--) {
    bool b1, b2;
    PruneForwardLinks(f, &b1, &b2, 0.0);  // delta 0: always update
    PruneTokensForFrame(f + 1);
  }
  // No earlier list links into list 0, so its tokens can go as soon as its own links are pruned.
  PruneTokensForFrame(0);
}

template <typename FST, typename Token>
BaseFloat LatticeFasterDecoderTpl<FST, Token>::GetCutoff(
    Elem *list_head, size_t *tok_count, BaseFloat *adaptive_beam,
    Elem **best_elem) {
  return GetActiveCutoff(
      list_head, [](const Elem *e) { return e->val->tot_cost; },
      static_cast<BaseFloat>(kInfinity), config_.beam, config_.max_active,
      config_.min_active, config_.beam_delta, &tmp_array_, tok_count,
      adaptive_beam, best_elem);
}

template <typename FST, typename Token>
template <typename F>
BaseFloat LatticeFasterDecoderTpl<FST, Token>::ProcessEmitting(
    const F &fst, DecodableInterface *decodable) {
  // Taken before the resize: with one list present the frame is 0, and its new tokens go into list
  // 1.
  int32 frame = static_cast<int32>(active_toks_.size()) - 1;
  active_toks_.resize(active_toks_.size() + 1);
  // The previous frame's tokens leave the index; new ones enter it.
  Elem *final_toks = toks_.Clear();
  Elem *best_elem = nullptr;
  BaseFloat adaptive_beam;
  size_t tok_cnt;
  BaseFloat cur_cutoff =
      GetCutoff(final_toks, &tok_cnt, &adaptive_beam, &best_elem);
  PossiblyResizeHash(tok_cnt);

  BaseFloat next_cutoff = kInfinity;
  BaseFloat cost_offset = 0.0;
  // The best token first, for a tight bound on the next cutoff, and the
  // frame's cost offset.
  if (best_elem) {
    StateId state = best_elem->key;
    Token *tok = best_elem->val;
    // Shifts the costs so that the best token counts as 0 before this frame's costs are added. If
    // the best is 120, a token at 123 continues from 3. Totals thus stay small on long utterances
    // and keep their floating-point precision.
    cost_offset = -tok->tot_cost;
    for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel != 0) {
        BaseFloat new_weight = arc.weight.Value() + cost_offset -
                               decodable->LogLikelihood(frame, arc.ilabel) +
                               tok->tot_cost;
        // Some token will reach this cost, so anything more than the beam above it can be rejected
        // from the start, before many tokens are made.
        if (new_weight + adaptive_beam < next_cutoff)
          next_cutoff = new_weight + adaptive_beam;
      }
    }
  }
  cost_offsets_.resize(frame + 1, 0.0);
  // Kept for GetRawLattice, which subtracts it again. It is 0 when no token was left.
  cost_offsets_[frame] = cost_offset;

  for (Elem *e = final_toks, *e_tail; e != nullptr; e = e_tail) {
    StateId state = e->key;
    Token *tok = e->val;
    // A token above the cutoff gets no links. It stays in its list until pruning finds it without
    // a continuation and gives it an infinite extra cost.
    if (tok->tot_cost <= cur_cutoff) {
      for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
        const Arc &arc = aiter.Value();
        if (arc.ilabel != 0) {
          BaseFloat ac_cost = cost_offset -
                              decodable->LogLikelihood(frame, arc.ilabel),
                    graph_cost = arc.weight.Value(),
                    tot_cost = tok->tot_cost + ac_cost + graph_cost;
          if (tot_cost >= next_cutoff) continue;
          // The bound only tightens while the arcs are visited, so tokens made early may lie above
          // its last value. The epsilon pass will not expand those.
          if (tot_cost + adaptive_beam < next_cutoff)
            next_cutoff = tot_cost + adaptive_beam;
          // No `changed` is asked for, since the epsilon pass looks at the whole frontier
          // afterwards. The token is shared by all arcs into the same state, but each arc gets its
          // own link, which is what gives the lattice its alternatives.
          Elem *e_next =
              FindOrAddToken(arc.nextstate, frame + 1, tot_cost, tok, nullptr);
          tok->links = new (forward_link_pool_.Allocate())
              ForwardLinkT(e_next->val, arc.ilabel, arc.olabel, graph_cost,
                           ac_cost, tok->links);
        }
      }
    }
    // The tail is read before Delete takes the element back. The token itself lives on in
    // active_toks_.
    e_tail = e->tail;
    toks_.Delete(e);
  }
  return next_cutoff;
}

// Leaves the token usable with an empty list. ProcessNonemitting can call this on a frontier token
// without losing emitting links, because those are added only when the next frame is processed.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::DeleteForwardLinks(Token *tok) {
  ForwardLinkT *l = tok->links, *m;
  while (l != nullptr) {
    m = l->next;
    forward_link_pool_.Free(l);
    l = m;
  }
  tok->links = nullptr;
}

// Extends the newest list along epsilon arcs, which consume no frame, so new tokens join the same
// list. A state is expanded again whenever its cost drops. For this to end, no epsilon cycle in
// the graph may lower the cost of a path.
template <typename FST, typename Token>
template <typename F>
void LatticeFasterDecoderTpl<FST, Token>::ProcessNonemitting(const F &fst,
                                                             BaseFloat cutoff) {
  int32 frame = static_cast<int32>(active_toks_.size()) - 2;
  // frame: the frame just processed, -1 before the first one.
  queue_.clear();
  if (toks_.GetList() == nullptr && !warned_) {
    KALDI_WARN << "Error, no surviving tokens: frame is " << frame;
    warned_ = true;
  }
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail)
    if (fst.NumInputEpsilons(e->key) != 0) queue_.push_back(e);

  while (!queue_.empty()) {
    const Elem *e = queue_.back();
    queue_.pop_back();
    StateId state = e->key;
    Token *tok = e->val;
    // Read when the element is taken from the queue, not when it was put there, so a state queued
    // twice is expanded at its latest cost both times.
    BaseFloat cur_cost = tok->tot_cost;
    if (cur_cost >= cutoff) continue;
    // Revisiting a state: its epsilon links are made again.
    DeleteForwardLinks(tok);
    for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel == 0) {
        BaseFloat graph_cost = arc.weight.Value(),
                  tot_cost = cur_cost + graph_cost;
        if (tot_cost < cutoff) {
          bool changed;
          Elem *e_new =
              FindOrAddToken(arc.nextstate, frame + 1, tot_cost, tok, &changed);
          tok->links = new (forward_link_pool_.Allocate()) ForwardLinkT(
              e_new->val, 0, arc.olabel, graph_cost, 0, tok->links);
          // States without epsilon arcs have nothing to expand here, and an unchanged cost could
          // not improve anything further on.
          if (changed && fst.NumInputEpsilons(arc.nextstate) != 0)
            queue_.push_back(e_new);
        }
      }
    }
  }
}

// Returns the elements of a list already detached by toks_.Clear(). The tokens they point to are
// not freed.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::DeleteElems(Elem *list) {
  for (Elem *e = list, *e_tail; e != nullptr; e = e_tail) {
    e_tail = e->tail;
    toks_.Delete(e);
  }
}

template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::ClearActiveTokens() {
  for (size_t i = 0; i < active_toks_.size(); i++) {
    for (Token *tok = active_toks_[i].toks; tok != nullptr;) {
      DeleteForwardLinks(tok);
      Token *next_tok = tok->next;
      token_pool_.Free(tok);
      num_toks_--;
      tok = next_tok;
    }
  }
  active_toks_.clear();
  num_toks_ = 0;
}

// Orders the tokens of one frame so that every epsilon link leads to a later position, which makes
// the lattice states topologically sorted. The result may contain nulls, which the caller must
// skip.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::TopSortTokens(
    Token *tok_list, std::vector<Token *> *topsorted_list) {
  std::unordered_map<Token *, int32> token2pos;
  int32 num_toks = 0;
  for (Token *tok = tok_list; tok != nullptr; tok = tok->next) num_toks++;
  // Positions num_toks - 1 down to 0 in list order: new tokens are put at
  // the head, so this is close to topological already.
  int32 cur_pos = 0;
  // A list of C, B, A from the head gives C 2, B 1 and A 0, and cur_pos ends at 3, the first free
  // position. If C then links to A, A moves to 3 and position 0 stays empty.
  for (Token *tok = tok_list; tok != nullptr; tok = tok->next)
    token2pos[tok] = num_toks - ++cur_pos;

  // Any epsilon link to a token of this frame at an earlier position moves
  // that token to a new position after all others, and that token is
  // processed again.
  std::unordered_set<Token *> reprocess;
  for (auto iter = token2pos.begin(); iter != token2pos.end(); ++iter) {
    Token *tok = iter->first;
    int32 pos = iter->second;
    for (ForwardLinkT *link = tok->links; link != nullptr; link = link->next) {
      if (link->ilabel != 0) continue;
      auto following = token2pos.find(link->next_tok);
      if (following != token2pos.end() && following->second < pos) {
        following->second = cur_pos++;
        reprocess.insert(link->next_tok);
      }
    }
    // If this token was moved earlier in the loop, its links have now been checked against the new
    // position, so it need not be visited again.
    reprocess.erase(tok);
  }
  const size_t max_loop = 1000000;
  size_t loop_count;
  // Each round may push further tokens back. With an epsilon cycle this would never stop, so the
  // number of rounds is limited and reaching the limit raises an error.
  for (loop_count = 0; !reprocess.empty() && loop_count < max_loop;
       ++loop_count) {
    std::vector<Token *> reprocess_vec(reprocess.begin(), reprocess.end());
    reprocess.clear();
    for (Token *tok : reprocess_vec) {
      int32 pos = token2pos[tok];
      for (ForwardLinkT *link = tok->links; link != nullptr;
           link = link->next) {
        // Emitting links lead to the next frame and put no constraint on the order within this
        // one.
        if (link->ilabel != 0) continue;
        auto following = token2pos.find(link->next_tok);
        if (following != token2pos.end() && following->second < pos) {
          following->second = cur_pos++;
          reprocess.insert(link->next_tok);
        }
      }
    }
  }
  if (loop_count >= max_loop)
    KALDI_ERR << "Epsilon loops exist in your decoding graph (this is not "
                 "allowed!)";
  topsorted_list->clear();
  topsorted_list->resize(cur_pos, nullptr);  // with gaps of nulls
  for (auto iter = token2pos.begin(); iter != token2pos.end(); ++iter)
    (*topsorted_list)[iter->second] = iter->first;
}

// The member templates are defined in this source file, so each combination of graph and token
// type must be instantiated here to be usable elsewhere. A new one needs its own line.
template class LatticeFasterDecoderTpl<fst::Fst<fst::StdArc>,
                                       decoder::StdToken>;
template class LatticeFasterDecoderTpl<fst::Fst<fst::StdArc>,
                                       decoder::BackpointerToken>;
// Over grammar FSTs, which the search expands as it reaches their states.
template class LatticeFasterDecoderTpl<fst::ConstGrammarFst, decoder::StdToken>;
template class LatticeFasterDecoderTpl<fst::ConstGrammarFst,
                                       decoder::BackpointerToken>;
template class LatticeFasterDecoderTpl<fst::VectorGrammarFst,
                                       decoder::StdToken>;
template class LatticeFasterDecoderTpl<fst::VectorGrammarFst,
                                       decoder::BackpointerToken>;

}  // namespace kaldi
