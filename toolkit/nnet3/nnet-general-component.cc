/*
 * Runs the forward pass of components whose output rows depend on the Index of each row, together
 * with some that scale, repeat a constant or make random masks. For the index-driven ones
 * PrecomputeIndexes turns indexes into row positions once, and PropagateIndexed checks that the
 * object it receives is of its own kind and size before using it. The extraction component's
 * output, a count followed by sums, has the layout the pooling component reads, and both share the
 * same search and range helpers. Each Read parses into local storage and changes the component
 * only after validation.
 */
#include "nnet3/nnet-general-component.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include "nnet3/nnet-per-element-component.h"

namespace kaldi {
namespace nnet3 {

namespace {

// a / b rounded down (b > 0).
int64 FloorDiv(int64 a, int64 b) {
  // C++ division truncates towards zero, which is too high for a negative a that b does not
  // divide: -7 / 4 gives -1, and as -4 > -7 the result becomes -2. Callers need this for negative
  // t and x.
  int64 q = a / b;
  return (q * b > a) ? q - 1 : q;
}

// The position of each input Index; refuses repeated indexes.
std::unordered_map<Index, int32, IndexHasher> InputPositions(
    const std::string &type, const std::vector<Index> &input_indexes) {
  std::unordered_map<Index, int32, IndexHasher> pos;
  pos.reserve(input_indexes.size());
  // emplace leaves the map alone and returns false when the key exists, so one lookup both stores
  // the position and detects a repeat.
  for (size_t i = 0; i < input_indexes.size(); i++)
    if (!pos.emplace(input_indexes[i], static_cast<int32>(i)).second)
      KALDI_ERR << type
                << ": the input indexes repeat (n=" << input_indexes[i].n
                << ", t=" << input_indexes[i].t << ", x=" << input_indexes[i].x
                << ")";
  return pos;
}

// Input rows ordered by (n, x, t), to find those of one sequence in a range
// of t.
class InputsByTime {
 public:
  // The map built by InputPositions is thrown away; it is called only for its refusal of repeated
  // indexes. The sort then puts the rows of one (n, x) next to each other in order of t.
  InputsByTime(const std::string &type,
               const std::vector<Index> &input_indexes) {
    (void)InputPositions(type, input_indexes);
    rows_.reserve(input_indexes.size());
    for (size_t i = 0; i < input_indexes.size(); i++) {
      const Index &ix = input_indexes[i];
      rows_.emplace_back(ix.n, ix.x, ix.t, static_cast<int32>(i));
    }
    std::sort(rows_.begin(), rows_.end());
  }

  // The positions of the inputs (n, t', x) with t' in [lo, hi] and
  // t' - lo a multiple of period, in order of t'.
  std::vector<int32> Find(int32 n, int32 x, int64 lo, int64 hi,
                          int64 period) const {
    std::vector<int32> ans;
    // A window near the lowest t can start below the int32 range, and a plain cast would wrap to a
    // large value and skip valid rows. hi needs no clamp, as it is compared as int64.
    int32 lo32 = static_cast<int32>(
        std::max<int64>(lo, std::numeric_limits<int32>::min()));
    // The smallest possible row number in the key makes this land on the first entry of (n, x)
    // with t at or after lo. From there, lo = -3, hi = 3 and period 3 pick t = -3, 0 and 3.
    auto it = std::lower_bound(
        rows_.begin(), rows_.end(),
        std::make_tuple(n, x, lo32, std::numeric_limits<int32>::min()));
    for (; it != rows_.end() && std::get<0>(*it) == n &&
           std::get<1>(*it) == x && std::get<2>(*it) <= hi;
         ++it)
      if ((std::get<2>(*it) - lo) % period == 0)
        ans.push_back(std::get<3>(*it));
    return ans;
  }

