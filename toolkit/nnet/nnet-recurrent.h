// Simple recurrent layer: y(t) = tanh(W_f x(t) + W_r y(t-1) + b), several
// streams interleaved row by row.
#ifndef KALDI_NNET_NNET_RECURRENT_H_
#define KALDI_NNET_NNET_RECURRENT_H_

#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Runs a tanh recurrence over minibatches in which row t * S + s holds frame t of stream s, and
// trains it with back-propagation through time. Parameters must come from InitData or ReadData
// before a pass. PropagateFnc keeps a copy of its output, BackpropagateFnc keeps the derivatives
// at the tanh inputs, and Update combines both buffers with the layer input, so the three must run
// in that order on the same minibatch. The history starts from zero at the first frame of each
// call; nothing is carried over from the previous minibatch.
class RecurrentComponent : public MultistreamComponent {
 public:
  // The toolkit leaves both clipping thresholds unset until InitData or
  // ReadData; here they start off (0).
  RecurrentComponent(int32 input_dim, int32 output_dim)
      : MultistreamComponent(input_dim, output_dim),
        grad_clip_(0.0),
        diff_clip_(0.0) {}
  ~RecurrentComponent() {}

  // The implicit copy constructor also duplicates the gradient accumulators and the buffers of the
  // last pass, not just the weights. The caller takes over the new object.
  Component *Copy() const { return new RecurrentComponent(*this); }
  ComponentType GetType() const { return kRecurrentComponent; }

  // Parameters uniform on [-ParamScale, ParamScale].
  void InitData(std::istream &is) {
    float param_scale = 0.02;
    std::string token;
    // Skipping whitespace before the test lets trailing blanks reach end of file, so no token is
    // read from an exhausted line.
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<GradClip>")
        ReadBasicType(is, false, &grad_clip_);
      else if (token == "<DiffClip>")
        ReadBasicType(is, false, &diff_clip_);
      else if (token == "<LearnRateCoef>")
        ReadBasicType(is, false, &learn_rate_coef_);
      else if (token == "<BiasLearnRateCoef>")
        ReadBasicType(is, false, &bias_learn_rate_coef_);
      else if (token == "<ParamScale>")
        ReadBasicType(is, false, &param_scale);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (GradClip|DiffClip|LearnRateCoef|BiasLearnRateCoef|"
                     "ParamScale)";
    }
    // The sizes must be set before RandUniform, which fills a matrix at its present size. Its
    // arguments are the mean and the full width: with param_scale 0.02 the width is 0.04, giving
    // values from -0.02 to 0.02.
    w_forward_.Resize(output_dim_, input_dim_);
    w_recurrent_.Resize(output_dim_, output_dim_);
    bias_.Resize(output_dim_);
    RandUniform(0.0, 2.0 * param_scale, &w_forward_);
    RandUniform(0.0, 2.0 * param_scale, &w_recurrent_);
    RandUniform(0.0, 2.0 * param_scale, &bias_);
    ClearGradients();
  }

  void ReadData(std::istream &is, bool binary) {
    // The tags are optional and may come in any order; an absent one leaves the current value. The
    // loop ends at the first matrix, which does not start with '<'.
    while ('<' == Peek(is, binary)) {
      std::string token;
      int first_char = PeekToken(is, binary);
      // The choice rests on the first letter after '<', so a new tag that starts with G, D, L or B
      // would enter an existing case and fail in ExpectToken.
      switch (first_char) {
        case 'G':
          ExpectToken(is, binary, "<GradClip>");
          ReadBasicType(is, binary, &grad_clip_);
          break;
        case 'D':
          ExpectToken(is, binary, "<DiffClip>");
          ReadBasicType(is, binary, &diff_clip_);
          break;
        case 'L':
          ExpectToken(is, binary, "<LearnRateCoef>");
          ReadBasicType(is, binary, &learn_rate_coef_);
          break;
        case 'B':
          ExpectToken(is, binary, "<BiasLearnRateCoef>");
          ReadBasicType(is, binary, &bias_learn_rate_coef_);
          break;
        default:
          ReadToken(is, false, &token);
          KALDI_ERR << "Unknown token: " << token;
      }
    }
    // The parameters are read into locals and swapped in after the shape check, so a mismatch
    // raises the error while the old weights are still in place.
    CuMatrix<BaseFloat> w_forward, w_recurrent;
    CuVector<BaseFloat> bias;
    w_forward.Read(is, binary);
    w_recurrent.Read(is, binary);
    bias.Read(is, binary);
    if (w_forward.NumRows() != output_dim_ ||
        w_forward.NumCols() != input_dim_ ||
        w_recurrent.NumRows() != output_dim_ ||
        w_recurrent.NumCols() != output_dim_ || bias.Dim() != output_dim_)
      KALDI_ERR << "RecurrentComponent: parameters of the wrong shape for "
                << input_dim_ << " -> " << output_dim_;
    w_forward_.Swap(&w_forward);
    w_recurrent_.Swap(&w_recurrent);
    bias_.Swap(&bias);
    // Momentum gathered for the previous weights must not push the newly read ones.
    ClearGradients();
  }

