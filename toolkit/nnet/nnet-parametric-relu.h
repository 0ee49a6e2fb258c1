// Parametric rectifier: alpha * x for x >= 0 and beta * x below, with
// trainable per-dimension alpha and beta.
#ifndef KALDI_NNET_NNET_PARAMETRIC_RELU_H_
#define KALDI_NNET_NNET_PARAMETRIC_RELU_H_

#include <string>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Learns two slopes for each output dimension, one for positive and one for negative inputs, and
// applies the resulting piecewise-linear function to the data. The slopes come from InitData,
// ReadData or SetParams and are shared by the forward pass, the backward pass and Update. Update
// combines the layer's input with the derivative at its output into momentum-weighted gradients,
// which stay in the corr vectors between calls and are what GetGradient reports. Both learn-rate
// coefficients start at zero, so the slopes stay fixed until a config or a model supplies a
// positive one.
class ParametricRelu : public UpdatableComponent {
 public:
  ParametricRelu(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out),
        alpha_(dim_out),
        beta_(dim_out),
        alpha_corr_(dim_out),
        beta_corr_(dim_out),
        alpha_learn_rate_coef_(0.0),
        beta_learn_rate_coef_(0.0) {}
  ~ParametricRelu() {}

  Component *Copy() const { return new ParametricRelu(*this); }
  ComponentType GetType() const { return kParametricRelu; }

