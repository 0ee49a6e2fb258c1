// Compiling training graphs: from a word sequence (or word acceptor) to the
// graph over transition-ids that forced alignment searches, by composing the
// lexicon, the context FST and the HMMs.
#ifndef KALDI_DECODER_TRAINING_GRAPH_COMPILER_H_
#define KALDI_DECODER_TRAINING_GRAPH_COMPILER_H_

#include <fst/fstlib.h>

#include <memory>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/table-matcher.h"
#include "hmm/transition-model.h"
#include "itf/options-itf.h"
#include "tree/context-dep.h"

namespace kaldi {

struct TrainingGraphCompilerOptions {
  BaseFloat transition_scale;
  BaseFloat self_loop_scale;
  bool rm_eps;
  bool reorder;

  explicit TrainingGraphCompilerOptions(BaseFloat transition_scale = 1.0,
                                        BaseFloat self_loop_scale = 1.0,
                                        bool b = true)
      : transition_scale(transition_scale),
        self_loop_scale(self_loop_scale),
        rm_eps(false),
        reorder(b) {}

  void Register(OptionsItf *opts) {
    opts->Register("transition-scale", &transition_scale,
                   "Scale of transition probabilities (excluding self-loops)");
    opts->Register("self-loop-scale", &self_loop_scale,
                   "Scale of self-loop vs. non-self-loop probability mass ");
    opts->Register("reorder", &reorder,
                   "Reorder transition ids for greater decoding efficiency.");
    opts->Register("rm-eps", &rm_eps,
                   "Remove [most] epsilons before minimization (only "
                   "applicable if disambig symbols present)");
  }
};

class TrainingGraphCompiler {
 public:
  // Keeps references to trans_model and ctx_dep; takes ownership of lex_fst
  // (the lexicon with optional silence, input phones, output words), which
  // may be null for a compiler that only compiles from LG. disambig_syms are
  // the phone-level disambiguation symbols; none may be a phone.
  TrainingGraphCompiler(const TransitionModel &trans_model,
                        const ContextDependency &ctx_dep,
                        fst::VectorFst<fst::StdArc> *lex_fst,
                        const std::vector<int32> &disambig_syms,
                        const TrainingGraphCompilerOptions &opts);

  // The graph of one word acceptor (or transducer) G: HCLG with self-loops,
  // written into *out_fst. Not const because of the lexicon's composition
  // cache.
  bool CompileGraph(const fst::VectorFst<fst::StdArc> &word_grammar,
                    fst::VectorFst<fst::StdArc> *out_fst);

  // As CompileGraph, from a given LG (phones in, words out).
  bool CompileGraphFromLG(const fst::VectorFst<fst::StdArc> &phone2word_fst,
                          fst::VectorFst<fst::StdArc> *out_fst);

  // One graph per word FST; *out_fsts gets one new FST per input (the caller
  // owns them). Stops at the first failure.
  bool CompileGraphs(
      const std::vector<const fst::VectorFst<fst::StdArc> *> &word_fsts,
      std::vector<fst::VectorFst<fst::StdArc> *> *out_fsts);

  // The graph of a word sequence (a linear acceptor of it).
  bool CompileGraphFromText(const std::vector<int32> &transcript,
                            fst::VectorFst<fst::StdArc> *out_fst);

  bool CompileGraphsFromText(
      const std::vector<std::vector<int32> > &transcripts,
      std::vector<fst::VectorFst<fst::StdArc> *> *out_fsts);

 private:
  const TransitionModel &trans_model_;
  const ContextDependency &ctx_dep_;
  std::unique_ptr<fst::VectorFst<fst::StdArc> > lex_fst_;
  std::vector<int32> disambig_syms_;
  fst::TableComposeCache<fst::Fst<fst::StdArc> > lex_cache_;
  TrainingGraphCompilerOptions opts_;
  int32 subsequential_symbol_;
};

}  // namespace kaldi

#endif  // KALDI_DECODER_TRAINING_GRAPH_COMPILER_H_
