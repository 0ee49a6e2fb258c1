/*
 * Scores each sequence against its own graph with a forward pass in log space, followed by a
 * backward pass when derivatives are wanted. The constructor checks shapes, labels and
 * destinations up front, so that Sequence can use them as indexes without further tests.
 * ForwardBackward and ComputeObjf both add up Sequence over the minibatch, the first with a
 * derivative matrix and the second without. The supervision and network output are held by
 * reference and must outlive the object.
 */
#include "chain/chain-generic-numerator.h"

#include <fst/properties.h>

#include <cmath>
#include <limits>

namespace kaldi {
namespace chain {

GenericNumeratorComputation::GenericNumeratorComputation(
    const GenericNumeratorComputationOptions &, const Supervision &supervision,
    const CuMatrixBase<BaseFloat> &nnet_output)
    : supervision_(supervision), nnet_output_(nnet_output) {
  const int32 S = supervision.num_sequences,
              T = supervision.frames_per_sequence;
  // The product is formed in 64 bits so that large dimensions cannot overflow before the
  // comparison.
  if (S <= 0 || T <= 0 ||
      static_cast<int64>(S) * T != static_cast<int64>(nnet_output.NumRows()))
    KALDI_ERR << "Dimension mismatch: nnet_output number of rows "
              << nnet_output.NumRows() << " must be equal to the total number "
              << "of frames in the supervision object: (num_sequences=" << S
              << ") * (frames_per_sequence=" << T
              << ") = " << static_cast<int64>(S) * T;
  if (supervision.label_dim != nnet_output.NumCols())
    KALDI_ERR << "Dimension mismatch: nnet_output number of columns "
              << nnet_output.NumCols() << " is not equal to the supervision "
              << "object feature dimension label_dim=" << supervision.label_dim;
  if (static_cast<int32>(supervision.e2e_fsts.size()) != S)
    KALDI_ERR << "Supervision has " << supervision.e2e_fsts.size()
              << " end-to-end FSTs for " << S << " sequences";
  for (int32 seq = 0; seq < S; seq++) {
    const fst::StdVectorFst &f = supervision.e2e_fsts[seq];
    int32 num_states = f.NumStates();
    if (num_states == 0)
      KALDI_ERR << "End-to-end FST " << seq << " has no states";
    for (int32 s = 0; s < num_states; s++) {
      for (fst::ArcIterator<fst::StdVectorFst> aiter(f, s); !aiter.Done();
           aiter.Next()) {
        const fst::StdArc &arc = aiter.Value();
        // Each arc consumes one frame and reads column label - 1, so a label of 0 would have no
        // column to read.
        if (arc.ilabel == 0)
          KALDI_ERR << "End-to-end FST " << seq << " has input epsilons";
        if (arc.ilabel < 0 || arc.ilabel > supervision.label_dim)
          KALDI_ERR << "End-to-end FST " << seq << " has label " << arc.ilabel
                    << ", expected one in [1, " << supervision.label_dim << "]";
        if (arc.nextstate < 0 || arc.nextstate >= num_states)
          KALDI_ERR << "End-to-end FST " << seq << " has an arc to state "
                    << arc.nextstate << " of " << num_states;
      }
    }
  }
}

double GenericNumeratorComputation::Sequence(int32 seq,
                                             CuMatrixBase<BaseFloat> *deriv) {
  const double kInf = std::numeric_limits<double>::infinity();
  const fst::StdVectorFst &f = supervision_.e2e_fsts[seq];
  const int32 S = supervision_.num_sequences,
              T = supervision_.frames_per_sequence, N = f.NumStates();
  // The arcs out of state 0 are lifted by their largest weight (and the
  // result lowered by it again), as the toolkit does to keep its
  // single-precision sums in range.
  BaseFloat offset = 0.0;
  // Weights are costs, so subtracting the offset raises the log-probability. With weights 2 and 5
  // the offset is 5, and the arcs score 3 and 0 instead of -2 and -5. Starting from 0 keeps the
  // offset from being negative.
  for (fst::ArcIterator<fst::StdVectorFst> aiter(f, 0); !aiter.Done();
       aiter.Next())
    offset = std::max(offset, aiter.Value().weight.Value());
  auto arc_logprob = [offset](int32 state, const fst::StdArc &arc) {
    BaseFloat w = arc.weight.Value();
    if (state == 0) w -= offset;
    return static_cast<double>(-w);
  };
  // Unnormalised log forward and backward probabilities, (T + 1) x N.
  std::vector<double> alpha((T + 1) * static_cast<size_t>(N), -kInf);
  // Only state 0 is occupied before the first frame, with log-probability 0; minus infinity
  // elsewhere stands for probability zero.
  alpha[0] = 0.0;
  for (int32 t = 0; t < T; t++) {
    const BaseFloat *out = nnet_output_.RowData(t * S + seq);
    const double *a = &alpha[t * static_cast<size_t>(N)];
    double *next = &alpha[(t + 1) * static_cast<size_t>(N)];
    for (int32 s = 0; s < N; s++) {
      // A state that cannot be reached after t frames has nothing to pass on.
      if (a[s] == -kInf) continue;
      for (fst::ArcIterator<fst::StdVectorFst> aiter(f, s); !aiter.Done();
           aiter.Next()) {
        const fst::StdArc &arc = aiter.Value();
        // The network output for frame t of this sequence is on row t * S + seq, and the label
        // less one is its column.
        double v = a[s] + arc_logprob(s, arc) + out[arc.ilabel - 1];
        next[arc.nextstate] = LogAdd(next[arc.nextstate], v);
      }
    }
  }
  // Only the row after the last frame counts. A non-final state has an infinite final weight and
  // so contributes minus infinity, which leaves the sum unchanged.
  double tot = -kInf;
  const double *last = &alpha[T * static_cast<size_t>(N)];
  for (int32 s = 0; s < N; s++)
    tot = LogAdd(tot, last[s] - static_cast<double>(f.Final(s).Value()));
  // The difference is 0 for a finite total and NaN for an infinite or NaN one, so a sequence
  // without a usable score adds no derivative.
  if (deriv != NULL && tot - tot == 0) {
    // Two rows are enough, since the betas of frame t need only those of frame t + 1: beta holds
    // the later row and prev receives the earlier one.
    std::vector<double> beta(N), prev(N);
    for (int32 s = 0; s < N; s++)
      beta[s] = -static_cast<double>(f.Final(s).Value());
    BaseFloat weight = supervision_.weight;
    for (int32 t = T - 1; t >= 0; t--) {
      const BaseFloat *out = nnet_output_.RowData(t * S + seq);
      BaseFloat *d = deriv->RowData(t * S + seq);
      const double *a = &alpha[t * static_cast<size_t>(N)];
      for (int32 s = 0; s < N; s++) {
        double b = -kInf;
        for (fst::ArcIterator<fst::StdVectorFst> aiter(f, s); !aiter.Done();
             aiter.Next()) {
          const fst::StdArc &arc = aiter.Value();
          double v =
              arc_logprob(s, arc) + out[arc.ilabel - 1] + beta[arc.nextstate];
          b = LogAdd(b, v);
          // The exponent is the log-probability of all paths using this arc at this frame,
          // relative to the total. The offset is part of both a[s] + v and tot, so it cancels here
          // and needs no correction.
          if (a[s] != -kInf)
            d[arc.ilabel - 1] += weight * std::exp(a[s] + v - tot);
        }
        prev[s] = b;
      }
      beta.swap(prev);
    }
  }
  // Takes back the lift given to the arc out of state 0, once per sequence.
  return tot - offset;
}

bool GenericNumeratorComputation::ForwardBackward(
    BaseFloat *total_loglike, CuMatrixBase<BaseFloat> *nnet_output_deriv) {
  KALDI_ASSERT(total_loglike != NULL && nnet_output_deriv != NULL);
  KALDI_ASSERT(nnet_output_deriv->NumRows() == nnet_output_.NumRows() &&
               nnet_output_deriv->NumCols() == nnet_output_.NumCols());
  // Summed in double and narrowed at the end, which limits rounding over many sequences.
  double tot = 0.0;
  for (int32 seq = 0; seq < supervision_.num_sequences; seq++)
    tot += Sequence(seq, nnet_output_deriv);
  *total_loglike = static_cast<BaseFloat>(tot);
  // One infinite or NaN sequence makes the whole result false, although the finite sequences have
  // already added their derivatives.
  return tot - tot == 0;
}

// The null matrix makes Sequence stop after the forward pass. The sum is returned without a
// finiteness check, so it can be minus infinity.
BaseFloat GenericNumeratorComputation::ComputeObjf() {
  double tot = 0.0;
  for (int32 seq = 0; seq < supervision_.num_sequences; seq++)
    tot += Sequence(seq, NULL);
  return static_cast<BaseFloat>(tot);
}

}  // namespace chain
}  // namespace kaldi
