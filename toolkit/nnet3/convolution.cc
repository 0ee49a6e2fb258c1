/*
 * Validates, stores and applies time-height convolutions. ComputeDerived works out the set of time
 * offsets and their common divisor from the patch, and Check compares those members with a fresh
 * derivation before testing that the patch covers the output image; Read runs both before it
 * replaces the model. ConvolveForward relies on a model in that state: it takes the sorted offsets
 * one time offset at a time, copies the input into a patch matrix and adds one matrix product per
 * group to the output.
 */
#include "nnet3/convolution.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "nnet3/nnet-component-itf.h"

namespace kaldi {
namespace nnet3 {
namespace time_height_convolution {

namespace {

// C++ division truncates towards zero, so a negative a is negated and rounded up: a = -5, b = 3
// gives -((5 + 2) / 3) = -2, where -5 / 3 is -1.
int64 FloorDiv(int64 a, int64 b) {  // b > 0
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

bool FitsInt32(int64 a, int64 b) {
  return a > 0 && b > 0 && a * b <= 0x7fffffff;
}

// The output heights k (0 <= k < height_out) at which `offset` reads an
// input height inside the image: [first, last], empty when first > last.
std::pair<int64, int64> HeightsReading(const ConvolutionModel &m,
                                       int32 height_offset) {
  int64 sub = m.height_subsample_out;
  // Solves 0 <= k * sub + offset < height_in for k. With height_in = 40, height_out = 20, sub = 2
  // and offset = -1 the bounds are 1 and 20, and the clamp gives [1, 19]: height 0 would read
  // input height -1, which is padding.
  int64 first = -FloorDiv(height_offset, sub),  // ceil(-offset / sub)
      last = FloorDiv(static_cast<int64>(m.height_in) - 1 - height_offset, sub);
  return {std::max<int64>(first, 0),
          std::min<int64>(last, static_cast<int64>(m.height_out) - 1)};
}

}  // namespace

void ConvolutionModel::ComputeDerived() {
  all_time_offsets.clear();
  for (const Offset &o : offsets) all_time_offsets.insert(o.time_offset);
  // Differences from the smallest offset are enough, since all others are differences of these:
  // {-3, 0, 3} gives 3 and 6, hence 3. The smallest is skipped because Gcd is undefined for two
  // zeros.
  int64 gcd = 0;
  if (!all_time_offsets.empty()) {
    int64 first = *all_time_offsets.begin();
    for (int32 t : all_time_offsets)
      if (t != first) gcd = Gcd<int64>(gcd, static_cast<int64>(t) - first);
  }
  // A divisor too large for int32 becomes 0 instead of being truncated; Check() refuses such a
  // model, as its time offsets span at least that much.
  time_offsets_modulus = gcd <= 0x7fffffff ? static_cast<int32>(gcd) : 0;
}

bool ConvolutionModel::Check() const {
  if (num_filters_in <= 0 || num_filters_out <= 0 || height_in <= 0 ||
      height_out <= 0 || height_subsample_out <= 0 || offsets.empty() ||
      required_time_offsets.empty() || !FitsInt32(num_filters_in, height_in) ||
      !FitsInt32(num_filters_out, height_out) ||
      !FitsInt32(num_filters_in, offsets.size()))
    return false;
  // Strict order rules out duplicates and puts the offsets of one time offset side by side, which
  // the grouping in ConvolveForward needs.
  for (size_t i = 1; i < offsets.size(); i++)
    if (!(offsets[i - 1] < offsets[i])) return false;
  // Deriving on a copy catches offsets changed without a later ComputeDerived(). Equality also
  // shows all_time_offsets is not empty, as the dereferences below need.
  ConvolutionModel derived(*this);
  derived.ComputeDerived();
  if (derived.all_time_offsets != all_time_offsets ||
      derived.time_offsets_modulus != time_offsets_modulus)
    return false;
  // The time offsets must span less than 2^31, so that differences fit.
  if (static_cast<int64>(*all_time_offsets.rbegin()) -
          *all_time_offsets.begin() >
      0x7fffffff)
    return false;
  for (int32 t : required_time_offsets)
    if (all_time_offsets.count(t) == 0) return false;
  std::vector<std::pair<int64, int64> > covered;
  for (const Offset &o : offsets) {
    std::pair<int64, int64> k = HeightsReading(*this, o.height_offset);
    if (k.first > k.second) return false;  // an offset never used
    if (required_time_offsets.count(o.time_offset) != 0) covered.push_back(k);
  }
  // Every output height reads some input at a required time offset.
  std::sort(covered.begin(), covered.end());
  // Sweeps the intervals by start, with next the lowest height not yet covered. For height_out =
  // 20, [0, 19] and [1, 19] take next to 20 and pass; [1, 19] alone fails because 1 > 0.
  int64 next = 0;
  for (const auto &k : covered) {
    if (k.first > next) return false;
    next = std::max(next, k.second + 1);
  }
  return next >= height_out;
}

std::string ConvolutionModel::Info() const {
  std::ostringstream os;
  os << "num-filters-in=" << num_filters_in
     << ", num-filters-out=" << num_filters_out << ", height-in=" << height_in
     << ", height-out=" << height_out
     << ", height-subsample-out=" << height_subsample_out
     << ", {time,height}-offsets=[";
  for (size_t i = 0; i < offsets.size(); i++)
    os << (i == 0 ? "" : " ") << offsets[i].time_offset << ','
       << offsets[i].height_offset;
  os << "], required-time-offsets=[";
  bool first = true;
  for (int32 t : required_time_offsets) {
    os << (first ? "" : ",") << t;
    first = false;
  }
  // In 64 bits: Info() also describes models refused for sizes whose
  // products do not fit in 32.
  os << "], input-dim=" << static_cast<int64>(num_filters_in) * height_in
     << ", output-dim=" << static_cast<int64>(num_filters_out) * height_out;
  return os.str();
}

void ConvolutionModel::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<ConvolutionModel>");
  const std::pair<const char *, int32> sizes[] = {
      {"<NumFiltersIn>", num_filters_in},
      {"<NumFiltersOut>", num_filters_out},
      {"<HeightIn>", height_in},
      {"<HeightOut>", height_out},
      {"<HeightSubsampleOut>", height_subsample_out}};
  for (const auto &s : sizes) {
    WriteToken(os, binary, s.first);
    WriteBasicType(os, binary, s.second);
  }
  WriteToken(os, binary, "<Offsets>");
  std::vector<std::pair<int32, int32> > pairs;
  pairs.reserve(offsets.size());
  for (const Offset &o : offsets)
    pairs.push_back({o.time_offset, o.height_offset});
  WriteIntegerPairVector(os, binary, pairs);
  WriteToken(os, binary, "<RequiredTimeOffsets>");
  std::vector<int32> required(required_time_offsets.begin(),
                              required_time_offsets.end());
  WriteIntegerVector(os, binary, required);
  WriteToken(os, binary, "</ConvolutionModel>");
}

void ConvolutionModel::Read(std::istream &is, bool binary) {
  ConvolutionModel r;
  ExpectOneOrTwoTokens(is, binary, "<ConvolutionModel>", "<NumFiltersIn>");
  ReadBasicType(is, binary, &r.num_filters_in);
  // Paired by position with names, in the order Write emits them. The pointers lead into r, so a
  // failure halfway leaves *this alone.
  int32 *sizes[] = {&r.num_filters_out, &r.height_in, &r.height_out,
                    &r.height_subsample_out};
  const char *names[] = {"<NumFiltersOut>", "<HeightIn>", "<HeightOut>",
                         "<HeightSubsampleOut>"};
  for (int32 i = 0; i < 4; i++) {
    ExpectToken(is, binary, names[i]);
    ReadBasicType(is, binary, sizes[i]);
  }
  ExpectToken(is, binary, "<Offsets>");
  std::vector<std::pair<int32, int32> > pairs;
  ReadIntegerPairVector(is, binary, &pairs);
  for (const auto &p : pairs) r.offsets.push_back({p.first, p.second});
  ExpectToken(is, binary, "<RequiredTimeOffsets>");
  std::vector<int32> required;
  ReadIntegerVector(is, binary, &required);
  r.required_time_offsets.insert(required.begin(), required.end());
  ExpectToken(is, binary, "</ConvolutionModel>");
  // Must precede Check(), which tests the derived members. The offsets keep their stream order, so
  // an unsorted list is refused, not sorted.
  r.ComputeDerived();
  if (!r.Check()) KALDI_ERR << "Invalid convolution model: " << r.Info();
  *this = r;
}

void ConvolveForward(const ConvolutionModel &model,
                     const MatrixBase<BaseFloat> &in,
                     const MatrixBase<BaseFloat> &params,
                     MatrixBase<BaseFloat> *out) {
  const int32 fi = model.num_filters_in, fo = model.num_filters_out,
              height_out = model.height_out, rows = out->NumRows();
  // Needs ComputeDerived() to have run on a model with offsets. required_time_offsets is not
  // consulted: the assertion demands input rows for the whole span of time offsets.
  int32 t_first = *model.all_time_offsets.begin(),
        t_last = *model.all_time_offsets.rbegin();
  KALDI_ASSERT(in.NumCols() == model.InputDim() &&
               out->NumCols() == model.OutputDim() &&
               params.NumRows() == model.ParamRows() &&
               params.NumCols() == model.ParamCols() &&
               static_cast<int64>(in.NumRows()) ==
                   static_cast<int64>(rows) + t_last - t_first);
  if (rows == 0) return;
  const std::vector<ConvolutionModel::Offset> &offsets = model.offsets;
  // The offsets of one time offset form one product: [begin, end) each.
  std::vector<std::pair<size_t, size_t> > groups;
  int64 max_cols = fo;
  for (size_t begin = 0, end; begin < offsets.size(); begin = end) {
    for (end = begin; end < offsets.size() &&
                      offsets[end].time_offset == offsets[begin].time_offset;
         end++) {
    }
    groups.push_back({begin, end});
    max_cols = std::max<int64>(max_cols, static_cast<int64>(end - begin) * fi);
  }
  // Frames in chunks, so that the temporary matrices stay near 2^22
  // elements.
  int64 row_elems = static_cast<int64>(height_out) * max_cols;
  // row_elems is the size per frame of the larger temporary. With height_out = 40, 64 filters each
  // way and 3 offsets per group it is 40 * 192 = 7680, so a chunk holds 4194304 / 7680 = 546
  // frames. The limit keeps the int32 sizes below in range even for a chunk of one frame.
  if (row_elems > 0x7fffffff)
    KALDI_ERR << "Convolution too large for one frame: " << model.Info();
  int32 chunk = static_cast<int32>(
      std::max<int64>(1, std::min<int64>(rows, (1 << 22) / row_elems)));
  Vector<BaseFloat> result_data, patch_data;
  for (int32 r0 = 0; r0 < rows; r0 += chunk) {
    int32 n = std::min(chunk, rows - r0);
    // One row per (frame, output height), filters fastest: out reshaped,
    // in place when its rows are contiguous.
    bool in_place = out->Stride() == out->NumCols();
    // Resize zeroes the buffer, so each chunk is summed from nothing and added to out once; in
    // place, the products accumulate on out itself.
    if (!in_place) result_data.Resize(n * height_out * fo);
    SubMatrix<BaseFloat> result(
        in_place ? out->RowData(r0) : result_data.Data(), n * height_out, fo,
        fo);
    for (const auto &g : groups) {
      // Input row 0 is the frame at t_first: time offsets {-3, 0, 3} have shifts 0, 3 and 6, so
      // output row 10 reads input rows 10, 13 and 16.
      int32 group = static_cast<int32>(g.second - g.first), cols = group * fi,
            shift = offsets[g.first].time_offset - t_first;
      // May stay undefined because the loops below write every element, with input values or
      // padding zeros.
      patch_data.Resize(n * height_out * cols, kUndefined);
      SubMatrix<BaseFloat> patch(patch_data.Data(), n * height_out, cols, cols);
      for (int32 r = 0; r < n; r++) {
        const BaseFloat *src = in.RowData(r0 + r + shift);
        for (int32 h = 0; h < height_out; h++) {
          BaseFloat *dest = patch.RowData(r * height_out + h);
          for (int32 k = 0; k < group; k++, dest += fi) {
            int64 h_in = static_cast<int64>(h) * model.height_subsample_out +
                         offsets[g.first + k].height_offset;
            if (h_in < 0 || h_in >= model.height_in)
              std::fill(dest, dest + fi, 0.0);
            else
              std::copy(src + h_in * fi, src + (h_in + 1) * fi, dest);
          }
        }
      }
      // The weights of a group are contiguous columns: with 64 input filters, offsets 2 to 4 use
      // columns 128 to 319.
      SubMatrix<BaseFloat> block(params, 0, fo,
                                 static_cast<int32>(g.first) * fi, cols);
      result.AddMatMat(1.0, patch, kNoTrans, block, kTrans, 1.0);
    }
    for (int32 r = 0; r < n && !in_place; r++) {
      SubVector<BaseFloat> row(out->RowData(r0 + r), height_out * fo);
      row.AddVec(1.0, SubVector<BaseFloat>(result_data, r * height_out * fo,
                                           height_out * fo));
    }
  }
}

}  // namespace time_height_convolution
}  // namespace nnet3
}  // namespace kaldi
