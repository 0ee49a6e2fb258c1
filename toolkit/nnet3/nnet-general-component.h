// Components whose rows are not a plain function of the input row with the
// same index: distributing column blocks over x, extracting and pooling
// statistics over time, outputs that need no input (constants, dropout
// masks), time masking per sequence, and the truncation of derivatives in
// recurrent networks (a scale going forward).
#ifndef KALDI_NNET3_NNET_GENERAL_COMPONENT_H_
#define KALDI_NNET3_NNET_GENERAL_COMPONENT_H_

#include <memory>
#include <string>
#include <vector>

#include "cudamatrix/cu-array.h"
#include "nnet3/nnet-common.h"
#include "nnet3/nnet-simple-component.h"

namespace kaldi {
namespace nnet3 {

// What an IndexedComponent works out once from the indexes of its input
// and output rows.
class ComponentPrecomputedIndexes {
 public:
  virtual ~ComponentPrecomputedIndexes() {}
};

// A component whose output rows are computed from input rows chosen by
// their indexes (n, t, x).
class IndexedComponent {
 public:
  virtual ~IndexedComponent() {}

  // Prepares computing rows with output_indexes from rows with
  // input_indexes. Raises KaldiFatalError when an output row lacks the
  // input rows it needs or the rows are not in the order the component
  // needs.
  virtual std::unique_ptr<ComponentPrecomputedIndexes> PrecomputeIndexes(
      const std::vector<Index> &input_indexes,
      const std::vector<Index> &output_indexes) const = 0;

  // `in` has a row per input index and `out` a row per output index of
  // `indexes`, which this component made.
  virtual void PropagateIndexed(const ComponentPrecomputedIndexes &indexes,
                                const CuMatrixBase<BaseFloat> &in,
                                CuMatrixBase<BaseFloat> *out) const = 0;
};

// The input's columns are input_dim / output_dim blocks; the output row of
// Index (n, t, x) is block x mod blocks of the input row (n, t, x div
// blocks) (rounding down).
class DistributeComponent : public Component, public IndexedComponent {
 public:
  std::string Type() const override { return "DistributeComponent"; }
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override { return output_dim_; }
  // Raises KaldiFatalError: the rows depend on their indexes.
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new DistributeComponent(*this); }
  std::unique_ptr<ComponentPrecomputedIndexes> PrecomputeIndexes(
      const std::vector<Index> &input_indexes,
      const std::vector<Index> &output_indexes) const override;
  void PropagateIndexed(const ComponentPrecomputedIndexes &indexes,
                        const CuMatrixBase<BaseFloat> &in,
                        CuMatrixBase<BaseFloat> *out) const override;

 private:
  int32 input_dim_ = 0, output_dim_ = 0;
};

// The output row of Index (n, t, x) holds the count, the sum and (with
// include_variance) the sum of squares of the input rows (n, t', x) for t'
// in [t0, t0 + output_period) at multiples of input_period from t0, t0 the
// multiple of output_period at or below t. The input rows must be ordered
// so that each output's rows are consecutive.
class StatisticsExtractionComponent : public Component,
                                      public IndexedComponent {
 public:
  std::string Type() const override { return "StatisticsExtractionComponent"; }
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override {
    return 1 + input_dim_ + (include_variance_ ? input_dim_ : 0);
  }
  // Raises KaldiFatalError: the rows depend on their indexes.
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new StatisticsExtractionComponent(*this);
  }
  std::unique_ptr<ComponentPrecomputedIndexes> PrecomputeIndexes(
      const std::vector<Index> &input_indexes,
      const std::vector<Index> &output_indexes) const override;
  void PropagateIndexed(const ComponentPrecomputedIndexes &indexes,
                        const CuMatrixBase<BaseFloat> &in,
                        CuMatrixBase<BaseFloat> *out) const override;

 private:
  int32 input_dim_ = -1, input_period_ = 1, output_period_ = 1;
  bool include_variance_ = true;
};

