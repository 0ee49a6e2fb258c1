// One-dimensional convolution over frequency: the input is num_splice
// blocks of patch_stride columns (spliced frames); a patch takes patch_dim
// columns of every block, patches start patch_step columns apart, and every
// filter applies to every patch. The output holds, patch by patch, the
// responses of all filters.
#ifndef KALDI_NNET_NNET_CONVOLUTIONAL_COMPONENT_H_
#define KALDI_NNET_NNET_CONVOLUTIONAL_COMPONENT_H_

#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Learns filters that slide along the frequency axis of spliced frames, with one bias per filter.
// InitData or ReadData has to fix the patch geometry first, because the filter shape follows from
// it and the passes stop with an error without it. PropagateFnc gathers the input columns into a
// patch-by-patch buffer and records which column each one came from. BackpropagateFnc sends
// derivatives back through that record, and Update multiplies the same buffer with the output
// derivative, so both depend on the latest PropagateFnc having seen the same batch.
class ConvolutionalComponent : public UpdatableComponent {
 public:
  ConvolutionalComponent(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out),
        patch_dim_(0),
        patch_step_(0),
        patch_stride_(0),
        max_norm_(0.0) {}
  ~ConvolutionalComponent() {}

  // The copy takes the work buffers and gradients along with the parameters, and the caller owns
  // it.
  Component *Copy() const { return new ConvolutionalComponent(*this); }
  ComponentType GetType() const { return kConvolutionalComponent; }

  // Absent options keep their defaults. Absent geometry options fall back to the present members,
  // which are zero in a new component and are then refused by Geometry.
  void InitData(std::istream &is) {
    BaseFloat bias_mean = -2.0, bias_range = 2.0, param_stddev = 0.1;
    int32 dim = patch_dim_, step = patch_step_, stride = patch_stride_;
    std::string token;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<ParamStddev>")
        ReadBasicType(is, false, &param_stddev);
      else if (token == "<BiasMean>")
        ReadBasicType(is, false, &bias_mean);
      else if (token == "<BiasRange>")
        ReadBasicType(is, false, &bias_range);
      else if (token == "<PatchDim>")
        ReadBasicType(is, false, &dim);
      else if (token == "<PatchStep>")
        ReadBasicType(is, false, &step);
      else if (token == "<PatchStride>")
        ReadBasicType(is, false, &stride);
      else if (token == "<LearnRateCoef>")
        ReadBasicType(is, false, &learn_rate_coef_);
      else if (token == "<BiasLearnRateCoef>")
        ReadBasicType(is, false, &bias_learn_rate_coef_);
      else if (token == "<MaxNorm>")
        ReadBasicType(is, false, &max_norm_);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (ParamStddev|BiasMean|BiasRange|PatchDim|PatchStep|"
                     "PatchStride)";
    }
    int32 num_filters, filter_dim;
    // The geometry is checked while still in locals, so a bad one raises its error before any
    // patch member changes.
    Geometry(dim, step, stride, &num_filters, &filter_dim);
    patch_dim_ = dim;
    patch_step_ = step;
    patch_stride_ = stride;
    KALDI_LOG << "num_splice " << input_dim_ / patch_stride_;
    KALDI_LOG << "num_patches " << NumPatches();
    KALDI_LOG << "filter_dim " << filter_dim;
    KALDI_LOG << "num_filters " << num_filters;
    filters_.Resize(num_filters, filter_dim);
    RandGauss(0.0, param_stddev, &filters_);
    bias_.Resize(num_filters);
    RandUniform(bias_mean, bias_range, &bias_);
    // Sized here so that GetGradient and InfoGradient find matrices of the right shape even before
    // the first Update.
    filters_grad_.Resize(num_filters, filter_dim);
    bias_grad_.Resize(num_filters);
  }

