/*
 * Runs minibatches of labelled examples forward through a neural network, scores the labels
 * against its output and, when there is a network to update, sends the derivative back through the
 * layers. NnetUpdater handles one minibatch at a time: the formatted input goes into the first
 * entry of forward_data_, Propagate fills the later entries, ComputeObjfAndDeriv turns the last
 * one into an objective and a derivative, and Backprop walks back over the same entries. Each step
 * reads what the one before left behind, so their order is fixed. The free functions cut larger
 * sets into minibatches and build a new updater for each.
 */
#include "nnet2/nnet-update.h"

#include <algorithm>
#include <typeinfo>

#include "cudamatrix/cu-array.h"

namespace kaldi {
namespace nnet2 {

namespace {

// Gathers the addresses of the components in network order. Comparing two such lists shows whether
// components were added, removed, reordered or replaced, while parameter changes made in place
// leave them equal.
std::vector<const Component *> Components(const Nnet &nnet) {
  std::vector<const Component *> ans;
  for (int32 c = 0; c < nnet.NumComponents(); c++)
    ans.push_back(&nnet.GetComponent(c));
  return ans;
}

// Stops a bad minibatch before the forward pass. A label indexes a column of the network's output,
// so it must lie in 0 to OutputDim() - 1, and one labelled frame per example is what lets output
// row m stand for example m.
void CheckMinibatch(const Nnet &nnet, const std::vector<NnetExample> &data) {
  if (data.empty()) KALDI_ERR << "Empty minibatch of examples";
  for (const NnetExample &eg : data) {
    if (eg.labels.size() != 1)
      KALDI_ERR << "Training code currently does not support multi-frame egs";
    for (const auto &label : eg.labels[0]) {
      if (label.first < 0 || label.first >= nnet.OutputDim())
        KALDI_ERR << "Label " << label.first << " out of range for a neural "
                  << "net of " << nnet.OutputDim() << " outputs (possibly "
                  << "egs come from alignments from mismatching model)";
    }
  }
}

// Whether the component's Backprop computes no input derivative when given
// none: the affine layers of this library, not their subclasses elsewhere.
bool SkipsInputDeriv(const Component &component) {
  // typeid on a reference gives the object's dynamic type and the comparison is exact; a
  // dynamic_cast would also accept subclasses, whose Backprop might need the derivative matrix.
  const std::type_info &type = typeid(component);
  return type == typeid(AffineComponent) ||
         type == typeid(AffineComponentPreconditioned) ||
         type == typeid(AffineComponentPreconditionedOnline);
}

}  // namespace

NnetUpdater::NnetUpdater(const Nnet &nnet, Nnet *nnet_to_update)
    : nnet_(nnet), nnet_to_update_(nnet_to_update) {
  if (nnet.NumComponents() == 0)
    KALDI_ERR << "Cannot compute with an empty neural net";
  if (nnet_to_update != NULL) {
    if (nnet_to_update->NumComponents() != nnet.NumComponents())
      KALDI_ERR << "Neural net to update has "
                << nnet_to_update->NumComponents() << " components, not "
                << nnet.NumComponents();
    // Backprop hands component c of one network the data of component c of the other, so they must
    // agree pair by pair in type and dimensions.
    for (int32 c = 0; c < nnet.NumComponents(); c++) {
      const Component &a = nnet.GetComponent(c),
                      &b = nnet_to_update->GetComponent(c);
      if (a.Type() != b.Type() || a.InputDim() != b.InputDim() ||
          a.OutputDim() != b.OutputDim())
        KALDI_ERR << "Neural net to update differs at component " << c << " ("
                  << b.Type() << " for " << a.Type() << ")";
    }
    update_layout_ = Components(*nnet_to_update);
  }
  layout_ = Components(nnet);
}

// Compares component addresses with those noted by the constructor. Parameter updates in place,
// including those of threads sharing the network, keep the addresses and pass.
void NnetUpdater::CheckLayout() const {
  if (Components(nnet_) != layout_ ||
      (nnet_to_update_ != NULL &&
       Components(*nnet_to_update_) != update_layout_))
    KALDI_ERR << "The neural net was changed while an updater was using it";
}

void NnetUpdater::FormatInput(const std::vector<NnetExample> &data) {
  Matrix<BaseFloat> input;
  FormatNnetInput(nnet_, data, &input);
  // Entry c is the input of component c and entry c + 1 its output, so n components need n + 1
  // entries.
  forward_data_.resize(nnet_.NumComponents() + 1);
  forward_data_[0].Resize(0, 0);
  forward_data_[0].Swap(&input);
  // Each example is one chunk of 1 + left + right input rows; the chunk info carries this layout
  // to the input and output of each component.
  nnet_.ComputeChunkInfo(1 + nnet_.LeftContext() + nnet_.RightContext(),
                         data.size(), &chunk_info_out_);
}

double NnetUpdater::ComputeForMinibatch(const std::vector<NnetExample> &data,
                                        double *tot_accuracy) {
  CheckLayout();
  CheckMinibatch(nnet_, data);
  FormatInput(data);
  Propagate();
  CuMatrix<BaseFloat> deriv;
  double ans = ComputeObjfAndDeriv(data, &deriv, tot_accuracy);
  if (nnet_to_update_ != NULL) Backprop(&deriv);
  return ans;
}

double NnetUpdater::ComputeForMinibatch(const std::vector<NnetExample> &data,
                                        Matrix<BaseFloat> *formatted_data,
                                        double *tot_accuracy) {
  CheckLayout();
  CheckMinibatch(nnet_, data);
  int32 num_chunks = data.size();
  // With a context of 2 + 2 and 4 examples, 4 * 5 = 20 rows are expected. Only the shape is
  // compared: the rows must come from the same examples in the same order, because labels are
  // matched to output rows by position.
  if (formatted_data->NumRows() !=
          num_chunks * (1 + nnet_.LeftContext() + nnet_.RightContext()) ||
      formatted_data->NumCols() != nnet_.InputDim())
    KALDI_ERR << "Formatted input of " << formatted_data->NumRows() << " by "
              << formatted_data->NumCols() << " does not fit " << num_chunks
              << " examples";
  forward_data_.resize(nnet_.NumComponents() + 1);
  // Emptying the entry before the swap means the caller gets back an empty matrix, not the input
  // of the previous minibatch.
  forward_data_[0].Resize(0, 0);
  forward_data_[0].Swap(formatted_data);
  nnet_.ComputeChunkInfo(1 + nnet_.LeftContext() + nnet_.RightContext(),
                         num_chunks, &chunk_info_out_);
  Propagate();
  CuMatrix<BaseFloat> deriv;
  double ans = ComputeObjfAndDeriv(data, &deriv, tot_accuracy);
  if (nnet_to_update_ != NULL) Backprop(&deriv);
  return ans;
}

// Propagate never releases the last entry and Backprop only reads it, so the output stays
// available until the next minibatch.
void NnetUpdater::GetOutput(CuMatrix<BaseFloat> *output) {
  if (forward_data_.size() != static_cast<size_t>(nnet_.NumComponents() + 1))
    KALDI_ERR << "GetOutput() before any minibatch was computed";
  *output = forward_data_.back();
}

void NnetUpdater::Propagate() {
  int32 n = nnet_.NumComponents();
  for (int32 c = 0; c < n; c++) {
    const Component &component = nnet_.GetComponent(c);
    component.Propagate(chunk_info_out_[c], chunk_info_out_[c + 1],
                        forward_data_[c], &forward_data_[c + 1]);
    // Entry c is both the output of component c - 1 and the input of component c, so it is kept if
    // the Backprop of either reads it. It can be released only here, after component c has
    // consumed it.
    bool keep = (c > 0 && nnet_.GetComponent(c - 1).BackpropNeedsOutput()) ||
                component.BackpropNeedsInput();
    if (!keep) forward_data_[c].Resize(0, 0);
  }
}

double NnetUpdater::ComputeObjfAndDeriv(const std::vector<NnetExample> &data,
                                        CuMatrix<BaseFloat> *deriv,
                                        double *tot_accuracy) const {
  BaseFloat tot_objf = 0.0, tot_weight = 0.0;
  int32 num_chunks = data.size();
  // Resize also zeroes the matrix, which matters because the derivative is filled in only at the
  // labelled positions.
  deriv->Resize(num_chunks, nnet_.OutputDim());
  const CuMatrix<BaseFloat> &output = forward_data_.back();
  std::vector<MatrixElement<BaseFloat> > elements;
  elements.reserve(num_chunks);
  for (int32 m = 0; m < num_chunks; m++) {
    for (const auto &label : data[m].labels[0]) {
      MatrixElement<BaseFloat> e = {m, label.first, label.second};
      elements.push_back(e);
    }
  }
  if (tot_accuracy != NULL) *tot_accuracy = ComputeTotAccuracy(data);
  // For a label of weight w on an output p this adds w * log(p) to the objective and w / p to the
  // derivative: p = 0.25 with w = 1 gives about -1.386 and 4.
  deriv->CompObjfAndDeriv(elements, output, &tot_objf, &tot_weight);
  return tot_objf;
}

// Credits each example with the weight its labels give to the highest-scoring output. With labels
// 5 (weight 0.7) and 9 (weight 0.3), a best output of 5 adds 0.7 and one of 2 adds nothing.
double NnetUpdater::ComputeTotAccuracy(
    const std::vector<NnetExample> &data) const {
  BaseFloat tot_accuracy = 0.0;
  const CuMatrix<BaseFloat> &output = forward_data_.back();
  CuArray<int32> best_pdf(output.NumRows());
  output.FindRowMaxId(&best_pdf);
  std::vector<int32> best;
  best_pdf.CopyToVec(&best);
  for (int32 i = 0; i < output.NumRows(); i++)
    for (const auto &label : data[i].labels[0])
      tot_accuracy += label.second * (best[i] == label.first ? 1.0 : 0.0);
  return tot_accuracy;
}

// On entry *deriv is the derivative by the network's output; after each full pass of the loop it
// is the derivative by the input of component c, which is the output of component c - 1.
// Components below the first updatable one have no parameters to change, so the loop stops there.
void NnetUpdater::Backprop(CuMatrix<BaseFloat> *deriv) const {
  int32 first = nnet_.FirstUpdatableComponent();
  for (int32 c = nnet_.NumComponents() - 1; c >= first; c--) {
    const Component &component = nnet_.GetComponent(c);
    Component *to_update =
        nnet_to_update_ == NULL ? NULL : &nnet_to_update_->GetComponent(c);
    // A matrix that Propagate released arrives here empty; the components on either side of it
    // declared that they do not read it.
    const CuMatrix<BaseFloat> &input = forward_data_[c],
                              &output = forward_data_[c + 1];
    if (c == first && SkipsInputDeriv(component)) {
      // Nothing below needs the derivative by the input.
      component.Backprop(chunk_info_out_[c], chunk_info_out_[c + 1], input,
                         output, *deriv, to_update, NULL);
      break;
    }
    CuMatrix<BaseFloat> input_deriv(input.NumRows(), input.NumCols());
    component.Backprop(chunk_info_out_[c], chunk_info_out_[c + 1], input,
                       output, *deriv, to_update, &input_deriv);
    input_deriv.Swap(deriv);
  }
}

void FormatNnetInput(const Nnet &nnet, const std::vector<NnetExample> &data,
                     Matrix<BaseFloat> *input_mat) {
  if (data.empty()) KALDI_ERR << "Empty minibatch of examples";
  int32 left = nnet.LeftContext(), right = nnet.RightContext();
  int32 num_splice = 1 + left + right;
  int32 feat_dim = data[0].input_frames.NumCols(),
        spk_dim = data[0].spk_info.Dim(), tot_dim = feat_dim + spk_dim;
  if (tot_dim != nnet.InputDim())
    KALDI_ERR << "Examples have feature dimension " << feat_dim
              << " and speaker dimension " << spk_dim << " but network expects "
              << nnet.InputDim();
  // Every example, not only the first, must fit.
  for (size_t i = 0; i < data.size(); i++) {
    const NnetExample &eg = data[i];
    if (eg.input_frames.NumCols() != feat_dim || eg.spk_info.Dim() != spk_dim)
      KALDI_ERR << "Example " << i << " has feature dimension "
                << eg.input_frames.NumCols() << " and speaker dimension "
                << eg.spk_info.Dim() << ", example 0 " << feat_dim << " and "
                << spk_dim;
    // The second test counts the rows left once surplus left context is skipped. With a network
    // context of 2 + 1, an example of 6 rows and left context 3 skips 1 and has 5 rows for the 4
    // needed.
    if (eg.left_context < left ||
        eg.input_frames.NumRows() - (eg.left_context - left) < num_splice)
      KALDI_ERR << "Example " << i << " (" << eg.input_frames.NumRows()
                << " frames, left context " << eg.left_context
                << ") has too little context for a neural net of context "
                << left << " + " << right;
  }
  int32 num_chunks = data.size();
  // The memory may start undefined because the feature and speaker blocks below together cover
  // every column of every row.
  input_mat->Resize(num_splice * num_chunks, tot_dim, kUndefined);
  for (int32 chunk = 0; chunk < num_chunks; chunk++) {
    const NnetExample &eg = data[chunk];
    int32 ignore = eg.left_context - left;
    SubMatrix<BaseFloat> dest(*input_mat, chunk * num_splice, num_splice, 0,
                              feat_dim);
    // Only the frames used are decompressed (the same values as
    // decompressing all of them).
    eg.input_frames.CopyToMat(ignore, 0, &dest);
    if (spk_dim != 0) {
      SubMatrix<BaseFloat> spk_dest(*input_mat, chunk * num_splice, num_splice,
                                    feat_dim, spk_dim);
      // The vector is as long as the block is wide, so it is repeated on each row of the chunk.
      spk_dest.CopyRowsFromVec(eg.spk_info);
    }
  }
}

// Sums in double to limit rounding over many labels, and narrows to BaseFloat only on return.
BaseFloat TotalNnetTrainingWeight(const std::vector<NnetExample> &egs) {
  double ans = 0.0;
  for (const NnetExample &eg : egs)
    for (const auto &frame : eg.labels)
      for (const auto &label : frame) ans += label.second;
  return ans;
}

double ComputeNnetObjf(const Nnet &nnet,
                       const std::vector<NnetExample> &examples,
                       double *tot_accuracy) {
  NnetUpdater updater(nnet, NULL);
  return updater.ComputeForMinibatch(examples, tot_accuracy);
}

double ComputeNnetObjf(const Nnet &nnet,
                       const std::vector<NnetExample> &examples,
                       int32 minibatch_size, double *tot_accuracy) {
  if (minibatch_size <= 0) KALDI_ERR << "Minibatch size must be positive";
  if (examples.empty()) KALDI_ERR << "No examples for the objective";
  if (tot_accuracy != NULL) *tot_accuracy = 0.0;
  std::vector<NnetExample> batch;
  double tot_objf = 0.0;
  int32 n = examples.size();
  // The last minibatch may be short: 10 examples in minibatches of 4 run as 4, 4 and 2.
  for (int32 start = 0; start < n; start += minibatch_size) {
    batch.assign(examples.begin() + start,
                 examples.begin() + std::min(start + minibatch_size, n));
    double accuracy = 0.0;
    tot_objf +=
        ComputeNnetObjf(nnet, batch, tot_accuracy != NULL ? &accuracy : NULL);
    if (tot_accuracy != NULL) *tot_accuracy += accuracy;
  }
  return tot_objf;
}

double DoBackprop(const Nnet &nnet, const std::vector<NnetExample> &examples,
                  Nnet *nnet_to_update, double *tot_accuracy) {
  if (nnet_to_update == NULL)
    return ComputeNnetObjf(nnet, examples, tot_accuracy);
  NnetUpdater updater(nnet, nnet_to_update);
  return updater.ComputeForMinibatch(examples, tot_accuracy);
}

// Without a network to update, examples_formatted is neither read nor taken and the input is
// formatted again from the examples. Otherwise its contents are taken and the caller's matrix
// comes back empty.
double DoBackprop(const Nnet &nnet, const std::vector<NnetExample> &examples,
                  Matrix<BaseFloat> *examples_formatted, Nnet *nnet_to_update,
                  double *tot_accuracy) {
  if (nnet_to_update == NULL)
    return ComputeNnetObjf(nnet, examples, tot_accuracy);
  NnetUpdater updater(nnet, nnet_to_update);
  return updater.ComputeForMinibatch(examples, examples_formatted,
                                     tot_accuracy);
}

double ComputeNnetGradient(const Nnet &nnet,
                           const std::vector<NnetExample> &examples,
                           int32 batch_size, Nnet *gradient) {
  if (batch_size <= 0) KALDI_ERR << "Batch size must be positive";
  if (examples.empty()) KALDI_ERR << "No examples for the gradient";
  // Clears earlier contents and makes the components accumulate a plain gradient. The gradient
  // must therefore be a separate network, or this would wipe the parameters of `nnet`.
  gradient->SetZero(true);
  std::vector<NnetExample> batch;
  double tot_objf = 0.0;
  int32 n = examples.size();
  for (int32 start = 0; start < n; start += batch_size) {
    batch.assign(examples.begin() + start,
                 examples.begin() + std::min(start + batch_size, n));
    tot_objf += DoBackprop(nnet, batch, gradient);
  }
  // Only the objective is averaged, and by the number of examples, not by label weight: a sum of
  // -20 over 10 examples returns -2. The gradient stays a sum.
  return tot_objf / n;
}

}  // namespace nnet2
}  // namespace kaldi
