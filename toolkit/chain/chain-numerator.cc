/*
 * Computes the weighted log-likelihood of one supervision graph that covers the appended sequences
 * frame by frame, and its derivative by the network output. The constructor gives the frame and
 * pdf pairs an index and records one index for each arc. Forward looks up the outputs by these
 * indexes and fills log_alpha_ in state order; Backward goes through the states in reverse and
 * needs the results of Forward. Both passes rely on arcs leading to higher-numbered states.
 */
#include "chain/chain-numerator.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace kaldi {
namespace chain {

NumeratorComputation::NumeratorComputation(
    const Supervision &supervision, const CuMatrixBase<BaseFloat> &nnet_output)
    : supervision_(supervision),
      nnet_output_(nnet_output),
      tot_log_prob_(-std::numeric_limits<double>::infinity()) {
  const int32 S = supervision.num_sequences,
              T = supervision.frames_per_sequence;
  if (S <= 0 || T <= 0 ||
      static_cast<int64>(S) * T != static_cast<int64>(nnet_output.NumRows()) ||
      supervision.label_dim != nnet_output.NumCols())
    KALDI_ERR << "Supervision of " << S << " sequences of " << T
              << " frames and label_dim " << supervision.label_dim
              << " does not match a network output of " << nnet_output.NumRows()
              << " rows and " << nnet_output.NumCols() << " columns";
  const fst::StdVectorFst &f = supervision.fst;
  std::vector<int32> state_times;
  ComputeFstStateTimes(f, &state_times);
  const int32 total_frames = S * T;
  // Pairs of the current frame already given an index, by pdf.
  std::unordered_map<int32, int32> this_frame;
  int32 cur_time = 0;
  for (int32 state = 0; state < f.NumStates(); state++) {
    int32 t = state_times[state];
    // Forgetting the pairs at a change of time relies on states being numbered in time order;
    // otherwise one pair could be given two indexes.
    if (t != cur_time) {
      this_frame.clear();
      cur_time = t;
    }
    for (fst::ArcIterator<fst::StdVectorFst> aiter(f, state); !aiter.Done();
         aiter.Next()) {
      int32 pdf = aiter.Value().ilabel - 1;
      if (pdf < 0 || pdf >= supervision.label_dim)
        KALDI_ERR << "Supervision FST has label " << pdf + 1
                  << ", expected one in [1, " << supervision.label_dim << "]";
      // States at time total_frames may exist, but an arc leaving one would need a frame beyond
      // the output.
      if (t >= total_frames)
        KALDI_ERR << "Supervision FST has an arc at frame " << t << " of "
                  << total_frames;
      // The value offered is the position a new pair would take in output_indexes_. If the pdf is
      // already known for this frame, emplace keeps the old entry, and the arc shares its index.
      auto ins = this_frame.emplace(pdf, output_indexes_.size());
      if (ins.second) {
        // Frame t of the appended sequences is frame t % T of sequence
        // t / T, on the row of that frame and sequence.
        int32 row = t / T + S * (t % T);
        output_indexes_.emplace_back(row, pdf);
      }
      // The order of states, then arcs within a state, is the only link between an arc and its
      // entry, so both passes must count arcs in this same order.
      arc_indexes_.push_back(ins.first->second);
    }
  }
  if (arc_indexes_.empty()) KALDI_ERR << "Supervision FST has no arcs";
}

BaseFloat NumeratorComputation::Forward() {
  // Copies each needed output once, so that arcs sharing a pair read the same value in both
  // passes.
  logprobs_.resize(output_indexes_.size());
  for (size_t i = 0; i < output_indexes_.size(); i++)
    logprobs_[i] = nnet_output_.RowData(
        output_indexes_[i].first)[output_indexes_[i].second];
  const fst::StdVectorFst &f = supervision_.fst;
  int32 num_states = f.NumStates();
  log_alpha_.assign(num_states, -std::numeric_limits<double>::infinity());
  log_alpha_[0] = 0.0;
  tot_log_prob_ = -std::numeric_limits<double>::infinity();
  size_t arc = 0;
  for (int32 state = 0; state < num_states; state++) {
    // By the time a state is visited, the arcs into it have been added, because they come from
    // lower-numbered states.
    double this_alpha = log_alpha_[state];
    for (fst::ArcIterator<fst::StdVectorFst> aiter(f, state); !aiter.Done();
         aiter.Next(), arc++) {
      const fst::StdArc &a = aiter.Value();
      BaseFloat trans_logprob = -a.weight.Value();
      double &next = log_alpha_[a.nextstate];
      next = LogAdd(next,
                    logprobs_[arc_indexes_[arc]] + trans_logprob + this_alpha);
    }
    if (f.Final(state) != fst::TropicalWeight::Zero()) {
      BaseFloat final_logprob = -f.Final(state).Value();
      tot_log_prob_ = LogAdd(tot_log_prob_, this_alpha + final_logprob);
    }
  }
  // tot_log_prob_ stays unweighted because Backward normalises by it; the weight applies to the
  // returned value only.
  return tot_log_prob_ * supervision_.weight;
}

void NumeratorComputation::Backward(
    CuMatrixBase<BaseFloat> *nnet_output_deriv) {
  KALDI_ASSERT(nnet_output_deriv->NumRows() == nnet_output_.NumRows() &&
               nnet_output_deriv->NumCols() == nnet_output_.NumCols());
  // Fails if Forward has not run, since logprobs_ is then empty while the constructor guarantees
  // at least one pair.
  KALDI_ASSERT(logprobs_.size() == output_indexes_.size());
  const fst::StdVectorFst &f = supervision_.fst;
  int32 num_states = f.NumStates();
  std::vector<double> log_beta(num_states);
  std::vector<BaseFloat> derivs(output_indexes_.size(), 0.0);
  size_t arc_end = arc_indexes_.size();
  for (int32 state = num_states - 1; state >= 0; state--) {
    // States run backwards but the arcs of a state run forwards, so the start of its slice is
    // found by counting back from its end. With 2, 3 and 1 arcs in states 0 to 2, the slices start
    // at 5, then 2, then 0.
    size_t arc = arc_end - f.NumArcs(state);
    arc_end = arc;
    // The backward value starts from the final weight, which for a non-final state gives minus
    // infinity, the log of zero.
    double this_beta = -f.Final(state).Value(), this_alpha = log_alpha_[state];
    for (fst::ArcIterator<fst::StdVectorFst> aiter(f, state); !aiter.Done();
         aiter.Next(), arc++) {
      const fst::StdArc &a = aiter.Value();
      double next_beta = log_beta[a.nextstate];
      BaseFloat trans_logprob = -a.weight.Value();
      int32 index = arc_indexes_[arc];
      BaseFloat loglike = logprobs_[index];
      this_beta = LogAdd(this_beta, loglike + trans_logprob + next_beta);
      // Joins the paths up to this state, the arc itself and the paths after it, then divides by
      // the total, giving the log of the arc's occupation probability.
      BaseFloat occ_logprob =
          this_alpha + loglike + trans_logprob + next_beta - tot_log_prob_;
      derivs[index] += std::exp(occ_logprob);
    }
    log_beta[state] = this_beta;
  }
  // Both values are the log-likelihood of the whole graph, reached from opposite ends. A
  // disagreement only warns; the derivatives are still added.
  if (!ApproxEqual(log_beta[0], tot_log_prob_))
    KALDI_WARN << "Disagreement in forward/backward log-probs: " << log_beta[0]
               << " vs. " << tot_log_prob_;
  BaseFloat weight = supervision_.weight;
  // Returns the occupations to the rows and columns the outputs were read from, adding to what the
  // matrix already holds.
  for (size_t i = 0; i < output_indexes_.size(); i++)
    nnet_output_deriv->RowData(
        output_indexes_[i].first)[output_indexes_[i].second] +=
        weight * derivs[i];
}

}  // namespace chain
}  // namespace kaldi
