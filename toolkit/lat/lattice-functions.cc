/*
 * Runs dynamic programming over lattices: forward and backward passes, best-path costs and frame
 * times, with pruning, rescoring, boosting and composition beside them. Many functions need
 * topological order, so that one ascending sweep finds a state complete before following its arcs,
 * and a descending sweep does the same for backward values; depending on the function, unsorted
 * input raises, fails, or is sorted in place or in a copy. LatticeStateTimes and
 * CompactLatticeStateTimes tie states to frames for the functions that work per frame. Pruning
 * redirects arcs to a dead state and leaves their removal to fst::Connect.
 */
#include "lat/lattice-functions.h"

#include <fst/connect.h>
#include <fst/topsort.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <vector>

#include "base/kaldi-math.h"

namespace kaldi {

namespace {

// Cost of a state not reached. A Zero weight also converts to it, so sums that contain it stay
// infinite and cannot win a strict comparison.
const double kInfinity = std::numeric_limits<double>::infinity();

// Raises unless `lat` is topologically sorted and starts at state 0.
template <class Fst>
void CheckSortedFromZero(const Fst &lat, const char *caller) {
  // The argument true makes OpenFst compute the property when it is not stored, which can cost a
  // pass over the lattice.
  if (lat.Properties(fst::kTopSorted, true) == 0)
    KALDI_ERR << caller << ": input lattice must be topologically sorted.";
  // Callers write element 0 of their per-state arrays without a test. An empty lattice has no
  // start state, so it is stopped here as well.
  if (lat.Start() != 0)
    KALDI_ERR << caller << ": input lattice must start at state 0 (its start "
              << "state is " << lat.Start() << ").";
}

// Raises unless tid is a transition-id of the model.
inline void CheckTransitionId(const TransitionInformation &trans, int32 tid,
                              const char *caller) {
  // Valid ids run from 1 to NumTransitionIds() inclusive; 0 is epsilon and has to be filtered out
  // by callers that allow it.
  if (tid < 1 || tid > trans.NumTransitionIds())
    KALDI_ERR << caller << ": transition-id " << tid << " is not in the "
              << "model (which has " << trans.NumTransitionIds() << ").";
}

// Raises unless every nonzero input label of `lat` is a transition-id of the
// model.
void CheckLatticeTransitionIds(const TransitionInformation &trans,
                               const Lattice &lat, const char *caller) {
  for (Lattice::StateId s = 0; s < lat.NumStates(); s++)
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next())
      if (aiter.Value().ilabel != 0)
        CheckTransitionId(trans, aiter.Value().ilabel, caller);
}

// Raises unless every transition-id in the strings of `clat` (arcs and final
// weights) is one of the model.
void CheckCompactLatticeTransitionIds(const TransitionInformation &trans,
                                      const CompactLattice &clat,
                                      const char *caller) {
  for (CompactLattice::StateId s = 0; s < clat.NumStates(); s++) {
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next())
      for (int32 tid : aiter.Value().weight.String())
        CheckTransitionId(trans, tid, caller);
    // A state that is not final has weight Zero, whose string is empty, so no separate test for
    // finality is needed.
    CompactLatticeWeight final = clat.Final(s);
    for (int32 tid : final.String()) CheckTransitionId(trans, tid, caller);
  }
}

// fst::TopSort, which cannot order a lattice without start state: such a
// lattice (with states) raises.
template <class Fst>
bool TopSortWithStart(Fst *lat, const char *caller) {
  if (lat->Start() == fst::kNoStateId && lat->NumStates() > 0)
    KALDI_ERR << caller << ": topological sorting failed: the lattice has "
              << "no start state.";
  // A false result means that the lattice has a cycle. An empty lattice also gets this far, and
  // has nothing to order.
  return fst::TopSort(lat);
}

// This is a binary search, so the list must be in ascending order; the callers check that with
// IsSortedAndUniq before they get here.
inline bool InSortedList(const std::vector<int32> &list, int32 x) {
  return std::binary_search(list.begin(), list.end(), x);
}

// The arguments are log-probabilities, so larger is better. For a = b = log 0.5 the sum gives log
// 1 = 0, while Viterbi keeps log 0.5.
inline double LogAddOrMax(bool viterbi, double a, double b) {
  return viterbi ? std::max(a, b) : LogAdd(a, b);
}

// The phone of a transition-id with a final-state transition marks the end
// of that phone.
std::vector<int32> PhonesOfString(const TransitionInformation &trans,
                                  const std::vector<int32> &tids) {
  // Each id for which IsFinal holds gives one phone. If that is true of the third and fifth of
  // five ids, the result has two phones, and a phone cut off before its final transition leaves no
  // label.
  std::vector<int32> phones;
  for (int32 tid : tids)
    if (trans.IsFinal(tid)) phones.push_back(trans.TransitionIdToPhone(tid));
  return phones;
}

}  // namespace

// Walks the single path of a linear lattice and stores one acoustic cost per arc that has a
// transition-id. The cost of an epsilon arc goes to the frame before it, and a positive sum
// gathered ahead of the first frame goes to that frame. Arcs with costs epsilon 2, frame 5,
// epsilon 1, frame 4 give 8 and 4. The stored values are costs, so lower is better, and the final
// weight is not part of them.
void GetPerFrameAcousticCosts(const Lattice &nbest,
                              Vector<BaseFloat> *per_frame_loglikes) {
  typedef Lattice::Arc::Weight Weight;
  std::vector<BaseFloat> costs;
  Lattice::StateId cur_state = nbest.Start();
  if (cur_state == fst::kNoStateId)
    KALDI_ERR << "GetPerFrameAcousticCosts: the lattice has no start state";
  BaseFloat eps_cost = 0.0;  // epsilon costs before the first frame
  // A linear lattice visits each state once; more steps mean a cycle.
  int64 steps_left = nbest.NumStates();
  while (true) {
    if (steps_left-- <= 0)
      KALDI_ERR << "GetPerFrameAcousticCosts: the lattice is not linear";
    if (nbest.Final(cur_state) != Weight::Zero()) {
      // A final state has to end the path: with arcs leaving it there would be two ways to go on,
      // so the lattice would not be linear.
      if (nbest.NumArcs(cur_state) != 0)
        KALDI_ERR << "GetPerFrameAcousticCosts: the lattice is not linear";
      break;
    }
    if (nbest.NumArcs(cur_state) != 1)
      KALDI_ERR << "GetPerFrameAcousticCosts: the lattice is not linear";
    fst::ArcIterator<Lattice> aiter(nbest, cur_state);
    const LatticeArc &arc = aiter.Value();
    BaseFloat cost = arc.weight.Value2();
    if (arc.ilabel != 0) {
      if (eps_cost > 0) {
        cost += eps_cost;
        eps_cost = 0.0;
      }
      costs.push_back(cost);
    } else if (cost == cost) {  // not NaN
      if (!costs.empty())
        costs.back() += cost;
      else
        eps_cost += cost;
    }
    cur_state = arc.nextstate;
  }
  // With a null output the walk above still takes place, so the call then serves as a check that
  // the lattice is linear.
  if (per_frame_loglikes != nullptr) {
    // kUndefined skips the zeroing of the vector, as the loop sets each element.
    per_frame_loglikes->Resize(costs.size(), kUndefined);
    for (size_t i = 0; i < costs.size(); i++)
      (*per_frame_loglikes)(i) = costs[i];
  }
}

// One ascending sweep: an arc with a nonzero input label moves one frame on, an epsilon arc none.
// Topological order settles the time of a state before its own arcs are followed, and paths that
// meet in a state must agree on its time. For 0 -tid-> 1 -epsilon-> 2 -tid-> 3 the times are 0, 1,
// 1, 2 and the result is 2. A state that the start cannot reach may keep -1, so a caller must test
// a time before using it as an index.
int32 LatticeStateTimes(const Lattice &lat, std::vector<int32> *times) {
  CheckSortedFromZero(lat, "LatticeStateTimes");
  int32 num_states = lat.NumStates();
  times->assign(num_states, -1);
  (*times)[0] = 0;
  for (int32 s = 0; s < num_states; s++) {
    int32 t = (*times)[s];
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc &arc = aiter.Value();
      int32 next_t = t + (arc.ilabel != 0 ? 1 : 0);
      int32 &known = (*times)[arc.nextstate];
      if (known == -1)
        known = next_t;
      else if (known != next_t)
        KALDI_ERR << "LatticeStateTimes: state " << arc.nextstate
                  << " is reached at frame " << known << " and at frame "
                  << next_t << " (inconsistent lattice).";
    }
  }
  // The largest time of all states, final or not, so a dead end that runs past the final states
  // raises the frame count.
  return *std::max_element(times->begin(), times->end());
}

// Works like LatticeStateTimes, but an arc moves on by the length of its string. The result is
// taken from final states and includes the final string: a final state at frame 7 with 3 ids in
// its weight gives 10. States on a dead-end path can therefore have times beyond the returned
// length, and callers that index by frame have to guard against that.
int32 CompactLatticeStateTimes(const CompactLattice &clat,
                               std::vector<int32> *times) {
  CheckSortedFromZero(clat, "CompactLatticeStateTimes");
  int32 num_states = clat.NumStates();
  times->assign(num_states, -1);
  (*times)[0] = 0;
  int32 utt_len = -1;
  for (int32 s = 0; s < num_states; s++) {
    int32 t = (*times)[s];
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      int32 next_t = t + static_cast<int32>(arc.weight.String().size());
      int32 &known = (*times)[arc.nextstate];
      if (known == -1)
        known = next_t;
      else if (known != next_t)
        KALDI_ERR << "CompactLatticeStateTimes: state " << arc.nextstate
                  << " is reached at frame " << known << " and at frame "
                  << next_t << " (inconsistent lattice).";
    }
    const CompactLatticeWeight &final = clat.Final(s);
    if (final != CompactLatticeWeight::Zero()) {
      int32 this_len = t + static_cast<int32>(final.String().size());
      // Complete paths of different length bring a warning, not an error, and the longest one sets
      // the result.
      if (utt_len != -1 && this_len != utt_len)
        KALDI_WARN << "Utterance does not seem to have a consistent length.";
      utt_len = std::max(utt_len, this_len);
    }
  }
  // Callers see a lattice without a final state as one of 0 frames.
  if (utt_len == -1) {
    KALDI_WARN << "Utterance does not have a final-state.";
    return 0;
  }
  return utt_len;
}

