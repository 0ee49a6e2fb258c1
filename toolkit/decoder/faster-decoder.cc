/*
 * Runs a Viterbi beam search over a decoding graph, keeping at most one token per graph state, the
 * cheapest found so far. Each frame takes two steps: ProcessEmitting() uses up the frame on arcs
 * with a non-zero input label, then ProcessNonemitting() follows epsilon arcs under the cutoff
 * that the first step returned. Tokens point back through prev_, and the result methods walk that
 * chain and turn it round into a linear lattice. InitDecoding() has to come before
 * AdvanceDecoding(); Decode() does both.
 */
#include "decoder/faster-decoder.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "decoder/active-cutoff.h"
#include "fstext/remove-eps-local.h"

namespace kaldi {

namespace {

// The conditions are written as negated tests so that a NaN hash_ratio is refused too. min_active
// must stay strictly below max_active: 20 and 20 raises.
void CheckFasterDecoderOptions(const FasterDecoderOptions &c) {
  if (!(c.hash_ratio >= 1.0))
    KALDI_ERR << "FasterDecoder: hash_ratio must be >= 1, got " << c.hash_ratio;
  if (!(c.max_active > 1))
    KALDI_ERR << "FasterDecoder: max_active must be > 1, got " << c.max_active;
  if (!(c.min_active >= 0 && c.min_active < c.max_active))
    KALDI_ERR << "FasterDecoder: min_active must be >= 0 and below "
              << "max_active (" << c.max_active << "), got " << c.min_active;
}

}  // namespace

FasterDecoder::FasterDecoder(const fst::Fst<fst::StdArc> &fst,
                             const FasterDecoderOptions &opts)
    : fst_(fst), config_(opts), num_frames_decoded_(-1) {
  CheckFasterDecoderOptions(config_);
  toks_.SetSize(1000);  // a reasonable size for the first frame
}

// Checks first, so bad options leave the old ones in force. Active tokens are kept; GetCutoff()
// and PossiblyResizeHash() read the new values at the next frame.
void FasterDecoder::SetOptions(const FasterDecoderOptions &config) {
  CheckFasterDecoderOptions(config);
  config_ = config;
}

void FasterDecoder::InitDecoding() {
  StateId start_state = fst_.Start();
  if (start_state == fst::kNoStateId)
    KALDI_ERR << "InitDecoding: the decoding graph has no start state";
  ClearToks(toks_.Clear());
  num_frames_decoded_ = -1;
  // The start token has cost 0 and no predecessor. It needs a dummy arc because a token's graph
  // state is read from arc_.nextstate.
  Arc dummy_arc(0, 0, Weight::One(), start_state);
  toks_.Insert(start_state, new Token(dummy_arc, nullptr));
  ProcessNonemitting(std::numeric_limits<float>::max());
  num_frames_decoded_ = 0;
  SearchRestarted();
}

void FasterDecoder::Decode(DecodableInterface *decodable) {
  InitDecoding();
  AdvanceDecoding(decodable);
}

void FasterDecoder::AdvanceDecoding(DecodableInterface *decodable,
                                    int32 max_num_frames) {
  if (num_frames_decoded_ < 0)
    KALDI_ERR << "You must call InitDecoding() before AdvanceDecoding()";
  if (decodable == nullptr) KALDI_ERR << "AdvanceDecoding: null decodable";
  int32 num_frames_ready = decodable->NumFramesReady();
  if (num_frames_ready < num_frames_decoded_)
    KALDI_ERR << "AdvanceDecoding: the decodable has " << num_frames_ready
              << " frames ready but " << num_frames_decoded_
              << " were decoded already (was it changed between calls?)";
  int32 target_frames_decoded = num_frames_ready;
  // A negative max_num_frames means no limit. With 50 frames ready and 30 decoded, a limit of 10
  // stops at 40 and a limit of 30 stops at 50.
  if (max_num_frames >= 0)
    target_frames_decoded =
        std::min(target_frames_decoded, num_frames_decoded_ + max_num_frames);
  while (num_frames_decoded_ < target_frames_decoded) {
    double weight_cutoff = ProcessEmitting(decodable);
    ProcessNonemitting(weight_cutoff);
  }
}

bool FasterDecoder::ReachedFinal() const {
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail) {
    if (e->val->cost_ != std::numeric_limits<double>::infinity() &&
        fst_.Final(e->key) != Weight::Zero())
      return true;
  }
  return false;
}

