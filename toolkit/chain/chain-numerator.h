// Forward-backward of the numerator: the supervision FST (states in order
// of time, one arc per frame) scored with the network outputs as
// log-likelihoods, in log space.
#ifndef KALDI_CHAIN_CHAIN_NUMERATOR_H_
#define KALDI_CHAIN_CHAIN_NUMERATOR_H_

#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "chain/chain-supervision.h"
#include "cudamatrix/cu-matrix.h"

namespace kaldi {
namespace chain {

class NumeratorComputation {
 public:
  // Checks the supervision against nnet_output (rows num_sequences *
  // frames_per_sequence, columns label_dim), its FST's state order, arcs
  // and labels, and that no arc lies beyond the last frame; raises
  // KaldiFatalError otherwise. Both must outlive this object.
  NumeratorComputation(const Supervision &supervision,
                       const CuMatrixBase<BaseFloat> &nnet_output);

  // The log-likelihood of the supervision times its weight.
  BaseFloat Forward();

  // After Forward: adds weight times the occupation probability of every
  // (frame, pdf) to *nnet_output_deriv.
  void Backward(CuMatrixBase<BaseFloat> *nnet_output_deriv);

 private:
  const Supervision &supervision_;
  const CuMatrixBase<BaseFloat> &nnet_output_;
  // The (row, pdf) of nnet_output of each distinct pair the arcs read.
  std::vector<std::pair<int32, int32> > output_indexes_;
  // For each arc in FST order, its element of output_indexes_.
  std::vector<int32> arc_indexes_;
  std::vector<BaseFloat> logprobs_;
  std::vector<double> log_alpha_;
  double tot_log_prob_;
};

}  // namespace chain
}  // namespace kaldi

#endif  // KALDI_CHAIN_CHAIN_NUMERATOR_H_
