/*
 * Turns word ids into the strings the recurrent model scores, and offers that model as an acceptor
 * grown on demand. The constructor restores the network and loads the word list; GetLogProb then
 * maps ids to words and passes the hidden layer in and out, keeping no history of its own.
 * RnnlmDeterministicFst keeps it instead: GetArc scores a word from a state's words and hidden
 * layer, then files the outcome under a new or an existing state. State numbers therefore come
 * from Start or from an earlier GetArc.
 */
#include "lm/kaldi-rnnlm.h"

#include <fst/symbol-table.h>

#include <memory>
#include <utility>

#include "util/kaldi-io.h"

namespace kaldi {

KaldiRnnlmWrapper::KaldiRnnlmWrapper(
    const KaldiRnnlmWrapperOpts &opts, const std::string &unk_prob_rspecifier,
    const std::string &word_symbol_table_rxfilename,
    const std::string &rnnlm_rxfilename) {
  // restoreNet opens the file named here, so the name has to be set first. Restoring also draws
  // initial weights from rand(), so seeding beforehand makes those draws repeatable.
  rnnlm_.setRnnLMFile(rnnlm_rxfilename);
  rnnlm_.setRandSeed(1);
  rnnlm_.setUnkSym(opts.unk_symbol);
  rnnlm_.setUnkPenalty(unk_prob_rspecifier);
  rnnlm_.restoreNet();

  std::unique_ptr<fst::SymbolTable> word_symbols;
  {
    Input ki;
    if (ki.Open(word_symbol_table_rxfilename))
      word_symbols.reset(fst::SymbolTable::ReadText(
          ki.Stream(), PrintableRxfilename(word_symbol_table_rxfilename)));
  }
  if (word_symbols == nullptr)
    KALDI_ERR << "Could not read symbol table from file "
              << word_symbol_table_rxfilename;
  // One extra slot holds the sentence end: a table with ids 0 to 2 gives a list of 4 entries and
  // eos_ = 3. Find returns an empty string for a missing id, so a gap in the ids raises in the
  // loop.
  label_to_word_.resize(word_symbols->NumSymbols() + 1);
  for (size_t i = 0; i + 1 < label_to_word_.size(); ++i) {
    label_to_word_[i] = word_symbols->Find(static_cast<int64>(i));
    if (label_to_word_[i] == "")
      KALDI_ERR << "Could not find word for integer " << i << "in the word "
                << "symbol table, mismatched symbol table or you have "
                << "discontinuous integers in your symbol table?";
  }
  label_to_word_.back() = opts.eos_symbol;
  eos_ = label_to_word_.size() - 1;
}

const std::string &KaldiRnnlmWrapper::Word(int32 id) const {
  if (id < 0 || static_cast<size_t>(id) >= label_to_word_.size())
    KALDI_ERR << "KaldiRnnlmWrapper: word id " << id
              << " is outside the word list (ids 0 to "
              << label_to_word_.size() - 1 << ")";
  return label_to_word_[id];
}

BaseFloat KaldiRnnlmWrapper::GetLogProb(int32 word,
                                        const std::vector<int32> &wseq,
                                        const std::vector<float> &context_in,
                                        std::vector<float> *context_out) {
  std::vector<std::string> wseq_symbols(wseq.size());
  for (size_t i = 0; i < wseq_symbols.size(); ++i)
    wseq_symbols[i] = Word(wseq[i]);
  return rnnlm_.computeConditionalLogprob(Word(word), wseq_symbols, context_in,
                                          context_out);
}

RnnlmDeterministicFst::RnnlmDeterministicFst(int32 max_ngram_order,
                                             KaldiRnnlmWrapper *rnnlm) {
  KALDI_ASSERT(rnnlm != NULL);
  max_ngram_order_ = max_ngram_order;
  rnnlm_ = rnnlm;
  std::vector<Label> bos;
  state_to_wseq_.push_back(bos);
  state_to_context_.push_back(
      std::vector<float>(rnnlm->GetHiddenLayerSize(), 1.0));
  wseq_to_state_[bos] = 0;
  start_state_ = 0;
}

fst::StdArc::Weight RnnlmDeterministicFst::Final(StateId s) {
  KALDI_ASSERT(static_cast<size_t>(s) < state_to_wseq_.size());
  BaseFloat logprob = rnnlm_->GetLogProb(rnnlm_->GetEos(), state_to_wseq_[s],
                                         state_to_context_[s], NULL);
  return Weight(-logprob);
}

bool RnnlmDeterministicFst::GetArc(StateId s, Label ilabel, fst::StdArc *oarc) {
  KALDI_ASSERT(static_cast<size_t>(s) < state_to_wseq_.size());
  std::vector<Label> wseq = state_to_wseq_[s];
  std::vector<float> new_context(rnnlm_->GetHiddenLayerSize());
  BaseFloat logprob =
      rnnlm_->GetLogProb(ilabel, wseq, state_to_context_[s], &new_context);
  wseq.push_back(ilabel);
  // With max_ngram_order 3, the state 5 8 followed by 9 becomes 8 9; with 1, each arc leads back
  // to the empty history.
  if (max_ngram_order_ > 0) {
    // A state keeps at most max_ngram_order - 1 words.
    while (wseq.size() >= static_cast<size_t>(max_ngram_order_))
      wseq.erase(wseq.begin());
  }
  std::pair<MapType::iterator, bool> result = wseq_to_state_.insert(
      std::make_pair(wseq, static_cast<StateId>(state_to_wseq_.size())));
  // A history met before keeps the hidden layer of its first visit and new_context is dropped, so
  // with a bounded order a score can depend on which arcs were requested first.
  if (result.second) {
    state_to_wseq_.push_back(wseq);
    state_to_context_.push_back(new_context);
  }
  oarc->ilabel = ilabel;
  oarc->olabel = ilabel;
  oarc->nextstate = result.first->second;
  oarc->weight = Weight(-logprob);
  return true;
}

}  // namespace kaldi
