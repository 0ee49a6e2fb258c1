/*
 * Implements a time-delay affine layer whose weight matrix holds one block of columns per time
 * offset, side by side in the order of the offsets. The input dimension is not stored but derived
 * from the matrix width and the number of offsets, so the two must always be changed together.
 * Read checks that they agree before the component takes them over, and Propagate relies on it. A
 * caller uses InputTimeRange to find how many more input rows than output rows Propagate needs.
 */
#include "nnet3/nnet-tdnn-component.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace kaldi {
namespace nnet3 {

// For example, 120 columns and 3 offsets give 40. The test for no offsets avoids dividing by zero
// in a component that has not been read yet.
int32 TdnnComponent::InputDim() const {
  if (time_offsets_.empty()) return 0;
  return linear_params_.NumCols() / static_cast<int32>(time_offsets_.size());
}

// Both ends are inclusive and relative to the output frame. The offsets need not be sorted, so the
// extremes are searched for: 0, -3, 3 gives -3 and 3.
void TdnnComponent::InputTimeRange(int32 *first, int32 *last) const {
  if (time_offsets_.empty()) {
    *first = *last = 0;
    return;
  }
  *first = *std::min_element(time_offsets_.begin(), time_offsets_.end());
  *last = *std::max_element(time_offsets_.begin(), time_offsets_.end());
}

std::string TdnnComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info();
  if (orthonormal_constraint_ != 0.0)
    os << ", orthonormal-constraint=" << orthonormal_constraint_;
  os << ", time-offsets=";
  for (size_t i = 0; i < time_offsets_.size(); i++)
    os << (i == 0 ? "" : ",") << time_offsets_[i];
  if (linear_params_.NumRows() * linear_params_.NumCols() > 0)
    PrintParameterStats(os, "linear-params", linear_params_, false, true, true);
  if (bias_params_.Dim() == 0)
    os << ", has-bias=false";
  else
    PrintParameterStats(os, "bias", bias_params_, true);
  if (!use_natural_gradient_)
    os << ", use-natural-gradient=false";
  else
    os << ", rank-in=" << rank_in_ << ", rank-out=" << rank_out_
       << ", num-samples-history=" << num_samples_history_
       << ", update-period=4, alpha-in=" << alpha_in_
       << ", alpha-out=" << alpha_out_;
  return os.str();
}

void TdnnComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                              CuMatrixBase<BaseFloat> *out) const {
  // Must come first: the minimum and maximum of an empty list cannot be dereferenced.
  if (time_offsets_.empty()) KALDI_ERR << "TdnnComponent without time offsets";
  int32 lo = *std::min_element(time_offsets_.begin(), time_offsets_.end()),
        hi = *std::max_element(time_offsets_.begin(), time_offsets_.end()),
        dim = InputDim();
  // The row counts are compared in 64 bits so that extreme offsets cannot overflow the sum.
  if (in.NumCols() != dim || out->NumCols() != OutputDim() ||
      static_cast<int64>(in.NumRows()) !=
          static_cast<int64>(out->NumRows()) + hi - lo)
    KALDI_ERR << "TdnnComponent with offsets " << lo << " to " << hi
              << " and dimensions " << dim << " -> " << OutputDim()
              << " given input " << in.NumRows() << " x " << in.NumCols()
              << " and output " << out->NumRows() << " x " << out->NumCols();
  // This overwrites whatever `out` held, so callers may pass it uninitialized; the products below
  // are then added on top.
  if (bias_params_.Dim() != 0)
    out->CopyRowsFromVec(bias_params_);
  else
    out->SetZero();
  int32 rows = out->NumRows();
  for (size_t i = 0; i < time_offsets_.size(); i++) {
    // Row 0 of `in` is the frame at the smallest offset, hence the subtraction of lo. With offsets
    // -1, 0 and 2, the views start at rows 0, 1 and 3, and 10 output rows need 13 input rows.
    CuSubMatrix<BaseFloat> frames(in, time_offsets_[i] - lo, rows, 0, dim),
        block(linear_params_, 0, linear_params_.NumRows(), i * dim, dim);
    out->AddMatMat(1.0, frames, kNoTrans, block, kTrans, 1.0);
  }
}

// Reads into a temporary and assigns it at the end, so a malformed stream raises an error without
// leaving this component half changed.
void TdnnComponent::Read(std::istream &is, bool binary) {
  TdnnComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ExpectToken(is, binary, "<TimeOffsets>");
  ReadIntegerVector(is, binary, &r.time_offsets_);
  ExpectToken(is, binary, "<LinearParams>");
  r.linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  r.bias_params_.Read(is, binary);
  ExpectToken(is, binary, "<OrthonormalConstraint>");
  ReadBasicType(is, binary, &r.orthonormal_constraint_);
  ExpectToken(is, binary, "<UseNaturalGradient>");
  ReadBasicType(is, binary, &r.use_natural_gradient_);
  ExpectToken(is, binary, "<NumSamplesHistory>");
  ReadBasicType(is, binary, &r.num_samples_history_);
  std::string token;
  ReadToken(is, binary, &token);
  // A single <Alpha> value stands for both sides. Write uses the two-value form, so such a model
  // is written back with <AlphaInOut>.
  if (token == "<AlphaInOut>") {
    ReadBasicType(is, binary, &r.alpha_in_);
    ReadBasicType(is, binary, &r.alpha_out_);
  } else if (token == "<Alpha>") {
    ReadBasicType(is, binary, &r.alpha_in_);
    r.alpha_out_ = r.alpha_in_;
  } else {
    KALDI_ERR << "Expected <AlphaInOut> or <Alpha>, got " << token;
  }
  ExpectToken(is, binary, "<RankInOut>");
  ReadBasicType(is, binary, &r.rank_in_);
  ReadBasicType(is, binary, &r.rank_out_);
  ExpectToken(is, binary, "</TdnnComponent>");
  const std::vector<int32> &t = r.time_offsets_;
  // Repeated offsets are refused by comparing with the size of a set. The empty list is tested
  // before the remainder, which would otherwise divide by zero. The remainder makes InputDim
  // exact: 7 columns for 2 offsets are refused.
  if (r.linear_params_.NumRows() <= 0 || t.empty() ||
      std::set<int32>(t.begin(), t.end()).size() != t.size() ||
      r.linear_params_.NumCols() % t.size() != 0 ||
      !(r.bias_params_.Dim() == 0 ||
        r.bias_params_.Dim() == r.linear_params_.NumRows()))
    KALDI_ERR << "Invalid TdnnComponent: " << t.size() << " time offsets, "
              << "linear params " << r.linear_params_.NumRows() << " x "
              << r.linear_params_.NumCols() << ", bias of dimension "
              << r.bias_params_.Dim();
  *this = r;
}

// The order of tokens and values must match Read, which expects each token in turn.
void TdnnComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<TimeOffsets>");
  WriteIntegerVector(os, binary, time_offsets_);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "<OrthonormalConstraint>");
  WriteBasicType(os, binary, orthonormal_constraint_);
  WriteToken(os, binary, "<UseNaturalGradient>");
  WriteBasicType(os, binary, use_natural_gradient_);
  WriteToken(os, binary, "<NumSamplesHistory>");
  WriteBasicType(os, binary, num_samples_history_);
  WriteToken(os, binary, "<AlphaInOut>");
  WriteBasicType(os, binary, alpha_in_);
  WriteBasicType(os, binary, alpha_out_);
  WriteToken(os, binary, "<RankInOut>");
  WriteBasicType(os, binary, rank_in_);
  WriteBasicType(os, binary, rank_out_);
  WriteToken(os, binary, "</TdnnComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
