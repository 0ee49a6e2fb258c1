#include "online/online-faster-decoder.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/timer.h"
#include "fstext/fstext-utils.h"
#include "fstext/remove-eps-local.h"
#include "hmm/hmm-utils.h"

namespace kaldi {

namespace {

const OnlineFasterDecoderOpts &CheckedOpts(const OnlineFasterDecoderOpts &o) {
  // Zero made Decode take a modulo by zero, EndOfUtterance divide by zero,
  // and a batch below one never advanced.
  if (o.batch_size < 1)
    KALDI_ERR << "OnlineFasterDecoder: batch_size must be at least 1, got "
              << o.batch_size;
  if (o.update_interval < 1)
    KALDI_ERR << "OnlineFasterDecoder: update_interval must be at least 1, got "
              << o.update_interval;
  if (o.max_utt_len_ < 1)
    KALDI_ERR << "OnlineFasterDecoder: max_utt_len_ must be at least 1, got "
              << o.max_utt_len_;
  return o;
}

}  // namespace

OnlineFasterDecoder::OnlineFasterDecoder(const fst::Fst<fst::StdArc> &fst,
                                         const OnlineFasterDecoderOpts &opts,
                                         const std::vector<int32> &sil_phones,
                                         const TransitionModel &trans_model)
    : FasterDecoder(fst, CheckedOpts(opts)),
      opts_(opts),
      silence_set_(sil_phones),
      trans_model_(trans_model),
      max_beam_(opts.beam),
      effective_beam_(FasterDecoder::config_.beam),
      state_(kEndFeats),
      frame_(0),
      utt_frames_(0),
      immortal_tok_(nullptr),
      prev_immortal_tok_(nullptr) {}

OnlineFasterDecoder::~OnlineFasterDecoder() {
  SetImmortalTokens(nullptr, nullptr);
}

void OnlineFasterDecoder::SetImmortalTokens(Token *immortal,
                                            Token *prev_immortal) {
  if (immortal != nullptr) immortal->ref_count_++;
  if (prev_immortal != nullptr) prev_immortal->ref_count_++;
  if (immortal_tok_ != nullptr) Token::TokenDelete(immortal_tok_);
  if (prev_immortal_tok_ != nullptr) Token::TokenDelete(prev_immortal_tok_);
  immortal_tok_ = immortal;
  prev_immortal_tok_ = prev_immortal;
}

void OnlineFasterDecoder::SearchRestarted() {
  // Every token of the new search descends from its start token.
  Token *root = nullptr;
  if (const Elem *e = toks_.GetList())
    for (root = e->val; root->prev_ != nullptr; root = root->prev_) {
    }
  SetImmortalTokens(root, root);
  // Decode goes on with the base's search, from its first frame.
  frame_ = 0;
  utt_frames_ = 0;
  state_ = kEndBatch;
}

void OnlineFasterDecoder::ResetDecoder(bool full) {
  StateId start_state = fst_.Start();
  KALDI_ASSERT(start_state != fst::kNoStateId);
  ClearToks(toks_.Clear());
  Arc dummy_arc(0, 0, Weight::One(), start_state);
  Token *dummy_token = new Token(dummy_arc, nullptr);
  toks_.Insert(start_state, dummy_token);
  SetImmortalTokens(dummy_token, dummy_token);
  utt_frames_ = 0;
  if (full) frame_ = 0;
  num_frames_decoded_ = frame_;
}

void OnlineFasterDecoder::MakeLattice(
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
    BaseFloat tot_cost = tok->cost_ - (tok->prev_ ? tok->prev_->cost_ : 0.0),
              graph_cost = tok->arc_.weight.Value(),
              ac_cost = tot_cost - graph_cost;
    arcs_reverse.push_back(LatticeArc(tok->arc_.ilabel, tok->arc_.olabel,
                                      LatticeWeight(graph_cost, ac_cost),
                                      tok->arc_.nextstate));
  }
  // The search's start token carries nothing.
  if (!arcs_reverse.empty() && arcs_reverse.back().nextstate == fst_.Start())
    arcs_reverse.pop_back();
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

void OnlineFasterDecoder::UpdateImmortalToken() {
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
  if (emitting.size() == 1) SetImmortalTokens(*emitting.begin(), immortal_tok_);
}

bool OnlineFasterDecoder::PartialTraceback(
    fst::MutableFst<LatticeArc> *out_fst) {
  UpdateImmortalToken();
  if (immortal_tok_ == prev_immortal_tok_) return false;
  MakeLattice(immortal_tok_, prev_immortal_tok_, out_fst);
  return true;
}

void OnlineFasterDecoder::FinishTraceBack(
    fst::MutableFst<LatticeArc> *fst_out) {
  Token *best_tok = nullptr;
  if (!ReachedFinal()) {
    for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail)
      if (best_tok == nullptr || *best_tok < *(e->val)) best_tok = e->val;
  } else {
    double best_cost = std::numeric_limits<double>::infinity();
    for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail) {
      double cost = e->val->cost_ + fst_.Final(e->key).Value();
      if (cost != std::numeric_limits<double>::infinity() && cost < best_cost) {
        best_cost = cost;
        best_tok = e->val;
      }
    }
  }
  MakeLattice(best_tok, immortal_tok_, fst_out);
}

