/*
 * Searches for the cheapest path with tokens whose prev_ pointers lead back to the start. Decode
 * picks a concrete graph type and hands over to DecodeOn, which for each frame detaches the old
 * tokens from toks_, lets ProcessEmitting build the next set from them, and lets
 * ProcessNonemitting extend that set under the cutoff ProcessEmitting returned. Both steps send
 * their arcs through PropagateLm and merge tokens that reach the same pair, keeping the cheaper.
 * After Decode, toks_ holds the tokens of the last frame, which ReachedFinal and GetBestPath read.
 * Tokens are reference counted, so each replaced or dropped one must go through TokenDelete.
 */
#include "decoder/biglm-faster-decoder.h"

#include <fst/const-fst.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <typeinfo>

#include "decoder/active-cutoff.h"
#include "fstext/remove-eps-local.h"

namespace kaldi {

namespace biglm {

void CheckStartStates(const fst::Fst<fst::StdArc> &fst,
                      fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst,
                      const char *who) {
  if (lm_diff_fst == nullptr)
    KALDI_ERR << who << ": no language-model difference FST";
  if (fst.Start() == fst::kNoStateId)
    KALDI_ERR << who << ": the decoding graph has no start state";
  if (lm_diff_fst->Start() == fst::kNoStateId)
    KALDI_ERR << who
              << ": the language-model difference FST has no start state";
}

fst::StdArc::StateId PropagateLm(
    fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst,
    fst::StdArc::StateId lm_state, fst::StdArc *arc, bool *warned) {
  // An arc without a word leaves both the LM state and the arc's weight as they were.
  if (arc->olabel == 0) return lm_state;
  fst::StdArc lm_arc;
  if (!lm_diff_fst->GetArc(lm_state, arc->olabel, &lm_arc)) {
    if (!*warned) {
      *warned = true;
      KALDI_WARN << "No arc available in LM (unlikely to be correct "
                    "if a statistical language model); will not warn again";
    }
    // The infinite cost makes both callers drop the arc: it fails the test against the finite
    // cutoff in ProcessEmitting and exceeds even the float maximum in ProcessNonemitting. The
    // unchanged LM state returned with it is therefore never stored.
    arc->weight = fst::StdArc::Weight::Zero();
    return lm_state;
  }
  if (lm_arc.nextstate < 0)
    KALDI_ERR << "The language-model difference FST gave the invalid state "
              << lm_arc.nextstate;
  // Times adds costs in this semiring: a graph cost of 1.5 and an LM cost of 0.7 give 2.2.
  arc->weight = fst::Times(arc->weight, lm_arc.weight);
  arc->olabel = lm_arc.olabel;
  return lm_arc.nextstate;
}

}  // namespace biglm

namespace {

void CheckBiglmOptions(const BiglmFasterDecoderOptions &o) {
  // The comparison is negated so that a NaN ratio is rejected as well; hash_ratio < 1.0 would let
  // it through.
  if (!(o.hash_ratio >= 1.0))
    KALDI_ERR << "BiglmFasterDecoder: hash_ratio must be >= 1, got "
              << o.hash_ratio;
  if (!(o.max_active > 1))
    KALDI_ERR << "BiglmFasterDecoder: max_active must be > 1, got "
              << o.max_active;
  if (!(o.min_active >= 0))
    KALDI_ERR << "BiglmFasterDecoder: min_active must be >= 0, got "
              << o.min_active;
}

}  // namespace

using biglm::ConstructPair;
using biglm::PairToLmState;
using biglm::PairToState;

BiglmFasterDecoder::BiglmFasterDecoder(
    const fst::Fst<fst::StdArc> &fst, const BiglmFasterDecoderOptions &opts,
    fst::DeterministicOnDemandFst<fst::StdArc> *lm_diff_fst)
    : fst_(fst),
      lm_diff_fst_(lm_diff_fst),
      opts_(opts),
      warned_noarc_(false),
      num_frames_decoded_(-1) {
  CheckBiglmOptions(opts_);
  biglm::CheckStartStates(fst_, lm_diff_fst_, "BiglmFasterDecoder");
  // A starting number of buckets; PossiblyResizeHash raises it as more tokens become active.
  toks_.SetSize(1000);
}

void BiglmFasterDecoder::SetOptions(const BiglmFasterDecoderOptions &opts) {
  // Checked before the assignment, so options that raise leave the old ones in force.
  CheckBiglmOptions(opts);
  opts_ = opts;
}

void BiglmFasterDecoder::Decode(DecodableInterface *decodable) {
  if (decodable == nullptr) KALDI_ERR << "BiglmFasterDecoder: null decodable";
  biglm::CheckStartStates(fst_, lm_diff_fst_, "BiglmFasterDecoder");
  // typeid on the reference yields the dynamic type, and only an exact match takes a cast.
  // DecodeOn is then instantiated with a concrete FST, whose arc iterator avoids virtual calls;
  // other types use the generic interface with the same search.
  const std::type_info &type = typeid(fst_);
  if (type == typeid(fst::ConstFst<Arc>))
    DecodeOn(static_cast<const fst::ConstFst<Arc> &>(fst_), decodable);
  else if (type == typeid(fst::VectorFst<Arc>))
    DecodeOn(static_cast<const fst::VectorFst<Arc> &>(fst_), decodable);
  else
    DecodeOn(fst_, decodable);
}

template <typename F>
void BiglmFasterDecoder::DecodeOn(const F &fst, DecodableInterface *decodable) {
  // Releases what an earlier Decode left behind, so one decoder can serve many utterances.
  // warned_noarc_ is not reset here.
  ClearToks(toks_.Clear());
  num_frames_decoded_ = 0;
  StateId start = fst.Start();
  PairId start_pair = ConstructPair(start, lm_diff_fst_->Start());
  // The start token needs an arc, so it gets one with no labels and cost 0. GetBestPath removes it
  // again.
  Arc dummy_arc(0, 0, Weight::One(), start);
  toks_.Insert(start_pair, new Token(dummy_arc, nullptr));
  ProcessNonemitting(fst, std::numeric_limits<float>::max());
  // The test asks about the previous frame, so the first call is IsLastFrame(-1), which is true
  // for an input of no frames. With 3 frames the loop runs for 0, 1 and 2 and stops when
  // IsLastFrame(2) is true.
  for (int32 frame = 0; !decodable->IsLastFrame(frame - 1); frame++) {
    Elem *last_toks = toks_.Clear();
    Elem *pending = last_toks;
    BaseFloat cutoff;
    try {
      cutoff = ProcessEmitting(fst, decodable, frame, last_toks, &pending);
    } catch (...) {
      // The old list is no longer in toks_, so it must be released here if a likelihood lookup
      // raises. pending marks the first element ProcessEmitting has not yet freed; starting from
      // last_toks would free some twice. The new tokens stay in toks_ for the next Decode or the
      // destructor.
      ClearToks(pending);
      throw;
    }
    ProcessNonemitting(fst, cutoff);
    num_frames_decoded_ = frame + 1;
  }
}

bool BiglmFasterDecoder::ReachedFinal() {
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail) {
    // The sum is infinite as soon as either the graph state or the LM state is not final.
    Weight w =
        fst::Times(Weight(e->val->cost_),
                   fst::Times(fst_.Final(PairToState(e->key)),
                              lm_diff_fst_->Final(PairToLmState(e->key))));
    if (w != Weight::Zero()) return true;
  }
  return false;
}

