// Components that average over the frames of a sentence.
#ifndef KALDI_NNET_NNET_SENTENCE_AVERAGING_COMPONENT_H_
#define KALDI_NNET_NNET_SENTENCE_AVERAGING_COMPONENT_H_

#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-nnet.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Every output row is the mean (or the sum) of the input rows; the input
// derivative is the mean of the output derivatives times gradient_boost.
class SimpleSentenceAveragingComponent : public Component {
 public:
  // These defaults hold for any setting that the config line or the model stream does not mention.
  SimpleSentenceAveragingComponent(int32 dim_in, int32 dim_out)
      : Component(dim_in, dim_out),
        gradient_boost_(100.0),
        shrinkage_(0.0),
        only_summing_(false) {}
  ~SimpleSentenceAveragingComponent() {}

  // The settings and the two scratch vectors are copied as well; the caller takes over the new
  // object.
  Component *Copy() const {
    return new SimpleSentenceAveragingComponent(*this);
  }
  ComponentType GetType() const { return kSimpleSentenceAveragingComponent; }

  void InitData(std::istream &is) {
    std::string token;
    // Leading whitespace is skipped before the end test, so trailing blanks do not lead to a read
    // of a missing token.
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<GradientBoost>")
        ReadBasicType(is, false, &gradient_boost_);
      else if (token == "<Shrinkage>")
        ReadBasicType(is, false, &shrinkage_);
      else if (token == "<OnlySumming>")
        ReadBasicType(is, false, &only_summing_);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (GradientBoost|Shrinkage|OnlySumming)";
    }
    // The constructor accepts unequal dimensions; they are rejected here or at the end of
    // ReadData.
    CheckDims();
  }

  void ReadData(std::istream &is, bool binary) {
    bool end_loop = false;
    // The settings may come in any order, and those missing keep their values.
    while (!end_loop && '<' == Peek(is, binary)) {
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        case 'G':
          ExpectToken(is, binary, "<GradientBoost>");
          ReadBasicType(is, binary, &gradient_boost_);
          break;
        case 'S':
          ExpectToken(is, binary, "<Shrinkage>");
          ReadBasicType(is, binary, &shrinkage_);
          break;
        case 'O':
          ExpectToken(is, binary, "<OnlySumming>");
          ReadBasicType(is, binary, &only_summing_);
          break;
        default:
          // PeekToken does not consume the token, so an unfamiliar tag stays in the stream for the
          // next reader. This component has no matrix after its settings that could end the loop.
          end_loop = true;
      }
    }
    CheckDims();
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<GradientBoost>");
    WriteBasicType(os, binary, gradient_boost_);
    WriteToken(os, binary, "<Shrinkage>");
    WriteBasicType(os, binary, shrinkage_);
    WriteToken(os, binary, "<OnlySumming>");
    WriteBasicType(os, binary, only_summing_);
  }

  std::string Info() const {
    return std::string("\n  gradient-boost ") + ToString(gradient_boost_) +
           ", shrinkage: " + ToString(shrinkage_) +
           ", only summing: " + ToString(only_summing_);
  }
  // There are no trained parameters and so no gradient to report; the settings stand in for it.
  std::string InfoGradient() const { return Info(); }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    average_row_.Resize(InputDim());
    // Shrinkage is added to the frame count and so pulls the mean towards zero, more strongly for
    // short sentences. Three frames summing to 6 give 2 with shrinkage 0 and 6 / 4 = 1.5 with
    // shrinkage 1. The plain sum ignores it.
    if (only_summing_)
      average_row_.AddRowSumMat(1.0, in, 0.0);
    else
      average_row_.AddRowSumMat(1.0 / (in.NumRows() + shrinkage_), in, 0.0);
    // The factor 0.0 discards the old content of out, and each frame receives the same row.
    out->AddVecToRows(1.0, average_row_, 0.0);
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    // Each input row feeds all output rows with the same weight, so its derivative is the weighted
    // sum over all of them and is equal for every frame. The weight must be the one used in
    // PropagateFnc.
    average_diff_.Resize(OutputDim());
    if (only_summing_)
      average_diff_.AddRowSumMat(1.0, out_diff, 0.0);
    else
      average_diff_.AddRowSumMat(1.0 / (out_diff.NumRows() + shrinkage_),
                                 out_diff, 0.0);
    // The boost scales the derivative passed down, while the forward output is unaffected. Output
    // derivatives 1, 2, 3 and 6 have mean 3, which becomes 300 at the default boost of 100 without
    // shrinkage.
    in_diff->AddVecToRows(gradient_boost_, average_diff_, 0.0);
  }

 private:
  // One averaged vector of the input dimension is added to rows of the output dimension, so the
  // two must be equal.
  void CheckDims() const {
    if (InputDim() != OutputDim())
      KALDI_ERR << "SimpleSentenceAveragingComponent: input dimension "
                << InputDim() << " differs from output dimension "
                << OutputDim();
  }

  CuVector<BaseFloat> average_row_;
  CuVector<BaseFloat> average_diff_;
  BaseFloat gradient_boost_;
  BaseFloat shrinkage_;
  bool only_summing_;
};

// Deprecated: a nested network whose output, averaged over the sentence, is
// put before the input: out = [mean(nnet(in)), in].
class SentenceAveragingComponent : public UpdatableComponent {
 public:
  SentenceAveragingComponent(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out), learn_rate_factor_(100.0) {}
  ~SentenceAveragingComponent() {}

  // The nested network is held by value, so it is copied along with the component.
  Component *Copy() const { return new SentenceAveragingComponent(*this); }
  ComponentType GetType() const { return kSentenceAveragingComponent; }

