/*
 * Implements components that work on the columns of each row: norms, products and sums over groups
 * of columns, a permutation, a plain copy, learned scales and offsets, and a constant output.
 * Propagation first checks the matrix shapes against the component's dimensions and then relies on
 * what reading established, such as blocks that divide the dimension evenly. Reading parses into
 * locals or a fresh object and assigns to the component only after the closing token and the
 * checks, so a failed read changes nothing. Components with learned parameters start with a common
 * header that may or may not contain a learning rate.
 */
#include "nnet3/nnet-per-element-component.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "cudamatrix/cu-math.h"

namespace kaldi {
namespace nnet3 {

// Raises an error unless both matrices have the component's dimensions and the same number of
// rows. The Propagate methods below call it first, so that their column ranges stay inside the
// matrices.
void CheckComponentDims(const Component &c, const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out) {
  if (in.NumCols() != c.InputDim() || out.NumCols() != c.OutputDim() ||
      in.NumRows() != out.NumRows())
    KALDI_ERR << c.Type() << " of dimensions " << c.InputDim() << " -> "
              << c.OutputDim() << " given input " << in.NumRows() << " x "
              << in.NumCols() << " and output " << out.NumRows() << " x "
              << out.NumCols();
}

namespace {

// Reads "<InputDim> i <OutputDim> o </Type>" after the opening token (which
// may have been read already), for the components whose input is whole
// groups or blocks of the output: o > 0 dividing i.
void ReadGroupDims(std::istream &is, bool binary, const std::string &type,
                   int32 *input_dim, int32 *output_dim) {
  // Locals keep the caller's values unchanged when a token or the check below fails.
  int32 in_dim, out_dim;
  ExpectOneOrTwoTokens(is, binary, "<" + type + ">", "<InputDim>");
  ReadBasicType(is, binary, &in_dim);
  ExpectToken(is, binary, "<OutputDim>");
  ReadBasicType(is, binary, &out_dim);
  // Input 6 with output 3 passes, giving a quotient of 2; input 7 with output 3 is refused. The
  // signs are tested first, so the remainder is never taken by 0. The closing token is left to the
  // caller, which may have more fields to read.
  if (out_dim <= 0 || in_dim <= 0 || in_dim % out_dim != 0)
    KALDI_ERR << type << " with input dimension " << in_dim
              << " and output dimension " << out_dim
              << " (the output dimension must divide the input's)";
  *input_dim = in_dim;
  *output_dim = out_dim;
}

// Writes what ReadGroupDims reads and likewise leaves out the closing token, because
// SumBlockComponent puts its scale before it.
void WriteGroupDims(std::ostream &os, bool binary, const std::string &type,
                    int32 input_dim, int32 output_dim) {
  WriteToken(os, binary, "<" + type + ">");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim);
  WriteToken(os, binary, "<OutputDim>");
  WriteBasicType(os, binary, output_dim);
}

// Refuses a parameter vector whose block dimension does not divide dim.
void CheckBlockDim(const std::string &type, int32 dim, int32 block_dim) {
  // The loops over blocks step by block_dim: a step of 0 would never end, and an uneven one would
  // run past the last column.
  if (dim <= 0 || block_dim <= 0 || dim % block_dim != 0)
    KALDI_ERR << type << " of dimension " << dim
              << " has parameters of dimension " << block_dim
              << " (which must divide it)";
}

}  // namespace

void PnormComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                               CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  // Each output column is the Euclidean norm of input_dim_ / output_dim_ neighbouring input
  // columns: with groups of 2, the values 3 and 4 give 5.
  out->GroupPnorm(in, 2.0);
}

void PnormComponent::Read(std::istream &is, bool binary) {
  int32 in_dim, out_dim;
  ReadGroupDims(is, binary, Type(), &in_dim, &out_dim);
  // The members are set only after the closing token has been found, so a truncated stream leaves
  // the old dimensions in place.
  ExpectToken(is, binary, "</PnormComponent>");
  input_dim_ = in_dim;
  output_dim_ = out_dim;
}

