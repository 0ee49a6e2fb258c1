// Self-attention over a restricted window of frames.
#ifndef KALDI_NNET3_NNET_ATTENTION_COMPONENT_H_
#define KALDI_NNET3_NNET_ATTENTION_COMPONENT_H_

#include <string>

#include "nnet3/nnet-component-itf.h"

namespace kaldi {
namespace nnet3 {

// Each of num_heads heads reads, per frame, a key (key_dim), a value
// (value_dim) and a query (key_dim + context_dim), where the context is
// the context_dim = num_left_inputs + 1 + num_right_inputs frames t + o *
// time_stride, o from -num_left_inputs to num_right_inputs. For output
// frame t and context position j:
//   b_j = key_scale * query_key(t) . key(t + o_j * stride) + query_ctx(t)_j
//   c = softmax(b);  output(t) = sum_j c_j value(t + o_j * stride),
// followed by c itself when output_context is set. The heads' blocks are
// side by side in the input and output. No parameters.
class RestrictedAttentionComponent : public Component {
 public:
  RestrictedAttentionComponent() {}
  std::string Type() const override { return "RestrictedAttentionComponent"; }
  std::string Info() const override;
  int32 InputDim() const override {
    return num_heads_ * (2 * key_dim_ + value_dim_ + context_dim_);
  }
  int32 OutputDim() const override {
    return num_heads_ * (value_dim_ + (output_context_ ? context_dim_ : 0));
  }
  void InputTimeRange(int32 *first, int32 *last) const override {
    *first = -num_left_inputs_ * time_stride_;
    *last = num_right_inputs_ * time_stride_;
  }
  // `in` holds consecutive frames, (num_left_inputs + num_right_inputs) *
  // time_stride more than `out`.
  void Propagate(const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override;
  void Read(std::istream &is, bool binary) override;
  void Write(std::ostream &os, bool binary) const override;
  Component *Copy() const override {
    return new RestrictedAttentionComponent(*this);
  }

 private:
  int32 num_heads_ = 0, key_dim_ = 0, value_dim_ = 0;
  int32 num_left_inputs_ = 0, num_right_inputs_ = 0, time_stride_ = 1;
  int32 context_dim_ = 1;  // num_left_inputs_ + 1 + num_right_inputs_
  int32 num_left_inputs_required_ = 0, num_right_inputs_required_ = 0;
  bool output_context_ = true;
  BaseFloat key_scale_ = 1.0;
  // Training statistics: the frames counted, the entropy of each head's
  // weights, each head's average weight of each context position.
  double stats_count_ = 0.0;
  Vector<double> entropy_stats_;
  CuMatrix<double> posterior_stats_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_ATTENTION_COMPONENT_H_