 private:
  std::vector<std::tuple<int32, int32, int32, int32> > rows_;  // n, x, t, row
};

// For each output, the input rows [first, second) it sums; shared by the
// statistics components.
class RowRanges : public ComponentPrecomputedIndexes {
 public:
  CuArray<Int32Pair> ranges;
  // The number of input rows the ranges were made for; CheckRanges compares it with the matrix, so
  // that no range can point past its end.
  int32 num_inputs = 0;
};

// Turns each output's input positions into a range of rows; refuses
// outputs without inputs, positions that are not consecutive and inputs
// that no output reads (or, with at_most_once, that two outputs read).
std::unique_ptr<RowRanges> MakeRanges(
    const std::string &type, const std::vector<std::vector<int32> > &found,
    int32 num_inputs, bool at_most_once) {
  // Checks that each list of positions is a contiguous run before reducing it to its two ends,
  // since PropagateIndexed walks the whole range. The positions come in order of t, so the input
  // rows must already be laid out that way.
  std::unique_ptr<RowRanges> ans(new RowRanges());
  std::vector<Int32Pair> ranges(found.size());
  std::vector<int32> first_output(num_inputs, -1), last_output(num_inputs, -1),
      uses(num_inputs, 0);
  for (size_t i = 0; i < found.size(); i++) {
    const std::vector<int32> &f = found[i];
    if (f.empty())
      KALDI_ERR << type << ": output row " << i << " has no input rows";
    // Positions 4, 5, 6 pass and become the range [4, 7); positions 4, 6 are refused, because the
    // range would take in row 5 as well.
    for (size_t j = 1; j < f.size(); j++)
      if (f[j] != f[0] + static_cast<int32>(j))
        KALDI_ERR << type << ": the input rows of output row " << i
                  << " are not consecutive (the input indexes must be "
                  << "sorted by n, x and t)";
    ranges[i].first = f.front();
    ranges[i].second = f.back() + 1;
    for (int32 p : f) {
      if (first_output[p] < 0) first_output[p] = static_cast<int32>(i);
      // An input already read must have been read last by the output just before this one. Outputs
      // 0, 1, 2 may share a row, but outputs 0 and 2 without 1 may not.
      if (last_output[p] != static_cast<int32>(i) - 1 && last_output[p] >= 0)
        KALDI_ERR << type << ": the output rows reading input row " << p
                  << " are not consecutive";
      last_output[p] = static_cast<int32>(i);
      uses[p]++;
    }
  }
  // An unread input is an error here, so callers must ask for exactly the inputs their outputs
  // need.
  for (int32 p = 0; p < num_inputs; p++) {
    if (uses[p] == 0)
      KALDI_ERR << type << ": no output row reads input row " << p;
    if (at_most_once && uses[p] > 1)
      KALDI_ERR << type << ": input row " << p << " is read by " << uses[p]
                << " output rows";
  }
  ans->ranges = ranges;
  ans->num_inputs = num_inputs;
  return ans;
}

// Gives access to the ranges only after the object's type and all four matrix dimensions have been
// checked; KALDI_ERR throws, so the pointer is not null further on. Objects of a class derived
// from RowRanges pass as well.
const RowRanges &CheckRanges(const Component &c,
                             const ComponentPrecomputedIndexes &indexes,
                             const CuMatrixBase<BaseFloat> &in,
                             const CuMatrixBase<BaseFloat> &out) {
  const RowRanges *r = dynamic_cast<const RowRanges *>(&indexes);
  if (r == NULL) KALDI_ERR << c.Type() << " given indexes it did not make";
  if (in.NumRows() != r->num_inputs || out.NumRows() != r->ranges.Dim() ||
      in.NumCols() != c.InputDim() || out.NumCols() != c.OutputDim())
    KALDI_ERR << c.Type() << " prepared for " << r->num_inputs << " x "
              << c.InputDim() << " -> " << r->ranges.Dim() << " x "
              << c.OutputDim() << " given " << in.NumRows() << " x "
              << in.NumCols() << " -> " << out.NumRows() << " x "
              << out.NumCols();
  return *r;
}

// Called from the plain Propagate of the index-driven components, which receives no indexes and so
// cannot know which input rows belong to an output row.
void RefuseRowwise(const Component &c) {
  KALDI_ERR << c.Type() << " computes its rows from their indexes "
            << "(PrecomputeIndexes and PropagateIndexed)";
}

}  // namespace

// DistributeComponent.

namespace {

// Made by DistributeComponent::PrecomputeIndexes with one pair per output row, in output order;
// num_inputs is kept to check the input matrix later.
class DistributeIndexes : public ComponentPrecomputedIndexes {
 public:
  std::vector<std::pair<int32, int32> > pairs;  // input row, first column
  int32 num_inputs = 0;
};

}  // namespace

void DistributeComponent::Propagate(const CuMatrixBase<BaseFloat> &,
                                    CuMatrixBase<BaseFloat> *) const {
  RefuseRowwise(*this);
}

std::unique_ptr<ComponentPrecomputedIndexes>
DistributeComponent::PrecomputeIndexes(
    const std::vector<Index> &input_indexes,
    const std::vector<Index> &output_indexes) const {
  // Also guards the division below against a zero output dimension.
  if (output_dim_ <= 0) KALDI_ERR << "DistributeComponent was never read";
  int32 blocks = input_dim_ / output_dim_;
  std::unordered_map<Index, int32, IndexHasher> pos =
      InputPositions(Type(), input_indexes);
  std::unique_ptr<DistributeIndexes> ans(new DistributeIndexes());
  ans->pairs.resize(output_indexes.size());
  for (size_t i = 0; i < output_indexes.size(); i++) {
    Index in_index = output_indexes[i];
    // The output x numbers blocks across input rows. With input dimension 12 and output dimension
    // 4 there are 3 blocks: x = 7 reads input x = 2, block 1, from column 4, and x = -1 reads
    // input x = -1, block 2, from column 8.
    int64 x_in = FloorDiv(in_index.x, blocks);
    int32 block = static_cast<int32>(in_index.x - x_in * blocks);
    in_index.x = static_cast<int32>(x_in);
    // n and t are unchanged, so an output finds its input only at the same sequence and time.
    // Inputs that no output asks for are accepted here, unlike in MakeRanges.
    auto it = pos.find(in_index);
    if (it == pos.end())
      KALDI_ERR << "DistributeComponent: output row " << i
                << " (n=" << output_indexes[i].n
                << ", t=" << output_indexes[i].t
                << ", x=" << output_indexes[i].x << ") has no input row";
    ans->pairs[i] = std::make_pair(it->second, block * output_dim_);
  }
  ans->num_inputs = static_cast<int32>(input_indexes.size());
  return std::unique_ptr<ComponentPrecomputedIndexes>(ans.release());
}

void DistributeComponent::PropagateIndexed(
    const ComponentPrecomputedIndexes &indexes,
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  const DistributeIndexes *d =
      dynamic_cast<const DistributeIndexes *>(&indexes);
  if (d == NULL) KALDI_ERR << Type() << " given indexes it did not make";
  // The stored positions are used below without further checks, so the matrices must have the very
  // sizes the indexes were prepared for.
  if (in.NumRows() != d->num_inputs ||
      out->NumRows() != static_cast<int32>(d->pairs.size()) ||
      in.NumCols() != input_dim_ || out->NumCols() != output_dim_)
    KALDI_ERR << Type() << " prepared for " << d->num_inputs << " x "
              << input_dim_ << " -> " << d->pairs.size() << " x " << output_dim_
              << " given " << in.NumRows() << " x " << in.NumCols() << " -> "
              << out->NumRows() << " x " << out->NumCols();
  // Each output row is a copy of output_dim_ neighbouring columns of one input row, and several
  // output rows may share that input row.
  for (size_t i = 0; i < d->pairs.size(); i++)
    out->Row(i).CopyFromVec(
        in.Row(d->pairs[i].first).Range(d->pairs[i].second, output_dim_));
}

void DistributeComponent::Read(std::istream &is, bool binary) {
  int32 in_dim, out_dim;
  ExpectOneOrTwoTokens(is, binary, "<DistributeComponent>", "<InputDim>");
  ReadBasicType(is, binary, &in_dim);
  ExpectToken(is, binary, "<OutputDim>");
  ReadBasicType(is, binary, &out_dim);
  ExpectToken(is, binary, "</DistributeComponent>");
  // Divisibility keeps the blocks whole, and with both dimensions positive it also ensures at
  // least one block.
  if (in_dim <= 0 || out_dim <= 0 || in_dim % out_dim != 0)
    KALDI_ERR << "DistributeComponent with input dimension " << in_dim
              << " and output dimension " << out_dim
              << " (the output dimension must divide the input's)";
  input_dim_ = in_dim;
  output_dim_ = out_dim;
}

void DistributeComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<DistributeComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<OutputDim>");
  WriteBasicType(os, binary, output_dim_);
  WriteToken(os, binary, "</DistributeComponent>");
}

// StatisticsExtractionComponent.

namespace {

// Adds to the ranges the number of input rows behind each output, kept as a float because it goes
// straight into the first output column.
class ExtractionIndexes : public RowRanges {
 public:
  CuVector<BaseFloat> counts;
};

}  // namespace

void StatisticsExtractionComponent::Propagate(const CuMatrixBase<BaseFloat> &,
                                              CuMatrixBase<BaseFloat> *) const {
  RefuseRowwise(*this);
}

std::unique_ptr<ComponentPrecomputedIndexes>
StatisticsExtractionComponent::PrecomputeIndexes(
    const std::vector<Index> &input_indexes,
    const std::vector<Index> &output_indexes) const {
  if (input_dim_ <= 0)
    KALDI_ERR << "StatisticsExtractionComponent was never read";
  InputsByTime inputs(Type(), input_indexes);
  std::vector<std::vector<int32> > found(output_indexes.size());
  for (size_t i = 0; i < output_indexes.size(); i++) {
    const Index &o = output_indexes[i];
    // Each output covers the whole period its t falls in, wherever in the period that is. With
    // output period 10 and input period 2, t = -5 gives the window -10 to -1 and the inputs at
    // -10, -8, -6, -4 and -2.
    int64 t_start = FloorDiv(o.t, output_period_) * output_period_;
    found[i] = inputs.Find(o.n, o.x, t_start, t_start + output_period_ - 1,
                           input_period_);
  }
  // Passing true means an input may feed one output only, so two outputs in the same period, such
  // as t = 0 and t = 3 with period 10, are refused.
  std::unique_ptr<RowRanges> ranges =
      MakeRanges(Type(), found, input_indexes.size(), true);
  std::unique_ptr<ExtractionIndexes> ans(new ExtractionIndexes());
  // Swapping hands the ranges over without copying them; the temporary object is dropped
  // afterwards.
  ans->ranges.Swap(&ranges->ranges);
  ans->num_inputs = ranges->num_inputs;
  ans->counts.Resize(found.size());
  for (size_t i = 0; i < found.size(); i++) ans->counts(i) = found[i].size();
  return std::unique_ptr<ComponentPrecomputedIndexes>(ans.release());
}

void StatisticsExtractionComponent::PropagateIndexed(
    const ComponentPrecomputedIndexes &indexes,
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  const RowRanges &r = CheckRanges(*this, indexes, in, *out);
  // CheckRanges also lets through ranges made by the pooling component, which carry no counts, so
  // the exact type is tested again.
  const ExtractionIndexes *e = dynamic_cast<const ExtractionIndexes *>(&r);
  if (e == NULL) KALDI_ERR << Type() << " given indexes it did not make";
  // Sums and sums of squares in one pass over each output's input rows,
  // each summed in row order from zero.
  const int32 dim = input_dim_;
  for (int32 o = 0; o < out->NumRows(); o++) {
    // The restrict qualifiers promise the compiler that sums, squares and input do not overlap, so
    // in and out must not share memory.
    BaseFloat *__restrict row = out->RowData(o);
    // A row holds the count, then the sums, then optionally the sums of squares. Frames (1, 2) and
    // (3, 4) give 2, then 4, 6, then 10, 20. sumsq is dereferenced only when the variance is
    // included.
    row[0] = e->counts(o);
    BaseFloat *__restrict sum = row + 1, *__restrict sumsq = row + 1 + dim;
    std::fill(sum, sum + dim, 0.0f);
    if (include_variance_) std::fill(sumsq, sumsq + dim, 0.0f);
    for (int32 i = r.ranges.Data()[o].first; i < r.ranges.Data()[o].second;
         i++) {
      const BaseFloat *__restrict x = in.RowData(i);
      for (int32 c = 0; c < dim; c++) sum[c] += x[c];
      if (include_variance_)
        for (int32 c = 0; c < dim; c++) sumsq[c] += x[c] * x[c];
    }
  }
}

void StatisticsExtractionComponent::Read(std::istream &is, bool binary) {
  StatisticsExtractionComponent r;
  ExpectOneOrTwoTokens(is, binary, "<StatisticsExtractionComponent>",
                       "<InputDim>");
  ReadBasicType(is, binary, &r.input_dim_);
  ExpectToken(is, binary, "<InputPeriod>");
  ReadBasicType(is, binary, &r.input_period_);
  ExpectToken(is, binary, "<OutputPeriod>");
  ReadBasicType(is, binary, &r.output_period_);
  // (The toolkit's spelling.)
  ExpectToken(is, binary, "<IncludeVarinance>");
  ReadBasicType(is, binary, &r.include_variance_);
  ExpectToken(is, binary, "</StatisticsExtractionComponent>");
  // The output period must be a whole number of input periods so that each window has the same
  // spacing of inputs. The bound on the input dimension keeps 2 * dim + 1, the width with squares,
  // within int32.
  if (r.input_dim_ <= 0 || r.input_period_ <= 0 || r.output_period_ <= 0 ||
      r.output_period_ % r.input_period_ != 0 ||
      r.input_dim_ > (std::numeric_limits<int32>::max() - 1) / 2)
    KALDI_ERR << "Invalid configuration of StatisticsExtractionComponent: "
              << "input-dim " << r.input_dim_ << ", input-period "
              << r.input_period_ << ", output-period " << r.output_period_;
  *this = r;
}

void StatisticsExtractionComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<StatisticsExtractionComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<InputPeriod>");
  WriteBasicType(os, binary, input_period_);
  WriteToken(os, binary, "<OutputPeriod>");
  WriteBasicType(os, binary, output_period_);
  // Must stay letter for letter what Read expects, or written models could not be read back.
  WriteToken(os, binary, "<IncludeVarinance>");
  WriteBasicType(os, binary, include_variance_);
  WriteToken(os, binary, "</StatisticsExtractionComponent>");
}