// The forward pass adds up path probabilities in the log domain; the backward pass does the same
// from the end and forms the posterior of each arc as exp(alpha of its source + arc score + beta
// of its destination - total). Two parallel arcs with costs 0 and log 3 get posteriors 0.75 and
// 0.25. arc_post must not be null, whereas acoustic_like_sum may be. The result is the total
// log-likelihood as seen from state 0.
BaseFloat LatticeForwardBackward(const Lattice &lat, Posterior *arc_post,
                                 double *acoustic_like_sum) {
  typedef Lattice::Arc Arc;
  typedef Arc::Weight Weight;
  if (acoustic_like_sum != nullptr) *acoustic_like_sum = 0.0;
  CheckSortedFromZero(lat, "LatticeForwardBackward");
  int32 num_states = lat.NumStates();
  std::vector<int32> state_times;
  int32 max_time = LatticeStateTimes(lat, &state_times);
  // One array holds the alphas, then (from the last state down) the betas.
  std::vector<double> alpha(num_states, kLogZeroDouble);
  // Sharing the array works because, when the backward pass stands at s, the entries of its
  // successors already hold betas while alpha[s] is still untouched. So alpha[s] must be read
  // before beta[s] is assigned at the end of the loop body, and the states must be in topological
  // order.
  std::vector<double> &beta = alpha;
  double tot_forward_prob = kLogZeroDouble;
  arc_post->clear();
  arc_post->resize(max_time);

  alpha[0] = 0.0;
  for (int32 s = 0; s < num_states; s++) {
    double this_alpha = alpha[s];
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      alpha[arc.nextstate] =
          LogAdd(alpha[arc.nextstate], this_alpha - ConvertToCost(arc.weight));
    }
    const Weight &f = lat.Final(s);
    if (f != Weight::Zero()) {
      // Complete paths must all span max_time frames. As max_time covers every state, a dead end
      // longer than the complete paths raises here too.
      if (state_times[s] != max_time)
        KALDI_ERR << "Lattice is inconsistent (final-prob not at max_time): "
                  << "final state " << s << " is at frame " << state_times[s]
                  << ", the lattice has " << max_time << " frames.";
      tot_forward_prob =
          LogAdd(tot_forward_prob, this_alpha - (f.Value1() + f.Value2()));
    }
  }
  for (int32 s = num_states - 1; s >= 0; s--) {
    const Weight &f = lat.Final(s);
    // For a state that is not final this is minus infinity, the log of zero, so that just its arcs
    // contribute.
    double this_beta = -(f.Value1() + f.Value2());
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      double arc_beta = beta[arc.nextstate] - ConvertToCost(arc.weight);
      this_beta = LogAdd(this_beta, arc_beta);
      // Epsilon arcs get no entry in arc_post, but their acoustic cost counts in the sum; the
      // exponential is skipped when neither use applies.
      if (arc.ilabel != 0 || acoustic_like_sum != nullptr) {
        double posterior = Exp(alpha[s] + arc_beta - tot_forward_prob);
        // A state without a frame (-1) cannot be reached: no posterior.
        if (arc.ilabel != 0 && state_times[s] >= 0)
          (*arc_post)[state_times[s]].push_back(
              std::make_pair(arc.ilabel, static_cast<BaseFloat>(posterior)));
        // Adds up the expected acoustic log-likelihood, which is minus the expected cost:
        // posterior 0.5 and acoustic cost 4 contribute -2.
        if (acoustic_like_sum != nullptr)
          *acoustic_like_sum -= posterior * arc.weight.Value2();
      }
    }
    // Final weights can carry acoustic cost too. Zero is left out because its infinite cost times
    // a posterior of 0 would give NaN.
    if (acoustic_like_sum != nullptr && f != Weight::Zero()) {
      double posterior = Exp(alpha[s] - ConvertToCost(f) - tot_forward_prob);
      *acoustic_like_sum -= posterior * f.Value2();
    }
    beta[s] = this_beta;
  }
  double tot_backward_prob = beta[0];
  // Both totals are the same sum over complete paths, gathered from opposite ends, so a difference
  // shows numerical trouble. It is just reported here, whereas LatticeForwardBackwardMpeVariants
  // raises.
  if (!ApproxEqual(tot_forward_prob, tot_backward_prob, 1e-8))
    KALDI_WARN << "Total forward probability over lattice = "
               << tot_forward_prob
               << ", while total backward probability = " << tot_backward_prob;
  // Several arcs on a frame can carry the same id. Entries (5, 0.25), (7, 0.5), (5, 0.25) become
  // (5, 0.5), (7, 0.5), so later code finds one entry per id.
  for (int32 t = 0; t < max_time; t++)
    MergePairVectorSumming(&((*arc_post)[t]));
  return tot_backward_prob;
}

// Fills alpha[s] with the log of the summed probability of all partial paths from state 0 to s,
// leaving out final weights. States that are not reached stay at kLogZeroDouble. Bad input gives a
// warning and false instead of an error, and alpha is then left as it was.
bool ComputeCompactLatticeAlphas(const CompactLattice &clat,
                                 std::vector<double> *alpha) {
  if (clat.Properties(fst::kTopSorted, true) == 0) {
    KALDI_WARN << "Input lattice must be topologically sorted.";
    return false;
  }
  if (clat.Start() != 0) {
    KALDI_WARN << "Input lattice must start from state 0.";
    return false;
  }
  int32 num_states = clat.NumStates();
  alpha->assign(num_states, kLogZeroDouble);
  (*alpha)[0] = 0.0;
  for (int32 s = 0; s < num_states; s++) {
    double this_alpha = (*alpha)[s];
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      const LatticeWeight &w = arc.weight.Weight();
      double arc_like = -(w.Value1() + w.Value2());
      (*alpha)[arc.nextstate] =
          LogAdd((*alpha)[arc.nextstate], this_alpha + arc_like);
    }
  }
  return true;
}

// Fills beta[s] with the log of the summed probability of all ways from s to the end, including
// final weights. beta[0] is the total, so alpha[s] + beta[s] - beta[0] is the log-posterior of
// passing through s: -1 and -2 with a total of -2.5 give -0.5. Bad input is handled as in
// ComputeCompactLatticeAlphas.
bool ComputeCompactLatticeBetas(const CompactLattice &clat,
                                std::vector<double> *beta) {
  if (clat.Properties(fst::kTopSorted, true) == 0) {
    KALDI_WARN << "Input lattice must be topologically sorted.";
    return false;
  }
  if (clat.Start() != 0) {
    KALDI_WARN << "Input lattice must start from state 0.";
    return false;
  }
  int32 num_states = clat.NumStates();
  beta->assign(num_states, kLogZeroDouble);
  // The descending order matters: arcs lead to higher-numbered states, whose betas must be
  // complete before they are used.
  for (int32 s = num_states - 1; s >= 0; s--) {
    LatticeWeight f = clat.Final(s).Weight();
    double this_beta = -(f.Value1() + f.Value2());
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      const LatticeWeight &w = arc.weight.Weight();
      double arc_like = -(w.Value1() + w.Value2());
      this_beta = LogAdd(this_beta, (*beta)[arc.nextstate] + arc_like);
    }
    (*beta)[s] = this_beta;
  }
  return true;
}

// One routine for sums over paths and for best paths: viterbi replaces the log-sum by a maximum.
// In that mode alpha of the source plus beta of the destination minus the arc cost is the score of
// the best complete path through an arc, which is how CompactLatticeLimitDepth uses it. Both
// arrays hold log-probabilities, and final weights are counted in beta but not in alpha.
template <typename LatticeType>
double ComputeLatticeAlphasAndBetas(const LatticeType &lat, bool viterbi,
                                    std::vector<double> *alpha,
                                    std::vector<double> *beta) {
  typedef typename LatticeType::Arc Arc;
  typedef typename Arc::Weight Weight;
  CheckSortedFromZero(lat, "ComputeLatticeAlphasAndBetas");
  int32 num_states = lat.NumStates();
  alpha->assign(num_states, kLogZeroDouble);
  beta->assign(num_states, kLogZeroDouble);
  double tot_forward_prob = kLogZeroDouble;
  (*alpha)[0] = 0.0;
  for (int32 s = 0; s < num_states; s++) {
    double this_alpha = (*alpha)[s];
    for (fst::ArcIterator<LatticeType> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      (*alpha)[arc.nextstate] =
          LogAddOrMax(viterbi, (*alpha)[arc.nextstate],
                      this_alpha - ConvertToCost(arc.weight));
    }
    const Weight &f = lat.Final(s);
    if (f != Weight::Zero())
      tot_forward_prob =
          LogAddOrMax(viterbi, tot_forward_prob, this_alpha - ConvertToCost(f));
  }
  for (int32 s = num_states - 1; s >= 0; s--) {
    double this_beta = -ConvertToCost(lat.Final(s));
    for (fst::ArcIterator<LatticeType> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      this_beta =
          LogAddOrMax(viterbi, this_beta,
                      (*beta)[arc.nextstate] - ConvertToCost(arc.weight));
    }
    (*beta)[s] = this_beta;
  }
  double tot_backward_prob = (*beta)[0];
  if (!ApproxEqual(tot_forward_prob, tot_backward_prob, 1e-8))
    KALDI_WARN << "Total forward probability over lattice = "
               << tot_forward_prob
               << ", while total backward probability = " << tot_backward_prob;
  // The two totals agree up to rounding, so their mean is returned. Without a complete path both
  // are log zero and so is the mean, which CompactLatticeLimitDepth tests for.
  return 0.5 * (tot_backward_prob + tot_forward_prob);
}

// The template body is in this source file, so other source files can link only to the
// instantiations given here.
template double ComputeLatticeAlphasAndBetas(const Lattice &lat, bool viterbi,
                                             std::vector<double> *alpha,
                                             std::vector<double> *beta);
template double ComputeLatticeAlphasAndBetas(const CompactLattice &lat,
                                             bool viterbi,
                                             std::vector<double> *alpha,
                                             std::vector<double> *beta);