void PnormComponent::Write(std::ostream &os, bool binary) const {
  WriteGroupDims(os, binary, Type(), input_dim_, output_dim_);
  WriteToken(os, binary, "</PnormComponent>");
}

// Treats the input as blocks of output_dim_ columns side by side and multiplies them column by
// column. With input 6 and output 3, output column 0 is input column 0 times input column 3, so
// the factors are not neighbours as they are in PnormComponent.
void ElementwiseProductComponent::Propagate(
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  int32 blocks = input_dim_ / output_dim_;
  // The first block seeds the product, which is why the loop starts at 1; with a single block the
  // result is a plain copy.
  out->CopyFromMat(in.ColRange(0, output_dim_));
  for (int32 b = 1; b < blocks; b++)
    out->MulElements(in.ColRange(b * output_dim_, output_dim_));
}

// Relies on ReadGroupDims for the even division that gives Propagate its number of blocks.
void ElementwiseProductComponent::Read(std::istream &is, bool binary) {
  int32 in_dim, out_dim;
  ReadGroupDims(is, binary, Type(), &in_dim, &out_dim);
  ExpectToken(is, binary, "</ElementwiseProductComponent>");
  input_dim_ = in_dim;
  output_dim_ = out_dim;
}

void ElementwiseProductComponent::Write(std::ostream &os, bool binary) const {
  WriteGroupDims(os, binary, Type(), input_dim_, output_dim_);
  WriteToken(os, binary, "</ElementwiseProductComponent>");
}

// Recovers the group sizes from the column ranges, whose second value is one past the last column:
// (0, 2) and (2, 5) give 2 and 3.
std::vector<int32> SumGroupComponent::Sizes() const {
  std::vector<int32> sizes(ranges_.Dim());
  for (int32 i = 0; i < ranges_.Dim(); i++)
    sizes[i] = ranges_.Data()[i].second - ranges_.Data()[i].first;
  return sizes;
}

void SumGroupComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                  CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  // Output column i is the sum of the input columns from ranges_[i].first up to but not including
  // ranges_[i].second.
  out->SumColumnRanges(in, ranges_);
}

// The stream holds only group sizes; the ranges and both dimensions are worked out from them.
void SumGroupComponent::Read(std::istream &is, bool binary) {
  std::vector<int32> sizes;
  ExpectOneOrTwoTokens(is, binary, "<SumGroupComponent>", "<Sizes>");
  ReadIntegerVector(is, binary, &sizes);
  std::string token;
  ReadToken(is, binary, &token);
  // The opening token is accepted in the closing place too; Write uses the closing form.
  if (token != "<SumGroupComponent>" && token != "</SumGroupComponent>")
    KALDI_ERR << "Expected </SumGroupComponent>, got " << token;
  if (sizes.empty()) KALDI_ERR << "SumGroupComponent without groups";
  std::vector<Int32Pair> ranges(sizes.size());
  // 64 bits wide, so that the running total can be compared with the int32 limit before it is
  // narrowed.
  int64 start = 0;
  for (size_t i = 0; i < sizes.size(); i++) {
    // A size of 0 or less would make an empty or backward range, so it is refused together with a
    // total that int32 cannot hold.
    if (sizes[i] <= 0 || start + sizes[i] > std::numeric_limits<int32>::max())
      KALDI_ERR << "SumGroupComponent with a group of size " << sizes[i]
                << " after " << start << " input columns";
    // The groups follow each other without gaps. Sizes 2 and 3 become (0, 2) and (2, 5), and start
    // ends at 5, the input dimension, while the number of groups is the output dimension.
    ranges[i].first = static_cast<int32>(start);
    start += sizes[i];
    ranges[i].second = static_cast<int32>(start);
  }
  ranges_ = ranges;
  input_dim_ = static_cast<int32>(start);
  output_dim_ = static_cast<int32>(sizes.size());
}

void SumGroupComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<SumGroupComponent>");
  WriteToken(os, binary, "<Sizes>");
  // Sizes are enough, since Read rebuilds the same ranges from them.
  WriteIntegerVector(os, binary, Sizes());
  WriteToken(os, binary, "</SumGroupComponent>");
}

