// The numerator of end-to-end chain training: one FST per sequence (any
// topology without input epsilons, not expanded over time; its start is
// state 0), scored over the sequence's frames with the network outputs as
// log-likelihoods, in log space.
#ifndef KALDI_CHAIN_CHAIN_GENERIC_NUMERATOR_H_
#define KALDI_CHAIN_CHAIN_GENERIC_NUMERATOR_H_

#include <vector>

#include "base/kaldi-common.h"
#include "chain/chain-supervision.h"
#include "cudamatrix/cu-matrix.h"

namespace kaldi {
namespace chain {

struct GenericNumeratorComputationOptions {
  // Threads the toolkit spreads the sequences over; the results do not
  // depend on it (the sequences are computed one after another here).
  unsigned int num_threads;
  GenericNumeratorComputationOptions() : num_threads(1) {}
};

class GenericNumeratorComputation {
 public:
  // Checks that there is one FST per sequence, each with states, no input
  // epsilons, arcs to existing states and labels in [1, label_dim], and
  // that nnet_output has num_sequences * frames_per_sequence rows and
  // label_dim columns; raises KaldiFatalError otherwise.
  GenericNumeratorComputation(const GenericNumeratorComputationOptions &opts,
                              const Supervision &supervision,
                              const CuMatrixBase<BaseFloat> &nnet_output);

  // The log-likelihood summed over the sequences (not weighted), and
  // weight times the occupation probabilities added to *nnet_output_deriv.
  // Returns false if the result is not finite.
  bool ForwardBackward(BaseFloat *total_loglike,
                       CuMatrixBase<BaseFloat> *nnet_output_deriv);

  // The log-likelihood alone.
  BaseFloat ComputeObjf();

 private:
  // Log-likelihood of sequence `seq`; with `deriv` adds its weighted
  // occupations.
  double Sequence(int32 seq, CuMatrixBase<BaseFloat> *deriv);

  const Supervision &supervision_;
  const CuMatrixBase<BaseFloat> &nnet_output_;
};

}  // namespace chain
}  // namespace kaldi

#endif  // KALDI_CHAIN_CHAIN_GENERIC_NUMERATOR_H_