bool BiglmFasterDecoder::GetBestPath(fst::MutableFst<LatticeArc> *fst_out,
                                     bool use_final_probs) {
  fst_out->DeleteStates();
  if (num_frames_decoded_ <= 0) return false;
  Token *best_tok = nullptr;
  Weight best_final = Weight::Zero();
  bool is_final = ReachedFinal();
  // With no final pair active, the cheapest token wins whatever its state.
  if (!is_final) {
    for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail)
      if (best_tok == nullptr || best_tok->WorseThan(*e->val))
        best_tok = e->val;
  } else {
    Weight best_weight = Weight::Zero();
    // Final costs take part in the choice: a token of cost 12 with final cost 1 (13) beats one of
    // cost 10 with final cost 5 (15). This holds even when use_final_probs is false, which only
    // affects the cost written at the end.
    for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail) {
      Weight final_w = fst::Times(fst_.Final(PairToState(e->key)),
                                  lm_diff_fst_->Final(PairToLmState(e->key)));
      Weight w = fst::Times(Weight(e->val->cost_), final_w);
      if (w != Weight::Zero() && w.Value() < best_weight.Value()) {
        best_weight = w;
        best_final = final_w;
        best_tok = e->val;
      }
    }
  }
  if (best_tok == nullptr) return false;
  std::vector<LatticeArc> arcs_reverse;
  for (Token *tok = best_tok; tok != nullptr; tok = tok->prev_) {
    // Only the running total is stored, so the acoustic part is recovered by subtraction. With
    // totals 10 and 13.5 and an arc weight of 1.5, the step costs 3.5, of which 2.0 is acoustic.
    // The graph part includes the LM cost.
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
  // The trace ran from end to start, so it is read backwards. The index is signed so that the loop
  // can end below 0, and each graph state in nextstate is replaced by a new output state.
  for (ssize_t i = static_cast<ssize_t>(arcs_reverse.size()) - 1; i >= 0; i--) {
    LatticeArc arc = arcs_reverse[i];
    arc.nextstate = fst_out->AddState();
    fst_out->AddArc(cur_state, arc);
    cur_state = arc.nextstate;
  }
  if (is_final && use_final_probs)
    fst_out->SetFinal(cur_state, LatticeWeight(best_final.Value(), 0.0));
  else
    fst_out->SetFinal(cur_state, LatticeWeight::One());
  fst::RemoveEpsLocal(fst_out);
  return true;
}

