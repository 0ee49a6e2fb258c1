// The nnet3 component interface: a component maps a matrix of input rows
// to a matrix of output rows (one row per Index); the factory makes an
// empty component of a type named as in model files.
#ifndef KALDI_NNET3_NNET_COMPONENT_ITF_H_
#define KALDI_NNET3_NNET_COMPONENT_ITF_H_

#include <iostream>
#include <string>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet3 {

class Component {
 public:
  virtual ~Component() {}

  // The type name, as in model files ("SigmoidComponent").
  virtual std::string Type() const = 0;

  // One line of diagnostics, starting with the type.
  virtual std::string Info() const;

  virtual int32 InputDim() const = 0;
  virtual int32 OutputDim() const = 0;

  // Computes the output rows from the input rows (the same number of each;
  // in.NumCols() == InputDim(), out->NumCols() == OutputDim()).
  virtual void Propagate(const CuMatrixBase<BaseFloat> &in,
                         CuMatrixBase<BaseFloat> *out) const = 0;

  // Reads the component after its opening token (which the reader may
  // also find still in the stream). Raises KaldiFatalError for a malformed
  // or inconsistent component and then leaves this one unchanged.
  virtual void Read(std::istream &is, bool binary) = 0;
  virtual void Write(std::ostream &os, bool binary) const = 0;

  virtual Component *Copy() const = 0;

  // The number of trainable parameters.
  virtual int32 NumParameters() const { return 0; }

  // The time offsets, relative to an output frame, of the first and last
  // input frames that the frame's output reads: Propagate takes *last -
  // *first more rows (consecutive frames) than it gives. 0 and 0 for a
  // component that maps each frame on its own.
  virtual void InputTimeRange(int32 *first, int32 *last) const {
    *first = 0;
    *last = 0;
  }

  // A new, empty component of the named type; NULL for an unknown name.
  static Component *NewComponentOfType(const std::string &type);

  // Reads "<Type>" and then the component of that type.
  static Component *ReadNew(std::istream &is, bool binary);
};

// A component with parameters and the settings of their training.
class UpdatableComponent : public Component {
 public:
  UpdatableComponent()
      : learning_rate_(0.001),
        learning_rate_factor_(1.0),
        l2_regularize_(0.0),
        is_gradient_(false),
        max_change_(0.0) {}

  std::string Info() const override;

  BaseFloat LearningRate() const {
    return learning_rate_ * learning_rate_factor_;
  }
  BaseFloat MaxChange() const { return max_change_; }

 protected:
  // Reads the opening token (if still there) and the training settings up
  // to the learning rate; returns the token that followed when there was
  // no learning rate (empty otherwise).
  std::string ReadUpdatableCommon(std::istream &is, bool binary);
  void WriteUpdatableCommon(std::ostream &os, bool binary) const;

  BaseFloat learning_rate_;
  BaseFloat learning_rate_factor_;
  BaseFloat l2_regularize_;
  bool is_gradient_;
  BaseFloat max_change_;
};

// A per-element nonlinearity of dimension dim (applied in blocks of
// block_dim), with the statistics that training gathers of its values and
// derivatives.
class NonlinearComponent : public Component {
 public:
  NonlinearComponent();

  int32 InputDim() const override { return dim_; }
  int32 OutputDim() const override { return dim_; }
  std::string Info() const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;

 protected:
  static constexpr BaseFloat kUnsetThreshold = -1000.0;

  int32 dim_;
  int32 block_dim_;
  Vector<double> value_sum_;
  Vector<double> deriv_sum_;
  double count_;
  Vector<double> oderiv_sumsq_;
  double oderiv_count_;
  double num_dims_self_repaired_;
  double num_dims_processed_;
  BaseFloat self_repair_lower_threshold_;
  BaseFloat self_repair_upper_threshold_;
  BaseFloat self_repair_scale_;
};

// Diagnostics text of a vector: its elements when fewer than ten, else
// percentiles, mean and standard deviation.
std::string SummarizeVector(const VectorBase<BaseFloat> &vec);

// Reads `first` if it is the next token, then expects `second`.
void ExpectOneOrTwoTokens(std::istream &is, bool binary,
                          const std::string &first, const std::string &second);

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_COMPONENT_ITF_H_
