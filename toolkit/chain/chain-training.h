// The chain (lattice-free MMI) objective of one minibatch: the numerator
// log-likelihood of the supervision minus the denominator log-likelihood of
// the denominator graph, with its derivatives with respect to the network
// output.
#ifndef KALDI_CHAIN_CHAIN_TRAINING_H_
#define KALDI_CHAIN_CHAIN_TRAINING_H_

#include "base/kaldi-common.h"
#include "chain/chain-den-graph.h"
#include "chain/chain-generic-numerator.h"
#include "chain/chain-supervision.h"
#include "cudamatrix/cu-matrix.h"

namespace kaldi {
namespace chain {

struct ChainTrainingOptions {
  // Scale of the l2 penalty on the chain output: the objective gets
  // -0.5 * l2_regularize * weight * (sum of squared outputs).
  BaseFloat l2_regularize;
  // Like l2_regularize, but only on the part of an output beyond
  // [-30, 30], the range the denominator computation clips to.
  BaseFloat out_of_range_regularize;
  // Probability of the leaky HMM's jump from any state to the initial
  // distribution; must be in (0, 1).
  BaseFloat leaky_hmm_coefficient;
  // Scale of the cross-entropy output's objective (used by the trainers).
  BaseFloat xent_regularize;
  // Learning-without-forgetting scales; only lwf_den_scale enters the
  // end-to-end denominator derivative.
  BaseFloat lwf_scale, lwf_den_scale;
  // Options of the end-to-end numerator.
  GenericNumeratorComputationOptions numerator_opts;

  ChainTrainingOptions()
      : l2_regularize(0.0),
        out_of_range_regularize(0.01),
        leaky_hmm_coefficient(1.0e-05),
        xent_regularize(0.0),
        lwf_scale(0.0),
        lwf_den_scale(0.0) {}
};

// Computes the objective of `supervision` on `nnet_output` (rows ordered
// frame-major: row t * num_sequences + s is frame t of sequence s; a
// column per pdf).
//  *objf: weighted numerator minus denominator log-likelihood (or -10 times
//         *weight when either is not finite or the denominator's checks
//         fail, with zero derivatives);
//  *l2_term: the l2 penalty (0 when l2_regularize is 0);
//  *weight: supervision.weight * num_sequences * frames_per_sequence.
// nnet_output_deriv, if not NULL, is set to the derivative of *objf (plus
// the out-of-range and l2 penalties) with respect to nnet_output.
// xent_output_deriv, if not NULL, is resized to nnet_output's shape and set
// to the numerator occupation probabilities (weighted).
// Uses the toolkit's random draws (one from the denominator, one for the
// out-of-range penalty when a derivative is asked for). Every argument is
// checked first: KaldiFatalError leaves the outputs untouched.
void ComputeChainObjfAndDeriv(const ChainTrainingOptions &opts,
                              const DenominatorGraph &den_graph,
                              const Supervision &supervision,
                              const CuMatrixBase<BaseFloat> &nnet_output,
                              BaseFloat *objf, BaseFloat *l2_term,
                              BaseFloat *weight,
                              CuMatrixBase<BaseFloat> *nnet_output_deriv,
                              CuMatrix<BaseFloat> *xent_output_deriv = NULL);

}  // namespace chain
}  // namespace kaldi

#endif  // KALDI_CHAIN_CHAIN_TRAINING_H_