std::string SumBlockComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << input_dim_ << ", output-dim=" << output_dim_
     << ", scale=" << scale_;
  return os.str();
}

void SumBlockComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                  CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  // AddMatBlocks adds to what the output already holds, so it has to start from zero.
  out->SetZero();
  // Sums the blocks of output_dim_ columns and scales the result: with input 6, output 3 and scale
  // 0.5, output column 0 is half the sum of input columns 0 and 3.
  out->AddMatBlocks(scale_, in, kNoTrans);
}

// The scale follows the dimensions and comes before the closing token, which is why ReadGroupDims
// stops short of that token.
void SumBlockComponent::Read(std::istream &is, bool binary) {
  int32 in_dim, out_dim;
  BaseFloat scale;
  ReadGroupDims(is, binary, Type(), &in_dim, &out_dim);
  ExpectToken(is, binary, "<Scale>");
  ReadBasicType(is, binary, &scale);
  ExpectToken(is, binary, "</SumBlockComponent>");
  input_dim_ = in_dim;
  output_dim_ = out_dim;
  scale_ = scale;
}

void SumBlockComponent::Write(std::ostream &os, bool binary) const {
  WriteGroupDims(os, binary, Type(), input_dim_, output_dim_);
  WriteToken(os, binary, "<Scale>");
  WriteBasicType(os, binary, scale_);
  WriteToken(os, binary, "</SumBlockComponent>");
}

std::string PermuteComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << column_map_.Dim() << " , column-map=[ ";
  // Only the first five entries are printed, followed by dots when there are more, to keep the
  // line short for wide maps.
  const int32 shown = 5;
  for (int32 i = 0; i < column_map_.Dim() && i < shown; i++)
    os << column_map_.Data()[i] << ' ';
  if (column_map_.Dim() > shown) os << "... ";
  os << "]";
  return os.str();
}

void PermuteComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                 CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  // Output column i is input column column_map_[i]: the map 2 0 1 turns a row a b c into c a b.
  out->CopyCols(in, column_map_);
}

void PermuteComponent::Read(std::istream &is, bool binary) {
  std::vector<int32> map;
  ExpectOneOrTwoTokens(is, binary, "<PermuteComponent>", "<ColumnMap>");
  ReadIntegerVector(is, binary, &map);
  ExpectToken(is, binary, "</PermuteComponent>");
  if (map.empty()) KALDI_ERR << "PermuteComponent with an empty column map";
  // As many entries as columns, all in range and none repeated, means that each column is used
  // exactly once.
  std::vector<bool> seen(map.size(), false);
  for (int32 c : map) {
    // The range tests must precede seen[c], which they keep inside the vector. The map 0 0 1 fails
    // at its second entry.
    if (c < 0 || static_cast<size_t>(c) >= map.size() || seen[c])
      KALDI_ERR << "Column map does not represent a permutation.";
    seen[c] = true;
  }
  column_map_ = map;
}

void PermuteComponent::Write(std::ostream &os, bool binary) const {
  std::vector<int32> map;
  // Copied into an ordinary vector first, the form that WriteIntegerVector takes.
  column_map_.CopyToVec(&map);
  WriteToken(os, binary, "<PermuteComponent>");
  WriteToken(os, binary, "<ColumnMap>");
  WriteIntegerVector(os, binary, map);
  WriteToken(os, binary, "</PermuteComponent>");
}

std::string ClipGradientComponent::Info() const {
  std::ostringstream os;
  // The cast comes before the division so that the proportion keeps its fraction, and a count of 0
  // prints 0 instead of dividing by it.
  os << Type() << ", dim=" << dim_
     << ", norm-based-clipping=" << (norm_based_clipping_ ? "true" : "false")
     << ", clipping-threshold=" << clipping_threshold_
     << ", clipped-proportion="
     << (count_ > 0 ? static_cast<BaseFloat>(num_clipped_) / count_ : 0);
  // A self-repair scale of 0 leaves the three settings out of the summary.
  if (self_repair_scale_ != 0.0)
    os << ", self-repair-clipped-proportion-threshold="
       << self_repair_clipped_proportion_threshold_
       << ", self-repair-target=" << self_repair_target_
       << ", self-repair-scale=" << self_repair_scale_;
  return os.str();
}

void ClipGradientComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                      CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  // Going forward, the input passes unchanged; the clipping settings and counters play no part
  // here.
  out->CopyFromMat(in);
}

// Two sections are optional: the self-repair settings and the self-repair counters. Where one is
// absent, r keeps the values of its constructor.
void ClipGradientComponent::Read(std::istream &is, bool binary) {
  ClipGradientComponent r;
  ExpectOneOrTwoTokens(is, binary, "<ClipGradientComponent>", "<Dim>");
  ReadBasicType(is, binary, &r.dim_);
  ExpectToken(is, binary, "<ClippingThreshold>");
  ReadBasicType(is, binary, &r.clipping_threshold_);
  ExpectToken(is, binary, "<NormBasedClipping>");
  ReadBasicType(is, binary, &r.norm_based_clipping_);
  std::string token;
  ReadToken(is, binary, &token);
  // The first token of the section decides for all of it: once it is seen, the other two settings
  // must follow.
  if (token == "<SelfRepairClippedProportionThreshold>") {
    ReadBasicType(is, binary, &r.self_repair_clipped_proportion_threshold_);
    ExpectToken(is, binary, "<SelfRepairTarget>");
    ReadBasicType(is, binary, &r.self_repair_target_);
    ExpectToken(is, binary, "<SelfRepairScale>");
    ReadBasicType(is, binary, &r.self_repair_scale_);
    ReadToken(is, binary, &token);
  }
  if (token != "<NumElementsClipped>")
    KALDI_ERR << "Expected <NumElementsClipped>, got " << token;
  ReadBasicType(is, binary, &r.num_clipped_);
  ExpectToken(is, binary, "<NumElementsProcessed>");
  ReadBasicType(is, binary, &r.count_);
  ReadToken(is, binary, &token);
  // As above, both counters are present or neither is.
  if (token == "<NumSelfRepaired>") {
    ReadBasicType(is, binary, &r.num_self_repaired_);
    ExpectToken(is, binary, "<NumBackpropped>");
    ReadBasicType(is, binary, &r.num_backpropped_);
    ReadToken(is, binary, &token);
  }
  if (token != "</ClipGradientComponent>")
    KALDI_ERR << "Expected </ClipGradientComponent>, got " << token;
  // Dimension 0 is accepted, unlike in the grouped components, because nothing here divides by it.
  if (r.dim_ < 0) KALDI_ERR << "ClipGradientComponent of dimension " << r.dim_;
  *this = r;
}

// Writes both optional sections in every case, so the result takes the longest path through Read.
void ClipGradientComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<ClipGradientComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<ClippingThreshold>");
  WriteBasicType(os, binary, clipping_threshold_);
  WriteToken(os, binary, "<NormBasedClipping>");
  WriteBasicType(os, binary, norm_based_clipping_);
  WriteToken(os, binary, "<SelfRepairClippedProportionThreshold>");
  WriteBasicType(os, binary, self_repair_clipped_proportion_threshold_);
  WriteToken(os, binary, "<SelfRepairTarget>");
  WriteBasicType(os, binary, self_repair_target_);
  WriteToken(os, binary, "<SelfRepairScale>");
  WriteBasicType(os, binary, self_repair_scale_);
  WriteToken(os, binary, "<NumElementsClipped>");
  WriteBasicType(os, binary, num_clipped_);
  WriteToken(os, binary, "<NumElementsProcessed>");
  WriteBasicType(os, binary, count_);
  WriteToken(os, binary, "<NumSelfRepaired>");
  WriteBasicType(os, binary, num_self_repaired_);
  WriteToken(os, binary, "<NumBackpropped>");
  WriteBasicType(os, binary, num_backpropped_);
  WriteToken(os, binary, "</ClipGradientComponent>");
}

std::string PerElementScaleComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", scales-min=" << scales_.Min()
     << ", scales-max=" << scales_.Max();
  // Adds a summary of the whole vector to the two extremes printed above.
  PrintParameterStats(os, "scales", scales_, true);
  return os.str();
}

void PerElementScaleComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                         CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  out->CopyFromMat(in);
  // Multiplies column c of every row by scales_[c], in place on the copy, so the input stays
  // untouched.
  out->MulColsVec(scales_);
}

// Reads the part shared with the natural-gradient variant, from the header to the scales. It stops
// before the gradient flag, which is optional for one and required for the other.
void PerElementScaleComponent::ReadScales(std::istream &is, bool binary,
                                          PerElementScaleComponent *r) {
  // An empty result means that a learning rate was read. Otherwise it is the token found in that
  // place, which is not accepted here.
  if (r->ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << r->Type();
  ExpectToken(is, binary, "<Params>");
  r->scales_.Read(is, binary);
}

void PerElementScaleComponent::Read(std::istream &is, bool binary) {
  PerElementScaleComponent r;
  ReadScales(is, binary, &r);
  // PeekToken gives the first character after the opening bracket without consuming the token, so
  // 'I' tells the flag from the closing token, which gives '/'.
  if (PeekToken(is, binary) == 'I') {
    ExpectToken(is, binary, "<IsGradient>");
    ReadBasicType(is, binary, &r.is_gradient_);
  }
  ExpectToken(is, binary, "</PerElementScaleComponent>");
  *this = r;
}

// Writes no gradient flag after the scales; Read goes straight on to the closing token in that
// case.
void PerElementScaleComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Params>");
  scales_.Write(os, binary);
  WriteToken(os, binary, "</PerElementScaleComponent>");
}

std::string NaturalGradientPerElementScaleComponent::Info() const {
  std::ostringstream os;
  // Extends the summary of the plain scale component with the settings of the natural-gradient
  // update.
  os << PerElementScaleComponent::Info() << ", rank=" << ng_.rank_in
     << ", update-period=" << ng_.update_period
     << ", num-samples-history=" << ng_.num_samples_history
     << ", alpha=" << ng_.alpha;
  return os.str();
}

void NaturalGradientPerElementScaleComponent::Read(std::istream &is,
                                                   bool binary) {
  NaturalGradientPerElementScaleComponent r;
  ReadScales(is, binary, &r);
  // After the shared part every field is required and in fixed order, up to the one optional entry
  // before the closing token.
  ExpectToken(is, binary, "<IsGradient>");
  ReadBasicType(is, binary, &r.is_gradient_);
  ExpectToken(is, binary, "<Rank>");
  ReadBasicType(is, binary, &r.ng_.rank_in);
  ExpectToken(is, binary, "<UpdatePeriod>");
  ReadBasicType(is, binary, &r.ng_.update_period);
  ExpectToken(is, binary, "<NumSamplesHistory>");
  ReadBasicType(is, binary, &r.ng_.num_samples_history);
  ExpectToken(is, binary, "<Alpha>");
  ReadBasicType(is, binary, &r.ng_.alpha);
  std::string token;
  ReadToken(is, binary, &token);
  // The value has to be consumed even though it is dropped, so that the next token is the closing
  // one.
  if (token == "<MaxChangePerMinibatch>") {
    // An option of old models, no longer used.
    BaseFloat unused;
    ReadBasicType(is, binary, &unused);
    ReadToken(is, binary, &token);
  }
  if (token != "</NaturalGradientPerElementScaleComponent>")
    KALDI_ERR << "Expected </NaturalGradientPerElementScaleComponent>, got "
              << token;
  *this = r;
}

// Repeats the header and scales itself instead of calling the base class's Write, which would end
// with that class's closing token before the remaining fields.
void NaturalGradientPerElementScaleComponent::Write(std::ostream &os,
                                                    bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Params>");
  scales_.Write(os, binary);
  WriteToken(os, binary, "<IsGradient>");
  WriteBasicType(os, binary, is_gradient_);
  WriteToken(os, binary, "<Rank>");
  WriteBasicType(os, binary, ng_.rank_in);
  WriteToken(os, binary, "<UpdatePeriod>");
  WriteBasicType(os, binary, ng_.update_period);
  WriteToken(os, binary, "<NumSamplesHistory>");
  WriteBasicType(os, binary, ng_.num_samples_history);
  WriteToken(os, binary, "<Alpha>");
  WriteBasicType(os, binary, ng_.alpha);
  WriteToken(os, binary, "</NaturalGradientPerElementScaleComponent>");
}

