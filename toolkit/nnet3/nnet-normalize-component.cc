/*
 * Normalises the rows of a matrix in two ways: each row, or block of a row, to a target root mean
 * square, and each column by its mean and variance. Where a row holds several blocks, the blocks
 * are stacked as rows of a narrower matrix, normalised there and copied back. The batch statistics
 * are kept as a count with sums of values and of squares; the offset and scale of test mode are
 * derived from them, and must be derived again whenever the statistics or the mode change. Reading
 * fills a temporary object first, so that a failed read leaves the component as it was.
 */
#include "nnet3/nnet-normalize-component.h"

#include <cmath>
#include <sstream>

#include "cudamatrix/cu-math.h"

namespace kaldi {
namespace nnet3 {

std::string NormalizeComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim() << ", output-dim=" << OutputDim()
     << ", target-rms=" << target_rms_
     << ", add-log-stddev=" << (add_log_stddev_ ? "true" : "false");
  if (block_dim_ != input_dim_) os << ", block-dim=" << block_dim_;
  return os.str();
}

void NormalizeComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                   CuMatrixBase<BaseFloat> *out) const {
  // A default-constructed component has both dimensions 0, so the test for 0 must come before the
  // division by block_dim_ below.
  if (in.NumCols() != InputDim() || out->NumCols() != OutputDim() ||
      in.NumRows() != out->NumRows() || input_dim_ == 0)
    KALDI_ERR << "NormalizeComponent of dimensions " << InputDim() << " -> "
              << OutputDim() << " given input " << in.NumRows() << " x "
              << in.NumCols() << " and output " << out->NumRows() << " x "
              << out->NumCols();
  // With input_dim_ 6, block_dim_ 3 and the extra column there are 2 blocks of 4 output columns,
  // which gives the 8 columns of OutputDim().
  int32 blocks = input_dim_ / block_dim_,
        out_block = block_dim_ + (add_log_stddev_ ? 1 : 0);
  if (blocks == 1) {
    cu::NormalizePerRow(in, target_rms_, add_log_stddev_, out);
    return;
  }
  // Each row as `blocks` rows of one block.
  CuMatrix<BaseFloat> in_blocks(in.NumRows() * blocks, block_dim_, kUndefined),
      out_blocks(in.NumRows() * blocks, out_block, kUndefined);
  // Block b of row r becomes row r * blocks + b: with 2 blocks of 3 columns, columns 3 to 5 of row
  // 1 go to row 3.
  for (int32 r = 0; r < in.NumRows(); r++)
    for (int32 b = 0; b < blocks; b++)
      in_blocks.Row(r * blocks + b)
          .CopyFromVec(in.Row(r).Range(b * block_dim_, block_dim_));
  cu::NormalizePerRow(in_blocks, target_rms_, add_log_stddev_, &out_blocks);
  // The reverse of the copy above, but in steps of out_block: the extra column of a block lands
  // directly behind that block, not at the end of the row.
  for (int32 r = 0; r < in.NumRows(); r++)
    for (int32 b = 0; b < blocks; b++)
      out->Row(r)
          .Range(b * out_block, out_block)
          .CopyFromVec(out_blocks.Row(r * blocks + b));
}