void OnlineFasterDecoder::TracebackNFrames(
    int32 nframes, fst::MutableFst<LatticeArc> *out_fst) {
  Token *best_tok = nullptr;
  for (const Elem *e = toks_.GetList(); e != nullptr; e = e->tail)
    if (best_tok == nullptr || *best_tok < *(e->val)) best_tok = e->val;
  if (best_tok == nullptr) {
    out_fst->DeleteStates();
    return;
  }
  // The path back to the token before the last nframes emitting arcs.
  const Token *end = best_tok;
  for (; end != nullptr && nframes > 0; end = end->prev_)
    if (end->arc_.ilabel != 0) --nframes;
  MakeLattice(best_tok, end, out_fst);
}

bool OnlineFasterDecoder::EndOfUtterance() {
  fst::VectorFst<LatticeArc> trace;
  int32 sil_frm = opts_.inter_utt_sil / (1 + utt_frames_ / opts_.max_utt_len_);
  TracebackNFrames(sil_frm, &trace);
  std::vector<int32> isymbols;
  fst::GetLinearSymbolSequence(trace, &isymbols,
                               static_cast<std::vector<int32> *>(nullptr),
                               static_cast<LatticeArc::Weight *>(nullptr));
  std::vector<std::vector<int32> > split;
  SplitToPhones(trans_model_, isymbols, &split);
  for (const std::vector<int32> &phone_ali : split)
    if (silence_set_.count(trans_model_.TransitionIdToPhone(phone_ali[0])) == 0)
      return false;
  return true;
}

OnlineFasterDecoder::DecodeState OnlineFasterDecoder::Decode(
    DecodableInterface *decodable) {
  if (state_ == kEndFeats || state_ == kEndUtt)  // a new utterance
    ResetDecoder(state_ == kEndFeats);
  // The base's search decodes frame num_frames_decoded_: this decoder's
  // (or later ones, when the base's AdvanceDecoding went on meanwhile).
  if (num_frames_decoded_ > frame_) {
    utt_frames_ += num_frames_decoded_ - frame_;
    frame_ = num_frames_decoded_;
  }
  num_frames_decoded_ = frame_;
  ProcessNonemitting(std::numeric_limits<float>::max());
  int32 batch_frame = 0;
  Timer timer;
  double tstart = timer.Elapsed(), tstart_batch = tstart;
  for (; !decodable->IsLastFrame(frame_ - 1) && batch_frame < opts_.batch_size;
       ++frame_, ++utt_frames_, ++batch_frame) {
    if (batch_frame != 0 && (batch_frame % opts_.update_interval) == 0) {
      // Adapt the beam to the speed (frames of 10 ms assumed).
      BaseFloat tend = timer.Elapsed();
      BaseFloat elapsed = (tend - tstart) * 1000;
      BaseFloat factor = elapsed / (opts_.rt_max * opts_.update_interval * 10);
      BaseFloat min_factor = opts_.rt_min / opts_.rt_max;
      if (factor > 1 || factor < min_factor) {
        BaseFloat update_factor =
            factor > 1
                ? -std::min(opts_.beam_update * factor, opts_.max_beam_update)
                : std::min(opts_.beam_update / factor, opts_.max_beam_update);
        effective_beam_ += effective_beam_ * update_factor;
        effective_beam_ = std::min(effective_beam_, max_beam_);
      }
      tstart = tend;
    }
    if (batch_frame != 0 && (frame_ % 200) == 0)
      KALDI_VLOG(3) << "Beam: " << effective_beam_ << "; Speed: "
                    << ((timer.Elapsed() - tstart_batch) * 1000) /
                           (batch_frame * 10)
                    << " xRT";
    double weight_cutoff = ProcessEmitting(decodable);
    ProcessNonemitting(weight_cutoff);
  }
  if (batch_frame == opts_.batch_size && !decodable->IsLastFrame(frame_ - 1))
    state_ = EndOfUtterance() ? kEndUtt : kEndBatch;
  else
    state_ = kEndFeats;
  return state_;
}

}  // namespace kaldi
