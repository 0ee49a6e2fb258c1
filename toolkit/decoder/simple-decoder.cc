/*
 * Runs a beam search over a decoding graph, keeping for each active graph state the cheapest token
 * found and in each token a pointer back to the one before it. InitDecoding puts one token on the
 * start state. AdvanceDecoding then, for each frame, moves cur_toks_ to prev_toks_, follows the
 * arcs that consume the frame, follows epsilon arcs within it and prunes. GetBestPath walks the
 * back-pointers from the best last token. Tokens are shared between histories and counted by
 * reference, so they are released through TokenDelete, not by a plain delete.
 */
#include "decoder/simple-decoder.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "fstext/remove-eps-local.h"

namespace kaldi {

SimpleDecoder::~SimpleDecoder() {
  ClearToks(cur_toks_);
  ClearToks(prev_toks_);
}

bool SimpleDecoder::Decode(DecodableInterface *decodable) {
  InitDecoding();
  AdvanceDecoding(decodable);
  return !cur_toks_.empty();
}

void SimpleDecoder::InitDecoding() {
  StateId start_state = fst_.Start();
  if (start_state == fst::kNoStateId)
    KALDI_ERR << "InitDecoding: the decoding graph has no start state";
  ClearToks(cur_toks_);
  ClearToks(prev_toks_);
  StdArc dummy_arc(0, 0, StdWeight::One(), start_state);
  cur_toks_[start_state] = new Token(dummy_arc, 0.0, nullptr);
  num_frames_decoded_ = 0;
  ProcessNonemitting();
}

void SimpleDecoder::AdvanceDecoding(DecodableInterface *decodable,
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
  // With 10 frames decoded, 50 ready and a maximum of 20, decoding stops once 30 are done; a
  // negative maximum takes all 50.
  if (max_num_frames >= 0)
    target_frames_decoded =
        std::min(target_frames_decoded, num_frames_decoded_ + max_num_frames);
  while (num_frames_decoded_ < target_frames_decoded) {
    // Emptying prev_toks_ before the swap leaves cur_toks_ empty for the new frame. An older token
    // survives as long as a live token descends from it.
    ClearToks(prev_toks_);
    cur_toks_.swap(prev_toks_);
    ProcessEmitting(decodable);
    ProcessNonemitting();
    // The cutoff in ProcessEmitting tightens while arcs are read, so tokens made early may lie
    // outside the final beam; they are dropped here.
    PruneToks(beam_, &cur_toks_);
  }
}

bool SimpleDecoder::ReachedFinal() const {
  for (const auto &entry : cur_toks_)
    if (entry.second->cost_ != std::numeric_limits<BaseFloat>::infinity() &&
        fst_.Final(entry.first) != StdWeight::Zero())
      return true;
  return false;
}

BaseFloat SimpleDecoder::FinalRelativeCost() const {
  const double infinity = std::numeric_limits<double>::infinity();
  if (cur_toks_.empty()) return infinity;
  // With a non-final token at 100 and a final one at 103 plus final cost 2, the result is 105 -
  // 100 = 5.
  double best_cost = infinity, best_cost_with_final = infinity;
  for (const auto &entry : cur_toks_) {
    best_cost = std::min(best_cost, entry.second->cost_);
    best_cost_with_final =
        std::min(best_cost_with_final,
                 entry.second->cost_ + fst_.Final(entry.first).Value());
  }
  BaseFloat extra_cost = best_cost_with_final - best_cost;
  if (extra_cost != extra_cost) {
    KALDI_WARN << "Found NaN (likely search failure in decoding)";
    return infinity;
  }
  return extra_cost;  // infinity when no state was final
}

bool SimpleDecoder::GetBestPath(Lattice *fst_out, bool use_final_probs) const {
  fst_out->DeleteStates();
  Token *best_tok = nullptr;
  // The choice of token depends on whether a final state was reached, not on use_final_probs:
  // passing false still picks by cost plus final cost, and just leaves the final weight off the
  // lattice.
  bool is_final = ReachedFinal();
  if (!is_final) {
    for (const auto &entry : cur_toks_)
      if (best_tok == nullptr || *best_tok < *(entry.second))
        best_tok = entry.second;
  } else {
    const double infinity = std::numeric_limits<double>::infinity();
    double best_cost = infinity;
    for (const auto &entry : cur_toks_) {
      double this_cost = entry.second->cost_ + fst_.Final(entry.first).Value();
      if (this_cost != infinity && this_cost < best_cost) {
        best_cost = this_cost;
        best_tok = entry.second;
      }
    }
  }
  if (best_tok == nullptr) return false;
  std::vector<LatticeArc> arcs_reverse;
  for (Token *tok = best_tok; tok != nullptr; tok = tok->prev_)
    arcs_reverse.push_back(tok->arc_);
  arcs_reverse.pop_back();  // the start token's dummy arc
  StateId cur_state = fst_out->AddState();
  fst_out->SetStart(cur_state);
  for (ssize_t i = static_cast<ssize_t>(arcs_reverse.size()) - 1; i >= 0; i--) {
    LatticeArc arc = arcs_reverse[i];
    arc.nextstate = fst_out->AddState();
    fst_out->AddArc(cur_state, arc);
    cur_state = arc.nextstate;
  }
  if (is_final && use_final_probs)
    fst_out->SetFinal(
        cur_state,
        LatticeWeight(fst_.Final(best_tok->arc_.nextstate).Value(), 0.0));
  else
    fst_out->SetFinal(cur_state, LatticeWeight::One());
  fst::RemoveEpsLocal(fst_out);
  return true;
}

void SimpleDecoder::ProcessEmitting(DecodableInterface *decodable) {
  int32 frame = num_frames_decoded_;
  double cutoff = std::numeric_limits<BaseFloat>::infinity();
  for (auto iter = prev_toks_.begin(); iter != prev_toks_.end(); ++iter) {
    StateId state = iter->first;
    Token *tok = iter->second;
    for (fst::ArcIterator<fst::Fst<StdArc> > aiter(fst_, state); !aiter.Done();
         aiter.Next()) {
      const StdArc &arc = aiter.Value();
      if (arc.ilabel == 0) continue;
      BaseFloat acoustic_cost = -decodable->LogLikelihood(frame, arc.ilabel);
      double total_cost = tok->cost_ + arc.weight.Value() + acoustic_cost;
      if (total_cost >= cutoff) continue;
      // With a beam of 16, a first arc totalling 50 sets the cutoff to 66; one totalling 45 lowers
      // it to 61, and an arc at 62 is then skipped before a token is made for it.
      if (total_cost + beam_ < cutoff) cutoff = total_cost + beam_;
      Token *new_tok = new Token(arc, acoustic_cost, tok);
      auto find_iter = cur_toks_.find(arc.nextstate);
      // Token's operator< is reversed: the token that costs more is the lesser. The new token
      // therefore replaces the old one only if strictly cheaper, and a tie keeps the old one.
      if (find_iter == cur_toks_.end()) {
        cur_toks_[arc.nextstate] = new_tok;
      } else if (*(find_iter->second) < *new_tok) {
        Token::TokenDelete(find_iter->second);
        find_iter->second = new_tok;
      } else {
        Token::TokenDelete(new_tok);
      }
    }
  }
  num_frames_decoded_++;
}

void SimpleDecoder::ProcessNonemitting() {
  // A state is queued again whenever its token gets cheaper, so that the gain reaches its
  // successors. Epsilon cycles of zero or positive cost come to an end because a tie replaces
  // nothing; the graph must not contain one of negative total cost.
  std::vector<StateId> queue;
  const double infinity = std::numeric_limits<double>::infinity();
  double best_cost = infinity;
  for (const auto &entry : cur_toks_) {
    queue.push_back(entry.first);
    best_cost = std::min(best_cost, entry.second->cost_);
  }
  double cutoff = best_cost + beam_;
  while (!queue.empty()) {
    StateId state = queue.back();
    queue.pop_back();
    Token *tok = cur_toks_[state];
    for (fst::ArcIterator<fst::Fst<StdArc> > aiter(fst_, state); !aiter.Done();
         aiter.Next()) {
      const StdArc &arc = aiter.Value();
      if (arc.ilabel != 0) continue;
      Token *new_tok = new Token(arc, 0.0, tok);
      if (new_tok->cost_ > cutoff) {
        Token::TokenDelete(new_tok);
        continue;
      }
      auto find_iter = cur_toks_.find(arc.nextstate);
      if (find_iter == cur_toks_.end()) {
        cur_toks_[arc.nextstate] = new_tok;
        queue.push_back(arc.nextstate);
      } else if (*(find_iter->second) < *new_tok) {
        Token::TokenDelete(find_iter->second);
        find_iter->second = new_tok;
        queue.push_back(arc.nextstate);
      } else {
        Token::TokenDelete(new_tok);
      }
    }
  }
}

void SimpleDecoder::ClearToks(std::unordered_map<StateId, Token *> &toks) {
  for (auto &entry : toks) Token::TokenDelete(entry.second);
  toks.clear();
}

void SimpleDecoder::PruneToks(BaseFloat beam,
                              std::unordered_map<StateId, Token *> *toks) {
  if (toks->empty()) return;
  double best_cost = std::numeric_limits<double>::infinity();
  for (const auto &entry : *toks)
    best_cost = std::min(best_cost, entry.second->cost_);
  std::vector<StateId> retained;
  double cutoff = best_cost + beam;
  for (auto &entry : *toks) {
    // The comparison is strict: with a best cost of 40 and a beam of 16, a token at 55.9 stays and
    // one at 56 is released.
    if (entry.second->cost_ < cutoff)
      retained.push_back(entry.first);
    else
      Token::TokenDelete(entry.second);
  }
  // The map still holds pointers to released tokens, so it is rebuilt from the retained states
  // alone.
  std::unordered_map<StateId, Token *> tmp;
  for (StateId s : retained) tmp[s] = (*toks)[s];
  tmp.swap(*toks);
}

}  // namespace kaldi