  // Tokens must come in the order WriteData uses. Geometry and parameters stay in locals until the
  // shapes agree, so a mismatch leaves the old ones in place.
  void ReadData(std::istream &is, bool binary) {
    int32 dim, step, stride;
    ExpectToken(is, binary, "<PatchDim>");
    ReadBasicType(is, binary, &dim);
    ExpectToken(is, binary, "<PatchStep>");
    ReadBasicType(is, binary, &step);
    ExpectToken(is, binary, "<PatchStride>");
    ReadBasicType(is, binary, &stride);
    int32 num_filters, filter_dim;
    Geometry(dim, step, stride, &num_filters, &filter_dim);
    bool end_loop = false;
    while (!end_loop) {
      // PeekToken gives the letter after the '<', so these three tokens may come in any order or
      // be absent, and an absent one leaves its member as it was. The F of <Filters> ends the
      // loop. <Bias> comes only after the filters, so B here has to mean the bias coefficient.
      int first_char = PeekToken(is, binary);
      switch (first_char) {
        case 'L':
          ExpectToken(is, binary, "<LearnRateCoef>");
          ReadBasicType(is, binary, &learn_rate_coef_);
          break;
        case 'B':
          ExpectToken(is, binary, "<BiasLearnRateCoef>");
          ReadBasicType(is, binary, &bias_learn_rate_coef_);
          break;
        case 'M':
          ExpectToken(is, binary, "<MaxNorm>");
          ReadBasicType(is, binary, &max_norm_);
          break;
        default:
          end_loop = true;
      }
    }
    CuMatrix<BaseFloat> filters;
    CuVector<BaseFloat> bias;
    ExpectToken(is, binary, "<Filters>");
    filters.Read(is, binary);
    ExpectToken(is, binary, "<Bias>");
    bias.Read(is, binary);
    KALDI_ASSERT(num_filters == filters.NumRows());
    KALDI_ASSERT(num_filters == bias.Dim());
    KALDI_ASSERT(filter_dim == filters.NumCols());
    patch_dim_ = dim;
    patch_step_ = step;
    patch_stride_ = stride;
    // Swapping hands over the storage without a copy; the old parameters are freed with the
    // locals.
    filters_.Swap(&filters);
    bias_.Swap(&bias);
    filters_grad_.Resize(num_filters, filter_dim);
    bias_grad_.Resize(num_filters);
  }

