// LSTM layer with peephole connections and a recurrent projection
// (Sak et al.), processing several streams at once.
#ifndef KALDI_NNET_NNET_LSTM_PROJECTED_H_
#define KALDI_NNET_NNET_LSTM_PROJECTED_H_

#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Column blocks of the forward and backward buffers: g, i, f, o, c, h, m
// (cell_dim_ columns each) and r (proj_dim_ columns). Rows hold time steps
// 0..T+1, S rows per step (step 0 is the state carried from the previous
// call, step T+1 the zero future of the backward pass).
class LstmProjected : public MultistreamComponent {
 public:
  // A cell_dim_ of 0 marks a component without parameters, which CheckReady refuses until InitData
  // or ReadData has run. The projection is the layer's output, so its size is output_dim. A
  // clipping limit works only when above 0, so the cell derivative is not clipped by default.
  LstmProjected(int32 input_dim, int32 output_dim)
      : MultistreamComponent(input_dim, output_dim),
        cell_dim_(0),
        proj_dim_(output_dim),
        cell_clip_(50.0),
        diff_clip_(1.0),
        cell_diff_clip_(0.0),
        grad_clip_(250.0) {}
  ~LstmProjected() {}

  // The implicit copy constructor takes everything along: parameters, accumulated gradients, both
  // buffers and the carried stream state.
  Component *Copy() const { return new LstmProjected(*this); }
  ComponentType GetType() const { return kLstmProjected; }

  // Every parameter uniform on [-ParamRange, ParamRange].
  void InitData(std::istream &is) {
    float param_range = 0.1;
    std::string token;
    // Trailing white space is eaten before the end test; otherwise the loop would try to read one
    // more token from an exhausted stream.
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<ParamRange>")
        ReadBasicType(is, false, &param_range);
      else if (token == "<CellDim>")
        ReadBasicType(is, false, &cell_dim_);
      else if (token == "<LearnRateCoef>")
        ReadBasicType(is, false, &learn_rate_coef_);
      else if (token == "<BiasLearnRateCoef>")
        ReadBasicType(is, false, &bias_learn_rate_coef_);
      else if (token == "<CellClip>")
        ReadBasicType(is, false, &cell_clip_);
      else if (token == "<DiffClip>")
        ReadBasicType(is, false, &diff_clip_);
      else if (token == "<CellDiffClip>")
        ReadBasicType(is, false, &cell_diff_clip_);
      else if (token == "<GradClip>")
        ReadBasicType(is, false, &grad_clip_);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (ParamRange|CellDim|LearnRateCoef|BiasLearnRateCoef|"
                     "CellClip|DiffClip|GradClip)";
    }
    // This comes before any Resize because the sizes below are multiples of cell_dim_, which has
    // no usable default and must be given in the config.
    CheckCellDim();
    // The rows are four blocks of cell_dim_ in the order g, i, f, o, matching the first four
    // column blocks of the buffers. One matrix product therefore serves the cell input and all
    // three gates. The contents may stay undefined because the random fill overwrites them.
    w_gifo_x_.Resize(4 * cell_dim_, input_dim_, kUndefined);
    w_gifo_r_.Resize(4 * cell_dim_, proj_dim_, kUndefined);
    bias_.Resize(4 * cell_dim_, kUndefined);
    peephole_i_c_.Resize(cell_dim_, kUndefined);
    peephole_f_c_.Resize(cell_dim_, kUndefined);
    peephole_o_c_.Resize(cell_dim_, kUndefined);
    w_r_m_.Resize(proj_dim_, cell_dim_, kUndefined);
    // The arguments are the centre and the full width of the interval, hence the factor 2: a range
    // of 0.1 needs width 0.2 to cover -0.1 to 0.1.
    RandUniform(0.0, 2.0 * param_range, &w_gifo_x_);
    RandUniform(0.0, 2.0 * param_range, &w_gifo_r_);
    RandUniform(0.0, 2.0 * param_range, &bias_);
    RandUniform(0.0, 2.0 * param_range, &peephole_i_c_);
    RandUniform(0.0, 2.0 * param_range, &peephole_f_c_);
    RandUniform(0.0, 2.0 * param_range, &peephole_o_c_);
    RandUniform(0.0, 2.0 * param_range, &w_r_m_);
    KALDI_ASSERT(learn_rate_coef_ >= 0.0);
    KALDI_ASSERT(bias_learn_rate_coef_ >= 0.0);
    ClearGradients();
  }