// StatisticsPoolingComponent.

void StatisticsPoolingComponent::Propagate(const CuMatrixBase<BaseFloat> &,
                                           CuMatrixBase<BaseFloat> *) const {
  RefuseRowwise(*this);
}

std::unique_ptr<ComponentPrecomputedIndexes>
StatisticsPoolingComponent::PrecomputeIndexes(
    const std::vector<Index> &input_indexes,
    const std::vector<Index> &output_indexes) const {
  if (input_dim_ <= 0) KALDI_ERR << "StatisticsPoolingComponent was never read";
  InputsByTime inputs(Type(), input_indexes);
  std::vector<std::vector<int32> > found(output_indexes.size());
  for (size_t i = 0; i < output_indexes.size(); i++) {
    const Index &o = output_indexes[i];
    // The window is centred on the output's own t and clipped to what exists: with contexts 6 and
    // 3 and period 3, t = 0 looks for -6, -3, 0 and 3, and uses just 0 and 3 if the inputs start
    // at 0. The int64 casts keep the sums from overflowing near the limits of t.
    found[i] =
        inputs.Find(o.n, o.x, static_cast<int64>(o.t) - left_context_,
                    static_cast<int64>(o.t) + right_context_, input_period_);
  }
  // Windows of neighbouring outputs may overlap, so an input row may be read more than once; it
  // still has to be read by at least one output.
  return std::unique_ptr<ComponentPrecomputedIndexes>(
      MakeRanges(Type(), found, input_indexes.size(), false).release());
}

