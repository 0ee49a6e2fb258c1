// Recurrent language models for rescoring: a restored recurrent model with
// the word list of a symbol table, scoring word ids after histories, and
// the on-demand FST whose states are (bounded) histories of such a model.
#ifndef KALDI_LM_KALDI_RNNLM_H_
#define KALDI_LM_KALDI_RNNLM_H_

#include <fst/arc.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/deterministic-fst.h"
#include "itf/options-itf.h"
#include "lm/mikolov-rnnlm-lib.h"
#include "util/stl-utils.h"

namespace kaldi {

struct KaldiRnnlmWrapperOpts {
  std::string unk_symbol;  // the model's word for out-of-vocabulary words
  std::string eos_symbol;  // the model's sentence end

  KaldiRnnlmWrapperOpts() : unk_symbol("<RNN_UNK>"), eos_symbol("</s>") {}

  void Register(OptionsItf *opts) {
    opts->Register("unk-symbol", &unk_symbol,
                   "Symbol for out-of-vocabulary words in rnnlm.");
    opts->Register("eos-symbol", &eos_symbol,
                   "End of sentence symbol in rnnlm.");
  }
};

class KaldiRnnlmWrapper {
 public:
  // Restores the model `rnnlm_rxfilename` (seeding the C library's
  // generator with 1), reads the unknown-word probabilities of the table
  // `unk_prob_rspecifier` (none if empty) and the word list of the symbol
  // table `word_symbol_table_rxfilename`, whose ids must run from 0 without
  // gaps; the sentence end gets the id after the last.
  KaldiRnnlmWrapper(const KaldiRnnlmWrapperOpts &opts,
                    const std::string &unk_prob_rspecifier,
                    const std::string &word_symbol_table_rxfilename,
                    const std::string &rnnlm_rxfilename);

  int32 GetHiddenLayerSize() const { return rnnlm_.getHiddenLayerSize(); }
  int32 GetEos() const { return eos_; }

  // The log-probability of the word id `word` after the ids `wseq`, the
  // hidden layer starting from `context_in`; the new hidden layer goes to
  // *context_out unless it is null. Ids outside the word list raise.
  BaseFloat GetLogProb(int32 word, const std::vector<int32> &wseq,
                       const std::vector<float> &context_in,
                       std::vector<float> *context_out);

 private:
  const std::string &Word(int32 id) const;

  rnnlm::CRnnLM rnnlm_;
  std::vector<std::string> label_to_word_;
  int32 eos_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(KaldiRnnlmWrapper);
};

// States are word histories of at most max_ngram_order - 1 words (all
// words if max_ngram_order <= 0), each with the hidden layer it was reached
// with; the start state is the empty history with a hidden layer of ones.
// Refers to the wrapper, which must outlive it.
class RnnlmDeterministicFst
    : public fst::DeterministicOnDemandFst<fst::StdArc> {
 public:
  typedef fst::StdArc::Weight Weight;
  typedef fst::StdArc::StateId StateId;
  typedef fst::StdArc::Label Label;

  RnnlmDeterministicFst(int32 max_ngram_order, KaldiRnnlmWrapper *rnnlm);

  StateId Start() override { return start_state_; }
  Weight Final(StateId s) override;
  bool GetArc(StateId s, Label ilabel, fst::StdArc *oarc) override;

 private:
  typedef std::unordered_map<std::vector<Label>, StateId, VectorHasher<Label> >
      MapType;
  StateId start_state_;
  MapType wseq_to_state_;
  std::vector<std::vector<Label> > state_to_wseq_;
  KaldiRnnlmWrapper *rnnlm_;
  int32 max_ngram_order_;
  std::vector<std::vector<float> > state_to_context_;
};

}  // namespace kaldi

#endif  // KALDI_LM_KALDI_RNNLM_H_
