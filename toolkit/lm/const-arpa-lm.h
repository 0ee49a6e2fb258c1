// Constant ARPA language models: an n-gram model in one read-only block of
// 32-bit words, built once from an ARPA file and queried for n-gram
// log-probabilities (lattice rescoring with large models).
//
// Layout of the block: one record per stored history, sorted by word
// sequence,
//   logprob, backoff_logprob, num_children, (word, child_info) * num_children
// (floats stored by their bits), the children sorted by word. A child_info
// is even for a leaf: the bits of its log-probability with the lowest bit
// cleared. An odd child_info points to the child's record: a positive
// child_info / 2 is the distance from the parent record, a non-positive one
// the negated index of an overflow table of record offsets (for distances
// above 2^30 - 1). Unigrams always have records; a table indexed by word
// gives their offsets.
//
// On disk (binary only): <ConstArpaLm> <LmInfo> bos eos unk order </LmInfo>
// <LmStates> size (int64) and the raw block </LmStates> <LmUnigram> count and
// raw int64 offsets plus one (0: no unigram) </LmUnigram> <LmOverflow> count
// and raw int64 offsets plus one </LmOverflow> </ConstArpaLm>.
#ifndef KALDI_LM_CONST_ARPA_LM_H_
#define KALDI_LM_CONST_ARPA_LM_H_

#include <fst/arc.h>

#include <deque>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/deterministic-fst.h"
#include "lm/arpa-file-parser.h"
#include "util/stl-utils.h"

namespace kaldi {

class ConstArpaLm {
 public:
  // An empty model, to be filled by Read.
  ConstArpaLm();

  // A model from the parts a builder made (block offsets as on disk: offset
  // plus one, 0 for none).
  ConstArpaLm(int32 bos_symbol, int32 eos_symbol, int32 unk_symbol,
              int32 ngram_order, std::vector<int32> lm_states,
              std::vector<int64> unigram_states,
              std::vector<int64> overflow_buffer);

  // Reads a model (binary only; also the older format without tokens).
  // Every size and offset is checked to lie inside the model.
  void Read(std::istream &is, bool binary);

  // Writes the model (binary only).
  void Write(std::ostream &os, bool binary) const;

  // Writes the model as an ARPA text with integer words: base-10 values,
  // each printed so that reading the text back (BuildConstArpaLm) gives
  // this model's stored values again.
  void WriteArpa(std::ostream &os) const;

  // Log-probability (natural log) of `word` after the history `hist`
  // (oldest first), backing off as needed; words without a unigram are
  // first mapped to the unknown-word symbol when the model has one.
  // Returns -infinity for an unknown unigram when it has none.
  float GetNgramLogprob(const int32 word, const std::vector<int32> &hist) const;

  // True if `hist` has successors, i.e. is a state of the model's FST form.
  bool HistoryStateExists(const std::vector<int32> &hist) const;

  int32 BosSymbol() const { return bos_symbol_; }
  int32 EosSymbol() const { return eos_symbol_; }
  int32 UnkSymbol() const { return unk_symbol_; }
  int32 NgramOrder() const { return ngram_order_; }
  bool Initialized() const { return initialized_; }

 private:
  void ReadInternal(std::istream &is, bool binary);
  void ReadInternalOldFormat(std::istream &is, bool binary);
  // Checks what was read; makes the model initialized.
  void Validate();

  float GetNgramLogprobRecurse(const int32 word,
                               const std::vector<int32> &hist) const;
  // The record of `seq`, or -1 where it has none (also for leaves above
  // the unigrams).
  int64 GetLmState(const std::vector<int32> &seq) const;
  // The child_info of `word` under the record at `parent`, if any.
  bool GetChildInfo(const int32 word, int64 parent, int32 *child_info) const;
  // The child's record (-1 for a leaf) and log-probability.
  void DecodeChildInfo(const int32 child_info, int64 parent,
                       int64 *child_lm_state, float *logprob) const;
  // The record of the unigram `word`, or -1.
  int64 UnigramState(int32 word) const;

  struct ArpaLine;
  void WriteArpaRecurse(int64 lm_state, const std::vector<int32> &seq,
                        std::vector<ArpaLine> *output) const;

  bool initialized_;
  int32 bos_symbol_;
  int32 eos_symbol_;
  int32 unk_symbol_;  // -1: none
  int32 ngram_order_;
  std::vector<int32> lm_states_;
  std::vector<int64> unigram_states_;   // per word: offset + 1, or 0
  std::vector<int64> overflow_buffer_;  // offset + 1, or 0
};

// Builds a ConstArpaLm from an ARPA file of integer word ids: each n-gram
// but those of the highest order gets a history, and the histories are laid
// out as ConstArpaLm describes. Raises on a duplicate history or an n-gram
// whose history is missing.
// A constant ARPA model as an on-demand FST: states are the histories the
// model stores (starting with <s>), arcs carry a word's back-off
// log-probability (negated), finals that of </s>. Words the model cannot
// score (no unigram and no unknown-word symbol) have no arc. Refers to the
// model, which must outlive it.
class ConstArpaLmDeterministicFst
    : public fst::DeterministicOnDemandFst<fst::StdArc> {
 public:
  typedef fst::StdArc::Weight Weight;
  typedef fst::StdArc::StateId StateId;
  typedef fst::StdArc::Label Label;

  explicit ConstArpaLmDeterministicFst(const ConstArpaLm &lm);

  StateId Start() override { return start_state_; }
  Weight Final(StateId s) override;
  bool GetArc(StateId s, Label ilabel, fst::StdArc *oarc) override;

 private:
  typedef std::unordered_map<std::vector<Label>, StateId, VectorHasher<Label> >
      MapType;
  StateId start_state_;
  MapType wseq_to_state_;
  std::vector<std::vector<Label> > state_to_wseq_;
  const ConstArpaLm &lm_;
};

class ConstArpaLmBuilder : public ArpaFileParser {
 public:
  explicit ConstArpaLmBuilder(ArpaParseOptions options);
  ~ConstArpaLmBuilder() override;

  // Writes the model built by Read (binary only).
  void Write(std::ostream &os, bool binary) const;

  // The largest distance of a child record stored in place (2^30 - 1);
  // tests lower it to reach the overflow table.
  void SetMaxAddressOffset(const int32 max_address_offset);

  // The largest unigram id: the model keeps a table entry (8 bytes) for
  // every id up to the largest unigram.
  static constexpr int32 kMaxUnigramId = (1 << 26) - 1;

 protected:
  void HeaderAvailable() override;
  void ConsumeNGram(const NGram &ngram) override;
  void ReadComplete() override;

 private:
  class LmState;
  // Word sequence -> its state, the sequences kept in one array.
  class HistoryTable;

  bool is_built_;
  int32 max_address_offset_;
  int32 ngram_order_;
  int32 num_words_;  // largest unigram id plus one
  std::unique_ptr<HistoryTable> histories_;
  std::deque<LmState> states_;  // one allocation per block of states
  std::unique_ptr<ConstArpaLm> lm_;
};

// Reads the ARPA file (integer word ids) with `options`, builds the
// constant model and writes it to `const_arpa_wxfilename` (binary, with
// the binary header).
bool BuildConstArpaLm(const ArpaParseOptions &options,
                      const std::string &arpa_rxfilename,
                      const std::string &const_arpa_wxfilename);

}  // namespace kaldi

#endif  // KALDI_LM_CONST_ARPA_LM_H_
