// nnet2 components: the chunk layout of the matrices they pass, the
// abstract component hierarchy with its reading and initialiser-line
// factory, and the concrete layers.
#ifndef KALDI_NNET2_NNET_COMPONENT_H_
#define KALDI_NNET2_NNET_COMPONENT_H_

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-matrix-lib.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "nnet2/nnet-precondition-online.h"

namespace kaldi {
namespace nnet2 {

class AffineComponent;
class FixedAffineComponent;
class FixedScaleComponent;
class SumGroupComponent;

// How the rows of a matrix passed between components are laid out: NumChunks()
// equal chunks, each holding the frames with the same offsets, either every
// offset from first_offset to last_offset or the listed ones.
class ChunkInfo {
 public:
  // Every number 0 and no offsets; such an object describes no matrix.
  ChunkInfo()
      : feat_dim_(0), num_chunks_(0), first_offset_(0), last_offset_(0) {}
  ChunkInfo(int32 feat_dim, int32 num_chunks, int32 first_offset,
            int32 last_offset);
  // first and last offset from the list's ends; a list without gaps is kept
  // as the contiguous range. The list must not be empty.
  ChunkInfo(int32 feat_dim, int32 num_chunks,
            const std::vector<int32> &offsets);

  // Row of an offset within a chunk, and the reverse.
  int32 GetIndex(int32 offset) const;
  int32 GetOffset(int32 index) const;

  void MakeOffsetsContiguous() {
    offsets_.clear();
    Check();
  }

  // Rows per chunk; an error when the object describes no chunk.
  int32 ChunkSize() const;
  int32 NumChunks() const { return num_chunks_; }
  int32 NumRows() const;
  int32 NumCols() const { return feat_dim_; }

  // An error unless mat has NumRows() rows and NumCols() columns.
  void CheckSize(const CuMatrixBase<BaseFloat> &mat) const;
  // An error unless the numbers describe a layout.
  void Check() const;

 private:
  int32 feat_dim_;
  int32 num_chunks_;
  int32 first_offset_;
  int32 last_offset_;
  std::vector<int32> offsets_;  // empty when contiguous
};

class Component {
 public:
  Component() : index_(-1) {}
  virtual ~Component() {}

  // The class name, e.g. "SigmoidComponent".
  virtual std::string Type() const = 0;
  virtual int32 Index() const { return index_; }
  virtual void SetIndex(int32 index) { index_ = index; }

  // Sets up from the rest of an initialiser line, e.g. "dim=10".
  virtual void InitFromString(std::string args) = 0;
  virtual int32 InputDim() const = 0;
  virtual int32 OutputDim() const = 0;
  // Frame offsets of the input needed for one output frame.
  virtual std::vector<int32> Context() const {
    return std::vector<int32>(1, 0);
  }

  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const = 0;
  // As above, first giving *out the size out_info describes (zeroed) when
  // it has another.
  void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                 const CuMatrixBase<BaseFloat> &in,
                 CuMatrix<BaseFloat> *out) const;

  // Writes the derivative with respect to the input into *in_deriv and, when
  // to_update is not NULL (it may be this), updates it or its statistics.
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const = 0;
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return true; }

  // Reads "<TypeName>" and then the component of that type.
  static Component *ReadNew(std::istream &is, bool binary);
  virtual Component *Copy() const = 0;
  // From a line such as "SigmoidComponent dim=10".
  static Component *NewFromString(const std::string &initializer_line);
  // A new default-constructed component, or NULL for an unknown type.
  static Component *NewComponentOfType(const std::string &type);

  // Read accepts the stream with or without the opening "<TypeName>".
  virtual void Read(std::istream &is, bool binary) = 0;
  virtual void Write(std::ostream &os, bool binary) const = 0;
  virtual std::string Info() const;

 private:
  int32 index_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(Component);
};

// A component with trainable parameters and a learning rate.
class UpdatableComponent : public Component {
 public:
  UpdatableComponent(const UpdatableComponent &other)
      : learning_rate_(other.learning_rate_) {}
  UpdatableComponent() : learning_rate_(0.001) {}
  explicit UpdatableComponent(BaseFloat learning_rate) { Init(learning_rate); }
  virtual ~UpdatableComponent() {}

  void Init(BaseFloat learning_rate) { learning_rate_ = learning_rate; }

  // Zeroes the parameters; with treat_as_gradient also sets the learning
  // rate to 1 and makes Backprop add the plain gradient.
  virtual void SetZero(bool treat_as_gradient) = 0;
  // Parameters of this dotted with those of other (of the same class).
  virtual BaseFloat DotProduct(const UpdatableComponent &other) const = 0;
  // Adds Gaussian noise of this standard deviation to the parameters.
  virtual void PerturbParams(BaseFloat stddev) = 0;
  virtual void Scale(BaseFloat scale) = 0;
  // this += alpha * other (of the same class).
  virtual void Add(BaseFloat alpha, const UpdatableComponent &other) = 0;

  void SetLearningRate(BaseFloat lrate) { learning_rate_ = lrate; }
  BaseFloat LearningRate() const { return learning_rate_; }
  virtual std::string Info() const;