  void InitData(std::istream &is) {
    std::string nested_nnet_filename, nested_nnet_proto, token;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<NestedNnetFilename>")
        ReadToken(is, false, &nested_nnet_filename);
      else if (token == "<NestedNnetProto>")
        ReadToken(is, false, &nested_nnet_proto);
      else if (token == "<LearnRateFactor>")
        ReadBasicType(is, false, &learn_rate_factor_);
      else
        KALDI_ERR << "Unknown token " << token << " Typo in config?";
    }
    // Exactly one source must be given: the exclusive or fails when both names are set and also
    // when neither is.
    KALDI_ASSERT((nested_nnet_proto != "") ^ (nested_nnet_filename != ""));
    // The network is built in a local object and handed to SetNested, so nnet_ is replaced after
    // the checks have passed.
    Nnet nnet;
    if (nested_nnet_filename != "") nnet.Read(nested_nnet_filename);
    if (nested_nnet_proto != "") nnet.Init(nested_nnet_proto);
    SetNested(&nnet);
  }

  // The body of the component is the nested network in its own format, as WriteData puts it out,
  // and goes through the same checks as in InitData.
  void ReadData(std::istream &is, bool binary) {
    Nnet nnet;
    nnet.Read(is, binary);
    SetNested(&nnet);
  }

  void WriteData(std::ostream &os, bool binary) const {
    nnet_.Write(os, binary);
  }

  int32 NumParams() const { return nnet_.NumParams(); }

  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ERR << "Unimplemented!";
  }

  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    // The nested call takes a vector of its own to fill, while params may be a range inside a
    // larger vector, so the values go through a temporary.
    Vector<BaseFloat> all;
    nnet_.GetParams(&all);
    params->CopyFromVec(all);
  }

  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ERR << "Unimplemented!";
  }

  std::string Info() const {
    return std::string("nested_network {\n") + nnet_.Info() + "}\n";
  }
  std::string InfoGradient() const {
    return std::string("nested_gradient {\n") + nnet_.InfoGradient() + "}\n";
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    // The frame-level outputs are needed just for the mean and are dropped on return. The pass
    // through nnet_ also prepares it for the Backpropagate call in Update.
    CuMatrix<BaseFloat> out_nnet;
    nnet_.Propagate(in, &out_nnet);
    int32 num_inputs = in.NumCols(), nnet_outputs = nnet_.OutputDim(),
          num_frames = out_nnet.NumRows();
    CuVector<BaseFloat> average_row(nnet_outputs);
    // Without frames the division is skipped and the mean stays at its initial zeros.
    if (num_frames > 0)
      average_row.AddRowSumMat(1.0 / num_frames, out_nnet, 0.0);
    // Columns 0 to nnet_outputs - 1 take the mean, repeated on each row, and the input follows
    // unchanged. With 40 inputs and 10 nested outputs, columns 0 to 9 are the mean and 10 to 49
    // the input.
    out->ColRange(0, nnet_outputs).AddVecToRows(1.0, average_row, 0.0);
    out->ColRange(nnet_outputs, num_inputs).CopyFromMat(in);
  }

  // The input part of the derivative only; the nested network learns in
  // Update.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    CheckReady();
    if (in_diff == NULL) return;
    // The input is copied straight to these output columns, so their derivative passes through
    // unscaled. The offset must be the same as in PropagateFnc.
    in_diff->CopyFromMat(out_diff.ColRange(nnet_.OutputDim(), in.NumCols()));
  }

  // Trains the nested network from the first columns of diff. It must follow PropagateFnc on the
  // same sentence, because nnet_ is given an output derivative here but no input.
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    CheckReady();
    int32 nnet_outputs = nnet_.OutputDim(), num_frames = diff.NumRows();
    CuVector<BaseFloat> average_diff(nnet_outputs);
    // Each nested output row enters the mean with weight 1 / num_frames and the mean goes to every
    // output row, so its derivative is the average of diff over the frames. Two frames with 1 and
    // 3 give 2 for both rows.
    if (num_frames > 0)
      average_diff.AddRowSumMat(1.0 / num_frames,
                                diff.ColRange(0, nnet_outputs), 0.0);
    CuMatrix<BaseFloat> nnet_out_diff(num_frames, nnet_outputs);
    nnet_out_diff.AddVecToRows(1.0, average_diff, 0.0);
    // NULL because the derivative at the nested network's input is not wanted; BackpropagateFnc
    // does not add it to in_diff.
    nnet_.Backpropagate(nnet_out_diff, NULL);
  }

  // The toolkit's behaviour: the nested network keeps the options this
  // component had before (learn_rate_factor_ is not applied).
  void SetTrainOptions(const NnetTrainOptions &opts) {
    UpdatableComponent::SetTrainOptions(opts_);
    nnet_.SetTrainOptions(opts_);
  }

 private:
  void SetNested(Nnet *nnet) {
    // Tested before the dimensions are queried, since these come from the network's components.
    if (nnet->NumComponents() == 0)
      KALDI_ERR << "SentenceAveragingComponent: the nested network is empty";
    KALDI_ASSERT(InputDim() == nnet->InputDim());
    // The sum is formed in 64 bits so that two large dimensions cannot overflow int32 and match by
    // accident. A nested network with 10 outputs on 40 inputs needs an output dimension of 50.
    KALDI_ASSERT(static_cast<int64_t>(nnet->OutputDim()) + InputDim() ==
                 OutputDim());
    nnet_ = *nnet;
  }
  // The constructor leaves nnet_ empty, so a pass before InitData or ReadData ends here with a
  // clear message.
  void CheckReady() const {
    if (nnet_.NumComponents() == 0)
      KALDI_ERR << "SentenceAveragingComponent: no nested network yet";
  }

  Nnet nnet_;
  float learn_rate_factor_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_SENTENCE_AVERAGING_COMPONENT_H_
