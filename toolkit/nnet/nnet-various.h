// Components that rearrange, normalise, shift or scale their input: Splice,
// CopyComponent, LengthNormComponent, AddShift and Rescale.
#ifndef KALDI_NNET_NNET_VARIOUS_H_
#define KALDI_NNET_NNET_VARIOUS_H_

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"
#include "util/text-utils.h"

namespace kaldi {
namespace nnet1 {

// Reads "<ReadVector> [ ... ]" or "<BuildVector> b:e b:s:e ... </BuildVector>"
// prototype options into an integer list; false if no list was given.
inline bool ReadIndexListOptions(std::istream &is, CuArray<int32> *list) {
  // Ranges of all <BuildVector> blocks gather here and are expanded together after the loop.
  // BuildIntegerVector clears its output first, so ranges replace the numbers a <ReadVector>
  // stored in the list rather than extending them.
  std::vector<std::vector<int32> > build_vector;
  bool given = false;
  std::string token;
  // The comma expression skips blanks before testing for the end, so trailing white space ends the
  // loop instead of making ReadToken look for one more token.
  while (is >> std::ws, !is.eof()) {
    ReadToken(is, false, &token);
    if (token == "<ReadVector>") {
      list->Read(is, false);
      given = true;
    } else if (token == "<BuildVector>") {
      while (is >> std::ws, !is.eof()) {
        std::string item;
        ReadToken(is, false, &item);
        if (item == "</BuildVector>") break;
        std::vector<int32> v;
        // Item "1:2:9" becomes {1, 2, 9}, later expanded to 1 3 5 7 9. Empty pieces are kept by
        // the split, so "1::9" is refused instead of being read as "1:9".
        if (!SplitStringToIntegers(item, ":", false, &v))
          KALDI_ERR << "Invalid range '" << item << "' in <BuildVector>";
        build_vector.push_back(v);
      }
      given = true;
    } else {
      KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                << " (ReadVector|BuildVector)";
    }
  }
  if (build_vector.size() > 0) BuildIntegerVector(build_vector, list);
  return given;
}

// Concatenates the input rows at the given frame offsets (rows beyond the
// edges repeat the first or the last row).
class Splice : public Component {
 public:
  // The offset list is empty until InitData or ReadData fills it, and both go through SetOffsets,
  // so a loaded list fits the two dimensions given here.
  Splice(int32 dim_in, int32 dim_out) : Component(dim_in, dim_out) {}
  ~Splice() {}

  Component *Copy() const { return new Splice(*this); }
  ComponentType GetType() const { return kSplice; }

  void InitData(std::istream &is) {
    CuArray<int32> offsets;
    ReadIndexListOptions(is, &offsets);
    SetOffsets(offsets);
  }

  void ReadData(std::istream &is, bool binary) {
    CuArray<int32> offsets;
    offsets.Read(is, binary);
    SetOffsets(offsets);
  }

  void WriteData(std::ostream &os, bool binary) const {
    frame_offsets_.Write(os, binary);
  }

  std::string Info() const {
    std::ostringstream ostr;
    ostr << "\n  frame_offsets " << frame_offsets_;
    std::string str = ostr.str();
    // The printed array ends in a newline; cutting the last character lets the caller decide what
    // follows.
    str.erase(str.end() - 1);
    return str;
  }

  // Output row t holds one block per offset, in list order: block i is input row t + offset i,
  // clamped to the first and last row. With offsets -1 0 1, row 0 of the output is rows 0 0 1 of
  // the input side by side.
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    cu::Splice(in, frame_offsets_, out);
  }

  // Each output block adds its derivative to the input row it came from;
  // the edge rows repeated by the forward pass receive nothing.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    int32 input_dim = in.NumCols(), num_frames = out_diff.NumRows();
    // The product is taken in 64 bits so that a long offset list cannot wrap round and match the
    // column count by accident.
    KALDI_ASSERT(static_cast<int64_t>(frame_offsets_.Dim()) * input_dim ==
                 out_diff.NumCols());
    std::vector<int32> offsets;
    frame_offsets_.CopyToVec(&offsets);
    for (size_t i = 0; i < offsets.size(); i++) {
      // Widened to 64 bits because negating the smallest int32 would overflow.
      int64_t o = offsets[i];
      // Counts the output rows whose source row was not clamped. For 10 frames and offset 2,
      // output rows 0..7 came from input rows 2..9, giving n_rows 8, src_row 0 and tgt_row 2;
      // offset -2 swaps the two start rows. An offset as long as the batch or longer leaves no
      // such row, so its block is skipped.
      int64_t n_rows = num_frames - (o < 0 ? -o : o);
      if (n_rows <= 0) continue;
      int32 src_row = static_cast<int32>(std::max<int64_t>(-o, 0)),
            tgt_row = static_cast<int32>(std::max<int64_t>(o, 0));
      // Block i occupies the input_dim columns from i * input_dim, the layout of the forward pass.
      const CuSubMatrix<BaseFloat> src = out_diff.Range(
          src_row, static_cast<int32>(n_rows), i * input_dim, input_dim);
      CuSubMatrix<BaseFloat> tgt =
          in_diff->RowRange(tgt_row, static_cast<int32>(n_rows));
      // This adds to in_diff, since one input row feeds several output blocks. Nothing here clears
      // in_diff, so it has to be zero on entry.
      tgt.AddMat(1.0, src, kNoTrans);
    }
  }

