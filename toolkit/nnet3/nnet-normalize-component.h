// Batch normalisation of nnet3 networks.
#ifndef KALDI_NNET3_NNET_NORMALIZE_COMPONENT_H_
#define KALDI_NNET3_NNET_NORMALIZE_COMPONENT_H_

#include <string>

#include "nnet3/nnet-component-itf.h"

namespace kaldi {
namespace nnet3 {

// Scales each block of block_dim columns of a row to root mean square
// target_rms; with add_log_stddev each block gets one more column, the log
// of its root mean square before scaling (relative to target_rms).
class NormalizeComponent : public Component {
 public:
  NormalizeComponent()
      : input_dim_(0),
        block_dim_(0),
        target_rms_(1.0),
        add_log_stddev_(false) {}
  std::string Type() const override { return "NormalizeComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override {
    return input_dim_ +
           (add_log_stddev_ && block_dim_ > 0 ? input_dim_ / block_dim_ : 0);
  }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new NormalizeComponent(*this); }

 private:
  int32 input_dim_, block_dim_;
  BaseFloat target_rms_;
  bool add_log_stddev_;
};

// Normalises each block of block_dim columns to zero mean and target_rms
// root mean square: in training mode by the statistics of the minibatch,
// in test mode by the stored statistics (through Offset() and Scale(),
// which are empty out of test mode).
class BatchNormComponent : public Component {
 public:
  BatchNormComponent()
      : dim_(0),
        block_dim_(0),
        epsilon_(1.0e-03),
        target_rms_(1.0),
        test_mode_(false),
        count_(0.0) {}
  std::string Type() const override { return "BatchNormComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new BatchNormComponent(*this); }

  // Switches test mode and recomputes Offset() and Scale() (resized in
  // place: to block_dim in test mode, to 0 outside it). In test mode
  // without statistics the toolkit invents random ones (and warns).
  void SetTestMode(bool test_mode);
  bool TestMode() const { return test_mode_; }

  CuVector<BaseFloat> &Offset() { return offset_; }
  CuVector<BaseFloat> &Scale() { return scale_; }

 private:
  void ComputeDerived();
  void PropagateBlocks(const CuMatrixBase<BaseFloat> &in,
                       CuMatrixBase<BaseFloat> *out) const;

  int32 dim_, block_dim_;
  BaseFloat epsilon_, target_rms_;
  bool test_mode_;
  double count_;
  Vector<double> stats_sum_, stats_sumsq_;
  CuVector<BaseFloat> offset_, scale_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_NORMALIZE_COMPONENT_H_
