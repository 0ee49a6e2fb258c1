// Reading of ARPA-format n-gram language models: the parse options, the
// n-gram record, and the abstract parser that hands each n-gram of a file
// to a derived class.
#ifndef KALDI_LM_ARPA_FILE_PARSER_H_
#define KALDI_LM_ARPA_FILE_PARSER_H_

#include <fst/symbol-table.h>

#include <istream>
#include <string>
#include <vector>

#include "base/kaldi-types.h"
#include "itf/options-itf.h"

namespace kaldi {

// Options of ArpaFileParser.
struct ArpaParseOptions {
  // What the parser does with a word its symbol table lacks.
  enum OovHandling {
    kRaiseError,      // a fatal error
    kAddToSymbols,    // the word is added to the table
    kReplaceWithUnk,  // the word becomes unk_symbol
    kSkipNGram        // the n-gram is left out (with a warning)
  };

  ArpaParseOptions()
      : bos_symbol(-1),
        eos_symbol(-1),
        unk_symbol(-1),
        oov_handling(kRaiseError),
        max_warnings(30) {}

  // Registers the warning limit only: callers pass the symbols in their own
  // forms (words or integer ids).
  void Register(OptionsItf *opts) {
    opts->Register("max-arpa-warnings", &max_warnings,
                   "Maximum warnings to report on ARPA parsing, "
                   "0 to disable, -1 to show all");
  }

  int32 bos_symbol;          // id of <s>; required, not epsilon
  int32 eos_symbol;          // id of </s>; required, not epsilon
  int32 unk_symbol;          // id of <unk>; required for kReplaceWithUnk
  OovHandling oov_handling;  // unknown words (with a symbol table)
  int32 max_warnings;        // warnings reported; negative: all
};

// One n-gram of an ARPA file, probabilities in natural logarithms.
struct NGram {
  NGram() : logprob(0.0), backoff(0.0) {}
  std::vector<int32> words;  // word ids, left to right
  float logprob;             // log-probability of the n-gram
  float backoff;             // log back-off weight; 0 when the file has none
};

// Abstract reader of ARPA files: Read walks the header and the n-gram
// sections and calls ConsumeNGram for every n-gram, lower orders first, in
// file order. ArpaLmCompiler and ConstArpaLmBuilder derive from it.
class ArpaFileParser {
 public:
  // With a symbol table, the file holds words, mapped to ids through the
  // table (which kAddToSymbols may extend; it is not owned); the options'
  // symbols must be in it. With a null table the file holds non-negative
  // integer ids and oov_handling has no effect.
  ArpaFileParser(const ArpaParseOptions &options, fst::SymbolTable *symbols);
  virtual ~ArpaFileParser();

  // Parses a whole ARPA stream. Raises KaldiFatalError, naming the line, on
  // malformed input. The parser may read again after a failure.
  void Read(std::istream &is);

  const ArpaParseOptions &Options() const { return options_; }

  // The largest n-gram order a header may announce (counts are kept per
  // order, so the order sizes a table).
  static constexpr int32 kMaxNgramOrder = 1000;

 protected:
  // Called before the first line is read.
  virtual void ReadStarted() {}
  // Called once the header has been read: NgramCounts() is valid from here.
  virtual void HeaderAvailable() {}
  // Receives each n-gram; all (k-1)-grams come before the first k-gram.
  virtual void ConsumeNGram(const NGram &ngram) = 0;
  // Called after the last n-gram.
  virtual void ReadComplete() {}

  // The table words are mapped through (null for integer files).
  const fst::SymbolTable *Symbols() const { return symbols_; }
  // During ConsumeNGram: the number of the line being parsed.
  int32 LineNumber() const { return line_number_; }
  // During ConsumeNGram: "line N [text]", for messages.
  std::string LineReference() const;
  // Counts a warning; true while the count is within max_warnings.
  bool ShouldWarn();
  // The count of n-grams of each order (index order - 1) the header gave.
  const std::vector<int32> &NgramCounts() const { return ngram_counts_; }

 private:
  ArpaParseOptions options_;
  fst::SymbolTable *symbols_;  // not owned
  int32 line_number_;
  uint32 warning_count_;
  std::string current_line_;
  std::vector<int32> ngram_counts_;
};

}  // namespace kaldi

#endif  // KALDI_LM_ARPA_FILE_PARSER_H_