// Parses with one token of lookahead: token holds the first token not yet dealt with, and every
// optional section ends by reading the next one. The sections are therefore accepted only in this
// order.
void NormalizeComponent::Read(std::istream &is, bool binary) {
  NormalizeComponent r;
  std::string token;
  ReadToken(is, binary, &token);
  // The opening token may have been consumed by the caller, in which case the first token is
  // already the dimension's.
  if (token == "<NormalizeComponent>") ReadToken(is, binary, &token);
  if (token != "<Dim>" && token != "<InputDim>")
    KALDI_ERR << "Expected <Dim> or <InputDim>, got " << token;
  ReadBasicType(is, binary, &r.input_dim_);
  ReadToken(is, binary, &token);
  // Without a block dimension in the stream the whole row is one block.
  r.block_dim_ = r.input_dim_;
  if (token == "<BlockDim>") {
    ReadBasicType(is, binary, &r.block_dim_);
    ReadToken(is, binary, &token);
  }
  if (token == "<TargetRms>") {
    ReadBasicType(is, binary, &r.target_rms_);
    ReadToken(is, binary, &token);
  }
  if (token == "<AddLogStddev>") {
    ReadBasicType(is, binary, &r.add_log_stddev_);
    ReadToken(is, binary, &token);
  }
  // The old values must still be read in full, or the closing token would not be found where it is
  // expected.
  if (token == "<ValueAvg>") {
    // Statistics that older models kept, no longer used.
    Vector<double> unused;
    double count;
    unused.Read(is, binary);
    ExpectToken(is, binary, "<DerivAvg>");
    unused.Read(is, binary);
    ExpectToken(is, binary, "<Count>");
    ReadBasicType(is, binary, &count);
    ReadToken(is, binary, &token);
  }
  if (token != "</NormalizeComponent>")
    KALDI_ERR << "Expected </NormalizeComponent>, got " << token;
  // Propagate divides by block_dim_ and relies on whole blocks. The negated comparison also
  // refuses a target that is not a number.
  if (r.input_dim_ <= 0 || r.block_dim_ <= 0 ||
      r.input_dim_ % r.block_dim_ != 0 || !(r.target_rms_ > 0.0))
    KALDI_ERR << "Invalid NormalizeComponent: input-dim " << r.input_dim_
              << ", block-dim " << r.block_dim_ << ", target-rms "
              << r.target_rms_;
  *this = r;
}

void NormalizeComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<NormalizeComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  // Left out for a single block, since Read then takes the input dimension as the block dimension.
  if (block_dim_ != input_dim_) {
    WriteToken(os, binary, "<BlockDim>");
    WriteBasicType(os, binary, block_dim_);
  }
  WriteToken(os, binary, "<TargetRms>");
  WriteBasicType(os, binary, target_rms_);
  WriteToken(os, binary, "<AddLogStddev>");
  WriteBasicType(os, binary, add_log_stddev_);
  WriteToken(os, binary, "</NormalizeComponent>");
}

std::string BatchNormComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_ << ", block-dim=" << block_dim_
     << ", epsilon=" << epsilon_ << ", target-rms=" << target_rms_
     << ", count=" << count_
     << ", test-mode=" << (test_mode_ ? "true" : "false");
  // The variance is the mean square less the squared mean. With count 4, sum 8 and sum of squares
  // 20 the mean is 2, the variance 5 - 4 = 1 and the printed deviation 1.
  if (count_ > 0) {
    Vector<BaseFloat> mean(stats_sum_), var(stats_sumsq_);
    mean.Scale(1.0 / count_);
    var.Scale(1.0 / count_);
    var.AddVecVec(-1.0, mean, mean, 1.0);
    // Rounding can leave a tiny negative variance, whose square root would not be a number.
    var.ApplyFloor(0.0);
    var.ApplyPow(0.5);
    os << ", data-mean=" << SummarizeVector(mean)
       << ", data-stddev=" << SummarizeVector(var);
  }
  return os.str();
}

// Brings offset_ and scale_ into line with test_mode_ and the statistics; PropagateBlocks uses
// nothing else in test mode.
void BatchNormComponent::ComputeDerived() {
  if (!test_mode_) {
    offset_.Resize(0);
    scale_.Resize(0);
    return;
  }
  if (count_ == 0.0) {
    KALDI_WARN << "Test-mode is set but there is no data count.  "
                  "Creating random counts.  This is NOT A PROBLEM if the "
                  "message appears in unit-tests or in compute_prob_*.0.log.  "
                  "If you see this elsewhere, something is very wrong.";
    // The invented statistics replace the members, so a later Write stores them with count 1.
    count_ = 1.0;
    stats_sum_.Resize(block_dim_);
    stats_sumsq_.Resize(block_dim_);
    stats_sum_.SetRandn();
    stats_sumsq_.SetRandn();
    // Adding the squared sum makes the drawn value itself the variance, as the squared mean is
    // subtracted again below; a negative draw is floored to 0.
    stats_sumsq_.AddVecVec(1.0, stats_sum_, stats_sum_, 1.0);
  }
  // offset = -mean * scale, scale = target_rms / sqrt(var + epsilon).
  Vector<BaseFloat> offset(stats_sum_), scale(stats_sumsq_);
  // offset holds minus the mean here; the sign vanishes in the square two lines down. Count 4, sum
  // 8 and sum of squares 20 give offset -2 and variance 1, so with epsilon 0.001 and target 1 the
  // scale is about 0.9995 and the final offset about -1.999.
  offset.Scale(-1.0 / count_);
  scale.Scale(1.0 / count_);
  scale.AddVecVec(-1.0, offset, offset, 1.0);
  scale.ApplyFloor(0.0);
  scale.Add(epsilon_);
  scale.ApplyPow(-0.5);
  scale.Scale(target_rms_);
  // Has to wait until scale is final, because the offset is added after the multiplication by the
  // scale.
  offset.MulElements(scale);
  // In place when the size stays, so that views of the vectors see it.
  if (offset_.Dim() != block_dim_) offset_.Resize(block_dim_);
  if (scale_.Dim() != block_dim_) scale_.Resize(block_dim_);
  offset_.CopyFromVec(offset);
  scale_.CopyFromVec(scale);
}

