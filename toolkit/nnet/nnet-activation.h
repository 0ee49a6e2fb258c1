// Activation components: softmax (plain, hidden, in blocks), sigmoid, tanh
// and dropout.
#ifndef KALDI_NNET_NNET_ACTIVATION_H_
#define KALDI_NNET_NNET_ACTIVATION_H_

#include <cmath>
#include <string>
#include <vector>

#include "cudamatrix/cu-elementwise.h"
#include "cudamatrix/cu-math.h"
#include "cudamatrix/cu-rand.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"
#include "util/text-utils.h"

namespace kaldi {
namespace nnet1 {

// The forward passes of the activation layers use the vectorised row
// kernels of cudamatrix: the toolkit's formulas to within a few units in the
// last place, several times faster than one exponential call per element.
inline void SoftmaxRows(const CuMatrixBase<BaseFloat> &in,
                        CuMatrixBase<BaseFloat> *out) {
  KALDI_ASSERT(in.NumRows() == out->NumRows() &&
               in.NumCols() == out->NumCols());
  for (MatrixIndexT r = 0; r < in.NumRows(); r++)
    cu_elementwise::SoftmaxRow(in.RowData(r), out->RowData(r), in.NumCols());
}

// Row-wise softmax. The backward pass hands the output derivative through
// unchanged: it is meant to sit under a cross-entropy loss, whose derivative
// is already taken with respect to the softmax input.
class Softmax : public Component {
 public:
  Softmax(int32 dim_in, int32 dim_out) : Component(dim_in, dim_out) {}
  ~Softmax() {}

  Component *Copy() const { return new Softmax(*this); }
  ComponentType GetType() const { return kSoftmax; }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    SoftmaxRows(in, out);
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    in_diff->CopyFromMat(out_diff);
  }
};

// Softmax inside a network: the backward pass applies the softmax Jacobian,
// in_diff = y .* (d - (d . y)).
class HiddenSoftmax : public Component {
 public:
  HiddenSoftmax(int32 dim_in, int32 dim_out) : Component(dim_in, dim_out) {}
  ~HiddenSoftmax() {}

  Component *Copy() const { return new HiddenSoftmax(*this); }
  ComponentType GetType() const { return kHiddenSoftmax; }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    SoftmaxRows(in, out);
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    in_diff->CopyFromMat(out_diff);
    in_diff->MulElements(out);
    row_dots_.Resize(out.NumRows());
    row_dots_.AddDiagMatMat(1.0, out_diff, kNoTrans, out, kTrans, 0.0);
    in_diff->AddDiagVecMat(-1.0, row_dots_, out, kNoTrans, 1.0);
  }

 private:
  CuVector<BaseFloat> row_dots_;
};

// Independent softmaxes over consecutive blocks of columns. The backward
// pass hands the derivative through, except that rows of a block whose
// derivative sums to one (no target in that block) are zeroed.
class BlockSoftmax : public Component {
 public:
  BlockSoftmax(int32 dim_in, int32 dim_out) : Component(dim_in, dim_out) {}
  ~BlockSoftmax() {}

  Component *Copy() const { return new BlockSoftmax(*this); }
  ComponentType GetType() const { return kBlockSoftmax; }

  void InitData(std::istream &is) {
    std::string token, dims_str;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<BlockDims>")
        is >> dims_str;
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (BlockDims)";
    }
    if (!kaldi::SplitStringToIntegers(dims_str, ",:", false, &block_dims))
      KALDI_ERR << "Invalid block-dims " << dims_str;
    SetOffsets();
  }

  void ReadData(std::istream &is, bool binary) {
    ReadIntegerVector(is, binary, &block_dims);
    SetOffsets();
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteIntegerVector(os, binary, block_dims);
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckBlocks();
    for (size_t bl = 0; bl < block_dims.size(); bl++) {
      CuSubMatrix<BaseFloat> in_bl =
          in.ColRange(block_offset[bl], block_dims[bl]);
      CuSubMatrix<BaseFloat> out_bl =
          out->ColRange(block_offset[bl], block_dims[bl]);
      out_bl.SoftMaxPerRow(in_bl);
    }
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    CheckBlocks();
    in_diff->CopyFromMat(out_diff);
    for (size_t bl = 0; bl < block_dims.size(); bl++) {
      CuSubMatrix<BaseFloat> diff_bl =
          in_diff->ColRange(block_offset[bl], block_dims[bl]);
      CuVector<BaseFloat> mask(diff_bl.NumRows());
      mask.AddColSumMat(1.0, diff_bl, 0.0);
      // The derivative y - t of a row sums to 0 when the block has a target
      // and to 1 when it has none: mask = 1 - sum.
      mask.Scale(-1.0);
      mask.Add(1.0);
      diff_bl.MulRowsVec(mask);
    }
  }

  std::string Info() const {
    return "\n  softmax-dims " + ToString(block_dims);
  }

  std::vector<int32> block_dims;
  std::vector<int32> block_offset;

 private:
  // block_offset from block_dims; the blocks must be positive and fill the
  // output.
  void SetOffsets() {
    for (size_t i = 0; i < block_dims.size(); i++)
      if (block_dims[i] <= 0)
        KALDI_ERR << "BlockSoftmax: block " << i << " has dimension "
                  << block_dims[i];
    block_offset.assign(block_dims.size() + 1, 0);
    int64_t sum = 0;
    for (size_t i = 0; i < block_dims.size(); i++) {
      sum += block_dims[i];
      if (sum > OutputDim()) break;
      block_offset[i + 1] = static_cast<int32>(sum);
    }
    if (sum != OutputDim())
      KALDI_ERR << "BlockSoftmax: the block dimensions sum to " << sum
                << ", the output dimension is " << OutputDim();
    if (InputDim() != OutputDim())
      KALDI_ERR << "BlockSoftmax: input dimension " << InputDim()
                << " differs from output dimension " << OutputDim();
  }
  // Refuses blocks that do not cover the output exactly (also when the
  // public lists were changed by hand).
  void CheckBlocks() const {
    KALDI_ASSERT(block_offset.size() == block_dims.size() + 1);
    int64_t pos = 0;
    for (size_t i = 0; i < block_dims.size(); i++) {
      KALDI_ASSERT(block_offset[i] == pos && block_dims[i] > 0);
      pos += block_dims[i];
    }
    KALDI_ASSERT(pos == OutputDim() && block_offset.back() == pos);
  }
};

