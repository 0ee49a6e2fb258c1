// The nnet1 component interface: a layer that maps input rows to output rows
// and derivatives back, with the marker table and the factory that reads and
// initialises every component class.
#ifndef KALDI_NNET_NNET_COMPONENT_H_
#define KALDI_NNET_NNET_COMPONENT_H_

#include <iostream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "matrix/matrix-lib.h"
#include "nnet/nnet-trnopts.h"

namespace kaldi {
namespace nnet1 {

class Component {
 public:
  // Component kinds; the high byte groups them (updatable, activation,
  // transform, other).
  typedef enum {
    kUnknown = 0x0,

    kUpdatableComponent = 0x0100,
    kAffineTransform,
    kLinearTransform,
    kConvolutionalComponent,
    kLstmProjected,
    kBlstmProjected,
    kRecurrentComponent,

    kActivationFunction = 0x0200,
    kSoftmax,
    kHiddenSoftmax,
    kBlockSoftmax,
    kSigmoid,
    kTanh,
    kParametricRelu,
    kDropout,
    kLengthNormComponent,

    kTranform = 0x0400,
    kRbm,
    kSplice,
    kCopy,
    kTranspose,
    kBlockLinearity,
    kAddShift,
    kRescale,

    kKlHmm = 0x0800,
    kSentenceAveragingComponent,
    kSimpleSentenceAveragingComponent,
    kAveragePoolingComponent,
    kMaxPoolingComponent,
    kFramePoolingComponent,
    kParallelComponent,
    kMultiBasisComponent
  } ComponentType;

  // One row of the marker table.
  struct key_value {
    const Component::ComponentType key;
    const char *value;
  };

  // Every type with its marker; old markers follow the current one of
  // their type, so that TypeToMarker finds the current one first.
  static const struct key_value kMarkerMap[];

  // The marker of a type ("<AffineTransform>"); a type outside the table
  // raises "Unknown type : N".
  static const char *TypeToMarker(ComponentType t);

  // The type of a marker, compared without regard to case.
  static ComponentType MarkerToType(const std::string &s);

  Component(int32 input_dim, int32 output_dim)
      : input_dim_(input_dim), output_dim_(output_dim) {}

  virtual ~Component() {}

  // A new copy of the same dynamic class.
  virtual Component *Copy() const = 0;

  virtual ComponentType GetType() const = 0;

  virtual bool IsUpdatable() const { return false; }

  virtual bool IsMultistream() const { return false; }

  int32 InputDim() const { return input_dim_; }

  int32 OutputDim() const { return output_dim_; }

  // Checks the input width, resizes *out to rows x OutputDim() (zeroed) and
  // runs PropagateFnc.
  void Propagate(const CuMatrixBase<BaseFloat> &in, CuMatrix<BaseFloat> *out);

  // Checks the shapes, resizes *in_diff to the shape of in (zeroed) and runs
  // BackpropagateFnc.
  void Backpropagate(const CuMatrixBase<BaseFloat> &in,
                     const CuMatrixBase<BaseFloat> &out,
                     const CuMatrixBase<BaseFloat> &out_diff,
                     CuMatrix<BaseFloat> *in_diff);

  // A new component from one prototype line:
  // "<Marker> <InputDim> N <OutputDim> M [options]".
  static Component *Init(const std::string &conf_line);

  // The next component of a stream (marker, output and input dimension,
  // data, optional "<!EndOfComponent>"); NULL at the end of the stream or at
  // "</Nnet>". A leading "<Nnet>" is skipped.
  static Component *Read(std::istream &is, bool binary);

  // Marker, dimensions, data and "<!EndOfComponent>".
  void Write(std::ostream &os, bool binary) const;

  // Text about the parameters and about the last gradient.
  virtual std::string Info() const { return ""; }
  virtual std::string InfoGradient() const { return ""; }

  // The computation proper: out and in_diff have their final shapes.
  virtual void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                            CuMatrixBase<BaseFloat> *out) = 0;
  virtual void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                                const CuMatrixBase<BaseFloat> &out,
                                const CuMatrixBase<BaseFloat> &out_diff,
                                CuMatrixBase<BaseFloat> *in_diff) = 0;

  // Configuration from the options of a prototype line.
  virtual void InitData(std::istream &is) {}
  // The class-specific part of the serialisation.
  virtual void ReadData(std::istream &is, bool binary) {}
  virtual void WriteData(std::ostream &os, bool binary) const {}