void BatchNormComponent::SetTestMode(bool test_mode) {
  test_mode_ = test_mode;
  ComputeDerived();
}

// Normalises a matrix of block_dim_ columns. Training mode computes mean and variance from the
// input alone and leaves the stored statistics untouched; test mode applies the derived vectors.
void BatchNormComponent::PropagateBlocks(const CuMatrixBase<BaseFloat> &in,
                                         CuMatrixBase<BaseFloat> *out) const {
  if (!test_mode_) {
    // The statistics of this minibatch.
    int32 num_frames = in.NumRows(), dim = block_dim_;
    const MatrixBase<BaseFloat> &x = in.Mat();
    Vector<BaseFloat> mean(dim), uvar(dim);
    for (int32 r = 0; r < num_frames; r++) {
      mean.AddVec(1.0 / num_frames, x.Row(r));
      uvar.AddVec2(1.0 / num_frames, x.Row(r));
    }
    // Folds the target into the variance, so that the power -0.5 yields target_rms / sqrt(var +
    // epsilon), the same formula as in ComputeDerived. With target 2 and variance 1, ignoring
    // epsilon, 0.25 becomes a scale of 2.
    BaseFloat var_scale = 1.0 / (target_rms_ * target_rms_);
    Vector<BaseFloat> scale(uvar);
    scale.AddVecVec(-var_scale, mean, mean, var_scale);
    scale.ApplyFloor(0.0);
    scale.Add(var_scale * epsilon_);
    scale.ApplyPow(-0.5);
    out->CopyFromMat(in);
    // The mean is taken off before scaling here; the test-mode branch scales first because offset_
    // already contains the scale.
    out->AddVecToRows(-1.0, CuVector<BaseFloat>(mean), 1.0);
    out->MulColsVec(CuVector<BaseFloat>(scale));
    return;
  }
  // Tells a lack of statistics apart from derived vectors that were not brought up to date.
  if (offset_.Dim() != block_dim_) {
    if (count_ == 0)
      KALDI_ERR << "Test mode set in BatchNormComponent, but no stats.";
    else
      KALDI_ERR << "Code error in BatchNormComponent";
  }
  out->CopyFromMat(in);
  out->MulColsVec(scale_);
  out->AddVecToRows(1.0, offset_, 1.0);
}

void BatchNormComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                   CuMatrixBase<BaseFloat> *out) const {
  if (in.NumCols() != dim_ || out->NumCols() != dim_ ||
      in.NumRows() != out->NumRows())
    KALDI_ERR << "BatchNormComponent of dimension " << dim_ << " given input "
              << in.NumRows() << " x " << in.NumCols() << " and output "
              << out->NumRows() << " x " << out->NumCols();
  if (block_dim_ == dim_) {
    PropagateBlocks(in, out);
    return;
  }
  // Each row is dim_ / block_dim_ rows of block_dim_ values.
  int32 ratio = dim_ / block_dim_;
  // In training mode the blocks share one set of statistics: 10 rows of 6 columns with block_dim_
  // 3 count as 20 frames of 3 values.
  CuMatrix<BaseFloat> in_blocks(in.NumRows() * ratio, block_dim_, kUndefined),
      out_blocks(in.NumRows() * ratio, block_dim_, kUndefined);
  for (int32 r = 0; r < in.NumRows(); r++)
    for (int32 b = 0; b < ratio; b++)
      in_blocks.Row(r * ratio + b)
          .CopyFromVec(in.Row(r).Range(b * block_dim_, block_dim_));
  PropagateBlocks(in_blocks, &out_blocks);
  for (int32 r = 0; r < in.NumRows(); r++)
    for (int32 b = 0; b < ratio; b++)
      out->Row(r)
          .Range(b * block_dim_, block_dim_)
          .CopyFromVec(out_blocks.Row(r * ratio + b));
}