std::string PerElementOffsetComponent::Info() const {
  std::ostringstream os;
  // The block dimension is the number of offsets, which can be smaller than the component's
  // dimension.
  os << UpdatableComponent::Info() << ", offsets-min=" << offsets_.Min()
     << ", offsets-max=" << offsets_.Max() << ", block-dim=" << offsets_.Dim()
     << ", use-natural-gradient=" << (use_natural_gradient_ ? "true" : "false");
  PrintParameterStats(os, "offsets", offsets_, true);
  return os.str();
}

void PerElementOffsetComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                          CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  out->CopyFromMat(in);
  int32 block_dim = offsets_.Dim();
  // Adds the same offsets to every block: with dim_ 6 and 3 offsets, columns 0 to 2 and 3 to 5 get
  // the same three values. Read has made sure that the block dimension is positive and divides
  // dim_, so the last range ends exactly at dim_.
  for (int32 c = 0; c < dim_; c += block_dim)
    out->ColRange(c, block_dim).AddVecToRows(1.0, offsets_);
}

void PerElementOffsetComponent::Read(std::istream &is, bool binary) {
  PerElementOffsetComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ExpectToken(is, binary, "<Offsets>");
  r.offsets_.Read(is, binary);
  if (PeekToken(is, binary) == 'I') {
    ExpectToken(is, binary, "<IsGradient>");
    ReadBasicType(is, binary, &r.is_gradient_);
  }
  // If the closing token comes next, the stream names no dimension and the offsets cover the whole
  // row as one block; the natural-gradient flag then keeps its default.
  if (PeekToken(is, binary) != '/') {
    ExpectToken(is, binary, "<Dim>");
    ReadBasicType(is, binary, &r.dim_);
    ExpectToken(is, binary, "<UseNaturalGradient>");
    ReadBasicType(is, binary, &r.use_natural_gradient_);
  } else {
    r.dim_ = r.offsets_.Dim();
  }
  ExpectToken(is, binary, "</PerElementOffsetComponent>");
  // Checked after both ways of setting the dimension, which also refuses an empty offset vector.
  CheckBlockDim(Type(), r.dim_, r.offsets_.Dim());
  *this = r;
}

void PerElementOffsetComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Offsets>");
  offsets_.Write(os, binary);
  // The dimension is written even for a single block, so Read takes the branch that expects it.
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<UseNaturalGradient>");
  WriteBasicType(os, binary, use_natural_gradient_);
  WriteToken(os, binary, "</PerElementOffsetComponent>");
}

std::string ScaleAndOffsetComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", rank=" << rank_;
  // Shown only when the scales cover a block rather than the whole row.
  if (dim_ != scales_.Dim()) os << ", block-size=" << scales_.Dim();
  PrintParameterStats(os, "scales", scales_, true);
  PrintParameterStats(os, "offsets", offsets_, true);
  return os.str();
}

void ScaleAndOffsetComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                        CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  int32 block_dim = scales_.Dim();
  // The scales are kept at least this far from zero, with their sign.
  const BaseFloat epsilon = 1.0e-04;
  // May start undefined because EnsureNonzero fills every element. A scale of 0.00005 is used as
  // 0.0001 and -0.00005 as -0.0001, while the stored scales_ stay as they are.
  CuVector<BaseFloat> scales(block_dim, kUndefined);
  cu::EnsureNonzero(scales_, epsilon, &scales);
  out->CopyFromMat(in);
  for (int32 c = 0; c < dim_; c += block_dim) {
    // A view into the output, so the two operations below change out itself.
    CuSubMatrix<BaseFloat> part(out->ColRange(c, block_dim));
    // Scaling comes first, so the offset is not scaled: input 3 with scale 2 and offset 1 gives 7,
    // where the other order would give 8.
    part.MulColsVec(scales);
    part.AddVecToRows(1.0, offsets_);
  }
}

