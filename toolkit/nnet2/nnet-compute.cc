/*
 * Propagates a matrix of frames through the components of a network, either in one pass or in
 * chunks. NnetPropagate does the actual work on input that already holds its context, and loses
 * that many rows. The two NnetComputation functions check sizes, add repeated edge rows where
 * needed, call it and copy the result into a matrix that the caller has sized beforehand.
 */
#include "nnet2/nnet-compute.h"

#include <algorithm>
#include <vector>

namespace kaldi {
namespace nnet2 {

namespace {

void CheckInput(const Nnet &nnet, const CuMatrixBase<BaseFloat> &input) {
  if (nnet.NumComponents() == 0)
    KALDI_ERR << "Cannot compute with an empty neural net";
  if (input.NumCols() != nnet.InputDim())
    KALDI_ERR << "Feature dimension is " << input.NumCols()
              << " but network expects " << nnet.InputDim();
  if (input.NumRows() == 0)
    KALDI_ERR << "Cannot compute a neural net over zero feature rows";
}

void CheckOutput(const Nnet &nnet, int32 rows,
                 const CuMatrixBase<BaseFloat> &output) {
  if (output.NumRows() != rows || output.NumCols() != nnet.OutputDim())
    KALDI_ERR << "Output matrix is " << output.NumRows() << " by "
              << output.NumCols() << " but the computation gives " << rows
              << " by " << nnet.OutputDim();
}

// `input` with `left` copies of its first row before it and `right` copies
// of its last row after it.
void Pad(const CuMatrixBase<BaseFloat> &input, int32 left, int32 right,
         CuMatrix<BaseFloat> *padded) {
  int32 rows = input.NumRows(), dim = input.NumCols();
  // The rows may start undefined because the three copies below fill them all: the middle from the
  // input, the edges from its first and last row.
  padded->Resize(left + rows + right, dim, kUndefined);
  padded->RowRange(left, rows).CopyFromMat(input);
  if (left > 0) padded->RowRange(0, left).CopyRowsFromVec(input.Row(0));
  if (right > 0)
    padded->RowRange(left + rows, right).CopyRowsFromVec(input.Row(rows - 1));
}

}  // namespace

void NnetPropagate(const Nnet &nnet, const CuMatrixBase<BaseFloat> &input,
                   CuMatrix<BaseFloat> *output) {
  CheckInput(nnet, input);
  int32 context = nnet.LeftContext() + nnet.RightContext();
  if (input.NumRows() <= context)
    KALDI_ERR << "Input of " << input.NumRows() << " rows gives no output "
              << "frames for a neural net of context " << context;
  std::vector<ChunkInfo> chunk_info;
  // The input is treated as a single chunk. Entry c of chunk_info describes the input of component
  // c and entry c + 1 its output, hence the two entries passed to each Propagate call.
  nnet.ComputeChunkInfo(input.NumRows(), 1, &chunk_info);
  int32 n = nnet.NumComponents();
  CuMatrix<BaseFloat> a, b;
  const CuMatrixBase<BaseFloat> *in = &input;
  for (int32 c = 0; c < n; c++) {
    // Intermediate results alternate between two matrices, so a component does not write over the
    // matrix it is reading. With 3 components the results go to a, then b, then *output.
    CuMatrix<BaseFloat> *out = (c + 1 == n) ? output : (c % 2 == 0 ? &a : &b);
    nnet.GetComponent(c).Propagate(chunk_info[c], chunk_info[c + 1], *in, out);
    in = out;
  }
}

void NnetComputation(const Nnet &nnet, const CuMatrixBase<BaseFloat> &input,
                     bool pad_input, CuMatrixBase<BaseFloat> *output) {
  CheckInput(nnet, input);
  int32 left = nnet.LeftContext(), right = nnet.RightContext();
  // Padding makes up exactly for the rows lost to context. With left 2 and right 1, 10 input rows
  // give 10 outputs when padded and 7 otherwise.
  int32 rows = pad_input ? input.NumRows() : input.NumRows() - left - right;
  if (rows <= 0)
    KALDI_ERR << "Input with " << input.NumRows() << " rows gives no output "
              << "frames for a neural net of context " << (left + right);
  CheckOutput(nnet, rows, *output);
  CuMatrix<BaseFloat> result;
  if (pad_input && left + right > 0) {
    CuMatrix<BaseFloat> padded;
    Pad(input, left, right, &padded);
    NnetPropagate(nnet, padded, &result);
  } else {
    NnetPropagate(nnet, input, &result);
  }
  output->CopyFromMat(result);
}

void NnetComputationChunked(const Nnet &nnet,
                            const CuMatrixBase<BaseFloat> &input,
                            int32 chunk_size, CuMatrixBase<BaseFloat> *output) {
  CheckInput(nnet, input);
  if (chunk_size <= 0) KALDI_ERR << "Chunk size must be positive";
  CheckOutput(nnet, input.NumRows(), *output);
  int32 left = nnet.LeftContext(), right = nnet.RightContext();
  CuMatrix<BaseFloat> padded;
  Pad(input, left, right, &padded);
  int32 frames = input.NumRows();
  for (int32 start = 0; start < frames; start += chunk_size) {
    int32 n = std::min(chunk_size, frames - start);
    // Output frame t needs padded rows t to t + left + right, so neighbouring chunks overlap by
    // the context. With left 2, right 1, 10 frames and chunk_size 4, the chunks take padded rows 0
    // to 6, 4 to 10 and 8 to 12, and give 4, 4 and 2 frames.
    CuSubMatrix<BaseFloat> chunk(padded, start, left + n + right, 0,
                                 padded.NumCols());
    CuMatrix<BaseFloat> chunk_out;
    NnetPropagate(nnet, chunk, &chunk_out);
    output->RowRange(start, n).CopyFromMat(chunk_out);
  }
}

}  // namespace nnet2
}  // namespace kaldi