  void ReadData(std::istream &is, bool binary) {
    // Header tokens may come in any order and may be left out, in which case the current value
    // stays. The loop ends at the first character that is not '<', where the parameter arrays
    // begin.
    while ('<' == Peek(is, binary)) {
      std::string token;
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        case 'C':
          // Several tokens start with C, so the whole token has to be read before choosing.
          // <ClipGradient> is accepted as another name for <GradClip> and sets the same field.
          ReadToken(is, false, &token);
          if (token == "<CellDim>")
            ReadBasicType(is, binary, &cell_dim_);
          else if (token == "<CellClip>")
            ReadBasicType(is, binary, &cell_clip_);
          else if (token == "<CellDiffClip>")
            ReadBasicType(is, binary, &cell_diff_clip_);
          else if (token == "<ClipGradient>")
            ReadBasicType(is, binary, &grad_clip_);
          else
            KALDI_ERR << "Unknown token: " << token;
          break;
        case 'L':
          ExpectToken(is, binary, "<LearnRateCoef>");
          ReadBasicType(is, binary, &learn_rate_coef_);
          break;
        case 'B':
          ExpectToken(is, binary, "<BiasLearnRateCoef>");
          ReadBasicType(is, binary, &bias_learn_rate_coef_);
          break;
        case 'D':
          ExpectToken(is, binary, "<DiffClip>");
          ReadBasicType(is, binary, &diff_clip_);
          break;
        case 'G':
          ExpectToken(is, binary, "<GradClip>");
          ReadBasicType(is, binary, &grad_clip_);
          break;
        default:
          ReadToken(is, false, &token);
          KALDI_ERR << "Unknown token: " << token;
      }
    }
    CheckCellDim();
    // The arrays carry no names, so they are read in exactly the order in which WriteData writes
    // them. The expected sizes come from the header's cell dimension and from the layer's own
    // input and output dimensions.
    ReadChecked(is, binary, 4 * cell_dim_, input_dim_, &w_gifo_x_);
    ReadChecked(is, binary, 4 * cell_dim_, proj_dim_, &w_gifo_r_);
    ReadChecked(is, binary, 4 * cell_dim_, &bias_);
    ReadChecked(is, binary, cell_dim_, &peephole_i_c_);
    ReadChecked(is, binary, cell_dim_, &peephole_f_c_);
    ReadChecked(is, binary, cell_dim_, &peephole_o_c_);
    ReadChecked(is, binary, proj_dim_, cell_dim_, &w_r_m_);
    // Gradients and stream state belong to the previous parameters. The gradients are resized to
    // zeros and the state is emptied, so the next forward pass starts from a zero state.
    ClearGradients();
    prev_nnet_state_.Resize(0, 0);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<CellDim>");
    WriteBasicType(os, binary, cell_dim_);
    WriteToken(os, binary, "<LearnRateCoef>");
    WriteBasicType(os, binary, learn_rate_coef_);
    WriteToken(os, binary, "<BiasLearnRateCoef>");
    WriteBasicType(os, binary, bias_learn_rate_coef_);
    WriteToken(os, binary, "<CellClip>");
    WriteBasicType(os, binary, cell_clip_);
    WriteToken(os, binary, "<DiffClip>");
    WriteBasicType(os, binary, diff_clip_);
    WriteToken(os, binary, "<CellDiffClip>");
    WriteBasicType(os, binary, cell_diff_clip_);
    WriteToken(os, binary, "<GradClip>");
    WriteBasicType(os, binary, grad_clip_);
    if (!binary) os << "\n";
    // Keep this order in step with ReadData. Swapping two arrays of equal size, such as two
    // peepholes, would pass its dimension checks and load the wrong values.
    w_gifo_x_.Write(os, binary);
    w_gifo_r_.Write(os, binary);
    bias_.Write(os, binary);
    peephole_i_c_.Write(os, binary);
    peephole_f_c_.Write(os, binary);
    peephole_o_c_.Write(os, binary);
    w_r_m_.Write(os, binary);
  }

  // For input 3, output 2 and 4 cells this is 48 + 32 + 16 + 12 + 8 = 116: the two gate matrices,
  // the bias, three peepholes of 4 and the 2 x 4 projection.
  int32 NumParams() const {
    return w_gifo_x_.NumRows() * w_gifo_x_.NumCols() +
           w_gifo_r_.NumRows() * w_gifo_r_.NumCols() + bias_.Dim() +
           peephole_i_c_.Dim() + peephole_f_c_.Dim() + peephole_o_c_.Dim() +
           w_r_m_.NumRows() * w_r_m_.NumCols();
  }

  // Order: w_gifo_x, w_gifo_r, bias, the three peepholes, w_r_m.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    // What is copied are the accumulators, so the result includes momentum from earlier batches
    // and, after an Update, its clipping.
    KALDI_ASSERT(gradient->Dim() == NumParams());
    int32 offset = 0;
    PutMat(w_gifo_x_corr_, gradient, &offset);
    PutMat(w_gifo_r_corr_, gradient, &offset);
    PutVec(bias_corr_, gradient, &offset);
    PutVec(peephole_i_c_corr_, gradient, &offset);
    PutVec(peephole_f_c_corr_, gradient, &offset);
    PutVec(peephole_o_c_corr_, gradient, &offset);
    PutMat(w_r_m_corr_, gradient, &offset);
    // Catches a parameter that was added to NumParams but not to this list, or the other way
    // round.
    KALDI_ASSERT(offset == NumParams());
  }

  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    int32 offset = 0;
    PutMat(w_gifo_x_, params, &offset);
    PutMat(w_gifo_r_, params, &offset);
    PutVec(bias_, params, &offset);
    PutVec(peephole_i_c_, params, &offset);
    PutVec(peephole_f_c_, params, &offset);
    PutVec(peephole_o_c_, params, &offset);
    PutMat(w_r_m_, params, &offset);
    KALDI_ASSERT(offset == NumParams());
  }

  // The inverse of GetParams, in the same order. Sizes come from the existing matrices, so the
  // component must already be initialised or read; gradients and carried state are left alone.
  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    int32 offset = 0;
    TakeMat(params, &offset, &w_gifo_x_);
    TakeMat(params, &offset, &w_gifo_r_);
    TakeVec(params, &offset, &bias_);
    TakeVec(params, &offset, &peephole_i_c_);
    TakeVec(params, &offset, &peephole_f_c_);
    TakeVec(params, &offset, &peephole_o_c_);
    TakeMat(params, &offset, &w_r_m_);
    KALDI_ASSERT(offset == NumParams());
  }

  std::string Info() const {
    return std::string("cell-dim ") + ToString(cell_dim_) + " " +
           "( learn_rate_coef_ " + ToString(learn_rate_coef_) +
           ", bias_learn_rate_coef_ " + ToString(bias_learn_rate_coef_) +
           ", cell_clip_ " + ToString(cell_clip_) + ", diff_clip_ " +
           ToString(diff_clip_) + ", grad_clip_ " + ToString(grad_clip_) +
           " )" + "\n  w_gifo_x_  " + MomentStatistics(w_gifo_x_) +
           "\n  w_gifo_r_  " + MomentStatistics(w_gifo_r_) + "\n  bias_  " +
           MomentStatistics(bias_) + "\n  peephole_i_c_  " +
           MomentStatistics(peephole_i_c_) + "\n  peephole_f_c_  " +
           MomentStatistics(peephole_f_c_) + "\n  peephole_o_c_  " +
           MomentStatistics(peephole_o_c_) + "\n  w_r_m_  " +
           MomentStatistics(w_r_m_);
  }

  std::string InfoGradient() const {
    std::string ans =
        std::string("") + "( learn_rate_coef_ " + ToString(learn_rate_coef_) +
        ", bias_learn_rate_coef_ " + ToString(bias_learn_rate_coef_) +
        ", cell_clip_ " + ToString(cell_clip_) + ", diff_clip_ " +
        ToString(diff_clip_) + ", grad_clip_ " + ToString(grad_clip_) + " )" +
        "\n  ### Gradients " + "\n  w_gifo_x_corr_  " +
        MomentStatistics(w_gifo_x_corr_) + "\n  w_gifo_r_corr_  " +
        MomentStatistics(w_gifo_r_corr_) + "\n  bias_corr_  " +
        MomentStatistics(bias_corr_) + "\n  peephole_i_c_corr_  " +
        MomentStatistics(peephole_i_c_corr_) + "\n  peephole_f_c_corr_  " +
        MomentStatistics(peephole_f_c_corr_) + "\n  peephole_o_c_corr_  " +
        MomentStatistics(peephole_o_c_corr_) + "\n  w_r_m_corr_  " +
        MomentStatistics(w_r_m_corr_);
    // Buffer statistics need both a forward and a backward pass; before that only the gradient
    // part is returned.
    if (propagate_buf_.NumRows() == 0 || backpropagate_buf_.NumRows() == 0)
      return ans;
    static const char *const kActNames[8] = {
        "YG(-1..1)  ", "YI(0..1)^  ", "YF(0..1)^  ", "YO(0..1)^  ",
        "YC(-R..R)* ", "YH(-1..1)  ", "YM(-1..1)  ", "YR(-R..R)  "};
    static const char *const kDiffNames[8] = {"DG  ", "DI^ ", "DF^ ", "DO^ ",
                                              "DC* ", "DH  ", "DM  ", "DR  "};
    // The toolkit lists i, f, o before g.
    static const int kOrder[8] = {1, 2, 3, 0, 4, 5, 6, 7};
    ans += "\n  ### Activations (mostly after non-linearities)";
    // kOrder changes only the order of printing: each entry picks a name and the buffer block of
    // the same index, so the two stay matched.
    for (int k = 0; k < 8; k++)
      ans += std::string("\n  ") + kActNames[kOrder[k]] +
             MomentStatistics(Block(propagate_buf_, kOrder[k]));
    ans += "\n  ### Derivatives (w.r.t. inputs of non-linearities)";
    for (int k = 0; k < 8; k++)
      ans += std::string("\n  ") + kDiffNames[kOrder[k]] +
             MomentStatistics(Block(backpropagate_buf_, kOrder[k]));
    return ans;
  }

  // Zeroes the carried state of the streams flagged 1 (all of it when the
  // number of streams changed).
  void ResetStreams(const std::vector<int32> &stream_reset_flag) {
    // One flag per stream is required, in stream order.
    KALDI_ASSERT(static_cast<size_t>(NumStreams()) == stream_reset_flag.size());
    if (prev_nnet_state_.NumRows() !=
        static_cast<int32>(stream_reset_flag.size())) {
      prev_nnet_state_.Resize(NumStreams(), 7 * cell_dim_ + proj_dim_,
                              kSetZero);
    } else {
      // Row s holds the complete state of stream s, cell and projection included, so clearing the
      // row makes that stream start a new sequence while the others continue.
      for (int32 s = 0; s < NumStreams(); s++)
        if (stream_reset_flag[s] == 1) prev_nnet_state_.Row(s).SetZero();
    }
  }

  // Runs the layer forward and leaves all activations in propagate_buf_, which BackpropagateFnc
  // and the gradients depend on. The state after the last step is kept for the next call.
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    // Without sequence lengths every call starts afresh.
    if (sequence_lengths_.size() == 0) ResetStreams(std::vector<int32>(1, 1));
    // Streams are interleaved: stream s at step t is row t * S + s of the buffer. With S = 2 and T
    // = 3 the buffer has 10 rows, the input maps to rows 2 to 7, and rows 0 and 1 hold the carried
    // state.
    const int32 S = NumStreams();
    KALDI_ASSERT(in.NumRows() % S == 0);
    const int32 T = in.NumRows() / S;
    const int32 C = cell_dim_;
    propagate_buf_.Resize((T + 2) * S, 7 * C + proj_dim_, kSetZero);
    // A changed number of streams makes the old state useless. It is resized to zeros, and step 0
    // of the buffer needs no copy because it was just zeroed.
    if (prev_nnet_state_.NumRows() != S)
      prev_nnet_state_.Resize(S, 7 * C + proj_dim_, kSetZero);
    else
      propagate_buf_.RowRange(0, S).CopyFromMat(prev_nnet_state_);

    // These are views into propagate_buf_, not copies, so what is written through one is seen
    // through the others.
    CuSubMatrix<BaseFloat> YGIFO(propagate_buf_.ColRange(0, 4 * C));
    CuSubMatrix<BaseFloat> YC(Block(propagate_buf_, 4));
    CuSubMatrix<BaseFloat> YR(Block(propagate_buf_, 7));
    // The input contributions of all steps at once.
    YGIFO.RowRange(S, T * S).AddMatMat(1.0, in, kNoTrans, w_gifo_x_, kTrans,
                                       0.0);
    // Input and bias do not depend on earlier steps, so they are added for the whole batch before
    // the loop; only the recurrent terms have to wait.
    YGIFO.RowRange(S, T * S).AddVecToRows(1.0, bias_);

    // Steps must run in increasing order, since each one reads the projection and the cell of the
    // step before.
    for (int32 t = 1; t <= T; t++) {
      CuSubMatrix<BaseFloat> step(propagate_buf_.RowRange(t * S, S));
      CuSubMatrix<BaseFloat> y_g(Block(step, 0)), y_i(Block(step, 1)),
          y_f(Block(step, 2)), y_o(Block(step, 3)), y_c(Block(step, 4)),
          y_h(Block(step, 5)), y_m(Block(step, 6)), y_r(Block(step, 7));
      CuSubMatrix<BaseFloat> y_gifo(step.ColRange(0, 4 * C));
      const CuSubMatrix<BaseFloat> c_prev(YC.RowRange((t - 1) * S, S));
      // The final 1.0 keeps the input and bias terms already stored in these columns; with 0.0
      // they would be lost.
      y_gifo.AddMatMat(1.0, YR.RowRange((t - 1) * S, S), kNoTrans, w_gifo_r_,
                       kTrans, 1.0);
      // Peepholes are diagonal: each cell feeds only its own gates, so a vector of cell_dim_ is
      // enough. The input and forget gates see the previous cell, and these terms must be added
      // before the sigmoids.
      y_i.AddMatDiagVec(1.0, c_prev, kNoTrans, peephole_i_c_, 1.0);
      y_f.AddMatDiagVec(1.0, c_prev, kNoTrans, peephole_f_c_, 1.0);
      y_i.Sigmoid(y_i);
      y_f.Sigmoid(y_f);
      y_g.Tanh(y_g);
      // New cell = g * i + previous cell * f. With g = 0.5, i = 0.4, previous cell 2 and f = 0.9
      // it is 0.2 + 1.8 = 2.0. The first product overwrites the block and the second adds to it.
      y_c.AddMatMatElements(1.0, y_g, y_i, 0.0);
      y_c.AddMatMatElements(1.0, c_prev, y_f, 1.0);
      // Limits growth of the cell over long sequences. It is done before the output gate and the
      // tanh, so both of them, and the next step, see the limited value.
      if (cell_clip_ > 0.0) {
        y_c.ApplyFloor(-cell_clip_);
        y_c.ApplyCeiling(cell_clip_);
      }
      // The output gate looks at the current cell, unlike the other two, so it can be finished
      // only after the cell has been computed and clipped.
      y_o.AddMatDiagVec(1.0, y_c, kNoTrans, peephole_o_c_, 1.0);
      y_o.Sigmoid(y_o);
      y_h.Tanh(y_c);
      y_m.AddMatMatElements(1.0, y_h, y_o, 0.0);
      y_r.AddMatMat(1.0, y_m, kNoTrans, w_r_m_, kTrans, 0.0);
      // Streams past their end keep a zero state.
      for (size_t s = 0; s < sequence_lengths_.size(); s++)
        if (t > sequence_lengths_[s]) step.Row(s).SetZero();
    }
    // Steps 1 to T are the output; step 0 belongs to the previous call and step T + 1 is unused in
    // the forward direction.
    out->CopyFromMat(YR.RowRange(S, T * S));
    // The last step becomes step 0 of the next call. Streams that ended before step T carry zeros,
    // because their rows were cleared in the loop.
    prev_nnet_state_.CopyFromMat(propagate_buf_.RowRange(T * S, S));
  }

  // Back-propagates through the steps held in propagate_buf_ and stops at step 1, so no error
  // flows into the previous call, although its final state does enter the gradients. It sets
  // in_diff and the accumulators but leaves the parameters unchanged until Update.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    CheckReady();
    const int32 S = NumStreams();
    const int32 T = in.NumRows() / S;
    const int32 C = cell_dim_;
    // The row count shows whether the activations of a batch of this size are at hand; the input
    // alone is not enough to compute the derivatives.
    if (propagate_buf_.NumRows() != (T + 2) * S)
      KALDI_ERR << "LstmProjected: backpropagation of " << in.NumRows()
                << " rows without the forward pass of them";
    // Zeroing gives step T + 1 no error, so the last step needs no special case, and lets d_c
    // below be built up purely by adding.
    backpropagate_buf_.Resize((T + 2) * S, 7 * C + proj_dim_, kSetZero);

    CuSubMatrix<BaseFloat> YC(Block(propagate_buf_, 4)),
        YF(Block(propagate_buf_, 2)), YR(Block(propagate_buf_, 7)),
        YM(Block(propagate_buf_, 6));
    CuSubMatrix<BaseFloat> DGIFO(backpropagate_buf_.ColRange(0, 4 * C));
    CuSubMatrix<BaseFloat> DI(Block(backpropagate_buf_, 1)),
        DF(Block(backpropagate_buf_, 2)), DO(Block(backpropagate_buf_, 3)),
        DC(Block(backpropagate_buf_, 4)), DR(Block(backpropagate_buf_, 7));

    // Starts the projection's derivative with the error from the layer above; the loop adds what
    // comes back from the following step.
    DR.RowRange(S, T * S).CopyFromMat(out_diff);
    // Steps run backwards, because each one needs the finished gate and cell derivatives of step t
    // + 1.
    for (int32 t = T; t >= 1; t--) {
      CuSubMatrix<BaseFloat> ystep(propagate_buf_.RowRange(t * S, S));
      CuSubMatrix<BaseFloat> y_g(Block(ystep, 0)), y_i(Block(ystep, 1)),
          y_f(Block(ystep, 2)), y_o(Block(ystep, 3)), y_h(Block(ystep, 5));
      CuSubMatrix<BaseFloat> dstep(backpropagate_buf_.RowRange(t * S, S));
      CuSubMatrix<BaseFloat> d_g(Block(dstep, 0)), d_i(Block(dstep, 1)),
          d_f(Block(dstep, 2)), d_o(Block(dstep, 3)), d_c(Block(dstep, 4)),
          d_h(Block(dstep, 5)), d_m(Block(dstep, 6)), d_r(Block(dstep, 7));
      CuSubMatrix<BaseFloat> d_gifo(dstep.ColRange(0, 4 * C));
      // The recurrence: r(t) feeds all four gates of t+1.
      d_r.AddMatMat(1.0, DGIFO.RowRange((t + 1) * S, S), kNoTrans, w_gifo_r_,
                    kNoTrans, 1.0);
      // Forward the projection used the transposed matrix, so here it is applied untransposed to
      // take the error back from r to m.
      d_m.AddMatMat(1.0, d_r, kNoTrans, w_r_m_, kNoTrans, 0.0);
      d_h.AddMatMatElements(1.0, d_m, y_o, 0.0);
      // Multiplies by the slope of tanh, taken from its output as 1 - y * y: for y = 0.5 the error
      // is scaled by 0.75. The sigmoid counterpart uses y * (1 - y), which is 0.16 for y = 0.8.
      d_h.DiffTanh(y_h, d_h);
      d_o.AddMatMatElements(1.0, d_m, y_h, 0.0);
      d_o.DiffSigmoid(y_o, d_o);
      // The cell's error is the sum of every path it feeds: its own tanh, the next cell through
      // the forget gate, the next input and forget gates through their peepholes, and the current
      // output gate. That last one is why d_o is computed first.
      d_c.AddMat(1.0, d_h);
      d_c.AddMatMatElements(1.0, DC.RowRange((t + 1) * S, S),
                            YF.RowRange((t + 1) * S, S), 1.0);
      d_c.AddMatDiagVec(1.0, DI.RowRange((t + 1) * S, S), kNoTrans,
                        peephole_i_c_, 1.0);
      d_c.AddMatDiagVec(1.0, DF.RowRange((t + 1) * S, S), kNoTrans,
                        peephole_f_c_, 1.0);
      d_c.AddMatDiagVec(1.0, d_o, kNoTrans, peephole_o_c_, 1.0);
      // Limits the error before it reaches the gates and the previous step's cell, where it could
      // otherwise grow from step to step.
      if (cell_diff_clip_ > 0.0) {
        d_c.ApplyFloor(-cell_diff_clip_);
        d_c.ApplyCeiling(cell_diff_clip_);
      }
      // The factor is the previous cell, since the forget gate multiplies that one; for t = 1 it
      // is the state carried over in step 0.
      d_f.AddMatMatElements(1.0, d_c, YC.RowRange((t - 1) * S, S), 0.0);
      d_f.DiffSigmoid(y_f, d_f);
      d_i.AddMatMatElements(1.0, d_c, y_g, 0.0);
      d_i.DiffSigmoid(y_i, d_i);
      d_g.AddMatMatElements(1.0, d_c, y_i, 0.0);
      d_g.DiffTanh(y_g, d_g);
      // Comes after d_c has used d_o, so the current cell gets the unclipped value. The recurrence
      // into step t - 1, in_diff and the parameter gradients use the clipped ones.
      if (diff_clip_ > 0.0) {
        d_gifo.ApplyFloor(-diff_clip_);
        d_gifo.ApplyCeiling(diff_clip_);
      }
      // Clears the errors of padding rows, so nothing from beyond a sequence's end reaches its
      // real steps or the gradients.
      for (size_t s = 0; s < sequence_lengths_.size(); s++)
        if (t > sequence_lengths_[s]) dstep.Row(s).SetZero();
    }
    in_diff->AddMatMat(1.0, DGIFO.RowRange(S, T * S), kNoTrans, w_gifo_x_,
                       kNoTrans, 0.0);

    // The gradients (with momentum); Update takes the step.
    const BaseFloat mmt = opts_.momentum;
    // Each accumulator becomes the new gradient plus momentum times its old value. Gradients are
    // summed over frames and streams, not averaged, so their size grows with the batch.
    w_gifo_x_corr_.AddMatMat(1.0, DGIFO.RowRange(S, T * S), kTrans, in,
                             kNoTrans, mmt);
    // The projection rows start one step earlier than the derivatives, pairing the error at t with
    // the output at t - 1 that caused it; the first pair uses the carried state.
    w_gifo_r_corr_.AddMatMat(1.0, DGIFO.RowRange(S, T * S), kTrans,
                             YR.RowRange(0, T * S), kNoTrans, mmt);
    bias_corr_.AddRowSumMat(1.0, DGIFO.RowRange(S, T * S), mmt);
    // Only the diagonal of the product is needed: for each cell, the gate's error times the
    // previous cell value, summed over all rows.
    peephole_i_c_corr_.AddDiagMatMat(1.0, DI.RowRange(S, T * S), kTrans,
                                     YC.RowRange(0, T * S), kNoTrans, mmt);
    peephole_f_c_corr_.AddDiagMatMat(1.0, DF.RowRange(S, T * S), kTrans,
                                     YC.RowRange(0, T * S), kNoTrans, mmt);
    // Here the cell rows are not shifted, because the output gate's peephole reads the cell of the
    // same step.
    peephole_o_c_corr_.AddDiagMatMat(1.0, DO.RowRange(S, T * S), kTrans,
                                     YC.RowRange(S, T * S), kNoTrans, mmt);
    w_r_m_corr_.AddMatMat(1.0, DR.RowRange(S, T * S), kTrans,
                          YM.RowRange(S, T * S), kNoTrans, mmt);
  }

  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    CheckReady();
    // The accumulators are clipped in place, so the momentum of the next batch also starts from
    // the limited values.
    if (grad_clip_ > 0.0) {
      Clip(&w_gifo_x_corr_);
      Clip(&w_gifo_r_corr_);
      Clip(&bias_corr_);
      Clip(&w_r_m_corr_);
      Clip(&peephole_i_c_corr_);
      Clip(&peephole_f_c_corr_);
      Clip(&peephole_o_c_corr_);
    }
    // The step goes against the gradient, hence the minus signs. Expects BackpropagateFnc to have
    // filled the accumulators; both arguments are ignored.
    const BaseFloat lr = opts_.learn_rate;
    w_gifo_x_.AddMat(-lr * learn_rate_coef_, w_gifo_x_corr_);
    w_gifo_r_.AddMat(-lr * learn_rate_coef_, w_gifo_r_corr_);
    bias_.AddVec(-lr * bias_learn_rate_coef_, bias_corr_, 1.0);
    // Peepholes are stepped with the bias coefficient, not the one used for the matrices.
    peephole_i_c_.AddVec(-lr * bias_learn_rate_coef_, peephole_i_c_corr_, 1.0);
    peephole_f_c_.AddVec(-lr * bias_learn_rate_coef_, peephole_f_c_corr_, 1.0);
    peephole_o_c_.AddVec(-lr * bias_learn_rate_coef_, peephole_o_c_corr_, 1.0);
    w_r_m_.AddMat(-lr * learn_rate_coef_, w_r_m_corr_);
  }

 private:
  // Column block k of a buffer (k = 7 is the projection).
  CuSubMatrix<BaseFloat> Block(const CuMatrixBase<BaseFloat> &buf,
                               int k) const {
    // With 4 cells and a projection of 2, block 4 is columns 16 to 19 and block 7 is columns 28
    // and 29. The result is a view, and writing through it changes the buffer.
    return buf.ColRange(k * cell_dim_, k == 7 ? proj_dim_ : cell_dim_);
  }
  // The upper bound also keeps the column counts within int32: 7 * 2^24 is 117440512, which leaves
  // room for the projection.
  void CheckCellDim() const {
    // The buffers hold 7 blocks of cell_dim_ columns and the projection.
    if (cell_dim_ <= 0 || cell_dim_ > (1 << 24))
      KALDI_ERR << "LstmProjected: <CellDim> must be positive and at most "
                << (1 << 24) << ", is " << cell_dim_;
  }
  void CheckReady() const {
    if (cell_dim_ <= 0 || w_gifo_x_.NumRows() != 4 * cell_dim_)
      KALDI_ERR << "LstmProjected: the component has no parameters yet "
                << "(initialise or read it first)";
    // Creates zeroed accumulators if they do not match the parameters yet. The cast is needed
    // because the check is const while this changes the object.
    if (w_gifo_x_corr_.NumRows() != 4 * cell_dim_)
      const_cast<LstmProjected *>(this)->ClearGradients();
  }
  void ClearGradients() {
    w_gifo_x_corr_.Resize(4 * cell_dim_, input_dim_, kSetZero);
    w_gifo_r_corr_.Resize(4 * cell_dim_, proj_dim_, kSetZero);
    bias_corr_.Resize(4 * cell_dim_, kSetZero);
    peephole_i_c_corr_.Resize(cell_dim_, kSetZero);
    peephole_f_c_corr_.Resize(cell_dim_, kSetZero);
    peephole_o_c_corr_.Resize(cell_dim_, kSetZero);
    w_r_m_corr_.Resize(proj_dim_, cell_dim_, kSetZero);
  }
  // Reads into a temporary and swaps only when the dimensions fit, so a mismatch raises an error
  // and leaves the target array unchanged.
  static void ReadChecked(std::istream &is, bool binary, int32 rows, int32 cols,
                          CuMatrix<BaseFloat> *m) {
    CuMatrix<BaseFloat> tmp;
    tmp.Read(is, binary);
    if (tmp.NumRows() != rows || tmp.NumCols() != cols)
      KALDI_ERR << "LstmProjected: read a " << tmp.NumRows() << " x "
                << tmp.NumCols() << " matrix, expected " << rows << " x "
                << cols;
    m->Swap(&tmp);
  }
  static void ReadChecked(std::istream &is, bool binary, int32 dim,
                          CuVector<BaseFloat> *v) {
    CuVector<BaseFloat> tmp;
    tmp.Read(is, binary);
    if (tmp.Dim() != dim)
      KALDI_ERR << "LstmProjected: read a vector of dimension " << tmp.Dim()
                << ", expected " << dim;
    v->Swap(&tmp);
  }
  static void PutMat(const CuMatrixBase<BaseFloat> &m, VectorBase<BaseFloat> *v,
                     int32 *offset) {
    int32 len = m.NumRows() * m.NumCols();
    // Rows are laid end to end, so any padding between matrix rows stays out of the vector. The
    // offset then moves on to where the next block starts.
    v->Range(*offset, len).CopyRowsFromMat(m.Mat());
    *offset += len;
  }
  static void PutVec(const CuVectorBase<BaseFloat> &x, VectorBase<BaseFloat> *v,
                     int32 *offset) {
    v->Range(*offset, x.Dim()).CopyFromVec(x.Vec());
    *offset += x.Dim();
  }
  static void TakeMat(const VectorBase<BaseFloat> &v, int32 *offset,
                      CuMatrixBase<BaseFloat> *m) {
    // The length comes from the target's present size, so it must have its final shape before the
    // call.
    int32 len = m->NumRows() * m->NumCols();
    m->Mat().CopyRowsFromVec(v.Range(*offset, len));
    *offset += len;
  }
  static void TakeVec(const VectorBase<BaseFloat> &v, int32 *offset,
                      CuVectorBase<BaseFloat> *x) {
    x->Vec().CopyFromVec(v.Range(*offset, x->Dim()));
    *offset += x->Dim();
  }
  // Limits each element on its own, which can change the gradient's direction: with a limit of
  // 250, {300, 10} becomes {250, 10}.
  void Clip(CuMatrixBase<BaseFloat> *m) const {
    m->ApplyFloor(-grad_clip_);
    m->ApplyCeiling(grad_clip_);
  }
  void Clip(CuVectorBase<BaseFloat> *v) const {
    v->ApplyFloor(-grad_clip_);
    v->ApplyCeiling(grad_clip_);
  }

  int32 cell_dim_;
  int32 proj_dim_;
  BaseFloat cell_clip_;
  BaseFloat diff_clip_;
  BaseFloat cell_diff_clip_;
  BaseFloat grad_clip_;

  // One row per stream, laid out like a buffer row. It outlives a call so that a long sequence can
  // be fed in pieces.
  CuMatrix<BaseFloat> prev_nnet_state_;

  // The parameters, each with an accumulator of the same shape whose name ends in corr_. A new
  // parameter must also be added to initialising, reading, writing, counting, the flat-vector
  // methods, clearing, clipping and updating.
  CuMatrix<BaseFloat> w_gifo_x_;
  CuMatrix<BaseFloat> w_gifo_x_corr_;
  CuMatrix<BaseFloat> w_gifo_r_;
  CuMatrix<BaseFloat> w_gifo_r_corr_;
  CuVector<BaseFloat> bias_;
  CuVector<BaseFloat> bias_corr_;
  CuVector<BaseFloat> peephole_i_c_;
  CuVector<BaseFloat> peephole_f_c_;
  CuVector<BaseFloat> peephole_o_c_;
  CuVector<BaseFloat> peephole_i_c_corr_;
  CuVector<BaseFloat> peephole_f_c_corr_;
  CuVector<BaseFloat> peephole_o_c_corr_;
  CuMatrix<BaseFloat> w_r_m_;
  CuMatrix<BaseFloat> w_r_m_corr_;

  // Both have (T + 2) * S rows and the same column blocks, so a row in one holds the errors for
  // the activations in the same row of the other. They are overwritten by the next pass.
  CuMatrix<BaseFloat> propagate_buf_;
  CuMatrix<BaseFloat> backpropagate_buf_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_LSTM_PROJECTED_H_