// Raises on a cycle and on a lattice that has states but no start. Sorting renumbers the states,
// so state numbers and per-state arrays obtained before the call no longer fit afterwards.
void TopSortCompactLatticeIfNeeded(CompactLattice *clat) {
  if (clat->Properties(fst::kTopSorted, true) == 0 &&
      !TopSortWithStart(clat, "TopSortCompactLatticeIfNeeded"))
    KALDI_ERR << "Topological sorting failed";
}

void TopSortLatticeIfNeeded(Lattice *lat) {
  if (lat->Properties(fst::kTopSorted, true) == 0 &&
      !TopSortWithStart(lat, "TopSortLatticeIfNeeded"))
    KALDI_ERR << "Topological sorting failed";
}

// Gives the average number of arcs that cross a frame: the string lengths of all arcs and final
// weights, added up and divided by the number of frames. Strings of 10, 10 and 5 ids over 10
// frames give 2.5.
BaseFloat CompactLatticeDepth(const CompactLattice &clat, int32 *num_frames) {
  if (clat.Properties(fst::kTopSorted, true) == 0)
    KALDI_ERR << "Lattice input to CompactLatticeDepth was not topologically "
              << "sorted.";
  // Without a start state there are no frames to average over; depth 1 and 0 frames are reported
  // instead.
  if (clat.Start() == fst::kNoStateId) {
    if (num_frames != nullptr) *num_frames = 0;
    return 1.0;
  }
  std::vector<int32> state_times;
  int32 t = CompactLatticeStateTimes(clat, &state_times);
  if (num_frames != nullptr) *num_frames = t;
  size_t num_arc_frames = 0;
  for (CompactLattice::StateId s = 0; s < clat.NumStates(); s++) {
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next())
      num_arc_frames += aiter.Value().weight.String().size();
    num_arc_frames += clat.Final(s).String().size();
  }
  return num_arc_frames / static_cast<BaseFloat>(t);
}

// Counts for each frame the strings that cover it, from arcs and final weights alike. A string of
// 2 ids that leaves a state at frame 3 adds one to frames 3 and 4. The result is empty when the
// lattice has no start state or no frames.
void CompactLatticeDepthPerFrame(const CompactLattice &clat,
                                 std::vector<int32> *depth_per_frame) {
  if (clat.Properties(fst::kTopSorted, true) == 0)
    KALDI_ERR << "Lattice input to CompactLatticeDepthPerFrame was not "
              << "topologically sorted.";
  depth_per_frame->clear();
  if (clat.Start() == fst::kNoStateId) return;
  std::vector<int32> state_times;
  int32 num_frames = CompactLatticeStateTimes(clat, &state_times);
  if (num_frames <= 0) return;
  depth_per_frame->resize(num_frames, 0);
  auto count = [&](CompactLattice::StateId s, size_t len) {
    int32 start = state_times[s];
    // Empty strings are passed over before the range test, so a state that was not reached (time
    // -1) raises only if it carries transition-ids.
    if (len == 0) return;
    // The sum is formed in 64 bits, so that a long string cannot overflow it and slip past the
    // test.
    if (start < 0 || start + static_cast<int64>(len) > num_frames)
      KALDI_ERR << "CompactLatticeDepthPerFrame: state " << s
                << " has a string of frames " << start << " to "
                << start + static_cast<int64>(len) - 1
                << ", outside the utterance of " << num_frames << " frames.";
    for (size_t i = 0; i < len; i++) (*depth_per_frame)[start + i]++;
  };
  for (CompactLattice::StateId s = 0; s < clat.NumStates(); s++) {
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next())
      count(s, aiter.Value().weight.String().size());
    count(s, clat.Final(s).String().size());
  }
}

namespace {

// An arc of a compact lattice with the log-probability of the best path
// through it relative to the best path overall (<= 0).
struct ArcRecord {
  BaseFloat logprob;
  CompactLatticeArc::StateId state;
  size_t arc;
  // Orders by score alone, worst first, so that the arcs to cut come to the front. Arcs with equal
  // scores may end up in either order.
  bool operator<(const ArcRecord &other) const {
    return logprob < other.logprob;
  }
};

}  // namespace

// Ranks the arcs that cross each frame by the best complete path through them and cuts what
// exceeds the limit. With a limit of 2, scores 0, -1, -4 and -6 on a frame cost the last two their
// place. An arc that spans several frames is removed if it falls outside the limit on just one of
// them. A negative limit cuts nothing by rank.
void CompactLatticeLimitDepth(int32 max_arcs_per_frame, CompactLattice *clat) {
  typedef CompactLatticeArc Arc;
  typedef Arc::StateId StateId;
  if (clat->Start() == fst::kNoStateId) {
    KALDI_WARN << "Limiting depth of empty lattice.";
    return;
  }
  if (clat->Properties(fst::kTopSorted, true) == 0 && !fst::TopSort(clat))
    KALDI_ERR << "Topological sorting of lattice failed.";
  // The times are taken after sorting, which may have renumbered the states.
  std::vector<int32> state_times;
  int32 num_frames = CompactLatticeStateTimes(*clat, &state_times);
  std::vector<double> alpha, beta;
  double best_prob = ComputeLatticeAlphasAndBetas(*clat, true, &alpha, &beta);
  if (best_prob == kLogZeroDouble) {  // no complete path: nothing to keep
    // Connect() keeps only states on complete paths, so this empties the lattice.
    fst::Connect(clat);
    return;
  }

  std::vector<std::vector<ArcRecord> > arc_records(num_frames);
  StateId num_states = clat->NumStates();
  for (StateId s = 0; s < num_states; s++) {
    for (fst::ArcIterator<CompactLattice> aiter(*clat, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      ArcRecord record;
      record.state = s;
      // The arc is remembered by its position in the state. That stays valid while arcs are just
      // redirected, until Connect() runs.
      record.arc = aiter.Position();
      // With alpha -3, beta -4, arc cost 2 and a best path of -8 this gives -9 + 8 = -1: the best
      // path through the arc is 1 worse than the best of all.
      record.logprob =
          (alpha[s] + beta[arc.nextstate] - ConvertToCost(arc.weight)) -
          best_prob;
      // Rounding can lift a score slightly above 0, hence the tolerance. The negated comparison
      // also catches NaN, which nth_element could not order.
      if (!(record.logprob < 0.1))
        KALDI_ERR << "CompactLatticeLimitDepth: an arc of state " << s
                  << " scores better than the best path (log-probability "
                  << record.logprob << " relative to it).";
      int32 len = arc.weight.String().size(), start = state_times[s];
      // Frames past the end (or arcs from unreached states) lie on no
      // complete path; Connect() removes those arcs below.
      for (int32 t = std::max(start, 0); t < start + len && t < num_frames; t++)
        arc_records[t].push_back(record);
    }
  }
  StateId dead_state = clat->AddState();  // reaches no final state
  // A negative limit becomes the largest size_t, which no record count exceeds.
  size_t max_depth = max_arcs_per_frame < 0 ? std::numeric_limits<size_t>::max()
                                            : max_arcs_per_frame;
  for (int32 t = 0; t < num_frames; t++) {
    std::vector<ArcRecord> &records = arc_records[t];
    if (records.size() <= max_depth) continue;
    // The worst `cutoff` records go first; their arcs are cut.
    size_t cutoff = records.size() - max_depth;
    // A full sort is not needed: after this call nothing before position cutoff scores better than
    // anything behind it. With 5 records and a limit of 3, the first 2 are the ones to cut.
    std::nth_element(records.begin(), records.begin() + cutoff, records.end());
    for (size_t i = 0; i < cutoff; i++) {
      fst::MutableArcIterator<CompactLattice> aiter(clat, records[i].state);
      aiter.Seek(records[i].arc);
      Arc arc = aiter.Value();
      // An arc can be among the worst on several frames; the test spares it a second write. Cut
      // arcs stay in the record lists of later frames and still take part in the ranking there.
      if (arc.nextstate != dead_state) {
        arc.nextstate = dead_state;
        aiter.SetValue(arc);
      }
    }
  }
  // Removes the dead state together with all states that are no longer on a complete path.
  fst::Connect(clat);
  TopSortCompactLatticeIfNeeded(clat);
}

// Collects for each frame the phones on the arcs that cross it, without the silence phones. All
// arcs count, whatever their score, and a frame with nothing but silence gets an empty set.
void LatticeActivePhones(const Lattice &lat, const TransitionInformation &trans,
                         const std::vector<int32> &sil_phones,
                         std::vector<std::set<int32> > *active_phones) {
  if (!IsSortedAndUniq(sil_phones))
    KALDI_ERR << "LatticeActivePhones: the silence phones must be sorted and "
              << "unique.";
  std::vector<int32> state_times;
  int32 num_frames = LatticeStateTimes(lat, &state_times);
  // A mismatch between lattice and model raises here, before active_phones is cleared.
  CheckLatticeTransitionIds(trans, lat, "LatticeActivePhones");
  active_phones->clear();
  active_phones->resize(num_frames);
  for (int32 s = 0; s < lat.NumStates(); s++) {
    int32 t = state_times[s];
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc &arc = aiter.Value();
      if (arc.ilabel == 0) continue;
      int32 phone = trans.TransitionIdToPhone(arc.ilabel);
      if (!InSortedList(sil_phones, phone)) {
        if (t < 0 || t >= num_frames)
          KALDI_ERR << "LatticeActivePhones: state " << s << " has frame " << t
                    << ", outside the " << num_frames << " frames.";
        (*active_phones)[t].insert(phone);
      }
    }
  }
}

// Replaces the output labels by phones, each put on the arc where the phone starts. The self-loop
// test keeps further frames in the first state from repeating the phone: for the entry, two
// self-loops and the move to the next state of phone 12 the labels are 12, 0, 0, 0. Input labels
// and weights stay as they are.
void ConvertLatticeToPhones(const TransitionInformation &trans, Lattice *lat) {
  CheckLatticeTransitionIds(trans, *lat, "ConvertLatticeToPhones");
  for (int32 s = 0; s < lat->NumStates(); s++) {
    for (fst::MutableArcIterator<Lattice> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      LatticeArc arc(aiter.Value());
      arc.olabel = 0;
      if (arc.ilabel != 0 && trans.TransitionIdIsStartOfPhone(arc.ilabel) &&
          !trans.IsSelfLoop(arc.ilabel))
        arc.olabel = trans.TransitionIdToPhone(arc.ilabel);
      aiter.SetValue(arc);
    }
  }
}

