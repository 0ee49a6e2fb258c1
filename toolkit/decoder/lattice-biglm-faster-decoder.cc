/*
 * Runs a beam search over pairs of a decoding-graph state and a state of an on-demand LM, keeping
 * competing paths as forward links between tokens so that a lattice can be built afterwards.
 * Decoding alternates an emitting and a non-emitting step per frame; toks_ maps the current
 * frame's pairs to tokens, while active_toks_ holds the token lists of all frames. Pruning walks
 * backwards through those lists, works out how far each link and token lies behind the best path,
 * and frees what exceeds lattice_beam. The lattice getters read what is left together with
 * final_costs_, so they need a finished Decode.
 */
#include "decoder/lattice-biglm-faster-decoder.h"

#include <fst/arcsort.h>
#include <fst/connect.h>
#include <fst/const-fst.h>
#include <fst/invert.h>
#include <fst/shortest-path.h>
#include <fst/topsort.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "lat/determinize-lattice-pruned.h"

namespace kaldi {

using biglm::ConstructPair;
using biglm::PairToLmState;
using biglm::PairToState;

namespace {

const BaseFloat kInf = std::numeric_limits<BaseFloat>::infinity();

// Lets the configuration be checked inside the constructor's initialiser list, while config_ is
// being copied, rather than in the body when all members have already been built.
const LatticeFasterDecoderConfig &CheckedConfig(
    const LatticeFasterDecoderConfig &config) {
  CheckDecoderConfig(config);
  return config;
}

}  // namespace

LatticeBiglmFasterDecoder::LatticeBiglmFasterDecoder(
    const fst::Fst<fst::StdArc> &fst, const LatticeFasterDecoderConfig &config,
    fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst)
    : fst_(fst),
      lm_diff_fst_(lm_diff_fst),
      config_(CheckedConfig(config)),
      warned_noarc_(false),
      num_toks_(0),
      warned_(false),
      final_active_(false),
      token_pool_(config.memory_pool_tokens_block_size),
      link_pool_(config.memory_pool_links_block_size) {
  biglm::CheckStartStates(fst_, lm_diff_fst_, "LatticeBiglmFasterDecoder");
  toks_.SetSize(1000);
}

LatticeBiglmFasterDecoder::~LatticeBiglmFasterDecoder() {
  DeleteElems(toks_.Clear());
  ClearActiveTokens();
}

bool LatticeBiglmFasterDecoder::Decode(DecodableInterface *decodable) {
  if (decodable == nullptr)
    KALDI_ERR << "LatticeBiglmFasterDecoder: null decodable";
  biglm::CheckStartStates(fst_, lm_diff_fst_, "LatticeBiglmFasterDecoder");
  CheckDecoderConfig(config_);
  // typeid compares the exact dynamic type, so each static_cast below is valid and DecodeOn is
  // compiled with the arc iterator of that concrete class, which avoids virtual calls in the inner
  // loops. A class derived from one of the two does not match and takes the generic route.
  const std::type_info &type = typeid(fst_);
  if (type == typeid(fst::ConstFst<Arc>))
    return DecodeOn(static_cast<const fst::ConstFst<Arc> &>(fst_), decodable);
  if (type == typeid(fst::VectorFst<Arc>))
    return DecodeOn(static_cast<const fst::VectorFst<Arc> &>(fst_), decodable);
  return DecodeOn(fst_, decodable);
}

// Returns true when at least one token survived the final pruning, whether or not a final state
// was reached: without one, the survivors are entered in final_costs_ with cost 0.
template <typename F>
bool LatticeBiglmFasterDecoder::DecodeOn(const F &fst,
                                         DecodableInterface *decodable) {
  DeleteElems(toks_.Clear());
  ClearActiveTokens();
  warned_ = false;
  final_active_ = false;
  // The keys are tokens of the previous utterance, which ClearActiveTokens has just freed.
  final_costs_.clear();
  PairId start_pair = ConstructPair(fst.Start(), lm_diff_fst_->Start());
  active_toks_.resize(1);
  Token *start_tok =
      new (token_pool_.Allocate()) Token(0.0, 0.0, nullptr, nullptr);
  active_toks_[0].toks = start_tok;
  toks_.Insert(start_pair, start_tok);
  num_toks_++;
  ProcessNonemitting(fst, 0);
  // Token lists run one ahead of the decodable: list 0 holds the start before any input, and list
  // 1 results from consuming input frame 0. With three input frames the loop runs for frame 1, 2
  // and 3; at 3 IsLastFrame(2) selects the final pruning, and at 4 the same question ends the
  // loop. The first test asks about frame -1, that is, whether there is no input at all.
  for (int32 frame = 1; !decodable->IsLastFrame(frame - 2); frame++) {
    active_toks_.resize(frame + 1);
    ProcessEmitting(fst, decodable, frame);
    ProcessNonemitting(fst, frame);
    if (decodable->IsLastFrame(frame - 1))
      PruneActiveTokensFinal(frame);
    else if (frame % config_.prune_interval == 0)
      PruneActiveTokens(frame, config_.lattice_beam * 0.1);
  }
  return !final_costs_.empty();
}

bool LatticeBiglmFasterDecoder::GetBestPath(fst::MutableFst<LatticeArc> *ofst,
                                            bool use_final_probs) const {
  Lattice raw;
  ofst->DeleteStates();
  if (!GetRawLattice(&raw, use_final_probs)) return false;
  fst::ShortestPath(raw, ofst);
  return true;
}

// Works in two passes because links can lead to tokens of the next frame or anywhere in the same
// one: the first gives each token a state, the second adds the arcs. Both walk the lists in the
// same order, so cur_state can simply count along instead of being looked up.
bool LatticeBiglmFasterDecoder::GetRawLattice(fst::MutableFst<LatticeArc> *ofst,
                                              bool use_final_probs) const {
  typedef LatticeArc::StateId LatState;
  ofst->DeleteStates();
  // List 0 belongs to no input frame, hence the subtraction. The result is -1 before any decoding
  // and 0 when there was no input; both give no lattice.
  int32 num_frames = static_cast<int32>(active_toks_.size()) - 1;
  if (num_frames <= 0) return false;
  std::unordered_map<Token *, LatState> tok_map(num_toks_ / 2 + 3);
  for (int32 f = 0; f <= num_frames; f++) {
    if (active_toks_[f].toks == nullptr) {
      KALDI_WARN << "GetRawLattice: no tokens active on frame " << f
                 << ": not producing lattice.\n";
      ofst->DeleteStates();
      return false;
    }
    for (Token *tok = active_toks_[f].toks; tok != nullptr; tok = tok->next)
      tok_map[tok] = ofst->AddState();
    // The start token, created first, ends frame 0's list.
    if (f == 0) ofst->SetStart(ofst->NumStates() - 1);
  }
  LatState cur_state = 0;
  for (int32 f = 0; f <= num_frames; f++) {
    for (Token *tok = active_toks_[f].toks; tok != nullptr;
         tok = tok->next, cur_state++) {
      for (ForwardLink *l = tok->links; l != nullptr; l = l->next) {
        auto iter = tok_map.find(l->next_tok);
        if (iter == tok_map.end())
          KALDI_ERR << "GetRawLattice: a link leads to a pruned token";
        ofst->AddArc(cur_state,
                     LatticeArc(l->ilabel, l->olabel,
                                LatticeWeight(l->graph_cost, l->acoustic_cost),
                                iter->second));
      }
      if (f == num_frames) {
        // With final costs in use, a last-frame token missing from final_costs_ gets a non-final
        // state, though it may still reach a final one through epsilon arcs. Otherwise every token
        // of the last frame becomes final at no cost.
        if (use_final_probs && !final_costs_.empty()) {
          auto iter = final_costs_.find(tok);
          if (iter != final_costs_.end())
            ofst->SetFinal(cur_state, LatticeWeight(iter->second, 0));
        } else {
          ofst->SetFinal(cur_state, LatticeWeight::One());
        }
      }
    }
  }
  return cur_state != 0;
}

bool LatticeBiglmFasterDecoder::GetLattice(
    fst::MutableFst<CompactLatticeArc> *ofst, bool use_final_probs) const {
  Lattice raw;
  ofst->DeleteStates();
  if (!GetRawLattice(&raw, use_final_probs)) return false;
  fst::Invert(&raw);  // words on the input side
  if (!fst::TopSort(&raw))
    KALDI_WARN << "Topological sorting of state-level lattice failed "
                  "(probably your lexicon has empty words or your LM has "
                  "epsilon cycles; this  is a bad idea.)";
  fst::ArcSort(&raw, fst::ILabelCompare<LatticeArc>());
  // Only max_mem is taken over from det_opts; the other options keep their defaults. The beam is
  // the same lattice_beam that pruned the tokens.
  fst::DeterminizeLatticePrunedOptions lat_opts;
  lat_opts.max_mem = config_.det_opts.max_mem;
  fst::DeterminizeLatticePruned(raw, config_.lattice_beam, ofst, lat_opts);
  raw.DeleteStates();
  fst::Connect(ofst);
  return true;
}

// Only ever grows the table: 3000 tokens with a hash_ratio of 2 ask for 6000 buckets, and a later,
// smaller frame keeps them. It is called just after toks_ has been cleared, so no elements need to
// move.
void LatticeBiglmFasterDecoder::PossiblyResizeHash(size_t num_toks) {
  size_t new_sz = static_cast<size_t>(static_cast<BaseFloat>(num_toks) *
                                      config_.hash_ratio);
  if (new_sz > toks_.Size()) toks_.SetSize(new_sz);
}

// Finds the token for the pair on this frame or creates it, keeping the lower cost if it exists.
// Lowering a cost leaves the token's outgoing links as they were, so *changed tells
// ProcessNonemitting that it must process the token again; ProcessEmitting passes null because no
// token of the new frame has links yet.
inline LatticeBiglmFasterDecoder::Elem *
LatticeBiglmFasterDecoder::FindOrAddToken(PairId state_pair, int32 frame,
                                          BaseFloat tot_cost, bool *changed) {
  Token *&toks = active_toks_[frame].toks;
  // Inserting with a null value makes the two cases distinguishable: a null val means the pair was
  // not there, since every element gets its token right below.
  Elem *e_found = toks_.Insert(state_pair, nullptr);
  if (e_found->val == nullptr) {
    // The token goes to the head of the frame's list. Its extra cost starts at 0, so it counts as
    // being on a best path until a pruning pass has computed the real value.
    Token *new_tok =
        new (token_pool_.Allocate()) Token(tot_cost, 0.0, nullptr, toks);
    toks = new_tok;
    num_toks_++;
    e_found->val = new_tok;
    if (changed) *changed = true;
  } else {
    Token *tok = e_found->val;
    if (tok->tot_cost > tot_cost) {
      tok->tot_cost = tot_cost;
      if (changed) *changed = true;
    } else if (changed) {
      *changed = false;
    }
  }
  return e_found;
}

// Frees only the links that leave tok. Links that lead to it sit in other tokens and must be gone
// before tok itself is freed.
void LatticeBiglmFasterDecoder::DeleteForwardLinks(Token *tok) {
  for (ForwardLink *l = tok->links, *m; l != nullptr; l = m) {
    m = l->next;
    link_pool_.Free(l);
  }
  tok->links = nullptr;
}

// Recomputes the extra costs of one frame from those of their successors and drops links beyond
// lattice_beam. A link's extra cost is how much worse the best path through it is than the best
// path overall. With token cost 10, link costs 3 and 1, next token cost 12 and next extra cost 1,
// it is 1 + (14 - 12) = 3. A token takes the minimum over its links, so one left without links
// gets infinity, the mark by which PruneTokensForFrame frees it.
void LatticeBiglmFasterDecoder::PruneForwardLinks(int32 frame,
                                                  bool *extra_costs_changed,
                                                  bool *links_pruned,
                                                  BaseFloat delta) {
  *extra_costs_changed = false;
  *links_pruned = false;
  if (active_toks_[frame].toks == nullptr && !warned_) {
    KALDI_WARN << "No tokens alive [doing pruning].. warning first "
                  "time only for each utterance\n";
    warned_ = true;
  }
  bool changed = true;
  // Epsilon links stay within the frame and may lead to tokens later in the list whose extra cost
  // is not up to date yet, so the pass is repeated until no value moves by more than delta.
  while (changed) {
    changed = false;
    for (Token *tok = active_toks_[frame].toks; tok != nullptr;
         tok = tok->next) {
      ForwardLink *prev_link = nullptr;
      BaseFloat tok_extra_cost = kInf;
      for (ForwardLink *link = tok->links; link != nullptr;) {
        Token *next_tok = link->next_tok;
        BaseFloat link_extra_cost =
            next_tok->extra_cost +
            ((tok->tot_cost + link->acoustic_cost + link->graph_cost) -
             next_tok->tot_cost);
        if (link_extra_cost > config_.lattice_beam) {
          ForwardLink *next_link = link->next;
          if (prev_link != nullptr)
            prev_link->next = next_link;
          else
            tok->links = next_link;
          link_pool_.Free(link);
          link = next_link;
          *links_pruned = true;
        } else {
          // Next_tok's cost is the minimum over the paths into it, so the difference should not be
          // negative beyond rounding. Setting it to 0 keeps such errors from adding up over the
          // frames; only larger ones are reported.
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
      // For a token that was infinite and stays so, the difference is NaN, which compares false
      // and lets the loop end.
      if (std::fabs(tok_extra_cost - tok->extra_cost) > delta) changed = true;
      tok->extra_cost = tok_extra_cost;
    }
    if (changed) *extra_costs_changed = true;
  }
}

// Does the work of PruneForwardLinks for the last frame, where the extra cost also depends on
// ending in the token itself, and fills final_costs_. It empties toks_, because the state pairs
// needed for the final costs are stored only in its elements, so the search cannot be continued
// afterwards.
void LatticeBiglmFasterDecoder::PruneForwardLinksFinal(int32 frame) {
  if (active_toks_[frame].toks == nullptr)
    KALDI_WARN << "No tokens alive at end of file\n";
  BaseFloat best_cost_final = kInf, best_cost_nofinal = kInf;
  std::unordered_map<Token *, BaseFloat> tok_to_final_cost;
  Elem *cur_toks = toks_.Clear();
  for (Elem *e = cur_toks, *e_tail; e != nullptr; e = e_tail) {
    Token *tok = e->val;
    BaseFloat final_cost = fst_.Final(PairToState(e->key)).Value() +
                           lm_diff_fst_->Final(PairToLmState(e->key)).Value();
    tok_to_final_cost[tok] = final_cost;
    best_cost_final = std::min(best_cost_final, tok->tot_cost + final_cost);
    best_cost_nofinal = std::min(best_cost_nofinal, tok->tot_cost);
    e_tail = e->tail;
    toks_.Delete(e);
  }
  // If no active pair is final in both the graph and the LM, the best final cost stays infinite,
  // and all tokens are then compared as though each could end the utterance at no cost.
  final_active_ = (best_cost_final != kInf);
  const BaseFloat delta = 1.0e-05;
  bool changed = true;
  while (changed) {
    changed = false;
    for (Token *tok = active_toks_[frame].toks; tok != nullptr;
         tok = tok->next) {
      ForwardLink *prev_link = nullptr;
      BaseFloat tok_extra_cost;
      // Unlike on earlier frames, the starting value is the cost of stopping here. A token of cost
      // 20 with final cost 2 starts at 3 when the best complete path costs 19; a non-final one
      // starts at infinity and can be rescued only by an epsilon link.
      if (final_active_)
        tok_extra_cost =
            (tok->tot_cost + tok_to_final_cost[tok]) - best_cost_final;
      else
        tok_extra_cost = tok->tot_cost - best_cost_nofinal;
      for (ForwardLink *link = tok->links; link != nullptr;) {
        Token *next_tok = link->next_tok;
        BaseFloat link_extra_cost =
            next_tok->extra_cost +
            ((tok->tot_cost + link->acoustic_cost + link->graph_cost) -
             next_tok->tot_cost);
        if (link_extra_cost > config_.lattice_beam) {
          ForwardLink *next_link = link->next;
          if (prev_link != nullptr)
            prev_link->next = next_link;
          else
            tok->links = next_link;
          link_pool_.Free(link);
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
      // The starting value has not been through the link test above, so it is held against the
      // beam here; infinity marks the token for removal.
      if (tok_extra_cost > config_.lattice_beam) tok_extra_cost = kInf;
      if (!ApproxEqual(tok->extra_cost, tok_extra_cost, delta)) changed = true;
      tok->extra_cost = tok_extra_cost;
    }
  }
  // Tokens marked for removal are left out, since PruneTokensForFrame is about to free them and
  // the map would keep dangling keys. A survivor can still have an infinite final cost, when it is
  // kept only for an epsilon path to a final token; it gets no entry either.
  for (Token *tok = active_toks_[frame].toks; tok != nullptr; tok = tok->next) {
    if (tok->extra_cost == kInf) continue;
    if (final_active_) {
      BaseFloat final_cost = tok_to_final_cost[tok];
      if (final_cost != kInf) final_costs_[tok] = final_cost;
    } else {
      final_costs_[tok] = 0;
    }
  }
}

// Frees the tokens whose extra cost is infinite. The links of this frame and of the one before
// must have been pruned first: a link to such a token has infinite extra cost itself and is
// dropped there, so nothing points to the token any more.
void LatticeBiglmFasterDecoder::PruneTokensForFrame(int32 frame) {
  Token *&toks = active_toks_[frame].toks;
  if (toks == nullptr) KALDI_WARN << "No tokens alive [doing pruning]\n";
  Token *prev_tok = nullptr;
  for (Token *tok = toks, *next_tok; tok != nullptr; tok = next_tok) {
    next_tok = tok->next;
    if (tok->extra_cost == kInf) {
      if (prev_tok != nullptr)
        prev_tok->next = tok->next;
      else
        toks = tok->next;
      DeleteForwardLinks(tok);
      token_pool_.Free(tok);
      num_toks_--;
    } else {
      prev_tok = tok;
    }
  }
}

// Goes backwards because a frame's extra costs depend on those of the next. The flags limit the
// work: a frame's links are looked at again only if the extra costs after it changed noticeably,
// and its tokens only if links were dropped.
void LatticeBiglmFasterDecoder::PruneActiveTokens(int32 cur_frame,
                                                  BaseFloat delta) {
  for (int32 frame = cur_frame - 1; frame >= 0; frame--) {
    if (active_toks_[frame].must_prune_forward_links) {
      bool extra_costs_changed = false, links_pruned = false;
      PruneForwardLinks(frame, &extra_costs_changed, &links_pruned, delta);
      if (extra_costs_changed && frame > 0)
        active_toks_[frame - 1].must_prune_forward_links = true;
      if (links_pruned) active_toks_[frame].must_prune_tokens = true;
      active_toks_[frame].must_prune_forward_links = false;
    }
    // The tokens of cur_frame are left alone, as toks_ still points to them and their extra costs
    // have not been computed. With cur_frame 50, the first round prunes the links of 49 and no
    // tokens; the next prunes the links of 48 and then the tokens of 49.
    if (frame + 1 < cur_frame && active_toks_[frame + 1].must_prune_tokens) {
      PruneTokensForFrame(frame + 1);
      active_toks_[frame + 1].must_prune_tokens = false;
    }
  }
}

// Visits every frame regardless of the flags. For cur_frame 2 the order is links of 2, links of 1,
// tokens of 2, links of 0, tokens of 1 and, after the loop, tokens of 0. Last-frame tokens can be
// freed here because the first call has emptied toks_.
void LatticeBiglmFasterDecoder::PruneActiveTokensFinal(int32 cur_frame) {
  PruneForwardLinksFinal(cur_frame);
  for (int32 frame = cur_frame - 1; frame >= 0; frame--) {
    bool b1, b2;
    PruneForwardLinks(frame, &b1, &b2, 0.0);
    PruneTokensForFrame(frame + 1);
  }
  PruneTokensForFrame(0);
}

// Returns the highest cost a token may have and still be expanded, and the beam to use for the
// next frame. An empty list gives an infinite cutoff and leaves *best_elem untouched.
BaseFloat LatticeBiglmFasterDecoder::GetCutoff(Elem *list_head,
                                               size_t *tok_count,
                                               BaseFloat *adaptive_beam,
                                               Elem **best_elem) {
  BaseFloat best_weight = kInf;
  size_t count = 0;
  if (config_.max_active == std::numeric_limits<int32>::max()) {
    for (Elem *e = list_head; e != nullptr; e = e->tail, count++) {
      BaseFloat w = e->val->tot_cost;
      if (w < best_weight) {
        best_weight = w;
        if (best_elem) *best_elem = e;
      }
    }
    if (tok_count != nullptr) *tok_count = count;
    if (adaptive_beam != nullptr) *adaptive_beam = config_.beam;
    return best_weight + config_.beam;
  }
  tmp_array_.clear();
  for (Elem *e = list_head; e != nullptr; e = e->tail, count++) {
    BaseFloat w = e->val->tot_cost;
    tmp_array_.push_back(w);
    if (w < best_weight) {
      best_weight = w;
      if (best_elem) *best_elem = e;
    }
  }
  if (tok_count != nullptr) *tok_count = count;
  size_t max_active = static_cast<size_t>(config_.max_active);
  if (tmp_array_.size() <= max_active) {
    if (adaptive_beam) *adaptive_beam = config_.beam;
    return best_weight + config_.beam;
  }
  // Partial sorting is enough to find the cost at index max_active. For costs 5, 6, 7 and 9,
  // max_active 2 and beam 10, the cutoff is min(15, 7) = 7, and with a beam_delta of 0.5 the
  // adaptive beam becomes min(10, 7 - 5 + 0.5) = 2.5.
  std::nth_element(tmp_array_.begin(), tmp_array_.begin() + max_active,
                   tmp_array_.end());
  BaseFloat ans = std::min(best_weight + config_.beam, tmp_array_[max_active]);
  if (adaptive_beam)
    *adaptive_beam =
        std::min(config_.beam, ans - best_weight + config_.beam_delta);
  return ans;
}

template <typename F>
void LatticeBiglmFasterDecoder::ProcessEmitting(const F &fst,
                                                DecodableInterface *decodable,
                                                int32 frame) {
  // Clearing detaches the previous frame's elements but does not free them, so toks_ can take the
  // new frame's pairs while the old list is being walked.
  Elem *last_toks = toks_.Clear();
  Elem *best_elem = nullptr;
  BaseFloat adaptive_beam;
  size_t tok_cnt;
  BaseFloat cur_cutoff =
      GetCutoff(last_toks, &tok_cnt, &adaptive_beam, &best_elem);
  PossiblyResizeHash(tok_cnt);
  BaseFloat next_cutoff = kInf;
  // The previous frame's elements are freed whatever happens below.
  struct Release {
    LatticeBiglmFasterDecoder *d;
    Elem *pending;
    ~Release() { d->DeleteElems(pending); }
  } release{this, last_toks};
  // Expanding the best token first, without creating anything, gives a tight cutoff from the
  // start. With cost 5, an arc of graph cost 2 and acoustic cost 1, and a beam of 10, it is 18 at
  // most.
  if (best_elem) {
    StateId state = PairToState(best_elem->key),
            lm_state = PairToLmState(best_elem->key);
    Token *tok = best_elem->val;
    for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      if (arc.ilabel != 0) {
        biglm::PropagateLm(lm_diff_fst_, lm_state, &arc, &warned_noarc_);
        arc.weight = fst::Times(arc.weight, Weight(-decodable->LogLikelihood(
                                                frame - 1, arc.ilabel)));
        BaseFloat new_weight = arc.weight.Value() + tok->tot_cost;
        if (new_weight + adaptive_beam < next_cutoff)
          next_cutoff = new_weight + adaptive_beam;
      }
    }
  }
  for (Elem *e = last_toks, *e_tail; e != nullptr; e = e_tail) {
    StateId state = PairToState(e->key), lm_state = PairToLmState(e->key);
    Token *tok = e->val;
    // A token above the cutoff is not expanded and gets no links, so the next pruning of its frame
    // marks it for removal.
    if (tok->tot_cost <= cur_cutoff) {
      for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
        if (aiter.Value().ilabel == 0) continue;
        // PropagateLm is given a pointer to the arc, so it works on a copy; the weight is read
        // only afterwards.
        Arc arc = aiter.Value();
        StateId next_lm_state =
            biglm::PropagateLm(lm_diff_fst_, lm_state, &arc, &warned_noarc_);
        BaseFloat ac_cost = -decodable->LogLikelihood(frame - 1, arc.ilabel),
                  graph_cost = arc.weight.Value(),
                  tot_cost = tok->tot_cost + ac_cost + graph_cost;
        if (tot_cost >= next_cutoff) continue;
        // The cutoff tightens as better tokens turn up, so some tokens created early may lie above
        // its final value.
        if (tot_cost + adaptive_beam < next_cutoff)
          next_cutoff = tot_cost + adaptive_beam;
        Elem *e_next =
            FindOrAddToken(ConstructPair(arc.nextstate, next_lm_state), frame,
                           tot_cost, nullptr);
        // The link is added even if the destination already had a lower cost; these losing
        // alternatives are what the lattice is made of. Graph and acoustic cost are kept apart
        // because the lattice weights need both.
        tok->links = new (link_pool_.Allocate())
            ForwardLink(e_next->val, arc.ilabel, arc.olabel, graph_cost,
                        ac_cost, tok->links);
      }
    }
    e_tail = e->tail;
    // Moves on before the element is freed, so that release never deletes it a second time. If
    // scoring raises an exception, pending still covers the current element and the rest.
    release.pending = e_tail;
    toks_.Delete(e);
  }
}

// Follows input-epsilon arcs within the frame until no token gets cheaper. The cutoff is fixed
// beforehand from the best cost after the emitting step.
template <typename F>
void LatticeBiglmFasterDecoder::ProcessNonemitting(const F &fst, int32 frame) {
  queue_.clear();
  BaseFloat best_cost = kInf;
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail) {
    queue_.push_back(e);
    best_cost = std::min(best_cost, e->val->tot_cost);
  }
  if (queue_.empty() && !warned_) {
    KALDI_WARN << "Error in ProcessNonemitting: no surviving tokens: frame is "
               << frame;
    warned_ = true;
  }
  BaseFloat cutoff = best_cost + config_.beam;
  while (!queue_.empty()) {
    const Elem *e = queue_.back();
    queue_.pop_back();
    Token *tok = e->val;
    BaseFloat cur_cost = tok->tot_cost;
    if (cur_cost >= cutoff) continue;
    StateId state = PairToState(e->key), lm_state = PairToLmState(e->key);
    // The tokens of this frame have only epsilon links so far, as emitting ones are added by the
    // next ProcessEmitting; clearing them all therefore loses nothing else and avoids duplicates.
    DeleteForwardLinks(tok);  // made again on a revisit
    for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
      if (aiter.Value().ilabel != 0) continue;
      Arc arc = aiter.Value();
      StateId next_lm_state =
          biglm::PropagateLm(lm_diff_fst_, lm_state, &arc, &warned_noarc_);
      BaseFloat graph_cost = arc.weight.Value(),
                tot_cost = cur_cost + graph_cost;
      if (tot_cost < cutoff) {
        bool changed;
        Elem *e_new =
            FindOrAddToken(ConstructPair(arc.nextstate, next_lm_state), frame,
                           tot_cost, &changed);
        tok->links = new (link_pool_.Allocate())
            ForwardLink(e_new->val, 0, arc.olabel, graph_cost, 0, tok->links);
        // Only a new or cheaper token is queued, so paths that bring no improvement add a link but
        // no further work.
        if (changed) queue_.push_back(e_new);
      }
    }
  }
}

// Takes a list detached by Clear and gives its elements back to toks_; the tokens they point to
// stay alive in active_toks_.
void LatticeBiglmFasterDecoder::DeleteElems(Elem *list) {
  for (Elem *e = list, *e_tail; e != nullptr; e = e_tail) {
    e_tail = e->tail;
    toks_.Delete(e);
  }
}

void LatticeBiglmFasterDecoder::ClearActiveTokens() {
  for (size_t i = 0; i < active_toks_.size(); i++) {
    for (Token *tok = active_toks_[i].toks; tok != nullptr;) {
      DeleteForwardLinks(tok);
      // The successor has to be read before the token goes back to the pool. Links are freed
      // without being followed, so it does not matter that their destinations may already be gone.
      Token *next_tok = tok->next;
      token_pool_.Free(tok);
      num_toks_--;
      tok = next_tok;
    }
  }
  active_toks_.clear();
  num_toks_ = 0;
}

}  // namespace kaldi