BaseFloat BiglmFasterDecoder::GetCutoff(Elem *list_head, size_t *tok_count,
                                        BaseFloat *adaptive_beam,
                                        Elem **best_elem) {
  return GetActiveCutoff(
      list_head, [](const Elem *e) { return e->val->cost_; },
      static_cast<BaseFloat>(1.0e+10), opts_.beam, opts_.max_active,
      opts_.min_active, opts_.beam_delta, &tmp_array_, tok_count, adaptive_beam,
      best_elem);
}

// Only ever grows the table: 1500 tokens at a ratio of 2 ask for 3000 buckets. HashList allows a
// resize only while it is empty, which holds because DecodeOn has just called Clear.
void BiglmFasterDecoder::PossiblyResizeHash(size_t num_toks) {
  size_t new_sz =
      static_cast<size_t>(static_cast<BaseFloat>(num_toks) * opts_.hash_ratio);
  if (new_sz > toks_.Size()) toks_.SetSize(new_sz);
}

template <typename F>
BaseFloat BiglmFasterDecoder::ProcessEmitting(const F &fst,
                                              DecodableInterface *decodable,
                                              int32 frame, Elem *last_toks,
                                              Elem **pending) {
  size_t tok_cnt;
  BaseFloat adaptive_beam;
  Elem *best_elem = nullptr;
  BaseFloat weight_cutoff =
      GetCutoff(last_toks, &tok_cnt, &adaptive_beam, &best_elem);
  PossiblyResizeHash(tok_cnt);
  BaseFloat next_weight_cutoff = 1.0e+10;
  // Expands the best token first, storing nothing, just to get a tight cutoff before the main
  // loop. If its cheapest successor costs 52 and the adaptive beam is 16, the cutoff starts at 68
  // instead of 1e10.
  if (best_elem) {
    StateId state = PairToState(best_elem->key),
            lm_state = PairToLmState(best_elem->key);
    Token *tok = best_elem->val;
    for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
      // A copy, because PropagateLm rewrites the weight and output label.
      Arc arc = aiter.Value();
      if (arc.ilabel != 0) {
        biglm::PropagateLm(lm_diff_fst_, lm_state, &arc, &warned_noarc_);
        BaseFloat ac_cost = -decodable->LogLikelihood(frame, arc.ilabel),
                  new_weight = arc.weight.Value() + tok->cost_ + ac_cost;
        if (new_weight + adaptive_beam < next_weight_cutoff)
          next_weight_cutoff = new_weight + adaptive_beam;
      }
    }
  }
  for (Elem *e = last_toks, *e_tail; e != nullptr; e = e_tail) {
    StateId state = PairToState(e->key), lm_state = PairToLmState(e->key);
    Token *tok = e->val;
    if (tok->cost_ < weight_cutoff) {
      for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
        Arc arc = aiter.Value();
        if (arc.ilabel == 0) continue;
        StateId next_lm_state =
            biglm::PropagateLm(lm_diff_fst_, lm_state, &arc, &warned_noarc_);
        BaseFloat ac_cost = -decodable->LogLikelihood(frame, arc.ilabel),
                  new_weight = arc.weight.Value() + tok->cost_ + ac_cost;
        if (new_weight < next_weight_cutoff) {
          Token *new_tok = new Token(arc, ac_cost, tok);
          Elem *e_found = toks_.Insert(
              ConstructPair(arc.nextstate, next_lm_state), new_tok);
          // The cutoff tightens as cheaper tokens appear, so tokens inserted earlier may end up
          // above it; ProcessNonemitting skips those.
          if (new_weight + adaptive_beam < next_weight_cutoff)
            next_weight_cutoff = new_weight + adaptive_beam;
          // Insert returns the element already there when the pair is taken, so a different value
          // means two paths met. The loser is deleted, which also gives back its reference to tok.
          if (e_found->val != new_tok) {
            if (e_found->val->WorseThan(*new_tok)) {
              Token::TokenDelete(e_found->val);
              e_found->val = new_tok;
            } else {
              Token::TokenDelete(new_tok);
            }
          }
        }
      }
    }
    // The tail is read before Delete recycles the element, and pending moves on before the
    // release. Pruned tokens pass here too; a token with successors survives through their
    // references.
    e_tail = e->tail;
    *pending = e_tail;
    Token::TokenDelete(e->val);
    toks_.Delete(e);
  }
  return next_weight_cutoff;
}

