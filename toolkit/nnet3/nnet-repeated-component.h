// Affine components made of blocks (one block repeated over the columns,
// or separate blocks side by side) and the component that chains simple
// components one after another.
#ifndef KALDI_NNET3_NNET_REPEATED_COMPONENT_H_
#define KALDI_NNET3_NNET_REPEATED_COMPONENT_H_

#include <memory>
#include <string>
#include <vector>

#include "nnet3/nnet-simple-component.h"

namespace kaldi {
namespace nnet3 {

// The input is num_repeats blocks of linear_params.NumCols() columns; each
// block goes through the same y = W x + b, the results side by side.
class RepeatedAffineComponent : public UpdatableComponent {
 public:
  std::string Type() const override { return "RepeatedAffineComponent"; }
  std::string Info() const override;
  int32 InputDim() const override {
    return linear_params_.NumCols() * num_repeats_;
  }
  int32 OutputDim() const override {
    return linear_params_.NumRows() * num_repeats_;
  }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new RepeatedAffineComponent(*this);
  }
  int32 NumParameters() const override {
    return linear_params_.NumRows() * linear_params_.NumCols() +
           bias_params_.Dim();
  }

 protected:
  // Reads the component into *r (of this component's type).
  void ReadInto(std::istream &is, bool binary,
                RepeatedAffineComponent *r) const;

  CuMatrix<BaseFloat> linear_params_;
  CuVector<BaseFloat> bias_params_;
  int32 num_repeats_ = 1;
};

// RepeatedAffineComponent trained with the natural gradient (same file
// form under its own name).
class NaturalGradientRepeatedAffineComponent : public RepeatedAffineComponent {
 public:
  std::string Type() const override {
    return "NaturalGradientRepeatedAffineComponent";
  }
  void Read(std::istream &is, bool binary) override;
  Component *Copy() const override {
    return new NaturalGradientRepeatedAffineComponent(*this);
  }
};

// The input is num_blocks blocks of linear_params.NumCols() columns; block
// b goes through rows [b r, (b + 1) r) of the linear parameters (r their
// rows / num_blocks) and the matching bias, the results side by side.
class BlockAffineComponent : public UpdatableComponent {
 public:
  std::string Type() const override { return "BlockAffineComponent"; }
  std::string Info() const override;
  int32 InputDim() const override {
    return linear_params_.NumCols() * num_blocks_;
  }
  int32 OutputDim() const override { return linear_params_.NumRows(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new BlockAffineComponent(*this); }
  int32 NumParameters() const override {
    return linear_params_.NumRows() * linear_params_.NumCols() +
           bias_params_.Dim();
  }

 private:
  CuMatrix<BaseFloat> linear_params_;
  CuVector<BaseFloat> bias_params_;
  int32 num_blocks_ = 1;
};

// Simple components applied one after another (each one's output dimension
// the next one's input dimension), at most max_rows_process rows at a time
// when that is positive.
class CompositeComponent : public UpdatableComponent {
 public:
  CompositeComponent() = default;
  CompositeComponent(const CompositeComponent &other);
  CompositeComponent &operator=(const CompositeComponent &other) = delete;

  std::string Type() const override { return "CompositeComponent"; }
  std::string Info() const override;
  // 0 while there are no components.
  int32 InputDim() const override;
  int32 OutputDim() const override;
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new CompositeComponent(*this); }
  int32 NumParameters() const override;

  int32 NumComponents() const { return static_cast<int32>(components_.size()); }
  // Raises KaldiFatalError for i outside [0, NumComponents()).
  const Component *GetComponent(int32 i) const;

  // Composite components inside composite components are read to at most
  // this depth.
  static constexpr int32 kMaxNesting = 20;

 private:
  void PropagateRows(const CuMatrixBase<BaseFloat> &in,
                     CuMatrixBase<BaseFloat> *out) const;

  int32 max_rows_process_ = 0;
  std::vector<std::unique_ptr<Component> > components_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_REPEATED_COMPONENT_H_