  // Parameters as one vector; a class without them has none.
  virtual int32 GetParameterDim() const { return 0; }
  virtual void Vectorize(VectorBase<BaseFloat> *params) const {}
  virtual void UnVectorize(const VectorBase<BaseFloat> &params) {}

 protected:
  BaseFloat learning_rate_;

 private:
  const UpdatableComponent &operator=(const UpdatableComponent &other);
};

// An elementwise (or per-row) nonlinearity of one dimension, keeping the sums
// of its outputs and of its derivatives over the frames it was trained on.
class NonlinearComponent : public Component {
 public:
  void Init(int32 dim) {
    dim_ = dim;
    count_ = 0.0;
  }
  explicit NonlinearComponent(int32 dim) { Init(dim); }
  NonlinearComponent() : dim_(0), count_(0.0) {}
  explicit NonlinearComponent(const NonlinearComponent &other);

  virtual int32 InputDim() const { return dim_; }
  virtual int32 OutputDim() const { return dim_; }
  virtual void InitFromString(std::string args);
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;

  // Scale and Add act on the statistics.
  void Scale(BaseFloat scale);
  void Add(BaseFloat alpha, const NonlinearComponent &other);

  const CuVector<double> &ValueSum() const { return value_sum_; }
  const CuVector<double> &DerivSum() const { return deriv_sum_; }
  double Count() const { return count_; }

  // Sets the dimension (> 0), the statistics to zeros of that dimension.
  void SetDim(int32 dim);

 protected:
  friend class SigmoidComponent;
  friend class TanhComponent;
  friend class SoftmaxComponent;
  friend class LogSoftmaxComponent;
  friend class RectifiedLinearComponent;
  friend class SoftHingeComponent;
  friend class NormalizeComponent;
  friend class PowerComponent;

  // Adds the column sums of out_value (and of *deriv) and its row count.
  void UpdateStats(const CuMatrixBase<BaseFloat> &out_value,
                   const CuMatrixBase<BaseFloat> *deriv = NULL);
  // The component whose statistics Backprop updates: to_update as a
  // NonlinearComponent, an error when it is of another class.
  static NonlinearComponent *StatsTarget(Component *to_update);

  const NonlinearComponent &operator=(const NonlinearComponent &other);
  int32 dim_;
  CuVector<double> value_sum_;
  CuVector<double> deriv_sum_;
  double count_;
  std::mutex mutex_;
};

class SigmoidComponent : public NonlinearComponent {
 public:
  explicit SigmoidComponent(int32 dim) : NonlinearComponent(dim) {}
  explicit SigmoidComponent(const SigmoidComponent &other)
      : NonlinearComponent(other) {}
  SigmoidComponent() {}
  virtual std::string Type() const { return "SigmoidComponent"; }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return true; }
  virtual Component *Copy() const { return new SigmoidComponent(*this); }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;

 private:
  SigmoidComponent &operator=(const SigmoidComponent &other);
};

class TanhComponent : public NonlinearComponent {
 public:
  explicit TanhComponent(int32 dim) : NonlinearComponent(dim) {}
  explicit TanhComponent(const TanhComponent &other)
      : NonlinearComponent(other) {}
  TanhComponent() {}
  virtual std::string Type() const { return "TanhComponent"; }
  virtual Component *Copy() const { return new TanhComponent(*this); }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return true; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;

 private:
  TanhComponent &operator=(const TanhComponent &other);
};

class SoftmaxComponent : public NonlinearComponent {
 public:
  explicit SoftmaxComponent(int32 dim) : NonlinearComponent(dim) {}
  explicit SoftmaxComponent(const SoftmaxComponent &other)
      : NonlinearComponent(other) {}
  SoftmaxComponent() {}
  virtual std::string Type() const { return "SoftmaxComponent"; }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return true; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual Component *Copy() const { return new SoftmaxComponent(*this); }

  // Splits the outputs of the groups of sc (which sums this component's
  // outputs, fed by ac) towards num_mixtures in all, by the counts in the
  // statistics (GetSplitTargets with power and min_count): each split
  // duplicates the row of ac with the largest count, perturbed by
  // +-perturb_stddev times Gaussian noise, halving both outputs.
  void MixUp(int32 num_mixtures, BaseFloat power, BaseFloat min_count,
             BaseFloat perturb_stddev, AffineComponent *ac,
             SumGroupComponent *sc);

 private:
  SoftmaxComponent &operator=(const SoftmaxComponent &other);
};

// out = in * linear_params^T + bias_params, row by row.
class AffineComponent : public UpdatableComponent {
  friend class AffineComponentPreconditionedOnline;
  friend class SoftmaxComponent;

 public:
  explicit AffineComponent(const AffineComponent &other);
  // Takes copies; linear_params has one row per element of bias_params,
  // which must not be empty.
  AffineComponent(const CuMatrixBase<BaseFloat> &linear_params,
                  const CuVectorBase<BaseFloat> &bias_params,
                  BaseFloat learning_rate);
  AffineComponent() : is_gradient_(false) {}

