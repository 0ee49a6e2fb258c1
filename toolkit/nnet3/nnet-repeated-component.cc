/*
 * Applies affine maps to each row block by block, and chains other components into one. The
 * repeated form uses one small matrix and bias for all its blocks, while the block form gives each
 * block its own rows of a larger matrix and its own part of the bias. A composite hands the output
 * of each component to the next, if asked only some rows at a time to bound the temporaries. Each
 * Read fills a local object, checks it and only then changes *this, so a stream that fails leaves
 * the component as it was. The Propagate methods index blocks without further checks and depend on
 * those made while reading.
 */
#include "nnet3/nnet-repeated-component.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "nnet3/nnet-per-element-component.h"

namespace kaldi {
namespace nnet3 {

namespace {

// Refuses a block count that is not positive or makes a dimension overflow.
void CheckBlocks(const std::string &type, int32 blocks, int32 block_dim) {
  // The product is formed in 64 bits, since in int32 it could wrap and pass the test. For example,
  // 65536 blocks of 32768 give 2147483648, one more than an int32 holds, and are refused.
  if (blocks <= 0 || static_cast<int64>(blocks) * block_dim >
                         std::numeric_limits<int32>::max())
    KALDI_ERR << type << " with " << blocks << " blocks of dimension "
              << block_dim;
}

}  // namespace

std::string RepeatedAffineComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", num-repeats=" << num_repeats_;
  PrintParameterStats(os, "linear-params", linear_params_, false, false, false);
  PrintParameterStats(os, "bias", bias_params_, true);
  return os.str();
}

// Rows are examples and linear_params_ is outputs by inputs of one block, so each block computes x
// times the transposed matrix plus the bias.
void RepeatedAffineComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                        CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  int32 rows = in.NumRows(), block_in = linear_params_.NumCols(),
        block_out = linear_params_.NumRows();
  // Without padding between rows, consecutive blocks lie back to back in memory, so the data can
  // be viewed as more, shorter rows. With 2 rows of 6 columns and 3 repeats, the view has 6 rows
  // of 2 columns, and block 2 of row 1 is view row 1 * 3 + 2 = 5. Both matrices need this layout,
  // or the views would read or write padding.
  if (in.Stride() == in.NumCols() && out->Stride() == out->NumCols()) {
    // Each row as num_repeats rows of one block: a single product.
    CuSubMatrix<BaseFloat> in_blocks(in.Data(), rows * num_repeats_, block_in,
                                     block_in),
        out_blocks(out->Data(), rows * num_repeats_, block_out, block_out);
    // The bias goes in first because the final 1.0 of AddMatMat keeps what the output holds and
    // adds the product to it.
    out_blocks.CopyRowsFromVec(bias_params_);
    out_blocks.AddMatMat(1.0, in_blocks, kNoTrans, linear_params_, kTrans, 1.0);
    return;
  }
  // With padded rows the same matrix and bias are applied to one column range at a time, which
  // respects the stride.
  for (int32 b = 0; b < num_repeats_; b++) {
    CuSubMatrix<BaseFloat> out_part(out->ColRange(b * block_out, block_out));
    out_part.CopyRowsFromVec(bias_params_);
    out_part.AddMatMat(1.0, in.ColRange(b * block_in, block_in), kNoTrans,
                       linear_params_, kTrans, 1.0);
  }
}

// Works on *r but takes Type() from *this, so a derived class gets its own closing tag and error
// texts. The caller passes an object of its own class and assigns it afterwards.
void RepeatedAffineComponent::ReadInto(std::istream &is, bool binary,
                                       RepeatedAffineComponent *r) const {
  if (r->ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ExpectToken(is, binary, "<NumRepeats>");
  ReadBasicType(is, binary, &r->num_repeats_);
  ExpectToken(is, binary, "<LinearParams>");
  r->linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  r->bias_params_.Read(is, binary);
  if (PeekToken(is, binary) == 'I') {
    ExpectToken(is, binary, "<IsGradient>");
    ReadBasicType(is, binary, &r->is_gradient_);
  }
  ExpectToken(is, binary, "</" + Type() + ">");
  if (r->bias_params_.Dim() != r->linear_params_.NumRows())
    KALDI_ERR << Type() << " has a bias of dimension " << r->bias_params_.Dim()
              << " for " << r->linear_params_.NumRows() << " outputs";
  // The larger side of the matrix is tested, so neither the total input nor the total output
  // dimension can overflow.
  CheckBlocks(
      Type(), r->num_repeats_,
      std::max(r->linear_params_.NumRows(), r->linear_params_.NumCols()));
}

void RepeatedAffineComponent::Read(std::istream &is, bool binary) {
  RepeatedAffineComponent r;
  ReadInto(is, binary, &r);
  *this = r;
}

void NaturalGradientRepeatedAffineComponent::Read(std::istream &is,
                                                  bool binary) {
  // The local object has the derived type so that the assignment covers the whole class; ReadInto
  // itself sets only base members.
  NaturalGradientRepeatedAffineComponent r;
  ReadInto(is, binary, &r);
  *this = r;
}

// The order of the fields must match ReadInto. Type() in the closing tag lets derived classes
// share this method.
void RepeatedAffineComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<NumRepeats>");
  WriteBasicType(os, binary, num_repeats_);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "</" + Type() + ">");
}