  // With neither slope given, the defaults 1 and 0 make a plain rectifier. Tokens may come in any
  // order, and a repeated one overrides the earlier value.
  void InitData(std::istream &is) {
    BaseFloat alpha = 1.0, beta = 0.0;
    std::string token;
    // Whitespace is skipped before the end test, so trailing blanks are not taken for another
    // token.
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<Alpha>")
        ReadBasicType(is, false, &alpha);
      else if (token == "<Beta>")
        ReadBasicType(is, false, &beta);
      else if (token == "<AlphaLearnRateCoef>")
        ReadBasicType(is, false, &alpha_learn_rate_coef_);
      else if (token == "<BetaLearnRateCoef>")
        ReadBasicType(is, false, &beta_learn_rate_coef_);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (Alpha|Beta|AlphaLearnRateCoef|BetaLearnRateCoef)";
    }
    alpha_.Set(alpha);
    beta_.Set(beta);
  }

  void ReadData(std::istream &is, bool binary) {
    // The coefficients are optional: the loop runs while the next item opens with '<' and stops
    // where the vectors begin. The letter after '<' is enough to tell the two tokens apart.
    while ('<' == Peek(is, binary)) {
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        case 'A':
          ExpectToken(is, binary, "<AlphaLearnRateCoef>");
          ReadBasicType(is, binary, &alpha_learn_rate_coef_);
          break;
        case 'B':
          ExpectToken(is, binary, "<BetaLearnRateCoef>");
          ReadBasicType(is, binary, &beta_learn_rate_coef_);
          break;
        default:
          std::string token;
          ReadToken(is, false, &token);
          KALDI_ERR << "Unknown token: " << token;
      }
    }
    // Reading into temporaries lets both dimension checks run before the current slopes are
    // replaced.
    CuVector<BaseFloat> alpha, beta;
    alpha.Read(is, binary);
    beta.Read(is, binary);
    KALDI_ASSERT(alpha.Dim() == output_dim_);
    KALDI_ASSERT(beta.Dim() == output_dim_);
    alpha_.Swap(&alpha);
    beta_.Swap(&beta);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<AlphaLearnRateCoef>");
    WriteBasicType(os, binary, alpha_learn_rate_coef_);
    WriteToken(os, binary, "<BetaLearnRateCoef>");
    WriteBasicType(os, binary, beta_learn_rate_coef_);
    if (!binary) os << "\n";
    alpha_.Write(os, binary);
    beta_.Write(os, binary);
  }

  int32 NumParams() const { return alpha_.Dim() + beta_.Dim(); }

  // alpha, then beta.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    // The values copied are the accumulated sums, momentum included, before any learning rate is
    // applied.
    KALDI_ASSERT(gradient->Dim() == NumParams());
    gradient->Range(0, alpha_.Dim()).CopyFromVec(alpha_corr_.Vec());
    gradient->Range(alpha_.Dim(), beta_.Dim()).CopyFromVec(beta_corr_.Vec());
  }

  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    params->Range(0, alpha_.Dim()).CopyFromVec(alpha_.Vec());
    params->Range(alpha_.Dim(), beta_.Dim()).CopyFromVec(beta_.Vec());
  }

  // Expects the layout GetParams produces: with 3 outputs, elements 0 to 2 are alpha and 3 to 5
  // are beta.
  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    alpha_.Vec().CopyFromVec(params.Range(0, alpha_.Dim()));
    beta_.Vec().CopyFromVec(params.Range(alpha_.Dim(), beta_.Dim()));
  }

  std::string Info() const {
    return std::string("\n  alpha") + MomentStatistics(alpha_) +
           ", alpha-lr-coef " + ToString(alpha_learn_rate_coef_) + "\n  beta" +
           MomentStatistics(beta_) + ", beta-lr-coef " +
           ToString(beta_learn_rate_coef_);
  }

  std::string InfoGradient() const {
    return std::string("\n  alpha_grad") + MomentStatistics(alpha_corr_) +
           ", alpha-lr-coef " + ToString(alpha_learn_rate_coef_) +
           "\n  beta_grad" + MomentStatistics(beta_corr_) + ", beta-lr-coef " +
           ToString(beta_learn_rate_coef_);
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    out->ParametricRelu(in, alpha_, beta_);
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    in_diff->DiffParametricRelu(in, out_diff, alpha_, beta_);
  }

  // Only the parameters with a positive learn-rate coefficient train.
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    // The rates multiply the step and not the accumulated gradient, so a changed rate does not
    // rescale the momentum history.
    const BaseFloat alpha_lr = opts_.learn_rate * alpha_learn_rate_coef_;
    const BaseFloat beta_lr = opts_.learn_rate * beta_learn_rate_coef_;
    const BaseFloat mmt = opts_.momentum;
    if (alpha_learn_rate_coef_ > 0.0) {
      alpha_aux_ = input;
      // Flooring at zero leaves max(x, 0), the derivative of the output with respect to alpha. For
      // one dimension with inputs 2 and -3 and diffs 0.5 and 1, the products are 1 and 0, so the
      // alpha gradient is 1; the ceiling below gives 0 and -3, so the beta gradient is -3.
      alpha_aux_.ApplyFloor(0.0);
      alpha_aux_.MulElements(diff);
      // Sums over the frames without dividing by their number, so the step grows with the
      // minibatch size.
      alpha_corr_.AddRowSumMat(1.0, alpha_aux_, mmt);
      alpha_.AddVec(-alpha_lr, alpha_corr_);
    }
    if (beta_learn_rate_coef_ > 0.0) {
      beta_aux_ = input;
      beta_aux_.ApplyCeiling(0.0);
      beta_aux_.MulElements(diff);
      beta_corr_.AddRowSumMat(1.0, beta_aux_, mmt);
      beta_.AddVec(-beta_lr, beta_corr_);
    }
  }

 private:
  CuVector<BaseFloat> alpha_;
  CuVector<BaseFloat> beta_;
  CuVector<BaseFloat> alpha_corr_;
  CuVector<BaseFloat> beta_corr_;
  // Work space for Update, overwritten on each use; kept as a member so that the buffer outlives
  // the call.
  CuMatrix<BaseFloat> alpha_aux_;
  CuMatrix<BaseFloat> beta_aux_;
  BaseFloat alpha_learn_rate_coef_;
  BaseFloat beta_learn_rate_coef_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_PARAMETRIC_RELU_H_