// The input rows are statistics (count, sums [, sums of squares]); the
// output row of Index (n, t, x) is the mean of the statistics of the input
// rows (n, t', x), t' in [t - left_context, t + right_context] at
// multiples of input_period from t - left_context: num_log_count_features
// copies of the log total count, then the means, or with output_stddevs
// the means and the standard deviations (variances floored). The input
// rows must be ordered so that each output's rows are consecutive.
class StatisticsPoolingComponent : public Component, public IndexedComponent {
 public:
  std::string Type() const override { return "StatisticsPoolingComponent"; }
  int32 InputDim() const override { return input_dim_; }
  int32 OutputDim() const override {
    return input_dim_ + num_log_count_features_ - 1;
  }
  // Raises KaldiFatalError: the rows depend on their indexes.
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new StatisticsPoolingComponent(*this);
  }
  std::unique_ptr<ComponentPrecomputedIndexes> PrecomputeIndexes(
      const std::vector<Index> &input_indexes,
      const std::vector<Index> &output_indexes) const override;
  void PropagateIndexed(const ComponentPrecomputedIndexes &indexes,
                        const CuMatrixBase<BaseFloat> &in,
                        CuMatrixBase<BaseFloat> *out) const override;

 private:
  int32 input_dim_ = -1, input_period_ = 1;
  int32 left_context_ = -1, right_context_ = -1;
  int32 num_log_count_features_ = 0;
  bool output_stddevs_ = false;
  BaseFloat variance_floor_ = 1.0e-10;
};

// y = scale * x; in training it clips and, at intervals, zeroes the
// derivative of recurrent networks, counting what it did.
class BackpropTruncationComponent : public Component {
 public:
  std::string Type() const override { return "BackpropTruncationComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new BackpropTruncationComponent(*this);
  }

 private:
  int32 dim_ = 0;
  BaseFloat scale_ = 1.0, clipping_threshold_ = -1.0, zeroing_threshold_ = -1.0;
  int32 zeroing_interval_ = 0, recurrence_interval_ = 0;
  double num_clipped_ = 0.0, num_zeroed_ = 0.0, count_ = 0.0,
         count_zeroing_boundaries_ = 0.0;
};

// Every output row is the same trainable vector; the component reads no
// input rows.
class ConstantComponent : public UpdatableComponent {
 public:
  std::string Type() const override { return "ConstantComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return output_.Dim(); }
  int32 OutputDim() const override { return output_.Dim(); }
  // `in` is not read (it may have any size).
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new ConstantComponent(*this); }
  int32 NumParameters() const override {
    return is_updatable_ ? output_.Dim() : 0;
  }

 private:
  CuVector<BaseFloat> output_;
  bool is_updatable_ = true;
  bool use_natural_gradient_ = true;
};

// Outputs a dropout mask and reads no input rows: in test mode every
// element is 1 - dropout_proportion (1 when continuous); in training each
// element is 0 with probability dropout_proportion and 1 otherwise (with
// two or three columns the first two are never both 0), or, continuous,
// uniform in [1 - 2p, 1 + 2p].
class DropoutMaskComponent : public Component {
 public:
  std::string Type() const override { return "DropoutMaskComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return output_dim_; }
  int32 OutputDim() const override { return output_dim_; }
  // `in` is not read (it may have any size).
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new DropoutMaskComponent(*this); }
  void SetTestMode(bool test_mode) { test_mode_ = test_mode; }

 private:
  int32 output_dim_ = -1;
  BaseFloat dropout_proportion_ = 0.5;
  bool continuous_ = false;
  bool test_mode_ = false;
};

// In test mode the identity; in training it zeroes whole frames of each
// sequence: alternating stretches kept (1 to time_mask_max_frames *
// (1 - z) / z frames) and zeroed (1 to time_mask_max_frames frames), z the
// zeroed proportion, the first stretch zeroed with probability z. Without
// indexes the rows are one sequence in order.
class SpecAugmentTimeMaskComponent : public Component, public IndexedComponent {
 public:
  std::string Type() const override { return "SpecAugmentTimeMaskComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new SpecAugmentTimeMaskComponent(*this);
  }
  void SetTestMode(bool test_mode) { test_mode_ = test_mode; }
  // The rows of each sequence (same n) in order of t; input and output
  // indexes must be the same.
  std::unique_ptr<ComponentPrecomputedIndexes> PrecomputeIndexes(
      const std::vector<Index> &input_indexes,
      const std::vector<Index> &output_indexes) const override;
  void PropagateIndexed(const ComponentPrecomputedIndexes &indexes,
                        const CuMatrixBase<BaseFloat> &in,
                        CuMatrixBase<BaseFloat> *out) const override;

 private:
  // Multiplies the rows of each sequence (lists of row numbers of *out) by
  // a random mask.
  void ApplyMask(const std::vector<std::vector<int32> > &sequences,
                 CuMatrixBase<BaseFloat> *out) const;

  int32 dim_ = -1;
  BaseFloat zeroed_proportion_ = 0.25;
  int32 time_mask_max_frames_ = 10;
  bool test_mode_ = false;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_GENERAL_COMPONENT_H_
