// Components that each stand for several simpler ones: the older 2-D
// convolution and 3-D max pooling over frames vectorised as (x, y, z)
// tensors, and the nonlinear parts of LSTM and GRU layers (the gates'
// affine maps live in the components before them).
#ifndef KALDI_NNET3_NNET_COMBINED_COMPONENT_H_
#define KALDI_NNET3_NNET_COMBINED_COMPONENT_H_

#include <string>

#include "nnet3/nnet-simple-component.h"

namespace kaldi {
namespace nnet3 {

// A 2-D convolution of each row, seen as a tensor of input_x_dim x
// input_y_dim x input_z_dim, by filters of filt_x_dim x filt_y_dim x
// input_z_dim stepped by filt_x_step, filt_y_step. The input is vectorised
// with z fastest (kZyx) or with y fastest inside each x (kYzx); the output
// is (x step, y step, filter) with the filter fastest.
class ConvolutionComponent : public UpdatableComponent {
 public:
  enum TensorVectorizationType { kYzx = 0, kZyx = 1 };

  ConvolutionComponent();
  std::string Type() const override { return "ConvolutionComponent"; }
  std::string Info() const override;
  int32 InputDim() const override;
  // 0 until the component has been read.
  int32 OutputDim() const override;
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new ConvolutionComponent(*this); }
  int32 NumParameters() const override {
    return (filter_params_.NumCols() + 1) * filter_params_.NumRows();
  }

  CuMatrix<BaseFloat> &LinearParams() { return filter_params_; }
  CuVector<BaseFloat> &BiasParams() { return bias_params_; }

 private:
  int32 NumXSteps() const;
  int32 NumYSteps() const;

  int32 input_x_dim_, input_y_dim_, input_z_dim_;
  int32 filt_x_dim_, filt_y_dim_;
  int32 filt_x_step_, filt_y_step_;
  TensorVectorizationType input_vectorization_;
  CuMatrix<BaseFloat>
      filter_params_;  // one filter per row, (x, y, z) z fastest
  CuVector<BaseFloat> bias_params_;
};

// The maximum over 3-D pools of pool_x_size x pool_y_size x pool_z_size
// stepped by pool_x_step, pool_y_step, pool_z_step, each row being a tensor
// of input_x_dim x input_y_dim x input_z_dim with z fastest; the output is
// (x pool, y pool, z pool) with the z pool fastest.
class MaxpoolingComponent : public Component {
 public:
  MaxpoolingComponent()
      : input_x_dim_(0),
        input_y_dim_(0),
        input_z_dim_(0),
        pool_x_size_(0),
        pool_y_size_(0),
        pool_z_size_(0),
        pool_x_step_(0),
        pool_y_step_(0),
        pool_z_step_(0) {}
  std::string Type() const override { return "MaxpoolingComponent"; }
  std::string Info() const override;
  int32 InputDim() const override {
    return input_x_dim_ * input_y_dim_ * input_z_dim_;
  }
  // 0 until the component has been read.
  int32 OutputDim() const override;
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override { return new MaxpoolingComponent(*this); }

 private:
  int32 input_x_dim_, input_y_dim_, input_z_dim_;
  int32 pool_x_size_, pool_y_size_, pool_z_size_;
  int32 pool_x_step_, pool_y_step_, pool_z_step_;
};

// The nonlinear part of an LSTM layer of cell dimension C. Input (5C, or 5C
// + 3 with per-frame dropout scales of i_t, f_t and o_t): i_part, f_part,
// c_part, o_part, c_{t-1}; output (2C): c_t, m_t, with the diagonal
// ("peephole") weights w_ic, w_fc, w_oc as the rows of Params():
//   i_t = sigmoid(i_part + w_ic c_{t-1})   f_t = sigmoid(f_part + w_fc c_{t-1})
//   c_t = f_t c_{t-1} + i_t tanh(c_part)   o_t = sigmoid(o_part + w_oc c_t)
//   m_t = o_t tanh(c_t)
class LstmNonlinearityComponent : public UpdatableComponent {
 public:
  LstmNonlinearityComponent() : use_dropout_(false), count_(0.0) {}
  std::string Type() const override { return "LstmNonlinearityComponent"; }
  std::string Info() const override;
  int32 InputDim() const override {
    return 5 * CellDim() + (use_dropout_ ? 3 : 0);
  }
  int32 OutputDim() const override { return 2 * CellDim(); }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new LstmNonlinearityComponent(*this);
  }
  int32 NumParameters() const override {
    return params_.NumRows() * params_.NumCols();
  }

  int32 CellDim() const { return params_.NumCols(); }
  CuMatrix<BaseFloat> &Params() { return params_; }