 protected:
  CuArray<int32> frame_offsets_;

 private:
  // Keeps the rule that the number of offsets times the input dimension equals the output
  // dimension: 11 offsets on 40 inputs need 440 outputs. The check comes before the assignment, so
  // a refused list leaves the current one in place.
  void SetOffsets(const CuArray<int32> &offsets) {
    if (static_cast<int64_t>(offsets.Dim()) * InputDim() != OutputDim())
      KALDI_ERR << "Splice: " << offsets.Dim() << " offsets of input "
                << "dimension " << InputDim() << " do not give the output "
                << "dimension " << OutputDim();
    frame_offsets_ = offsets;
  }
};

// Copies input columns to the output: output column i is input column
// copy_from_indices_[i] (stored zero-based, written one-based).
class CopyComponent : public Component {
 public:
  CopyComponent(int32 dim_in, int32 dim_out) : Component(dim_in, dim_out) {}
  ~CopyComponent() {}

  Component *Copy() const { return new CopyComponent(*this); }
  ComponentType GetType() const { return kCopy; }

  void InitData(std::istream &is) {
    CuArray<int32> indices;
    ReadIndexListOptions(is, &indices);
    SetIndices(indices);
  }

  void ReadData(std::istream &is, bool binary) {
    CuArray<int32> indices;
    indices.Read(is, binary);
    SetIndices(indices);
  }

  void WriteData(std::ostream &os, bool binary) const {
    // Works on a copy because the member must stay zero-based for PropagateFnc. ReadData subtracts
    // the one again through SetIndices, so writing and reading give back the same list.
    CuArray<int32> one_based(copy_from_indices_);
    one_based.Add(1);
    one_based.Write(os, binary);
  }

  std::string Info() const {
    return std::string("\n  min ") + ToString(copy_from_indices_.Min()) +
           ", max " + ToString(copy_from_indices_.Max());
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    cu::Copy(in, copy_from_indices_, out);
  }

  // Not implemented by the toolkit: the input derivative is zero.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    static bool warning_displayed = false;
    if (!warning_displayed) {
      KALDI_WARN << Component::TypeToMarker(GetType()) << " : " << __func__
                 << "() Not implemented!";
      warning_displayed = true;
    }
    in_diff->SetZero();
  }

 protected:
  CuArray<int32> copy_from_indices_;

 private:
  // From one-based indices; each must name an input column.
  void SetIndices(const CuArray<int32> &one_based) {
    // There is one index per output column. Repeats are allowed: with 3 inputs, "3 1 1" is stored
    // as 2 0 0 and yields the third column followed by the first column twice.
    if (one_based.Dim() != OutputDim())
      KALDI_ERR << "CopyComponent: " << one_based.Dim()
                << " indices for output dimension " << OutputDim();
    for (int32 i = 0; i < one_based.Dim(); i++) {
      int32 v = one_based.Data()[i];
      if (v < 1 || v > InputDim())
        KALDI_ERR << "CopyComponent: index " << v << " is outside [1, "
                  << InputDim() << "]";
    }
    // Assigned only after every index has passed, so a refused list does not disturb the old one.
    copy_from_indices_ = one_based;
    copy_from_indices_.Add(-1);
  }
};

// Scales each row to unit L2 norm.
class LengthNormComponent : public Component {
 public:
  LengthNormComponent(int32 dim_in, int32 dim_out)
      : Component(dim_in, dim_out) {}
  ~LengthNormComponent() {}

  Component *Copy() const { return new LengthNormComponent(*this); }
  ComponentType GetType() const { return kLengthNormComponent; }

