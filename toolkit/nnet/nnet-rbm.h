// Restricted Boltzmann machines for layer-wise pre-training.
#ifndef KALDI_NNET_NNET_RBM_H_
#define KALDI_NNET_NNET_RBM_H_

#include <string>

#include "cudamatrix/cu-math.h"
#include "cudamatrix/cu-rand.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-nnet.h"
#include "nnet/nnet-utils.h"
#include "nnet/nnet-various.h"

namespace kaldi {
namespace nnet1 {

// The RBM interface: the forward pass gives hidden probabilities,
// Reconstruct the visible ones, RbmUpdate one contrastive-divergence step.
// RBMs are not back-propagated through.
class RbmBase : public Component {
 public:
  // Model files store these types as the words "bern" and "gauss", not as the enum's numbers.
  typedef enum { Bernoulli, Gaussian } RbmNodeType;

  RbmBase(int32 dim_in, int32 dim_out) : Component(dim_in, dim_out) {}

  // Visible probabilities (or means) of hidden states.
  virtual void Reconstruct(const CuMatrixBase<BaseFloat> &hid_state,
                           CuMatrix<BaseFloat> *vis_probs) = 0;
  // One step from positive- and negative-phase statistics.
  virtual void RbmUpdate(const CuMatrixBase<BaseFloat> &pos_vis,
                         const CuMatrixBase<BaseFloat> &pos_hid,
                         const CuMatrixBase<BaseFloat> &neg_vis,
                         const CuMatrixBase<BaseFloat> &neg_hid) = 0;

  virtual RbmNodeType VisType() const = 0;
  virtual RbmNodeType HidType() const = 0;

  // Writes the RBM as the components of a feed-forward network (an
  // AffineTransform, and a Sigmoid for Bernoulli hidden units).
  virtual void WriteAsNnet(std::ostream &os, bool binary) const = 0;

  // Keeps its own copy of the options. RbmUpdate may lower the learning rate in that copy, and
  // setting the options again replaces the lowered value.
  void SetRbmTrainOptions(const RbmTrainOptions &opts) { rbm_opts_ = opts; }
  const RbmTrainOptions &GetRbmTrainOptions() const { return rbm_opts_; }

  // No backward pass: the input derivative stays as it is.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {}

 protected:
  RbmTrainOptions rbm_opts_;

 private:
  // Hides Component::Backpropagate, as the toolkit does.
  void Backpropagate(const CuMatrixBase<BaseFloat> &in,
                     const CuMatrixBase<BaseFloat> &out,
                     const CuMatrixBase<BaseFloat> &out_diff,
                     CuMatrix<BaseFloat> *in_diff) {}
};

// An RBM with one weight matrix used in both directions: multiplied by its transpose to get hidden
// units from visible ones, and directly to go back. Each direction adds its own bias, and each
// side's node type decides whether a sigmoid follows. The parameters are empty after construction,
// so InitData or ReadData has to run before the methods that call CheckReady. The corr members
// carry momentum from one RbmUpdate to the next and are not saved by WriteData.
class Rbm : public RbmBase {
 public:
  // Node types start as Bernoulli (the toolkit leaves them unset until
  // InitData or ReadData).
  Rbm(int32 dim_in, int32 dim_out)
      : RbmBase(dim_in, dim_out),
        vis_type_(RbmBase::Bernoulli),
        hid_type_(RbmBase::Bernoulli) {}
  ~Rbm() {}

  // The copy takes along the momentum buffers and training options as well as the parameters.
  Component *Copy() const { return new Rbm(*this); }
  ComponentType GetType() const { return kRbm; }