// Keeps the arcs and final weights that lie on a complete path costing at most beam more than the
// best one. With a best cost of 100 and a beam of 10, an arc with forward cost 60 and cost 55 from
// there to the end is cut, since 115 exceeds 110. False means a cycle, in which case nothing is
// pruned, or that no path is left.
template <class LatticeType>
bool PruneLattice(BaseFloat beam, LatticeType *lat) {
  typedef typename LatticeType::Arc Arc;
  typedef typename Arc::Weight Weight;
  typedef typename Arc::StateId StateId;
  // Written as a negation so that a NaN beam is refused as well.
  if (!(beam > 0.0))
    KALDI_ERR << "PruneLattice: the beam must be positive (got " << beam
              << ").";
  if (lat->NumStates() == 0) return false;
  if (lat->Start() == fst::kNoStateId) {  // no paths at all
    lat->DeleteStates();
    return false;
  }
  if (!lat->Properties(fst::kTopSorted, true) && !fst::TopSort(lat)) {
    KALDI_WARN << "Cycles detected in lattice";
    return false;
  }
  // Taken before bad_state is added, so both sweeps and the cost array leave that state out.
  StateId num_states = lat->NumStates();
  StateId start = lat->Start();
  // Viterbi forward costs; states before the start cannot be reached.
  std::vector<double> cost(num_states, kInfinity);
  cost[start] = 0.0;
  double best_final_cost = kInfinity;
  for (StateId s = 0; s < num_states; s++) {
    double this_cost = cost[s];
    for (fst::ArcIterator<LatticeType> aiter(*lat, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      double next_cost = this_cost + ConvertToCost(arc.weight);
      if (next_cost < cost[arc.nextstate]) cost[arc.nextstate] = next_cost;
    }
    best_final_cost =
        std::min(best_final_cost, this_cost + ConvertToCost(lat->Final(s)));
  }
  // Without a complete path the cutoff is infinite and nothing is cut here; Connect() then empties
  // the lattice and the result is false.
  double cutoff = best_final_cost + beam;
  // Backward pass: an arc or final weight whose best complete path costs
  // more than the cutoff is cut (an arc by sending it to a state that
  // reaches no final state); Connect() then trims. The backward costs
  // replace the forward ones state by state.
  StateId bad_state = lat->AddState();
  std::vector<double> &backward_cost = cost;
  for (StateId s = num_states - 1; s >= 0; s--) {
    // Must be read now: the entry is overwritten with the backward cost of s at the end of this
    // iteration.
    double forward_cost = cost[s];
    double this_backward_cost = ConvertToCost(lat->Final(s));
    if (this_backward_cost != kInfinity &&
        forward_cost + this_backward_cost > cutoff)
      lat->SetFinal(s, Weight::Zero());
    for (fst::MutableArcIterator<LatticeType> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      Arc arc(aiter.Value());
      // Uses the destination from before any redirection, as cost has no entry for bad_state.
      double arc_backward_cost =
          ConvertToCost(arc.weight) + backward_cost[arc.nextstate];
      // An arc that is about to be cut still enters the minimum. This does not spare arcs leading
      // to s: forward_cost is the cheapest way to s, so a path that goes on over the cut arc
      // exceeds the cutoff in any case.
      if (arc_backward_cost < this_backward_cost)
        this_backward_cost = arc_backward_cost;
      if (forward_cost + arc_backward_cost > cutoff) {
        arc.nextstate = bad_state;
        aiter.SetValue(arc);
      }
    }
    backward_cost[s] = this_backward_cost;
  }
  // Redirected arcs lead to a state without a way to the end, so they go here, along with the
  // states that only they kept alive.
  fst::Connect(lat);
  return lat->NumStates() > 0;
}

template bool PruneLattice(BaseFloat beam, Lattice *lat);
template bool PruneLattice(BaseFloat beam, CompactLattice *lat);

// Shortens each string to one phone per completed phone. The string lengths no longer count frames
// afterwards, so anything that needs CompactLatticeStateTimes has to run before this. Word labels
// and costs are not touched.
void ConvertCompactLatticeToPhones(const TransitionInformation &trans,
                                   CompactLattice *clat) {
  CheckCompactLatticeTransitionIds(trans, *clat,
                                   "ConvertCompactLatticeToPhones");
  for (int32 s = 0; s < clat->NumStates(); s++) {
    for (fst::MutableArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      CompactLatticeArc arc(aiter.Value());
      arc.weight.SetString(PhonesOfString(trans, arc.weight.String()));
      aiter.SetValue(arc);
    }
    CompactLatticeWeight f = clat->Final(s);
    if (f != CompactLatticeWeight::Zero()) {
      f.SetString(PhonesOfString(trans, f.String()));
      clat->SetFinal(s, f);
    }
  }
}

// Makes paths with errors cheaper: each arc whose phone differs from the alignment's phone on that
// frame loses b from its graph cost, or b times max_silence_error when the arc's own phone is
// silence. With b = 0.1 and max_silence_error = 0.5 a wrong word phone changes the cost by -0.1, a
// wrong silence phone by -0.05 and a right phone by 0. The acoustic costs stay as they are.
bool LatticeBoost(const TransitionInformation &trans,
                  const std::vector<int32> &alignment,
                  const std::vector<int32> &silence_phones, BaseFloat b,
                  BaseFloat max_silence_error, Lattice *lat) {
  TopSortLatticeIfNeeded(lat);
  // Read before the weights are written, since writing through a mutable arc iterator can clear
  // stored property bits; they are put back at the end.
  uint64 props = lat->Properties(fst::kFstProperties, false);
  if (!IsSortedAndUniq(silence_phones))
    KALDI_ERR << "LatticeBoost: the silence phones must be sorted and unique.";
  if (!(max_silence_error >= 0.0 && max_silence_error <= 1.0))
    KALDI_ERR << "LatticeBoost: max_silence_error must be in [0, 1] (got "
              << max_silence_error << ").";
  std::vector<int32> state_times;
  int32 num_frames = LatticeStateTimes(*lat, &state_times);
  // The alignment is indexed by state times below, so its length must match the frame count of the
  // lattice exactly.
  if (num_frames != static_cast<int32>(alignment.size()))
    KALDI_ERR << "LatticeBoost: the lattice has " << num_frames
              << " frames but the alignment " << alignment.size() << ".";
  for (int32 tid : alignment) CheckTransitionId(trans, tid, "LatticeBoost");
  // A lattice with a transition-id outside the model is refused before any
  // cost changes.
  int32 num_states = lat->NumStates();
  for (int32 s = 0; s < num_states; s++) {
    for (fst::ArcIterator<Lattice> aiter(*lat, s); !aiter.Done();
         aiter.Next()) {
      int32 tid = aiter.Value().ilabel;
      // A lattice that does not fit the model gives a warning and false, which lets the caller
      // skip it, whereas a bad id in the alignment raises.
      if (tid < 0 || tid > trans.NumTransitionIds()) {
        KALDI_WARN << "Lattice has out-of-range transition-ids: "
                   << "lattice/model mismatch?";
        return false;
      }
      if (tid != 0 && (state_times[s] < 0 || state_times[s] >= num_frames))
        KALDI_ERR << "LatticeBoost: state " << s << " has frame "
                  << state_times[s] << ", outside the " << num_frames
                  << " frames.";
    }
  }
  for (int32 s = 0; s < num_states; s++) {
    int32 t = state_times[s];
    for (fst::MutableArcIterator<Lattice> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      LatticeArc arc = aiter.Value();
      if (arc.ilabel == 0) continue;
      int32 phone = trans.TransitionIdToPhone(arc.ilabel),
            ref_phone = trans.TransitionIdToPhone(alignment[t]);
      BaseFloat frame_error = 0.0;
      // The silence rule looks at the lattice's phone, not at the reference: a word phone in place
      // of reference silence counts as a full error.
      if (phone != ref_phone)
        frame_error =
            InSortedList(silence_phones, phone) ? max_silence_error : 1.0;
      // Errors lower the graph cost, so that paths with errors are boosted.
      arc.weight.SetValue1(arc.weight.Value1() - b * frame_error);
      aiter.SetValue(arc);
    }
  }
  // Only weights changed: what was known before still holds, except whether
  // the lattice is weighted.
  lat->SetProperties(props, ~(fst::kWeighted | fst::kUnweighted));
  return true;
}

// Gives the expected number of correct frames over all paths and, for each arc, its
// derivative-like weight: the arc's posterior times the difference between the expected accuracy
// of paths through it and the overall expectation. Posterior 0.5, accuracy 8 through the arc and 6
// overall give 1.0. Two sweeps compute log-probabilities; two more use them to average accuracies
// forward and backward, and the last one also fills post.
BaseFloat LatticeForwardBackwardMpeVariants(
    const TransitionInformation &trans,
    const std::vector<int32> &silence_phones, const Lattice &lat,
    const std::vector<int32> &num_ali, std::string criterion,
    bool one_silence_class, Posterior *post) {
  typedef Lattice::Arc Arc;
  typedef Arc::Weight Weight;
  if (criterion != "mpfe" && criterion != "smbr")
    KALDI_ERR << "LatticeForwardBackwardMpeVariants: the criterion must be "
              << "\"mpfe\" or \"smbr\" (got \"" << criterion << "\").";
  bool is_mpfe = (criterion == "mpfe");
  CheckSortedFromZero(lat, "LatticeForwardBackwardMpeVariants");
  if (!IsSortedAndUniq(silence_phones))
    KALDI_ERR << "LatticeForwardBackwardMpeVariants: the silence phones must "
              << "be sorted and unique.";
  int32 num_states = lat.NumStates();
  std::vector<int32> state_times;
  int32 max_time = LatticeStateTimes(lat, &state_times);
  if (max_time != static_cast<int32>(num_ali.size()))
    KALDI_ERR << "LatticeForwardBackwardMpeVariants: the lattice has "
              << max_time << " frames but the alignment " << num_ali.size()
              << ".";
  for (int32 tid : num_ali)
    CheckTransitionId(trans, tid, "LatticeForwardBackwardMpeVariants");
  CheckLatticeTransitionIds(trans, lat, "LatticeForwardBackwardMpeVariants");

  // The accuracy of an arc's transition-id on its frame.
  auto frame_accuracy = [&](int32 s, int32 tid) -> double {
    // An epsilon arc covers no frame, so it is neither right nor wrong. Returning early also
    // avoids a look at the time of its state.
    if (tid == 0) return 0.0;
    int32 t = state_times[s];
    if (t < 0 || t >= max_time)
      KALDI_ERR << "LatticeForwardBackwardMpeVariants: state " << s
                << " has frame " << t << ", outside the " << max_time
                << " frames.";
    int32 ref_tid = num_ali[t];
    int32 phone = trans.TransitionIdToPhone(tid),
          ref_phone = trans.TransitionIdToPhone(ref_tid);
    bool phone_is_sil = InSortedList(silence_phones, phone),
         both_sil = phone_is_sil && InSortedList(silence_phones, ref_phone);
    // mpfe compares phones, smbr compares pdfs, so with smbr different phones that share a pdf can
    // count as correct.
    bool same = is_mpfe ? (phone == ref_phone)
                        : (trans.TransitionIdToPdf(tid) ==
                           trans.TransitionIdToPdf(ref_tid));
    // Without one_silence_class, silence in the lattice scores 0 even where it matches. With it,
    // all silence phones count as one: if 1 and 2 are silence, lattice phone 1 against reference 2
    // scores 0 in the first mode and 1 in the second.
    if (!one_silence_class) return (same && !phone_is_sil) ? 1.0 : 0.0;
    return (same || both_sil) ? 1.0 : 0.0;
  };

  // alpha and beta are logs and start at log zero. The two _smbr arrays hold expected counts of
  // correct frames in the plain domain, so they start at 0.
  std::vector<double> alpha(num_states, kLogZeroDouble),
      alpha_smbr(num_states, 0.0), beta(num_states, kLogZeroDouble),
      beta_smbr(num_states, 0.0);
  double tot_forward_prob = kLogZeroDouble, tot_forward_score = 0.0;
  post->clear();
  post->resize(max_time);

  alpha[0] = 0.0;
  for (int32 s = 0; s < num_states; s++) {
    double this_alpha = alpha[s];
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      alpha[arc.nextstate] =
          LogAdd(alpha[arc.nextstate], this_alpha - ConvertToCost(arc.weight));
    }
    const Weight &f = lat.Final(s);
    if (f != Weight::Zero()) {
      // Paths must end on the last frame, otherwise their counts of correct frames would refer to
      // different numbers of frames.
      if (state_times[s] != max_time)
        KALDI_ERR << "Lattice is inconsistent (final-prob not at max_time)";
      tot_forward_prob =
          LogAdd(tot_forward_prob, this_alpha - (f.Value1() + f.Value2()));
    }
  }
  for (int32 s = num_states - 1; s >= 0; s--) {
    const Weight &f = lat.Final(s);
    double this_beta = -(f.Value1() + f.Value2());
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      this_beta =
          LogAdd(this_beta, beta[arc.nextstate] - ConvertToCost(arc.weight));
    }
    beta[s] = this_beta;
  }
  double tot_backward_prob = beta[0];
  // The sweeps that follow scale everything by these values, so a disagreement stops the
  // computation instead of just giving a warning.
  if (!ApproxEqual(tot_forward_prob, tot_backward_prob, 1e-6))
    KALDI_ERR << "Total forward probability over lattice = " << tot_forward_prob
              << ", while total backward probability = " << tot_backward_prob;

  // Second forward pass: expected accuracy of the partial paths.
  for (int32 s = 0; s < num_states; s++) {
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      double acc = frame_accuracy(s, arc.ilabel);
      // The share of the forward probability of the next state that arrives over this arc. The
      // shares into a state add up to 1, so alpha_smbr becomes a weighted average: shares 0.75 and
      // 0.25 with accuracies 4 and 2 give 3.5.
      double arc_scale =
          Exp(alpha[s] - ConvertToCost(arc.weight) - alpha[arc.nextstate]);
      alpha_smbr[arc.nextstate] += arc_scale * (alpha_smbr[s] + acc);
    }
    const Weight &f = lat.Final(s);
    if (f != Weight::Zero()) {
      double final_like = alpha[s] - (f.Value1() + f.Value2());
      // Weights the average accuracy at each final state by the posterior of ending there, which
      // gives the expectation over complete paths.
      tot_forward_score += Exp(final_like - tot_forward_prob) * alpha_smbr[s];
    }
  }
  // Second backward pass, with the derivatives.
  for (int32 s = num_states - 1; s >= 0; s--) {
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      double arc_like = -ConvertToCost(arc.weight),
             arc_beta = beta[arc.nextstate] + arc_like;
      double acc = frame_accuracy(s, arc.ilabel);
      // The share of the backward probability of s that leaves over this arc, the mirror image of
      // the scale in the forward sweep.
      double arc_scale = Exp(beta[arc.nextstate] + arc_like - beta[s]);
      // A state with no way to the end has beta log zero, and minus infinity minus itself is NaN.
      // A share of 0 keeps its expected accuracy at 0.
      if (KALDI_ISNAN(arc_scale)) arc_scale = 0;  // partial paths
      beta_smbr[s] += arc_scale * (beta_smbr[arc.nextstate] + acc);
      if (arc.ilabel != 0) {
        double posterior = Exp(alpha[s] + arc_beta - tot_forward_prob);
        // The expected accuracy of complete paths through the arc (before it, on it and after it)
        // minus the overall one. As a path crosses one arc per frame, the differences weighted by
        // posterior add up to about 0 over a frame.
        double acc_diff =
            alpha_smbr[s] + acc + beta_smbr[arc.nextstate] - tot_forward_score;
        (*post)[state_times[s]].push_back(std::make_pair(
            arc.ilabel, static_cast<BaseFloat>(posterior * acc_diff)));
      }
    }
  }
  double tot_backward_score = beta_smbr[0];
  // The same expectation reached from both ends. The tolerance is wider than the one for the
  // probabilities above.
  if (!ApproxEqual(tot_forward_score, tot_backward_score, 1e-4))
    KALDI_ERR << "Total forward score over lattice = " << tot_forward_score
              << ", while total backward score = " << tot_backward_score;
  for (int32 t = 0; t < max_time; t++) MergePairVectorSumming(&((*post)[t]));
  return tot_forward_score;
}

