// Affine layer: out = in * W^T + b.
#ifndef KALDI_NNET_NNET_AFFINE_TRANSFORM_H_
#define KALDI_NNET_NNET_AFFINE_TRANSFORM_H_

#include <string>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Maps each input row through a weight matrix with one row per output and one column per input,
// then adds a bias per output. PropagateFnc computes the output and BackpropagateFnc only carries
// the derivative back to the input; the gradients are formed in Update, from the layer input and
// the output derivative, just before the parameters move. The gradient buffers keep their contents
// between updates because they carry the momentum, and GetGradient reads whatever the last Update
// left there. InitData draws new parameters, while ReadData loads stored ones and restarts the
// momentum.
class AffineTransform : public UpdatableComponent {
 public:
  AffineTransform(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out),
        linearity_(dim_out, dim_in),
        bias_(dim_out),
        linearity_corr_(dim_out, dim_in),
        bias_corr_(dim_out),
        max_norm_(0.0) {}
  ~AffineTransform() {}

  Component *Copy() const { return new AffineTransform(*this); }
  ComponentType GetType() const { return kAffineTransform; }

  // Weights N(0, ParamStddev^2), bias uniform around BiasMean with width
  // BiasRange.
  void InitData(std::istream &is) {
    // With these defaults the biases fall between -3 and -1: centre -2, and half the width of 2 to
    // either side.
    float bias_mean = -2.0, bias_range = 2.0, param_stddev = 0.1;
    std::string token;
    // Blanks are skipped before the end test, so trailing spaces in the config line do not lead to
    // one more ReadToken at the end of the stream.
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<ParamStddev>")
        ReadBasicType(is, false, &param_stddev);
      else if (token == "<BiasMean>")
        ReadBasicType(is, false, &bias_mean);
      else if (token == "<BiasRange>")
        ReadBasicType(is, false, &bias_range);
      else if (token == "<LearnRateCoef>")
        ReadBasicType(is, false, &learn_rate_coef_);
      else if (token == "<BiasLearnRateCoef>")
        ReadBasicType(is, false, &bias_learn_rate_coef_);
      else if (token == "<MaxNorm>")
        ReadBasicType(is, false, &max_norm_);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (ParamStddev|BiasMean|BiasRange|LearnRateCoef|"
                     "BiasLearnRateCoef)";
    }
    linearity_.Resize(OutputDim(), InputDim());
    RandGauss(0.0, param_stddev, &linearity_);
    bias_.Resize(OutputDim());
    RandUniform(bias_mean, bias_range, &bias_);
  }