// If a final state is active, only final states compete and their final cost counts: cost 12 with
// final cost 1 beats cost 10 with final cost 5. Otherwise the lowest token cost decides. The
// result is null when no token is active.
FasterDecoder::Token *FasterDecoder::BestToken() const {
  Token *best_tok = nullptr;
  if (!ReachedFinal()) {
    for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail)
      if (best_tok == nullptr || *best_tok < *(e->val)) best_tok = e->val;
  } else {
    const double infinity = std::numeric_limits<double>::infinity();
    double best_cost = infinity;
    for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail) {
      double this_cost = e->val->cost_ + fst_.Final(e->key).Value();
      if (this_cost < best_cost && this_cost != infinity) {
        best_cost = this_cost;
        best_tok = e->val;
      }
    }
  }
  return best_tok;
}

bool FasterDecoder::GetBestPath(fst::MutableFst<LatticeArc> *fst_out,
                                bool use_final_probs) {
  fst_out->DeleteStates();
  Token *best_tok = BestToken();
  if (best_tok == nullptr) return false;
  bool is_final = ReachedFinal();
  std::vector<LatticeArc> arcs_reverse;
  for (Token *tok = best_tok; tok != nullptr; tok = tok->prev_) {
    // Token costs add up along the path, so a step costs the difference to its predecessor, and
    // what the graph did not charge is acoustic: going from 10 to 15.5 over an arc of weight 1.5
    // leaves 4.
    BaseFloat tot_cost = tok->cost_ - (tok->prev_ ? tok->prev_->cost_ : 0.0),
              graph_cost = tok->arc_.weight.Value(),
              ac_cost = tot_cost - graph_cost;
    arcs_reverse.push_back(LatticeArc(tok->arc_.ilabel, tok->arc_.olabel,
                                      LatticeWeight(graph_cost, ac_cost),
                                      tok->arc_.nextstate));
  }
  arcs_reverse.pop_back();  // the start token's dummy arc
  StateId cur_state = fst_out->AddState();
  fst_out->SetStart(cur_state);
  for (ssize_t i = static_cast<ssize_t>(arcs_reverse.size()) - 1; i >= 0; i--) {
    LatticeArc arc = arcs_reverse[i];
    arc.nextstate = fst_out->AddState();
    fst_out->AddArc(cur_state, arc);
    cur_state = arc.nextstate;
  }
  if (is_final && use_final_probs) {
    Weight final_weight = fst_.Final(best_tok->arc_.nextstate);
    fst_out->SetFinal(cur_state, LatticeWeight(final_weight.Value(), 0.0));
  } else {
    fst_out->SetFinal(cur_state, LatticeWeight::One());
  }
  fst::RemoveEpsLocal(fst_out);
  return true;
}

// Finds the newest emitting token that all active paths share, so the path up to it can no longer
// change. The tokens in the set belong to one frame; each round steps them back one frame, and
// those with the same predecessor merge. Null means that the paths meet only at the start, or that
// no frame was decoded.
FasterDecoder::Token *FasterDecoder::CommonEmittingAncestor() const {
  // The emitting tokens the active ones come from, then their emitting
  // predecessors, until one remains.
  std::unordered_set<Token *> emitting;
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail) {
    Token *tok = e->val;
    while (tok != nullptr && tok->arc_.ilabel == 0) tok = tok->prev_;
    if (tok != nullptr) emitting.insert(tok);
  }
  while (emitting.size() > 1) {
    std::unordered_set<Token *> prev_emitting;
    for (Token *tok : emitting) {
      Token *prev = tok->prev_;
      while (prev != nullptr && prev->arc_.ilabel == 0) prev = prev->prev_;
      if (prev != nullptr) prev_emitting.insert(prev);
    }
    emitting.swap(prev_emitting);
  }
  return emitting.size() == 1 ? *emitting.begin() : nullptr;
}