std::string BlockAffineComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", num-blocks=" << num_blocks_;
  PrintParameterStats(os, "linear-params", linear_params_, false, false, false);
  PrintParameterStats(os, "bias", bias_params_, true);
  return os.str();
}

// The matrix has a row for every output but only the columns of one block. With a 6 by 4 matrix
// and 3 blocks, the input has 12 columns and the output 6; block 1 multiplies input columns 4 to 7
// by matrix rows 2 and 3 and adds to output columns 2 and 3.
void BlockAffineComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                     CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  int32 block_in = linear_params_.NumCols(),
        block_out = linear_params_.NumRows() / num_blocks_;
  out->CopyRowsFromVec(bias_params_);
  for (int32 b = 0; b < num_blocks_; b++)
    out->ColRange(b * block_out, block_out)
        .AddMatMat(1.0, in.ColRange(b * block_in, block_in), kNoTrans,
                   linear_params_.RowRange(b * block_out, block_out), kTrans,
                   1.0);
}

void BlockAffineComponent::Read(std::istream &is, bool binary) {
  BlockAffineComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ExpectToken(is, binary, "<NumBlocks>");
  ReadBasicType(is, binary, &r.num_blocks_);
  ExpectToken(is, binary, "<LinearParams>");
  r.linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  r.bias_params_.Read(is, binary);
  if (PeekToken(is, binary) == 'I') {
    ExpectToken(is, binary, "<IsGradient>");
    ReadBasicType(is, binary, &r.is_gradient_);
  }
  ExpectToken(is, binary, "</BlockAffineComponent>");
  if (r.bias_params_.Dim() != r.linear_params_.NumRows())
    KALDI_ERR << Type() << " has a bias of dimension " << r.bias_params_.Dim()
              << " for " << r.linear_params_.NumRows() << " outputs";
  // This must come before the remainder below, which would divide by zero for a block count of 0.
  // Only the input side can overflow here, as the output dimension is the row count itself.
  CheckBlocks(Type(), r.num_blocks_, r.linear_params_.NumCols());
  if (r.linear_params_.NumRows() % r.num_blocks_ != 0)
    KALDI_ERR << Type() << " with " << r.num_blocks_ << " blocks for "
              << r.linear_params_.NumRows() << " outputs";
  *this = r;
}

void BlockAffineComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<NumBlocks>");
  WriteBasicType(os, binary, num_blocks_);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "</BlockAffineComponent>");
}

namespace {

// Component types whose output rows are not their input rows one for one:
// a composite component cannot hold them.
bool IsSimpleType(const std::string &type) {
  // Names are compared exactly and a type not listed counts as simple, so a new component that
  // breaks the row correspondence has to be added here. CompositeComponent is not listed, so
  // composites may nest.
  static const char *const kNotSimple[] = {"TdnnComponent",
                                           "DistributeComponent",
                                           "StatisticsExtractionComponent",
                                           "StatisticsPoolingComponent",
                                           "BackpropTruncationComponent",
                                           "ConstantComponent",
                                           "DropoutMaskComponent",
                                           "GeneralDropoutComponent",
                                           "SpecAugmentTimeMaskComponent",
                                           "TimeHeightConvolutionComponent",
                                           "RestrictedAttentionComponent"};
  for (const char *name : kNotSimple)
    if (type == name) return false;
  return true;
}

// How deep composite components are being read on this thread.
thread_local int32 composite_depth = 0;

}  // namespace

CompositeComponent::CompositeComponent(const CompositeComponent &other)
    : UpdatableComponent(other), max_rows_process_(other.max_rows_process_) {
  // The components are held by unique pointers, so each is cloned through its virtual Copy and the
  // two composites share none.
  for (const auto &c : other.components_) components_.emplace_back(c->Copy());
}

std::string CompositeComponent::Info() const {
  std::ostringstream os;
  os << Type() << " ";
  for (size_t i = 0; i < components_.size(); i++) {
    if (i > 0) os << ", ";
    // Numbers shown here start at 1, whereas GetComponent counts from 0.
    os << "sub-component" << (i + 1) << " = { " << components_[i]->Info()
       << " }";
  }
  return os.str();
}

int32 CompositeComponent::InputDim() const {
  return components_.empty() ? 0 : components_.front()->InputDim();
}

int32 CompositeComponent::OutputDim() const {
  return components_.empty() ? 0 : components_.back()->OutputDim();
}

