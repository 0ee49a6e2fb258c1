/*
 * Runs a beam search batch by batch and reports whether the features, the utterance or just the
 * batch ended. Decode starts a new search if the last call ended an utterance, then alternates
 * emitting and non-emitting steps while fitting the beam to the measured speed. frame_ runs on
 * across utterances of one stream, whereas utt_frames_ restarts with each, and the base's frame
 * count is aligned with frame_ before each batch. The last piece of a hypothesis has to be traced
 * back before the next Decode, which discards its tokens.
 */
#include "online/online-faster-decoder.h"

#include <algorithm>
#include <limits>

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

// CheckedOpts sits in the base initializer so that bad options raise before the search is built.
// Starting in kEndFeats makes the first Decode do a full reset.
OnlineFasterDecoder::OnlineFasterDecoder(const fst::Fst<fst::StdArc> &fst,
                                         const OnlineFasterDecoderOpts &opts,
                                         const std::vector<int32> &sil_phones,
                                         const TransitionModel &trans_model)
    : ImmortalTracebackDecoder(fst, CheckedOpts(opts)),
      opts_(opts),
      silence_set_(sil_phones),
      trans_model_(trans_model),
      max_beam_(opts.beam),
      effective_beam_(FasterDecoder::config_.beam),
      state_(kEndFeats),
      frame_(0),
      utt_frames_(0) {}

void OnlineFasterDecoder::SearchRestarted() {
  ImmortalTracebackDecoder::SearchRestarted();
  // Decode goes on with the base's search, from its first frame.
  frame_ = 0;
  utt_frames_ = 0;
  // Any other state would make the next Decode call ResetDecoder and throw away the search the
  // base has just set up.
  state_ = kEndBatch;
}

void OnlineFasterDecoder::ResetDecoder(bool full) {
  StateId start_state = fst_.Start();
  KALDI_ASSERT(start_state != fst::kNoStateId);
  ClearToks(toks_.Clear());
  Arc dummy_arc(0, 0, Weight::One(), start_state);
  Token *dummy_token = new Token(dummy_arc, nullptr);
  toks_.Insert(start_state, dummy_token);
  // The start token is the ancestor of all tokens to come, so it serves as the first immortal one;
  // the old immortal token belonged to the search just cleared.
  SetImmortalTokens(dummy_token, dummy_token);
  utt_frames_ = 0;
  // After kEndUtt the same stream continues, so its frame numbers must go on.
  if (full) frame_ = 0;
  num_frames_decoded_ = frame_;
}

bool OnlineFasterDecoder::PartialTraceback(
    fst::MutableFst<LatticeArc> *out_fst) {
  return TracebackToImmortal(out_fst);
}

void OnlineFasterDecoder::FinishTraceBack(
    fst::MutableFst<LatticeArc> *fst_out) {
  TracebackFromImmortal(fst_out);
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
  // Arcs with input label 0 consume no frame and are not counted. For nframes 2 and labels 7, 0,
  // 5, 3 going back, the walk counts 7 and 5 and leaves end at the token labelled 3.
  for (; end != nullptr && nframes > 0; end = end->prev_)
    if (end->arc_.ilabel != 0) --nframes;
  MakeLinearLattice(best_tok, end, out_fst);
}

bool OnlineFasterDecoder::EndOfUtterance() {
  fst::VectorFst<LatticeArc> trace;
  // Integer division lowers the silence demanded as the utterance grows. With the defaults it is
  // 50 / 1 = 50 frames below 1500, 50 / 2 = 25 from 1500 and 50 / 3 = 16 from 3000.
  int32 sil_frm = opts_.inter_utt_sil / (1 + utt_frames_ / opts_.max_utt_len_);
  TracebackNFrames(sil_frm, &trace);
  std::vector<int32> isymbols;
  fst::GetLinearSymbolSequence(trace, &isymbols,
                               static_cast<std::vector<int32> *>(nullptr),
                               static_cast<LatticeArc::Weight *>(nullptr));
  std::vector<std::vector<int32> > split;
  SplitToPhones(trans_model_, isymbols, &split);
  // The ids of one group belong to one phone, so the first identifies it; a single phone outside
  // the silence set refuses the end.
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
  // No cutoff applies here: after a reset the emitting states may be reachable from the start
  // token only through epsilon arcs.
  ProcessNonemitting(std::numeric_limits<float>::max());
  int32 batch_frame = 0;
  Timer timer;
  double tstart = timer.Elapsed(), tstart_batch = tstart;
  // IsLastFrame(frame_ - 1) asks whether frame_ itself exists, so the loop ends before
  // ProcessEmitting would request a missing frame.
  for (; !decodable->IsLastFrame(frame_ - 1) && batch_frame < opts_.batch_size;
       ++frame_, ++utt_frames_, ++batch_frame) {
    if (batch_frame != 0 && (batch_frame % opts_.update_interval) == 0) {
      // Adapt the beam to the speed (frames of 10 ms assumed).
      BaseFloat tend = timer.Elapsed();
      BaseFloat elapsed = (tend - tstart) * 1000;
      // A factor of 1 means running at exactly rt_max. With the defaults the budget for 3 frames
      // is 0.75 * 3 * 10 = 22.5 ms, so 45 ms gives factor 2 and narrows the beam by 0.01 * 2, or
      // 2%. A factor of 0.5 widens it by 0.01 / 0.5, also 2%. Both changes are capped at 5%.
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
  // The silence test runs only if frames remain; a batch that fills up exactly at the end of the
  // stream still yields kEndFeats.
  if (batch_frame == opts_.batch_size && !decodable->IsLastFrame(frame_ - 1))
    state_ = EndOfUtterance() ? kEndUtt : kEndBatch;
  else
    state_ = kEndFeats;
  return state_;
}

}  // namespace kaldi