// Logistic sigmoid, element-wise.
class Sigmoid : public Component {
 public:
  Sigmoid(int32 dim_in, int32 dim_out) : Component(dim_in, dim_out) {}
  ~Sigmoid() {}

  Component *Copy() const { return new Sigmoid(*this); }
  ComponentType GetType() const { return kSigmoid; }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    KALDI_ASSERT(in.NumRows() == out->NumRows() &&
                 in.NumCols() == out->NumCols());
    for (MatrixIndexT r = 0; r < in.NumRows(); r++)
      cu_elementwise::SigmoidRow(in.RowData(r), out->RowData(r), in.NumCols());
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    in_diff->DiffSigmoid(out, out_diff);
  }
};

// Hyperbolic tangent, element-wise.
class Tanh : public Component {
 public:
  Tanh(int32 dim_in, int32 dim_out) : Component(dim_in, dim_out) {}
  ~Tanh() {}

  Component *Copy() const { return new Tanh(*this); }
  ComponentType GetType() const { return kTanh; }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    KALDI_ASSERT(in.NumRows() == out->NumRows() &&
                 in.NumCols() == out->NumCols());
    for (MatrixIndexT r = 0; r < in.NumRows(); r++)
      cu_elementwise::TanhRow(in.RowData(r), out->RowData(r), in.NumCols());
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    in_diff->DiffTanh(out, out_diff);
  }
};

// Zeroes each element with probability dropout_rate and scales the others
// by 1 / (1 - dropout_rate); the backward pass applies the same mask.
class Dropout : public Component {
 public:
  Dropout(int32 dim_in, int32 dim_out)
      : Component(dim_in, dim_out), dropout_rate_(0.5) {}
  ~Dropout() {}

  Component *Copy() const { return new Dropout(*this); }
  ComponentType GetType() const { return kDropout; }

  void InitData(std::istream &is) {
    BaseFloat rate = dropout_rate_;
    std::string token;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<DropoutRate>")
        ReadBasicType(is, false, &rate);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (DropoutRate)";
    }
    SetDropoutRate(rate);
  }

  void ReadData(std::istream &is, bool binary) {
    BaseFloat rate = dropout_rate_;
    bool finished = false;
    while ('<' == Peek(is, binary) && !finished) {
      std::string token;
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        case 'D':
          ReadToken(is, false, &token);
          if (token == "<DropoutRate>") {
            ReadBasicType(is, binary, &rate);
          } else if (token == "<DropoutRetention>") {
            BaseFloat retention;
            ReadBasicType(is, binary, &retention);
            rate = 1.0 - retention;
          } else {
            KALDI_ERR << "Unknown token: " << token;
          }
          break;
        case '!':
          ExpectToken(is, binary, "<!EndOfComponent>");
          finished = true;
          break;
        default:
          ReadToken(is, false, &token);
          KALDI_ERR << "Unknown token: " << token;
      }
    }
    SetDropoutRate(rate);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<DropoutRate>");
    WriteBasicType(os, binary, dropout_rate_);
  }

  std::string Info() const {
    return std::string("<DropoutRate> ") + ToString(dropout_rate_);
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    out->CopyFromMat(in);
    dropout_mask_.Resize(out->NumRows(), out->NumCols());
    rand_.RandUniform(&dropout_mask_);
    dropout_mask_.Add(-dropout_rate_);
    dropout_mask_.Heaviside(dropout_mask_);
    out->MulElements(dropout_mask_);
    out->Scale(1.0 / (1.0 - dropout_rate_));
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    if (dropout_mask_.NumRows() != out_diff.NumRows() ||
        dropout_mask_.NumCols() != out_diff.NumCols())
      KALDI_ERR << "Dropout: backpropagation of " << out_diff.NumRows()
                << " rows without a forward pass of the same shape";
    in_diff->CopyFromMat(out_diff);
    in_diff->MulElements(dropout_mask_);
    in_diff->Scale(1.0 / (1.0 - dropout_rate_));
  }

  BaseFloat GetDropoutRate() { return dropout_rate_; }

  // Rates outside [0, 1) are refused; the rate is then unchanged.
  void SetDropoutRate(BaseFloat dr) {
    if (!(dr >= 0.0 && dr < 1.0))
      KALDI_ERR << "Dropout rate " << dr << " is outside [0, 1)";
    dropout_rate_ = dr;
  }

 private:
  BaseFloat dropout_rate_;
  CuRand<BaseFloat> rand_;
  CuMatrix<BaseFloat> dropout_mask_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_ACTIVATION_H_
