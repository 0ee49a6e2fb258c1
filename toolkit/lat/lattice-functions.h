// Functions on lattices: state times, forward-backward scores and
// posteriors, depth, best costs, pruning, label conversion, boosting,
// rescoring with a decodable or an on-demand FST, and reading words and
// frame costs off linear lattices.
//
// Unless a comment says otherwise, a function that needs a topologically
// sorted lattice starting at state 0 raises KaldiFatalError when it is given
// another; one that sorts a lattice itself raises when the lattice has
// cycles. No function here keeps a reference to its arguments.
#ifndef KALDI_LAT_LATTICE_FUNCTIONS_H_
#define KALDI_LAT_LATTICE_FUNCTIONS_H_

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/deterministic-fst.h"
#include "itf/decodable-itf.h"
#include "itf/transition-information.h"
#include "lat/kaldi-lattice.h"
#include "matrix/kaldi-vector.h"
#include "util/stl-utils.h"

namespace kaldi {

// Per frame, (transition-id, weight) pairs (the same type as in
// hmm/posterior.h, declared here so that this header needs no hmm code).
typedef std::vector<std::vector<std::pair<int32, BaseFloat> > > Posterior;

// The acoustic cost of each frame along a linear lattice (one path, as the
// best path of a decoder is): one entry per arc with an input label, the
// acoustic costs of input-epsilon arcs added to the frame before them (or,
// before the first frame, to the first one when positive). A lattice with
// no frames gives an empty vector; one that is not linear (cycles included)
// or has no start state raises.
void GetPerFrameAcousticCosts(const Lattice &nbest,
                              Vector<BaseFloat> *per_frame_loglikes);

// The frame of every state of a topologically sorted lattice that starts at
// state 0 (the number of input labels before it); states that cannot be
// reached keep -1 unless an arc leads to them. Returns the largest time,
// the number of frames. Two paths reaching one state at different times
// raise.
int32 LatticeStateTimes(const Lattice &lat, std::vector<int32> *times);

// The same for a compact lattice (a string of n transition-ids spans n
// frames). Returns the utterance length: the time of a final state plus the
// length of its final string (the largest such when they disagree; 0
// without final states).
int32 CompactLatticeStateTimes(const CompactLattice &clat,
                               std::vector<int32> *times);

// Forward-backward over a topologically sorted lattice starting at state 0:
// the posterior of every arc with a transition-id, summed per frame and id
// into *arc_post (one entry per frame). Returns the total log-probability
// (minus the log-sum of the path costs). When acoustic_like_sum is given it
// receives the sum over arcs and final weights of posterior times negated
// acoustic cost. Final states at different times raise.
BaseFloat LatticeForwardBackward(const Lattice &lat, Posterior *arc_post,
                                 double *acoustic_like_sum = nullptr);

// Forward log-probabilities (negated costs, log-summed) of a compact
// lattice, one per state, final weights not included. Returns false (and
// leaves *alpha unchanged) when the lattice is not topologically sorted or
// does not start at state 0.
bool ComputeCompactLatticeAlphas(const CompactLattice &clat,
                                 std::vector<double> *alpha);

// The backward counterpart: per state, the log-sum over paths from it to a
// final weight, final weight included. Fails as ComputeCompactLatticeAlphas.
bool ComputeCompactLatticeBetas(const CompactLattice &clat,
                                std::vector<double> *beta);

// Alphas and betas (negated costs) of a topologically sorted lattice that
// starts at state 0, log-summed or, with viterbi, maximised. Returns the
// total (or the negated best-path cost), the mean of the forward and the
// backward totals. For Lattice and CompactLattice.
template <typename LatticeType>
double ComputeLatticeAlphasAndBetas(const LatticeType &lat, bool viterbi,
                                    std::vector<double> *alpha,
                                    std::vector<double> *beta);

// Sort the lattice topologically in place unless its properties say it is
// sorted already; raises when it has cycles.
void TopSortCompactLatticeIfNeeded(CompactLattice *clat);
void TopSortLatticeIfNeeded(Lattice *lat);

// The average number of arcs and final strings crossing a frame of a
// topologically sorted compact lattice; 1 for a lattice without states.
// num_frames, when given, receives the utterance length.
BaseFloat CompactLatticeDepth(const CompactLattice &clat,
                              int32 *num_frames = nullptr);

// Per frame, the number of arcs and final strings that cross it (the
// lattice must be topologically sorted).
void CompactLatticeDepthPerFrame(const CompactLattice &clat,
                                 std::vector<int32> *depth_per_frame);

// Keeps at most max_arcs_per_frame arcs crossing each frame, dropping those
// whose best path through them is worst, then trims the lattice and sorts
// it. An empty lattice is left alone.
void CompactLatticeLimitDepth(int32 max_arcs_per_frame, CompactLattice *clat);

// Per frame, the set of phones of the arcs crossing it, leaving out
// sil_phones (which must be sorted and unique).
void LatticeActivePhones(const Lattice &lat, const TransitionInformation &trans,
                         const std::vector<int32> &sil_phones,
                         std::vector<std::set<int32> > *active_phones);

// Replaces the output labels by phones: an arc whose transition-id starts a
// phone and is not a self-loop gets that phone, every other arc 0.
void ConvertLatticeToPhones(const TransitionInformation &trans_model,
                            Lattice *lat);

// Removes the arcs and final weights of a lattice that lie on no path
// within beam of the best one, sorting it first if needed. Returns false
// for cycles, an empty lattice, or one left without states. beam must be
// positive.
template <class LatticeType>
bool PruneLattice(BaseFloat beam, LatticeType *lat);

// Replaces every transition-id string by its phones: one phone for each
// transition-id that ends a phone.
void ConvertCompactLatticeToPhones(const TransitionInformation &trans_model,
                                   CompactLattice *clat);

// Boosted-MMI margin: subtracts b times the frame error from the graph cost
// of every arc with a transition-id, where the error is 0 when its phone is
// the phone of `alignment` on that frame, else 1, or max_silence_error for
// the phones of silence_phones (sorted and unique). Sorts the lattice first
// if needed. Returns false, leaving the costs unchanged, when a
// transition-id of the lattice is outside the model.
bool LatticeBoost(const TransitionInformation &trans,
                  const std::vector<int32> &alignment,
                  const std::vector<int32> &silence_phones, BaseFloat b,
                  BaseFloat max_silence_error, Lattice *lat);

// MPFE ("mpfe") or state-level MBR ("smbr") forward-backward of a
// topologically sorted lattice starting at state 0 against the reference
// alignment num_ali (one transition-id per frame). Returns the expected
// frame accuracy and writes the signed derivatives per frame and
// transition-id into *post. With one_silence_class all silence phones count
// as one class; otherwise frames of silence never count as correct.
BaseFloat LatticeForwardBackwardMpeVariants(
    const TransitionInformation &trans,
    const std::vector<int32> &silence_phones, const Lattice &lat,
    const std::vector<int32> &num_ali, std::string criterion,
    bool one_silence_class, Posterior *post);

// Reads a linear, word-aligned compact lattice: for each arc of its path
// the word (0 included), its first frame and its length. Returns false
// (with a warning) when the lattice is empty, not linear or has a cycle.
bool CompactLatticeToWordAlignment(const CompactLattice &clat,
                                   std::vector<int32> *words,
                                   std::vector<int32> *begin_times,
                                   std::vector<int32> *lengths);

// The best path of an acyclic compact lattice (sorted on a copy if needed),
// as a linear compact lattice; empty when there is no path. shortest_path
// may be &clat.
void CompactLatticeShortestPath(const CompactLattice &clat,
                                CompactLattice *shortest_path);

// A copy of clat in which every arc whose posterior exceeds epsilon leads to
// a state of its own, so that likely paths have unique histories. The
// output is emptied first (an empty input gives an empty output);
// expand_clat may be &clat.
void ExpandCompactLattice(const CompactLattice &clat, double epsilon,
                          CompactLattice *expand_clat);

// Per state, (best cost, state) pairs: the forward cost from the start state
// with the predecessor on that path, and the backward cost to a final
// weight (final weights included) with the successor. Unreached entries
// are (infinity, -1). The lattice must be topologically sorted; an empty
// one gives empty vectors.
typedef std::vector<std::pair<double, CompactLatticeArc::StateId> >
    CostTraceType;
void CompactLatticeBestCostsAndTracebacks(
    const CompactLattice &clat, CostTraceType *forward_best_cost_and_pred,
    CostTraceType *backward_best_cost_and_pred);

// Adds to the graph cost of every word arc the score of its (source, next)
// state pair in nnlm_scores, and to each final weight the score of the pair
// (s, s) if there is one. Every arc must have a score (checked before
// anything changes). Sorts the lattice first if needed.
typedef unordered_map<std::pair<int32, int32>, double, PairHasher<int32> > MapT;
void AddNnlmScoreToCompactLattice(const MapT &nnlm_scores,
                                  CompactLattice *clat);

// Adds word_ins_penalty to the graph cost of every arc with a word.
void AddWordInsPenToCompactLattice(BaseFloat word_ins_penalty,
                                   CompactLattice *clat);

// Adds the negated log-likelihoods of the decodable (frame, transition-id)
// to the acoustic costs of the lattice. Returns false, the lattice left as
// it was, for an empty or cyclic lattice or when lattice and decodable
// disagree on the number of frames.
bool RescoreCompactLattice(DecodableInterface *decodable, CompactLattice *clat);

// The number of words on the longest path (for a Lattice, of its output
// labels; for a CompactLattice, of its labels).
int32 LongestSentenceLength(const Lattice &lat);
int32 LongestSentenceLength(const CompactLattice &clat);

// As RescoreCompactLattice, but a frame whose arcs all share one pdf is
// scored only with probability 1 / speedup_factor, and then scaled by
// speedup_factor (so the expected score is unchanged); speedup_factor must
// be at least 1.
bool RescoreCompactLatticeSpeedup(const TransitionInformation &tmodel,
                                  BaseFloat speedup_factor,
                                  DecodableInterface *decodable,
                                  CompactLattice *clat);

// RescoreCompactLattice for a Lattice: the input labels are the indices
// passed to the decodable.
bool RescoreLattice(DecodableInterface *decodable, Lattice *lat);

// Composes a compact lattice with an on-demand FST on the word labels,
// adding its weights to the graph costs, and trims the result.
// composed_clat may be &clat; an empty input, or an FST without start
// state, gives an empty result.
void ComposeCompactLatticeDeterministic(
    const CompactLattice &clat,
    fst::DeterministicOnDemandFst<fst::StdArc> *det_fst,
    CompactLattice *composed_clat);

// Per (frame, transition-id), the sum of the acoustic costs of the arcs
// carrying it on that frame and their number. The lattice must be
// topologically sorted, start at state 0 and carry acoustic costs only on
// arcs with transition-ids.
typedef unordered_map<std::pair<int32, int32>, std::pair<BaseFloat, int32>,
                      PairHasher<int32> >
    AcousticScoresMap;
void ComputeAcousticScoresMap(const Lattice &lat,
                              AcousticScoresMap *acoustic_scores);

// Sets the acoustic cost of every arc to the mean of its (frame,
// transition-id) entry in acoustic_scores, and that of input-epsilon arcs
// and final weights to 0. Sorts the lattice first if needed; every arc must
// have an entry with a positive count (checked before anything changes).
void ReplaceAcousticScoresFromMap(const AcousticScoresMap &acoustic_scores,
                                  Lattice *lat);

}  // namespace kaldi

#endif  // KALDI_LAT_LATTICE_FUNCTIONS_H_
