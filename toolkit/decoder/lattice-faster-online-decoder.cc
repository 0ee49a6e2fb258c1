/*
 * Finds the best path of the decoder by following token back-pointers, without searching a
 * lattice, and can also build a raw lattice limited to a beam. BestPathEnd picks the cheapest
 * token of the last frame, TraceBackBestPath steps back one link per call until the iterator's
 * token is null, and GetBestPath joins those steps into a linear lattice. All of them read token
 * lists, links and cost offsets kept by the base class, so an iterator holds only until tokens
 * change. Token handles, tied to the decoder's generation, tell callers whether a token pointer is
 * still current.
 */
#include "decoder/lattice-faster-online-decoder.h"

#include <fst/randequivalent.h>
#include <fst/shortest-path.h>

#include <cstdlib>
#include <limits>
#include <queue>
#include <utility>

#include "decoder/lattice-incremental-decoder.h"

namespace kaldi {

template <typename FST, typename Base>
bool LatticeFasterOnlineDecoderTpl<FST, Base>::TestGetBestPath(
    bool use_final_probs) const {
  Lattice lat1;
  {
    Lattice raw_lat;
    this->GetRawLattice(&raw_lat, use_final_probs);
    fst::ShortestPath(raw_lat, &lat1);
  }
  Lattice lat2;
  GetBestPath(&lat2, use_final_probs);
  // Each lattice holds at most one path, so a single random path is enough to compare them. The
  // delta leaves room for rounding, since the two ways add up the costs in different orders.
  const BaseFloat delta = 0.1;
  const int32 num_paths = 1;
  if (!fst::RandEquivalent(lat1, lat2, num_paths, delta, std::rand())) {
    KALDI_WARN << "Best-path test failed";
    return false;
  }
  return true;
}

template <typename FST, typename Base>
bool LatticeFasterOnlineDecoderTpl<FST, Base>::GetBestPath(
    Lattice *olat, bool use_final_probs) const {
  olat->DeleteStates();
  BaseFloat final_graph_cost;
  BestPathIterator iter = BestPathEnd(use_final_probs, &final_graph_cost);
  // No token was chosen, so olat stays without states.
  if (iter.Done()) return false;
  // Built from the end backwards.
  StateId state = olat->AddState();
  // The final cost belongs to no link, so the traceback would miss it; it goes on the last state
  // as pure graph cost.
  olat->SetFinal(state, LatticeWeight(final_graph_cost, 0.0));
  // Each pass puts a new state in front of the previous one. For a path of links a, b the states
  // are 0 (final), 1 with b to 0, 2 with a to 1, and 3 with the start token's epsilon arc to 2, so
  // 3 becomes the start.
  while (!iter.Done()) {
    LatticeArc arc;
    iter = TraceBackBestPath(iter, &arc);
    arc.nextstate = state;
    StateId new_state = olat->AddState();
    olat->AddArc(new_state, arc);
    state = new_state;
  }
  olat->SetStart(state);
  return true;
}

template <typename FST, typename Base>
typename LatticeFasterOnlineDecoderTpl<FST, Base>::BestPathIterator
LatticeFasterOnlineDecoderTpl<FST, Base>::BestPathEnd(
    bool use_final_probs, BaseFloat *final_cost_out) const {
  if (this->decoding_finalized_ && !use_final_probs)
    KALDI_ERR << "You cannot call FinalizeDecoding() and then call "
              << "BestPathEnd() with use_final_probs == false";
  if (this->NumFramesDecoded() <= 0)
    KALDI_ERR << "You cannot call BestPathEnd if no frames were decoded.";
  std::unordered_map<Token *, BaseFloat> final_costs_local;
  // The local map must outlive this reference. It stays empty when final costs are not wanted,
  // which the loop below reads as "no token is final".
  const std::unordered_map<Token *, BaseFloat> &final_costs =
      this->decoding_finalized_ ? this->final_costs_ : final_costs_local;
  if (!this->decoding_finalized_ && use_final_probs)
    this->ComputeFinalCosts(&final_costs_local, nullptr, nullptr);
  const BaseFloat infinity = std::numeric_limits<BaseFloat>::infinity();
  BaseFloat best_cost = infinity, best_final_cost = 0;
  Token *best_tok = nullptr;
  for (Token *tok = this->active_toks_.back().toks; tok != nullptr;
       tok = tok->next) {
    BaseFloat cost = tok->tot_cost, final_cost = 0.0;
    // With final costs present, a token missing from the map gets infinite cost and cannot win:
    // against a non-final token at 10, a token at 12 with final cost 1 wins with 13. With an empty
    // map all tokens compete on tot_cost alone, and 10 wins.
    if (use_final_probs && !final_costs.empty()) {
      auto iter = final_costs.find(tok);
      if (iter != final_costs.end()) {
        final_cost = iter->second;
        cost += final_cost;
      } else {
        cost = infinity;
      }
    }
    if (cost < best_cost) {
      best_cost = cost;
      best_tok = tok;
      best_final_cost = final_cost;
    }
  }
  if (best_tok == nullptr) KALDI_WARN << "No final token found.";
  if (final_cost_out != nullptr) *final_cost_out = best_final_cost;
  // Token lists are numbered one higher than the frames consumed: after 5 frames the last tokens
  // are in list 5, and the emitting links into them used cost offset 4.
  return BestPathIterator(best_tok, this->NumFramesDecoded() - 1);
}

template <typename FST, typename Base>
typename LatticeFasterOnlineDecoderTpl<FST, Base>::BestPathIterator
LatticeFasterOnlineDecoderTpl<FST, Base>::TraceBackBestPath(
    BestPathIterator iter, LatticeArc *oarc) const {
  if (iter.Done() || oarc == nullptr)
    KALDI_ERR << "TraceBackBestPath: the traceback is finished";
  Token *tok = static_cast<Token *>(iter.tok);
  int32 cur_t = iter.frame, step_t = 0;
  if (tok->backpointer != nullptr) {
    // The cheapest of the predecessor's links to this token.
    const BaseFloat infinity = std::numeric_limits<BaseFloat>::infinity();
    BaseFloat best_cost = infinity;
    for (ForwardLinkT *link = tok->backpointer->links; link != nullptr;
         link = link->next) {
      // The predecessor's links lead to many tokens, and several with different labels may reach
      // this one.
      if (link->next_tok != tok) continue;
      BaseFloat graph_cost = link->graph_cost,
                acoustic_cost = link->acoustic_cost;
      BaseFloat cost = graph_cost + acoustic_cost;
      if (cost < best_cost) {
        oarc->ilabel = link->ilabel;
        oarc->olabel = link->olabel;
        if (link->ilabel != 0) {
          if (cur_t < 0 ||
              static_cast<size_t>(cur_t) >= this->cost_offsets_.size())
            KALDI_ERR << "TraceBackBestPath: frame " << cur_t
                      << " has no cost offset";
          // Stored acoustic costs include the frame's offset; taking it off gives the real cost,
          // so 2.0 stored with offset 1.5 becomes 0.5. An epsilon link consumed no frame and has
          // no offset.
          acoustic_cost -= this->cost_offsets_[cur_t];
          // An emitting link used up one frame, so the next step looks at the frame before; an
          // epsilon link leaves the frame as it is.
          step_t = -1;
        } else {
          step_t = 0;
        }
        oarc->weight = LatticeWeight(graph_cost, acoustic_cost);
        best_cost = cost;
      }
    }
    if (best_cost == infinity)
      KALDI_ERR << "Error tracing best-path back (likely "
                << "bug in token-pruning algorithm)";
  } else {
    // The start token has no link into it. It yields a free epsilon arc, and the null back-pointer
    // returned below makes the iterator done.
    oarc->ilabel = 0;
    oarc->olabel = 0;
    oarc->weight = LatticeWeight::One();
  }
  return BestPathIterator(tok->backpointer, cur_t + step_t);
}

template <typename FST, typename Base>
bool LatticeFasterOnlineDecoderTpl<FST, Base>::GetRawLatticePruned(
    Lattice *ofst, bool use_final_probs, BaseFloat beam) const {
  typedef LatticeArc::StateId LatState;
  if (this->decoding_finalized_ && !use_final_probs)
    KALDI_ERR << "You cannot call FinalizeDecoding() and then call "
              << "GetRawLattice() with use_final_probs == false";
  std::unordered_map<Token *, BaseFloat> final_costs_local;
  const std::unordered_map<Token *, BaseFloat> &final_costs =
      this->decoding_finalized_ ? this->final_costs_ : final_costs_local;
  if (!this->decoding_finalized_ && use_final_probs)
    this->ComputeFinalCosts(&final_costs_local, nullptr, nullptr);

  ofst->DeleteStates();
  int32 num_frames = this->NumFramesDecoded();
  if (num_frames <= 0)
    KALDI_ERR << "GetRawLatticePruned: no frames have been decoded";
  // There is one more token list than decoded frames, hence the inclusive bound. An empty list
  // anywhere means no path can cross that frame.
  for (int32 f = 0; f <= num_frames; f++) {
    if (this->active_toks_[f].toks == nullptr) {
      KALDI_WARN << "No tokens active on frame " << f
                 << ": not producing lattice.\n";
      return false;
    }
  }
  std::unordered_map<Token *, LatState> tok_map;
  std::queue<std::pair<Token *, int32> > tok_queue;
  // The start token is the last of frame 0's list.
  for (Token *tok = this->active_toks_[0].toks; tok != nullptr;
       tok = tok->next) {
    if (tok->next == nullptr) {
      tok_map[tok] = ofst->AddState();
      ofst->SetStart(tok_map[tok]);
      tok_queue.push(std::make_pair(tok, 0));
    }
  }
  // Breadth first over the tokens within the beam.
  while (!tok_queue.empty()) {
    std::pair<Token *, int32> cur = tok_queue.front();
    tok_queue.pop();
    Token *cur_tok = cur.first;
    int32 cur_frame = cur.second;
    LatState cur_state = tok_map[cur_tok];
    for (ForwardLinkT *l = cur_tok->links; l != nullptr; l = l->next) {
      Token *next_tok = l->next_tok;
      // The test is on the token entered, not on the link, so every link between two kept tokens
      // stays. The start token is added without this test.
      if (next_tok->extra_cost >= beam) continue;
      int32 next_frame = l->ilabel == 0 ? cur_frame : cur_frame + 1;
      LatState nextstate;
      auto found = tok_map.find(next_tok);
      if (found == tok_map.end()) {
        // A token is queued only when its state is created, so it is expanded once however many
        // links enter it.
        nextstate = tok_map[next_tok] = ofst->AddState();
        tok_queue.push(std::make_pair(next_tok, next_frame));
      } else {
        nextstate = found->second;
      }
      BaseFloat cost_offset = 0.0;
      if (l->ilabel != 0) {
        if (cur_frame >= static_cast<int32>(this->cost_offsets_.size()))
          KALDI_ERR << "GetRawLatticePruned: no cost offset for frame "
                    << cur_frame;
        cost_offset = this->cost_offsets_[cur_frame];
      }
      ofst->AddArc(cur_state,
                   LatticeArc(l->ilabel, l->olabel,
                              LatticeWeight(l->graph_cost,
                                            l->acoustic_cost - cost_offset),
                              nextstate));
    }
    // Tokens do not know their frame, so the queue carries it along. On the last frame, a token
    // absent from a non-empty cost map stays non-final.
    if (cur_frame == num_frames) {
      if (use_final_probs && !final_costs.empty()) {
        auto iter = final_costs.find(cur_tok);
        if (iter != final_costs.end())
          ofst->SetFinal(cur_state, LatticeWeight(iter->second, 0));
      } else {
        ofst->SetFinal(cur_state, LatticeWeight::One());
      }
    }
  }
  return ofst->NumStates() != 0;
}

template <typename FST, typename Base>
void LatticeFasterOnlineDecoderTpl<FST, Base>::NoteTokenHandle(
    const void *tok) const {
  // Handles of an earlier generation may point to freed tokens whose addresses are in use again,
  // so they are dropped before a new one is recorded. A null token still triggers this clearing.
  if (handles_generation_ != this->Generation()) {
    handles_.clear();
    handles_generation_ = this->Generation();
  }
  if (tok != nullptr) handles_.insert(tok);
}

template <typename FST, typename Base>
bool LatticeFasterOnlineDecoderTpl<FST, Base>::IsCurrentTokenHandle(
    const void *tok) const {
  // The generation is compared before the lookup, so old handles fail even if nothing has cleared
  // them yet.
  return tok != nullptr && handles_generation_ == this->Generation() &&
         handles_.count(tok) != 0;
}

// The member definitions are in this source file, so only the types instantiated here can be
// linked against: the plain decoder and the incremental one.
template class LatticeFasterOnlineDecoderTpl<fst::Fst<fst::StdArc> >;
template class LatticeFasterOnlineDecoderTpl<
    fst::Fst<fst::StdArc>,
    LatticeIncrementalDecoderTpl<fst::Fst<fst::StdArc>,
                                 decoder::BackpointerToken> >;

}  // namespace kaldi
