/*
 * Hands out the best path in pieces by tracing back between two reference-held tokens, which start
 * at the root of a new search and move forward as the active tokens come to share a later
 * ancestor.
 */
#include "decoder/immortal-traceback-decoder.h"

namespace kaldi {

ImmortalTracebackDecoder::~ImmortalTracebackDecoder() {
  SetImmortalTokens(nullptr, nullptr);
}

void ImmortalTracebackDecoder::SetImmortalTokens(Token *immortal,
                                                 Token *prev_immortal) {
  // The new tokens are held before the old ones are released because they can be the same:
  // TracebackToImmortal passes the current immortal_tok_ as prev_immortal.
  HoldToken(immortal);
  HoldToken(prev_immortal);
  ReleaseToken(immortal_tok_);
  ReleaseToken(prev_immortal_tok_);
  immortal_tok_ = immortal;
  prev_immortal_tok_ = prev_immortal;
}

void ImmortalTracebackDecoder::SearchRestarted() {
  Token *root = nullptr;
  if (const Elem *e = toks_.GetList())
    for (root = e->val; root->prev_ != nullptr; root = root->prev_) {
    }
  SetImmortalTokens(root, root);
}

bool ImmortalTracebackDecoder::TracebackToImmortal(
    fst::MutableFst<LatticeArc> *out_fst) {
  if (Token *tok = CommonEmittingAncestor())
    SetImmortalTokens(tok, immortal_tok_);
  if (immortal_tok_ == prev_immortal_tok_) return false;
  MakeLinearLattice(immortal_tok_, prev_immortal_tok_, out_fst);
  return true;
}

void ImmortalTracebackDecoder::TracebackFromImmortal(
    fst::MutableFst<LatticeArc> *fst_out) const {
  MakeLinearLattice(BestToken(), immortal_tok_, fst_out);
}

}  // namespace kaldi