// Walks back from `start`, the newest token, to `end`, which is itself left out; with a null `end`
// the whole path is taken. If the graph state of `start` is final, its final cost goes on the last
// state.
void FasterDecoder::MakeLinearLattice(
    const Token *start, const Token *end,
    fst::MutableFst<LatticeArc> *out_fst) const {
  out_fst->DeleteStates();
  if (start == nullptr) return;
  Weight start_final = fst_.Final(start->arc_.nextstate);
  bool is_final = start->cost_ + start_final.Value() !=
                  std::numeric_limits<double>::infinity();
  std::vector<LatticeArc> arcs_reverse;
  for (const Token *tok = start; tok != end && tok != nullptr;
       tok = tok->prev_) {
    // The search's start token carries nothing.
    if (tok->prev_ == nullptr) break;
    BaseFloat tot_cost = tok->cost_ - tok->prev_->cost_,
              graph_cost = tok->arc_.weight.Value(),
              ac_cost = tot_cost - graph_cost;
    arcs_reverse.push_back(LatticeArc(tok->arc_.ilabel, tok->arc_.olabel,
                                      LatticeWeight(graph_cost, ac_cost),
                                      tok->arc_.nextstate));
  }
  StateId cur_state = out_fst->AddState();
  out_fst->SetStart(cur_state);
  for (auto it = arcs_reverse.rbegin(); it != arcs_reverse.rend(); ++it) {
    LatticeArc arc = *it;
    arc.nextstate = out_fst->AddState();
    out_fst->AddArc(cur_state, arc);
    cur_state = arc.nextstate;
  }
  out_fst->SetFinal(cur_state, is_final
                                   ? LatticeWeight(start_final.Value(), 0.0)
                                   : LatticeWeight::One());
  fst::RemoveEpsLocal(out_fst);
}

double FasterDecoder::GetCutoff(Elem *list_head, size_t *tok_count,
                                BaseFloat *adaptive_beam, Elem **best_elem) {
  return GetActiveCutoff(
      list_head, [](const Elem *e) { return e->val->cost_; },
      std::numeric_limits<double>::infinity(), config_.beam, config_.max_active,
      config_.min_active, config_.beam_delta, &tmp_array_, tok_count,
      adaptive_beam, best_elem);
}

void FasterDecoder::PossiblyResizeHash(size_t num_toks) {
  size_t new_sz = static_cast<size_t>(static_cast<BaseFloat>(num_toks) *
                                      config_.hash_ratio);
  // The table only grows: 3000 tokens at ratio 2.0 ask for 6000 buckets, and a smaller frame later
  // keeps them. The resize happens while toks_ is empty, between Clear() and the first Insert().
  if (new_sz > toks_.Size()) toks_.SetSize(new_sz);
}

double FasterDecoder::ProcessEmitting(DecodableInterface *decodable) {
  Elem *last_toks = toks_.Clear();
  // The previous frame's list is ours now; on an error (a decodable that
  // refuses a frame or an index) what is left of it is freed.
  Elem *pending = last_toks;
  try {
    return ProcessEmittingFrom(decodable, last_toks, &pending);
  } catch (...) {
    ClearToks(pending);
    throw;
  }
}

