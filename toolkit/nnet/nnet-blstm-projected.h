// Bidirectional LSTM with peepholes and recurrent projections: one
// direction runs forward in time, the other backward; the output puts the
// two projections side by side (forward first).
#ifndef KALDI_NNET_NNET_BLSTM_PROJECTED_H_
#define KALDI_NNET_NNET_BLSTM_PROJECTED_H_

#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// The parameters, gradients and buffers of one direction. Buffer rows hold
// time steps 0..T+1 (S rows each), steps 0 and T+1 being the zero borders;
// column blocks g, i, f, o, c, h, m (cell_dim each) and r (proj_dim).
struct BlstmDirection {
  // The gifo matrices stack the g, i, f and o parts as four groups of cell_dim rows, in the column
  // order of the buffers. The peepholes are vectors because each cell is connected only to its own
  // gates.
  CuMatrix<BaseFloat> w_gifo_x, w_gifo_r, w_r_m;
  CuVector<BaseFloat> bias, peephole_i_c, peephole_f_c, peephole_o_c;
  // These hold the gradients together with their momentum, so they must survive from one minibatch
  // to the next.
  CuMatrix<BaseFloat> w_gifo_x_corr, w_gifo_r_corr, w_r_m_corr;
  CuVector<BaseFloat> bias_corr, peephole_i_c_corr, peephole_f_c_corr,
      peephole_o_c_corr;
  // Filled by Forward and Backward and kept afterwards, since Gradients and InfoGradient read
  // them.
  CuMatrix<BaseFloat> propagate_buf, backpropagate_buf;

  // The contents are left undefined, so the caller has to fill every parameter after this call.
  void Resize(int32 C, int32 P, int32 I) {
    w_gifo_x.Resize(4 * C, I, kUndefined);
    w_gifo_r.Resize(4 * C, P, kUndefined);
    bias.Resize(4 * C, kUndefined);
    peephole_i_c.Resize(C, kUndefined);
    peephole_f_c.Resize(C, kUndefined);
    peephole_o_c.Resize(C, kUndefined);
    w_r_m.Resize(P, C, kUndefined);
  }
  // Besides sizing the buffers this wipes the accumulated momentum.
  void ClearGradients(int32 C, int32 P, int32 I) {
    w_gifo_x_corr.Resize(4 * C, I, kSetZero);
    w_gifo_r_corr.Resize(4 * C, P, kSetZero);
    bias_corr.Resize(4 * C, kSetZero);
    peephole_i_c_corr.Resize(C, kSetZero);
    peephole_f_c_corr.Resize(C, kSetZero);
    peephole_o_c_corr.Resize(C, kSetZero);
    w_r_m_corr.Resize(P, C, kSetZero);
  }
};

// Runs two independent LSTM recursions over the same input and joins their projections.
// PropagateFnc fills the activation buffers, BackpropagateFnc needs those buffers to fill the
// derivative buffers and then accumulates the gradients, and Update clips the gradients and
// applies them. The calls must therefore come in that order for the same minibatch. Input rows are
// interleaved by stream: all streams of the first time step, then all streams of the second, and
// so on.
class BlstmProjected : public MultistreamComponent {
 public:
  BlstmProjected(int32 input_dim, int32 output_dim)
      : MultistreamComponent(input_dim, output_dim),
        cell_dim_(0),
        proj_dim_(static_cast<int32>(output_dim / 2)),
        cell_clip_(50.0),
        diff_clip_(1.0),
        cell_diff_clip_(0.0),
        grad_clip_(250.0) {}
  ~BlstmProjected() {}

  Component *Copy() const { return new BlstmProjected(*this); }
  ComponentType GetType() const { return kBlstmProjected; }

  // Parameters uniform on [-ParamRange, ParamRange]; 1 is added to the
  // forget-gate biases.
  void InitData(std::istream &is) {
    float param_range = 0.1;
    std::string token;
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
    // Must precede the allocation below, because cell_dim_ is still 0 if the config gave no
    // <CellDim>.
    CheckDims();
    BlstmDirection *dirs[2] = {&f_, &b_};
    for (int k = 0; k < 2; k++) {
      BlstmDirection &d = *dirs[k];
      d.Resize(cell_dim_, proj_dim_, input_dim_);
      // RandUniform takes a centre and a full width, hence the factor 2: a range of 0.1 gives
      // width 0.2 and values from -0.1 to 0.1.
      RandUniform(0.0, 2.0 * param_range, &d.w_gifo_x);
      RandUniform(0.0, 2.0 * param_range, &d.w_gifo_r);
      RandUniform(0.0, 2.0 * param_range, &d.bias);
      RandUniform(0.0, 2.0 * param_range, &d.peephole_i_c);
      RandUniform(0.0, 2.0 * param_range, &d.peephole_f_c);
      RandUniform(0.0, 2.0 * param_range, &d.peephole_o_c);
      RandUniform(0.0, 2.0 * param_range, &d.w_r_m);
      // The forget gate is the third of the four groups g, i, f, o, so its biases start at 2 *
      // cell_dim_. The added 1 moves the gate towards open, which lets the cell keep its state
      // early in training.
      d.bias.Range(2 * cell_dim_, cell_dim_).Add(1.0);
      d.ClearGradients(cell_dim_, proj_dim_, input_dim_);
    }
    KALDI_ASSERT(learn_rate_coef_ >= 0.0);
    KALDI_ASSERT(bias_learn_rate_coef_ >= 0.0);
  }

