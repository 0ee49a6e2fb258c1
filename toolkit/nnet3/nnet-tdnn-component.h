// The TDNN component: an affine map of the input at several time offsets,
// one weight block per offset.
#ifndef KALDI_NNET3_NNET_TDNN_COMPONENT_H_
#define KALDI_NNET3_NNET_TDNN_COMPONENT_H_

#include <string>
#include <vector>

#include "nnet3/nnet-simple-component.h"

namespace kaldi {
namespace nnet3 {

class TdnnComponent : public UpdatableComponent {
 public:
  TdnnComponent() : orthonormal_constraint_(0.0), use_natural_gradient_(true) {}
  std::string Type() const override { return "TdnnComponent"; }
  std::string Info() const override;
  // The dimension of one input frame (0 before anything is read).
  int32 InputDim() const override;
  int32 OutputDim() const override { return linear_params_.NumRows(); }
  void InputTimeRange(int32 *first, int32 *last) const override;

  // `in` holds consecutive frames: output row r is computed from input rows
  // r + o - min(offsets) for each time offset o, so `in` has
  // max(offsets) - min(offsets) more rows than `out`.
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new TdnnComponent(*this); }
  int32 NumParameters() const override {
    return linear_params_.NumRows() * linear_params_.NumCols() +
           bias_params_.Dim();
  }

  const std::vector<int32> &TimeOffsets() const { return time_offsets_; }
  CuMatrixBase<BaseFloat> &LinearParams() { return linear_params_; }
  // Empty when the component has no bias.
  CuVector<BaseFloat> &BiasParams() { return bias_params_; }

 private:
  std::vector<int32> time_offsets_;
  CuMatrix<BaseFloat> linear_params_;
  CuVector<BaseFloat> bias_params_;
  BaseFloat orthonormal_constraint_;
  bool use_natural_gradient_;
  int32 rank_in_ = 40, rank_out_ = 40;
  BaseFloat num_samples_history_ = 2000.0, alpha_in_ = 4.0, alpha_out_ = 4.0;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_TDNN_COMPONENT_H_