// Follows the single path and writes one entry per arc, arcs with label 0 included. Strings of 3,
// 5 and 2 ids give begin times 0, 3, 8 and lengths 3, 5, 2. When it returns false, the outputs can
// hold the entries gathered up to the point of failure.
bool CompactLatticeToWordAlignment(const CompactLattice &clat,
                                   std::vector<int32> *words,
                                   std::vector<int32> *begin_times,
                                   std::vector<int32> *lengths) {
  words->clear();
  begin_times->clear();
  lengths->clear();
  CompactLattice::StateId state = clat.Start();
  if (state == fst::kNoStateId) {
    KALDI_WARN << "Empty lattice.";
    return false;
  }
  int32 cur_time = 0;
  // A linear lattice visits each state once; more steps mean a cycle.
  int64 steps_left = clat.NumStates();
  while (true) {
    if (steps_left-- <= 0) {
      KALDI_WARN << "Lattice is not linear: it has a cycle.";
      return false;
    }
    const CompactLatticeWeight &final = clat.Final(state);
    size_t num_arcs = clat.NumArcs(state);
    if (final != CompactLatticeWeight::Zero()) {
      if (num_arcs != 0) {
        KALDI_WARN << "Lattice is not linear.";
        return false;
      }
      // The frames in a final string belong to no arc, so they do not appear in lengths.
      if (!final.String().empty())
        KALDI_WARN << "Lattice has alignments on final-weight: probably "
                   << "was not word-aligned (alignments will be approximate)";
      return true;
    }
    if (num_arcs != 1) {
      KALDI_WARN << "Lattice is not linear: num-arcs = " << num_arcs;
      return false;
    }
    fst::ArcIterator<CompactLattice> aiter(clat, state);
    const CompactLatticeArc &arc = aiter.Value();
    int32 length = arc.weight.String().size();
    words->push_back(arc.ilabel);  // an acceptor: ilabel == olabel
    begin_times->push_back(cur_time);
    lengths->push_back(length);
    cur_time += length;
    state = arc.nextstate;
  }
}

// Finds the cheapest complete path and writes it as a linear lattice with states numbered from 0.
// The sweep stores the best predecessor of each state, the trace follows these back from an extra
// entry for the end, and the arcs are then looked up again. If no path has a finite cost, there is
// a warning and the output is empty.
void CompactLatticeShortestPath(const CompactLattice &clat,
                                CompactLattice *shortest_path) {
  typedef CompactLatticeArc Arc;
  typedef Arc::StateId StateId;
  if (clat.Start() == fst::kNoStateId) {  // no path
    shortest_path->DeleteStates();
    return;
  }
  // The recursive call gets a sorted copy that is a separate object, so it passes both this test
  // and the next one, even when the caller gave the same lattice as input and output.
  if (clat.Properties(fst::kTopSorted, true) == 0) {
    CompactLattice sorted(clat);
    if (!fst::TopSort(&sorted))
      KALDI_ERR << "Was not able to topologically sort lattice (cycles "
                << "found?)";
    CompactLatticeShortestPath(sorted, shortest_path);
    return;
  }
  if (&clat == shortest_path) {  // the output would overwrite the input
    CompactLattice copy(clat);
    CompactLatticeShortestPath(copy, shortest_path);
    return;
  }
  shortest_path->DeleteStates();
  if (clat.Start() == fst::kNoStateId) return;
  StateId num_states = clat.NumStates(), superfinal = num_states;
  // Best cost from the start and predecessor; the entry past the last state
  // is the best complete path.
  std::vector<std::pair<double, StateId> > best(
      num_states + 1, std::make_pair(kInfinity, fst::kNoStateId));
  best[clat.Start()].first = 0.0;
  for (StateId s = 0; s < num_states; s++) {
    double my_cost = best[s].first;
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      double next_cost = my_cost + ConvertToCost(arc.weight);
      // The strict comparison keeps the lowest-numbered predecessor on a tie, and an infinite cost
      // never records one.
      if (next_cost < best[arc.nextstate].first)
        best[arc.nextstate] = std::make_pair(next_cost, s);
    }
    double tot_final = my_cost + ConvertToCost(clat.Final(s));
    if (tot_final < best[superfinal].first)
      best[superfinal] = std::make_pair(tot_final, s);
  }
  // Trace back; predecessors precede their successors, so this ends.
  std::vector<StateId> states;
  // Begins at the extra entry, which is not itself collected, so the first state found is the
  // final one. With start 0 and predecessors 3, 1 and 0 in turn, states is 3, 1, 0 and is reversed
  // to 0, 1, 3.
  for (StateId cur = superfinal; cur != clat.Start();) {
    StateId prev = best[cur].second;
    // For the extra entry, no predecessor means that no final state was reached at finite cost.
    if (prev == fst::kNoStateId) {
      KALDI_WARN << "Failure in best-path algorithm for lattice (infinite "
                 << "costs?)";
      return;
    }
    states.push_back(prev);
    cur = prev;
  }
  std::reverse(states.begin(), states.end());
  for (size_t i = 0; i < states.size(); i++) shortest_path->AddState();
  shortest_path->SetStart(0);
  // The trace holds states, not arcs, and two states can be joined by parallel arcs. Choosing the
  // cheapest again gives the same cost that the sweep used.
  for (size_t i = 0; i + 1 < states.size(); i++) {
    // The cheapest arc between the two states.
    bool have_arc = false;
    Arc best_arc;
    for (fst::ArcIterator<CompactLattice> aiter(clat, states[i]); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      if (arc.nextstate == states[i + 1] &&
          (!have_arc ||
           ConvertToCost(arc.weight) < ConvertToCost(best_arc.weight))) {
        best_arc = arc;
        have_arc = true;
      }
    }
    KALDI_ASSERT(have_arc);
    shortest_path->AddArc(
        i, Arc(best_arc.ilabel, best_arc.olabel, best_arc.weight, i + 1));
  }
  shortest_path->SetFinal(states.size() - 1, clat.Final(states.back()));
}