void StatisticsPoolingComponent::PropagateIndexed(
    const ComponentPrecomputedIndexes &indexes,
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  const RowRanges &r = CheckRanges(*this, indexes, in, *out);
  // Column 0 of the input is a count, so the statistics are one column fewer.
  int32 rows = out->NumRows(), stats_dim = input_dim_ - 1;
  // The sums below are accumulated directly in the output, through a view of the columns after the
  // log counts, so it has to start at zero.
  out->SetZero();
  // The counts and statistics of each output's input rows, summed in row
  // order from zero.
  CuVector<BaseFloat> count_vec(rows);
  CuSubMatrix<BaseFloat> stats(
      out->ColRange(num_log_count_features_, stats_dim));
  for (int32 o = 0; o < rows; o++) {
    BaseFloat count = 0.0;
    BaseFloat *__restrict sum = stats.RowData(o);
    for (int32 i = r.ranges.Data()[o].first; i < r.ranges.Data()[o].second;
         i++) {
      const BaseFloat *__restrict x = in.RowData(i);
      // Counts are added up as well as sums, so that an input standing for more frames weighs more
      // in the mean.
      count += x[0];
      for (int32 c = 0; c < stats_dim; c++) sum[c] += x[1 + c];
    }
    count_vec(o) = count;
  }
  // Turns sums into means and, if present, sums of squares into mean squares. The counts must not
  // be zero; those from StatisticsExtractionComponent are at least one, as it refuses outputs
  // without inputs.
  stats.DivRowsVec(count_vec);
  // Has to follow the division, because ApplyLog overwrites the counts. The same log count fills
  // each of the leading columns.
  if (num_log_count_features_ > 0) {
    count_vec.ApplyLog();
    out->ColRange(0, num_log_count_features_).AddVecToCols(1.0, count_vec, 0.0);
  }
  if (output_stddevs_) {
    int32 feature_dim = stats_dim / 2;
    CuSubMatrix<BaseFloat> mean(stats.ColRange(0, feature_dim)),
        variance(stats.ColRange(feature_dim, feature_dim));
    // Variance is the mean square minus the squared mean, and it replaces the mean squares in
    // place. A count of 2, sum 4 and square sum 10 give mean 2, variance 5 - 4 = 1 and standard
    // deviation 1.
    variance.AddMatMatElements(-1.0, mean, mean, 1.0);
    // Rounding can leave a tiny negative variance, whose square root would be NaN, so the floor
    // goes before the power.
    variance.ApplyFloor(variance_floor_);
    variance.ApplyPow(0.5);
  }
}