  virtual int32 InputDim() const { return linear_params_.NumCols(); }
  virtual int32 OutputDim() const { return linear_params_.NumRows(); }
  // Random parameters of the given standard deviations (SetRandn).
  void Init(BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            BaseFloat param_stddev, BaseFloat bias_stddev);
  // Parameters [linear bias] from a matrix file.
  void Init(BaseFloat learning_rate, std::string matrix_filename);
  virtual void Resize(int32 input_dim, int32 output_dim);

  virtual std::string Info() const;
  virtual void InitFromString(std::string args);
  virtual std::string Type() const { return "AffineComponent"; }
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return false; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Scale(BaseFloat scale);
  virtual void Add(BaseFloat alpha, const UpdatableComponent &other);
  // in_deriv may be NULL here: then only the update is made.
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual void SetZero(bool treat_as_gradient);
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual BaseFloat DotProduct(const UpdatableComponent &other) const;
  virtual Component *Copy() const;
  virtual void PerturbParams(BaseFloat stddev);
  virtual void SetParams(const VectorBase<BaseFloat> &bias,
                         const MatrixBase<BaseFloat> &linear);
  const CuVector<BaseFloat> &BiasParams() { return bias_params_; }
  const CuMatrix<BaseFloat> &LinearParams() { return linear_params_; }

  // The pair this then next (of OutputDim() inputs) as one new component
  // (of this class, or fixed when next is); the caller owns it.
  Component *CollapseWithNext(const AffineComponent &next) const;
  Component *CollapseWithNext(const FixedAffineComponent &next) const;
  Component *CollapseWithNext(const FixedScaleComponent &next) const;
  // The pair prev then this as one new fixed component.
  Component *CollapseWithPrevious(const FixedAffineComponent &prev) const;
  // Splits the linear part into two of rank d (new components, owned by
  // the caller): *a of d outputs without bias, then *b.
  virtual void LimitRank(int32 d, AffineComponent **a,
                         AffineComponent **b) const;
  // Adds new_dimension - OutputDim() random outputs (stddevs as Init's),
  // resizing the nonlinearities c2 that follow and the input of c3.
  void Widen(int32 new_dimension, BaseFloat param_stddev, BaseFloat bias_stddev,
             std::vector<NonlinearComponent *> c2, AffineComponent *c3);

  virtual int32 GetParameterDim() const;
  virtual void Vectorize(VectorBase<BaseFloat> *params) const;
  virtual void UnVectorize(const VectorBase<BaseFloat> &params);

 protected:
  // The plain gradient step, used when is_gradient_.
  virtual void UpdateSimple(const CuMatrixBase<BaseFloat> &in_value,
                            const CuMatrixBase<BaseFloat> &out_deriv);
  // The training step; classes derived from this one precondition it.
  virtual void Update(const CuMatrixBase<BaseFloat> &in_value,
                      const CuMatrixBase<BaseFloat> &out_deriv) {
    UpdateSimple(in_value, out_deriv);
  }
  // Reads from after "<LearningRate>"'s value up to "<BiasParams>"'s, and
  // checks the shapes agree.
  void ReadParams(std::istream &is, bool binary);

  const AffineComponent &operator=(const AffineComponent &other);
  CuMatrix<BaseFloat> linear_params_;
  CuVector<BaseFloat> bias_params_;
  bool is_gradient_;
};

// An affine layer whose update multiplies the input and the output
// derivative each by an online estimate of the inverse of their (smoothed)
// Fisher matrices, limited to max_change_per_sample per frame.
class AffineComponentPreconditionedOnline : public AffineComponent {
 public:
  virtual std::string Type() const {
    return "AffineComponentPreconditionedOnline";
  }
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  void Init(BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            BaseFloat param_stddev, BaseFloat bias_stddev, int32 rank_in,
            int32 rank_out, int32 update_period, BaseFloat num_samples_history,
            BaseFloat alpha, BaseFloat max_change_per_sample);
  void Init(BaseFloat learning_rate, int32 rank_in, int32 rank_out,
            int32 update_period, BaseFloat num_samples_history, BaseFloat alpha,
            BaseFloat max_change_per_sample, std::string matrix_filename);
  // The parameters of orig with these preconditioner settings.
  AffineComponentPreconditionedOnline(const AffineComponent &orig,
                                      int32 rank_in, int32 rank_out,
                                      int32 update_period, BaseFloat eta,
                                      BaseFloat alpha);
  virtual void Resize(int32 input_dim, int32 output_dim);
  virtual void InitFromString(std::string args);
  virtual std::string Info() const;
  virtual Component *Copy() const;
  AffineComponentPreconditionedOnline()
      : rank_in_(0),
        rank_out_(0),
        update_period_(1),
        num_samples_history_(2000.0),
        alpha_(4.0),
        max_change_per_sample_(0.0) {}

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(AffineComponentPreconditionedOnline);
  void SetPreconditionerConfigs();
  // A factor <= 1 by which to scale the step so that the sum over frames of
  // the products of the preconditioned input and derivative norms stays
  // within max_change_per_sample_ times the frame count; out_products is
  // overwritten.
  BaseFloat GetScalingFactor(const CuVectorBase<BaseFloat> &in_products,
                             BaseFloat learning_rate_scale,
                             CuVectorBase<BaseFloat> *out_products);
  virtual void Update(const CuMatrixBase<BaseFloat> &in_value,
                      const CuMatrixBase<BaseFloat> &out_deriv);

