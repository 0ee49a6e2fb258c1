// Linear layer without bias: out = in * W^T.
#ifndef KALDI_NNET_NNET_LINEAR_TRANSFORM_H_
#define KALDI_NNET_NNET_LINEAR_TRANSFORM_H_

#include <string>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace nnet1 {

// Multiplies each input row by a trainable weight matrix with one row per output and one column
// per input. InitData or ReadData supplies the weights, PropagateFnc and BackpropagateFnc use them
// in opposite directions, and Update changes them. Update also keeps a running gradient between
// calls, so its result depends on earlier batches whenever momentum is not zero.
class LinearTransform : public UpdatableComponent {
 public:
  LinearTransform(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out),
        linearity_(dim_out, dim_in),
        linearity_corr_(dim_out, dim_in) {}
  ~LinearTransform() {}

  Component *Copy() const { return new LinearTransform(*this); }
  ComponentType GetType() const { return kLinearTransform; }

  // Weights N(0, ParamStddev^2), or the matrix of the file <ReadMatrix>
  // names (an rxfilename).
  void InitData(std::istream &is) {
    float param_stddev = 0.1;
    std::string read_matrix_file;
    std::string token;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<ParamStddev>")
        ReadBasicType(is, false, &param_stddev);
      else if (token == "<ReadMatrix>")
        ReadToken(is, false, &read_matrix_file);
      else if (token == "<LearnRateCoef>")
        ReadBasicType(is, false, &learn_rate_coef_);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (ParamStddev|ReadMatrix|LearnRateCoef)";
    }
    // A named file takes precedence, so <ParamStddev> has no effect when both are given.
    if (read_matrix_file != "") {
      bool binary;
      Input in(read_matrix_file, &binary);
      CuMatrix<BaseFloat> loaded;
      loaded.Read(in.Stream(), binary);
      in.Close();
      // Tested on the loaded copy, so a matrix of the wrong shape never replaces the current
      // weights.
      if (OutputDim() != loaded.NumRows() || InputDim() != loaded.NumCols()) {
        KALDI_ERR << "Dimensionality mismatch! Expected matrix"
                  << " r=" << OutputDim() << " c=" << InputDim()
                  << ", loaded matrix " << read_matrix_file
                  << " with r=" << loaded.NumRows()
                  << " c=" << loaded.NumCols();
      }
      linearity_.Swap(&loaded);
      KALDI_LOG << "Loaded <LinearTransform> matrix from file : "
                << read_matrix_file;
      // Returning here keeps the random initialisation below from overwriting the loaded weights.
      return;
    }
    linearity_.Resize(OutputDim(), InputDim());
    RandGauss(0.0, param_stddev, &linearity_);
  }

  void ReadData(std::istream &is, bool binary) {
    // Options start with '<' and the matrix does not, so the loop ends where the matrix begins.
    // Data without any option is accepted and keeps the present learning rate coefficient.
    while ('<' == Peek(is, binary)) {
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        case 'L':
          ExpectToken(is, binary, "<LearnRateCoef>");
          ReadBasicType(is, binary, &learn_rate_coef_);
          break;
        default:
          std::string token;
          ReadToken(is, false, &token);
          KALDI_ERR << "Unknown token: " << token;
      }
    }
    linearity_.Read(is, binary);
    KALDI_ASSERT(linearity_.NumRows() == output_dim_);
    KALDI_ASSERT(linearity_.NumCols() == input_dim_);
    // Resizing also clears the matrix, so momentum from before the read does not leak into the new
    // weights.
    linearity_corr_.Resize(output_dim_, input_dim_);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<LearnRateCoef>");
    WriteBasicType(os, binary, learn_rate_coef_);
    if (!binary) os << "\n";
    linearity_.Write(os, binary);
  }

  int32 NumParams() const {
    return linearity_.NumRows() * linearity_.NumCols();
  }

  // Returns the running gradient. It equals the gradient of the last batch alone only when
  // momentum is zero.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ASSERT(gradient->Dim() == NumParams());
    gradient->CopyRowsFromMat(linearity_corr_.Mat());
  }

  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    params->CopyRowsFromMat(linearity_.Mat());
  }

  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    linearity_.Mat().CopyRowsFromVec(params);
  }

  // Replaces the weights but keeps the running gradient, so momentum gathered earlier still acts
  // in the next Update.
  void SetLinearity(const MatrixBase<BaseFloat> &l) {
    KALDI_ASSERT(l.NumCols() == linearity_.NumCols());
    KALDI_ASSERT(l.NumRows() == linearity_.NumRows());
    linearity_.CopyFromMat(l);
  }

  std::string Info() const {
    return std::string("\n  linearity") + MomentStatistics(linearity_) +
           ", lr-coef " + ToString(learn_rate_coef_);
  }

  std::string InfoGradient() const {
    return std::string("\n  linearity_grad") +
           MomentStatistics(linearity_corr_) + ", lr-coef " +
           ToString(learn_rate_coef_);
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    // The final 0.0 makes the product replace whatever out held.
    out->AddMatMat(1.0, in, kNoTrans, linearity_, kTrans, 0.0);
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    // Forward uses the transposed weights, so the derivative goes back through them as stored.
    in_diff->AddMatMat(1.0, out_diff, kNoTrans, linearity_, kNoTrans, 0.0);
  }

  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    const BaseFloat lr = opts_.learn_rate;
    const BaseFloat mmt = opts_.momentum;
    const BaseFloat l2 = opts_.l2_penalty;
    const BaseFloat l1 = opts_.l1_penalty;
    const int32 num_frames = input.NumRows();
    // The old running gradient is scaled by the momentum and the batch gradient, summed over
    // frames, is added.
    linearity_corr_.AddMatMat(1.0, diff, kTrans, input, kNoTrans, mmt);
    // Adding a negative multiple of the matrix to itself shrinks each weight by the same factor.
    // With lr 0.01, l2 0.001 and 100 frames, the factor is 1 - 0.001 = 0.999. The frame count
    // keeps the penalty in proportion to the summed gradient.
    if (l2 != 0.0) linearity_.AddMat(-lr * l2 * num_frames, linearity_);
    // Receives the gradient as well as the weights, because a weight that would cross zero in the
    // coming step is set to zero together with its gradient. It therefore has to run after the
    // gradient is formed and before the step.
    if (l1 != 0.0)
      cu::RegularizeL1(&linearity_, &linearity_corr_, lr * l1 * num_frames, lr);
    // learn_rate_coef_ scales this step only, so with a coefficient of 0 the penalties above still
    // change the weights.
    linearity_.AddMat(-lr * learn_rate_coef_, linearity_corr_);
  }

  // A reference to the live matrix, so later updates show through it and it must not outlive the
  // component.
  const CuMatrixBase<BaseFloat> &GetLinearity() { return linearity_; }

  void SetLinearity(const CuMatrixBase<BaseFloat> &linearity) {
    KALDI_ASSERT(linearity.NumRows() == linearity_.NumRows());
    KALDI_ASSERT(linearity.NumCols() == linearity_.NumCols());
    linearity_.CopyFromMat(linearity);
  }

  const CuMatrixBase<BaseFloat> &GetLinearityCorr() { return linearity_corr_; }

 private:
  CuMatrix<BaseFloat> linearity_;
  // Running gradient with momentum, of the same shape as linearity_.
  CuMatrix<BaseFloat> linearity_corr_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_LINEAR_TRANSFORM_H_