  // The order of the matrices here has to match ReadData, since they carry no tags of their own.
  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<GradClip>");
    WriteBasicType(os, binary, grad_clip_);
    WriteToken(os, binary, "<DiffClip>");
    WriteBasicType(os, binary, diff_clip_);
    WriteToken(os, binary, "<LearnRateCoef>");
    WriteBasicType(os, binary, learn_rate_coef_);
    WriteToken(os, binary, "<BiasLearnRateCoef>");
    WriteBasicType(os, binary, bias_learn_rate_coef_);
    if (!binary) os << "\n";
    w_forward_.Write(os, binary);
    w_recurrent_.Write(os, binary);
    bias_.Write(os, binary);
  }

  // With 40 inputs and 100 outputs this is 4000 + 10000 + 100 = 14100.
  int32 NumParams() const {
    return w_forward_.NumRows() * w_forward_.NumCols() +
           w_recurrent_.NumRows() * w_recurrent_.NumCols() + bias_.Dim();
  }

  // w_forward, w_recurrent, bias.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ASSERT(gradient->Dim() == NumParams());
    // n1 and n2 are the block lengths in the flat vector, each matrix stored row by row. For 40
    // inputs and 100 outputs the blocks start at 0, 4000 and 14000. GetParams and SetParams use
    // the same layout, so the three must change together.
    int32 n1 = w_forward_.NumRows() * w_forward_.NumCols(),
          n2 = w_recurrent_.NumRows() * w_recurrent_.NumCols();
    gradient->Range(0, n1).CopyRowsFromMat(w_forward_corr_.Mat());
    gradient->Range(n1, n2).CopyRowsFromMat(w_recurrent_corr_.Mat());
    gradient->Range(n1 + n2, bias_.Dim()).CopyFromVec(bias_corr_.Vec());
  }

  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    int32 n1 = w_forward_.NumRows() * w_forward_.NumCols(),
          n2 = w_recurrent_.NumRows() * w_recurrent_.NumCols();
    params->Range(0, n1).CopyRowsFromMat(w_forward_.Mat());
    params->Range(n1, n2).CopyRowsFromMat(w_recurrent_.Mat());
    params->Range(n1 + n2, bias_.Dim()).CopyFromVec(bias_.Vec());
  }

  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    int32 n1 = w_forward_.NumRows() * w_forward_.NumCols(),
          n2 = w_recurrent_.NumRows() * w_recurrent_.NumCols();
    w_forward_.Mat().CopyRowsFromVec(params.Range(0, n1));
    w_recurrent_.Mat().CopyRowsFromVec(params.Range(n1, n2));
    bias_.Vec().CopyFromVec(params.Range(n1 + n2, bias_.Dim()));
  }

  std::string Info() const {
    return std::string("  ") + "\n  w_forward_  " +
           MomentStatistics(w_forward_) + "\n  w_recurrent_  " +
           MomentStatistics(w_recurrent_) + "\n  bias_  " +
           MomentStatistics(bias_);
  }

  std::string InfoGradient() const {
    std::string ans =
        std::string("") + "( learn_rate_coef " + ToString(learn_rate_coef_) +
        ", bias_learn_rate_coef " + ToString(bias_learn_rate_coef_) +
        ", grad-clip " + ToString(grad_clip_) + ", diff-clip " +
        ToString(diff_clip_) + " )" +
        "\n  Gradients:" + "\n  w_forward_corr_  " +
        MomentStatistics(w_forward_corr_) + "\n  w_recurrent_corr_  " +
        MomentStatistics(w_recurrent_corr_) + "\n  bias_corr_  " +
        MomentStatistics(bias_corr_);
    // Both buffers are empty until the matching pass has run, and are then left out of the report.
    if (out_.NumRows() > 0)
      ans += "\n  Forward-pass:\n  out_  " + MomentStatistics(out_);
    if (out_diff_bptt_.NumRows() > 0)
      ans += "\n  Backward-pass:\n  out_diff_bptt_  " +
             MomentStatistics(out_diff_bptt_);
    return ans;
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    const int32 S = NumStreams();
    KALDI_ASSERT(in.NumRows() % S == 0);
    const int32 T = in.NumRows() / S;
    // The factor 0.0 overwrites whatever out held. Bias and input terms do not depend on earlier
    // frames, so they are computed for all rows at once; the recurrent term has to go frame by
    // frame.
    out->AddVecToRows(1.0, bias_, 0.0);
    out->AddMatMat(1.0, in, kNoTrans, w_forward_, kTrans, 1.0);
    if (T > 0) out->RowRange(0, S).Tanh(out->RowRange(0, S));
    for (int32 t = 1; t < T; t++) {
      // y_t is a view into out, so its rows already hold bias plus input term. The previous frame
      // must have been through tanh before it is multiplied in here.
      CuSubMatrix<BaseFloat> y_t(out->RowRange(t * S, S));
      y_t.AddMatMat(1.0, out->RowRange((t - 1) * S, S), kNoTrans, w_recurrent_,
                    kTrans, 1.0);
      y_t.Tanh(y_t);
      // Lengths are applied if there is one per stream. Zeroing a finished stream also keeps its
      // padding out of the next frame's history. With S = 2 and lengths 3 and 1, rows 3 and 5 of a
      // three-frame batch are cleared.
      if (sequence_lengths_.size() == static_cast<size_t>(S))
        for (int32 s = 0; s < S; s++)
          if (t >= sequence_lengths_[s]) out->Row(t * S + s).SetZero();
    }
    out_ = *out;
  }

  // Back-propagation through time; the input derivative and the gradient
  // (Update) use the derivative with respect to the tanh inputs.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    CheckReady();
    const int32 S = NumStreams();
    const int32 T = in.NumRows() / S;
    // Works on a copy because the derivatives are rewritten in place, from the tanh outputs to the
    // tanh inputs.
    out_diff_bptt_ = out_diff;
    // Time runs backwards so that d_t already includes what frame t + 1 sent back when it is
    // passed on. One unit, w_recurrent_ 0.5, output derivatives 1 and 2, y(1) = 0: d(1) = 2, and
    // frame 0 becomes 1 + 2 * 0.5 = 2. With y(0) = 0.6 the last step gives 2 * (1 - 0.36) = 1.28.
    for (int32 t = T - 1; t >= 1; t--) {
      CuSubMatrix<BaseFloat> d_t = out_diff_bptt_.RowRange(t * S, S);
      CuSubMatrix<BaseFloat> d_t1 = out_diff_bptt_.RowRange((t - 1) * S, S);
      const CuSubMatrix<BaseFloat> y_t = out.RowRange(t * S, S);
      d_t.DiffTanh(y_t, d_t);
      d_t1.AddMatMat(1.0, d_t, kNoTrans, w_recurrent_, kNoTrans, 1.0);
      // The limit acts on the sum of the frame's own derivative and the recurrent part, before
      // that frame's tanh derivative is taken. Zero turns it off.
      if (diff_clip_ > 0.0) {
        d_t1.ApplyFloor(-diff_clip_);
        d_t1.ApplyCeiling(diff_clip_);
      }
      if (sequence_lengths_.size() == static_cast<size_t>(S))
        for (int32 s = 0; s < S; s++)
          if (t >= sequence_lengths_[s])
            out_diff_bptt_.Row(t * S + s).SetZero();
    }
    // Frame 0 has no predecessor, so it needs the tanh derivative but no recurrent step.
    if (T > 0) {
      CuSubMatrix<BaseFloat> d_0 = out_diff_bptt_.RowRange(0, S);
      d_0.DiffTanh(out.RowRange(0, S), d_0);
    }
    in_diff->AddMatMat(1.0, out_diff_bptt_, kNoTrans, w_forward_, kNoTrans,
                       0.0);
  }

  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    CheckReady();
    const int32 S = NumStreams();
    const int32 T = input.NumRows() / S;
    // The gradient is built from the stored buffers, not from diff, so their row counts must agree
    // with the input. The test compares sizes; it cannot tell a stale pass of equal size.
    if (out_diff_bptt_.NumRows() != input.NumRows() ||
        out_.NumRows() != input.NumRows())
      KALDI_ERR << "RecurrentComponent: Update of " << input.NumRows()
                << " rows without the forward and backward pass of them";
    const BaseFloat lr = opts_.learn_rate;
    const BaseFloat mmt = opts_.momentum;
    // The accumulator becomes gradient + mmt * old value. With momentum 0.9 and a gradient of 1
    // twice, it holds 1 and then 1.9.
    w_forward_corr_.AddMatMat(1.0, out_diff_bptt_, kTrans, input, kNoTrans,
                              mmt);
    // Pairs the derivative of frame t with the output of frame t - 1 by shifting S rows. For S = 2
    // and T = 3, rows 2 to 5 meet output rows 0 to 3. A single frame has no such pair, so just the
    // momentum decay remains.
    if (T > 1)
      w_recurrent_corr_.AddMatMat(1.0, out_diff_bptt_.RowRange(S, (T - 1) * S),
                                  kTrans, out_.RowRange(0, (T - 1) * S),
                                  kNoTrans, mmt);
    else
      w_recurrent_corr_.Scale(mmt);
    bias_corr_.AddRowSumMat(1.0, out_diff_bptt_, mmt);
    w_forward_.AddMat(-lr * learn_rate_coef_, w_forward_corr_);
    w_recurrent_.AddMat(-lr * learn_rate_coef_, w_recurrent_corr_);
    bias_.AddVec(-lr * bias_learn_rate_coef_, bias_corr_);
  }

 private:
  void ClearGradients() {
    w_forward_corr_.Resize(output_dim_, input_dim_, kSetZero);
    w_recurrent_corr_.Resize(output_dim_, output_dim_, kSetZero);
    bias_corr_.Resize(output_dim_, kSetZero);
  }
  // InitData and ReadData set parameters and accumulators together; the accumulators are rebuilt
  // here if their size does not fit.
  void CheckReady() const {
    if (bias_.Dim() != output_dim_ || w_forward_.NumRows() != output_dim_)
      KALDI_ERR << "RecurrentComponent: the component has no parameters yet "
                << "(initialise or read it first)";
    if (bias_corr_.Dim() != output_dim_)
      const_cast<RecurrentComponent *>(this)->ClearGradients();
  }

  BaseFloat grad_clip_;  // kept for the file format; unused
  BaseFloat diff_clip_;  // clipping of the recurrent derivative

  // One row per output unit, hence the kTrans when rows of frames are multiplied forward and
  // kNoTrans on the way back.
  CuMatrix<BaseFloat> w_forward_;
  CuMatrix<BaseFloat> w_recurrent_;
  CuVector<BaseFloat> bias_;

  // Momentum-weighted gradient sums. WriteData leaves them out, so training resumed from a file
  // starts with them at zero.
  CuMatrix<BaseFloat> w_forward_corr_;
  CuMatrix<BaseFloat> w_recurrent_corr_;
  CuVector<BaseFloat> bias_corr_;

  CuMatrix<BaseFloat> out_;
  CuMatrix<BaseFloat> out_diff_bptt_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_RECURRENT_H_