int32 CompositeComponent::NumParameters() const {
  int32 ans = 0;
  for (const auto &c : components_) ans += c->NumParameters();
  return ans;
}

// The composite keeps ownership; the pointer is valid only until a successful Read replaces the
// components or the composite is destroyed.
const Component *CompositeComponent::GetComponent(int32 i) const {
  if (i < 0 || static_cast<size_t>(i) >= components_.size())
    KALDI_ERR << "CompositeComponent has " << components_.size()
              << " components, no component " << i;
  return components_[i].get();
}

// Two buffers take turns: each inner result is written to next and swapped into current, where the
// following component reads it. The swap must come after Propagate, because this_in may refer to
// current. The last component writes straight to out, so a single component needs no buffer. Every
// buffer gets the row count of in, which is why Read refuses types that change the rows.
void CompositeComponent::PropagateRows(const CuMatrixBase<BaseFloat> &in,
                                       CuMatrixBase<BaseFloat> *out) const {
  CuMatrix<BaseFloat> current, next;
  for (size_t i = 0; i < components_.size(); i++) {
    const Component &c = *components_[i];
    const CuMatrixBase<BaseFloat> &this_in = (i == 0 ? in : current);
    if (i + 1 == components_.size()) {
      c.Propagate(this_in, out);
    } else {
      next.Resize(in.NumRows(), c.OutputDim(), kSetZero);
      c.Propagate(this_in, &next);
      current.Swap(&next);
    }
  }
}

void CompositeComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                   CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  if (components_.empty()) KALDI_ERR << "CompositeComponent without components";
  int32 rows = in.NumRows();
  // A limit of zero or less means all rows at once. Otherwise 10 rows with a limit of 4 go through
  // in pieces of 4, 4 and 2.
  if (max_rows_process_ <= 0 || rows <= max_rows_process_) {
    PropagateRows(in, out);
    return;
  }
  for (int32 r = 0; r < rows; r += max_rows_process_) {
    int32 n = std::min(max_rows_process_, rows - r);
    CuSubMatrix<BaseFloat> out_part(out->RowRange(r, n));
    PropagateRows(in.RowRange(r, n), &out_part);
  }
}

void CompositeComponent::Read(std::istream &is, bool binary) {
  // ReadNew below can enter this method again for a nested composite, so the depth is bounded to
  // protect the stack. The test precedes the guard, so a refusal leaves the counter alone; the
  // guard's destructor lowers it on return and when an error is thrown.
  if (composite_depth >= kMaxNesting)
    KALDI_ERR << "CompositeComponent nested more than " << kMaxNesting
              << " deep";
  struct DepthGuard {
    DepthGuard() { composite_depth++; }
    ~DepthGuard() { composite_depth--; }
  } guard;
  CompositeComponent r;
  std::string token = r.ReadUpdatableCommon(is, binary);
  // A token returned by ReadUpdatableCommon has already been taken from the stream, so the next
  // one is read only if it returned none.
  if (token.empty()) ReadToken(is, binary, &token);
  if (token != "<MaxRowsProcess>")
    KALDI_ERR << "Expected token <MaxRowsProcess>, got " << token;
  ReadBasicType(is, binary, &r.max_rows_process_);
  ExpectToken(is, binary, "<NumComponents>");
  int32 num_components;
  ReadBasicType(is, binary, &num_components);
  if (num_components <= 0 || num_components > 100000)
    KALDI_ERR << "CompositeComponent with " << num_components << " components";
  for (int32 i = 0; i < num_components; i++) {
    std::unique_ptr<Component> c(ReadNew(is, binary));
    if (!IsSimpleType(c->Type()))
      KALDI_ERR << "CompositeComponent cannot hold a " << c->Type();
    // Neighbours must agree on their dimension, since PropagateRows sizes each buffer by the
    // output of one component and feeds it to the next.
    if (i > 0 && c->InputDim() != r.components_.back()->OutputDim())
      KALDI_ERR << "CompositeComponent: component " << i << " (" << c->Type()
                << ") has input dimension " << c->InputDim()
                << " after output dimension "
                << r.components_.back()->OutputDim();
    r.components_.push_back(std::move(c));
  }
  ExpectToken(is, binary, "</CompositeComponent>");
  // The unique pointers rule out copying r as a whole, so the base part and the limit are copied
  // and the component lists swapped. The old components are destroyed with r.
  UpdatableComponent::operator=(r);
  max_rows_process_ = r.max_rows_process_;
  components_.swap(r.components_);
}

void CompositeComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<MaxRowsProcess>");
  WriteBasicType(os, binary, max_rows_process_);
  WriteToken(os, binary, "<NumComponents>");
  WriteBasicType(os, binary, static_cast<int32>(components_.size()));
  // The count written above tells Read how many components to expect, and their order is the order
  // of propagation.
  for (const auto &c : components_) c->Write(os, binary);
  WriteToken(os, binary, "</CompositeComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