template <typename F>
void BiglmFasterDecoder::ProcessNonemitting(const F &fst, BaseFloat cutoff) {
  queue_.clear();
  // Elements are queued rather than tokens, so a popped entry sees the token its pair holds now,
  // even if it was replaced while waiting.
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail)
    queue_.push_back(e);
  while (!queue_.empty()) {
    const Elem *e = queue_.back();
    queue_.pop_back();
    Token *tok = e->val;
    if (tok->cost_ > cutoff) continue;
    StateId state = PairToState(e->key), lm_state = PairToLmState(e->key);
    for (fst::ArcIterator<F> aiter(fst, state); !aiter.Done(); aiter.Next()) {
      if (aiter.Value().ilabel != 0) continue;
      Arc arc = aiter.Value();
      StateId next_lm_state =
          biglm::PropagateLm(lm_diff_fst_, lm_state, &arc, &warned_noarc_);
      Token *new_tok = new Token(arc, tok);
      if (new_tok->cost_ > cutoff) {
        Token::TokenDelete(new_tok);
        continue;
      }
      Elem *e_found =
          toks_.Insert(ConstructPair(arc.nextstate, next_lm_state), new_tok);
      if (e_found->val == new_tok) {
        queue_.push_back(e_found);
      } else if (e_found->val->WorseThan(*new_tok)) {
        // The pair is queued again because its successors were reached at the older, higher cost.
        // Only a strictly lower cost does this, so a cycle of zero cost comes to an end.
        Token::TokenDelete(e_found->val);
        e_found->val = new_tok;
        queue_.push_back(e_found);
      } else {
        Token::TokenDelete(new_tok);
      }
    }
  }
}

// Expects a list already detached by toks_.Clear(); a null list is fine.
void BiglmFasterDecoder::ClearToks(Elem *list) {
  for (Elem *e = list, *e_tail; e != nullptr; e = e_tail) {
    Token::TokenDelete(e->val);
    e_tail = e->tail;
    toks_.Delete(e);
  }
}

}  // namespace kaldi
