// A mixture of basis networks weighted per frame by a selector network:
// out(t) = sum_i post_i(t) * basis_i(x_basis(t)), post = selector(x_sel(t)).
// The input holds the basis part first, then the selector part.
#ifndef KALDI_NNET_NNET_MULTIBASIS_COMPONENT_H_
#define KALDI_NNET_NNET_MULTIBASIS_COMPONENT_H_

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-affine-transform.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-nnet.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Runs a selector network and several basis networks on separate column ranges of the input and
// sums the basis outputs, weighted by the selector's posteriors. InitData() and ReadData() build
// the networks in local variables and install them through SetNetworks(). PropagateFnc() leaves
// the posteriors, their sums and the basis outputs in members, and BackpropagateFnc() reads them,
// so a backward pass must follow the forward pass of the same batch. Those sums also decide which
// bases are computed, trained and reported.
class MultiBasisComponent : public UpdatableComponent {
 public:
  MultiBasisComponent(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out),
        selector_lr_coef_(1.0),
        threshold_(0.1) {}
  ~MultiBasisComponent() {}

  Component *Copy() const { return new MultiBasisComponent(*this); }
  ComponentType GetType() const { return kMultiBasisComponent; }

  void InitData(std::istream &is) {
    // The tokens are only collected in this loop and acted on after it, so their order in the
    // config does not matter.
    std::string selector_proto, selector_filename, basis_proto, basis_filename,
        token;
    std::vector<std::string> basis_filename_vector;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<SelectorProto>") {
        ReadToken(is, false, &selector_proto);
      } else if (token == "<SelectorFilename>") {
        ReadToken(is, false, &selector_filename);
      } else if (token == "<SelectorLearnRateCoef>") {
        ReadBasicType(is, false, &selector_lr_coef_);
      } else if (token == "<BasisProto>") {
        ReadToken(is, false, &basis_proto);
      } else if (token == "<BasisFilename>") {
        ReadToken(is, false, &basis_filename);
      } else if (token == "<BasisFilenameVector>") {
        // The list is read up to its closing token. Its order matters, since file i is loaded into
        // basis i.
        while (is >> std::ws, !is.eof()) {
          std::string file_or_end;
          ReadToken(is, false, &file_or_end);
          if (file_or_end == "</BasisFilenameVector>") break;
          basis_filename_vector.push_back(file_or_end);
        }
      } else {
        KALDI_ERR << "Unknown token " << token << ", typo in config?"
                  << " (SelectorProto|SelectorFilename|BasisProto|"
                     "BasisFilename|BasisFilenameVector)";
      }
    }
    Nnet selector;
    if (selector_proto != "") {
      KALDI_LOG << "Initializing 'selector' from : " << selector_proto;
      selector.Init(selector_proto);
    }
    if (selector_filename != "") {
      KALDI_LOG << "Reading 'selector' from : " << selector_filename;
      selector.Read(selector_filename);
    }
    if (selector.NumComponents() == 0)
      KALDI_ERR << "MultiBasisComponent: no selector network given";
    // The selector has to be complete by now, because its output dimension sets the number of
    // bases: four outputs mean four basis networks.
    std::vector<Nnet> basis(selector.OutputDim());
    // If several basis sources are given, the prototype wins, then the single file, then the list
    // of files. A single file is read once per basis, so all bases start out the same.
    if (basis_proto != "") {
      KALDI_LOG << "Initializing 'basis' from : " << basis_proto;
      for (size_t i = 0; i < basis.size(); i++) basis[i].Init(basis_proto);
    } else if (basis_filename != "") {
      KALDI_LOG << "Reading 'basis' from : " << basis_filename;
      for (size_t i = 0; i < basis.size(); i++) basis[i].Read(basis_filename);
    } else if (basis_filename_vector.size() > 0) {
      if (basis_filename_vector.size() != basis.size()) {
        KALDI_ERR << "We need " << basis.size() << " filenames. "
                  << "We got " << basis_filename_vector.size();
      }
      for (size_t i = 0; i < basis.size(); i++) {
        KALDI_LOG << "Reading 'basis' from : " << basis_filename_vector[i];
        basis[i].Read(basis_filename_vector[i]);
      }
    } else {
      // With no source given, each basis starts from an identity matrix, which needs equal input
      // and output sizes. For example, 50 inputs with a selector taking 10 leave 40, so
      // OutputDim() must be 40.
      int32 basis_input_dim = InputDim() - selector.InputDim();
      KALDI_LOG << "Initializing 'basis' to Identity <AffineTransform> "
                << OutputDim() << "x" << basis_input_dim;
      KALDI_ASSERT(OutputDim() == basis_input_dim);
      Matrix<BaseFloat> m(OutputDim(), basis_input_dim);
      m.SetUnit();
      AffineTransform identity_comp(basis_input_dim, OutputDim());
      identity_comp.SetLinearity(CuMatrix<BaseFloat>(m));
      for (size_t i = 0; i < basis.size(); i++)
        basis[i].AppendComponent(identity_comp);
    }
    SetNetworks(&selector, &basis);
  }

  void ReadData(std::istream &is, bool binary) {
    Nnet selector;
    std::vector<Nnet> basis;
    bool end_loop = false;
    // Sections are recognised by the first letter after '<', so they may come in any order. The
    // loop ends at the end marker or at anything that does not open a token.
    while (!end_loop && '<' == Peek(is, binary)) {
      std::string token;
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        case 'S':
          // Two tokens start with 'S', so the whole token has to be read before choosing between
          // them.
          ReadToken(is, false, &token);
          if (token == "<SelectorLearnRateCoef>")
            ReadBasicType(is, binary, &selector_lr_coef_);
          else if (token == "<Selector>")
            selector.Read(is, binary);
          else
            KALDI_ERR << "Unknown token: " << token;
          break;
        case 'N': {
          ExpectToken(is, binary, "<NumBasis>");
          int32 num_basis;
          ReadBasicType(is, binary, &num_basis);
          // Bounds the count before it sizes the vector. Zero passes here but is refused later by
          // SetNetworks().
          if (num_basis < 0 || num_basis > 65536)
            KALDI_ERR << "MultiBasisComponent: <NumBasis> " << num_basis;
          basis.resize(num_basis);
          for (int32 i = 0; i < num_basis; i++) {
            // The stored number is the one-based index from WriteData(). It is read to advance the
            // stream and then ignored, as position alone decides which basis is filled.
            int32 dummy;
            ExpectToken(is, binary, "<Basis>");
            ReadBasicType(is, binary, &dummy);
            basis[i].Read(is, binary);
          }
          break;
        }
        case '!':
          ExpectToken(is, binary, "<!EndOfComponent>");
          end_loop = true;
          break;
        default:
          ReadToken(is, false, &token);
          KALDI_ERR << "Unknown token: " << token;
      }
    }
    SetNetworks(&selector, &basis);
  }

  // The line breaks are written in text mode only. The threshold is not stored, so a component
  // that is read back has the constructor's 0.1.
  void WriteData(std::ostream &os, bool binary) const {
    int32 num_basis = nnet_basis_.size();
    WriteToken(os, binary, "<SelectorLearnRateCoef>");
    WriteBasicType(os, binary, selector_lr_coef_);
    if (!binary) os << "\n\n";
    WriteToken(os, binary, "<Selector>");
    if (!binary) os << "\n";
    selector_.Write(os, binary);
    if (!binary) os << "\n";
    WriteToken(os, binary, "<NumBasis>");
    WriteBasicType(os, binary, num_basis);
    if (!binary) os << "\n";
    for (int32 i = 0; i < num_basis; i++) {
      WriteToken(os, binary, "<Basis>");
      WriteBasicType(os, binary, i + 1);
      if (!binary) os << "\n";
      nnet_basis_.at(i).Write(os, binary);
    }
  }

  // Indices are zero-based, while the Info methods print them from one. An id out of range throws
  // from at(). Callers that change a network through the reference must keep the dimensions
  // SetNetworks() checked.
  Nnet &GetBasis(int32 id) { return nnet_basis_.at(id); }
  const Nnet &GetBasis(int32 id) const { return nnet_basis_.at(id); }

  int32 NumParams() const {
    int32 sum = selector_.NumParams();
    for (size_t i = 0; i < nnet_basis_.size(); i++)
      sum += nnet_basis_[i].NumParams();
    return sum;
  }

  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ERR << "TODO, not yet implemented!";
  }

  // The selector's parameters, then each basis network's.
  void GetParams(VectorBase<BaseFloat> *params) const {
    // The caller sizes the vector beforehand. With 30 selector parameters and 100 per basis, the
    // first basis starts at offset 30 and the second at 130.
    KALDI_ASSERT(params->Dim() == NumParams());
    int32 offset = 0;
    Vector<BaseFloat> part;
    selector_.GetParams(&part);
    params->Range(offset, part.Dim()).CopyFromVec(part);
    offset += part.Dim();
    for (size_t i = 0; i < nnet_basis_.size(); i++) {
      nnet_basis_[i].GetParams(&part);
      params->Range(offset, part.Dim()).CopyFromVec(part);
      offset += part.Dim();
    }
    KALDI_ASSERT(offset == NumParams());
  }

  // Must slice the vector in the order GetParams() fills it, or parameters would land in the wrong
  // network.
  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    int32 offset = 0;
    selector_.SetParams(params.Range(offset, selector_.NumParams()));
    offset += selector_.NumParams();
    for (size_t i = 0; i < nnet_basis_.size(); i++) {
      nnet_basis_[i].SetParams(
          params.Range(offset, nnet_basis_[i].NumParams()));
      offset += nnet_basis_[i].NumParams();
    }
    KALDI_ASSERT(offset == NumParams());
  }

  std::string Info() const {
    std::ostringstream os;
    for (size_t i = 0; i < nnet_basis_.size(); i++)
      os << "basis_network #" << i + 1 << " {\n"
         << nnet_basis_[i].Info() << "}\n";
    os << "\nselector {\n" << selector_.Info() << "}";
    return os.str();
  }

  // Reports only the bases active in the latest forward pass. Before any forward pass there are
  // none, and just the selector appears.
  std::string InfoGradient() const {
    std::ostringstream os;
    for (size_t i = 0; i < nnet_basis_.size(); i++)
      if (Active(i))
        os << "basis_gradient #" << i + 1 << " {\n"
           << nnet_basis_[i].InfoGradient(false) << "}\n";
    os << "selector_gradient {\n" << selector_.InfoGradient(false) << "}";
    return os.str();
  }

  std::string InfoPropagate() const {
    std::ostringstream os;
    for (size_t i = 0; i < nnet_basis_.size(); i++)
      if (Active(i))
        os << "basis_propagate #" << i + 1 << " {\n"
           << nnet_basis_[i].InfoPropagate(false) << "}\n";
    os << "selector_propagate {\n" << selector_.InfoPropagate(false) << "}\n";
    return os.str();
  }

  std::string InfoBackPropagate() const {
    std::ostringstream os;
    for (size_t i = 0; i < nnet_basis_.size(); i++)
      if (Active(i))
        os << "basis_backpropagate #" << i + 1 << "{\n"
           << nnet_basis_[i].InfoBackPropagate(false) << "}\n";
    os << "selector_backpropagate {\n"
       << selector_.InfoBackPropagate(false) << "}\n";
    return os.str();
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    int32 num_basis = nnet_basis_.size();
    // One slot per basis is kept for the backward pass. The slot of a skipped basis may be empty
    // or hold an older batch, so test Active() before reading it.
    basis_out_.resize(num_basis);
    const CuSubMatrix<BaseFloat> in_basis(
        in.ColRange(0, nnet_basis_[0].InputDim()));
    const CuSubMatrix<BaseFloat> in_selector(
        in.ColRange(nnet_basis_[0].InputDim(), selector_.InputDim()));
    selector_.Propagate(in_selector, &posterior_);
    // Checks on the first frame only that the selector yields a distribution, as a final softmax
    // would. An empty batch has no row to check.
    if (posterior_.NumRows() > 0) {
      KALDI_ASSERT(posterior_.Row(0).Min() >= 0.0);
      KALDI_ASSERT(posterior_.Row(0).Max() <= 1.0);
      KALDI_ASSERT(ApproxEqual(posterior_.Row(0).Sum(), 1.0));
    }
    // From here on rows are bases and columns are frames, so Row(i) holds the weight of basis i
    // for each frame. BackpropagateFnc() relies on this layout.
    posterior_.Transpose();
    CuVector<BaseFloat> posterior_sum(num_basis);
    posterior_sum.AddColSumMat(1.0, posterior_, 0.0);
    // Active() reads single elements, which is cheap from host memory but would cost a device
    // transfer each time from a CuVector.
    posterior_sum_ = Vector<BaseFloat>(posterior_sum);
    for (int32 i = 0; i < num_basis; i++) {
      // A basis whose posteriors total 0.05 over the whole batch is not run. The other weights are
      // not rescaled, so the weights in use may then sum to slightly less than one.
      if (Active(i)) {
        nnet_basis_[i].Propagate(in_basis, &basis_out_[i]);
        // Each active basis adds its weighted rows to what out already holds, so out has to be
        // zero on entry.
        out->AddDiagVecMat(1.0, posterior_.Row(i), basis_out_[i], kNoTrans);
      }
    }
  }

  // Back-propagates into the selector and the active bases (which update
  // themselves).
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    CheckReady();
    int32 num_basis = nnet_basis_.size(), num_frames = in.NumRows();
    // Catches a missing forward pass or one with another number of frames. Only shapes are
    // compared, so the caller must make sure it is the same batch.
    if (posterior_.NumRows() != num_basis ||
        posterior_.NumCols() != num_frames || posterior_sum_.Dim() != num_basis)
      KALDI_ERR << "MultiBasisComponent: backpropagation of " << num_frames
                << " rows without the forward pass of them";
    CuSubMatrix<BaseFloat> in_diff_basis(
        in_diff->ColRange(0, nnet_basis_[0].InputDim()));
    CuSubMatrix<BaseFloat> in_diff_selector(
        in_diff->ColRange(nnet_basis_[0].InputDim(), selector_.InputDim()));
    // Starts at zero, so skipped bases send no derivative to the selector.
    CuMatrix<BaseFloat> selector_out_diff(num_basis, num_frames);
    for (int32 i = 0; i < num_basis; i++)
      if (Active(i))
        selector_out_diff.Row(i).AddDiagMatMat(1.0, out_diff, kNoTrans,
                                               basis_out_[i], kTrans, 0.0);
    // Returns to one row per frame, the layout in which the selector produced its output.
    selector_out_diff.Transpose();
    // The scaling happens before back-propagation, so it affects the selector's update and also
    // the derivative passed down to the selector's part of the input.
    selector_out_diff.Scale(selector_lr_coef_);
    CuMatrix<BaseFloat> in_diff_selector_tmp;
    selector_.Backpropagate(selector_out_diff, &in_diff_selector_tmp);
    // The selector's columns are overwritten, whereas the basis columns below are accumulated over
    // the active bases and so must be zero on entry.
    in_diff_selector.CopyFromMat(in_diff_selector_tmp);
    CuMatrix<BaseFloat> out_diff_scaled(num_frames, OutputDim()),
        in_diff_basis_tmp;
    for (int32 i = 0; i < num_basis; i++) {
      if (Active(i)) {
        // By the chain rule each basis sees the output derivative scaled by its own posterior per
        // frame. The final 0.0 discards the previous basis's values, so one matrix serves them
        // all.
        out_diff_scaled.AddDiagVecMat(1.0, posterior_.Row(i), out_diff,
                                      kNoTrans, 0.0);
        nnet_basis_[i].Backpropagate(out_diff_scaled, &in_diff_basis_tmp);
        in_diff_basis.AddMat(1.0, in_diff_basis_tmp);
      }
    }
  }

  // The nested networks update themselves in BackpropagateFnc.
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {}

  // The nested networks do their own updates, so they need the options passed on to them.
  void SetTrainOptions(const NnetTrainOptions &opts) {
    selector_.SetTrainOptions(opts);
    for (size_t i = 0; i < nnet_basis_.size(); i++)
      nnet_basis_[i].SetTrainOptions(opts);
  }

  // Reaches the updatable layers of the bases only. The selector is left as it is and has
  // selector_lr_coef_ as its own control.
  void SetLearnRateCoef(BaseFloat val) {
    for (size_t i = 0; i < nnet_basis_.size(); i++)
      for (int32 j = 0; j < nnet_basis_[i].NumComponents(); j++)
        if (nnet_basis_[i].GetComponent(j).IsUpdatable())
          dynamic_cast<UpdatableComponent &>(nnet_basis_[i].GetComponent(j))
              .SetLearnRateCoef(val);
  }

  void SetBiasLearnRateCoef(BaseFloat val) {
    for (size_t i = 0; i < nnet_basis_.size(); i++)
      for (int32 j = 0; j < nnet_basis_[i].NumComponents(); j++)
        if (nnet_basis_[i].GetComponent(j).IsUpdatable())
          dynamic_cast<UpdatableComponent &>(nnet_basis_[i].GetComponent(j))
              .SetBiasLearnRateCoef(val);
  }

 private:
  // The size test makes every basis inactive while posterior_sum_ is empty, as it is before the
  // first forward pass and after SetNetworks().
  bool Active(size_t i) const {
    return i < static_cast<size_t>(posterior_sum_.Dim()) &&
           posterior_sum_(i) > threshold_;
  }
  // Takes a selector and bases whose dimensions fit the component.
  void SetNetworks(Nnet *selector, std::vector<Nnet> *basis) {
    // All checks come before the first assignment, so networks that fail them never replace the
    // current ones.
    if (selector->NumComponents() == 0 || basis->empty())
      KALDI_ERR << "MultiBasisComponent: missing selector or basis networks";
    KALDI_ASSERT(basis->size() == static_cast<size_t>(selector->OutputDim()));
    for (size_t i = 0; i < basis->size(); i++) {
      if ((*basis)[i].NumComponents() == 0)
        KALDI_ERR << "MultiBasisComponent: basis network " << i + 1
                  << " is empty";
      // The bases share one slice of the input and are summed into one output, so their dimensions
      // have to agree.
      KALDI_ASSERT((*basis)[i].InputDim() == (*basis)[0].InputDim());
      KALDI_ASSERT((*basis)[i].OutputDim() == OutputDim());
    }
    // The sum is formed in 64 bits so that two large dimensions cannot overflow int32 and match by
    // accident.
    KALDI_ASSERT(static_cast<int64_t>(InputDim()) ==
                 static_cast<int64_t>(selector->InputDim()) +
                     (*basis)[0].InputDim());
    selector_ = *selector;
    // Swapping avoids copying the networks, and leaves the caller's vector with the former ones.
    nnet_basis_.swap(*basis);
    // Drops the results of the former networks, so that BackpropagateFnc() refuses a batch with
    // frames until a new forward pass has run.
    posterior_.Resize(0, 0);
    posterior_sum_.Resize(0);
    basis_out_.clear();
  }
  void CheckReady() const {
    if (nnet_basis_.empty() || selector_.NumComponents() == 0)
      KALDI_ERR << "MultiBasisComponent: no networks yet (initialise or "
                << "read the component first)";
  }

  std::vector<Nnet> nnet_basis_;
  // Unweighted outputs from the forward pass, needed again for the selector's derivative.
  std::vector<CuMatrix<BaseFloat> > basis_out_;
  Nnet selector_;
  // Multiplies the derivative entering the selector; 1.0 leaves it unchanged.
  BaseFloat selector_lr_coef_;
  CuMatrix<BaseFloat> posterior_;    // selector output, transposed
  Vector<BaseFloat> posterior_sum_;  // per basis, over the frames
  BaseFloat threshold_;              // bases below this total are skipped
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_MULTIBASIS_COMPONENT_H_
