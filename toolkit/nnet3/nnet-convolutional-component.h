// The time-height convolution component: a 2-D convolution whose width
// is time, over images of height x num-filters per frame.
#ifndef KALDI_NNET3_NNET_CONVOLUTIONAL_COMPONENT_H_
#define KALDI_NNET3_NNET_CONVOLUTIONAL_COMPONENT_H_

#include <string>

#include "nnet3/convolution.h"
#include "nnet3/nnet-simple-component.h"

namespace kaldi {
namespace nnet3 {

// Output frame t, height h, filter f: bias[f] plus, over the model's
// offsets (dt, dh) and input filters c, params(f, offset * num_filters_in +
// c) times the input at frame t + dt, height h * height_subsample_out + dh,
// filter c (zero outside the image's heights).
class TimeHeightConvolutionComponent : public UpdatableComponent {
 public:
  TimeHeightConvolutionComponent() {}
  std::string Type() const override { return "TimeHeightConvolutionComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return model_.InputDim(); }
  int32 OutputDim() const override { return model_.OutputDim(); }
  void InputTimeRange(int32 *first, int32 *last) const override;
  // `in` holds consecutive frames, max - min time offset more than `out`.
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new TimeHeightConvolutionComponent(*this);
  }
  int32 NumParameters() const override {
    return (linear_params_.NumCols() + 1) * linear_params_.NumRows();
  }

  const time_height_convolution::ConvolutionModel &Model() const {
    return model_;
  }
  CuMatrix<BaseFloat> &LinearParams() { return linear_params_; }
  CuVector<BaseFloat> &BiasParams() { return bias_params_; }

 private:
  time_height_convolution::ConvolutionModel model_;
  CuMatrix<BaseFloat> linear_params_;
  CuVector<BaseFloat> bias_params_;
  BaseFloat max_memory_mb_ = 200.0;
  bool use_natural_gradient_ = true;
  // Settings of the natural-gradient preconditioners (training only).
  BaseFloat num_minibatches_history_ = 0.0, alpha_in_ = 4.0, alpha_out_ = 4.0;
  int32 rank_in_ = 40, rank_out_ = 40;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_CONVOLUTIONAL_COMPONENT_H_