  // Both node types must be given, since an empty name is refused below; the other settings have
  // defaults. With a CMVN file, the visible bias mean and range are read but not used.
  void InitData(std::istream &is) {
    std::string vis_type, hid_type, vis_bias_cmvn_file, token;
    float vis_bias_mean = 0.0, vis_bias_range = 0.0, hid_bias_mean = 0.0,
          hid_bias_range = 0.0, param_stddev = 0.1;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<VisibleType>")
        ReadToken(is, false, &vis_type);
      else if (token == "<HiddenType>")
        ReadToken(is, false, &hid_type);
      else if (token == "<VisibleBiasMean>")
        ReadBasicType(is, false, &vis_bias_mean);
      else if (token == "<VisibleBiasRange>")
        ReadBasicType(is, false, &vis_bias_range);
      else if (token == "<HiddenBiasMean>")
        ReadBasicType(is, false, &hid_bias_mean);
      else if (token == "<HiddenBiasRange>")
        ReadBasicType(is, false, &hid_bias_range);
      else if (token == "<ParamStddev>")
        ReadBasicType(is, false, &param_stddev);
      else if (token == "<VisibleBiasCmvnFilename>")
        ReadToken(is, false, &vis_bias_cmvn_file);
      else
        KALDI_ERR << "Unknown token " << token << " Typo in config?";
    }
    // Resolving both names into locals first means that a wrong one raises an error before any
    // member has changed.
    RbmNodeType vt, ht;
    if (vis_type == "bern" || vis_type == "Bernoulli")
      vt = RbmBase::Bernoulli;
    else if (vis_type == "gauss" || vis_type == "Gaussian")
      vt = RbmBase::Gaussian;
    else
      KALDI_ERR << "Wrong <VisibleType>" << vis_type;
    if (hid_type == "bern" || hid_type == "Bernoulli")
      ht = RbmBase::Bernoulli;
    else if (hid_type == "gauss" || hid_type == "Gaussian")
      ht = RbmBase::Gaussian;
    else
      KALDI_ERR << "Wrong <HiddenType>" << hid_type;
    vis_type_ = vt;
    hid_type_ = ht;
    vis_hid_.Resize(OutputDim(), InputDim());
    // Random weights make the hidden units differ from the start; with identical weights and
    // biases they would compute the same values.
    RandGauss(0.0, param_stddev, &vis_hid_);
    hid_bias_.Resize(OutputDim());
    RandUniform(hid_bias_mean, hid_bias_range, &hid_bias_);
    if (vis_bias_cmvn_file == "") {
      vis_bias_.Resize(InputDim());
      RandUniform(vis_bias_mean, vis_bias_range, &vis_bias_);
    } else {
      // Visible biases from the means of a CMVN network (an AddShift
      // holding minus the means): the logits of the clipped means.
      KALDI_LOG << "Initializing from <VisibleBiasCmvnFilename> "
                << vis_bias_cmvn_file;
      Nnet cmvn;
      cmvn.Read(vis_bias_cmvn_file);
      KALDI_ASSERT(cmvn.NumComponents() > 0);
      KALDI_ASSERT(InputDim() == cmvn.InputDim());
      AddShift *shift = dynamic_cast<AddShift *>(&cmvn.GetComponent(0));
      if (shift == NULL)
        KALDI_ERR << "<VisibleBiasCmvnFilename>: the first component of "
                  << vis_bias_cmvn_file << " is not an <AddShift>";
      Vector<BaseFloat> p(cmvn.InputDim());
      shift->GetParams(&p);
      // Undoes the sign of the shift: a stored -0.8 becomes the mean 0.8.
      p.Scale(-1.0);
      // A mean of 0 or 1 would have an infinite logit. Clipping bounds the biases to about -9.21
      // and 9.21.
      p.ApplyFloor(0.0001);
      p.ApplyCeiling(0.9999);
      Vector<BaseFloat> logit_p(p.Dim());
      for (int32 d = 0; d < p.Dim(); d++)
        logit_p(d) = Log(p(d)) - Log(1.0 - p(d));
      vis_bias_ = logit_p;
      KALDI_ASSERT(vis_bias_.Dim() == InputDim());
    }
  }

  // The order is fixed by WriteData: visible type, hidden type, weights, visible biases, hidden
  // biases.
  void ReadData(std::istream &is, bool binary) {
    std::string vis_node_type, hid_node_type;
    ReadToken(is, binary, &vis_node_type);
    ReadToken(is, binary, &hid_node_type);
    if (vis_node_type == "bern")
      vis_type_ = RbmBase::Bernoulli;
    else if (vis_node_type == "gauss")
      vis_type_ = RbmBase::Gaussian;
    if (hid_node_type == "bern")
      hid_type_ = RbmBase::Bernoulli;
    else if (hid_node_type == "gauss")
      hid_type_ = RbmBase::Gaussian;
    CuMatrix<BaseFloat> vis_hid;
    CuVector<BaseFloat> vis_bias, hid_bias;
    vis_hid.Read(is, binary);
    vis_bias.Read(is, binary);
    hid_bias.Read(is, binary);
    // Weight rows are hidden units and columns are visible ones. All shapes are checked on the
    // temporaries, so a mismatch leaves the old parameters in place.
    KALDI_ASSERT(vis_hid.NumRows() == output_dim_);
    KALDI_ASSERT(vis_hid.NumCols() == input_dim_);
    KALDI_ASSERT(vis_bias.Dim() == input_dim_);
    KALDI_ASSERT(hid_bias.Dim() == output_dim_);
    vis_hid_.Swap(&vis_hid);
    vis_bias_.Swap(&vis_bias);
    hid_bias_.Swap(&hid_bias);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, vis_type_ == Bernoulli ? "bern" : "gauss");
    WriteToken(os, binary, hid_type_ == Bernoulli ? "bern" : "gauss");
    vis_hid_.Write(os, binary);
    vis_bias_.Write(os, binary);
    hid_bias_.Write(os, binary);
  }