// Unshares states on likely paths. An arc whose posterior exceeds epsilon gets its own copy of its
// destination, while the other arcs into that state share one copy. With epsilon 0.5, arcs of
// posterior 0.6, 0.3 and 0.1 into a state give two copies, one for the first arc and one for the
// other two. The paths and their weights stay the same; a smaller epsilon leads to more states.
void ExpandCompactLattice(const CompactLattice &clat, double epsilon,
                          CompactLattice *expand_clat) {
  typedef CompactLatticeArc Arc;
  typedef Arc::StateId StateId;
  if (&clat == expand_clat) {  // the output would overwrite the input
    CompactLattice copy(clat);
    ExpandCompactLattice(copy, epsilon, expand_clat);
    return;
  }
  expand_clat->DeleteStates();
  if (clat.Start() == fst::kNoStateId) return;
  if (clat.Properties(fst::kTopSorted, true) == 0) {
    // The copy is sorted so that clat keeps its numbering, and the recursive call then finds the
    // property set.
    CompactLattice sorted(clat);
    if (!fst::TopSort(&sorted))
      KALDI_ERR << "Was not able to topologically sort lattice (cycles "
                << "found?)";
    ExpandCompactLattice(sorted, epsilon, expand_clat);
    return;
  }
  // Backward log-probabilities: the same in the input and in the expansion.
  int32 num_states = clat.NumStates();
  std::vector<double> beta(num_states, kLogZeroDouble);
  for (int32 s = num_states - 1; s >= 0; s--) {
    LatticeWeight f = clat.Final(s).Weight();
    double this_beta = -(f.Value1() + f.Value2());
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const LatticeWeight &w = aiter.Value().weight.Weight();
      this_beta = LogAdd(
          this_beta, beta[aiter.Value().nextstate] - (w.Value1() + w.Value2()));
    }
    beta[s] = this_beta;
  }
  double tot_logprob = beta[clat.Start()];
  // Forward log-probabilities of the output states, indexed by output state.
  std::vector<double> alpha;
  // The shared output copy of each input state, for arcs of low posterior.
  unordered_map<StateId, StateId> shared_copy;
  // Pairs (input state, output state) still to expand.
  std::queue<std::pair<StateId, StateId> > queue;

  StateId start = expand_clat->AddState();
  expand_clat->SetStart(start);
  alpha.push_back(0.0);
  queue.push(std::make_pair(clat.Start(), start));
  while (!queue.empty()) {
    StateId s_in = queue.front().first, s_out = queue.front().second;
    queue.pop();
    const CompactLatticeWeight &f = clat.Final(s_in);
    // Every copy of a final state is final with the full weight, because each one stands for the
    // whole remainder of the paths that reach it.
    if (f != CompactLatticeWeight::Zero()) expand_clat->SetFinal(s_out, f);
    for (fst::ArcIterator<CompactLattice> aiter(clat, s_in); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      StateId next_in = arc.nextstate;
      double this_alpha = alpha[s_out] - ConvertToCost(arc.weight);
      // Joins the forward score of this copy with the backward score of the input state.
      // this_alpha -2, beta -1 and a total of -2.5 give exp(-0.5), about 0.61.
      double arc_post = Exp(this_alpha + beta[next_in] - tot_logprob);
      StateId next_out;
      bool is_new = true;
      if (arc_post > epsilon) {
        next_out = expand_clat->AddState();
      } else {
        auto it = shared_copy.find(next_in);
        if (it == shared_copy.end()) {
          next_out = expand_clat->AddState();
          shared_copy[next_in] = next_out;
        } else {
          next_out = it->second;
          is_new = false;
        }
      }
      // A shared copy is queued just when it is made. Queued again, it would be expanded twice and
      // have its arcs doubled.
      if (is_new) queue.push(std::make_pair(next_in, next_out));
      expand_clat->AddArc(s_out,
                          Arc(arc.ilabel, arc.olabel, arc.weight, next_out));
      // Output states are numbered in the order in which they are added, and a new one gets its
      // alpha right here, so its number equals alpha.size() and push_back fills the matching
      // entry. A shared copy met again adds the new probability to its old one.
      if (static_cast<size_t>(next_out) >= alpha.size())
        alpha.push_back(this_alpha);
      else
        alpha[next_out] = LogAdd(alpha[next_out], this_alpha);
    }
  }
}

// Stores for each state the cheapest cost from the start with the predecessor on that way, and the
// cheapest cost to the end, final weight included, with the successor. The two costs of a state
// add up to the cost of the best complete path through it. A predecessor of kNoStateId means the
// start or a state not reached; a successor of kNoStateId means that ending there is best or that
// there is no way to the end.
void CompactLatticeBestCostsAndTracebacks(
    const CompactLattice &clat, CostTraceType *forward_best_cost_and_pred,
    CostTraceType *backward_best_cost_and_pred) {
  typedef CompactLatticeArc::StateId StateId;
  if (clat.Properties(fst::kTopSorted, true) == 0)
    KALDI_ERR << "CompactLatticeBestCostsAndTracebacks: input lattice must be "
              << "topologically sorted.";
  StateId num_states = clat.NumStates();
  const std::pair<double, StateId> none(kInfinity, fst::kNoStateId);
  forward_best_cost_and_pred->assign(num_states, none);
  backward_best_cost_and_pred->assign(num_states, none);
  if (clat.Start() != fst::kNoStateId)
    (*forward_best_cost_and_pred)[clat.Start()].first = 0.0;
  for (StateId s = 0; s < num_states; s++) {
    double cur_cost = (*forward_best_cost_and_pred)[s].first;
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      double next_cost = cur_cost + ConvertToCost(arc.weight);
      std::pair<double, StateId> &next =
          (*forward_best_cost_and_pred)[arc.nextstate];
      if (next_cost < next.first) next = std::make_pair(next_cost, s);
    }
  }
  for (StateId s = num_states - 1; s >= 0; s--) {
    std::pair<double, StateId> &mine = (*backward_best_cost_and_pred)[s];
    double this_cost = ConvertToCost(clat.Final(s));
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      double next_cost = (*backward_best_cost_and_pred)[arc.nextstate].first +
                         ConvertToCost(arc.weight);
      // The minimum starts from the final cost and an arc replaces it only when strictly cheaper,
      // so on a tie the path ends here and the successor stays kNoStateId.
      if (next_cost < this_cost) {
        this_cost = next_cost;
        mine.second = arc.nextstate;
      }
    }
    mine.first = this_cost;
  }
}

void AddNnlmScoreToCompactLattice(const MapT &nnlm_scores,
                                  CompactLattice *clat) {
  typedef CompactLatticeArc Arc;
  typedef CompactLatticeWeight Weight;
  if (clat->Start() == fst::kNoStateId) return;
  // Sorting renumbers the states, and the scores are keyed by pairs of state numbers, so the keys
  // have to refer to the sorted numbering.
  if (clat->Properties(fst::kTopSorted, true) == 0 && !fst::TopSort(clat))
    KALDI_ERR << "Was not able to topologically sort lattice (cycles found?)";
  int32 num_states = clat->NumStates();
  // Every arc needs a score: checked before anything changes.
  for (int32 s = 0; s < num_states; s++)
    for (fst::ArcIterator<CompactLattice> aiter(*clat, s); !aiter.Done();
         aiter.Next())
      if (nnlm_scores.count(std::make_pair(s, aiter.Value().nextstate)) == 0)
        KALDI_ERR << "Some arc does not have neural language model score "
                  << "(the arc from state " << s << " to state "
                  << aiter.Value().nextstate << ").";
  // Several arcs can enter one final state. Without this record three of them would add its final
  // score three times.
  std::vector<bool> final_done(num_states, false);
  for (int32 s = 0; s < num_states; s++) {
    for (fst::MutableArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      Arc arc(aiter.Value());
      double score = nnlm_scores.find(std::make_pair(s, arc.nextstate))->second;
      // An arc without a word keeps its cost, although the check above wants an entry for it too.
      // Parallel arcs between two states share one score.
      if (arc.ilabel != 0) {
        LatticeWeight w = arc.weight.Weight();
        w.SetValue1(w.Value1() + score);
        arc.weight.SetWeight(w);
        aiter.SetValue(arc);
      }
      // The final weight of a state reached by an arc gets the score of
      // (state, state), once.
      int32 next = arc.nextstate;
      Weight final = clat->Final(next);
      if (final != Weight::Zero() && !final_done[next]) {
        auto it = nnlm_scores.find(std::make_pair(next, next));
        // Unlike an arc, a final state may be missing from the map; its weight then stays the
        // same.
        double final_score = (it != nnlm_scores.end()) ? it->second : 0.0;
        clat->SetFinal(
            next, Weight(LatticeWeight(final.Weight().Value1() + final_score,
                                       final.Weight().Value2()),
                         final.String()));
        final_done[next] = true;
      }
    }
  }
}