  // The deepest nesting of networks inside components that Read and Init
  // accept.
  static constexpr int32 kMaxNestingDepth = 16;

 protected:
  int32 input_dim_;
  int32 output_dim_;

 private:
  static Component *NewComponentOfType(ComponentType t, int32 input_dim,
                                       int32 output_dim);
};

// A component with trainable parameters and the training options that its
// Update uses.
class UpdatableComponent : public Component {
 public:
  UpdatableComponent(int32 input_dim, int32 output_dim)
      : Component(input_dim, output_dim),
        learn_rate_coef_(1.0),
        bias_learn_rate_coef_(1.0) {}

  virtual ~UpdatableComponent() {}

  bool IsUpdatable() const { return true; }

  virtual int32 NumParams() const = 0;

  // The last gradient, the parameters (a supervector of NumParams()
  // elements, in the class's order).
  virtual void GetGradient(VectorBase<BaseFloat> *gradient) const = 0;
  virtual void GetParams(VectorBase<BaseFloat> *params) const = 0;
  virtual void SetParams(const VectorBase<BaseFloat> &params) = 0;

  // Computes the gradient from the forward input and the output derivative
  // and takes one step.
  virtual void Update(const CuMatrixBase<BaseFloat> &input,
                      const CuMatrixBase<BaseFloat> &diff) = 0;

  virtual void SetTrainOptions(const NnetTrainOptions &opts) { opts_ = opts; }

  const NnetTrainOptions &GetTrainOptions() const { return opts_; }

  virtual void SetLearnRateCoef(BaseFloat val) { learn_rate_coef_ = val; }

  virtual void SetBiasLearnRateCoef(BaseFloat val) {
    bias_learn_rate_coef_ = val;
  }

  virtual void InitData(std::istream &is) = 0;

 protected:
  NnetTrainOptions opts_;
  BaseFloat learn_rate_coef_;
  BaseFloat bias_learn_rate_coef_;
};

// An updatable component that processes several sequences side by side
// (rows interleaved stream by stream).
class MultistreamComponent : public UpdatableComponent {
 public:
  MultistreamComponent(int32 input_dim, int32 output_dim)
      : UpdatableComponent(input_dim, output_dim) {}

  bool IsMultistream() const { return true; }

  virtual void SetSeqLengths(const std::vector<int32> &sequence_lengths) {
    sequence_lengths_ = sequence_lengths;
  }

  int32 NumStreams() const {
    return std::max<int32>(1, sequence_lengths_.size());
  }

  // Clears the recurrent state of the streams flagged 1.
  virtual void ResetStreams(const std::vector<int32> &stream_reset_flag) {}

 protected:
  std::vector<int32> sequence_lengths_;
};

inline void Component::Propagate(const CuMatrixBase<BaseFloat> &in,
                                 CuMatrix<BaseFloat> *out) {
  if (input_dim_ != in.NumCols()) {
    KALDI_ERR << "Non-matching dims on the input of " << TypeToMarker(GetType())
              << " component. The input-dim is " << input_dim_
              << ", the data had " << in.NumCols() << " dims.";
  }
  KALDI_ASSERT(out != NULL);
  out->Resize(in.NumRows(), output_dim_, kSetZero);
  PropagateFnc(in, out);
}

inline void Component::Backpropagate(const CuMatrixBase<BaseFloat> &in,
                                     const CuMatrixBase<BaseFloat> &out,
                                     const CuMatrixBase<BaseFloat> &out_diff,
                                     CuMatrix<BaseFloat> *in_diff) {
  if (OutputDim() != out_diff.NumCols()) {
    KALDI_ERR << "Non-matching dims! Component output dim " << OutputDim()
              << ", the dim of output derivatives " << out_diff.NumCols();
  }
  int32 num_frames = out_diff.NumRows();
  KALDI_ASSERT(num_frames == in.NumRows());
  KALDI_ASSERT(num_frames == out.NumRows());
  KALDI_ASSERT(InputDim() == in.NumCols());
  KALDI_ASSERT(OutputDim() == out.NumCols());
  KALDI_ASSERT(in_diff != NULL);
  in_diff->Resize(num_frames, InputDim(), kSetZero);
  BackpropagateFnc(in, out, out_diff, in_diff);
}

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_COMPONENT_H_
