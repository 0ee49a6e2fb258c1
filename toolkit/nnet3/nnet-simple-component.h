// The per-element nonlinearities and the affine and linear components.
#ifndef KALDI_NNET3_NNET_SIMPLE_COMPONENT_H_
#define KALDI_NNET3_NNET_SIMPLE_COMPONENT_H_

#include <string>

#include "nnet3/nnet-component-itf.h"

namespace kaldi {
namespace nnet3 {

// Generates a whole class except for the body of Propagate(), so each name used below needs its
// own definition in the source file. Type() is the class name turned into a string, which means
// that renaming a class also changes the type name it reports.
#define ZEMBA_NNET3_NONLINEAR(Name)                              \
  class Name : public NonlinearComponent {                       \
   public:                                                       \
    std::string Type() const override { return #Name; }          \
    void Propagate(const CuMatrixBase<BaseFloat> &in,            \
                   CuMatrixBase<BaseFloat> *out) const override; \
    Component *Copy() const override { return new Name(*this); } \
  };

// 1 / (1 + exp(-x)).
ZEMBA_NNET3_NONLINEAR(SigmoidComponent)
// tanh(x).
ZEMBA_NNET3_NONLINEAR(TanhComponent)
// max(x, 0).
ZEMBA_NNET3_NONLINEAR(RectifiedLinearComponent)
// exp(x_i) / sum_j exp(x_j) per row.
ZEMBA_NNET3_NONLINEAR(SoftmaxComponent)
// x_i - log(sum_j exp(x_j)) per row.
ZEMBA_NNET3_NONLINEAR(LogSoftmaxComponent)

#undef ZEMBA_NNET3_NONLINEAR

// y = W x + b.
class AffineComponent : public UpdatableComponent {
 public:
  // 0.0 stands for no constraint. Info() and Write() leave it out in that case, and Read() relies
  // on this default when the token is absent.
  AffineComponent() : orthonormal_constraint_(0.0) {}
  std::string Type() const override { return "AffineComponent"; }
  std::string Info() const override;
  // Both dimensions follow from the shape of the weights, outputs by inputs, so they are 0 until
  // parameters are present.
  int32 InputDim() const override { return linear_params_.NumCols(); }
  int32 OutputDim() const override { return linear_params_.NumRows(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  // The caller owns the returned object. A derived class has to override this, or its copy would
  // be a plain AffineComponent without the added fields.
  Component *Copy() const override { return new AffineComponent(*this); }
  // The + 1 counts the bias of each output: 40 inputs and 100 outputs give 41 * 100 = 4100.
  int32 NumParameters() const override {
    return (InputDim() + 1) * OutputDim();
  }

  // Gives direct write access without any check. Whoever resizes the weights must keep one bias
  // value per row, as ReadParams() demands of a file.
  CuMatrix<BaseFloat> &LinearParams() { return linear_params_; }
  const CuMatrix<BaseFloat> &LinearParams() const { return linear_params_; }
  CuVector<BaseFloat> &BiasParams() { return bias_params_; }
  const CuVector<BaseFloat> &BiasParams() const { return bias_params_; }

 protected:
  // Reads <LinearParams> and <BiasParams> and checks their sizes.
  void ReadParams(std::istream &is, bool binary, CuMatrix<BaseFloat> *linear,
                  CuVector<BaseFloat> *bias);
  // Writes the two parameter tokens in the order ReadParams() expects; the derived class uses it
  // too.
  void WriteParams(std::ostream &os, bool binary) const;

  CuMatrix<BaseFloat> linear_params_;
  CuVector<BaseFloat> bias_params_;
  // Carried through Read(), Write() and Info(); it has no effect on Propagate().
  BaseFloat orthonormal_constraint_;
};

// The settings of the online natural-gradient preconditioner (training
// only; kept so that models read and write the same).
struct NaturalGradientSettings {
  // Defaults for a component built in code. The Read() methods that use this struct replace all
  // five values, since their tokens are mandatory.
  int32 rank_in = 40, rank_out = 40, update_period = 1;
  BaseFloat num_samples_history = 2000.0, alpha = 4.0;
};

// Computes the same output as its base class, whose Propagate() it inherits; what it adds is the
// preconditioner settings and a file layout of its own.
class NaturalGradientAffineComponent : public AffineComponent {
 public:
  std::string Type() const override { return "NaturalGradientAffineComponent"; }
  std::string Info() const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new NaturalGradientAffineComponent(*this);
  }

 private:
  NaturalGradientSettings ng_;
};

// y = W x, without bias.
class LinearComponent : public UpdatableComponent {
 public:
  // Natural gradient is on by default, but a component that has been read takes the flag from the
  // file, where it is required.
  LinearComponent()
      : orthonormal_constraint_(0.0), use_natural_gradient_(true) {}
  std::string Type() const override { return "LinearComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return params_.NumCols(); }
  int32 OutputDim() const override { return params_.NumRows(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new LinearComponent(*this); }
  // Weights only: 40 inputs and 100 outputs give 4000, with no bias to count.
  int32 NumParameters() const override { return InputDim() * OutputDim(); }

  // Changing the shape through this reference changes the component's dimensions as well.
  CuMatrix<BaseFloat> &Params() { return params_; }

 private:
  CuMatrix<BaseFloat> params_;
  BaseFloat orthonormal_constraint_;
  // Stored and reported only; Propagate() gives the same result for either value.
  bool use_natural_gradient_;
  NaturalGradientSettings ng_;
};

// y = W x + b with parameters that training leaves as they are.
class FixedAffineComponent : public Component {
 public:
  std::string Type() const override { return "FixedAffineComponent"; }
  std::string Info() const override;
  // As in AffineComponent, the weights are outputs by inputs and define both dimensions.
  int32 InputDim() const override { return linear_params_.NumCols(); }
  int32 OutputDim() const override { return linear_params_.NumRows(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new FixedAffineComponent(*this); }

  // The parameters are fixed for training only; code holding the component can still change them
  // here, and must keep the bias as long as the weights have rows.
  CuMatrix<BaseFloat> &LinearParams() { return linear_params_; }
  CuVector<BaseFloat> &BiasParams() { return bias_params_; }

 private:
  CuMatrix<BaseFloat> linear_params_;
  CuVector<BaseFloat> bias_params_;
};

// y = x (the derivative may be scaled in training).
class NoOpComponent : public Component {
 public:
  // The dimension has to be stored because there are no parameters to derive it from. It stays 0
  // until Read() sets it.
  NoOpComponent() : dim_(0), backprop_scale_(1.0) {}
  std::string Type() const override { return "NoOpComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new NoOpComponent(*this); }

 private:
  int32 dim_;
  // Has no influence on Propagate(), which copies its input unchanged; 1.0 means no scaling.
  BaseFloat backprop_scale_;
};

// y = x * scales, per column.
class FixedScaleComponent : public Component {
 public:
  std::string Type() const override { return "FixedScaleComponent"; }
  std::string Info() const override;
  // Scaling keeps the number of columns, so one vector length serves as both dimensions.
  int32 InputDim() const override { return scales_.Dim(); }
  int32 OutputDim() const override { return scales_.Dim(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new FixedScaleComponent(*this); }
  const CuVector<BaseFloat> &Scales() const { return scales_; }

 private:
  CuVector<BaseFloat> scales_;
};

// y = x + bias.
class FixedBiasComponent : public Component {
 public:
  std::string Type() const override { return "FixedBiasComponent"; }
  std::string Info() const override;
  // Input and output are equally wide, with one bias value per column.
  int32 InputDim() const override { return bias_.Dim(); }
  int32 OutputDim() const override { return bias_.Dim(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new FixedBiasComponent(*this); }

 private:
  CuVector<BaseFloat> bias_;
};

// Diagnostics of a parameter matrix or vector, as Info() of the updatable
// components prints them (", name-rms=..." and the norms).
void PrintParameterStats(std::ostringstream &os, const std::string &name,
                         const CuVectorBase<BaseFloat> &params,
                         bool include_mean);
// For weights stored as outputs by inputs, a row norm belongs to one output and a column norm to
// one input. The two norm flags are independent of each other and of the choice between mean and
// rms. The matrix must not be empty, as the sums are divided by its number of elements.
void PrintParameterStats(std::ostringstream &os, const std::string &name,
                         const CuMatrixBase<BaseFloat> &params,
                         bool include_mean, bool include_row_norms,
                         bool include_column_norms);

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_SIMPLE_COMPONENT_H_