  int32 rank_in_;
  int32 rank_out_;
  int32 update_period_;
  BaseFloat num_samples_history_;
  BaseFloat alpha_;
  OnlinePreconditioner preconditioner_in_;
  OnlinePreconditioner preconditioner_out_;
  BaseFloat max_change_per_sample_;
};

// Each output frame is the concatenation of the input frames at the context
// offsets; the last const_component_dim columns are copied once, not
// spliced.
class SpliceComponent : public Component {
 public:
  SpliceComponent() : input_dim_(0), const_component_dim_(0) {}
  // context: sorted, without repeats, containing offsets <= 0 and >= 0.
  void Init(int32 input_dim, std::vector<int32> context,
            int32 const_component_dim = 0);
  virtual std::string Type() const { return "SpliceComponent"; }
  virtual std::string Info() const;
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return input_dim_; }
  virtual int32 OutputDim() const;
  virtual std::vector<int32> Context() const { return context_; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  virtual Component *Copy() const;
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(SpliceComponent);
  // For each context position c and output row, the input row it copies.
  void GetIndexes(const ChunkInfo &in_info, const ChunkInfo &out_info,
                  std::vector<std::vector<int32> > *indexes) const;
  int32 input_dim_;
  std::vector<int32> context_;
  int32 const_component_dim_;
};

// Divides each row by its root mean square (floored at 2^-33).
class NormalizeComponent : public NonlinearComponent {
 public:
  explicit NormalizeComponent(int32 dim) : NonlinearComponent(dim) {}
  explicit NormalizeComponent(const NormalizeComponent &other)
      : NonlinearComponent(other) {}
  NormalizeComponent() {}
  virtual std::string Type() const { return "NormalizeComponent"; }
  virtual Component *Copy() const { return new NormalizeComponent(*this); }
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return false; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;

 private:
  NormalizeComponent &operator=(const NormalizeComponent &other);
};

// |x|^power, elementwise.
class PowerComponent : public NonlinearComponent {
 public:
  void Init(int32 dim, BaseFloat power = 2);
  explicit PowerComponent(int32 dim, BaseFloat power = 2) { Init(dim, power); }
  PowerComponent() : dim_(0), power_(2) {}
  virtual std::string Type() const { return "PowerComponent"; }
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return dim_; }
  virtual int32 OutputDim() const { return dim_; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return true; }
  virtual Component *Copy() const { return new PowerComponent(dim_, power_); }
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual std::string Info() const;

 private:
  int32 dim_;
  BaseFloat power_;
};

class RectifiedLinearComponent : public NonlinearComponent {
 public:
  explicit RectifiedLinearComponent(int32 dim) : NonlinearComponent(dim) {}
  explicit RectifiedLinearComponent(const RectifiedLinearComponent &other)
      : NonlinearComponent(other) {}
  RectifiedLinearComponent() {}
  virtual std::string Type() const { return "RectifiedLinearComponent"; }
  virtual Component *Copy() const {
    return new RectifiedLinearComponent(*this);
  }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return true; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;

 private:
  RectifiedLinearComponent &operator=(const RectifiedLinearComponent &other);
};

// log(1 + exp(x)), elementwise.
class SoftHingeComponent : public NonlinearComponent {
 public:
  explicit SoftHingeComponent(int32 dim) : NonlinearComponent(dim) {}
  explicit SoftHingeComponent(const SoftHingeComponent &other)
      : NonlinearComponent(other) {}
  SoftHingeComponent() {}
  virtual std::string Type() const { return "SoftHingeComponent"; }
  virtual Component *Copy() const { return new SoftHingeComponent(*this); }
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return true; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;

 private:
  SoftHingeComponent &operator=(const SoftHingeComponent &other);
};

class LogSoftmaxComponent : public NonlinearComponent {
 public:
  explicit LogSoftmaxComponent(int32 dim) : NonlinearComponent(dim) {}
  explicit LogSoftmaxComponent(const LogSoftmaxComponent &other)
      : NonlinearComponent(other) {}
  LogSoftmaxComponent() {}
  virtual std::string Type() const { return "LogSoftmaxComponent"; }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return true; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual Component *Copy() const { return new LogSoftmaxComponent(*this); }

 private:
  LogSoftmaxComponent &operator=(const LogSoftmaxComponent &other);
};

// Multiplies by a fixed scale.
class ScaleComponent : public Component {
 public:
  explicit ScaleComponent(int32 dim, BaseFloat scale)
      : dim_(dim), scale_(scale) {}
  explicit ScaleComponent(const ScaleComponent &other)
      : dim_(other.dim_), scale_(other.scale_) {}
  ScaleComponent() : dim_(0), scale_(0.0) {}
  virtual std::string Type() const { return "ScaleComponent"; }
  virtual Component *Copy() const { return new ScaleComponent(*this); }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual int32 InputDim() const { return dim_; }
  virtual int32 OutputDim() const { return dim_; }
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  void Init(int32 dim, BaseFloat scale);
  virtual void InitFromString(std::string args);
  virtual std::string Info() const;