void ScaleAndOffsetComponent::Read(std::istream &is, bool binary) {
  ScaleAndOffsetComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ExpectToken(is, binary, "<Dim>");
  ReadBasicType(is, binary, &r.dim_);
  ExpectToken(is, binary, "<Scales>");
  r.scales_.Read(is, binary);
  ExpectToken(is, binary, "<Offsets>");
  r.offsets_.Read(is, binary);
  ExpectToken(is, binary, "<UseNaturalGradient>");
  ReadBasicType(is, binary, &r.use_natural_gradient_);
  ExpectToken(is, binary, "<Rank>");
  ReadBasicType(is, binary, &r.rank_);
  ExpectToken(is, binary, "</ScaleAndOffsetComponent>");
  // Propagate applies both vectors to the same block of columns, so their lengths must agree. Only
  // then is it enough to check one of them against the dimension.
  if (r.offsets_.Dim() != r.scales_.Dim())
    KALDI_ERR << "ScaleAndOffsetComponent with " << r.scales_.Dim()
              << " scales and " << r.offsets_.Dim() << " offsets";
  CheckBlockDim(Type(), r.dim_, r.scales_.Dim());
  *this = r;
}

// Stores the scales as they are, without the minimum distance from zero that Propagate applies to
// its own copy.
void ScaleAndOffsetComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<Scales>");
  scales_.Write(os, binary);
  WriteToken(os, binary, "<Offsets>");
  offsets_.Write(os, binary);
  WriteToken(os, binary, "<UseNaturalGradient>");
  WriteBasicType(os, binary, use_natural_gradient_);
  WriteToken(os, binary, "<Rank>");
  WriteBasicType(os, binary, rank_);
  WriteToken(os, binary, "</ScaleAndOffsetComponent>");
}

std::string ConstantFunctionComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", " << Type()
     << ", input-dim=" << InputDim() << ", output-dim=" << OutputDim()
     << ", is-updatable=" << (is_updatable_ ? "true" : "false")
     << ", use-natural-gradient=" << (use_natural_gradient_ ? "true" : "false");
  PrintParameterStats(os, "output", output_, true);
  return os.str();
}

// The values of the input do not matter: only its number of rows does, which the check ties to
// that of the output.
void ConstantFunctionComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                          CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  // Every output row becomes a copy of output_.
  out->CopyRowsFromVec(output_);
}

void ConstantFunctionComponent::Read(std::istream &is, bool binary) {
  ConstantFunctionComponent r;
  std::string token = r.ReadUpdatableCommon(is, binary);
  // An empty token means that the learning rate was read and the next token is still in the
  // stream. Otherwise the token is already in hand, and reading another would skip it.
  if (token.empty()) {
    ReadToken(is, binary, &token);
  } else {
    // Old models may have no learning rate.
    r.learning_rate_ = 0.001;
  }
  if (token != "<InputDim>")
    KALDI_ERR << "Expected token <InputDim>, got " << token;
  ReadBasicType(is, binary, &r.input_dim_);
  ExpectToken(is, binary, "<Output>");
  r.output_.Read(is, binary);
  ExpectToken(is, binary, "<IsUpdatable>");
  ReadBasicType(is, binary, &r.is_updatable_);
  ExpectToken(is, binary, "<UseNaturalGradient>");
  ReadBasicType(is, binary, &r.use_natural_gradient_);
  ExpectToken(is, binary, "</ConstantFunctionComponent>");
  // An input dimension of 0 is allowed, as the input's values are never used.
  if (r.input_dim_ < 0)
    KALDI_ERR << "ConstantFunctionComponent of input dimension "
              << r.input_dim_;
  *this = r;
}

// Puts the common header first and then the fields in the fixed order that Read demands.
void ConstantFunctionComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<Output>");
  output_.Write(os, binary);
  WriteToken(os, binary, "<IsUpdatable>");
  WriteBasicType(os, binary, is_updatable_);
  WriteToken(os, binary, "<UseNaturalGradient>");
  WriteBasicType(os, binary, use_natural_gradient_);
  WriteToken(os, binary, "</ConstantFunctionComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