  // Hidden probabilities sigmoid(x W^T + b_h) (no sigmoid for Gaussian
  // hidden units).
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    // The factor 0.0 discards whatever the output held and leaves the bias in each row. The
    // product must come second and use 1.0, or it would wipe out the bias.
    out->AddVecToRows(1.0, hid_bias_, 0.0);
    out->AddMatMat(1.0, in, kNoTrans, vis_hid_, kTrans, 1.0);
    if (hid_type_ == RbmBase::Bernoulli) out->Sigmoid(*out);
  }

  // Visible probabilities sigmoid(h W + b_v) (linear for Gaussian visible
  // units).
  void Reconstruct(const CuMatrixBase<BaseFloat> &hid_state,
                   CuMatrix<BaseFloat> *vis_probs) {
    CheckReady();
    if (output_dim_ != hid_state.NumCols()) {
      KALDI_ERR << "Nonmatching dims, component:" << output_dim_
                << " data:" << hid_state.NumCols();
    }
    // Storage of the right shape is reused; its old contents do not matter because the next step
    // overwrites them.
    if (input_dim_ != vis_probs->NumCols() ||
        hid_state.NumRows() != vis_probs->NumRows())
      vis_probs->Resize(hid_state.NumRows(), input_dim_);
    vis_probs->AddVecToRows(1.0, vis_bias_, 0.0);
    // Uses the weights untransposed, unlike PropagateFnc: hidden states of frames x hidden times
    // hidden x visible give frames x visible.
    vis_probs->AddMatMat(1.0, hid_state, kNoTrans, vis_hid_, kNoTrans, 1.0);
    if (vis_type_ == RbmBase::Bernoulli) vis_probs->Sigmoid(*vis_probs);
  }

  void RbmUpdate(const CuMatrixBase<BaseFloat> &pos_vis,
                 const CuMatrixBase<BaseFloat> &pos_hid,
                 const CuMatrixBase<BaseFloat> &neg_vis,
                 const CuMatrixBase<BaseFloat> &neg_hid) {
    CheckReady();
    // All four matrices must describe the same frames, with visible and hidden widths matching
    // this component.
    KALDI_ASSERT(pos_vis.NumRows() == pos_hid.NumRows() &&
                 pos_vis.NumRows() == neg_vis.NumRows() &&
                 pos_vis.NumRows() == neg_hid.NumRows() &&
                 pos_vis.NumCols() == neg_vis.NumCols() &&
                 pos_hid.NumCols() == neg_hid.NumCols() &&
                 pos_vis.NumCols() == input_dim_ &&
                 pos_hid.NumCols() == output_dim_);
    // The momentum buffers are allocated on the first update, or again if the parameters have
    // changed shape. They start at zero, so the first step has no history.
    if (vis_hid_corr_.NumRows() != vis_hid_.NumRows() ||
        vis_hid_corr_.NumCols() != vis_hid_.NumCols() ||
        vis_bias_corr_.Dim() != vis_bias_.Dim() ||
        hid_bias_corr_.Dim() != hid_bias_.Dim()) {
      vis_hid_corr_.Resize(vis_hid_.NumRows(), vis_hid_.NumCols(), kSetZero);
      vis_bias_corr_.Resize(vis_bias_.Dim(), kSetZero);
      hid_bias_corr_.Resize(hid_bias_.Dim(), kSetZero);
    }
    // Gaussian visible units: when the reconstruction varies far more than
    // the data, shrink the weights and the learning rate instead of
    // stepping.
    if (vis_type_ == RbmBase::Gaussian) {
      CheckNanInf(pos_vis, "pos_vis");
      CheckNanInf(pos_hid, "pos_hid");
      CheckNanInf(neg_vis, "neg_vis");
      CheckNanInf(neg_hid, "pos_hid");
      BaseFloat pos_vis_std = ComputeStdDev(pos_vis);
      BaseFloat neg_vis_std = ComputeStdDev(neg_vis);
      // With deviations of 1 for the data and 4 for the reconstruction, 2 < 4 holds: the
      // parameters are scaled by 0.25 and a learning rate of 0.1 drops to 0.09. A reconstruction
      // deviation of exactly 2 still takes the normal step.
      if (pos_vis_std * 2 < neg_vis_std) {
        BaseFloat scale = pos_vis_std / neg_vis_std;
        vis_hid_.Scale(scale);
        vis_bias_.Scale(scale);
        hid_bias_.Scale(scale);
        // Changes the stored options, so the reduction lasts for later minibatches and repeated
        // triggers compound.
        rbm_opts_.learn_rate *= 0.9;
        // The accumulated steps belong to the larger weights; keeping them would push the shrunken
        // parameters on in the old direction.
        vis_hid_corr_.SetZero();
        vis_bias_corr_.SetZero();
        hid_bias_corr_.SetZero();
        KALDI_WARN << "Mismatch between pos_vis and neg_vis variances, "
                   << "danger of weight explosion."
                   << " a) Reducing weights with scale " << scale
                   << " b) Lowering learning rate to " << rbm_opts_.learn_rate
                   << " [pos_vis_std:" << pos_vis_std
                   << ",neg_vis_std:" << neg_vis_std << "]";
        // This minibatch contributes no gradient step.
        return;
      }
    }
    const BaseFloat lr = rbm_opts_.learn_rate;
    const BaseFloat mmt = rbm_opts_.momentum;
    const BaseFloat l2 = rbm_opts_.l2_penalty;
    BaseFloat N = static_cast<BaseFloat>(pos_vis.NumRows());
    // Momentum is applied only in this first call, which decays the old step and subtracts the
    // negative phase. The positive phase is then added with factor 1.0, so the fresh term is not
    // decayed. With a rate of 0.1, 2 frames, no history or penalty, and products of 4 (negative)
    // and 6 (positive), the entry goes to -0.2 and then to 0.1.
    vis_hid_corr_.AddMatMat(-lr / N, neg_hid, kTrans, neg_vis, kNoTrans, mmt);
    vis_hid_corr_.AddMatMat(+lr / N, pos_hid, kTrans, pos_vis, kNoTrans, 1.0);
    // The penalty uses the weights from before this step and enters the accumulated correction, so
    // momentum acts on the decay too. The biases are not penalised.
    vis_hid_corr_.AddMat(-lr * l2, vis_hid_);
    // The learning rate is already inside the correction, hence the factor 1.0. The sign is
    // positive because the step moves towards the data statistics and away from the
    // reconstruction.
    vis_hid_.AddMat(1.0, vis_hid_corr_);
    vis_bias_corr_.AddRowSumMat(-lr / N, neg_vis, mmt);
    vis_bias_corr_.AddRowSumMat(+lr / N, pos_vis, 1.0);
    vis_bias_.AddVec(1.0, vis_bias_corr_, 1.0);
    hid_bias_corr_.AddRowSumMat(-lr / N, neg_hid, mmt);
    hid_bias_corr_.AddRowSumMat(+lr / N, pos_hid, 1.0);
    hid_bias_.AddVec(1.0, hid_bias_corr_, 1.0);
  }

  RbmNodeType VisType() const { return vis_type_; }
  RbmNodeType HidType() const { return hid_type_; }

  // Only the hidden direction is exported: the weights and hidden biases go out unchanged and the
  // visible biases are left out, so the written layers compute what PropagateFnc does.
  void WriteAsNnet(std::ostream &os, bool binary) const {
    CheckReady();
    WriteToken(os, binary,
               Component::TypeToMarker(Component::kAffineTransform));
    // The output dimension is written before the input dimension, the order of an nnet1 component
    // header.
    WriteBasicType(os, binary, OutputDim());
    WriteBasicType(os, binary, InputDim());
    if (!binary) os << "\n";
    vis_hid_.Write(os, binary);
    hid_bias_.Write(os, binary);
    // Gaussian hidden units are linear, so for them the affine layer alone is the whole forward
    // pass.
    if (HidType() == Bernoulli) {
      WriteToken(os, binary, Component::TypeToMarker(Component::kSigmoid));
      WriteBasicType(os, binary, OutputDim());
      WriteBasicType(os, binary, OutputDim());
    }
    if (!binary) os << "\n";
  }

 protected:
  CuMatrix<BaseFloat> vis_hid_;  // hidden x visible weights
  CuVector<BaseFloat> vis_bias_;
  CuVector<BaseFloat> hid_bias_;
  // Last applied parameter steps, with learning rate and momentum included; each has the shape of
  // its parameter.
  CuMatrix<BaseFloat> vis_hid_corr_;
  CuVector<BaseFloat> vis_bias_corr_;
  CuVector<BaseFloat> hid_bias_corr_;
  RbmNodeType vis_type_;
  RbmNodeType hid_type_;

 private:
  // Comparing shapes with the declared dimensions detects a component that was only constructed,
  // whose matrices are still empty, before they reach the matrix routines.
  void CheckReady() const {
    if (vis_hid_.NumRows() != output_dim_ || vis_hid_.NumCols() != input_dim_ ||
        vis_bias_.Dim() != input_dim_ || hid_bias_.Dim() != output_dim_)
      KALDI_ERR << "Rbm: the component has no parameters yet (initialise or "
                << "read it first)";
  }
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_RBM_H_
