/*
 * Copies the input to the output and then drops parts of it at random: single elements or whole
 * rows in one component, blocks of columns shared over a run of rows in the other. Test mode takes
 * the randomness out, leaving a fixed scale in the first and a plain copy in the second. Draws are
 * made row by row, so their order and number decide the result for a given generator state. Both
 * Read methods fill a temporary and assign it only once its values pass, so a failed read leaves
 * the component unchanged.
 */
#include "nnet3/nnet-dropout-component.h"

#include <sstream>

namespace kaldi {
namespace nnet3 {

namespace {

// Stops before anything is copied when the matrices do not fit; the loops in both Propagate
// methods index rows and columns relying on this.
void CheckSameDims(const Component &c, const CuMatrixBase<BaseFloat> &in,
                   const CuMatrixBase<BaseFloat> &out) {
  if (in.NumCols() != c.InputDim() || out.NumCols() != c.OutputDim() ||
      in.NumRows() != out.NumRows())
    KALDI_ERR << c.Type() << " of dimension " << c.InputDim() << " given input "
              << in.NumRows() << " x " << in.NumCols() << " and output "
              << out.NumRows() << " x " << out.NumCols();
}

}  // namespace

std::string DropoutComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_
     << ", dropout-proportion=" << dropout_proportion_
     << ", dropout-per-frame=" << (dropout_per_frame_ ? "true" : "false");
  return os.str();
}

void DropoutComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                 CuMatrixBase<BaseFloat> *out) const {
  CheckSameDims(*this, in, *out);
  out->CopyFromMat(in);
  if (test_mode_) {
    // Training does not enlarge the kept elements, so the expected value is matched here: with
    // proportion 0.25 an input of 2.0 averages 1.5 in training and becomes 1.5 in test mode.
    out->Scale(1.0 - dropout_proportion_);
    return;
  }
  MatrixBase<BaseFloat> &m = out->Mat();
  for (int32 r = 0; r < m.NumRows(); r++) {
    // Drawn for each row even when elements are dropped singly, so such a row uses 1 + NumCols()
    // draws; moving this would change the random sequence.
    bool frame_kept = RandUniform() >= dropout_proportion_;
    for (int32 c = 0; c < m.NumCols(); c++) {
      bool kept = dropout_per_frame_ ? frame_kept
                                     : RandUniform() >= dropout_proportion_;
      if (!kept) m(r, c) = 0.0;
    }
  }
}

void DropoutComponent::Read(std::istream &is, bool binary) {
  DropoutComponent r;
  ExpectOneOrTwoTokens(is, binary, "<DropoutComponent>", "<Dim>");
  ReadBasicType(is, binary, &r.dim_);
  ExpectToken(is, binary, "<DropoutProportion>");
  ReadBasicType(is, binary, &r.dropout_proportion_);
  std::string token;
  // The next two fields may be absent, so token holds one token of lookahead and a missing field
  // keeps its constructor default.
  ReadToken(is, binary, &token);
  if (token == "<DropoutPerFrame>") {
    ReadBasicType(is, binary, &r.dropout_per_frame_);
    ReadToken(is, binary, &token);
  }
  if (token == "<TestMode>") {
    ReadBasicType(is, binary, &r.test_mode_);
    ExpectToken(is, binary, "</DropoutComponent>");
  } else if (token != "</DropoutComponent>") {
    KALDI_ERR << "Expected </DropoutComponent>, got " << token;
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (r.dim_ < 0 ||
      !(r.dropout_proportion_ >= 0.0 && r.dropout_proportion_ <= 1.0))
    KALDI_ERR << "Invalid DropoutComponent: dim " << r.dim_
              << ", dropout-proportion " << r.dropout_proportion_;
  *this = r;
}

void DropoutComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<DropoutComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<DropoutProportion>");
  WriteBasicType(os, binary, dropout_proportion_);
  WriteToken(os, binary, "<DropoutPerFrame>");
  WriteBasicType(os, binary, dropout_per_frame_);
  WriteToken(os, binary, "<TestMode>");
  WriteBasicType(os, binary, test_mode_);
  WriteToken(os, binary, "</DropoutComponent>");
}

std::string GeneralDropoutComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_ << ", block-dim=" << block_dim_
     << ", dropout-proportion=" << dropout_proportion_;
  if (continuous_) os << ", continuous=true";
  if (specaugment_max_proportion_ != 0)
    os << ", specaugment-max-proportion=" << specaugment_max_proportion_
       << ", specaugment-max-regions=" << specaugment_max_regions_;
  if (time_period_ > 0) os << ", time-period=" << time_period_;
  return os.str();
}

void GeneralDropoutComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                        CuMatrixBase<BaseFloat> *out) const {
  CheckSameDims(*this, in, *out);
  out->CopyFromMat(in);
  if (test_mode_ || dropout_proportion_ == 0.0) return;
  // One factor per frame (shared over time_period frames) and block.
  MatrixBase<BaseFloat> &m = out->Mat();
  int32 num_blocks = dim_ / block_dim_;
  BaseFloat p = dropout_proportion_;
  Matrix<BaseFloat> factors;
  for (int32 r = 0; r < m.NumRows(); r++) {
    // With a time period of 4, rows 0 to 3 share one set of factors and row 4 draws a new one;
    // without a period each row draws its own.
    if (factors.NumRows() == 0 || time_period_ <= 0 || r % time_period_ == 0) {
      factors.Resize(1, num_blocks, kUndefined);
      for (int32 b = 0; b < num_blocks; b++) {
        BaseFloat u = RandUniform();
        // Both forms have mean one. Continuous, p = 0.25 and u = 0.75 give 1 + 0.5 * 0.5 = 1.25;
        // otherwise p = 0.2 gives either 0 or 1 / 0.8 = 1.25.
        factors(0, b) = continuous_ ? 1.0 + 2.0 * p * (2.0 * u - 1.0)
                                    : (u < p ? 0.0 : 1.0 / (1.0 - p));
      }
    }
    // dim_ is a multiple of block_dim_, so the block number stays below num_blocks; with blocks of
    // 3, columns 3 to 5 use factor 1.
    for (int32 c = 0; c < m.NumCols(); c++)
      m(r, c) *= factors(0, c / block_dim_);
  }
}

void GeneralDropoutComponent::Read(std::istream &is, bool binary) {
  GeneralDropoutComponent r;
  ExpectOneOrTwoTokens(is, binary, "<GeneralDropoutComponent>", "<Dim>");
  ReadBasicType(is, binary, &r.dim_);
  ExpectToken(is, binary, "<BlockDim>");
  ReadBasicType(is, binary, &r.block_dim_);
  ExpectToken(is, binary, "<TimePeriod>");
  ReadBasicType(is, binary, &r.time_period_);
  ExpectToken(is, binary, "<DropoutProportion>");
  ReadBasicType(is, binary, &r.dropout_proportion_);
  // PeekToken gives the letter after the '<' without consuming the token. Both SpecAugment tokens
  // begin with S, so their order and nesting must match Write.
  if (PeekToken(is, binary) == 'S') {
    ExpectToken(is, binary, "<SpecAugmentMaxProportion>");
    ReadBasicType(is, binary, &r.specaugment_max_proportion_);
    if (PeekToken(is, binary) == 'S') {
      ExpectToken(is, binary, "<SpecAugmentMaxRegions>");
      ReadBasicType(is, binary, &r.specaugment_max_regions_);
    }
  }
  // A flag without a value: its presence means true, unlike the bool that DropoutComponent stores.
  if (PeekToken(is, binary) == 'T') {
    ExpectToken(is, binary, "<TestMode>");
    r.test_mode_ = true;
  }
  if (PeekToken(is, binary) == 'C') {
    ExpectToken(is, binary, "<Continuous>");
    r.continuous_ = true;
  }
  ExpectToken(is, binary, "</GeneralDropoutComponent>");
  // A proportion of exactly one is refused because Propagate divides by 1 - p.
  if (r.dim_ <= 0 || r.block_dim_ <= 0 || r.dim_ % r.block_dim_ != 0 ||
      !(r.dropout_proportion_ >= 0.0 && r.dropout_proportion_ < 1.0))
    KALDI_ERR << "Invalid GeneralDropoutComponent: dim " << r.dim_
              << ", block-dim " << r.block_dim_ << ", dropout-proportion "
              << r.dropout_proportion_;
  *this = r;
}

void GeneralDropoutComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<GeneralDropoutComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<BlockDim>");
  WriteBasicType(os, binary, block_dim_);
  WriteToken(os, binary, "<TimePeriod>");
  WriteBasicType(os, binary, time_period_);
  WriteToken(os, binary, "<DropoutProportion>");
  WriteBasicType(os, binary, dropout_proportion_);
  if (specaugment_max_proportion_ != 0) {
    WriteToken(os, binary, "<SpecAugmentMaxProportion>");
    WriteBasicType(os, binary, specaugment_max_proportion_);
    if (specaugment_max_regions_ != 1) {
      WriteToken(os, binary, "<SpecAugmentMaxRegions>");
      WriteBasicType(os, binary, specaugment_max_regions_);
    }
  }
  if (test_mode_) WriteToken(os, binary, "<TestMode>");
  if (continuous_) WriteToken(os, binary, "<Continuous>");
  WriteToken(os, binary, "</GeneralDropoutComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
