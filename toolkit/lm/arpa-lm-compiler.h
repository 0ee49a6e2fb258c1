// ArpaLmCompiler: an ARPA n-gram model compiled into a grammar FST (G), as
// arpa2fst does.
#ifndef KALDI_LM_ARPA_LM_COMPILER_H_
#define KALDI_LM_ARPA_LM_COMPILER_H_

#include <fst/arc.h>
#include <fst/vector-fst.h>

#include <memory>

#include "lm/arpa-file-parser.h"

namespace kaldi {

// The history-keyed builder behind ArpaLmCompiler (one per key type).
class ArpaLmCompilerImplInterface {
 public:
  virtual ~ArpaLmCompilerImplInterface() {}
  virtual void ConsumeNGram(const NGram &ngram, bool is_highest) = 0;
};

// Builds the FST while parsing: one state per n-gram history, an arc per
// n-gram, and from each history state a back-off arc to its shorter history
// with the back-off weight. Back-off arcs carry `sub_eps` on the input side
// (0: epsilon). With sub_eps 0, <s> and </s> are real arcs (<s> from a start
// state of its own, </s> into one final state); otherwise <s> is implied by
// the start state and </s> becomes final weights. The highest order's arcs
// go straight to the back-off state of their history. After reading, states
// whose only way out is a back-off arc are removed (only with sub_eps != 0).
class ArpaLmCompiler : public ArpaFileParser {
 public:
  ArpaLmCompiler(const ArpaParseOptions &options, int sub_eps,
                 fst::SymbolTable *symbols);
  ~ArpaLmCompiler() override;

  const fst::StdVectorFst &Fst() const { return fst_; }
  fst::StdVectorFst *MutableFst() { return &fst_; }

 protected:
  void HeaderAvailable() override;
  void ConsumeNGram(const NGram &ngram) override;
  void ReadComplete() override;

 private:
  // Turns the back-off arcs of non-final states with no other arc into
  // epsilons, then removes those epsilons locally.
  void RemoveRedundantStates();
  // Raises when the FST has no start state (no <s> unigram).
  void Check() const;

  int sub_eps_;
  std::unique_ptr<ArpaLmCompilerImplInterface> impl_;
  fst::StdVectorFst fst_;
  template <class HistKey>
  friend class ArpaLmCompilerImpl;
};

}  // namespace kaldi

#endif  // KALDI_LM_ARPA_LM_COMPILER_H_
