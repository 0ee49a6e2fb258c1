// Forward-backward over the denominator graph for a minibatch of
// sequences, in probabilities (not logs) with the leaky HMM and per-frame
// rescaling, the sequences side by side so that the inner loops run over
// them.
#ifndef KALDI_CHAIN_CHAIN_DENOMINATOR_H_
#define KALDI_CHAIN_CHAIN_DENOMINATOR_H_

#include <vector>

#include "base/kaldi-common.h"
#include "chain/chain-den-graph.h"
#include "cudamatrix/cu-matrix.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace chain {

struct ChainTrainingOptions;

class DenominatorComputation {
 public:
  // nnet_output has num_sequences * T rows (frame-major) and at least
  // den_graph.NumPdfs() columns; the outputs are clipped to [-30, 30] and
  // exponentiated. The graph and options must outlive this object.
  DenominatorComputation(const ChainTrainingOptions &opts,
                         const DenominatorGraph &den_graph, int32 num_sequences,
                         const CuMatrixBase<BaseFloat> &nnet_output);

  // The total log-likelihood of all sequences.
  BaseFloat Forward();

  // After Forward: adds deriv_weight times the derivative of the total
  // log-likelihood with respect to the network output to
  // *nnet_output_deriv. Returns false when the first frame's
  // forward-backward consistency checks fail badly.
  bool Backward(BaseFloat deriv_weight,
                CuMatrixBase<BaseFloat> *nnet_output_deriv);

 private:
  void AlphaDash(int32 t);
  void BetaFromBetaDash(BaseFloat *beta);

  const ChainTrainingOptions &opts_;
  const DenominatorGraph &den_graph_;
  int32 num_sequences_, num_frames_, num_pdfs_, num_cols_;
  // Row t: exp of frame t's outputs, pdf-major (element p * S + s).
  Matrix<BaseFloat> exp_output_;
  // Row t: alpha-dash of frame t (state-major, element h * S + s), then the
  // sum over states of frame t's alpha (before the leaky term) of each
  // sequence, which scales the next frame.
  Matrix<BaseFloat> alpha_;
  std::vector<double> tot_prob_;
  bool ok_;
};

}  // namespace chain
}  // namespace kaldi

#endif  // KALDI_CHAIN_CHAIN_DENOMINATOR_H_