  // The factor of a row is one over the root of its sum of squares. Row (3, 4) gives 9 + 16 = 25,
  // norm 5 and factor 0.2, so the output is (0.6, 0.8). The factors stay in row_scales_ for the
  // backward pass.
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    if (row_scales_.Dim() != in.NumRows()) row_scales_.Resize(in.NumRows());
    l2_aux_ = in;
    l2_aux_.MulElements(l2_aux_);
    // The last argument, 0.0, discards the sums of the previous batch; without it they would be
    // added in.
    row_scales_.AddColSumMat(1.0, l2_aux_, 0.0);
    row_scales_.ApplyPow(0.5);
    row_scales_.InvertElements();
    out->CopyFromMat(in);
    out->MulRowsVec(row_scales_);
  }

  // The toolkit's approximation: the derivative scaled by the row scales.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    // The factors belong to the latest forward pass, so the backward pass has to follow on the
    // same batch. This test compares row counts alone and cannot tell two batches of equal size
    // apart.
    if (row_scales_.Dim() != out_diff.NumRows())
      KALDI_ERR << "LengthNormComponent: backpropagation of "
                << out_diff.NumRows() << " rows after a forward pass of "
                << row_scales_.Dim();
    in_diff->CopyFromMat(out_diff);
    in_diff->MulRowsVec(row_scales_);
  }

 private:
  // Scratch space for the squared input, overwritten by each forward pass and not read by the
  // backward one.
  CuMatrix<BaseFloat> l2_aux_;
  // One factor per row of the latest batch: written by PropagateFnc, read by BackpropagateFnc.
  CuVector<BaseFloat> row_scales_;
};

// Adds a trainable vector to every row.
class AddShift : public UpdatableComponent {
 public:
  // PropagateFnc copies the whole input into the output, so dim_in and dim_out have to be equal.
  AddShift(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out),
        shift_data_(dim_in),
        shift_data_grad_(dim_in) {}
  ~AddShift() {}

  Component *Copy() const { return new AddShift(*this); }
  ComponentType GetType() const { return kAddShift; }

  void InitData(std::istream &is) {
    // Without <InitParam> the shift starts at zero and the component passes its input through
    // unchanged.
    float init_param = 0.0;
    std::string token;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<InitParam>")
        ReadBasicType(is, false, &init_param);
      else if (token == "<LearnRateCoef>")
        ReadBasicType(is, false, &learn_rate_coef_);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (InitParam)";
    }
    shift_data_.Resize(InputDim(), kSetZero);
    shift_data_.Set(init_param);
    shift_data_grad_.Resize(InputDim(), kSetZero);
  }

  void ReadData(std::istream &is, bool binary) {
    // The coefficient is optional in the stream: when the data starts directly with the vector,
    // the next character is not '<' and learn_rate_coef_ keeps its present value.
    if ('<' == Peek(is, binary)) {
      ExpectToken(is, binary, "<LearnRateCoef>");
      ReadBasicType(is, binary, &learn_rate_coef_);
    }
    // Read into a local vector first, so a wrong dimension is reported before shift_data_ is
    // touched; Swap then hands the contents over.
    CuVector<BaseFloat> shift;
    shift.Read(is, binary);
    if (shift.Dim() != InputDim())
      KALDI_ERR << "AddShift: read a shift of dimension " << shift.Dim()
                << " for input dimension " << InputDim();
    shift_data_.Swap(&shift);
    // Clears the gradient, which would otherwise still describe the parameters just replaced.
    shift_data_grad_.Resize(InputDim(), kSetZero);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<LearnRateCoef>");
    WriteBasicType(os, binary, learn_rate_coef_);
    shift_data_.Write(os, binary);
  }

  int32 NumParams() const { return shift_data_.Dim(); }

  // Gives the gradient of the latest Update call, or zeros if none has run since the parameters
  // were initialised or read.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ASSERT(gradient->Dim() == NumParams());
    shift_data_grad_.CopyToVec(gradient);
  }

  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    shift_data_.CopyToVec(params);
  }

  // Replaces the shift alone; the stored gradient remains that of the last Update.
  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    shift_data_.CopyFromVec(params);
  }

  std::string Info() const {
    return std::string("\n  shift_data") + MomentStatistics(shift_data_) +
           ", lr-coef " + ToString(learn_rate_coef_);
  }

  std::string InfoGradient() const {
    return std::string("\n  shift_data_grad") +
           MomentStatistics(shift_data_grad_) + ", lr-coef " +
           ToString(learn_rate_coef_);
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    out->CopyFromMat(in);
    out->AddVecToRows(1.0, shift_data_, 1.0);
  }

  // The output is input plus a constant, whose derivative with respect to the input is one, so the
  // derivative passes back unchanged.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    in_diff->CopyFromMat(out_diff);
  }

  // The derivative for each shift element is its column of diff summed over the frames, not
  // averaged, so the step grows with the batch. Rows (1, 2) and (3, 4) give (4, 6); with a
  // learning rate of 0.1 and coefficient 1 the shift moves by (-0.4, -0.6).
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    const BaseFloat lr = opts_.learn_rate;
    shift_data_grad_.Resize(InputDim(), kSetZero);
    shift_data_grad_.AddRowSumMat(1.0, diff, 0.0);
    shift_data_.AddVec(-lr * learn_rate_coef_, shift_data_grad_);
  }

  // Multiplies the global learning rate in Update; 0 freezes the shift while its gradient is still
  // computed.
  void SetLearnRateCoef(BaseFloat c) { learn_rate_coef_ = c; }

 protected:
  CuVector<BaseFloat> shift_data_;
  CuVector<BaseFloat> shift_data_grad_;
};