void StatisticsPoolingComponent::Read(std::istream &is, bool binary) {
  StatisticsPoolingComponent r;
  ExpectOneOrTwoTokens(is, binary, "<StatisticsPoolingComponent>",
                       "<InputDim>");
  ReadBasicType(is, binary, &r.input_dim_);
  ExpectToken(is, binary, "<InputPeriod>");
  ReadBasicType(is, binary, &r.input_period_);
  ExpectToken(is, binary, "<LeftContext>");
  ReadBasicType(is, binary, &r.left_context_);
  ExpectToken(is, binary, "<RightContext>");
  ReadBasicType(is, binary, &r.right_context_);
  ExpectToken(is, binary, "<NumLogCountFeatures>");
  ReadBasicType(is, binary, &r.num_log_count_features_);
  ExpectToken(is, binary, "<OutputStddevs>");
  ReadBasicType(is, binary, &r.output_stddevs_);
  ExpectToken(is, binary, "<VarianceFloor>");
  ReadBasicType(is, binary, &r.variance_floor_);
  ExpectToken(is, binary, "</StatisticsPoolingComponent>");
  // Contexts must be multiples of the input period so that the search, which counts periods from
  // the window's start, also hits the output's own t. Standard deviations need the columns after
  // the count to split into equal halves. Sums are formed in int64 so that the checks themselves
  // cannot overflow.
  if (r.input_dim_ <= 0 || r.input_period_ <= 0 || r.left_context_ < 0 ||
      r.right_context_ < 0 ||
      static_cast<int64>(r.left_context_) + r.right_context_ <= 0 ||
      r.left_context_ % r.input_period_ != 0 ||
      r.right_context_ % r.input_period_ != 0 ||
      !(r.variance_floor_ > 0.0 && r.variance_floor_ < 1.0) ||
      (r.output_stddevs_ && (r.input_dim_ - 1) % 2 != 0) ||
      r.num_log_count_features_ < 0 ||
      static_cast<int64>(r.input_dim_) + r.num_log_count_features_ - 1 >
          std::numeric_limits<int32>::max())
    KALDI_ERR << "Invalid configuration of StatisticsPoolingComponent: "
              << "input-dim " << r.input_dim_ << ", input-period "
              << r.input_period_ << ", context " << r.left_context_ << " "
              << r.right_context_ << ", num-log-count-features "
              << r.num_log_count_features_ << ", variance-floor "
              << r.variance_floor_;
  *this = r;
}

void StatisticsPoolingComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<StatisticsPoolingComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<InputPeriod>");
  WriteBasicType(os, binary, input_period_);
  WriteToken(os, binary, "<LeftContext>");
  WriteBasicType(os, binary, left_context_);
  WriteToken(os, binary, "<RightContext>");
  WriteBasicType(os, binary, right_context_);
  WriteToken(os, binary, "<NumLogCountFeatures>");
  WriteBasicType(os, binary, num_log_count_features_);
  WriteToken(os, binary, "<OutputStddevs>");
  WriteBasicType(os, binary, output_stddevs_);
  WriteToken(os, binary, "<VarianceFloor>");
  WriteBasicType(os, binary, variance_floor_);
  WriteToken(os, binary, "</StatisticsPoolingComponent>");
}

// BackpropTruncationComponent.

std::string BackpropTruncationComponent::Info() const {
  // The count of zeroing boundaries, shown as an integer, within range.
  double boundaries = count_zeroing_boundaries_;
  // Converting a double outside the int32 range is undefined in C++, so the limits are handled
  // before the cast; 3e9 is shown as 2147483647. The negated first test also catches NaN, keeping
  // it away from the cast, and the line after turns it into 0.
  int32 boundaries_shown =
      !(boundaries > std::numeric_limits<int32>::min())
          ? (boundaries > 0 ? std::numeric_limits<int32>::max()
                            : std::numeric_limits<int32>::min())
      : boundaries >= std::numeric_limits<int32>::max()
          ? std::numeric_limits<int32>::max()
          : static_cast<int32>(boundaries);
  if (std::isnan(boundaries)) boundaries_shown = 0;
  std::ostringstream os;
  // Three digits apply to the count alone, so 1234567 prints as 1.23e+06, and the stream then
  // returns to its usual six. Both proportions show 0 rather than dividing by a zero count.
  os << Type() << ", dim=" << dim_ << ", scale=" << scale_
     << ", count=" << std::setprecision(3) << count_ << std::setprecision(6)
     << ", recurrence-interval=" << recurrence_interval_
     << ", clipping-threshold=" << clipping_threshold_
     << ", clipped-proportion=" << (count_ > 0.0 ? num_clipped_ / count_ : 0)
     << ", zeroing-threshold=" << zeroing_threshold_
     << ", zeroing-interval=" << zeroing_interval_ << ", zeroed-proportion="
     << (count_zeroing_boundaries_ > 0.0
             ? num_zeroed_ / count_zeroing_boundaries_
             : 0)
     << ", count-zeroing-boundaries=" << boundaries_shown;
  return os.str();
}

void BackpropTruncationComponent::Propagate(
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  out->CopyFromMat(in);
  // Scaling is the only change made in the forward pass; the clipping and zeroing settings and
  // their counters play no part in it.
  if (scale_ != 1.0) out->Scale(scale_);
}