double FasterDecoder::ProcessEmittingFrom(DecodableInterface *decodable,
                                          Elem *last_toks, Elem **pending) {
  int32 frame = num_frames_decoded_;
  size_t tok_cnt;
  BaseFloat adaptive_beam;
  Elem *best_elem = nullptr;
  double weight_cutoff =
      GetCutoff(last_toks, &tok_cnt, &adaptive_beam, &best_elem);
  PossiblyResizeHash(tok_cnt);
  // A bound on the next frame's cutoff, first from the best token.
  double next_weight_cutoff = std::numeric_limits<double>::infinity();
  // The best token is likely to have good successors, so its arcs are scored first, without making
  // tokens, to get a tight bound early. A new cost of 105 with an adaptive beam of 16 sets the
  // bound to 121.
  if (best_elem) {
    StateId state = best_elem->key;
    Token *tok = best_elem->val;
    for (fst::ArcIterator<fst::Fst<Arc> > aiter(fst_, state); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel != 0) {
        BaseFloat ac_cost = -decodable->LogLikelihood(frame, arc.ilabel);
        double new_weight = arc.weight.Value() + tok->cost_ + ac_cost;
        if (new_weight + adaptive_beam < next_weight_cutoff)
          next_weight_cutoff = new_weight + adaptive_beam;
      }
    }
  }
  for (Elem *e = last_toks, *e_tail; e != nullptr; e = e_tail) {
    StateId state = e->key;
    Token *tok = e->val;
    if (tok->cost_ < weight_cutoff) {
      for (fst::ArcIterator<fst::Fst<Arc> > aiter(fst_, state); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        if (arc.ilabel != 0) {
          BaseFloat ac_cost = -decodable->LogLikelihood(frame, arc.ilabel);
          double new_weight = arc.weight.Value() + tok->cost_ + ac_cost;
          if (new_weight < next_weight_cutoff) {
            Token *new_tok = new Token(arc, ac_cost, tok);
            Elem *e_found = toks_.Insert(arc.nextstate, new_tok);
            if (new_weight + adaptive_beam < next_weight_cutoff)
              next_weight_cutoff = new_weight + adaptive_beam;
            // Insert() returns the element already there when the state has a token, so a
            // different val means that two paths meet. The cheaper one stays, and on a tie the
            // older one.
            if (e_found->val != new_tok) {
              if (*(e_found->val) < *new_tok) {
                Token::TokenDelete(e_found->val);
                e_found->val = new_tok;
              } else {
                Token::TokenDelete(new_tok);
              }
            }
          }
        }
      }
    }
    // The tail is read and `pending` moved on before the element is deleted, so the cleanup after
    // a later error starts at the first element still alive.
    e_tail = e->tail;
    *pending = e_tail;
    // Gives up the list's hold on the token; successors made above still reach it through prev_.
    Token::TokenDelete(e->val);
    toks_.Delete(e);
  }
  num_frames_decoded_++;
  return next_weight_cutoff;
}

// The queue order does not affect the costs reached, since a state is queued again whenever its
// token improves. For the loop to end, the graph must have no epsilon cycle of negative total
// cost.
void FasterDecoder::ProcessNonemitting(double cutoff) {
  queue_.clear();
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail)
    queue_.push_back(e);
  while (!queue_.empty()) {
    const Elem *e = queue_.back();
    queue_.pop_back();
    StateId state = e->key;
    Token *tok = e->val;
    if (tok->cost_ > cutoff) continue;
    for (fst::ArcIterator<fst::Fst<Arc> > aiter(fst_, state); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.ilabel != 0) continue;
      Token *new_tok = new Token(arc, tok);
      if (new_tok->cost_ > cutoff) {
        Token::TokenDelete(new_tok);
        continue;
      }
      Elem *e_found = toks_.Insert(arc.nextstate, new_tok);
      if (e_found->val == new_tok) {
        queue_.push_back(e_found);
      } else if (*(e_found->val) < *new_tok) {
        // Successors built from the old token still refer to it through prev_; queueing the state
        // again lets the better token replace them.
        Token::TokenDelete(e_found->val);
        e_found->val = new_tok;
        queue_.push_back(e_found);
      } else {
        Token::TokenDelete(new_tok);
      }
    }
  }
}

// The list must already be detached by toks_.Clear(); a null list is fine. The tail is read before
// Delete() gives the element back.
void FasterDecoder::ClearToks(Elem *list) {
  for (Elem *e = list, *e_tail; e != nullptr; e = e_tail) {
    Token::TokenDelete(e->val);
    e_tail = e->tail;
    toks_.Delete(e);
  }
}

}  // namespace kaldi
