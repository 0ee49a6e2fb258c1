/*
 * Builds training graphs by composing transcript, lexicon, phone context and HMMs in turn, so that
 * the result reads transition-ids and writes words. The constructor prepares the lexicon once for
 * all utterances. The text and grammar entry points lead to CompileGraph, which composes lexicon
 * and word grammar and hands the result to CompileGraphFromLG; a caller that already has such a
 * composition can enter there and needs no lexicon. An empty result from any of the three
 * compositions raises an error instead of returning false.
 */
#include "decoder/training-graph-compiler.h"

#include <algorithm>

#include "fstext/context-fst.h"
#include "fstext/deterministic-fst.h"
#include "fstext/fstext-utils.h"
#include "fstext/remove-eps-local.h"
#include "hmm/hmm-utils.h"
#include "util/stl-utils.h"

namespace kaldi {

TrainingGraphCompiler::TrainingGraphCompiler(
    const TransitionModel &trans_model, const ContextDependency &ctx_dep,
    fst::VectorFst<fst::StdArc> *lex_fst,
    const std::vector<int32> &disambig_syms,
    const TrainingGraphCompilerOptions &opts)
    : trans_model_(trans_model),
      ctx_dep_(ctx_dep),
      lex_fst_(lex_fst),
      disambig_syms_(disambig_syms),
      opts_(opts) {
  const std::vector<int32> &phones = trans_model_.GetPhones();
  KALDI_ASSERT(!phones.empty());
  KALDI_ASSERT(IsSortedAndUniq(phones));
  SortAndUniq(&disambig_syms_);
  for (int32 sym : disambig_syms_)
    if (std::binary_search(phones.begin(), phones.end(), sym))
      KALDI_ERR << "Disambiguation symbol " << sym << " is also a phone.";
  // The symbol that ends phone sequences for the context FST: above every
  // phone and disambiguation symbol.
  subsequential_symbol_ = 1 + phones.back();
  // With phones up to 40 and disambiguation symbols 41 to 43, the first guess of 41 is taken, so
  // the symbol becomes 44. The list was sorted above, so back() is its largest entry.
  if (!disambig_syms_.empty() && subsequential_symbol_ <= disambig_syms_.back())
    subsequential_symbol_ = 1 + disambig_syms_.back();
  if (lex_fst_ == nullptr) return;
  // With right context, the context FST needs the subsequential symbol after
  // each sequence, which the lexicon then passes through.
  if (ctx_dep.CentralPosition() != ctx_dep.ContextWidth() - 1)
    fst::AddSubsequentialLoop(subsequential_symbol_, lex_fst_.get());
  // TableCompose needs the lexicon sorted by output label. Sorting follows the loop insertion
  // because the arcs added there must be in order too.
  fst::ArcSort(lex_fst_.get(), fst::OLabelCompare<fst::StdArc>());
}

bool TrainingGraphCompiler::CompileGraphFromText(
    const std::vector<int32> &transcript,
    fst::VectorFst<fst::StdArc> *out_fst) {
  fst::VectorFst<fst::StdArc> word_fst;
  fst::MakeLinearAcceptor(transcript, &word_fst);
  return CompileGraph(word_fst, out_fst);
}

bool TrainingGraphCompiler::CompileGraphFromLG(
    const fst::VectorFst<fst::StdArc> &phone2word_fst,
    fst::VectorFst<fst::StdArc> *out_fst) {
  using fst::StdArc;
  using fst::VectorFst;
  KALDI_ASSERT(out_fst != nullptr);
  if (phone2word_fst.Start() == fst::kNoStateId)
    KALDI_ERR << "TrainingGraphCompiler: the lexicon and the transcript "
                 "compose to nothing (an empty LG: a word the lexicon cannot "
                 "spell?)";
  const std::vector<int32> &phones = trans_model_.GetPhones();
  // The inverse context FST is expanded as the composition needs it.
  fst::InverseContextFst inv_cfst(subsequential_symbol_, phones, disambig_syms_,
                                  ctx_dep_.ContextWidth(),
                                  ctx_dep_.CentralPosition());
  VectorFst<StdArc> ctx2word_fst;  // C o LG
  fst::ComposeDeterministicOnDemandInverse(phone2word_fst, &inv_cfst,
                                           &ctx2word_fst);
  if (ctx2word_fst.Start() == fst::kNoStateId)
    KALDI_ERR << "TrainingGraphCompiler: composing with the context FST gave "
                 "an empty FST";

  HTransducerConfig h_config;
  h_config.transition_scale = opts_.transition_scale;
  // GetHTransducer must run after the context composition: the inverse context FST assigns its
  // labels as it is expanded, so an earlier IlabelInfo would lack the contexts this graph uses.
  std::vector<int32> disambig_syms_h;  // disambiguation symbols on H's input
  std::unique_ptr<VectorFst<StdArc> > h(
      GetHTransducer(inv_cfst.IlabelInfo(), ctx_dep_, trans_model_, h_config,
                     &disambig_syms_h));

  VectorFst<StdArc> &trans2word_fst = *out_fst;
  fst::TableCompose(*h, ctx2word_fst, &trans2word_fst);
  if (trans2word_fst.Start() == fst::kNoStateId)
    KALDI_ERR << "TrainingGraphCompiler: composing with the HMMs gave an "
                 "empty FST";
  // Epsilon removal and determinisation in one (fails if the graph is not
  // determinisable).
  fst::DeterminizeStarInLog(&trans2word_fst);
  // Disambiguation symbols help to keep the graph determinisable, so they become epsilons only
  // after that step. Without rm_eps those epsilons stay; with it some may still remain, since
  // RemoveEpsLocal removes them only where the graph does not grow.
  if (!disambig_syms_h.empty()) {
    fst::RemoveSomeInputSymbols(disambig_syms_h, &trans2word_fst);
    if (opts_.rm_eps) fst::RemoveEpsLocal(&trans2word_fst);
  }
  fst::MinimizeEncoded(&trans2word_fst);
  // Self-loops come last, so the stages above work on a smaller graph. The list is empty because
  // any disambiguation symbols have been removed by now.
  std::vector<int32> no_disambig;
  AddSelfLoops(trans_model_, no_disambig, opts_.self_loop_scale, opts_.reorder,
               true, &trans2word_fst);
  return true;
}

bool TrainingGraphCompiler::CompileGraph(
    const fst::VectorFst<fst::StdArc> &word_grammar,
    fst::VectorFst<fst::StdArc> *out_fst) {
  KALDI_ASSERT(lex_fst_ != nullptr);
  KALDI_ASSERT(out_fst != nullptr);
  fst::VectorFst<fst::StdArc> phone2word_fst;
  // lex_cache_ carries the matching tables for the lexicon from one call to the next, which relies
  // on lex_fst_ staying unchanged after construction.
  fst::TableCompose(*lex_fst_, word_grammar, &phone2word_fst, &lex_cache_);
  return CompileGraphFromLG(phone2word_fst, out_fst);
}

bool TrainingGraphCompiler::CompileGraphsFromText(
    const std::vector<std::vector<int32> > &transcripts,
    std::vector<fst::VectorFst<fst::StdArc> *> *out_fsts) {
  std::vector<fst::VectorFst<fst::StdArc> > word_fsts(transcripts.size());
  std::vector<const fst::VectorFst<fst::StdArc> *> pointers(transcripts.size());
  for (size_t i = 0; i < transcripts.size(); i++) {
    fst::MakeLinearAcceptor(transcripts[i], &word_fsts[i]);
    pointers[i] = &word_fsts[i];
  }
  return CompileGraphs(pointers, out_fsts);
}

bool TrainingGraphCompiler::CompileGraphs(
    const std::vector<const fst::VectorFst<fst::StdArc> *> &word_fsts,
    std::vector<fst::VectorFst<fst::StdArc> *> *out_fsts) {
  out_fsts->resize(word_fsts.size(), nullptr);
  for (size_t i = 0; i < word_fsts.size(); i++) {
    // The unique_ptr frees the graph if CompileGraph fails or raises; after the release, the
    // caller owns it through out_fsts. Graphs finished before a failure stay there.
    std::unique_ptr<fst::VectorFst<fst::StdArc> > graph(
        new fst::VectorFst<fst::StdArc>());
    if (!CompileGraph(*word_fsts[i], graph.get())) return false;
    (*out_fsts)[i] = graph.release();
  }
  return true;
}

}  // namespace kaldi