void BackpropTruncationComponent::Read(std::istream &is, bool binary) {
  BackpropTruncationComponent r;
  ExpectOneOrTwoTokens(is, binary, "<BackpropTruncationComponent>", "<Dim>");
  ReadBasicType(is, binary, &r.dim_);
  std::string token;
  ReadToken(is, binary, &token);
  // The scale may be absent, in which case the token just read is already the next field and
  // scale_ keeps its constructor value. Write puts it out in every case.
  if (token == "<Scale>") {
    ReadBasicType(is, binary, &r.scale_);
    ReadToken(is, binary, &token);
  }
  if (token != "<ClippingThreshold>")
    KALDI_ERR << "Expected <ClippingThreshold>, got " << token;
  ReadBasicType(is, binary, &r.clipping_threshold_);
  ExpectToken(is, binary, "<ZeroingThreshold>");
  ReadBasicType(is, binary, &r.zeroing_threshold_);
  ExpectToken(is, binary, "<ZeroingInterval>");
  ReadBasicType(is, binary, &r.zeroing_interval_);
  ExpectToken(is, binary, "<RecurrenceInterval>");
  ReadBasicType(is, binary, &r.recurrence_interval_);
  ExpectToken(is, binary, "<NumElementsClipped>");
  ReadBasicType(is, binary, &r.num_clipped_);
  ExpectToken(is, binary, "<NumElementsZeroed>");
  ReadBasicType(is, binary, &r.num_zeroed_);
  ExpectToken(is, binary, "<NumElementsProcessed>");
  ReadBasicType(is, binary, &r.count_);
  ExpectToken(is, binary, "<NumZeroingBoundaries>");
  ReadBasicType(is, binary, &r.count_zeroing_boundaries_);
  ExpectToken(is, binary, "</BackpropTruncationComponent>");
  // Only the dimension is checked; thresholds, intervals and counters are taken as they come.
  if (r.dim_ < 0)
    KALDI_ERR << "BackpropTruncationComponent of dimension " << r.dim_;
  *this = r;
}

void BackpropTruncationComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<BackpropTruncationComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<Scale>");
  WriteBasicType(os, binary, scale_);
  WriteToken(os, binary, "<ClippingThreshold>");
  WriteBasicType(os, binary, clipping_threshold_);
  WriteToken(os, binary, "<ZeroingThreshold>");
  WriteBasicType(os, binary, zeroing_threshold_);
  WriteToken(os, binary, "<ZeroingInterval>");
  WriteBasicType(os, binary, zeroing_interval_);
  WriteToken(os, binary, "<RecurrenceInterval>");
  WriteBasicType(os, binary, recurrence_interval_);
  WriteToken(os, binary, "<NumElementsClipped>");
  WriteBasicType(os, binary, num_clipped_);
  WriteToken(os, binary, "<NumElementsZeroed>");
  WriteBasicType(os, binary, num_zeroed_);
  WriteToken(os, binary, "<NumElementsProcessed>");
  WriteBasicType(os, binary, count_);
  WriteToken(os, binary, "<NumZeroingBoundaries>");
  WriteBasicType(os, binary, count_zeroing_boundaries_);
  WriteToken(os, binary, "</BackpropTruncationComponent>");
}

// ConstantComponent.

std::string ConstantComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", " << Type()
     << ", output-dim=" << OutputDim()
     << ", is-updatable=" << (is_updatable_ ? "true" : "false")
     << ", use-natural-gradient=" << (use_natural_gradient_ ? "true" : "false");
  PrintParameterStats(os, "output", output_, true);
  return os.str();
}

void ConstantComponent::Propagate(const CuMatrixBase<BaseFloat> &,
                                  CuMatrixBase<BaseFloat> *out) const {
  // The input is ignored, so only the output's width is checked, and its row count decides how
  // often the vector is repeated.
  if (out->NumCols() != OutputDim())
    KALDI_ERR << "ConstantComponent of dimension " << OutputDim()
              << " given output of " << out->NumCols() << " columns";
  out->CopyRowsFromVec(output_);
}

void ConstantComponent::Read(std::istream &is, bool binary) {
  ConstantComponent r;
  std::string token = r.ReadUpdatableCommon(is, binary);
  // ReadUpdatableCommon may already have consumed the token after the common fields and then
  // returns it; only an empty result means the next one is still to be read.
  if (token.empty()) ReadToken(is, binary, &token);
  if (token != "<Output>")
    KALDI_ERR << "Expected token <Output>, got " << token;
  r.output_.Read(is, binary);
  ExpectToken(is, binary, "<IsUpdatable>");
  ReadBasicType(is, binary, &r.is_updatable_);
  ExpectToken(is, binary, "<UseNaturalGradient>");
  ReadBasicType(is, binary, &r.use_natural_gradient_);
  ExpectToken(is, binary, "</ConstantComponent>");
  *this = r;
}

void ConstantComponent::Write(std::ostream &os, bool binary) const {
  // The counterpart of ReadUpdatableCommon. The opening token is not written anywhere else in this
  // method, so this call has to come first.
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Output>");
  output_.Write(os, binary);
  WriteToken(os, binary, "<IsUpdatable>");
  WriteBasicType(os, binary, is_updatable_);
  WriteToken(os, binary, "<UseNaturalGradient>");
  WriteBasicType(os, binary, use_natural_gradient_);
  WriteToken(os, binary, "</ConstantComponent>");
}

// DropoutMaskComponent.

std::string DropoutMaskComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", output-dim=" << output_dim_
     << ", dropout-proportion=" << dropout_proportion_;
  if (continuous_) os << ", continuous=true";
  return os.str();
}