  void ReadData(std::istream &is, bool binary) {
    // The optional settings may come in any order or be absent, in which case the present value
    // stays. The loop ends at the first character other than '<', where the weights begin.
    while ('<' == Peek(is, binary)) {
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        case 'L':
          ExpectToken(is, binary, "<LearnRateCoef>");
          ReadBasicType(is, binary, &learn_rate_coef_);
          break;
        case 'B':
          ExpectToken(is, binary, "<BiasLearnRateCoef>");
          ReadBasicType(is, binary, &bias_learn_rate_coef_);
          break;
        case 'M':
          ExpectToken(is, binary, "<MaxNorm>");
          ReadBasicType(is, binary, &max_norm_);
          break;
        default:
          std::string token;
          ReadToken(is, false, &token);
          KALDI_ERR << "Unknown token: " << token;
      }
    }
    linearity_.Read(is, binary);
    bias_.Read(is, binary);
    // Read takes the shape from the stream, so the sizes are compared with the dimensions the
    // component was built with.
    KALDI_ASSERT(linearity_.NumRows() == output_dim_);
    KALDI_ASSERT(linearity_.NumCols() == input_dim_);
    KALDI_ASSERT(bias_.Dim() == output_dim_);
    // Resizing clears the buffers, so no momentum from earlier parameters leaks into the loaded
    // ones.
    linearity_corr_.Resize(output_dim_, input_dim_);
    bias_corr_.Resize(output_dim_);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<LearnRateCoef>");
    WriteBasicType(os, binary, learn_rate_coef_);
    WriteToken(os, binary, "<BiasLearnRateCoef>");
    WriteBasicType(os, binary, bias_learn_rate_coef_);
    WriteToken(os, binary, "<MaxNorm>");
    WriteBasicType(os, binary, max_norm_);
    if (!binary) os << "\n";
    linearity_.Write(os, binary);
    bias_.Write(os, binary);
  }

  int32 NumParams() const {
    return linearity_.NumRows() * linearity_.NumCols() + bias_.Dim();
  }

  // Weights row by row, then the bias.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ASSERT(gradient->Dim() == NumParams());
    // With 2 outputs and 3 inputs n is 6: the weights take elements 0 to 5 and the bias elements 6
    // and 7. GetParams and SetParams split the vector the same way.
    int32 n = linearity_.NumRows() * linearity_.NumCols();
    gradient->Range(0, n).CopyRowsFromMat(linearity_corr_.Mat());
    gradient->Range(n, bias_.Dim()).CopyFromVec(bias_corr_.Vec());
  }

  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    int32 n = linearity_.NumRows() * linearity_.NumCols();
    params->Range(0, n).CopyRowsFromMat(linearity_.Mat());
    params->Range(n, bias_.Dim()).CopyFromVec(bias_.Vec());
  }

  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    int32 n = linearity_.NumRows() * linearity_.NumCols();
    linearity_.Mat().CopyRowsFromVec(params.Range(0, n));
    bias_.Vec().CopyFromVec(params.Range(n, bias_.Dim()));
  }

  std::string Info() const {
    return std::string("\n  linearity") + MomentStatistics(linearity_) +
           ", lr-coef " + ToString(learn_rate_coef_) + ", max-norm " +
           ToString(max_norm_) + "\n  bias" + MomentStatistics(bias_) +
           ", lr-coef " + ToString(bias_learn_rate_coef_);
  }

  std::string InfoGradient() const {
    return std::string("\n  linearity_grad") +
           MomentStatistics(linearity_corr_) + ", lr-coef " +
           ToString(learn_rate_coef_) + ", max-norm " + ToString(max_norm_) +
           "\n  bias_grad" + MomentStatistics(bias_corr_) + ", lr-coef " +
           ToString(bias_learn_rate_coef_);
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    // The factor 0 discards the old contents of out and leaves the bias in every row; the product
    // is then added on top with factor 1, so the two calls cannot be swapped as they stand.
    out->AddVecToRows(1.0, bias_, 0.0);
    out->AddMatMat(1.0, in, kNoTrans, linearity_, kTrans, 1.0);
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    // Rows are frames, so the derivative is multiplied by the untransposed weights, the
    // counterpart of the transpose in the forward pass.
    in_diff->AddMatMat(1.0, out_diff, kNoTrans, linearity_, kNoTrans, 0.0);
  }

  // Gradient with momentum, then the L2 and L1 penalties, the step and the
  // max-norm limit on the rows of the weights.
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    const BaseFloat lr = opts_.learn_rate * learn_rate_coef_;
    const BaseFloat lr_bias = opts_.learn_rate * bias_learn_rate_coef_;
    const BaseFloat mmt = opts_.momentum;
    const BaseFloat l2 = opts_.l2_penalty;
    const BaseFloat l1 = opts_.l1_penalty;
    const int32 num_frames = input.NumRows();
    // The old buffer is scaled by the momentum before the new gradient is added. With momentum 0.9
    // and a constant gradient of 1 the buffer goes 1, 1.9, 2.71. The product sums over the frames
    // and does not average them.
    linearity_corr_.AddMatMat(1.0, diff, kTrans, input, kNoTrans, mmt);
    bias_corr_.AddRowSumMat(1.0, diff, mmt);
    // The penalty is multiplied by the number of frames to match the summed gradient. With rate
    // 0.01, penalty 0.001 and 100 frames the weights shrink by a factor of 0.999. The bias is not
    // penalised.
    if (l2 != 0.0) linearity_.AddMat(-lr * l2 * num_frames, linearity_);
    // This runs before the gradient step and is handed the gradient buffer for writing, so the
    // step below uses the buffer as this call leaves it.
    if (l1 != 0.0)
      cu::RegularizeL1(&linearity_, &linearity_corr_, lr * l1 * num_frames, lr);
    linearity_.AddMat(-lr, linearity_corr_);
    bias_.AddVec(-lr_bias, bias_corr_);
    // A limit of 0, the initial value, switches this off. It comes after the step so that the
    // stored weights respect the limit.
    if (max_norm_ > 0.0) {
      CuMatrix<BaseFloat> squares(linearity_);
      squares.MulElements(linearity_);
      CuVector<BaseFloat> norms(OutputDim());
      norms.AddColSumMat(1.0, squares, 0.0);
      norms.ApplyPow(0.5);
      // Each row is multiplied by 1 / max(1, norm / max_norm_). With a limit of 2, a row of norm 3
      // gives 1.5 and is scaled by 2/3 down to norm 2; a row of norm 1 gives 0.5, is floored to 1
      // and stays as it is. The floor also keeps an all-zero row from causing a division by zero.
      CuVector<BaseFloat> scale(norms);
      scale.Scale(1.0 / max_norm_);
      scale.ApplyFloor(1.0);
      scale.InvertElements();
      linearity_.MulRowsVec(scale);
    }
  }

  const CuVectorBase<BaseFloat> &GetBias() const { return bias_; }

  void SetBias(const CuVectorBase<BaseFloat> &bias) {
    KALDI_ASSERT(bias.Dim() == bias_.Dim());
    bias_.CopyFromVec(bias);
  }

  const CuMatrixBase<BaseFloat> &GetLinearity() const { return linearity_; }

  void SetLinearity(const CuMatrixBase<BaseFloat> &linearity) {
    KALDI_ASSERT(linearity.NumRows() == linearity_.NumRows());
    KALDI_ASSERT(linearity.NumCols() == linearity_.NumCols());
    linearity_.CopyFromMat(linearity);
  }

 private:
  CuMatrix<BaseFloat> linearity_;
  CuVector<BaseFloat> bias_;
  CuMatrix<BaseFloat> linearity_corr_;
  CuVector<BaseFloat> bias_corr_;
  BaseFloat max_norm_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_AFFINE_TRANSFORM_H_
