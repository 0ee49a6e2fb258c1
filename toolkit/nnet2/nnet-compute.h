// Running an nnet2 network over a sequence of frames (an utterance).
#ifndef KALDI_NNET2_NNET_COMPUTE_H_
#define KALDI_NNET2_NNET_COMPUTE_H_

#include "cudamatrix/cu-matrix.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

// The network's output for the rows of `input`. With pad_input the first
// and last rows are repeated for the context the network needs, and
// *output has a row per input row; without, it has LeftContext() +
// RightContext() rows fewer (at least one). *output must have that size
// and OutputDim() columns.
void NnetComputation(const Nnet &nnet, const CuMatrixBase<BaseFloat> &input,
                     bool pad_input, CuMatrixBase<BaseFloat> *output);

// As NnetComputation with pad_input, run over chunks of chunk_size output
// frames (each with its own context), so that memory stays bounded.
void NnetComputationChunked(const Nnet &nnet,
                            const CuMatrixBase<BaseFloat> &input,
                            int32 chunk_size, CuMatrixBase<BaseFloat> *output);

// The output of the network for `input` (already holding its context):
// LeftContext() + RightContext() rows fewer than `input`.
void NnetPropagate(const Nnet &nnet, const CuMatrixBase<BaseFloat> &input,
                   CuMatrix<BaseFloat> *output);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_COMPUTE_H_