  void ReadData(std::istream &is, bool binary) {
    // The settings may come in any order, and one that is absent keeps its present value. The loop
    // ends at the first character other than '<', where the parameters start.
    while ('<' == Peek(is, binary)) {
      std::string token;
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        // Several tokens begin with C, so the whole token is read and compared instead of being
        // expected. <ClipGradient> is accepted as another spelling of <GradClip>.
        case 'C':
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
    CheckDims();
    // Both directions are read into temporaries, so an error halfway through does not leave f_ and
    // b_ with a mixture of old and new weights.
    BlstmDirection dirs[2];
    for (int k = 0; k < 2; k++) {
      BlstmDirection &d = dirs[k];
      ReadChecked(is, binary, 4 * cell_dim_, input_dim_, &d.w_gifo_x);
      ReadChecked(is, binary, 4 * cell_dim_, proj_dim_, &d.w_gifo_r);
      ReadChecked(is, binary, 4 * cell_dim_, &d.bias);
      ReadChecked(is, binary, cell_dim_, &d.peephole_i_c);
      ReadChecked(is, binary, cell_dim_, &d.peephole_f_c);
      ReadChecked(is, binary, cell_dim_, &d.peephole_o_c);
      ReadChecked(is, binary, proj_dim_, cell_dim_, &d.w_r_m);
      d.ClearGradients(cell_dim_, proj_dim_, input_dim_);
    }
    // The temporaries have empty activation buffers, so after loading a forward pass is needed
    // before BackpropagateFnc accepts any rows.
    f_ = dirs[0];
    b_ = dirs[1];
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
    // The parameters carry no names in the stream; ReadData relies on this exact order, forward
    // direction first.
    const BlstmDirection *dirs[2] = {&f_, &b_};
    for (int k = 0; k < 2; k++) {
      const BlstmDirection &d = *dirs[k];
      d.w_gifo_x.Write(os, binary);
      d.w_gifo_r.Write(os, binary);
      d.bias.Write(os, binary);
      d.peephole_i_c.Write(os, binary);
      d.peephole_f_c.Write(os, binary);
      d.peephole_o_c.Write(os, binary);
      d.w_r_m.Write(os, binary);
    }
  }

  int32 NumParams() const {
    // Both directions have the same shapes, so the forward one is counted and doubled.
    return 2 *
           (f_.w_gifo_x.NumRows() * f_.w_gifo_x.NumCols() +
            f_.w_gifo_r.NumRows() * f_.w_gifo_r.NumCols() + f_.bias.Dim() +
            f_.peephole_i_c.Dim() + f_.peephole_f_c.Dim() +
            f_.peephole_o_c.Dim() + f_.w_r_m.NumRows() * f_.w_r_m.NumCols());
  }

  // Forward direction, then backward; each w_gifo_x, w_gifo_r, bias, the
  // three peepholes, w_r_m.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ASSERT(gradient->Dim() == NumParams());
    Gather(true, gradient);
  }
  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    Gather(false, params);
  }
  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    // The offset is advanced by each TakeMat or TakeVec call, so the order of the calls defines
    // the layout and has to match Gather.
    int32 offset = 0;
    BlstmDirection *dirs[2] = {&f_, &b_};
    for (int k = 0; k < 2; k++) {
      BlstmDirection &d = *dirs[k];
      TakeMat(params, &offset, &d.w_gifo_x);
      TakeMat(params, &offset, &d.w_gifo_r);
      TakeVec(params, &offset, &d.bias);
      TakeVec(params, &offset, &d.peephole_i_c);
      TakeVec(params, &offset, &d.peephole_f_c);
      TakeVec(params, &offset, &d.peephole_o_c);
      TakeMat(params, &offset, &d.w_r_m);
    }
    KALDI_ASSERT(offset == NumParams());
  }

  std::string Info() const {
    std::string ans =
        std::string("cell-dim 2x") + ToString(cell_dim_) + " " +
        "( learn_rate_coef_ " + ToString(learn_rate_coef_) +
        ", bias_learn_rate_coef_ " + ToString(bias_learn_rate_coef_) +
        ", cell_clip_ " + ToString(cell_clip_) + ", diff_clip_ " +
        ToString(diff_clip_) + ", grad_clip_ " + ToString(grad_clip_) + " )";
    const char *titles[2] = {"\n  Forward Direction weights:",
                             "\n  Backward Direction weights:"};
    const char *prefix[2] = {"f_", "b_"};
    const BlstmDirection *dirs[2] = {&f_, &b_};
    for (int k = 0; k < 2; k++) {
      const BlstmDirection &d = *dirs[k];
      std::string p = prefix[k];
      ans += std::string(titles[k]) + "\n  " + p + "w_gifo_x_  " +
             MomentStatistics(d.w_gifo_x) + "\n  " + p + "w_gifo_r_  " +
             MomentStatistics(d.w_gifo_r) + "\n  " + p + "bias_  " +
             MomentStatistics(d.bias) + "\n  " + p + "peephole_i_c_  " +
             MomentStatistics(d.peephole_i_c) + "\n  " + p + "peephole_f_c_  " +
             MomentStatistics(d.peephole_f_c) + "\n  " + p + "peephole_o_c_  " +
             MomentStatistics(d.peephole_o_c) + "\n  " + p + "w_r_m_  " +
             MomentStatistics(d.w_r_m);
    }
    return ans;
  }

  std::string InfoGradient() const {
    std::string ans = std::string("") + "( learn_rate_coef_ " +
                      ToString(learn_rate_coef_) + ", bias_learn_rate_coef_ " +
                      ToString(bias_learn_rate_coef_) + ", cell_clip_ " +
                      ToString(cell_clip_) + ", diff_clip_ " +
                      ToString(diff_clip_) + ", grad_clip_ " +
                      ToString(grad_clip_) + " )" + "\n  ### Gradients ";
    const char *prefix[2] = {"f_", "b_"};
    const BlstmDirection *dirs[2] = {&f_, &b_};
    for (int k = 0; k < 2; k++) {
      const BlstmDirection &d = *dirs[k];
      std::string p = prefix[k];
      if (k == 1) ans += "\n  ---";
      ans += "\n  " + p + "w_gifo_x_corr_  " +
             MomentStatistics(d.w_gifo_x_corr) + "\n  " + p +
             "w_gifo_r_corr_  " + MomentStatistics(d.w_gifo_r_corr) + "\n  " +
             p + "bias_corr_  " + MomentStatistics(d.bias_corr) + "\n  " + p +
             "peephole_i_c_corr_  " + MomentStatistics(d.peephole_i_c_corr) +
             "\n  " + p + "peephole_f_c_corr_  " +
             MomentStatistics(d.peephole_f_c_corr) + "\n  " + p +
             "peephole_o_c_corr_  " + MomentStatistics(d.peephole_o_c_corr) +
             "\n  " + p + "w_r_m_corr_  " + MomentStatistics(d.w_r_m_corr);
    }
    // Without a forward and a backward pass there are no activations or derivatives to report, and
    // the text ends after the gradients.
    if (f_.propagate_buf.NumRows() == 0 || f_.backpropagate_buf.NumRows() == 0)
      return ans;
    // Both tables are indexed by the block number used in Block, so their entries must follow the
    // column order of the buffers.
    static const char *const kAct[8] = {
        "YG_%s(-1..1)  ", "YI_%s(0..1)^  ", "YF_%s(0..1)^  ", "YO_%s(0..1)^  ",
        "YC_%s(-R..R)* ", "YH_%s(-1..1)  ", "YM_%s(-1..1)  ", "YR_%s(-R..R)  "};
    static const char *const kDiff[8] = {"DG_%s  ", "DI_%s^ ", "DF_%s^ ",
                                         "DO_%s^ ", "DC_%s* ", "DH_%s  ",
                                         "DM_%s  ", "DR_%s  "};
    // Changes the printing order only: the gates i, f, o come first, then g, c, h, m and r.
    static const int kOrder[8] = {1, 2, 3, 0, 4, 5, 6, 7};
    const char *dir_names[2] = {"FW", "BW"};
    ans += "\n\n  ### Activations (mostly after non-linearities)";
    for (int k = 0; k < 2; k++) {
      if (k == 1) ans += "\n  ---";
      for (int j = 0; j < 8; j++)
        ans += "\n  " + Label(kAct[kOrder[j]], dir_names[k]) +
               MomentStatistics(Block(dirs[k]->propagate_buf, kOrder[j]));
    }
    ans += "\n\n  ### Derivatives (w.r.t. inputs of non-linearities)";
    for (int k = 0; k < 2; k++) {
      if (k == 1) ans += "\n  ---";
      for (int j = 0; j < 8; j++)
        ans += "\n  " + Label(kDiff[kOrder[j]], dir_names[k]) +
               MomentStatistics(Block(dirs[k]->backpropagate_buf, kOrder[j]));
    }
    return ans;
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    const int32 S = NumStreams();
    // Each time step must supply one row for every stream; otherwise the division below would drop
    // the remainder.
    KALDI_ASSERT(in.NumRows() % S == 0);
    const int32 T = in.NumRows() / S;
    // Both directions read the same input and write only to their own buffers, so neither depends
    // on the other's result.
    Forward(in, S, T, false, &f_);
    Forward(in, S, T, true, &b_);
    // Block 7 is the projection. RowRange takes a start and a length, so this skips the S rows of
    // border step 0 and stops before step T+1.
    out->ColRange(0, proj_dim_)
        .CopyFromMat(Block(f_.propagate_buf, 7).RowRange(S, T * S));
    out->ColRange(proj_dim_, proj_dim_)
        .CopyFromMat(Block(b_.propagate_buf, 7).RowRange(S, T * S));
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    CheckReady();
    const int32 S = NumStreams();
    const int32 T = in.NumRows() / S;
    // The buffers must come from a forward pass with the same number of rows. With S = 2 and T = 3
    // that means 10 rows, the two borders included. The test compares sizes only, so the caller
    // still has to pass the same input.
    if (f_.propagate_buf.NumRows() != (T + 2) * S ||
        b_.propagate_buf.NumRows() != (T + 2) * S)
      KALDI_ERR << "BlstmProjected: backpropagation of " << in.NumRows()
                << " rows without the forward pass of them";
    // The columns of out_diff are split as PropagateFnc joined them, forward projection first.
    Backward(in, out_diff.ColRange(0, proj_dim_), S, T, false, &f_);
    Backward(in, out_diff.ColRange(proj_dim_, proj_dim_), S, T, true, &b_);
    // The first four column blocks hold the derivatives at the inputs of g, i, f and o, which is
    // where the layer input enters. The factor 0 overwrites in_diff, and the second product adds
    // the other direction with factor 1.
    in_diff->AddMatMat(
        1.0, f_.backpropagate_buf.ColRange(0, 4 * cell_dim_).RowRange(S, T * S),
        kNoTrans, f_.w_gifo_x, kNoTrans, 0.0);
    in_diff->AddMatMat(
        1.0, b_.backpropagate_buf.ColRange(0, 4 * cell_dim_).RowRange(S, T * S),
        kNoTrans, b_.w_gifo_x, kNoTrans, 1.0);
    // The gradients are accumulated here and not in Update, so the momentum factor is applied once
    // for every call of this method.
    Gradients(in, S, T, false, &f_);
    Gradients(in, S, T, true, &b_);
  }

  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    CheckReady();
    // Neither argument of Update is used: the step relies on the gradients that BackpropagateFnc
    // has already accumulated.
    const BaseFloat lr = opts_.learn_rate;
    BlstmDirection *dirs[2] = {&f_, &b_};
    for (int k = 0; k < 2; k++) {
      BlstmDirection &d = *dirs[k];
      // Clipping changes the stored buffers, so the momentum goes on from the clipped values. With
      // a limit of 250 an element of 300 becomes 250, and a momentum of 0.9 carries 225 into the
      // next minibatch. A limit of 0 turns clipping off.
      if (grad_clip_ > 0.0) {
        Clip(&d.w_gifo_x_corr);
        Clip(&d.w_gifo_r_corr);
        Clip(&d.bias_corr);
        Clip(&d.w_r_m_corr);
        Clip(&d.peephole_i_c_corr);
        Clip(&d.peephole_f_c_corr);
        Clip(&d.peephole_o_c_corr);
      }
    }
    for (int k = 0; k < 2; k++) {
      BlstmDirection &d = *dirs[k];
      d.w_gifo_x.AddMat(-lr * learn_rate_coef_, d.w_gifo_x_corr);
      d.w_gifo_r.AddMat(-lr * learn_rate_coef_, d.w_gifo_r_corr);
      // The peepholes below share the learning-rate coefficient of the bias, while the matrices
      // use learn_rate_coef_.
      d.bias.AddVec(-lr * bias_learn_rate_coef_, d.bias_corr, 1.0);
      d.peephole_i_c.AddVec(-lr * bias_learn_rate_coef_, d.peephole_i_c_corr,
                            1.0);
      d.peephole_f_c.AddVec(-lr * bias_learn_rate_coef_, d.peephole_f_c_corr,
                            1.0);
      d.peephole_o_c.AddVec(-lr * bias_learn_rate_coef_, d.peephole_o_c_corr,
                            1.0);
      d.w_r_m.AddMat(-lr * learn_rate_coef_, d.w_r_m_corr);
    }
  }

 private:
  // Returns a view and not a copy, so writing to the result changes the buffer. Blocks 0 to 6 are
  // cell_dim_ wide; block 7 starts at 7 * cell_dim_ and has the width of the projection.
  CuSubMatrix<BaseFloat> Block(const CuMatrixBase<BaseFloat> &buf,
                               int k) const {
    return buf.ColRange(k * cell_dim_, k == 7 ? proj_dim_ : cell_dim_);
  }
  // The pattern must contain %s, since the position found is used without a test.
  static std::string Label(const char *pattern, const char *dir) {
    std::string s(pattern);
    size_t pos = s.find("%s");
    return s.replace(pos, 2, dir);
  }

  // One direction's forward recursion; reverse runs from T down to 1 with
  // step t+1 as the previous one.
  void Forward(const CuMatrixBase<BaseFloat> &in, int32 S, int32 T,
               bool reverse, BlstmDirection *d) {
    const int32 C = cell_dim_;
    // Clearing the whole buffer makes the border steps zero, so every call starts from an empty
    // state and nothing carries over from the previous minibatch. Step t occupies rows t * S to t
    // * S + S - 1.
    d->propagate_buf.Resize((T + 2) * S, 7 * C + proj_dim_, kSetZero);
    CuMatrix<BaseFloat> &buf = d->propagate_buf;
    CuSubMatrix<BaseFloat> YGIFO(buf.ColRange(0, 4 * C));
    CuSubMatrix<BaseFloat> YC(Block(buf, 4)), YR(Block(buf, 7));
    // The input and bias terms do not depend on other time steps, so they are computed for all
    // steps in one product. The loop then adds only the recurrent and peephole terms.
    YGIFO.RowRange(S, T * S).AddMatMat(1.0, in, kNoTrans, d->w_gifo_x, kTrans,
                                       0.0);
    YGIFO.RowRange(S, T * S).AddVecToRows(1.0, d->bias);
    for (int32 n = 1; n <= T; n++) {
      // With T = 3 the forward direction visits 1, 2, 3 and starts from border step 0; the reverse
      // one visits 3, 2, 1 and starts from border step 4.
      int32 t = reverse ? T + 1 - n : n, prev = reverse ? t + 1 : t - 1;
      CuSubMatrix<BaseFloat> step(buf.RowRange(t * S, S));
      CuSubMatrix<BaseFloat> y_g(Block(step, 0)), y_i(Block(step, 1)),
          y_f(Block(step, 2)), y_o(Block(step, 3)), y_c(Block(step, 4)),
          y_h(Block(step, 5)), y_m(Block(step, 6)), y_r(Block(step, 7));
      // This view overlaps y_g, y_i, y_f and y_o, so the recurrent term added here reaches all
      // four before their non-linearities are applied.
      CuSubMatrix<BaseFloat> y_gifo(step.ColRange(0, 4 * C));
      const CuSubMatrix<BaseFloat> c_prev(YC.RowRange(prev * S, S));
      y_gifo.AddMatMat(1.0, YR.RowRange(prev * S, S), kNoTrans, d->w_gifo_r,
                       kTrans, 1.0);
      // The input and forget gates look at the previous cell state, because the new one depends on
      // them and does not exist yet.
      y_i.AddMatDiagVec(1.0, c_prev, kNoTrans, d->peephole_i_c, 1.0);
      y_f.AddMatDiagVec(1.0, c_prev, kNoTrans, d->peephole_f_c, 1.0);
      y_i.Sigmoid(y_i);
      y_f.Sigmoid(y_f);
      y_g.Tanh(y_g);
      // The new state is g * i plus the previous state times f. For g = 0.5, i = 0.8, a previous
      // state of 2 and f = 0.9 this gives 0.4 + 1.8 = 2.2.
      y_c.AddMatMatElements(1.0, y_g, y_i, 0.0);
      y_c.AddMatMatElements(1.0, c_prev, y_f, 1.0);
      // The state is limited before the output gate, y_h and the next step read it, so all of them
      // see the clipped value. A limit of 0 leaves the state unbounded.
      if (cell_clip_ > 0.0) {
        y_c.ApplyFloor(-cell_clip_);
        y_c.ApplyCeiling(cell_clip_);
      }
      // The output gate looks at the new cell state, so its sigmoid has to wait until y_c is
      // final.
      y_o.AddMatDiagVec(1.0, y_c, kNoTrans, d->peephole_o_c, 1.0);
      y_o.Sigmoid(y_o);
      y_h.Tanh(y_c);
      y_m.AddMatMatElements(1.0, y_h, y_o, 0.0);
      // The projection is both the output of this step and the recurrent input of the next one.
      y_r.AddMatMat(1.0, y_m, kNoTrans, d->w_r_m, kTrans, 0.0);
      // Padding steps are zeroed in every block. For a stream of length 3 with T = 5, steps 4 and
      // 5 become zero, so the reverse direction reaches step 3 with an empty state, as if the
      // sequence ended there. With an empty length list no step is masked.
      for (size_t s = 0; s < sequence_lengths_.size(); s++)
        if (t > sequence_lengths_[s]) step.Row(s).SetZero();
    }
  }

  // One direction's backward recursion ("next" is the step after t in the
  // direction's own order).
  void Backward(const CuMatrixBase<BaseFloat> &in,
                const CuMatrixBase<BaseFloat> &out_diff, int32 S, int32 T,
                bool reverse, BlstmDirection *d) {
    const int32 C = cell_dim_;
    // The zeroed borders serve as the "next" step of the first step processed, which therefore
    // receives no derivative from the recursion.
    d->backpropagate_buf.Resize((T + 2) * S, 7 * C + proj_dim_, kSetZero);
    const CuMatrix<BaseFloat> &ybuf = d->propagate_buf;
    CuMatrix<BaseFloat> &dbuf = d->backpropagate_buf;
    CuSubMatrix<BaseFloat> YC(Block(ybuf, 4)), YF(Block(ybuf, 2));
    CuSubMatrix<BaseFloat> DGIFO(dbuf.ColRange(0, 4 * C));
    CuSubMatrix<BaseFloat> DI(Block(dbuf, 1)), DF(Block(dbuf, 2)),
        DC(Block(dbuf, 4)), DR(Block(dbuf, 7));
    // The derivative of the output is placed in the projection block first; the loop adds the
    // recurrent part to it.
    DR.RowRange(S, T * S).CopyFromMat(out_diff);
    for (int32 n = 1; n <= T; n++) {
      // The steps are visited in the opposite order to Forward. With T = 3 the forward direction
      // goes 3, 2, 1 and the reverse one 1, 2, 3, so the derivatives of "next" are ready when they
      // are needed.
      int32 t = reverse ? n : T + 1 - n;
      int32 next = reverse ? t - 1 : t + 1, prev = reverse ? t + 1 : t - 1;
      CuSubMatrix<BaseFloat> ystep(ybuf.RowRange(t * S, S));
      CuSubMatrix<BaseFloat> y_g(Block(ystep, 0)), y_i(Block(ystep, 1)),
          y_f(Block(ystep, 2)), y_o(Block(ystep, 3)), y_h(Block(ystep, 5));
      CuSubMatrix<BaseFloat> dstep(dbuf.RowRange(t * S, S));
      CuSubMatrix<BaseFloat> d_g(Block(dstep, 0)), d_i(Block(dstep, 1)),
          d_f(Block(dstep, 2)), d_o(Block(dstep, 3)), d_c(Block(dstep, 4)),
          d_h(Block(dstep, 5)), d_m(Block(dstep, 6)), d_r(Block(dstep, 7));
      CuSubMatrix<BaseFloat> d_gifo(dstep.ColRange(0, 4 * C));
      // The projection of step t feeds g, i, f and o of the next step, so their derivatives return
      // through the recurrent weights and are added to the output derivative already stored.
      d_r.AddMatMat(1.0, DGIFO.RowRange(next * S, S), kNoTrans, d->w_gifo_r,
                    kNoTrans, 1.0);
      d_m.AddMatMat(1.0, d_r, kNoTrans, d->w_r_m, kNoTrans, 0.0);
      // y_m is the product y_h * y_o, so each factor receives d_m times the other one. DiffTanh
      // and DiffSigmoid then carry the result to the input of the non-linearity, using the stored
      // output value: 1 - y * y for tanh and y * (1 - y) for the sigmoid.
      d_h.AddMatMatElements(1.0, d_m, y_o, 0.0);
      d_h.DiffTanh(y_h, d_h);
      d_o.AddMatMatElements(1.0, d_m, y_h, 0.0);
      d_o.DiffSigmoid(y_o, d_o);
      // The cell state acts in five places: y_h of this step, the state of the next step through
      // its forget gate, the next input and forget gates through their peepholes, and this step's
      // output gate through its peephole. The additions up to the clipping collect these five
      // parts, so d_h and d_o must be complete before them.
      d_c.AddMat(1.0, d_h);
      d_c.AddMatMatElements(1.0, DC.RowRange(next * S, S),
                            YF.RowRange(next * S, S), 1.0);
      d_c.AddMatDiagVec(1.0, DI.RowRange(next * S, S), kNoTrans,
                        d->peephole_i_c, 1.0);
      d_c.AddMatDiagVec(1.0, DF.RowRange(next * S, S), kNoTrans,
                        d->peephole_f_c, 1.0);
      d_c.AddMatDiagVec(1.0, d_o, kNoTrans, d->peephole_o_c, 1.0);
      // Limited before the gates use it and before it passes to the preceding step, which curbs
      // growth over long sequences. The initial value 0 turns this off.
      if (cell_diff_clip_ > 0.0) {
        d_c.ApplyFloor(-cell_diff_clip_);
        d_c.ApplyCeiling(cell_diff_clip_);
      }
      // In the cell update the forget gate multiplies the previous state, while y_i and y_g
      // multiply each other. That is why d_f uses the state of prev and d_i and d_g use the
      // opposite factor.
      d_f.AddMatMatElements(1.0, d_c, YC.RowRange(prev * S, S), 0.0);
      d_f.DiffSigmoid(y_f, d_f);
      d_i.AddMatMatElements(1.0, d_c, y_g, 0.0);
      d_i.DiffSigmoid(y_i, d_i);
      d_g.AddMatMatElements(1.0, d_c, y_i, 0.0);
      d_g.DiffTanh(y_g, d_g);
      // Clips the four blocks after all of them are final. The limited values are what the next
      // iteration, the input derivative and the gradients read.
      if (diff_clip_ > 0.0) {
        d_gifo.ApplyFloor(-diff_clip_);
        d_gifo.ApplyCeiling(diff_clip_);
      }
      // Removes derivatives on padding steps, including any that out_diff had there, so those
      // steps add nothing to the gradients or to in_diff.
      for (size_t s = 0; s < sequence_lengths_.size(); s++)
        if (t > sequence_lengths_[s]) dstep.Row(s).SetZero();
    }
  }

  // The gradients of one direction (with momentum). The recurrent inputs
  // of step t are those of its previous step: t-1 forward, t+1 backward.
  void Gradients(const CuMatrixBase<BaseFloat> &in, int32 S, int32 T,
                 bool reverse, BlstmDirection *d) {
    const int32 C = cell_dim_;
    const BaseFloat mmt = opts_.momentum;
    const CuMatrix<BaseFloat> &ybuf = d->propagate_buf;
    const CuMatrix<BaseFloat> &dbuf = d->backpropagate_buf;
    // First buffer row of the "previous" steps that pair with steps 1..T. The forward direction
    // starts at step 0 and covers 0..T-1; the reverse one starts at step 2, row 2 * S, and covers
    // 2..T+1. The zero border at the end supplies the missing neighbour.
    const int32 prev_row = reverse ? 2 * S : 0;
    CuSubMatrix<BaseFloat> DGIFO(dbuf.ColRange(0, 4 * C).RowRange(S, T * S));
    d->w_gifo_x_corr.AddMatMat(1.0, DGIFO, kTrans, in, kNoTrans, mmt);
    // Multiplies the derivatives of each step by the projection that Forward fed into that step,
    // hence the shifted rows.
    d->w_gifo_r_corr.AddMatMat(1.0, DGIFO, kTrans,
                               Block(ybuf, 7).RowRange(prev_row, T * S),
                               kNoTrans, mmt);
    d->bias_corr.AddRowSumMat(1.0, DGIFO, mmt);
    // Only the diagonal of the product is needed: for each cell, the sum over all rows of gate
    // derivative times cell state. A full cell_dim_ by cell_dim_ matrix is not formed.
    d->peephole_i_c_corr.AddDiagMatMat(
        1.0, Block(dbuf, 1).RowRange(S, T * S), kTrans,
        Block(ybuf, 4).RowRange(prev_row, T * S), kNoTrans, mmt);
    d->peephole_f_c_corr.AddDiagMatMat(
        1.0, Block(dbuf, 2).RowRange(S, T * S), kTrans,
        Block(ybuf, 4).RowRange(prev_row, T * S), kNoTrans, mmt);
    // Uses the rows of the same step and not the shifted ones, because the output gate sees the
    // new cell state.
    d->peephole_o_c_corr.AddDiagMatMat(
        1.0, Block(dbuf, 3).RowRange(S, T * S), kTrans,
        Block(ybuf, 4).RowRange(S, T * S), kNoTrans, mmt);
    d->w_r_m_corr.AddMatMat(1.0, Block(dbuf, 7).RowRange(S, T * S), kTrans,
                            Block(ybuf, 6).RowRange(S, T * S), kNoTrans, mmt);
  }

  // Writes either the gradients or the parameters with one shared order, so that the two vectors
  // match element by element. SetParams has to follow the same order.
  void Gather(bool grad, VectorBase<BaseFloat> *v) const {
    int32 offset = 0;
    const BlstmDirection *dirs[2] = {&f_, &b_};
    for (int k = 0; k < 2; k++) {
      const BlstmDirection &d = *dirs[k];
      PutMat(grad ? d.w_gifo_x_corr : d.w_gifo_x, v, &offset);
      PutMat(grad ? d.w_gifo_r_corr : d.w_gifo_r, v, &offset);
      PutVec(grad ? d.bias_corr : d.bias, v, &offset);
      PutVec(grad ? d.peephole_i_c_corr : d.peephole_i_c, v, &offset);
      PutVec(grad ? d.peephole_f_c_corr : d.peephole_f_c, v, &offset);
      PutVec(grad ? d.peephole_o_c_corr : d.peephole_o_c, v, &offset);
      PutMat(grad ? d.w_r_m_corr : d.w_r_m, v, &offset);
    }
    KALDI_ASSERT(offset == NumParams());
  }

  void CheckDims() const {
    // The buffers hold 7 blocks of cell_dim_ columns and the projection.
    if (cell_dim_ <= 0 || cell_dim_ > (1 << 24))
      KALDI_ERR << "BlstmProjected: <CellDim> must be positive and at most "
                << (1 << 24) << ", is " << cell_dim_;
    // The constructor halves the output dimension with integer division. An output of 641 would
    // give two projections of 320 and leave one column that neither direction fills.
    if (output_dim_ <= 0 || output_dim_ % 2 != 0)
      KALDI_ERR << "BlstmProjected: the output dimension " << output_dim_
                << " must be even (two projections)";
  }
  // Stops a pass when the weights do not fit cell_dim_, as on a component that was neither
  // initialised nor read.
  void CheckReady() const {
    if (cell_dim_ <= 0 || f_.w_gifo_x.NumRows() != 4 * cell_dim_ ||
        b_.w_gifo_x.NumRows() != 4 * cell_dim_)
      KALDI_ERR << "BlstmProjected: the component has no parameters yet "
                << "(initialise or read it first)";
    // The gradients of both directions are sized together, so testing the forward ones is enough.
    // Buffers of the right size are left alone, because they hold the momentum.
    if (f_.w_gifo_x_corr.NumRows() != 4 * cell_dim_) {
      BlstmProjected *self = const_cast<BlstmProjected *>(this);
      self->f_.ClearGradients(cell_dim_, proj_dim_, input_dim_);
      self->b_.ClearGradients(cell_dim_, proj_dim_, input_dim_);
    }
  }
  // Read takes the shape from the stream, so it is compared with the expected one here; a mismatch
  // is reported before the matrix reaches the component.
  static void ReadChecked(std::istream &is, bool binary, int32 rows, int32 cols,
                          CuMatrix<BaseFloat> *m) {
    m->Read(is, binary);
    if (m->NumRows() != rows || m->NumCols() != cols)
      KALDI_ERR << "BlstmProjected: read a " << m->NumRows() << " x "
                << m->NumCols() << " matrix, expected " << rows << " x "
                << cols;
  }
  static void ReadChecked(std::istream &is, bool binary, int32 dim,
                          CuVector<BaseFloat> *v) {
    v->Read(is, binary);
    if (v->Dim() != dim)
      KALDI_ERR << "BlstmProjected: read a vector of dimension " << v->Dim()
                << ", expected " << dim;
  }
  static void PutMat(const CuMatrixBase<BaseFloat> &m, VectorBase<BaseFloat> *v,
                     int32 *offset) {
    // Elements are stored row by row, and the offset moves past them so the next call continues
    // where this one ended.
    int32 len = m.NumRows() * m.NumCols();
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
    // The length comes from the destination, so the matrix must already have its final size.
    int32 len = m->NumRows() * m->NumCols();
    m->Mat().CopyRowsFromVec(v.Range(*offset, len));
    *offset += len;
  }
  static void TakeVec(const VectorBase<BaseFloat> &v, int32 *offset,
                      CuVectorBase<BaseFloat> *x) {
    x->Vec().CopyFromVec(v.Range(*offset, x->Dim()));
    *offset += x->Dim();
  }
  // Limits each element on its own and does not rescale the whole matrix, so the direction of the
  // gradient can change.
  void Clip(CuMatrixBase<BaseFloat> *m) const {
    m->ApplyFloor(-grad_clip_);
    m->ApplyCeiling(grad_clip_);
  }
  void Clip(CuVectorBase<BaseFloat> *v) const {
    v->ApplyFloor(-grad_clip_);
    v->ApplyCeiling(grad_clip_);
  }

  // Stays 0 until InitData or ReadData sets it, which is how CheckReady recognises an unprepared
  // component.
  int32 cell_dim_;
  int32 proj_dim_;  // per direction
  // Bound on the absolute value of the cell state in Forward; for this and the three limits below,
  // a value of 0 or less means no clipping.
  BaseFloat cell_clip_;
  BaseFloat diff_clip_;
  BaseFloat cell_diff_clip_;
  BaseFloat grad_clip_;
  BlstmDirection f_;  // forward in time
  BlstmDirection b_;  // backward in time
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_BLSTM_PROJECTED_H_
