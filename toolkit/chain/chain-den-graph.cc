/*
 * Flattens a weighted graph into arrays that a forward-backward pass can scan from either end of
 * an arc, and derives a starting distribution over its states. The constructor checks the sizes
 * and start state, then runs SetTransitions before SetInitialProbs, because the latter walks the
 * outgoing ranges that the former fills. Each arc is stored twice, once under its source and once
 * under its destination.
 */
#include "chain/chain-den-graph.h"

#include <cmath>

#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace chain {

DenominatorGraph::DenominatorGraph(const fst::StdVectorFst &fst, int32 num_pdfs)
    : num_pdfs_(num_pdfs) {
  if (fst.NumStates() <= 0) KALDI_ERR << "Denominator FST has no states.";
  if (fst.Start() < 0 || fst.Start() >= fst.NumStates())
    KALDI_ERR << "Denominator FST has no start state.";
  if (num_pdfs <= 0) KALDI_ERR << "Invalid num_pdfs: " << num_pdfs;
  SetTransitions(fst);
  SetInitialProbs(fst);
}

void DenominatorGraph::SetTransitions(const fst::StdVectorFst &fst) {
  int32 num_states = fst.NumStates();
  // The first pass checks labels and destinations before they serve as indexes, and counts
  // incoming arcs so that the second pass knows where each state's incoming block begins.
  std::vector<int32> num_in(num_states, 0);
  size_t num_arcs = 0;
  for (int32 s = 0; s < num_states; s++) {
    for (fst::ArcIterator<fst::StdVectorFst> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const fst::StdArc &arc = aiter.Value();
      if (arc.ilabel < 1 || arc.ilabel > num_pdfs_)
        KALDI_ERR << "Denominator FST has label " << arc.ilabel
                  << " on an arc of state " << s
                  << ", expected pdf-id + 1 in [1, " << num_pdfs_ << "]";
      if (arc.nextstate < 0 || arc.nextstate >= num_states)
        KALDI_ERR << "Denominator FST has an arc from state " << s
                  << " to state " << arc.nextstate << " of " << num_states;
      num_in[arc.nextstate]++;
      num_arcs++;
    }
  }
  // Positions run up to twice the arc count and are held in int32, hence the limit of half its
  // maximum.
  if (num_arcs > static_cast<size_t>(std::numeric_limits<int32>::max() / 2))
    KALDI_ERR << "Denominator FST has too many arcs: " << num_arcs;
  transitions_.resize(2 * num_arcs);
  forward_.resize(num_states);
  backward_.resize(num_states);
  // Incoming blocks follow the num_arcs outgoing entries. With 3 arcs and incoming counts of 1 and
  // 2, they begin at 3 and 4. Each range starts empty, and its second member is the write cursor
  // of the next loop, ending up at the end of the block.
  int32 begin = num_arcs;
  for (int32 s = 0; s < num_states; s++) {
    backward_[s] = std::make_pair(begin, begin);
    begin += num_in[s];
  }
  int32 pos = 0;
  for (int32 s = 0; s < num_states; s++) {
    forward_[s].first = pos;
    for (fst::ArcIterator<fst::StdVectorFst> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const fst::StdArc &arc = aiter.Value();
      DenominatorGraphTransition t;
      t.transition_prob = std::exp(-arc.weight.Value());
      t.pdf_id = arc.ilabel - 1;
      t.hmm_state = arc.nextstate;
      transitions_[pos++] = t;
      t.hmm_state = s;
      transitions_[backward_[arc.nextstate].second++] = t;
    }
    forward_[s].second = pos;
  }
}

void DenominatorGraph::SetInitialProbs(const fst::StdVectorFst &fst) {
  const int32 num_steps = 100;
  int32 num_states = fst.NumStates();
  // Every state's arcs and final probability scaled to sum to one.
  Vector<double> scale(num_states);
  for (int32 s = 0; s < num_states; s++) {
    double tot = std::exp(-fst.Final(s).Value());
    for (fst::ArcIterator<fst::StdVectorFst> aiter(fst, s); !aiter.Done();
         aiter.Next())
      tot += std::exp(-aiter.Value().weight.Value());
    // Written as a negation so that NaN, which fails both comparisons, is rejected too.
    if (!(tot > 0.0 && tot < 100.0))
      KALDI_ERR << "Denominator FST state " << s
                << " has total outgoing probability " << tot
                << ", expected a value in (0, 100)";
    scale(s) = 1.0 / tot;
  }
  Vector<double> cur(num_states), next(num_states), avg(num_states);
  cur(fst.Start()) = 1.0;
  for (int32 step = 0; step < num_steps; step++) {
    // Added before the step is taken, so the distributions after 0 to 99 steps count, and the
    // start state gets 0.01 from the first one alone.
    avg.AddVec(1.0 / num_steps, cur);
    for (int32 s = 0; s < num_states; s++) {
      double p = cur(s) * scale(s);
      const std::pair<int32, int32> &r = forward_[s];
      for (int32 i = r.first; i < r.second; i++)
        next(transitions_[i].hmm_state) += p * transitions_[i].transition_prob;
    }
    // After the swap next holds the old distribution, which must be cleared because the loop above
    // only adds to it.
    cur.Swap(&next);
    next.SetZero();
    // Final probabilities take mass away; put it back.
    cur.Scale(1.0 / cur.Sum());
  }
  initial_probs_.Resize(num_states);
  for (int32 s = 0; s < num_states; s++)
    initial_probs_.Data()[s] = static_cast<BaseFloat>(avg(s));
}

}  // namespace chain
}  // namespace kaldi