void DropoutMaskComponent::Propagate(const CuMatrixBase<BaseFloat> &,
                                     CuMatrixBase<BaseFloat> *out) const {
  if (out->NumCols() != output_dim_)
    KALDI_ERR << "DropoutMaskComponent of dimension " << output_dim_
              << " given output of " << out->NumCols() << " columns";
  BaseFloat p = dropout_proportion_;
  // These cases need no draws: nothing is dropped at p = 0, and the continuous mask has mean one,
  // which test mode uses in its place.
  if (p == 0.0 || (continuous_ && test_mode_)) {
    out->Set(1.0);
    return;
  }
  if (test_mode_) {
    // The training mask holds plain ones and zeros without rescaling, so its mean 1 - p stands in
    // for it.
    out->Set(1.0 - p);
    return;
  }
  MatrixBase<BaseFloat> &m = out->Mat();
  if (continuous_) {
    // Uniform between 1 - 2p and 1 + 2p: with p = 0.25 the values run from 0.5 to 1.5, and a draw
    // of 0.5 gives 1.
    for (int32 r = 0; r < m.NumRows(); r++)
      for (int32 c = 0; c < m.NumCols(); c++)
        m(r, c) = RandUniform() * p * 4.0 + 1.0 - 2.0 * p;
    return;
  }
  // An element becomes 1 with probability 1 - p, independently of the others. With two or three
  // columns the first two are overwritten below, and a third keeps its value from here.
  for (int32 r = 0; r < m.NumRows(); r++)
    for (int32 c = 0; c < m.NumCols(); c++)
      m(r, c) = (RandUniform() - p > 0.0 ? 1.0 : 0.0);
  if (m.NumCols() == 2 || m.NumCols() == 3) {
    // The first two columns from one draw per row: never both zero.
    for (int32 r = 0; r < m.NumRows(); r++) {
      // Each column alone is still zero with probability p. At p = 0.3, u = 0.2 gives 0 and 1, u =
      // 0.5 gives 1 and 1, u = 0.8 gives 1 and 0. Both could be zero only if u <= p and u >= 1 -
      // p, which p below one half rules out.
      BaseFloat u = RandUniform();
      m(r, 0) = (u - p > 0.0 ? 1.0 : 0.0);
      m(r, 1) = (1.0 - p - u > 0.0 ? 1.0 : 0.0);
    }
  }
}

void DropoutMaskComponent::Read(std::istream &is, bool binary) {
  DropoutMaskComponent r;
  ExpectOneOrTwoTokens(is, binary, "<DropoutMaskComponent>", "<OutputDim>");
  ReadBasicType(is, binary, &r.output_dim_);
  ExpectToken(is, binary, "<DropoutProportion>");
  ReadBasicType(is, binary, &r.dropout_proportion_);
  // Test mode is stored with a bool after its token, while the continuous flag is true by its mere
  // presence; Write follows the same two forms.
  if (PeekToken(is, binary) == 'T') {
    ExpectToken(is, binary, "<TestMode>");
    ReadBasicType(is, binary, &r.test_mode_);
  }
  if (PeekToken(is, binary) == 'C') {
    ExpectToken(is, binary, "<Continuous>");
    r.continuous_ = true;
  }
  ExpectToken(is, binary, "</DropoutMaskComponent>");
  if (r.output_dim_ < 0 ||
      !(r.dropout_proportion_ >= 0.0 && r.dropout_proportion_ <= 1.0))
    KALDI_ERR << "DropoutMaskComponent of dimension " << r.output_dim_
              << " with dropout proportion " << r.dropout_proportion_;
  *this = r;
}

void DropoutMaskComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<DropoutMaskComponent>");
  WriteToken(os, binary, "<OutputDim>");
  WriteBasicType(os, binary, output_dim_);
  WriteToken(os, binary, "<DropoutProportion>");
  WriteBasicType(os, binary, dropout_proportion_);
  WriteToken(os, binary, "<TestMode>");
  WriteBasicType(os, binary, test_mode_);
  if (continuous_) WriteToken(os, binary, "<Continuous>");
  WriteToken(os, binary, "</DropoutMaskComponent>");
}

// SpecAugmentTimeMaskComponent.

namespace {

// Groups row numbers by sequence so that ApplyMask can treat neighbouring entries as neighbouring
// frames, whatever the order of the rows in the matrix.
class SequenceRows : public ComponentPrecomputedIndexes {
 public:
  std::vector<std::vector<int32> > sequences;  // rows of each n, by t
  int32 num_rows = 0;
};

}  // namespace

std::string SpecAugmentTimeMaskComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_
     << ", zeroed-proportion=" << zeroed_proportion_
     << ", time-mask-max-frames=" << time_mask_max_frames_;
  return os.str();
}

void SpecAugmentTimeMaskComponent::ApplyMask(
    const std::vector<std::vector<int32> > &sequences,
    CuMatrixBase<BaseFloat> *out) const {
  // Run lengths are drawn uniformly from 1 up to a maximum, and the ratio of the two maxima sets
  // the proportion: z = 0.25 with at most 10 zeroed frames allows at most 30 kept ones. Callers
  // return early for z = 0, which would divide by zero here.
  BaseFloat z = zeroed_proportion_,
            kept_max = time_mask_max_frames_ * (1 - z) / z;
  int32 max_kept = kept_max >= std::numeric_limits<int32>::max()
                       ? std::numeric_limits<int32>::max()
                       : static_cast<int32>(kept_max);
  // A maximum below one would leave RandInt an empty range. This also stops z = 1, for which no
  // kept frames remain.
  if (time_mask_max_frames_ <= 0 || max_kept <= 0)
    KALDI_ERR << "SpecAugmentTimeMaskComponent with time-mask-max-frames "
              << time_mask_max_frames_ << " and zeroed-proportion " << z
              << " cannot mask";
  // Holds one factor per matrix row, set through the row numbers in each sequence, so runs follow
  // time rather than matrix order.
  Vector<BaseFloat> mask(out->NumRows());
  for (const std::vector<int32> &rows : sequences) {
    size_t t = 0;
    while (t < rows.size()) {
      if (t > 0 || WithProb(z)) {
        int32 kept = RandInt(1, max_kept);
        // After the first run, kept and zeroed runs alternate until the sequence ends, which cuts
        // the last one short. t moves on in both loops, and each zeroed run asks for at least one
        // frame, so the outer loop ends.
        for (; t < rows.size() && kept > 0; t++, kept--) mask(rows[t]) = 1.0;
      }
      int32 zeroed = RandInt(1, time_mask_max_frames_);
      for (; t < rows.size() && zeroed > 0; t++, zeroed--) mask(rows[t]) = 0.0;
    }
  }
  out->MulRowsVec(CuVector<BaseFloat>(mask));
}