 private:
  int32 dim_;
  BaseFloat scale_;
  ScaleComponent &operator=(const ScaleComponent &other);
};

// Maximum over consecutive groups of input_dim / output_dim columns.
class MaxoutComponent : public Component {
 public:
  // input_dim 0 means groups of 10.
  void Init(int32 input_dim, int32 output_dim);
  explicit MaxoutComponent(int32 input_dim, int32 output_dim) {
    Init(input_dim, output_dim);
  }
  MaxoutComponent() : input_dim_(0), output_dim_(0) {}
  virtual std::string Type() const { return "MaxoutComponent"; }
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return input_dim_; }
  virtual int32 OutputDim() const { return output_dim_; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return true; }
  virtual Component *Copy() const {
    return new MaxoutComponent(input_dim_, output_dim_);
  }
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual std::string Info() const;

 protected:
  int32 input_dim_;
  int32 output_dim_;
};

// The p-norm of consecutive groups of input_dim / output_dim columns.
class PnormComponent : public Component {
 public:
  // input_dim 0 means groups of 10.
  void Init(int32 input_dim, int32 output_dim, BaseFloat p);
  explicit PnormComponent(int32 input_dim, int32 output_dim, BaseFloat p) {
    Init(input_dim, output_dim, p);
  }
  PnormComponent() : input_dim_(0), output_dim_(0), p_(0) {}
  virtual std::string Type() const { return "PnormComponent"; }
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return input_dim_; }
  virtual int32 OutputDim() const { return output_dim_; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return true; }
  virtual Component *Copy() const {
    return new PnormComponent(input_dim_, output_dim_, p_);
  }
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual std::string Info() const;

 protected:
  int32 input_dim_;
  int32 output_dim_;
  BaseFloat p_;
};

// Maximum over pool_size blocks of pool_stride columns: block q of the
// output is the elementwise maximum of input blocks q*pool_size ..
// (q+1)*pool_size-1.
class MaxpoolingComponent : public Component {
 public:
  void Init(int32 input_dim, int32 output_dim, int32 pool_size,
            int32 pool_stride);
  explicit MaxpoolingComponent(int32 input_dim, int32 output_dim,
                               int32 pool_size, int32 pool_stride) {
    Init(input_dim, output_dim, pool_size, pool_stride);
  }
  MaxpoolingComponent()
      : input_dim_(0), output_dim_(0), pool_size_(0), pool_stride_(0) {}
  virtual std::string Type() const { return "MaxpoolingComponent"; }
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return input_dim_; }
  virtual int32 OutputDim() const { return output_dim_; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return true; }
  virtual Component *Copy() const {
    return new MaxpoolingComponent(input_dim_, output_dim_, pool_size_,
                                   pool_stride_);
  }
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual std::string Info() const;

 protected:
  int32 input_dim_;
  int32 output_dim_;
  int32 pool_size_;
  int32 pool_stride_;
};

// A component drawing random numbers, from the toolkit's generator.
class RandomComponent : public Component {
 public:
  // With srand(), makes the draws repeatable.
  void ResetGenerator() { random_generator_.SeedGpu(); }

 protected:
  CuRand<BaseFloat> random_generator_;
};

// Multiplies a proportion dropout_proportion of the elements (drawn anew on
// each call) by dropout_scale and the others by the scale that keeps the
// mean at 1.
class DropoutComponent : public RandomComponent {
 public:
  void Init(int32 dim, BaseFloat dropout_proportion = 0.5,
            BaseFloat dropout_scale = 0.0);
  DropoutComponent(int32 dim, BaseFloat dp = 0.5, BaseFloat sc = 0.0) {
    Init(dim, dp, sc);
  }
  DropoutComponent() : dim_(0), dropout_proportion_(0.5), dropout_scale_(0.0) {}
  virtual int32 InputDim() const { return dim_; }
  virtual int32 OutputDim() const { return dim_; }
  virtual void InitFromString(std::string args);
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual std::string Type() const { return "DropoutComponent"; }
  void SetDropoutScale(BaseFloat scale) { dropout_scale_ = scale; }
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return true; }
  virtual Component *Copy() const;
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  // Through the mask Propagate drew: out_deriv * out_value / in_value.
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual std::string Info() const;

 private:
  int32 dim_;
  BaseFloat dropout_proportion_;
  BaseFloat dropout_scale_;
};

// Adds stddev times noise drawn uniformly from [0, 1) to each element (so
// noise of mean stddev/2 on [0, stddev), not of that standard deviation:
// models trained with it expect this).
class AdditiveNoiseComponent : public RandomComponent {
 public:
  void Init(int32 dim, BaseFloat noise_stddev);
  AdditiveNoiseComponent(int32 dim, BaseFloat stddev) { Init(dim, stddev); }
  AdditiveNoiseComponent() : dim_(0), stddev_(1.0) {}
  virtual int32 InputDim() const { return dim_; }
  virtual int32 OutputDim() const { return dim_; }
  virtual void InitFromString(std::string args);
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual std::string Type() const { return "AdditiveNoiseComponent"; }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  virtual Component *Copy() const {
    return new AdditiveNoiseComponent(dim_, stddev_);
  }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;

