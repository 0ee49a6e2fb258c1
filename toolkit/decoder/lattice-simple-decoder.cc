/*
 * Runs a beam search over a decoding graph frame by frame and keeps competing paths, not just the
 * best one, for a lattice. active_toks_ owns the tokens in one linked list per frame boundary, and
 * each token owns the links to its successors; cur_toks_ and prev_toks_ merely index the newest
 * tokens by graph state. Decode repeats a cycle of periodic backward pruning, emitting arcs, beam
 * pruning and epsilon arcs. FinalizeDecoding then brings the final costs into the pruning and can
 * run once per InitDecoding. The lattice getters turn surviving tokens into states and links into
 * arcs.
 */
#include "decoder/lattice-simple-decoder.h"

#include <fst/arcsort.h>
#include <fst/connect.h>
#include <fst/invert.h>
#include <fst/shortest-path.h>
#include <fst/topsort.h>

#include <algorithm>
#include <cmath>

#include "lat/determinize-lattice-pruned.h"

namespace kaldi {

namespace {
// As an extra_cost this marks a token with no continuation left inside lattice_beam;
// PruneTokensForFrame frees exactly the tokens that carry it.
const BaseFloat kInfinity = std::numeric_limits<BaseFloat>::infinity();
}  // namespace

LatticeSimpleDecoder::LatticeSimpleDecoder(
    const fst::Fst<fst::StdArc> &fst, const LatticeSimpleDecoderConfig &config)
    : fst_(fst),
      config_(config),
      num_toks_(0),
      warned_(false),
      decoding_finalized_(false),
      final_relative_cost_(kInfinity),
      final_best_cost_(kInfinity) {
  // Negating the whole condition also refuses a NaN beam, for which the comparisons are false. A
  // prune_interval of zero would be a division by zero in Decode's modulo.
  if (!(config.beam > 0.0 && config.lattice_beam > 0.0 &&
        config.prune_interval > 0))
    KALDI_ERR << "Invalid LatticeSimpleDecoderConfig: requires beam > 0, "
              << "lattice_beam > 0 and prune_interval > 0 (beam " << config.beam
              << ", lattice_beam " << config.lattice_beam << ", prune_interval "
              << config.prune_interval << ")";
}

// Can be called again for each utterance. The index maps are emptied along with the tokens they
// point to, which ClearActiveTokens frees. List 0 holds the tokens that exist before any frame is
// consumed, so list f + 1 belongs to the end of frame f; the closing epsilon pass completes list 0
// for the first ProcessEmitting.
void LatticeSimpleDecoder::InitDecoding() {
  StateId start_state = fst_.Start();
  if (start_state == fst::kNoStateId)
    KALDI_ERR << "InitDecoding: the decoding graph has no start state";
  cur_toks_.clear();
  prev_toks_.clear();
  ClearActiveTokens();
  warned_ = false;
  decoding_finalized_ = false;
  final_costs_.clear();
  num_toks_ = 0;
  active_toks_.resize(1);
  Token *start_tok = new Token(0.0, 0.0, nullptr, nullptr);
  active_toks_[0].toks = start_tok;
  cur_toks_[start_state] = start_tok;
  num_toks_++;
  ProcessNonemitting();
}

bool LatticeSimpleDecoder::Decode(DecodableInterface *decodable) {
  if (decodable == nullptr) KALDI_ERR << "Decode: null decodable";
  InitDecoding();
  while (!decodable->IsLastFrame(NumFramesDecoded() - 1)) {
    // With an interval of 25 this prunes after 25, 50, 75 frames and so on; at 0 there is no
    // finished frame, so the call does nothing. It comes before ProcessEmitting so that the newest
    // list is still the one without emitting links.
    if (NumFramesDecoded() % config_.prune_interval == 0)
      PruneActiveTokens(config_.lattice_beam * config_.prune_scale);
    ProcessEmitting(decodable);
    // Before ProcessNonemitting, so that no link points at a dropped token.
    PruneCurrentTokens(config_.beam, &cur_toks_);
    ProcessNonemitting();
  }
  FinalizeDecoding();
  // An entry exists only for a last-frame token whose graph state is final, so tokens that merely
  // survive to the end do not make this true.
  return !final_costs_.empty();
}

bool LatticeSimpleDecoder::GetBestPath(Lattice *ofst,
                                       bool use_final_probs) const {
  Lattice raw;
  // The result can be ignored: a lattice abandoned half-way has no final states, so the shortest
  // path comes out empty and false is returned.
  GetRawLattice(&raw, use_final_probs);
  fst::ShortestPath(raw, ofst);
  return ofst->NumStates() > 0;
}

bool LatticeSimpleDecoder::GetLattice(CompactLattice *clat,
                                      bool use_final_probs) const {
  Lattice raw;
  GetRawLattice(&raw, use_final_probs);
  fst::Invert(&raw);  // words on the input side
  // Sorting makes the determinisation's backward pass cheaper; it fails only
  // on a cycle, which the determinisation then refuses.
  if (!fst::TopSort(&raw))
    KALDI_WARN << "Topological sorting of state-level lattice failed (empty "
                  "words in the lexicon or epsilon cycles in the grammar?)";
  fst::ArcSort(&raw, fst::ILabelCompare<LatticeArc>());
  fst::DeterminizeLatticePrunedOptions opts;
  opts.max_mem = config_.det_opts.max_mem;
  fst::DeterminizeLatticePruned(raw, config_.lattice_beam, clat, opts);
  raw.DeleteStates();
  // Removes states that lie on no complete path, so that a lattice without any successful path
  // ends up with zero states and the test below reports it.
  fst::Connect(clat);
  return clat->NumStates() != 0;
}

// Works in two passes, since a link may lead to the next frame or to any position in its own
// frame's list: first every token gets a state, then arcs and final weights are added. Before
// finalisation it can be called mid-utterance, with or without final costs.
bool LatticeSimpleDecoder::GetRawLattice(Lattice *ofst,
                                         bool use_final_probs) const {
  typedef LatticeArc::StateId LatState;
  if (decoding_finalized_ && !use_final_probs)
    KALDI_ERR << "You cannot call FinalizeDecoding() and then call "
              << "GetRawLattice() with use_final_probs == false";
  std::unordered_map<Token *, BaseFloat> final_costs_local;
  // Finalising empties cur_toks_, which ComputeFinalCosts reads, so from then on the costs saved
  // in final_costs_ are the only source.
  const std::unordered_map<Token *, BaseFloat> &final_costs =
      decoding_finalized_ ? final_costs_ : final_costs_local;
  if (!decoding_finalized_ && use_final_probs)
    ComputeFinalCosts(&final_costs_local, nullptr, nullptr);
  ofst->DeleteStates();
  int32 num_frames = NumFramesDecoded();
  if (num_frames <= 0)
    KALDI_ERR << "GetRawLattice: no frames have been decoded";
  std::unordered_map<Token *, LatState> tok_map(num_toks_ / 2 + 3);
  for (int32 f = 0; f <= num_frames; f++) {
    if (active_toks_[f].toks == nullptr) {
      KALDI_WARN << "GetRawLattice: no tokens active on frame " << f
                 << ": not producing lattice.\n";
      return false;
    }
    for (Token *tok = active_toks_[f].toks; tok != nullptr; tok = tok->next)
      tok_map[tok] = ofst->AddState();
    // The start token was added first, so it is last in frame 0's list.
    if (f == 0 && ofst->NumStates() > 0) ofst->SetStart(ofst->NumStates() - 1);
  }
  LatState cur_state = 0;  // the states were numbered in this same order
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
        // If no last-frame token is in a final state, the other branch makes them all final at no
        // cost, so that an utterance cut short still gives a lattice.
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
  return cur_state != 0;
}

// Keeps one token per graph state and frame, holding the best cost found so far. *changed becomes
// true for a new or improved token, which tells ProcessNonemitting to expand that state again;
// ProcessEmitting passes null as it has no use for it.
inline LatticeSimpleDecoder::Token *LatticeSimpleDecoder::FindOrAddToken(
    StateId state, int32 frame, BaseFloat tot_cost, bool /*emitting*/,
    bool *changed) {
  Token *&toks = active_toks_[frame].toks;
  auto find_iter = cur_toks_.find(state);
  if (find_iter == cur_toks_.end()) {
    // The extra_cost starts at zero because any token on the newest frame may still turn out to be
    // on the best path. Inserting at the head keeps the start token at the tail, as GetRawLattice
    // requires.
    Token *new_tok = new Token(tot_cost, 0.0, nullptr, toks);
    toks = new_tok;
    num_toks_++;
    cur_toks_[state] = new_tok;
    if (changed) *changed = true;
    return new_tok;
  }
  Token *tok = find_iter->second;
  // The cost is lowered in place, so links that already point to this token stay valid.
  if (tok->tot_cost > tot_cost) {
    tok->tot_cost = tot_cost;
    if (changed) *changed = true;
  } else if (changed) {
    *changed = false;
  }
  return tok;
}

// Recomputes each token's extra_cost, the amount by which the best path through it is worse than
// the best path overall, from its successors, and deletes links beyond lattice_beam. The extra
// costs of frame + 1 must be up to date first, so callers go backwards in time.
void LatticeSimpleDecoder::PruneForwardLinks(int32 frame,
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
  // Epsilon links join tokens of the same frame and the list is not in topological order, so
  // passes repeat until no extra_cost moves by more than delta.
  while (changed) {
    changed = false;
    for (Token *tok = active_toks_[frame].toks; tok != nullptr;
         tok = tok->next) {
      ForwardLink *link, *prev_link = nullptr;
      BaseFloat tok_extra_cost = kInfinity;
      for (link = tok->links; link != nullptr;) {
        Token *next_tok = link->next_tok;
        // The successor's own extra cost plus what is lost by entering it through this link. With
        // costs 10 here, 3 acoustic, 1 graph, and a successor at 12 with extra 0.5, this gives 0.5
        // + (14 - 12) = 2.5: kept with a lattice_beam of 10, deleted with one of 2.
        BaseFloat link_extra_cost =
            next_tok->extra_cost +
            ((tok->tot_cost + link->acoustic_cost + link->graph_cost) -
             next_tok->tot_cost);
        if (link_extra_cost != link_extra_cost)
          KALDI_ERR << "PruneForwardLinks: NaN cost (the decodable returned "
                       "a NaN or infinite log-likelihood?)";
        if (link_extra_cost > config_.lattice_beam) {
          ForwardLink *next_link = link->next;
          if (prev_link != nullptr)
            prev_link->next = next_link;
          else
            tok->links = next_link;
          delete link;
          link = next_link;
          *links_pruned = true;
        } else {
          // A successor's cost is the minimum over its incoming paths, so a negative value comes
          // from rounding; only larger ones are reported.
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
      // If both values are infinite their difference is NaN, which compares false, so a dead token
      // does not keep the loop running.
      if (std::fabs(tok_extra_cost - tok->extra_cost) > delta) changed = true;
      tok->extra_cost = tok_extra_cost;
    }
    if (changed) *extra_costs_changed = true;
  }
}

// Reads only the tokens in cur_toks_; any of the outputs may be null. The relative cost is how
// much worse the best path ending in a final state is than the best path overall: 0 if they agree,
// infinite if no final state was reached.
void LatticeSimpleDecoder::ComputeFinalCosts(
    std::unordered_map<Token *, BaseFloat> *final_costs,
    BaseFloat *final_relative_cost, BaseFloat *final_best_cost) const {
  if (decoding_finalized_)
    KALDI_ERR << "ComputeFinalCosts called after FinalizeDecoding";
  if (final_costs != nullptr) final_costs->clear();
  BaseFloat best_cost = kInfinity, best_cost_with_final = kInfinity;
  for (const auto &entry : cur_toks_) {
    BaseFloat final_cost = fst_.Final(entry.first).Value();
    BaseFloat cost = entry.second->tot_cost,
              cost_with_final = cost + final_cost;
    best_cost = std::min(cost, best_cost);
    best_cost_with_final = std::min(cost_with_final, best_cost_with_final);
    if (final_costs != nullptr && final_cost != kInfinity)
      (*final_costs)[entry.second] = final_cost;
  }
  if (final_relative_cost != nullptr) {
    // Without any token the subtraction would be infinity minus infinity, a NaN.
    if (best_cost == kInfinity && best_cost_with_final == kInfinity)
      *final_relative_cost = kInfinity;
    else
      *final_relative_cost = best_cost_with_final - best_cost;
  }
  if (final_best_cost != nullptr)
    *final_best_cost =
        best_cost_with_final != kInfinity ? best_cost_with_final : best_cost;
}

// The last-frame counterpart of PruneForwardLinks: a token here may end the path as well as
// continue over epsilon links, so its extra_cost takes the better of the two. The final costs must
// be computed before decoding_finalized_ is set, as ComputeFinalCosts raises afterwards.
void LatticeSimpleDecoder::PruneForwardLinksFinal() {
  int32 frame_plus_one = static_cast<int32>(active_toks_.size()) - 1;
  if (active_toks_[frame_plus_one].toks == nullptr)
    KALDI_WARN << "No tokens alive at end of file\n";
  ComputeFinalCosts(&final_costs_, &final_relative_cost_, &final_best_cost_);
  decoding_finalized_ = true;
  cur_toks_.clear();  // some of its tokens are about to be freed
  const BaseFloat delta = 1.0e-05;
  bool changed = true;
  while (changed) {
    changed = false;
    for (Token *tok = active_toks_[frame_plus_one].toks; tok != nullptr;
         tok = tok->next) {
      ForwardLink *link, *prev_link = nullptr;
      BaseFloat final_cost;
      if (final_costs_.empty()) {
        final_cost = 0.0;
      } else {
        auto iter = final_costs_.find(tok);
        final_cost = iter != final_costs_.end() ? iter->second : kInfinity;
      }
      // The loss from ending here: a token at 50 with final cost 2, against a best of 49, starts
      // at 3. Surviving epsilon links can only lower this.
      BaseFloat tok_extra_cost = tok->tot_cost + final_cost - final_best_cost_;
      for (link = tok->links; link != nullptr;) {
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
          delete link;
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
      // Unlike in PruneForwardLinks, the starting value may be finite yet beyond the beam;
      // infinity is what gets the token freed.
      if (tok_extra_cost > config_.lattice_beam) tok_extra_cost = kInfinity;
      if (!ApproxEqual(tok->extra_cost, tok_extra_cost, delta)) changed = true;
      tok->extra_cost = tok_extra_cost;
    }
  }
}

BaseFloat LatticeSimpleDecoder::FinalRelativeCost() const {
  if (!decoding_finalized_) {
    BaseFloat relative_cost;
    ComputeFinalCosts(nullptr, &relative_cost, nullptr);
    return relative_cost;
  }
  return final_relative_cost_;
}

// Must follow the link pruning of both this frame and the one before. The first leaves a token of
// infinite extra_cost without links of its own, the second removes the links into it, so deleting
// it leaves nothing dangling.
void LatticeSimpleDecoder::PruneTokensForFrame(int32 frame) {
  Token *&toks = active_toks_[frame].toks;
  if (toks == nullptr) KALDI_WARN << "No tokens alive [doing pruning]";
  Token *tok, *next_tok, *prev_tok = nullptr;
  for (tok = toks; tok != nullptr; tok = next_tok) {
    next_tok = tok->next;
    if (tok->extra_cost == kInfinity) {
      if (prev_tok != nullptr)
        prev_tok->next = tok->next;
      else
        toks = tok->next;
      delete tok;
      num_toks_--;
    } else {
      prev_tok = tok;
    }
  }
}

// Sweeps backwards, revisiting a frame only if flagged. Changed extra costs flag the previous
// frame, whose links depend on them, and deleted links flag the frame's own tokens. A larger delta
// stops the propagation earlier, trading exactness for time.
void LatticeSimpleDecoder::PruneActiveTokens(BaseFloat delta) {
  int32 cur_frame_plus_one = NumFramesDecoded();
  for (int32 f = cur_frame_plus_one - 1; f >= 0; f--) {
    if (active_toks_[f].must_prune_forward_links) {
      bool extra_costs_changed = false, links_pruned = false;
      PruneForwardLinks(f, &extra_costs_changed, &links_pruned, delta);
      if (extra_costs_changed && f > 0)
        active_toks_[f - 1].must_prune_forward_links = true;
      if (links_pruned) active_toks_[f].must_prune_tokens = true;
      active_toks_[f].must_prune_forward_links = false;
    }
    // Frees tokens one frame behind the links, once frame f no longer points to them. The newest
    // frame is exempt because cur_toks_ still refers to its tokens.
    if (f + 1 < cur_frame_plus_one && active_toks_[f + 1].must_prune_tokens) {
      PruneTokensForFrame(f + 1);
      active_toks_[f + 1].must_prune_tokens = false;
    }
  }
}

void LatticeSimpleDecoder::FinalizeDecoding() {
  if (active_toks_.empty())
    KALDI_ERR << "FinalizeDecoding: you must call InitDecoding() first";
  if (decoding_finalized_)
    KALDI_ERR << "FinalizeDecoding: the decoding was finalized already";
  int32 final_frame_plus_one = NumFramesDecoded();
  PruneForwardLinksFinal();
  for (int32 f = final_frame_plus_one - 1; f >= 0; f--) {
    bool b1, b2;
    // A delta of zero makes the extra costs exact, and the flags are ignored since every frame is
    // visited anyway.
    PruneForwardLinks(f, &b1, &b2, 0.0);
    PruneTokensForFrame(f + 1);
  }
  PruneTokensForFrame(0);
}

// Moves the search over one frame: tokens in the last list are extended along arcs with an input
// label into a new list. Clearing prev_toks_ frees no tokens, as the lists own them.
void LatticeSimpleDecoder::ProcessEmitting(DecodableInterface *decodable) {
  int32 frame = static_cast<int32>(active_toks_.size()) - 1;
  active_toks_.resize(active_toks_.size() + 1);
  prev_toks_.clear();
  cur_toks_.swap(prev_toks_);
  BaseFloat cutoff = kInfinity;
  for (auto iter = prev_toks_.begin(); iter != prev_toks_.end(); ++iter) {
    StateId state = iter->first;
    Token *tok = iter->second;
    for (fst::ArcIterator<fst::Fst<Arc> > aiter(fst_, state); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel == 0) continue;
      BaseFloat ac_cost = -decodable->LogLikelihood(frame, arc.ilabel),
                graph_cost = arc.weight.Value(),
                tot_cost = tok->tot_cost + ac_cost + graph_cost;
      // The cutoff tightens as better arcs appear. With a beam of 16, a first cost of 20 sets it
      // to 36, and a later 10 lowers it to 26; tokens already made between the two remain until
      // PruneCurrentTokens drops them from cur_toks_.
      if (tot_cost >= cutoff) continue;
      if (tot_cost + config_.beam < cutoff) cutoff = tot_cost + config_.beam;
      Token *next_tok =
          FindOrAddToken(arc.nextstate, frame + 1, tot_cost, true, nullptr);
      // The link is added even when the target already had a better cost, since the lattice needs
      // the alternatives.
      tok->links = new ForwardLink(next_tok, arc.ilabel, arc.olabel, graph_cost,
                                   ac_cost, tok->links);
    }
  }
}

// Extends the newest tokens along epsilon arcs within the same frame. After InitDecoding there is
// one list, so frame is -1 and new tokens go into list 0.
void LatticeSimpleDecoder::ProcessNonemitting() {
  int32 frame = static_cast<int32>(active_toks_.size()) - 2;
  std::vector<StateId> queue;
  BaseFloat best_cost = kInfinity;
  for (const auto &entry : cur_toks_) {
    if (fst_.NumInputEpsilons(entry.first) != 0) queue.push_back(entry.first);
    best_cost = std::min(best_cost, entry.second->tot_cost);
  }
  BaseFloat cutoff = best_cost + config_.beam;
  while (!queue.empty()) {
    StateId state = queue.back();
    queue.pop_back();
    Token *tok = cur_toks_[state];
    // A state is queued again when its cost improves, and its old links would then be duplicated.
    // Nothing else is lost: emitting links are added only by the next ProcessEmitting.
    tok->DeleteForwardLinks();  // made again below
    for (fst::ArcIterator<fst::Fst<Arc> > aiter(fst_, state); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel != 0) continue;
      BaseFloat graph_cost = arc.weight.Value(),
                tot_cost = tok->tot_cost + graph_cost;
      if (tot_cost < cutoff) {
        bool changed;
        Token *new_tok =
            FindOrAddToken(arc.nextstate, frame + 1, tot_cost, false, &changed);
        tok->links =
            new ForwardLink(new_tok, 0, arc.olabel, graph_cost, 0, tok->links);
        // An improved cost must be passed on through the target's own epsilon arcs; targets
        // without any need no visit.
        if (changed && fst_.NumInputEpsilons(arc.nextstate) != 0)
          queue.push_back(arc.nextstate);
      }
    }
  }
}

void LatticeSimpleDecoder::ClearActiveTokens() {
  for (size_t i = 0; i < active_toks_.size(); i++) {
    for (Token *tok = active_toks_[i].toks; tok != nullptr;) {
      tok->DeleteForwardLinks();
      Token *next_tok = tok->next;
      delete tok;
      num_toks_--;
      tok = next_tok;
    }
  }
  active_toks_.clear();
  num_toks_ = 0;
}

// Drops tokens outside the beam from the index only, so that they are not extended. They stay in
// active_toks_ without links, get an infinite extra_cost from later pruning and are freed there.
void LatticeSimpleDecoder::PruneCurrentTokens(
    BaseFloat beam, std::unordered_map<StateId, Token *> *toks) {
  if (toks->empty()) return;
  BaseFloat best_cost = 1.0e+10;
  for (const auto &entry : *toks)
    best_cost = std::min(best_cost, entry.second->tot_cost);
  std::vector<StateId> retained;
  BaseFloat cutoff = best_cost + beam;
  for (const auto &entry : *toks)
    if (entry.second->tot_cost < cutoff) retained.push_back(entry.first);
  std::unordered_map<StateId, Token *> tmp;
  for (StateId s : retained) tmp[s] = (*toks)[s];
  tmp.swap(*toks);
}

}  // namespace kaldi
