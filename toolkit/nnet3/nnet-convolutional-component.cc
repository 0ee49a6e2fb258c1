/*
 * Holds, loads, saves and applies a convolution over time and height, made of a weight matrix and
 * one bias per output filter. The layout comes from model_; Read accepts parameters only if their
 * sizes agree with it, and Propagate relies on that, checking just the matrices it is handed.
 * InputTimeRange turns the model's time offsets into the number of extra input rows that Propagate
 * demands. The natural-gradient settings are merely stored and reported here.
 */
#include "nnet3/nnet-convolutional-component.h"

#include <sstream>

namespace kaldi {
namespace nnet3 {

std::string TimeHeightConvolutionComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ' ' << model_.Info();
  PrintParameterStats(os, "filter-params", linear_params_, false, false, false);
  PrintParameterStats(os, "bias-params", bias_params_, true);
  os << ", num-params=" << NumParameters()
     << ", max-memory-mb=" << max_memory_mb_
     << ", use-natural-gradient=" << use_natural_gradient_;
  if (use_natural_gradient_)
    os << ", num-minibatches-history=" << num_minibatches_history_
       << ", rank-in=" << rank_in_ << ", rank-out=" << rank_out_
       << ", alpha=" << alpha_in_;
  return os.str();
}

// Relies on the offsets being in ascending order: -3, 0 and 3 give first = -3 and last = 3. An
// empty set has no element to dereference, hence the separate case.
void TimeHeightConvolutionComponent::InputTimeRange(int32 *first,
                                                    int32 *last) const {
  if (model_.all_time_offsets.empty()) {
    *first = *last = 0;
  } else {
    *first = *model_.all_time_offsets.begin();
    *last = *model_.all_time_offsets.rbegin();
  }
}

void TimeHeightConvolutionComponent::Propagate(
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  int32 first, last;
  InputTimeRange(&first, &last);
  // Summed in 64 bits so that rows plus time span cannot overflow. With offsets -1 to 1, 10 output
  // rows need 10 + 1 - (-1) = 12 input rows.
  if (model_.offsets.empty() || in.NumCols() != InputDim() ||
      out->NumCols() != OutputDim() ||
      static_cast<int64>(in.NumRows()) !=
          static_cast<int64>(out->NumRows()) + last - first)
    KALDI_ERR << Type() << " with time offsets " << first << " to " << last
              << " and dimensions " << InputDim() << " -> " << OutputDim()
              << " given input " << in.NumRows() << " x " << in.NumCols()
              << " and output " << out->NumRows() << " x " << out->NumCols();
  // The bias of each filter at every output height.
  int32 height_out = model_.height_out, fo = model_.num_filters_out;
  // Filters are adjacent within a height: with fo = 2 and height_out = 3, the bias is copied to
  // columns 0, 2 and 4 of each row, replacing what was there.
  for (int32 r = 0; r < out->NumRows(); r++)
    for (int32 h = 0; h < height_out; h++)
      SubVector<BaseFloat>(out->RowData(r) + h * fo, fo)
          .CopyFromVec(bias_params_.Vec());
  // This adds to the output, so it must follow the bias copy, which would otherwise wipe out its
  // result.
  time_height_convolution::ConvolveForward(model_, in.Mat(),
                                           linear_params_.Mat(), &out->Mat());
}

void TimeHeightConvolutionComponent::Read(std::istream &is, bool binary) {
  // Filled in place of this object, so that an error part-way leaves this one unchanged; the final
  // assignment also carries over the base class's training settings.
  TimeHeightConvolutionComponent r;
  std::string token = r.ReadUpdatableCommon(is, binary);
  // An empty token means the learning rate was read and <Model> is still in the stream; otherwise
  // the token returned has already been consumed and must itself be <Model>.
  if (token == "")
    ExpectToken(is, binary, "<Model>");
  else if (token != "<Model>")
    KALDI_ERR << "Expected token <Model>, got " << token;
  r.model_.Read(is, binary);
  ExpectToken(is, binary, "<LinearParams>");
  r.linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  r.bias_params_.Read(is, binary);
  ExpectToken(is, binary, "<MaxMemoryMb>");
  ReadBasicType(is, binary, &r.max_memory_mb_);
  ExpectToken(is, binary, "<UseNaturalGradient>");
  ReadBasicType(is, binary, &r.use_natural_gradient_);
  ExpectToken(is, binary, "<NumMinibatchesHistory>");
  ReadBasicType(is, binary, &r.num_minibatches_history_);
  ExpectToken(is, binary, "<AlphaInOut>");
  ReadBasicType(is, binary, &r.alpha_in_);
  ReadBasicType(is, binary, &r.alpha_out_);
  ExpectToken(is, binary, "<RankInOut>");
  ReadBasicType(is, binary, &r.rank_in_);
  ReadBasicType(is, binary, &r.rank_out_);
  ExpectToken(is, binary, "</TimeHeightConvolutionComponent>");
  // The comparisons of floating-point settings are negated so that NaN, for which each comparison
  // is false, is rejected as well.
  if (r.linear_params_.NumRows() != r.model_.ParamRows() ||
      r.linear_params_.NumCols() != r.model_.ParamCols() ||
      r.bias_params_.Dim() != r.model_.num_filters_out ||
      !(r.num_minibatches_history_ > 1.0) || !(r.alpha_in_ >= 0.0) ||
      !(r.alpha_out_ >= 0.0) || r.rank_in_ <= 0 || r.rank_out_ <= 0)
    KALDI_ERR << "Invalid " << Type() << ": parameters "
              << r.linear_params_.NumRows() << " x "
              << r.linear_params_.NumCols() << " and bias of dimension "
              << r.bias_params_.Dim() << " for a model of "
              << r.model_.ParamRows() << " x " << r.model_.ParamCols()
              << ", num-minibatches-history " << r.num_minibatches_history_
              << ", alpha " << r.alpha_in_ << ", " << r.alpha_out_ << ", ranks "
              << r.rank_in_ << ", " << r.rank_out_;
  *this = r;
}

// Tokens and values must keep the order in which Read expects them, since Read does not search for
// a token.
void TimeHeightConvolutionComponent::Write(std::ostream &os,
                                           bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Model>");
  model_.Write(os, binary);
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "<MaxMemoryMb>");
  WriteBasicType(os, binary, max_memory_mb_);
  WriteToken(os, binary, "<UseNaturalGradient>");
  WriteBasicType(os, binary, use_natural_gradient_);
  WriteToken(os, binary, "<NumMinibatchesHistory>");
  WriteBasicType(os, binary, num_minibatches_history_);
  WriteToken(os, binary, "<AlphaInOut>");
  WriteBasicType(os, binary, alpha_in_);
  WriteBasicType(os, binary, alpha_out_);
  WriteToken(os, binary, "<RankInOut>");
  WriteBasicType(os, binary, rank_in_);
  WriteBasicType(os, binary, rank_out_);
  WriteToken(os, binary, "</TimeHeightConvolutionComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