  // The order of geometry, coefficients, filters and bias is what ReadData expects, so the two
  // have to change together.
  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<PatchDim>");
    WriteBasicType(os, binary, patch_dim_);
    WriteToken(os, binary, "<PatchStep>");
    WriteBasicType(os, binary, patch_step_);
    WriteToken(os, binary, "<PatchStride>");
    WriteBasicType(os, binary, patch_stride_);
    if (!binary) os << "\n";
    WriteToken(os, binary, "<LearnRateCoef>");
    WriteBasicType(os, binary, learn_rate_coef_);
    WriteToken(os, binary, "<BiasLearnRateCoef>");
    WriteBasicType(os, binary, bias_learn_rate_coef_);
    WriteToken(os, binary, "<MaxNorm>");
    WriteBasicType(os, binary, max_norm_);
    if (!binary) os << "\n";
    WriteToken(os, binary, "<Filters>");
    if (!binary) os << "\n";
    filters_.Write(os, binary);
    WriteToken(os, binary, "<Bias>");
    if (!binary) os << "\n";
    bias_.Write(os, binary);
  }

  // Five filters of dimension 4 give 5 * 4 + 5 = 25 parameters.
  int32 NumParams() const {
    return filters_.NumRows() * filters_.NumCols() + bias_.Dim();
  }

  // The gradient of the last Update: filters row by row, then the bias.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ASSERT(gradient->Dim() == NumParams());
    int32 n = filters_.NumRows() * filters_.NumCols();
    gradient->Range(0, n).CopyRowsFromMat(filters_grad_.Mat());
    gradient->Range(n, bias_.Dim()).CopyFromVec(bias_grad_.Vec());
  }

  // Uses the same layout as GetGradient, so entry i of both vectors belongs to the same parameter.
  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    int32 n = filters_.NumRows() * filters_.NumCols();
    params->Range(0, n).CopyRowsFromMat(filters_.Mat());
    params->Range(n, bias_.Dim()).CopyFromVec(bias_.Vec());
  }

  // Expects the layout of GetParams. The max-norm limit is not applied here but at the end of the
  // next Update.
  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    int32 n = filters_.NumRows() * filters_.NumCols();
    filters_.Mat().CopyRowsFromVec(params.Range(0, n));
    bias_.Vec().CopyFromVec(params.Range(n, bias_.Dim()));
  }

  std::string Info() const {
    return std::string("\n  filters") + MomentStatistics(filters_) +
           ", lr-coef " + ToString(learn_rate_coef_) + ", max-norm " +
           ToString(max_norm_) + "\n  bias" + MomentStatistics(bias_) +
           ", lr-coef " + ToString(bias_learn_rate_coef_);
  }

  std::string InfoGradient() const {
    return std::string("\n  filters_grad") + MomentStatistics(filters_grad_) +
           ", lr-coef " + ToString(learn_rate_coef_) + ", max-norm " +
           ToString(max_norm_) + "\n  bias_grad" +
           MomentStatistics(bias_grad_) + ", lr-coef " +
           ToString(bias_learn_rate_coef_);
  }

  // The response of filter f to patch p goes to output column p * num_filters + f, one row per
  // frame.
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    int32 num_splice = input_dim_ / patch_stride_;
    int32 num_patches = NumPatches();
    int32 num_filters = filters_.NumRows();
    int32 num_frames = in.NumRows();
    int32 filter_dim = filters_.NumCols();
    // Both buffers are resized together, so testing the shape of one is enough, and batches of
    // equal size reuse the memory.
    if (vectorized_feature_patches_.NumRows() != num_frames ||
        vectorized_feature_patches_.NumCols() != filter_dim * num_patches) {
      vectorized_feature_patches_.Resize(num_frames, filter_dim * num_patches,
                                         kUndefined);
      feature_patch_diffs_.Resize(num_frames, filter_dim * num_patches,
                                  kSetZero);
    }
    // Patch by patch, block by block, patch_dim_ columns each.
    column_map_.resize(filter_dim * num_patches);
    // With 6 input columns, stride 3, dim 2 and step 1 there are 2 blocks and 2 patches, and the
    // map becomes 0 1 3 4 for the first patch and 1 2 4 5 for the second. Columns 1 and 4 appear
    // twice because the patches overlap.
    int32 index = 0;
    for (int32 p = 0; p < num_patches; p++)
      for (int32 s = 0; s < num_splice; s++)
        for (int32 d = 0; d < patch_dim_; d++)
          column_map_[index++] = p * patch_step_ + s * patch_stride_ + d;
    // CopyCols needs the indexes as a CuArray; the plain vector is kept as a member for
    // BackpropagateFnc.
    CuArray<int32> cu_column_map(column_map_);
    vectorized_feature_patches_.CopyCols(in, cu_column_map);
    for (int32 p = 0; p < num_patches; p++) {
      CuSubMatrix<BaseFloat> tgt(out->ColRange(p * num_filters, num_filters));
      CuSubMatrix<BaseFloat> patch(
          vectorized_feature_patches_.ColRange(p * filter_dim, filter_dim));
      // The factor 0.0 overwrites the old output with the bias, and the product is then added with
      // factor 1.0. In the opposite order the bias step would wipe out the product.
      tgt.AddVecToRows(1.0, bias_, 0.0);
      tgt.AddMatMat(1.0, patch, kNoTrans, filters_, kTrans, 1.0);
    }
  }

  // backward_indexes[i] lists, in order, every j with forward_indexes[j]
  // == i (InputDim() lists; every value must lie in [0, InputDim())).
  void ReverseIndexes(const std::vector<int32> &forward_indexes,
                      std::vector<std::vector<int32> > *backward_indexes) {
    // Rules out a division by zero in the reserve size below.
    if (input_dim_ <= 0)
      KALDI_ERR << "ReverseIndexes: the input dimension is " << input_dim_;
    // All indexes are checked before the output is touched, since each is used as a subscript
    // further down.
    for (size_t j = 0; j < forward_indexes.size(); j++)
      if (forward_indexes[j] < 0 || forward_indexes[j] >= input_dim_)
        KALDI_ERR << "ReverseIndexes: index " << forward_indexes[j]
                  << " is outside [0, " << input_dim_ << ")";
    // Resizing keeps lists that already exist and the loop below appends to them, so the caller
    // has to pass an empty vector.
    backward_indexes->resize(input_dim_);
    // Only a guess at the list length to save reallocations: 8 indexes over 6 columns reserve 2 +
    // 1 = 3 entries each. Longer lists still grow.
    int32 reserve_size = 2 + forward_indexes.size() / input_dim_;
    for (size_t i = 0; i < backward_indexes->size(); i++)
      (*backward_indexes)[i].reserve(reserve_size);
    for (size_t j = 0; j < forward_indexes.size(); j++)
      (*backward_indexes)[forward_indexes[j]].push_back(j);
  }

  // Transposes a list of D lists (the longest of length L) into L vectors
  // of D entries: out[k][i] = in[i][k], -1 where in[i] is shorter.
  void RearrangeIndexes(const std::vector<std::vector<int32> > &in,
                        std::vector<std::vector<int32> > *out) {
    // The lists {0} {1,4} {5} {2} {3,6} {7} become the two vectors 0 1 5 2 3 7 and -1 4 -1 -1 6
    // -1.
    size_t D = in.size(), L = 0;
    for (size_t i = 0; i < D; i++) L = std::max(L, in[i].size());
    out->resize(L);
    for (size_t k = 0; k < L; k++) (*out)[k].assign(D, -1);
    for (size_t i = 0; i < D; i++)
      for (size_t k = 0; k < in[i].size(); k++) (*out)[k][i] = in[i][k];
  }

  // Works from out_diff and the buffers of the forward pass; the values of in and out are not
  // read.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    CheckReady();
    int32 num_patches = NumPatches();
    int32 num_filters = filters_.NumRows();
    int32 filter_dim = filters_.NumCols();
    CheckForwardPass(out_diff.NumRows());
    for (int32 p = 0; p < num_patches; p++) {
      CuSubMatrix<BaseFloat> patch_diff(
          feature_patch_diffs_.ColRange(p * filter_dim, filter_dim));
      CuSubMatrix<BaseFloat> out_diff_patch(
          out_diff.ColRange(p * num_filters, num_filters));
      // The forward step multiplies by the transposed filters, so the derivative goes back through
      // the filters untransposed. The final 0.0 discards the derivatives of the previous batch.
      patch_diff.AddMatMat(1.0, out_diff_patch, kNoTrans, filters_, kNoTrans,
                           0.0);
    }
    // Sum the patch derivatives back into the input columns they came from.
    std::vector<std::vector<int32> > reversed_column_map;
    ReverseIndexes(column_map_, &reversed_column_map);
    std::vector<std::vector<int32> > rearranged_column_map;
    RearrangeIndexes(reversed_column_map, &rearranged_column_map);
    // AddCols takes one source column per target column and skips negative indexes, so a column
    // covered by several patches needs several passes. There are as many passes as the largest
    // number of patches sharing a column. A column that no patch covers, possible when the step
    // exceeds the patch width, receives nothing. The result is added to what in_diff already
    // holds.
    for (size_t p = 0; p < rearranged_column_map.size(); p++) {
      CuArray<int32> cu_cols(rearranged_column_map[p]);
      in_diff->AddCols(feature_patch_diffs_, cu_cols);
    }
  }

  // The patches come from the buffer PropagateFnc filled, not from input.
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    CheckReady();
    CheckForwardPass(diff.NumRows());
    int32 num_patches = NumPatches();
    int32 num_filters = filters_.NumRows();
    int32 filter_dim = filters_.NumCols();
    const BaseFloat lr = opts_.learn_rate;
    // The gradient starts from zero in every call, so no momentum is carried over.
    filters_grad_.Resize(num_filters, filter_dim, kSetZero);
    bias_grad_.Resize(num_filters, kSetZero);
    for (int32 p = 0; p < num_patches; p++) {
      CuSubMatrix<BaseFloat> diff_patch(
          diff.ColRange(p * num_filters, num_filters));
      CuSubMatrix<BaseFloat> patch(
          vectorized_feature_patches_.ColRange(p * filter_dim, filter_dim));
      // All patches share the filters, so their contributions add up, over patches as well as
      // frames. Nothing divides by the batch size, so the step grows with it.
      filters_grad_.AddMatMat(1.0, diff_patch, kTrans, patch, kNoTrans, 1.0);
      bias_grad_.AddRowSumMat(1.0, diff_patch, 1.0);
    }
    filters_.AddMat(-lr * learn_rate_coef_, filters_grad_);
    bias_.AddVec(-lr * bias_learn_rate_coef_, bias_grad_);
    // Rows whose L2 norm exceeds max_norm_ are shrunk to exactly that norm. With max_norm_ 2, a
    // norm of 5 gives 5 / 2 = 2.5 and the factor 0.4, while a norm of 1 gives 0.5, which is
    // floored to 1 and leaves the row alone. The floor must precede the inversion, as it also
    // keeps an all-zero row from dividing by zero. The bias is not limited.
    if (max_norm_ > 0.0) {
      CuMatrix<BaseFloat> squares(filters_);
      squares.MulElements(filters_);
      CuVector<BaseFloat> norms(filters_.NumRows());
      norms.AddColSumMat(1.0, squares, 0.0);
      norms.ApplyPow(0.5);
      CuVector<BaseFloat> scale(norms);
      scale.Scale(1.0 / max_norm_);
      scale.ApplyFloor(1.0);
      scale.InvertElements();
      filters_.MulRowsVec(scale);
    }
  }

 private:
  // Checks a geometry against the dimensions; gives the filter shape.
  void Geometry(int32 dim, int32 step, int32 stride, int32 *num_filters,
                int32 *filter_dim) const {
    // Positive values are needed before the remainders and divisions below.
    if (dim <= 0 || step <= 0 || stride <= 0)
      KALDI_ERR << "ConvolutionalComponent: <PatchDim> " << dim
                << ", <PatchStep> " << step << " and <PatchStride> " << stride
                << " must be positive";
    // A wider patch would run over into the next block.
    if (dim > stride)
      KALDI_ERR << "ConvolutionalComponent: <PatchDim> " << dim
                << " exceeds <PatchStride> " << stride;
    // The input must split into whole blocks, the last patch must end exactly at the end of its
    // block, and the output must split evenly over the patches. Input 6, output 10, stride 3, dim
    // 2 and step 1 give 2 patches, 5 filters and filter dimension 2 * 2 = 4.
    KALDI_ASSERT(input_dim_ % stride == 0);
    int32 num_splice = input_dim_ / stride;
    KALDI_ASSERT((stride - dim) % step == 0);
    int32 num_patches = 1 + (stride - dim) / step;
    KALDI_ASSERT(output_dim_ % num_patches == 0);
    *num_filters = output_dim_ / num_patches;
    *filter_dim = num_splice * dim;
  }
  // Divides by patch_step_, so it may be called only once the geometry is set.
  int32 NumPatches() const {
    return 1 + (patch_stride_ - patch_dim_) / patch_step_;
  }
  // Geometry is zero until InitData or ReadData sets it.
  void CheckReady() const {
    if (patch_stride_ <= 0 || patch_step_ <= 0 || patch_dim_ <= 0)
      KALDI_ERR << "ConvolutionalComponent: no patch geometry yet "
                << "(initialise or read the component first)";
  }
  void CheckForwardPass(int32 rows) const {
    // Compares the row count and the map length with what the forward pass left behind, since a
    // mismatch would pair derivatives with the wrong patches.
    if (vectorized_feature_patches_.NumRows() != rows ||
        column_map_.size() !=
            static_cast<size_t>(filters_.NumCols() * NumPatches()))
      KALDI_ERR << "ConvolutionalComponent: " << rows
                << " rows without the forward pass of them";
  }

  int32 patch_dim_;     // columns of a patch per block
  int32 patch_step_;    // columns between the starts of two patches
  int32 patch_stride_;  // columns of a block (one spliced frame)

  CuMatrix<BaseFloat> filters_;  // one filter per row
  CuVector<BaseFloat> bias_;     // one per filter
  CuMatrix<BaseFloat> filters_grad_;
  CuVector<BaseFloat> bias_grad_;
  // Upper limit for the L2 norm of a filter row; zero or less turns it off.
  BaseFloat max_norm_;

  // The forward input arranged patch by patch, and its derivative.
  CuMatrix<BaseFloat> vectorized_feature_patches_;
  // Input column behind each column of the patch buffer, rebuilt by every PropagateFnc.
  std::vector<int32> column_map_;
  CuMatrix<BaseFloat> feature_patch_diffs_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_CONVOLUTIONAL_COMPONENT_H_
