// Utilities on alignments and transition models.
#ifndef KALDI_HMM_HMM_UTILS_H_
#define KALDI_HMM_HMM_UTILS_H_

#include <fst/arc.h>
#include <fst/vector-fst.h>

#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fstext/lattice-weight.h"
#include "hmm/transition-model.h"
#include "itf/context-dep-itf.h"
#include "itf/options-itf.h"
#include "util/stl-utils.h"

namespace kaldi {

// Options of GetHTransducer.
struct HTransducerConfig {
  // Scale of the transition log-probabilities (not of the self-loops, which
  // GetHTransducer leaves out).
  BaseFloat transition_scale;
  // The id of #nonterm_bos in phones.txt, for grammar FSTs; -1 without.
  int32 nonterm_phones_offset;
  HTransducerConfig() : transition_scale(1.0), nonterm_phones_offset(-1) {}
  void Register(OptionsItf *opts) {
    opts->Register("transition-scale", &transition_scale,
                   "Scale of transition probs (relative to LM)");
    opts->Register("nonterm-phones-offset", &nonterm_phones_offset,
                   "The integer id of #nonterm_bos in phones.txt, if present. "
                   "Only needs to be set if you are doing grammar decoding, "
                   "see doc/grammar.dox.");
  }
};

struct HmmCacheHash {
  size_t operator()(const std::pair<int32, std::vector<int32> > &p) const {
    VectorHasher<int32> v;
    const size_t prime = 103049;
    return prime * static_cast<size_t>(p.first) + v(p.second);
  }
};

// The acceptors made by GetHmmAsFsa, by (central phone, pdf of each
// pdf-class); the cache owns them.
typedef std::unordered_map<std::pair<int32, std::vector<int32> >,
                           std::unique_ptr<fst::VectorFst<fst::StdArc> >,
                           HmmCacheHash>
    HmmCacheType;

// The acceptor of the HMM of the phone in context `context_window` (labels
// transition-ids, costs the transition costs ignoring self-loops, times
// config.transition_scale), without its self-loops (AddSelfLoops adds them
// later). Without a cache the caller owns the result; with one, the cache
// does, and an acceptor already made for the same phone and pdfs is
// returned again.
fst::VectorFst<fst::StdArc> *GetHmmAsFsa(
    std::vector<int32> context_window,
    const ContextDependencyInterface &ctx_dep,
    const TransitionModel &trans_model, const HTransducerConfig &config,
    HmmCacheType *cache = nullptr);

// The acceptor of the HMM of the phone in context `context_window` with its
// self-loops, every transition's log-probability times prob_scale (a simple
// form of GetHmmAsFsa, mainly for tests). The caller owns the result.
fst::VectorFst<fst::StdArc> *GetHmmAsFsaSimple(
    std::vector<int32> context_window,
    const ContextDependencyInterface &ctx_dep,
    const TransitionModel &trans_model, BaseFloat prob_scale);

// The H transducer without self-loops: transition-ids (and disambiguation
// symbols) in, the labels of the context FST (indices into ilabel_info)
// out, one loop of HMM acceptors. Disambiguation entries of ilabel_info get
// new input symbols from NumTransitionIds() + 1 up, listed in
// *disambig_syms_left; the pair entries of grammar FSTs get their encoded
// special symbols. The caller owns the result.
fst::VectorFst<fst::StdArc> *GetHTransducer(
    const std::vector<std::vector<int32> > &ilabel_info,
    const ContextDependencyInterface &ctx_dep,
    const TransitionModel &trans_model, const HTransducerConfig &config,
    std::vector<int32> *disambig_syms_left);

// Maps the labels of ilabel_info (context windows and disambiguation
// symbols) to new labels that merge the windows of the same central phone
// and pdfs: (*old2new_map)[i] is the new label of old label i, the new
// labels numbered from 0 in the order their first old label comes.
void GetIlabelMapping(const std::vector<std::vector<int32> > &ilabel_info_old,
                      const ContextDependencyInterface &ctx_dep,
                      const TransitionModel &trans_model,
                      std::vector<int32> *old2new_map);

// A one-state transducer from pdf-id plus one (input) to transition-id
// (output), one arc per transition-id. The caller owns the result.
fst::VectorFst<fst::StdArc> *GetPdfToTransitionIdTransducer(
    const TransitionModel &trans_model);

// Adds the self-loops to a graph made without them (input labels
// transition-ids), scaled by self_loop_scale, and multiplies each state's
// ways out by the probability of leaving its HMM state, so that the graph
// stays stochastic. With `reorder` the self-loop comes after the forward
// transition (on the destination state), otherwise before it; states are
// split where needed so that each gets one self-loop. `disambig_syms`
// (in any order) are the other input labels allowed below kNontermBigNumber;
// with check_no_self_loops a self-loop already in the graph raises.
void AddSelfLoops(const TransitionModel &trans_model,
                  const std::vector<int32> &disambig_syms,
                  BaseFloat self_loop_scale, bool reorder,
                  bool check_no_self_loops, fst::VectorFst<fst::StdArc> *fst);

// Splits an alignment (transition-ids) into one piece per phone instance,
// in order; works on alignments whose self-loops come before or after the
// forward transition.  Returns false if the alignment does not look like
// whole phones (it does not start at the start of a phone or end at the end
// of one); the pieces are produced either way.
bool SplitToPhones(const TransitionModel &trans_model,
                   const std::vector<int32> &alignment,
                   std::vector<std::vector<int32> > *split_alignment);

// Converts an alignment of old_trans_model to one of new_trans_model and the
// tree new_ctx_dep, phone instance by phone instance: the phones (mapped by
// *phone_map, indexed by old phone, when it is not null; an unmapped phone
// raises) keep their order; a phone whose topology and length are unchanged
// keeps its path through the HMM, one of another topology or length gets a
// random path of the new topology.  With subsample_factor > 1 the result is
// for a frame rate that many times lower: (frames + subsample_factor - 1) /
// subsample_factor frames, or with repeat_frames as many frames as the input
// (the interleaved alignments of each frame shift), the phone boundaries
// kept where the minimum lengths of the phones allow.  `reorder` says
// whether the result has its self-loops after the forward transition.
// Returns false, with *new_alignment empty, if the alignment does not split
// into whole phones or has too few frames for the new topology.
bool ConvertAlignment(const TransitionModel &old_trans_model,
                      const TransitionModel &new_trans_model,
                      const ContextDependencyInterface &new_ctx_dep,
                      const std::vector<int32> &old_alignment,
                      int32 subsample_factor, bool repeat_frames, bool reorder,
                      const std::vector<int32> *phone_map,
                      std::vector<int32> *new_alignment);

// Splits a phone sequence with word-start and word-end symbols around the
// phones of each word into pronunciations: one entry per word, its word id
// from `words` followed by its phones, and one per stretch of phones outside
// words, 0 followed by the phones.  Returns false (*prons then holds the
// entries made so far) if the symbols do not pair up, a phone is 0, or the
// number of words differs from words.size().
bool ConvertPhnxToProns(const std::vector<int32> &phnx,
                        const std::vector<int32> &words, int32 word_start_sym,
                        int32 word_end_sym,
                        std::vector<std::vector<int32> > *prons);

// Replaces *alignment by a random path (uniform over the choices at each
// state, by RandInt) through the HMM of the central phone of phone_window,
// of alignment->size() frames, without reordering.  Raises if the phone's
// topology has no path of that length.
void GetRandomAlignmentForPhone(const ContextDependencyInterface &ctx_dep,
                                const TransitionModel &trans_model,
                                const std::vector<int32> &phone_window,
                                std::vector<int32> *alignment);

// Moves each HMM state's forward transition from after its self-loops to
// before them, or the other way round: a reordered alignment becomes a
// non-reordered one and vice versa.
void ChangeReorderingOfAlignment(const TransitionModel &trans_model,
                                 std::vector<int32> *alignment);

// (*pdf2phones)[pdf] is the set of phones whose HMMs use that pdf, for every
// pdf of the model.
void GetPdfToPhonesMap(const TransitionModel &trans_model,
                       std::vector<std::set<int32> > *pdf2phones);

// Adds the transition log-probabilities of the transition-id input labels
// to the arc costs of a graph, times transition_scale (self-loop_scale for
// the self-loops and for the probability of leaving a state that has one).
// Other non-zero input labels must be in disambig_syms (sorted, unique), or
// the call raises.
void AddTransitionProbs(const TransitionModel &trans_model,
                        const std::vector<int32> &disambig_syms,
                        BaseFloat transition_scale, BaseFloat self_loop_scale,
                        fst::VectorFst<fst::StdArc> *fst);

// As above on a lattice: the costs go to the graph part of the weights; any
// non-zero input label that is not a transition-id raises.
void AddTransitionProbs(
    const TransitionModel &trans_model, BaseFloat transition_scale,
    BaseFloat self_loop_scale,
    fst::VectorFst<fst::ArcTpl<fst::LatticeWeightTpl<BaseFloat> > > *lat);

}  // namespace kaldi

#endif  // KALDI_HMM_HMM_UTILS_H_