 private:
  int32 dim_;
  BaseFloat stddev_;
};

// Sums consecutive groups of columns of the given sizes.
class SumGroupComponent : public Component {
 public:
  virtual int32 InputDim() const { return input_dim_; }
  virtual int32 OutputDim() const { return output_dim_; }
  // sizes: one positive group size per output column.
  void Init(const std::vector<int32> &sizes);
  void GetSizes(std::vector<int32> *sizes) const;
  virtual void InitFromString(std::string args);
  SumGroupComponent() : input_dim_(0), output_dim_(0) {}
  virtual std::string Type() const { return "SumGroupComponent"; }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual Component *Copy() const;
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(SumGroupComponent);
  CuArray<Int32Pair> indexes_;      // input column range of each output
  CuArray<int32> reverse_indexes_;  // output column of each input
  int32 input_dim_;
  int32 output_dim_;
};

// Sends input column i to output column reorder[i].
class PermuteComponent : public Component {
 public:
  // A random permutation from the seedable generator.
  void Init(int32 dim);
  void Init(const std::vector<int32> &reorder);
  explicit PermuteComponent(int32 dim) { Init(dim); }
  explicit PermuteComponent(const std::vector<int32> &reorder) {
    Init(reorder);
  }
  PermuteComponent() {}
  virtual int32 InputDim() const { return reorder_.size(); }
  virtual int32 OutputDim() const { return reorder_.size(); }
  virtual Component *Copy() const;
  virtual void InitFromString(std::string args);
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual std::string Type() const { return "PermuteComponent"; }
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(PermuteComponent);
  std::vector<int32> reorder_;
};

// The DCT (ComputeDctMatrix, keeping dct_keep_dim coefficients) of each
// block of dct_dim columns; with reorder, the blocks are interleaved
// columns instead, on input and output.
class DctComponent : public Component {
 public:
  DctComponent() : dim_(0), reorder_(false) {}
  virtual std::string Type() const { return "DctComponent"; }
  virtual std::string Info() const;
  // dct_dim must divide dim; keep_dct_dim 0 keeps all.
  void Init(int32 dim, int32 dct_dim, bool reorder, int32 keep_dct_dim = 0);
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return dim_; }
  virtual int32 OutputDim() const;
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  virtual Component *Copy() const;
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;

 private:
  // Interleaves (or, with reverse, de-interleaves) the columns of each row.
  void Reorder(CuMatrixBase<BaseFloat> *mat, bool reverse) const;
  int32 dim_;
  bool reorder_;
  CuMatrix<BaseFloat> dct_mat_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DctComponent);
};

// out = in * mat^T.
class FixedLinearComponent : public Component {
 public:
  FixedLinearComponent() {}
  virtual std::string Type() const { return "FixedLinearComponent"; }
  virtual std::string Info() const;
  void Init(const CuMatrixBase<BaseFloat> &matrix) { mat_ = matrix; }
  // "matrix=<file>"
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return mat_.NumCols(); }
  virtual int32 OutputDim() const { return mat_.NumRows(); }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  virtual Component *Copy() const;
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;

 protected:
  friend class AffineComponent;
  CuMatrix<BaseFloat> mat_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(FixedLinearComponent);
};

// out = in * linear^T + bias, from a matrix [linear bias].
class FixedAffineComponent : public Component {
 public:
  FixedAffineComponent() {}
  virtual std::string Type() const { return "FixedAffineComponent"; }
  virtual std::string Info() const;
  // mat: [linear bias], at least 2 columns.
  void Init(const CuMatrixBase<BaseFloat> &matrix);
  // "matrix=<file>"
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return linear_params_.NumCols(); }
  virtual int32 OutputDim() const { return linear_params_.NumRows(); }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  virtual Component *Copy() const;
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  // Not a copy: valid while this lives unchanged.
  const CuMatrix<BaseFloat> &LinearParams() const { return linear_params_; }

 protected:
  friend class AffineComponent;
  CuMatrix<BaseFloat> linear_params_;
  CuVector<BaseFloat> bias_params_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(FixedAffineComponent);
};

// Multiplies each column by its scale.
class FixedScaleComponent : public Component {
 public:
  FixedScaleComponent() {}
  virtual std::string Type() const { return "FixedScaleComponent"; }
  virtual std::string Info() const;
  void Init(const CuVectorBase<BaseFloat> &scales);
  // "scales=<file>"
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return scales_.Dim(); }
  virtual int32 OutputDim() const { return scales_.Dim(); }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  virtual Component *Copy() const;
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;

 protected:
  friend class AffineComponent;
  CuVector<BaseFloat> scales_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(FixedScaleComponent);
};

// Adds a fixed bias to each row.
class FixedBiasComponent : public Component {
 public:
  FixedBiasComponent() {}
  virtual std::string Type() const { return "FixedBiasComponent"; }
  virtual std::string Info() const;
  void Init(const CuVectorBase<BaseFloat> &scales);
  // "bias=<file>"
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return bias_.Dim(); }
  virtual int32 OutputDim() const { return bias_.Dim(); }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return false; }
  virtual bool BackpropNeedsOutput() const { return false; }
  virtual Component *Copy() const;
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;

 protected:
  CuVector<BaseFloat> bias_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(FixedBiasComponent);
};

