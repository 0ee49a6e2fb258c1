/*
 * Runs a network over features that come in pieces, holding back in buffer_ the input rows that
 * later outputs still need. Compute joins new rows to the buffer, and ComputeReady propagates what
 * is complete and then keeps the last left plus right context rows. Flush supplies the missing
 * right context at the end and closes the object, after which a further call raises. Both entry
 * points compare the network with the layout recorded at construction, because the stored context
 * sizes and buffered rows fit only that layout.
 */
#include "nnet2/nnet-compute-online.h"

#include "nnet2/nnet-compute.h"

namespace kaldi {
namespace nnet2 {

NnetOnlineComputer::NnetOnlineComputer(const Nnet &nnet, bool pad_input)
    : nnet_(nnet), pad_input_(pad_input), started_(false), finished_(false) {
  if (nnet.NumComponents() == 0)
    KALDI_ERR << "Cannot compute with an empty neural net";
  left_context_ = nnet.LeftContext();
  right_context_ = nnet.RightContext();
  for (int32 c = 0; c < nnet.NumComponents(); c++) {
    const Component &comp = nnet.GetComponent(c);
    components_.push_back(&comp);
    layout_.push_back(
        {comp.Type(), comp.InputDim(), comp.OutputDim(), comp.Context()});
  }
}

bool NnetOnlineComputer::SameLayout(int32 c) const {
  const Component &comp = nnet_.GetComponent(c);
  const ComponentLayout &layout = layout_[c];
  // The stored pointer is compared but not followed, so it may belong to a component that is gone.
  // Type, dimensions and context are compared as well, since a new component could be allocated at
  // the old address.
  return &comp == components_[c] && comp.InputDim() == layout.input_dim &&
         comp.OutputDim() == layout.output_dim &&
         comp.Context() == layout.context && comp.Type() == layout.type;
}

void NnetOnlineComputer::CheckLayout() const {
  // Runs before every batch: compares without formatting anything.
  bool same = nnet_.NumComponents() == static_cast<int32>(components_.size());
  for (int32 c = 0; same && c < nnet_.NumComponents(); c++)
    same = SameLayout(c);
  if (!same)
    KALDI_ERR << "The neural net was changed while an online computation "
              << "was using it";
}

void NnetOnlineComputer::ComputeReady(CuMatrix<BaseFloat> *output) {
  int32 context = left_context_ + right_context_;
  int32 rows = buffer_.NumRows();
  // Too few rows for even one output: the buffer stays whole and grows with the next call.
  if (rows <= context) {
    output->Resize(0, 0);
    return;
  }
  NnetPropagate(nnet_, buffer_, output);
  // The last `context` frames are the context of the next output frames.
  CuMatrix<BaseFloat> kept(buffer_.RowRange(rows - context, context));
  buffer_.Swap(&kept);
}

void NnetOnlineComputer::Compute(const CuMatrixBase<BaseFloat> &input,
                                 CuMatrix<BaseFloat> *output) {
  if (finished_) KALDI_ERR << "NnetOnlineComputer::Compute called after Flush";
  CheckLayout();
  if (input.NumRows() == 0) {
    output->Resize(0, 0);
    return;
  }
  if (input.NumCols() != nnet_.InputDim())
    KALDI_ERR << "Feature dimension is " << input.NumCols()
              << ", but network expects " << nnet_.InputDim();
  int32 dim = input.NumCols();
  // The first frame is repeated once only, ahead of the first non-empty input. With left context
  // 2, right context 1 and 4 frames, 6 rows give 3 outputs and 3 rows are kept; Flush adds one row
  // and gets the fourth output.
  int32 pad = (!started_ && pad_input_) ? left_context_ : 0;
  CuMatrix<BaseFloat> joined(buffer_.NumRows() + pad + input.NumRows(), dim,
                             kUndefined);
  if (buffer_.NumRows() > 0)
    joined.RowRange(0, buffer_.NumRows()).CopyFromMat(buffer_);
  if (pad > 0)
    joined.RowRange(buffer_.NumRows(), pad).CopyRowsFromVec(input.Row(0));
  joined.RowRange(buffer_.NumRows() + pad, input.NumRows()).CopyFromMat(input);
  buffer_.Swap(&joined);
  started_ = true;
  ComputeReady(output);
}

void NnetOnlineComputer::Flush(CuMatrix<BaseFloat> *output) {
  if (finished_) KALDI_ERR << "NnetOnlineComputer::Flush called twice";
  CheckLayout();
  finished_ = true;
  // Without padding or without right context, Compute has already given every frame, so only the
  // buffer is released.
  if (!started_ || !pad_input_ || right_context_ == 0 ||
      buffer_.NumRows() == 0) {
    output->Resize(0, 0);
    buffer_.Resize(0, 0);
    return;
  }
  // The last input frame repeated for the right context.
  int32 rows = buffer_.NumRows(), dim = buffer_.NumCols();
  CuMatrix<BaseFloat> joined(rows + right_context_, dim, kUndefined);
  joined.RowRange(0, rows).CopyFromMat(buffer_);
  joined.RowRange(rows, right_context_).CopyRowsFromVec(buffer_.Row(rows - 1));
  buffer_.Swap(&joined);
  ComputeReady(output);
  buffer_.Resize(0, 0);
}

}  // namespace nnet2
}  // namespace kaldi