 private:
  CuMatrix<BaseFloat> params_;  // 3 x C: w_ic, w_fc, w_oc
  bool use_dropout_;
  // Statistics of the five nonlinearities (i_t, f_t, tanh(c_part), o_t,
  // tanh(c_t)), as sums over count_ frames: 5 x C each.
  CuMatrix<double> value_sum_, deriv_sum_;
  // The lower thresholds of self-repair, then its scales (10).
  CuVector<BaseFloat> self_repair_config_;
  // Frames x dimensions subject to self-repair, per nonlinearity (5).
  CuVector<double> self_repair_total_;
  double count_;
};

// What both GRU nonlinearities keep of their tanh, stored after their
// weights from <ValueAvg> to <Alpha>: its value and derivative statistics
// as sums over count frames (stored as averages), the frames x dimensions
// self-repaired, the self-repair settings and the natural-gradient alpha
// (training only).
struct GruTanhStatistics {
  CuVector<double> value_sum, deriv_sum;  // C each
  double self_repair_total = 0.0;
  double count = 0.0;
  BaseFloat self_repair_threshold = 0.2, self_repair_scale = 1.0e-05;
  BaseFloat alpha = 4.0;

  // Reads <ValueAvg> to <Alpha>, the averages back into sums.
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;
  // The Info() part from ", self-repair-threshold=" to ", alpha=".
  void PrintInfo(std::ostream &os, int32 cell_dim) const;
  // Whether the statistics have dimension cell_dim and the settings are not
  // negative.
  bool Fits(int32 cell_dim) const;
  // ", statistics of dimensions V and D, self-repair T, S, alpha A", for
  // the readers' errors.
  std::string Describe() const;
};

// The nonlinear part of a GRU layer, of cell dimension C and recurrent
// dimension R (R == C for the plain GRU): input (z_t, r_t, hpart_t,
// c_{t-1}, s_{t-1}) of dimensions (C, R, C, C, R), or (z_t, r_t, hpart_t,
// y_{t-1}) of (C, C, C, C) when R == C; output (h_t, c_t) of (C, C):
//   h_t = tanh(hpart_t + W^h (s_{t-1} * r_t))
//   c_t = (1 - z_t) * h_t + z_t * c_{t-1}
// with W^h of C x R and the products elementwise but W^h's.
class GruNonlinearityComponent : public UpdatableComponent {
 public:
  GruNonlinearityComponent() : cell_dim_(0), recurrent_dim_(0) {}
  std::string Type() const override { return "GruNonlinearityComponent"; }
  std::string Info() const override;
  int32 InputDim() const override {
    return recurrent_dim_ == cell_dim_ ? 4 * cell_dim_
                                       : 3 * cell_dim_ + 2 * recurrent_dim_;
  }
  int32 OutputDim() const override { return 2 * cell_dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new GruNonlinearityComponent(*this);
  }
  int32 NumParameters() const override {
    return w_h_.NumRows() * w_h_.NumCols();
  }

  CuMatrix<BaseFloat> &WeightH() { return w_h_; }

 private:
  int32 cell_dim_, recurrent_dim_;
  CuMatrix<BaseFloat> w_h_;  // C x R
  GruTanhStatistics stats_;
  // Settings of the natural-gradient preconditioners (training only).
  int32 rank_in_ = 40, rank_out_ = 40, update_period_ = 1;
};

// The nonlinear part of an output-gated GRU of cell dimension C: input
// (z_t, hpart_t, c_{t-1}) of (C, C, C), output (h_t, c_t) of (C, C):
//   h_t = tanh(hpart_t + w_h * c_{t-1})
//   c_t = (1 - z_t) * h_t + z_t * c_{t-1}
// with the vector w_h of dimension C and the products elementwise.
class OutputGruNonlinearityComponent : public UpdatableComponent {
 public:
  OutputGruNonlinearityComponent() : cell_dim_(0) {}
  std::string Type() const override { return "OutputGruNonlinearityComponent"; }
  std::string Info() const override;
  int32 InputDim() const override { return 3 * cell_dim_; }
  int32 OutputDim() const override { return 2 * cell_dim_; }
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new OutputGruNonlinearityComponent(*this);
  }
  int32 NumParameters() const override { return w_h_.Dim(); }

  CuVector<BaseFloat> &WeightH() { return w_h_; }

 private:
  int32 cell_dim_;
  CuVector<BaseFloat> w_h_;  // C
  GruTanhStatistics stats_;
  int32 rank_ = 40, update_period_ = 1;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_COMBINED_COMPONENT_H_
