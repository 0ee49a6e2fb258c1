// Rank limiting: each affine transform keeps its largest singular values,
// as many as leave the given proportion of its parameters.
#ifndef KALDI_NNET2_NNET_LIMIT_RANK_H_
#define KALDI_NNET2_NNET_LIMIT_RANK_H_

#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetLimitRankOpts {
  int32 num_threads;               // threads (at most one per layer)
  BaseFloat parameter_proportion;  // share of a transform's parameters kept

  NnetLimitRankOpts() : num_threads(1), parameter_proportion(0.75) {}
};

// For a rows x cols transform, the rank d is the smaller root of
// (rows + cols) d - d^2 = proportion * rows * cols, rounded down; the bias
// is kept whole.
void LimitRankParallel(const NnetLimitRankOpts &opts, Nnet *nnet);

// The rank LimitRankParallel keeps for a rows x cols transform.
int32 LimitRankRetainedDim(int32 rows, int32 cols,
                           BaseFloat parameter_proportion);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_LIMIT_RANK_H_