void BatchNormComponent::Read(std::istream &is, bool binary) {
  BatchNormComponent r;
  ExpectOneOrTwoTokens(is, binary, "<BatchNormComponent>", "<Dim>");
  ReadBasicType(is, binary, &r.dim_);
  ExpectToken(is, binary, "<BlockDim>");
  ReadBasicType(is, binary, &r.block_dim_);
  ExpectToken(is, binary, "<Epsilon>");
  ReadBasicType(is, binary, &r.epsilon_);
  ExpectToken(is, binary, "<TargetRms>");
  ReadBasicType(is, binary, &r.target_rms_);
  ExpectToken(is, binary, "<TestMode>");
  ReadBasicType(is, binary, &r.test_mode_);
  ExpectToken(is, binary, "<Count>");
  ReadBasicType(is, binary, &r.count_);
  ExpectToken(is, binary, "<StatsMean>");
  r.stats_sum_.Read(is, binary);
  ExpectToken(is, binary, "<StatsVar>");
  r.stats_sumsq_.Read(is, binary);
  ExpectToken(is, binary, "</BatchNormComponent>");
  // Whole blocks are needed by Propagate, and a positive epsilon keeps the power -0.5 finite for a
  // column of zero variance.
  if (!(r.dim_ > 0 && r.block_dim_ > 0 && r.dim_ % r.block_dim_ == 0 &&
        r.epsilon_ > 0.0 && r.target_rms_ > 0.0))
    KALDI_ERR << "Invalid BatchNormComponent: dim " << r.dim_ << ", block-dim "
              << r.block_dim_ << ", epsilon " << r.epsilon_ << ", target-rms "
              << r.target_rms_;
  if (r.stats_sum_.Dim() != r.block_dim_ ||
      r.stats_sumsq_.Dim() != r.block_dim_)
    KALDI_ERR << "BatchNormComponent statistics of dimensions "
              << r.stats_sum_.Dim() << " and " << r.stats_sumsq_.Dim()
              << " for block-dim " << r.block_dim_;
  // Stored as mean and variance; kept as sums.
  r.stats_sumsq_.AddVecVec(1.0, r.stats_sum_, r.stats_sum_, 1.0);
  // The squared mean had to be added before this line, while stats_sum_ still held the mean. Mean
  // 2, variance 1 and count 4 give 1 + 4 = 5, then sums 8 and 20.
  r.stats_sum_.Scale(r.count_);
  r.stats_sumsq_.Scale(r.count_);
  // Copied member by member so that offset_ and scale_ are not replaced, and views of them survive
  // if their size stays.
  dim_ = r.dim_;
  block_dim_ = r.block_dim_;
  epsilon_ = r.epsilon_;
  target_rms_ = r.target_rms_;
  test_mode_ = r.test_mode_;
  count_ = r.count_;
  stats_sum_.Swap(&r.stats_sum_);
  stats_sumsq_.Swap(&r.stats_sumsq_);
  // Must come last, as it depends on the mode, the count and the sums just stored.
  ComputeDerived();
}

void BatchNormComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<BatchNormComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<BlockDim>");
  WriteBasicType(os, binary, block_dim_);
  WriteToken(os, binary, "<Epsilon>");
  WriteBasicType(os, binary, epsilon_);
  WriteToken(os, binary, "<TargetRms>");
  WriteBasicType(os, binary, target_rms_);
  WriteToken(os, binary, "<TestMode>");
  WriteBasicType(os, binary, test_mode_);
  WriteToken(os, binary, "<Count>");
  WriteBasicType(os, binary, count_);
  // Turns the sums back into mean and variance, which Read expects. With a count of 0 they are
  // written undivided. The derived offset and scale are not stored, since Read recomputes them.
  Vector<BaseFloat> mean(stats_sum_), var(stats_sumsq_);
  if (count_ != 0) {
    mean.Scale(1.0 / count_);
    var.Scale(1.0 / count_);
    var.AddVecVec(-1.0, mean, mean, 1.0);
  }
  WriteToken(os, binary, "<StatsMean>");
  mean.Write(os, binary);
  WriteToken(os, binary, "<StatsVar>");
  var.Write(os, binary);
  WriteToken(os, binary, "</BatchNormComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