// Multiplies every column by a trainable factor.
class Rescale : public UpdatableComponent {
 public:
  // As the input is copied whole into the output before scaling, dim_in and dim_out have to be
  // equal.
  Rescale(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out),
        scale_data_(dim_in),
        scale_data_grad_(dim_in) {}
  ~Rescale() {}

  Component *Copy() const { return new Rescale(*this); }
  ComponentType GetType() const { return kRescale; }

  void InitData(std::istream &is) {
    // Without <InitParam> every factor starts at 0 and the output is all zeros; an <InitParam> of
    // 1 starts as a plain copy of the input.
    float init_param = 0.0;
    std::string token;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<InitParam>")
        ReadBasicType(is, false, &init_param);
      else if (token == "<LearnRateCoef>")
        ReadBasicType(is, false, &learn_rate_coef_);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (InitParam)";
    }
    scale_data_.Resize(InputDim(), kSetZero);
    scale_data_.Set(init_param);
    scale_data_grad_.Resize(InputDim(), kSetZero);
  }

  void ReadData(std::istream &is, bool binary) {
    if ('<' == Peek(is, binary)) {
      ExpectToken(is, binary, "<LearnRateCoef>");
      ReadBasicType(is, binary, &learn_rate_coef_);
    }
    // The dimension is checked on a local vector, so a refused one leaves the present factors
    // alone.
    CuVector<BaseFloat> scale;
    scale.Read(is, binary);
    if (scale.Dim() != InputDim())
      KALDI_ERR << "Rescale: read a scale of dimension " << scale.Dim()
                << " for input dimension " << InputDim();
    scale_data_.Swap(&scale);
    scale_data_grad_.Resize(InputDim(), kSetZero);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<LearnRateCoef>");
    WriteBasicType(os, binary, learn_rate_coef_);
    scale_data_.Write(os, binary);
  }

  int32 NumParams() const { return scale_data_.Dim(); }

  // Valid for the latest Update; initialising or reading the parameters resets it to zeros.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ASSERT(gradient->Dim() == NumParams());
    scale_data_grad_.CopyToVec(gradient);
  }

  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    scale_data_.CopyToVec(params);
  }

  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    scale_data_.CopyFromVec(params);
  }

  std::string Info() const {
    return std::string("\n  scale_data") + MomentStatistics(scale_data_) +
           ", lr-coef " + ToString(learn_rate_coef_);
  }

  std::string InfoGradient() const {
    return std::string("\n  scale_data_grad") +
           MomentStatistics(scale_data_grad_) + ", lr-coef " +
           ToString(learn_rate_coef_);
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    out->CopyFromMat(in);
    out->MulColsVec(scale_data_);
  }

  // Column j of the output is column j of the input times factor j, so the derivative takes the
  // same factor. It uses the current scale_data_, so this must run before Update changes the
  // factors for the batch.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    in_diff->CopyFromMat(out_diff);
    in_diff->MulColsVec(scale_data_);
  }

  // Factor j gets the sum over frames of input times output derivative in column j. Inputs 2 and 3
  // with derivatives 0.5 and -1 give 1 - 3 = -2, so at a learning rate of 0.1 and coefficient 1
  // the factor rises by 0.2.
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    const BaseFloat lr = opts_.learn_rate;
    scale_data_grad_.Resize(InputDim(), kSetZero);
    // A copy, because diff is const and the product is formed in place.
    CuMatrix<BaseFloat> products(diff);
    products.MulElements(input);
    scale_data_grad_.AddRowSumMat(1.0, products, 0.0);
    scale_data_.AddVec(-lr * learn_rate_coef_, scale_data_grad_);
  }

  void SetLearnRateCoef(BaseFloat c) { learn_rate_coef_ = c; }

 protected:
  CuVector<BaseFloat> scale_data_;
  CuVector<BaseFloat> scale_data_grad_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_VARIOUS_H_