// An affine layer whose update preconditions the input and the output
// derivative by the scatter of the other frames of the minibatch.
class AffineComponentPreconditioned : public AffineComponent {
 public:
  virtual std::string Type() const { return "AffineComponentPreconditioned"; }
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  void Init(BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            BaseFloat param_stddev, BaseFloat bias_stddev, BaseFloat alpha,
            BaseFloat max_change);
  void Init(BaseFloat learning_rate, BaseFloat alpha, BaseFloat max_change,
            std::string matrix_filename);
  virtual void InitFromString(std::string args);
  virtual std::string Info() const;
  virtual Component *Copy() const;
  AffineComponentPreconditioned() : alpha_(1.0), max_change_(0.0) {}
  void SetMaxChange(BaseFloat max_change) { max_change_ = max_change; }

 protected:
  KALDI_DISALLOW_COPY_AND_ASSIGN(AffineComponentPreconditioned);
  BaseFloat alpha_;
  BaseFloat max_change_;  // > 0: the largest step (L2 norm) per minibatch
  // A factor <= 1 keeping the step within max_change_.
  BaseFloat GetScalingFactor(const CuMatrix<BaseFloat> &in_value_precon,
                             const CuMatrix<BaseFloat> &out_deriv_precon);
  virtual void Update(const CuMatrixBase<BaseFloat> &in_value,
                      const CuMatrixBase<BaseFloat> &out_deriv);
};

// num_blocks affine maps side by side: input block b (of InputDim() /
// num_blocks columns) gives output block b, plus a bias.
class BlockAffineComponent : public UpdatableComponent {
 public:
  virtual int32 InputDim() const {
    return linear_params_.NumCols() * num_blocks_;
  }
  virtual int32 OutputDim() const { return linear_params_.NumRows(); }
  // The linear parameters and the biases.
  virtual int32 GetParameterDim() const;
  virtual void Vectorize(VectorBase<BaseFloat> *params) const;
  virtual void UnVectorize(const VectorBase<BaseFloat> &params);
  // num_blocks must divide both dimensions.
  void Init(BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            BaseFloat param_stddev, BaseFloat bias_stddev, int32 num_blocks);
  virtual void InitFromString(std::string args);
  BlockAffineComponent() : num_blocks_(1) {}
  virtual std::string Type() const { return "BlockAffineComponent"; }
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return false; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual void SetZero(bool treat_as_gradient);
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual BaseFloat DotProduct(const UpdatableComponent &other) const;
  virtual Component *Copy() const;
  virtual void PerturbParams(BaseFloat stddev);
  virtual void Scale(BaseFloat scale);
  virtual void Add(BaseFloat alpha, const UpdatableComponent &other);

 protected:
  virtual void Update(const CuMatrixBase<BaseFloat> &in_value,
                      const CuMatrixBase<BaseFloat> &out_deriv) {
    UpdateSimple(in_value, out_deriv);
  }
  void UpdateSimple(const CuMatrixBase<BaseFloat> &in_value,
                    const CuMatrixBase<BaseFloat> &out_deriv);
  // An error unless the parameters have the block shape.
  void CheckBlocks() const;
  // other as a BlockAffineComponent of the same shape.
  const BlockAffineComponent &Partner(const UpdatableComponent &other,
                                      const char *what) const;
  // Reads the blocks, linear and bias parameters, checking their shapes.
  void ReadParams(std::istream &is, bool binary);

  CuMatrix<BaseFloat> linear_params_;  // block b is rows b*out_block..
  CuVector<BaseFloat> bias_params_;
  int32 num_blocks_;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(BlockAffineComponent);
};

// BlockAffineComponent with each block's update preconditioned as
// AffineComponentPreconditioned's.
class BlockAffineComponentPreconditioned : public BlockAffineComponent {
 public:
  void Init(BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            BaseFloat param_stddev, BaseFloat bias_stddev, int32 num_blocks,
            BaseFloat alpha);
  virtual void InitFromString(std::string args);
  BlockAffineComponentPreconditioned() : is_gradient_(false), alpha_(4.0) {}
  virtual std::string Type() const {
    return "BlockAffineComponentPreconditioned";
  }
  virtual void SetZero(bool treat_as_gradient);
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;
  virtual Component *Copy() const;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(BlockAffineComponentPreconditioned);
  virtual void Update(const CuMatrixBase<BaseFloat> &in_value,
                      const CuMatrixBase<BaseFloat> &out_deriv);
  bool is_gradient_;
  BaseFloat alpha_;
};

