// Components that work on the columns of each row on their own: group
// norms and sums, products of column blocks, column permutations, scales
// and offsets per column, gradient clipping (the identity going forward)
// and a constant output.
#ifndef KALDI_NNET3_NNET_PER_ELEMENT_COMPONENT_H_
#define KALDI_NNET3_NNET_PER_ELEMENT_COMPONENT_H_

#include <string>
#include <vector>

#include "cudamatrix/cu-array.h"
#include "nnet3/nnet-simple-component.h"

namespace kaldi {
namespace nnet3 {

// Raises KaldiFatalError unless in has InputDim() columns, out OutputDim()
// and both the same number of rows.
void CheckComponentDims(const Component &c, const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out);

// Output column j is the 2-norm of input columns [j g, (j + 1) g), g the
// group size input_dim / output_dim.
class PnormComponent : public Component {
 public:
  std::string Type() const override { return "PnormComponent"; }
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override { return output_dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new PnormComponent(*this); }

 private:
  int32 input_dim_ = 0, output_dim_ = 0;
};

// The input is input_dim / output_dim blocks of output_dim columns; the
// output is their elementwise product.
class ElementwiseProductComponent : public Component {
 public:
  std::string Type() const override { return "ElementwiseProductComponent"; }
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override { return output_dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new ElementwiseProductComponent(*this);
  }

 private:
  int32 input_dim_ = 0, output_dim_ = 0;
};

// Output column j is the sum of a group of consecutive input columns, the
// groups of the given sizes one after another.
class SumGroupComponent : public Component {
 public:
  std::string Type() const override { return "SumGroupComponent"; }
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override { return output_dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new SumGroupComponent(*this); }

  // The size of each group, one per output column.
  std::vector<int32> Sizes() const;

 private:
  CuArray<Int32Pair> ranges_;  // input columns [first, second) per output
  int32 input_dim_ = 0, output_dim_ = 0;
};

// The input is input_dim / output_dim blocks of output_dim columns; the
// output is scale times their sum.
class SumBlockComponent : public Component {
 public:
  std::string Type() const override { return "SumBlockComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override { return output_dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new SumBlockComponent(*this); }

 private:
  int32 input_dim_ = 0, output_dim_ = 0;
  BaseFloat scale_ = 1.0;
};

// Output column j is input column column_map[j]; the map is a permutation.
class PermuteComponent : public Component {
 public:
  std::string Type() const override { return "PermuteComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return column_map_.Dim(); }
  int32 OutputDim() const override { return column_map_.Dim(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new PermuteComponent(*this); }

 private:
  CuArray<int32> column_map_;
};

// The identity going forward; in training it clips the derivative (by
// element or by row norm) and keeps counts of what it clipped.
class ClipGradientComponent : public Component {
 public:
  std::string Type() const override { return "ClipGradientComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new ClipGradientComponent(*this); }

 private:
  int32 dim_ = 0;
  BaseFloat clipping_threshold_ = -1.0;
  bool norm_based_clipping_ = false;
  BaseFloat self_repair_clipped_proportion_threshold_ = 1.0;
  BaseFloat self_repair_target_ = 0.0;
  BaseFloat self_repair_scale_ = 0.0;
  int32 num_clipped_ = 0, count_ = 0;
  int32 num_self_repaired_ = 0, num_backpropped_ = 0;
};

// y = x * scales, per column, with trainable scales.
class PerElementScaleComponent : public UpdatableComponent {
 public:
  std::string Type() const override { return "PerElementScaleComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return scales_.Dim(); }
  int32 OutputDim() const override { return scales_.Dim(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new PerElementScaleComponent(*this);
  }
  int32 NumParameters() const override { return scales_.Dim(); }

  CuVector<BaseFloat> &Scales() { return scales_; }

 protected:
  // Reads up to and including <Params> and the scales into *r.
  static void ReadScales(std::istream &is, bool binary,
                         PerElementScaleComponent *r);

  CuVector<BaseFloat> scales_;
};

// PerElementScaleComponent trained with the natural gradient.
class NaturalGradientPerElementScaleComponent
    : public PerElementScaleComponent {
 public:
  std::string Type() const override {
    return "NaturalGradientPerElementScaleComponent";
  }
  std::string Info() const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new NaturalGradientPerElementScaleComponent(*this);
  }

 private:
  NaturalGradientSettings ng_;  // rank_in is the preconditioner's rank
};

// y = x + offsets, the offsets (of a dimension dividing dim) repeated over
// the columns.
class PerElementOffsetComponent : public UpdatableComponent {
 public:
  std::string Type() const override { return "PerElementOffsetComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new PerElementOffsetComponent(*this);
  }
  int32 NumParameters() const override { return offsets_.Dim(); }

 private:
  CuVector<BaseFloat> offsets_;
  int32 dim_ = 0;
  bool use_natural_gradient_ = true;
};

// y = x * scales + offsets per column, scales (kept 1e-4 away from zero)
// and offsets of a dimension dividing dim, repeated over the columns.
class ScaleAndOffsetComponent : public UpdatableComponent {
 public:
  std::string Type() const override { return "ScaleAndOffsetComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new ScaleAndOffsetComponent(*this);
  }
  int32 NumParameters() const override { return 2 * scales_.Dim(); }

 private:
  int32 dim_ = 0;
  CuVector<BaseFloat> scales_, offsets_;
  bool use_natural_gradient_ = true;
  int32 rank_ = 40;
};

// Every output row is the same trainable vector, whatever the input.
class ConstantFunctionComponent : public UpdatableComponent {
 public:
  std::string Type() const override { return "ConstantFunctionComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override { return output_.Dim(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new ConstantFunctionComponent(*this);
  }
  int32 NumParameters() const override {
    return is_updatable_ ? output_.Dim() : 0;
  }

 private:
  int32 input_dim_ = -1;
  CuVector<BaseFloat> output_;
  bool is_updatable_ = true;
  bool use_natural_gradient_ = true;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_PER_ELEMENT_COMPONENT_H_
