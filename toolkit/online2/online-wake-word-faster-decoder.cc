#include "online2/online-wake-word-faster-decoder.h"

namespace kaldi {

OnlineWakeWordFasterDecoder::~OnlineWakeWordFasterDecoder() {
  SetImmortalTokens(nullptr, nullptr);
}

void OnlineWakeWordFasterDecoder::SetImmortalTokens(Token *immortal,
                                                    Token *prev_immortal) {
  HoldToken(immortal);
  HoldToken(prev_immortal);
  ReleaseToken(immortal_tok_);
  ReleaseToken(prev_immortal_tok_);
  immortal_tok_ = immortal;
  prev_immortal_tok_ = prev_immortal;
}

void OnlineWakeWordFasterDecoder::SearchRestarted() {
  // Every token of the new search descends from its start token.
  Token *root = nullptr;
  if (const Elem *e = toks_.GetList())
    for (root = e->val; root->prev_ != nullptr; root = root->prev_) {
    }
  SetImmortalTokens(root, root);
}

void OnlineWakeWordFasterDecoder::CheckStarted(const char *what) const {
  if (immortal_tok_ == nullptr)
    KALDI_ERR << what << ": you must call InitDecoding() first";
}

bool OnlineWakeWordFasterDecoder::PartialTraceback(
    fst::MutableFst<LatticeArc> *out_fst) {
  CheckStarted("PartialTraceback");
  if (Token *tok = CommonEmittingAncestor())
    SetImmortalTokens(tok, immortal_tok_);
  if (immortal_tok_ == prev_immortal_tok_) return false;
  MakeLinearLattice(immortal_tok_, prev_immortal_tok_, out_fst);
  return true;
}

void OnlineWakeWordFasterDecoder::FinishTraceBack(
    fst::MutableFst<LatticeArc> *fst_out) {
  CheckStarted("FinishTraceBack");
  MakeLinearLattice(BestToken(), immortal_tok_, fst_out);
}

}  // namespace kaldi