// Each output frame is the elementwise maximum of the input frames at the
// context offsets.
class SpliceMaxComponent : public Component {
 public:
  SpliceMaxComponent() : dim_(0) {}
  // context: sorted, without repeats, containing offsets <= 0 and >= 0.
  void Init(int32 dim, std::vector<int32> context);
  virtual std::string Type() const { return "SpliceMaxComponent"; }
  virtual std::string Info() const;
  virtual void InitFromString(std::string args);
  virtual int32 InputDim() const { return dim_; }
  virtual int32 OutputDim() const { return dim_; }
  virtual std::vector<int32> Context() const { return context_; }
  using Component::Propagate;
  virtual void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                         const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const;
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  virtual bool BackpropNeedsInput() const { return true; }
  virtual bool BackpropNeedsOutput() const { return false; }
  virtual Component *Copy() const;
  virtual void Read(std::istream &is, bool binary);
  virtual void Write(std::ostream &os, bool binary) const;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(SpliceMaxComponent);
  int32 dim_;
  std::vector<int32> context_;
};

// Convolution along frequency of spliced input frames: the input holds
// InputDim() / patch_stride frames of patch_stride columns (or, with
// appended_conv, the transposed arrangement); each filter (a row of
// filter_params, patch_dim columns of every frame) is applied at patches
// patch_step apart, giving num_patches blocks of one column per filter.
class Convolutional1dComponent : public UpdatableComponent {
 public:
  Convolutional1dComponent();
  explicit Convolutional1dComponent(const Convolutional1dComponent &other);
  // Takes copies; one filter per element of bias_params, which must not be
  // empty. The patch geometry is left unset (0).
  Convolutional1dComponent(const CuMatrixBase<BaseFloat> &filter_params,
                           const CuVectorBase<BaseFloat> &bias_params,
                           BaseFloat learning_rate);
  int32 InputDim() const;
  int32 OutputDim() const;
  void Init(BaseFloat learning_rate, int32 input_dim, int32 output_dim,
            int32 patch_dim, int32 patch_step, int32 patch_stride,
            BaseFloat param_stddev, BaseFloat bias_stddev, bool appended_conv);
  void Init(BaseFloat learning_rate, int32 patch_dim, int32 patch_step,
            int32 patch_stride, std::string matrix_filename,
            bool appended_conv);
  void Resize(int32 input_dim, int32 output_dim);
  std::string Info() const;
  void InitFromString(std::string args);
  std::string Type() const { return "Convolutional1dComponent"; }
  bool BackpropNeedsInput() const { return true; }
  bool BackpropNeedsOutput() const { return false; }
  using Component::Propagate;
  void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                 const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const;
  void Scale(BaseFloat scale);
  virtual void Add(BaseFloat alpha, const UpdatableComponent &other);
  virtual void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                        const CuMatrixBase<BaseFloat> &in_value,
                        const CuMatrixBase<BaseFloat> &out_value,
                        const CuMatrixBase<BaseFloat> &out_deriv,
                        Component *to_update,
                        CuMatrix<BaseFloat> *in_deriv) const;
  void SetZero(bool treat_as_gradient);
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;
  virtual BaseFloat DotProduct(const UpdatableComponent &other) const;
  Component *Copy() const;
  void PerturbParams(BaseFloat stddev);
  void SetParams(const VectorBase<BaseFloat> &bias,
                 const MatrixBase<BaseFloat> &filter);
  const CuVector<BaseFloat> &BiasParams() { return bias_params_; }
  const CuMatrix<BaseFloat> &LinearParams() { return filter_params_; }
  // The filters row by row, then the biases.
  int32 GetParameterDim() const;
  virtual void Vectorize(VectorBase<BaseFloat> *params) const;
  virtual void UnVectorize(const VectorBase<BaseFloat> &params);
  void Update(const CuMatrixBase<BaseFloat> &in_value,
              const CuMatrixBase<BaseFloat> &out_deriv);

 private:
  // An error unless the geometry and the filters fit each other.
  void CheckGeometry() const;
  int32 NumPatches() const;
  // For each column of the patch matrix, the input column it copies.
  void GetColumnMap(std::vector<int32> *column_map) const;
  static void ReverseIndexes(
      const std::vector<int32> &forward_indexes, int32 input_dim,
      std::vector<std::vector<int32> > *backward_indexes);
  static void RearrangeIndexes(const std::vector<std::vector<int32> > &in,
                               std::vector<std::vector<int32> > *out);
  const Convolutional1dComponent &operator=(
      const Convolutional1dComponent &other);

  int32 patch_dim_;
  int32 patch_step_;
  int32 patch_stride_;
  CuMatrix<BaseFloat> filter_params_;
  CuVector<BaseFloat> bias_params_;
  bool appended_conv_;
  bool is_gradient_;
};

// Initialiser-line options: when *string holds a field name=value, sets
// *param to the value, removes the field and returns true; false and nothing
// changed otherwise. A value that does not parse is an error ("Bad option
// ..."). Lists are colon-separated integers; booleans start with t or f.
bool ParseFromString(const std::string &name, std::string *string,
                     int32 *param);
bool ParseFromString(const std::string &name, std::string *string,
                     BaseFloat *param);
bool ParseFromString(const std::string &name, std::string *string,
                     std::vector<int32> *param);
bool ParseFromString(const std::string &name, std::string *string, bool *param);
bool ParseFromString(const std::string &name, std::string *string,
                     std::string *param);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_COMPONENT_H_