// Adds the penalty to the graph cost of each arc that carries a word, so a path of 3 words with
// penalty 0.5 costs 1.5 more. Positive values favour paths with fewer words. The states may be in
// any order.
void AddWordInsPenToCompactLattice(BaseFloat word_ins_penalty,
                                   CompactLattice *clat) {
  for (int32 s = 0; s < clat->NumStates(); s++) {
    for (fst::MutableArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      CompactLatticeArc arc(aiter.Value());
      if (arc.ilabel == 0) continue;
      LatticeWeight w = arc.weight.Weight();
      w.SetValue1(w.Value1() + word_ins_penalty);
      arc.weight.SetWeight(w);
      aiter.SetValue(arc);
    }
  }
}

namespace {

// One transition-id to score: frame, state, arc index (-1: the final
// weight) and the id.
struct RescoreEntry {
  int32 t;
  int32 state;
  int32 arc;
  int32 tid;
};

// The work of RescoreCompactLattice and RescoreCompactLatticeSpeedup
// (tmodel null and speedup_factor 1 for the former). All likelihoods are
// computed before the lattice changes, so a decodable that raises, or a
// mismatch found on the way, leaves the costs as they were.
bool RescoreCompactLatticeInternal(const TransitionInformation *tmodel,
                                   BaseFloat speedup_factor,
                                   DecodableInterface *decodable,
                                   CompactLattice *clat) {
  // The probability 1 / speedup_factor used below must not exceed 1. The negated comparison
  // refuses NaN too.
  if (!(speedup_factor >= 1.0))
    KALDI_ERR << "RescoreCompactLatticeSpeedup: speedup_factor must be at "
              << "least 1 (got " << speedup_factor << ").";
  if (clat->NumStates() == 0 || clat->Start() == fst::kNoStateId) {
    KALDI_WARN << "Rescoring empty lattice";
    return false;
  }
  if (!clat->Properties(fst::kTopSorted, true) && !fst::TopSort(clat)) {
    KALDI_WARN << "Cycles detected in lattice.";
    return false;
  }
  std::vector<int32> state_times;
  int32 utt_len = CompactLatticeStateTimes(*clat, &state_times);
  std::vector<std::vector<RescoreEntry> > by_frame(utt_len);
  int32 num_states = clat->NumStates();
  auto add_string = [&](int32 s, int32 arc_id,
                        const std::vector<int32> &tids) -> bool {
    int32 t = state_times[s];
    // A state at utt_len lies behind the last frame that a complete path covers, so its string has
    // no frame to be scored on.
    if (tids.empty() || t == utt_len) return true;  // nothing in the utterance
    if (t < 0 || t + static_cast<int64>(tids.size()) > utt_len) {
      KALDI_WARN << "There appears to be lattice/feature mismatch, aborting.";
      return false;
    }
    // Spreads the string over consecutive frames: ids 7, 7, 9 leaving a state at frame 4 become
    // entries for frames 4, 5 and 6, all pointing back to the same arc.
    for (size_t i = 0; i < tids.size(); i++)
      by_frame[t + i].push_back(
          RescoreEntry{static_cast<int32>(t + i), s, arc_id, tids[i]});
    return true;
  };
  for (int32 s = 0; s < num_states; s++) {
    int32 arc_id = 0;
    for (fst::ArcIterator<CompactLattice> aiter(*clat, s); !aiter.Done();
         aiter.Next(), arc_id++)
      if (!add_string(s, arc_id, aiter.Value().weight.String())) return false;
    if (clat->Final(s) != CompactLatticeWeight::Zero() &&
        !add_string(s, -1, clat->Final(s).String()))
      return false;
  }
  // The last frame of the features may be utt_len - 1 or later. For an utterance of 5 frames,
  // frames 0 to 3 are asked, and a yes for one of them means that there are too few features.
  for (int32 t = 0; t + 1 < utt_len; t++) {
    if (decodable->IsLastFrame(t)) {
      KALDI_WARN << "Features are too short for lattice: utt-len is " << utt_len
                 << ", " << t << " is last frame";
      return false;
    }
  }
  for (int32 t = 0; t < utt_len; t++) {
    // The speedup test reads the first entry of each frame, so a frame without entries must not
    // get past this point.
    if (by_frame[t].empty())
      KALDI_ERR << "Rescoring lattice: no arc crosses frame " << t
                << " (inconsistent lattice).";
    if (tmodel != nullptr)
      for (const RescoreEntry &e : by_frame[t])
        CheckTransitionId(*tmodel, e.tid, "RescoreCompactLatticeSpeedup");
  }
  // The scaled log-likelihood of each entry, frame by frame.
  std::vector<std::vector<BaseFloat> > log_likes(utt_len);
  for (int32 t = 0; t < utt_len; t++) {
    const std::vector<RescoreEntry> &entries = by_frame[t];
    // 1 unless the speedup applies: a frame whose arcs share one pdf is
    // scored with probability 1 / speedup_factor, scaled up to match.
    BaseFloat frame_scale = 1.0;
    if (tmodel != nullptr) {
      int32 pdf = tmodel->TransitionIdToPdf(entries[0].tid);
      bool multiple_pdfs = false;
      // Compares pdfs, not ids, and stops at the first one that differs.
      for (size_t i = 1; i < entries.size() && !multiple_pdfs; i++)
        multiple_pdfs = tmodel->TransitionIdToPdf(entries[i].tid) != pdf;
      // On such a frame every arc gets its likelihood from the same pdf, so an error in it shifts
      // the crossing paths alike. With factor 4 the frame is scored with probability 0.25 and the
      // result is multiplied by 4, which keeps the expected value the same.
      if (!multiple_pdfs)
        frame_scale = WithProb(1.0 / speedup_factor) ? speedup_factor : 0.0;
    }
    // The list of a skipped frame stays empty, which is how the loop that writes the costs
    // recognises it.
    if (frame_scale == 0.0) continue;
    log_likes[t].resize(entries.size());
    for (size_t i = 0; i < entries.size(); i++)
      log_likes[t][i] =
          decodable->LogLikelihood(t, entries[i].tid) * frame_scale;
  }
  for (int32 t = 0; t < utt_len; t++) {
    if (log_likes[t].empty()) continue;
    const std::vector<RescoreEntry> &entries = by_frame[t];
    for (size_t i = 0; i < entries.size(); i++) {
      const RescoreEntry &e = entries[i];
      if (e.arc == -1) {
        CompactLatticeWeight f = clat->Final(e.state);
        LatticeWeight w = f.Weight();
        // The negated log-likelihood is added to the old acoustic cost and does not replace it:
        // old cost 3 and log-likelihood -2 give 5. To rescore from scratch the old costs must be
        // zeroed beforehand.
        w.SetValue2(-log_likes[t][i] + w.Value2());
        f.SetWeight(w);
        clat->SetFinal(e.state, f);
      } else {
        fst::MutableArcIterator<CompactLattice> aiter(clat, e.state);
        // The stored index still fits, because no arc has been added, removed or moved since the
        // entries were gathered.
        aiter.Seek(e.arc);
        CompactLatticeArc arc = aiter.Value();
        LatticeWeight w = arc.weight.Weight();
        w.SetValue2(-log_likes[t][i] + w.Value2());
        arc.weight.SetWeight(w);
        aiter.SetValue(arc);
      }
    }
  }
  return true;
}

}  // namespace

bool RescoreCompactLattice(DecodableInterface *decodable,
                           CompactLattice *clat) {
  // The null model switches off both the speedup and the check of the transition-ids, so the
  // decodable receives the ids as they stand in the lattice.
  return RescoreCompactLatticeInternal(nullptr, 1.0, decodable, clat);
}

bool RescoreCompactLatticeSpeedup(const TransitionInformation &tmodel,
                                  BaseFloat speedup_factor,
                                  DecodableInterface *decodable,
                                  CompactLattice *clat) {
  return RescoreCompactLatticeInternal(&tmodel, speedup_factor, decodable,
                                       clat);
}

// The counterpart of RescoreCompactLattice for one transition-id per arc: the time of the source
// state is the frame. The negated log-likelihoods are added to the old acoustic costs. Empty or
// cyclic lattices and features that are too short give a warning and false, with no cost changed.
bool RescoreLattice(DecodableInterface *decodable, Lattice *lat) {
  if (lat->NumStates() == 0 || lat->Start() == fst::kNoStateId) {
    KALDI_WARN << "Rescoring empty lattice";
    return false;
  }
  if (!lat->Properties(fst::kTopSorted, true) && !fst::TopSort(lat)) {
    KALDI_WARN << "Cycles detected in lattice.";
    return false;
  }
  std::vector<int32> state_times;
  int32 utt_len = LatticeStateTimes(*lat, &state_times);
  for (int32 t = 0; t + 1 < utt_len; t++) {
    if (decodable->IsLastFrame(t)) {
      KALDI_WARN << "Features are too short for lattice: utt-len is " << utt_len
                 << ", " << t << " is last frame";
      return false;
    }
  }
  // Scores first, in the order of frames, then the lattice changes; states
  // at the last time or not reached (time -1) have no frame to score.
  std::vector<std::vector<int32> > states_at(utt_len);
  for (int32 s = 0; s < lat->NumStates(); s++) {
    int32 t = state_times[s];
    if (t >= 0 && t < utt_len) states_at[t].push_back(s);
  }
  std::vector<BaseFloat> log_likes;
  for (int32 t = 0; t < utt_len; t++)
    for (int32 s : states_at[t])
      for (fst::ArcIterator<Lattice> aiter(*lat, s); !aiter.Done();
           aiter.Next())
        if (aiter.Value().ilabel != 0)
          log_likes.push_back(
              decodable->LogLikelihood(t, aiter.Value().ilabel));
  // Counts through log_likes in the order in which the scores were pushed. This holds because both
  // passes visit the same states and arcs in the same order and skip the same epsilon arcs, so a
  // change to one loop must be made in the other as well.
  size_t i = 0;
  for (int32 t = 0; t < utt_len; t++) {
    for (int32 s : states_at[t]) {
      for (fst::MutableArcIterator<Lattice> aiter(lat, s); !aiter.Done();
           aiter.Next()) {
        LatticeArc arc = aiter.Value();
        if (arc.ilabel == 0) continue;
        arc.weight.SetValue2(-log_likes[i++] + arc.weight.Value2());
        aiter.SetValue(arc);
      }
    }
  }
  return true;
}

