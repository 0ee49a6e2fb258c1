// Dropout components: in test mode (decoding) they pass their input on,
// DropoutComponent scaled by 1 - dropout_proportion; in training they zero
// elements at random (the process-wide generator's draws).
#ifndef KALDI_NNET3_NNET_DROPOUT_COMPONENT_H_
#define KALDI_NNET3_NNET_DROPOUT_COMPONENT_H_

#include <string>

#include "nnet3/nnet-component-itf.h"

namespace kaldi {
namespace nnet3 {

class DropoutComponent : public Component {
 public:
  DropoutComponent()
      : dim_(0),
        dropout_proportion_(0.0),
        dropout_per_frame_(false),
        test_mode_(false) {}
  std::string Type() const override { return "DropoutComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new DropoutComponent(*this); }
  void SetTestMode(bool test_mode) { test_mode_ = test_mode; }
  BaseFloat DropoutProportion() const { return dropout_proportion_; }

 private:
  int32 dim_;
  BaseFloat dropout_proportion_;
  bool dropout_per_frame_;
  bool test_mode_;
};

// Dropout by blocks of block_dim columns (and, with time_period, shared
// over frames), the kept values scaled by 1 / (1 - dropout_proportion); or,
// continuous, scaled by a random factor of mean one.
class GeneralDropoutComponent : public Component {
 public:
  GeneralDropoutComponent()
      : dim_(-1),
        block_dim_(-1),
        time_period_(0),
        dropout_proportion_(0.5),
        specaugment_max_proportion_(0.0),
        specaugment_max_regions_(1),
        test_mode_(false),
        continuous_(false) {}
  std::string Type() const override { return "GeneralDropoutComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new GeneralDropoutComponent(*this);
  }
  void SetTestMode(bool test_mode) { test_mode_ = test_mode; }

 private:
  int32 dim_, block_dim_, time_period_;
  BaseFloat dropout_proportion_, specaugment_max_proportion_;
  int32 specaugment_max_regions_;
  bool test_mode_, continuous_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_DROPOUT_COMPONENT_H_