void SpecAugmentTimeMaskComponent::Propagate(
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  CheckComponentDims(*this, in, *out);
  out->CopyFromMat(in);
  if (test_mode_ || zeroed_proportion_ == 0.0 || out->NumRows() == 0) return;
  // Without indexes the rows are taken as one sequence in matrix order; PropagateIndexed is the
  // way to mask several sequences separately.
  std::vector<std::vector<int32> > one(1);
  for (int32 r = 0; r < out->NumRows(); r++) one[0].push_back(r);
  ApplyMask(one, out);
}

std::unique_ptr<ComponentPrecomputedIndexes>
SpecAugmentTimeMaskComponent::PrecomputeIndexes(
    const std::vector<Index> &input_indexes,
    const std::vector<Index> &output_indexes) const {
  // The mask is applied to a row-by-row copy, so input row i and output row i must be the same
  // frame.
  if (!(input_indexes == output_indexes))
    KALDI_ERR << "SpecAugmentTimeMaskComponent: the output indexes are not "
              << "the input indexes";
  // Sorting by n and then t separates interleaved sequences: rows (n, t) = (0, 0), (1, 0), (0, 1),
  // (1, 1) give the groups {0, 2} and {1, 3}. The row number comes last, so frames with equal n
  // and t keep their matrix order.
  std::vector<std::tuple<int32, int32, int32> > order(input_indexes.size());
  for (size_t i = 0; i < input_indexes.size(); i++)
    order[i] = std::make_tuple(input_indexes[i].n, input_indexes[i].t,
                               static_cast<int32>(i));
  std::sort(order.begin(), order.end());
  std::unique_ptr<SequenceRows> ans(new SequenceRows());
  for (size_t i = 0; i < order.size(); i++) {
    // The first entry and each change of n open a new group; with no rows there are no groups, and
    // ApplyMask then has nothing to loop over.
    if (i == 0 || std::get<0>(order[i]) != std::get<0>(order[i - 1]))
      ans->sequences.emplace_back();
    ans->sequences.back().push_back(std::get<2>(order[i]));
  }
  ans->num_rows = static_cast<int32>(input_indexes.size());
  return std::unique_ptr<ComponentPrecomputedIndexes>(ans.release());
}

void SpecAugmentTimeMaskComponent::PropagateIndexed(
    const ComponentPrecomputedIndexes &indexes,
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  const SequenceRows *s = dynamic_cast<const SequenceRows *>(&indexes);
  if (s == NULL) KALDI_ERR << Type() << " given indexes it did not make";
  CheckComponentDims(*this, in, *out);
  // The stored row numbers index the mask directly, so the matrix must have as many rows as were
  // prepared.
  if (in.NumRows() != s->num_rows)
    KALDI_ERR << Type() << " prepared for " << s->num_rows << " rows given "
              << in.NumRows();
  out->CopyFromMat(in);
  if (test_mode_ || zeroed_proportion_ == 0.0) return;
  ApplyMask(s->sequences, out);
}

void SpecAugmentTimeMaskComponent::Read(std::istream &is, bool binary) {
  SpecAugmentTimeMaskComponent r;
  ExpectOneOrTwoTokens(is, binary, "<SpecAugmentTimeMaskComponent>", "<Dim>");
  ReadBasicType(is, binary, &r.dim_);
  ExpectToken(is, binary, "<ZeroedProportion>");
  ReadBasicType(is, binary, &r.zeroed_proportion_);
  ExpectToken(is, binary, "<TimeMaskMaxFrames>");
  ReadBasicType(is, binary, &r.time_mask_max_frames_);
  if (PeekToken(is, binary) == 'T') {
    ExpectToken(is, binary, "<TestMode>");
    r.test_mode_ = true;
  }
  ExpectToken(is, binary, "</SpecAugmentTimeMaskComponent>");
  // The maximum number of frames is not checked on reading; ApplyMask checks it when a mask is
  // really needed, so test mode works with any value.
  if (r.dim_ < 0 ||
      !(r.zeroed_proportion_ >= 0.0 && r.zeroed_proportion_ <= 1.0))
    KALDI_ERR << "SpecAugmentTimeMaskComponent of dimension " << r.dim_
              << " with zeroed proportion " << r.zeroed_proportion_;
  *this = r;
}

void SpecAugmentTimeMaskComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<SpecAugmentTimeMaskComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<ZeroedProportion>");
  WriteBasicType(os, binary, zeroed_proportion_);
  WriteToken(os, binary, "<TimeMaskMaxFrames>");
  WriteBasicType(os, binary, time_mask_max_frames_);
  // Read takes the token itself as true and expects no value after it.
  if (test_mode_) WriteToken(os, binary, "<TestMode>");
  WriteToken(os, binary, "</SpecAugmentTimeMaskComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