namespace {

// The words on the longest path of a topologically sorted lattice;
// has_word tells which arcs count.
template <class LatticeType, class HasWord>
int32 LongestPathWords(const LatticeType &lat, HasWord has_word) {
  // Holds the most words found so far on a path into each state. Ascending order makes an entry
  // complete before it is passed on.
  std::vector<int32> max_length(lat.NumStates(), 0);
  int32 best = 0;
  for (int32 s = 0; s < lat.NumStates(); s++) {
    int32 here = max_length[s];
    for (fst::ArcIterator<LatticeType> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      const typename LatticeType::Arc &arc = aiter.Value();
      int32 &there = max_length[arc.nextstate];
      there = std::max(there, here + (has_word(arc) ? 1 : 0));
    }
    // Only final states count, so a dead end with 9 words does not outweigh a complete path with
    // 6.
    if (lat.Final(s) != LatticeType::Arc::Weight::Zero())
      best = std::max(best, here);
  }
  return best;
}

}  // namespace

// Gives the largest number of nonzero output labels on a complete path. An unsorted lattice is
// copied and sorted, so the argument is not changed, and the second call then finds it sorted.
int32 LongestSentenceLength(const Lattice &lat) {
  if (lat.Start() == fst::kNoStateId) return 0;  // no sentence
  if (lat.Properties(fst::kTopSorted, true) == 0) {
    Lattice sorted(lat);
    if (!fst::TopSort(&sorted))
      KALDI_ERR << "Was not able to topologically sort lattice (cycles "
                << "found?)";
    return LongestSentenceLength(sorted);
  }
  return LongestPathWords(
      lat, [](const LatticeArc &arc) { return arc.olabel != 0; });
}

int32 LongestSentenceLength(const CompactLattice &clat) {
  if (clat.Start() == fst::kNoStateId) return 0;  // no sentence
  if (clat.Properties(fst::kTopSorted, true) == 0) {
    CompactLattice sorted(clat);
    if (!fst::TopSort(&sorted))
      KALDI_ERR << "Was not able to topologically sort lattice (cycles "
                << "found?)";
    return LongestSentenceLength(sorted);
  }
  // A compact lattice is an acceptor with the word on both sides of an arc, so the input label
  // serves here, whereas a Lattice has its words on the output side.
  return LongestPathWords(
      clat, [](const CompactLatticeArc &arc) { return arc.ilabel != 0; });
}

void ComposeCompactLatticeDeterministic(
    const CompactLattice &clat,
    fst::DeterministicOnDemandFst<fst::StdArc> *det_fst,
    CompactLattice *composed_clat) {
  typedef fst::StdArc::StateId StateId;
  typedef CompactLatticeWeight Weight;
  typedef std::pair<StateId, StateId> StatePair;
  KALDI_ASSERT(det_fst != nullptr && composed_clat != nullptr);
  if (&clat == composed_clat) {  // the output would overwrite the input
    CompactLattice copy(clat);
    ComposeCompactLatticeDeterministic(copy, det_fst, composed_clat);
    return;
  }
  composed_clat->DeleteStates();
  if (clat.Start() == fst::kNoStateId) return;
  StateId det_start = det_fst->Start();
  if (det_start == fst::kNoStateId) return;

  // Gives each pair a single output state. A pair is queued just when it is first met, so it is
  // expanded once and paths that arrive at it later are merged.
  unordered_map<StatePair, StateId, PairHasher<StateId> > state_map;
  std::queue<StatePair> queue;
  StatePair start_pair(clat.Start(), det_start);
  StateId start = composed_clat->AddState();
  composed_clat->SetStart(start);
  state_map[start_pair] = start;
  queue.push(start_pair);
  while (!queue.empty()) {
    StatePair pair = queue.front();
    queue.pop();
    StateId s1 = pair.first, s2 = pair.second, s = state_map[pair];
    const Weight &clat_final = clat.Final(s1);
    // An infinite graph cost marks a lattice state that is not final. The output state becomes
    // final only if both parts of the pair are.
    if (clat_final.Weight().Value1() !=
        std::numeric_limits<BaseFloat>::infinity()) {
      fst::TropicalWeight det_final = det_fst->Final(s2);
      if (det_final.Value() != std::numeric_limits<BaseFloat>::infinity())
        composed_clat->SetFinal(
            s, Weight(LatticeWeight(
                          clat_final.Weight().Value1() + det_final.Value(),
                          clat_final.Weight().Value2()),
                      clat_final.String()));
    }
    for (fst::ArcIterator<CompactLattice> aiter(clat, s1); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc1 = aiter.Value();
      fst::StdArc arc2;
      StateId next2 = s2;
      // An epsilon arc moves in the lattice only.
      if (arc1.olabel != 0) {
        // A deterministic FST has at most one arc per label, so a word leads to one next state. If
        // it has none, the arc is dropped and with it the paths that go over it.
        if (!det_fst->GetArc(s2, arc1.olabel, &arc2)) continue;
        next2 = arc2.nextstate;
      }
      StatePair next_pair(arc1.nextstate, next2);
      auto it = state_map.find(next_pair);
      StateId next;
      if (it == state_map.end()) {
        next = composed_clat->AddState();
        state_map[next_pair] = next;
        queue.push(next_pair);
      } else {
        next = it->second;
      }
      // For an epsilon arc no arc2 was looked up, so its weight and label must not be used.
      if (arc1.olabel == 0) {
        composed_clat->AddArc(
            s, CompactLatticeArc(arc1.ilabel, 0, arc1.weight, next));
      } else {
        Weight w(
            LatticeWeight(arc1.weight.Weight().Value1() + arc2.weight.Value(),
                          arc1.weight.Weight().Value2()),
            arc1.weight.String());
        composed_clat->AddArc(
            s, CompactLatticeArc(arc1.ilabel, arc2.olabel, w, next));
      }
    }
  }
  // Dropped arcs and pairs that are final on one side only can leave states on no complete path;
  // these are removed here.
  fst::Connect(composed_clat);
}

// Adds up the acoustic costs of all arcs with the same frame and transition-id and counts them, so
// that ReplaceAcousticScoresFromMap can use the average. Costs 4 and 6 for one key are stored as
// (10, 2), which later gives 5.
void ComputeAcousticScoresMap(const Lattice &lat,
                              AcousticScoresMap *acoustic_scores) {
  acoustic_scores->clear();
  std::vector<int32> state_times;
  LatticeStateTimes(lat, &state_times);
  for (int32 s = 0; s < lat.NumStates(); s++) {
    int32 t = state_times[s];
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc &arc = aiter.Value();
      if (arc.ilabel != 0) {
        std::pair<BaseFloat, int32> &entry =
            (*acoustic_scores)[std::make_pair(t, arc.ilabel)];
        // A key met for the first time starts from a zero cost and a zero count, as the map
        // creates it on access.
        entry.first += arc.weight.Value2();
        entry.second++;
      } else if (arc.weight.Value2() != 0) {
        KALDI_ERR << "ComputeAcousticScoresMap: an arc with epsilon input "
                  << "(from state " << s << ") has acoustic cost "
                  << arc.weight.Value2() << "; it must be 0.";
      }
    }
    const LatticeWeight &f = lat.Final(s);
    // A cost on a final weight has no frame and id to be filed under and would be lost. Zero is
    // excepted because its costs are infinite.
    if (f != LatticeWeight::Zero() && f.Value2() != 0.0)
      KALDI_ERR << "ComputeAcousticScoresMap: the final weight of state " << s
                << " has acoustic cost " << f.Value2() << "; it must be 0.";
  }
}

// Overwrites the acoustic costs with the averages from the map, the counterpart of
// ComputeAcousticScoresMap. Epsilon arcs and final weights get acoustic cost 0, which is also what
// that function demands of its input. Graph costs stay as they are.
void ReplaceAcousticScoresFromMap(const AcousticScoresMap &acoustic_scores,
                                  Lattice *lat) {
  TopSortLatticeIfNeeded(lat);
  std::vector<int32> state_times;
  LatticeStateTimes(*lat, &state_times);
  // Every entry needed is looked up before anything changes.
  for (int32 s = 0; s < lat->NumStates(); s++) {
    int32 t = state_times[s];
    for (fst::ArcIterator<Lattice> aiter(*lat, s); !aiter.Done();
         aiter.Next()) {
      int32 tid = aiter.Value().ilabel;
      if (tid == 0) continue;
      auto it = acoustic_scores.find(std::make_pair(t, tid));
      if (it == acoustic_scores.end())
        KALDI_ERR << "Could not find tid " << tid << " at time " << t
                  << " in the acoustic scores map.";
      // The count is a divisor below, so an entry with a count of 0 has to be refused.
      if (it->second.second <= 0)
        KALDI_ERR << "ReplaceAcousticScoresFromMap: the entry of tid " << tid
                  << " at time " << t << " has count " << it->second.second
                  << "; it must be positive.";
    }
  }
  for (int32 s = 0; s < lat->NumStates(); s++) {
    int32 t = state_times[s];
    for (fst::MutableArcIterator<Lattice> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      LatticeArc arc(aiter.Value());
      if (arc.ilabel != 0) {
        // The result of find() is used without a test because the loop above has already looked up
        // the key of every arc with a transition-id.
        const std::pair<BaseFloat, int32> &entry =
            acoustic_scores.find(std::make_pair(t, arc.ilabel))->second;
        arc.weight.SetValue2(entry.first / entry.second);
      } else {
        arc.weight.SetValue2(0.0);
      }
      aiter.SetValue(arc);
    }
    LatticeWeight f = lat->Final(s);
    if (f != LatticeWeight::Zero()) {
      f.SetValue2(0.0);
      lat->SetFinal(s, f);
    }
  }
}

}  // namespace kaldi
