/*
 * Computes multi-head attention over a fixed window of frames, and reads, writes and describes its
 * configuration. Propagate depends on the column layout and the row offsets that the header's
 * InputDim, OutputDim and InputTimeRange define, so these must change together. Read is where a
 * configuration is validated and where context_dim_ is derived; Propagate then checks only the
 * matrix shapes against it. The training statistics are carried through Read, Write and Info but
 * play no part in the output.
 */
#include "nnet3/nnet-attention-component.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

namespace kaldi {
namespace nnet3 {

std::string RestrictedAttentionComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim() << ", output-dim=" << OutputDim()
     << ", num-heads=" << num_heads_ << ", time-stride=" << time_stride_
     << ", key-dim=" << key_dim_ << ", value-dim=" << value_dim_
     << ", num-left-inputs=" << num_left_inputs_
     << ", num-right-inputs=" << num_right_inputs_
     << ", context-dim=" << context_dim_
     << ", num-left-inputs-required=" << num_left_inputs_required_
     << ", num-right-inputs-required=" << num_right_inputs_required_
     << ", output-context=" << (output_context_ ? "true" : "false")
     << ", key-scale=" << key_scale_;
  // The statistics are stored as sums, so they are divided by the count here; a zero count skips
  // them and avoids the division. Posterior rows are printed for the first 5 heads at most.
  if (stats_count_ != 0.0) {
    os << ", entropy=";
    for (int32 i = 0; i < entropy_stats_.Dim(); i++)
      os << (entropy_stats_(i) / stats_count_) << ',';
    for (int32 i = 0; i < posterior_stats_.NumRows() && i < 5; i++) {
      os << " posterior-stats[" << i << "]=";
      for (int32 j = 0; j < posterior_stats_.NumCols(); j++)
        os << (posterior_stats_(i, j) / stats_count_) << ',';
    }
    os << " stats-count=" << stats_count_;
  }
  return os.str();
}

// Row r of the output has its leftmost context frame at row r of the input, so its own frame is
// num_left_inputs_ * time_stride_ rows further down. With 2 left inputs, 1 right input and stride
// 3, output row 0 takes its query from row 6 and its keys and values from rows 0, 3, 6 and 9, and
// the input needs 9 rows more than the output.
void RestrictedAttentionComponent::Propagate(
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  int32 first, last;
  InputTimeRange(&first, &last);
  // A default-constructed component has no heads and is refused here.
  if (num_heads_ <= 0 || in.NumCols() != InputDim() ||
      out->NumCols() != OutputDim() ||
      static_cast<int64>(in.NumRows()) !=
          static_cast<int64>(out->NumRows()) + last - first)
    KALDI_ERR << Type() << " with time offsets " << first << " to " << last
              << " and dimensions " << InputDim() << " -> " << OutputDim()
              << " given input " << in.NumRows() << " x " << in.NumCols()
              << " and output " << out->NumRows() << " x " << out->NumCols();
  // A head's input columns are key, value, query, then query context. With key-dim 4, value-dim 5
  // and a context of 4 that is 17 columns, starting at 0, 4, 9 and 13; its output is 5 columns, or
  // 9 with the weights appended.
  const int32 in_per_head = 2 * key_dim_ + value_dim_ + context_dim_,
              out_per_head = value_dim_ + (output_context_ ? context_dim_ : 0),
              query_row = num_left_inputs_ * time_stride_;
  // Scratch for one head's scores, overwritten for each head and row; doubles keep the softmax
  // precise.
  std::vector<double> b(context_dim_);
  for (int32 r = 0; r < out->NumRows(); r++) {
    BaseFloat *dest = out->RowData(r);
    for (int32 h = 0; h < num_heads_; h++, dest += out_per_head) {
      const int32 col = h * in_per_head;
      const BaseFloat *query = in.RowData(r + query_row) + col + key_dim_ +
                               value_dim_,
                      *query_context = query + key_dim_;
      // The largest score is found first so that it can be subtracted before the exponential.
      double max = -HUGE_VAL;
      for (int32 j = 0; j < context_dim_; j++) {
        const BaseFloat *key = in.RowData(r + j * time_stride_) + col;
        double dot = 0.0;
        for (int32 k = 0; k < key_dim_; k++) dot += query[k] * key[k];
        b[j] = key_scale_ * dot + query_context[j];
        max = std::max(max, b[j]);
      }
      double sum = 0.0;
      // After the subtraction the largest term is exp(0) = 1, so finite scores neither overflow
      // nor give a zero sum. Scores 1000 and 999 become 1 and 0.368, hence weights 0.731 and
      // 0.269.
      for (int32 j = 0; j < context_dim_; j++)
        sum += (b[j] = std::exp(b[j] - max));
      // The output is accumulated below, so old contents of the matrix must be cleared.
      std::fill(dest, dest + value_dim_, 0.0);
      for (int32 j = 0; j < context_dim_; j++) {
        BaseFloat c = b[j] / sum;
        const BaseFloat *value =
            in.RowData(r + j * time_stride_) + col + key_dim_;
        for (int32 k = 0; k < value_dim_; k++) dest[k] += c * value[k];
        if (output_context_) dest[value_dim_ + j] = c;
      }
    }
  }
}

// Everything is read into a temporary and checked before the assignment at the end, so a failed
// read leaves this component unchanged.
void RestrictedAttentionComponent::Read(std::istream &is, bool binary) {
  RestrictedAttentionComponent r;
  // The opening token may already have been consumed by a caller that used it to choose the
  // component type.
  ExpectOneOrTwoTokens(is, binary, "<RestrictedAttentionComponent>",
                       "<NumHeads>");
  ReadBasicType(is, binary, &r.num_heads_);
  int32 *ints[] = {&r.key_dim_,
                   &r.value_dim_,
                   &r.num_left_inputs_,
                   &r.num_right_inputs_,
                   &r.time_stride_,
                   &r.num_left_inputs_required_,
                   &r.num_right_inputs_required_};
  const char *names[] = {"<KeyDim>",
                         "<ValueDim>",
                         "<NumLeftInputs>",
                         "<NumRightInputs>",
                         "<TimeStride>",
                         "<NumLeftInputsRequired>",
                         "<NumRightInputsRequired>"};
  // names[i] labels the value stored through ints[i], so the two arrays must stay in step with
  // each other and with the order in Write.
  for (int32 i = 0; i < 7; i++) {
    ExpectToken(is, binary, names[i]);
    ReadBasicType(is, binary, ints[i]);
  }
  ExpectToken(is, binary, "<OutputContext>");
  ReadBasicType(is, binary, &r.output_context_);
  ExpectToken(is, binary, "<KeyScale>");
  ReadBasicType(is, binary, &r.key_scale_);
  ExpectToken(is, binary, "<StatsCount>");
  ReadBasicType(is, binary, &r.stats_count_);
  ExpectToken(is, binary, "<EntropyStats>");
  r.entropy_stats_.Read(is, binary);
  ExpectToken(is, binary, "<PosteriorStats>");
  r.posterior_stats_.Read(is, binary);
  ExpectToken(is, binary, "</RestrictedAttentionComponent>");
  // The sizes in 64 bits: every dimension and the time span must fit in
  // 32.
  const int64 kMax = 0x7fffffff;
  // For 2 heads, key-dim 4, value-dim 5, 2 left and 1 right inputs and stride 3: context is 4,
  // in_dim is 2 * (8 + 5 + 4) = 34 and span is 9.
  int64 context =
            static_cast<int64>(r.num_left_inputs_) + 1 + r.num_right_inputs_,
        in_dim = r.num_heads_ *
                 (2 * static_cast<int64>(r.key_dim_) + r.value_dim_ + context),
        span = (context - 1) * r.time_stride_;
  // A window of a single frame is refused. The statistics may be absent, but when present they
  // need one entry or row per head and one column per context position. The conditions state what
  // is valid, so a NaN key scale or count fails them too.
  bool ok =
      r.num_heads_ > 0 && r.key_dim_ > 0 && r.value_dim_ > 0 &&
      r.num_left_inputs_ >= 0 && r.num_right_inputs_ >= 0 && context > 1 &&
      r.time_stride_ > 0 && in_dim <= kMax && span <= kMax &&
      r.num_left_inputs_required_ >= 0 &&
      r.num_left_inputs_required_ <= r.num_left_inputs_ &&
      r.num_right_inputs_required_ >= 0 &&
      r.num_right_inputs_required_ <= r.num_right_inputs_ &&
      r.key_scale_ > 0.0 && r.key_scale_ <= 1.0 && r.stats_count_ >= 0.0 &&
      (r.entropy_stats_.Dim() == 0 || r.entropy_stats_.Dim() == r.num_heads_) &&
      ((r.posterior_stats_.NumRows() == 0 &&
        r.posterior_stats_.NumCols() == 0) ||
       (r.posterior_stats_.NumRows() == r.num_heads_ &&
        r.posterior_stats_.NumCols() == context));
  if (!ok)
    KALDI_ERR << "Invalid " << Type() << ": " << r.num_heads_
              << " heads, key-dim " << r.key_dim_ << ", value-dim "
              << r.value_dim_ << ", inputs " << r.num_left_inputs_ << " left ("
              << r.num_left_inputs_required_ << " required) and "
              << r.num_right_inputs_ << " right ("
              << r.num_right_inputs_required_ << " required), time-stride "
              << r.time_stride_ << ", key-scale " << r.key_scale_
              << ", stats-count " << r.stats_count_ << ", entropy stats of "
              << r.entropy_stats_.Dim() << ", posterior stats "
              << r.posterior_stats_.NumRows() << " x "
              << r.posterior_stats_.NumCols();
  // Not stored in the stream, so it has to be set here before InputDim and Propagate can use it.
  r.context_dim_ = static_cast<int32>(context);
  *this = r;
}

// Read expects exactly this token order, with the number of heads directly after the opening
// token. context_dim_ is left out because Read derives it.
void RestrictedAttentionComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<RestrictedAttentionComponent>");
  const std::pair<const char *, int32> ints[] = {
      {"<NumHeads>", num_heads_},
      {"<KeyDim>", key_dim_},
      {"<ValueDim>", value_dim_},
      {"<NumLeftInputs>", num_left_inputs_},
      {"<NumRightInputs>", num_right_inputs_},
      {"<TimeStride>", time_stride_},
      {"<NumLeftInputsRequired>", num_left_inputs_required_},
      {"<NumRightInputsRequired>", num_right_inputs_required_}};
  for (const auto &i : ints) {
    WriteToken(os, binary, i.first);
    WriteBasicType(os, binary, i.second);
  }
  WriteToken(os, binary, "<OutputContext>");
  WriteBasicType(os, binary, output_context_);
  WriteToken(os, binary, "<KeyScale>");
  WriteBasicType(os, binary, key_scale_);
  WriteToken(os, binary, "<StatsCount>");
  WriteBasicType(os, binary, stats_count_);
  WriteToken(os, binary, "<EntropyStats>");
  entropy_stats_.Write(os, binary);
  WriteToken(os, binary, "<PosteriorStats>");
  posterior_stats_.Write(os, binary);
  WriteToken(os, binary, "</RestrictedAttentionComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
