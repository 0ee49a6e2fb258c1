/*
 * Runs the forward pass of convolution, max-pooling, LSTM and GRU layers on matrices with one
 * example per row, and loads, saves and describes those layers. Each Propagate checks the shapes
 * with CheckRowsAndDims and then fills an output matrix that the caller has already sized. Each
 * component's Read fills a local object, validates it and only then assigns it to *this, so a read
 * that throws leaves the component as it was, and the column arithmetic in Propagate can rely on
 * the validated dimensions. The GRU components share GruTanhStatistics for their saved statistics
 * and GruOutputs for the last step of their forward pass. Value and derivative statistics are sums
 * in memory but averages on disk, so Read and Write scale in opposite directions. Fields have no
 * free order in the stream, so a change to a Write needs the same change in its Read.
 */
#include "nnet3/nnet-combined-component.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <vector>

#include "cudamatrix/cu-math.h"

namespace kaldi {
namespace nnet3 {

namespace {

// Throws through KALDI_ERR unless both matrices fit the component and have equal row counts. The
// test for an input dimension of zero or less also stops a component that has not been set up yet,
// which empty matrices would otherwise match.
void CheckRowsAndDims(const Component &c, const CuMatrixBase<BaseFloat> &in,
                      const CuMatrixBase<BaseFloat> &out) {
  if (c.InputDim() <= 0 || in.NumCols() != c.InputDim() ||
      out.NumCols() != c.OutputDim() || in.NumRows() != out.NumRows())
    KALDI_ERR << c.Type() << " of dimensions " << c.InputDim() << " -> "
              << c.OutputDim() << " given input " << in.NumRows() << " x "
              << in.NumCols() << " and output " << out.NumRows() << " x "
              << out.NumCols();
}

// a * b * c when all three are positive and the product fits in 32 bits,
// else -1.
int32 CheckedProduct(int32 a, int32 b, int32 c) {
  if (a <= 0 || b <= 0 || c <= 0) return -1;
  int64 p = static_cast<int64>(a) * b * c;
  return p > 0x7fffffff ? -1 : static_cast<int32>(p);
}

// Reads the token `name` and the int32 after it.
int32 ReadDim(std::istream &is, bool binary, const char *name) {
  // No range check is made on the value; each caller tests its dimensions together once the whole
  // object has been read.
  ExpectToken(is, binary, name);
  int32 v;
  ReadBasicType(is, binary, &v);
  return v;
}

// h = tanh(h); c = (1 - z) * h + z * c_prev, elementwise, all rows x dim.
void GruOutputs(const MatrixBase<BaseFloat> &z,
                const MatrixBase<BaseFloat> &c_prev, MatrixBase<BaseFloat> *h,
                MatrixBase<BaseFloat> *c) {
  // The loop bounds come from h alone, so the callers must pass z, c_prev and c with at least that
  // many rows and columns.
  int32 rows = h->NumRows(), dim = h->NumCols();
  for (int32 r = 0; r < rows; r++) {
    const BaseFloat *zr = z.RowData(r), *pr = c_prev.RowData(r);
    BaseFloat *hr = h->RowData(r), *cr = c->RowData(r);
    for (int32 i = 0; i < dim; i++) {
      // On entry h holds the activation before the tanh. The value is kept in hv because both
      // outputs need it. With hv = 0.8, z = 0.25 and c_prev = 0.4, c becomes 0.8 - 0.2 + 0.1 =
      // 0.7; z = 1 would keep c_prev and z = 0 would take hv.
      BaseFloat hv = std::tanh(hr[i]);
      hr[i] = hv;
      cr[i] = hv - zr[i] * hv + zr[i] * pr[i];
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ConvolutionComponent

ConvolutionComponent::ConvolutionComponent()
    : input_x_dim_(0),
      input_y_dim_(0),
      input_z_dim_(0),
      filt_x_dim_(0),
      filt_y_dim_(0),
      filt_x_step_(0),
      filt_y_step_(0),
      input_vectorization_(kZyx) {}

// Counts the filter positions that fit along x. An input of 40 with a filter of 8 and a step of 4
// gives 1 + 32 / 4 = 9; an input of 41 also gives 9, since the division drops the remainder and
// the last column is then not covered. A step of zero, as in a default-constructed object, gives 0
// instead of a division by zero.
int32 ConvolutionComponent::NumXSteps() const {
  return filt_x_step_ > 0 ? 1 + (input_x_dim_ - filt_x_dim_) / filt_x_step_ : 0;
}

int32 ConvolutionComponent::NumYSteps() const {
  return filt_y_step_ > 0 ? 1 + (input_y_dim_ - filt_y_dim_) / filt_y_step_ : 0;
}

int32 ConvolutionComponent::InputDim() const {
  return input_x_dim_ * input_y_dim_ * input_z_dim_;
}

// One value per filter at each position: 9 x-positions, 5 y-positions and 64 filters give 2880.
// The filter count is the number of rows of filter_params_, so this is 0 until parameters are
// loaded.
int32 ConvolutionComponent::OutputDim() const {
  return NumXSteps() * NumYSteps() * filter_params_.NumRows();
}

std::string ConvolutionComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", input-x-dim=" << input_x_dim_
     << ", input-y-dim=" << input_y_dim_ << ", input-z-dim=" << input_z_dim_
     << ", filt-x-dim=" << filt_x_dim_ << ", filt-y-dim=" << filt_y_dim_
     << ", filt-x-step=" << filt_x_step_ << ", filt-y-step=" << filt_y_step_
     << ", input-vectorization=" << static_cast<int32>(input_vectorization_)
     << ", num-filters=" << filter_params_.NumRows();
  PrintParameterStats(os, "filter-params", filter_params_, false, false, false);
  PrintParameterStats(os, "bias-params", bias_params_, true);
  return os.str();
}

void ConvolutionComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                     CuMatrixBase<BaseFloat> *out) const {
  CheckRowsAndDims(*this, in, *out);
  // The filter count is taken from the bias here and from the filter rows in OutputDim; Read
  // insists that the two agree. It also insists that filter_dim is filt_x_dim_ * filt_y_dim_ *
  // input_z_dim_, which is exactly how many entries of cols the inner loops fill.
  int32 nx = NumXSteps(), ny = NumYSteps(), num_filters = bias_params_.Dim(),
        filter_dim = filter_params_.NumCols(), rows = in.NumRows();
  // Each patch's columns of the input, (x, y, z) with z fastest.
  std::vector<MatrixIndexT> cols(static_cast<size_t>(filter_dim));
  // Left uninitialized because CopyCols overwrites the whole matrix for each position. One buffer
  // serves all positions.
  Matrix<BaseFloat> patch(rows, filter_dim, kUndefined);
  for (int32 xs = 0; xs < nx; xs++) {
    for (int32 ys = 0; ys < ny; ys++) {
      size_t k = 0;
      for (int32 x = 0; x < filt_x_dim_; x++) {
        int32 xi = xs * filt_x_step_ + x;
        for (int32 y = 0; y < filt_y_dim_; y++) {
          int32 yi = ys * filt_y_step_ + y;
          // The filter spans the full z range, so there is no step along z. The order within the
          // patch is the same for both layouts; only the source column differs. With input_y_dim_
          // = 40 and input_z_dim_ = 3, the point xi = 2, yi = 5, z = 1 is column (2 * 40 + 5) * 3
          // + 1 = 256 for kZyx and (2 * 3 + 1) * 40 + 5 = 285 for the other layout.
          for (int32 z = 0; z < input_z_dim_; z++)
            cols[k++] = input_vectorization_ == kZyx
                            ? (xi * input_y_dim_ + yi) * input_z_dim_ + z
                            : (xi * input_z_dim_ + z) * input_y_dim_ + yi;
        }
      }
      patch.CopyCols(in.Mat(), cols.data());
      // A view into the output, not a copy. Filters run fastest, then y-positions, then
      // x-positions: with ny = 5 and 64 filters, position xs = 2, ys = 1 starts at column 11 * 64
      // = 704.
      SubMatrix<BaseFloat> dest(out->Mat(), 0, rows,
                                (xs * ny + ys) * num_filters, num_filters);
      // Setting each row to the bias discards whatever the output held, so it has to come before
      // the product, which is added on top with a factor of 1.0. Each element then is the bias
      // plus the dot product of one patch with one filter row.
      dest.CopyRowsFromVec(bias_params_.Vec());
      dest.AddMatMat(1.0, patch, kNoTrans, filter_params_.Mat(), kTrans, 1.0);
    }
  }
}

void ConvolutionComponent::Read(std::istream &is, bool binary) {
  ConvolutionComponent r;
  // The common fields come first in the stream. A non-empty result means that reading stopped at a
  // token that does not belong to them, which is reported as a missing <LearningRate>.
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  r.input_x_dim_ = ReadDim(is, binary, "<InputXDim>");
  r.input_y_dim_ = ReadDim(is, binary, "<InputYDim>");
  r.input_z_dim_ = ReadDim(is, binary, "<InputZDim>");
  r.filt_x_dim_ = ReadDim(is, binary, "<FiltXDim>");
  r.filt_y_dim_ = ReadDim(is, binary, "<FiltYDim>");
  r.filt_x_step_ = ReadDim(is, binary, "<FiltXStep>");
  r.filt_y_step_ = ReadDim(is, binary, "<FiltYStep>");
  int32 vectorization = ReadDim(is, binary, "<InputVectorization>");
  // The number is compared with the known layouts before the cast, so that input_vectorization_
  // cannot hold another value. Propagate treats everything other than kZyx as the y-fastest layout
  // and would not notice.
  if (vectorization != kYzx && vectorization != kZyx)
    KALDI_ERR << "Invalid input vectorization " << vectorization << " in "
              << Type();
  r.input_vectorization_ = static_cast<TensorVectorizationType>(vectorization);
  ExpectToken(is, binary, "<FilterParams>");
  r.filter_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  r.bias_params_.Read(is, binary);
  std::string token;
  // <IsGradient> is optional, so the token is read first and then examined. If it is absent,
  // is_gradient_ keeps its earlier value and the same token must be the closing one.
  ReadToken(is, binary, &token);
  if (token == "<IsGradient>") {
    ReadBasicType(is, binary, &r.is_gradient_);
    ReadToken(is, binary, &token);
  }
  if (token != "</ConvolutionComponent>")
    KALDI_ERR << "Expected token </ConvolutionComponent>, got " << token;
  int32 in_dim = CheckedProduct(r.input_x_dim_, r.input_y_dim_, r.input_z_dim_),
        filter_dim =
            CheckedProduct(r.filt_x_dim_, r.filt_y_dim_, r.input_z_dim_);
  // Positive steps and a filter no larger than the input guarantee at least one position along x
  // and y. The parameter shapes must match the filter size and the bias, as Propagate uses them
  // without further checks.
  bool ok = in_dim > 0 && filter_dim > 0 && r.filt_x_step_ > 0 &&
            r.filt_y_step_ > 0 && r.filt_x_dim_ <= r.input_x_dim_ &&
            r.filt_y_dim_ <= r.input_y_dim_ && r.bias_params_.Dim() > 0 &&
            r.filter_params_.NumRows() == r.bias_params_.Dim() &&
            r.filter_params_.NumCols() == filter_dim;
  // Tested only when the earlier conditions hold, because the step counts mean nothing for a
  // filter larger than the input.
  if (ok)
    ok = CheckedProduct(r.NumXSteps(), r.NumYSteps(), r.bias_params_.Dim()) > 0;
  if (!ok)
    KALDI_ERR << "Invalid " << Type() << ": input " << r.input_x_dim_ << " x "
              << r.input_y_dim_ << " x " << r.input_z_dim_ << ", filter "
              << r.filt_x_dim_ << " x " << r.filt_y_dim_ << " stepped by "
              << r.filt_x_step_ << ", " << r.filt_y_step_ << ", parameters "
              << r.filter_params_.NumRows() << " x "
              << r.filter_params_.NumCols() << ", bias of dimension "
              << r.bias_params_.Dim();
  *this = r;
}

void ConvolutionComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  // The pairs are in the order in which Read expects them. The layout is stored as the number of
  // its enumerator, so renumbering TensorVectorizationType would change the meaning of existing
  // files.
  const std::pair<const char *, int32> dims[] = {
      {"<InputXDim>", input_x_dim_},
      {"<InputYDim>", input_y_dim_},
      {"<InputZDim>", input_z_dim_},
      {"<FiltXDim>", filt_x_dim_},
      {"<FiltYDim>", filt_y_dim_},
      {"<FiltXStep>", filt_x_step_},
      {"<FiltYStep>", filt_y_step_},
      {"<InputVectorization>", static_cast<int32>(input_vectorization_)}};
  for (const auto &d : dims) {
    WriteToken(os, binary, d.first);
    WriteBasicType(os, binary, d.second);
  }
  WriteToken(os, binary, "<FilterParams>");
  filter_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "<IsGradient>");
  WriteBasicType(os, binary, is_gradient_);
  WriteToken(os, binary, "</ConvolutionComponent>");
}

// ---------------------------------------------------------------------------
// MaxpoolingComponent

int32 MaxpoolingComponent::OutputDim() const {
  // Returns 0 for an unset step, which avoids dividing by zero. An input of 6 x 4 x 3 with pools
  // of 2 x 2 x 3 stepped by 2, 2, 3 gives 3 * 2 * 1 = 6 outputs.
  if (pool_x_step_ <= 0 || pool_y_step_ <= 0 || pool_z_step_ <= 0) return 0;
  return (1 + (input_x_dim_ - pool_x_size_) / pool_x_step_) *
         (1 + (input_y_dim_ - pool_y_size_) / pool_y_step_) *
         (1 + (input_z_dim_ - pool_z_size_) / pool_z_step_);
}

std::string MaxpoolingComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-x-dim=" << input_x_dim_
     << ", input-y-dim=" << input_y_dim_ << ", input-z-dim=" << input_z_dim_
     << ", pool-x-size=" << pool_x_size_ << ", pool-y-size=" << pool_y_size_
     << ", pool-z-size=" << pool_z_size_ << ", pool-x-step=" << pool_x_step_
     << ", pool-y-step=" << pool_y_step_ << ", pool-z-step=" << pool_z_step_;
  return os.str();
}

void MaxpoolingComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                    CuMatrixBase<BaseFloat> *out) const {
  CheckRowsAndDims(*this, in, *out);
  // These must stay the same counts as in OutputDim, since dest is indexed up to num_pools and the
  // output was checked against OutputDim.
  int32 npx = 1 + (input_x_dim_ - pool_x_size_) / pool_x_step_,
        npy = 1 + (input_y_dim_ - pool_y_size_) / pool_y_step_,
        npz = 1 + (input_z_dim_ - pool_z_size_) / pool_z_step_,
        num_pools = npx * npy * npz;
  // The input column of each pool's first element, and the offsets of the
  // elements of a pool from it.
  std::vector<int32> starts, within;
  // The input is laid out with z fastest, then y, then x, and the pools are numbered the same way.
  // Working out the columns once avoids repeating this for each row. For the 6 x 4 x 3 input with
  // pools of 2 x 2 x 3, pool (1, 1, 0) starts at (2 * 4 + 2) * 3 = 30, and its last element (1, 1,
  // 2) has offset (1 * 4 + 1) * 3 + 2 = 17, so it is column 47.
  starts.reserve(num_pools);
  for (int32 px = 0; px < npx; px++)
    for (int32 py = 0; py < npy; py++)
      for (int32 pz = 0; pz < npz; pz++)
        starts.push_back(
            ((px * pool_x_step_) * input_y_dim_ + py * pool_y_step_) *
                input_z_dim_ +
            pz * pool_z_step_);
  for (int32 x = 0; x < pool_x_size_; x++)
    for (int32 y = 0; y < pool_y_size_; y++)
      for (int32 z = 0; z < pool_z_size_; z++)
        within.push_back((x * input_y_dim_ + y) * input_z_dim_ + z);
  for (int32 r = 0; r < in.NumRows(); r++) {
    const BaseFloat *src = in.RowData(r);
    BaseFloat *dest = out->RowData(r);
    for (int32 p = 0; p < num_pools; p++) {
      const BaseFloat *s = src + starts[p];
      // The starting value is also a floor: a pool whose elements all lie below -1e20 gives -1e20.
      BaseFloat m = -1e20;
      for (int32 w : within) m = std::max(m, s[w]);
      dest[p] = m;
    }
  }
}

void MaxpoolingComponent::Read(std::istream &is, bool binary) {
  MaxpoolingComponent r;
  // Accepts the stream with or without the opening tag, since a caller may already have consumed
  // it to find out the component's type.
  ExpectOneOrTwoTokens(is, binary, "<MaxpoolingComponent>", "<InputXDim>");
  ReadBasicType(is, binary, &r.input_x_dim_);
  r.input_y_dim_ = ReadDim(is, binary, "<InputYDim>");
  r.input_z_dim_ = ReadDim(is, binary, "<InputZDim>");
  r.pool_x_size_ = ReadDim(is, binary, "<PoolXSize>");
  r.pool_y_size_ = ReadDim(is, binary, "<PoolYSize>");
  r.pool_z_size_ = ReadDim(is, binary, "<PoolZSize>");
  r.pool_x_step_ = ReadDim(is, binary, "<PoolXStep>");
  r.pool_y_step_ = ReadDim(is, binary, "<PoolYStep>");
  r.pool_z_step_ = ReadDim(is, binary, "<PoolZStep>");
  ExpectToken(is, binary, "</MaxpoolingComponent>");
  const int32 dims[3][3] = {{r.input_x_dim_, r.pool_x_size_, r.pool_x_step_},
                            {r.input_y_dim_, r.pool_y_size_, r.pool_y_step_},
                            {r.input_z_dim_, r.pool_z_size_, r.pool_z_step_}};
  bool ok = CheckedProduct(r.input_x_dim_, r.input_y_dim_, r.input_z_dim_) > 0;
  // Stricter than the convolution: a step may not exceed the pool size, so no input falls between
  // pools, and the last pool must end exactly at the edge. An input of 6 with size 2 and step 2
  // passes, while size 3 and step 2 fails because 3 % 2 is 1. The test for a positive step comes
  // before the remainder so that it is never taken by zero.
  for (const auto &d : dims)
    ok = ok && d[1] > 0 && d[2] > 0 && d[0] >= d[1] && d[1] >= d[2] &&
         (d[0] - d[1]) % d[2] == 0;
  if (!ok)
    KALDI_ERR << "Invalid " << Type() << ": input " << r.input_x_dim_ << " x "
              << r.input_y_dim_ << " x " << r.input_z_dim_ << ", pools "
              << r.pool_x_size_ << " x " << r.pool_y_size_ << " x "
              << r.pool_z_size_ << " stepped by " << r.pool_x_step_ << ", "
              << r.pool_y_step_ << ", " << r.pool_z_step_;
  *this = r;
}

void MaxpoolingComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<MaxpoolingComponent>");
  const std::pair<const char *, int32> dims[] = {
      {"<InputXDim>", input_x_dim_}, {"<InputYDim>", input_y_dim_},
      {"<InputZDim>", input_z_dim_}, {"<PoolXSize>", pool_x_size_},
      {"<PoolYSize>", pool_y_size_}, {"<PoolZSize>", pool_z_size_},
      {"<PoolXStep>", pool_x_step_}, {"<PoolYStep>", pool_y_step_},
      {"<PoolZStep>", pool_z_step_}};
  for (const auto &d : dims) {
    WriteToken(os, binary, d.first);
    WriteBasicType(os, binary, d.second);
  }
  WriteToken(os, binary, "</MaxpoolingComponent>");
}

// ---------------------------------------------------------------------------
// LstmNonlinearityComponent

std::string LstmNonlinearityComponent::Info() const {
  std::ostringstream os;
  int32 cell_dim = CellDim();
  os << UpdatableComponent::Info() << ", cell-dim=" << cell_dim
     << ", use-dropout=" << (use_dropout_ ? "true" : "false");
  // The rows are printed only when all three exist, so that Info also works on an object without
  // parameters.
  if (params_.NumRows() == 3) {
    PrintParameterStats(os, "w_ic", params_.Row(0), false);
    PrintParameterStats(os, "w_fc", params_.Row(1), false);
    PrintParameterStats(os, "w_oc", params_.Row(2), false);
  }
  if (count_ > 0)
    os << ", count=" << std::setprecision(3) << count_ << std::setprecision(6);
  // Without a full configuration there are no thresholds or scales to print, and the
  // per-nonlinearity part is left out.
  if (self_repair_config_.Dim() != 10) return os.str();
  static const char *const kNames[] = {"i_t_sigmoid", "f_t_sigmoid", "c_t_tanh",
                                       "o_t_sigmoid", "m_t_tanh"};
  // The configuration holds five thresholds followed by five scales, so entry i + 5 belongs to the
  // same nonlinearity as entry i. Row i of the value and derivative sums belongs to it too.
  for (int32 i = 0; i < 5; i++) {
    os << ", " << kNames[i] << "={"
       << " self-repair-lower-threshold=" << self_repair_config_(i)
       << ", self-repair-scale=" << self_repair_config_(i + 5);
    if (count_ != 0) {
      // The total runs over all cells as well as over the count, hence the division by both: a
      // total of 300 with a count of 100 and 30 cells is a proportion of 0.1. The value and
      // derivative sums are kept per cell and are divided by the count alone.
      BaseFloat proportion = self_repair_total_(i) / (count_ * cell_dim);
      os << ", self-repaired-proportion=" << proportion;
      Vector<BaseFloat> value_avg(cell_dim), deriv_avg(cell_dim);
      value_avg.CopyFromVec(value_sum_.Mat().Row(i));
      deriv_avg.CopyFromVec(deriv_sum_.Mat().Row(i));
      value_avg.Scale(1.0 / count_);
      deriv_avg.Scale(1.0 / count_);
      os << ", value-avg=" << SummarizeVector(value_avg)
         << ", deriv-avg=" << SummarizeVector(deriv_avg);
    }
    os << " }";
  }
  return os.str();
}

void LstmNonlinearityComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                          CuMatrixBase<BaseFloat> *out) const {
  CheckRowsAndDims(*this, in, *out);
  // The nonlinearity itself is computed in the cu library from the input and the three rows of
  // params_. The statistics are not touched here.
  cu::ComputeLstmNonlinearity(in, params_, out);
}

void LstmNonlinearityComponent::Read(std::istream &is, bool binary) {
  LstmNonlinearityComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ExpectToken(is, binary, "<Params>");
  r.params_.Read(is, binary);
  ExpectToken(is, binary, "<ValueAvg>");
  r.value_sum_.Read(is, binary);
  ExpectToken(is, binary, "<DerivAvg>");
  r.deriv_sum_.Read(is, binary);
  ExpectToken(is, binary, "<SelfRepairConfig>");
  r.self_repair_config_.Read(is, binary);
  ExpectToken(is, binary, "<SelfRepairProb>");
  r.self_repair_total_.Read(is, binary);
  std::string token;
  ReadToken(is, binary, &token);
  // Write emits <UseDropout> only when the flag is set, so its absence is normal and leaves the
  // constructor's value in place.
  if (token == "<UseDropout>") {
    ReadBasicType(is, binary, &r.use_dropout_);
    ReadToken(is, binary, &token);
  }
  if (token != "<Count>") KALDI_ERR << "Expected token <Count>, got " << token;
  ReadBasicType(is, binary, &r.count_);
  ExpectToken(is, binary, "</LstmNonlinearityComponent>");
  int32 cell_dim = r.params_.NumCols();
  // The limit on cell_dim keeps 5 * cell_dim + 3 within an int32. The remaining tests fix the
  // shapes that Info and Write use when they take rows and entries by number.
  if (r.params_.NumRows() != 3 || cell_dim <= 0 ||
      cell_dim > (0x7fffffff - 3) / 5 || r.value_sum_.NumRows() != 5 ||
      r.value_sum_.NumCols() != cell_dim || r.deriv_sum_.NumRows() != 5 ||
      r.deriv_sum_.NumCols() != cell_dim || r.self_repair_config_.Dim() != 10 ||
      r.self_repair_total_.Dim() != 5)
    KALDI_ERR << "Invalid " << Type() << ": parameters " << r.params_.NumRows()
              << " x " << cell_dim << ", statistics " << r.value_sum_.NumRows()
              << " x " << r.value_sum_.NumCols() << " and "
              << r.deriv_sum_.NumRows() << " x " << r.deriv_sum_.NumCols()
              << ", self-repair config of " << r.self_repair_config_.Dim()
              << " and totals of " << r.self_repair_total_.Dim();
  // Stored as averages, kept as sums.
  r.value_sum_.Scale(r.count_);
  r.deriv_sum_.Scale(r.count_);
  // Needs the extra factor cell_dim because Write divides this total by the count and the cell
  // dimension, unlike the sums above.
  r.self_repair_total_.Scale(r.count_ * cell_dim);
  *this = r;
}

void LstmNonlinearityComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Params>");
  params_.Write(os, binary);
  // Both sums go through the same steps, and the address of the current one selects its token.
  for (const CuMatrix<double> *sum : {&value_sum_, &deriv_sum_}) {
    WriteToken(os, binary, sum == &value_sum_ ? "<ValueAvg>" : "<DerivAvg>");
    // The averages are made in a copy, so that saving leaves the running sums unchanged.
    Matrix<BaseFloat> avg(sum->NumRows(), sum->NumCols());
    avg.CopyFromMat(sum->Mat());
    // With a count of zero the sums are written undivided, and Read then multiplies them by zero,
    // so they come back as zeros.
    if (count_ != 0.0) avg.Scale(1.0 / count_);
    avg.Write(os, binary);
  }
  WriteToken(os, binary, "<SelfRepairConfig>");
  self_repair_config_.Write(os, binary);
  WriteToken(os, binary, "<SelfRepairProb>");
  Vector<BaseFloat> prob(self_repair_total_.Dim());
  prob.CopyFromVec(self_repair_total_.Vec());
  if (count_ != 0.0) prob.Scale(1.0 / (count_ * CellDim()));
  prob.Write(os, binary);
  if (use_dropout_) {
    WriteToken(os, binary, "<UseDropout>");
    WriteBasicType(os, binary, use_dropout_);
  }
  WriteToken(os, binary, "<Count>");
  WriteBasicType(os, binary, count_);
  WriteToken(os, binary, "</LstmNonlinearityComponent>");
}

// ---------------------------------------------------------------------------
// GruTanhStatistics

void GruTanhStatistics::Read(std::istream &is, bool binary) {
  // Reads straight into this object and checks no sizes. The components therefore call it on the
  // member of a temporary and apply Fits before they keep the result. There are no enclosing tags,
  // as the fields sit in the middle of the component's own stream.
  ExpectToken(is, binary, "<ValueAvg>");
  value_sum.Read(is, binary);
  ExpectToken(is, binary, "<DerivAvg>");
  deriv_sum.Read(is, binary);
  ExpectToken(is, binary, "<SelfRepairTotal>");
  ReadBasicType(is, binary, &self_repair_total);
  ExpectToken(is, binary, "<Count>");
  ReadBasicType(is, binary, &count);
  ExpectToken(is, binary, "<SelfRepairThreshold>");
  ReadBasicType(is, binary, &self_repair_threshold);
  ExpectToken(is, binary, "<SelfRepairScale>");
  ReadBasicType(is, binary, &self_repair_scale);
  ExpectToken(is, binary, "<Alpha>");
  ReadBasicType(is, binary, &alpha);
  // Scaling has to wait until here because the count follows the averages in the stream.
  // self_repair_total is left alone: it is stored as a plain total, not as a proportion as in the
  // LSTM component.
  value_sum.Scale(count);
  deriv_sum.Scale(count);
}

void GruTanhStatistics::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<ValueAvg>");
  Vector<BaseFloat> temp(value_sum.Dim());
  temp.CopyFromVec(value_sum.Vec());
  if (count != 0.0) temp.Scale(1.0 / count);
  temp.Write(os, binary);
  WriteToken(os, binary, "<DerivAvg>");
  // The buffer is reused, and resized in case the two sums differ in dimension.
  temp.Resize(deriv_sum.Dim());
  temp.CopyFromVec(deriv_sum.Vec());
  if (count != 0.0) temp.Scale(1.0 / count);
  temp.Write(os, binary);
  WriteToken(os, binary, "<SelfRepairTotal>");
  WriteBasicType(os, binary, self_repair_total);
  WriteToken(os, binary, "<Count>");
  WriteBasicType(os, binary, count);
  WriteToken(os, binary, "<SelfRepairThreshold>");
  WriteBasicType(os, binary, self_repair_threshold);
  WriteToken(os, binary, "<SelfRepairScale>");
  WriteBasicType(os, binary, self_repair_scale);
  WriteToken(os, binary, "<Alpha>");
  WriteBasicType(os, binary, alpha);
}

void GruTanhStatistics::PrintInfo(std::ostream &os, int32 cell_dim) const {
  os << ", self-repair-threshold=" << self_repair_threshold
     << ", self-repair-scale=" << self_repair_scale;
  if (!(count <= 0)) {  // a count that is not a number too
    os << ", count=" << std::setprecision(3) << count << std::setprecision(6);
    // cell_dim comes from the caller and turns the total over all cells into a proportion per
    // cell, so it must be the dimension that the statistics were gathered with.
    os << ", self-repaired-proportion="
       << (self_repair_total / (count * cell_dim));
    Vector<BaseFloat> avg(value_sum.Dim());
    avg.CopyFromVec(value_sum.Vec());
    avg.Scale(1.0 / count);
    os << ", value-avg=" << SummarizeVector(avg);
    avg.Resize(deriv_sum.Dim());
    avg.CopyFromVec(deriv_sum.Vec());
    avg.Scale(1.0 / count);
    os << ", deriv-avg=" << SummarizeVector(avg);
  }
  os << ", alpha=" << alpha;
}

// The comparisons are written so that a value that is not a number fails them too. The count and
// the self-repair total are not examined.
bool GruTanhStatistics::Fits(int32 cell_dim) const {
  return value_sum.Dim() == cell_dim && deriv_sum.Dim() == cell_dim &&
         self_repair_threshold >= 0.0 && self_repair_scale >= 0.0 &&
         alpha >= 0.0;
}

std::string GruTanhStatistics::Describe() const {
  std::ostringstream os;
  // Starts with a comma because the text is appended to the components' error messages after the
  // shape of w_h.
  os << ", statistics of dimensions " << value_sum.Dim() << " and "
     << deriv_sum.Dim() << ", self-repair " << self_repair_threshold << ", "
     << self_repair_scale << ", alpha " << alpha;
  return os.str();
}

// ---------------------------------------------------------------------------
// GruNonlinearityComponent

std::string GruNonlinearityComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", cell-dim=" << cell_dim_
     << ", recurrent-dim=" << recurrent_dim_;
  PrintParameterStats(os, "w_h", w_h_, false, false, false);
  stats_.PrintInfo(os, cell_dim_);
  os << ", rank-in=" << rank_in_ << ", rank-out=" << rank_out_
     << ", update-period=" << update_period_;
  return os.str();
}

void GruNonlinearityComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                         CuMatrixBase<BaseFloat> *out) const {
  CheckRowsAndDims(*this, in, *out);
  int32 rows = in.NumRows(), c = cell_dim_, r = recurrent_dim_;
  const MatrixBase<BaseFloat> &x = in.Mat();
  // Views of the input blocks, without copying. For C = 4 and R = 2 the first four start at
  // columns 0, 4, 6 and 10. s_prev is located from the end of the row, so one expression covers
  // both the layout with a separate s block and the one where it coincides with c_prev.
  SubMatrix<BaseFloat> z_t(x, 0, rows, 0, c), r_t(x, 0, rows, c, r),
      hpart_t(x, 0, rows, c + r, c), c_prev(x, 0, rows, c + r + c, c),
      // s_{t-1}: the last R columns (c_{t-1} itself when R == C).
      s_prev(x, 0, rows, x.NumCols() - r, r);
  // The output is h_t followed by c_t, each C columns wide, and both are written in place through
  // these views.
  SubMatrix<BaseFloat> h_t(out->Mat(), 0, rows, 0, c),
      c_t(out->Mat(), 0, rows, c, c);
  // The reset gate is multiplied into a copy because the input must stay unchanged.
  Matrix<BaseFloat> sdotr(rows, r, kUndefined);
  sdotr.CopyFromMat(r_t);
  sdotr.MulElements(s_prev);
  h_t.CopyFromMat(hpart_t);
  // w_h_ is C x R and the rows are examples, so multiplying by its transpose maps the R gated
  // values of each row to C values, added to hpart_t. This must be complete before GruOutputs,
  // which replaces h_t by its tanh.
  h_t.AddMatMat(1.0, sdotr, kNoTrans, w_h_.Mat(), kTrans, 1.0);
  GruOutputs(z_t, c_prev, &h_t, &c_t);
}

void GruNonlinearityComponent::Read(std::istream &is, bool binary) {
  GruNonlinearityComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  r.cell_dim_ = ReadDim(is, binary, "<CellDim>");
  r.recurrent_dim_ = ReadDim(is, binary, "<RecurrentDim>");
  ExpectToken(is, binary, "<w_h>");
  r.w_h_.Read(is, binary);
  r.stats_.Read(is, binary);
  ExpectToken(is, binary, "<RankInOut>");
  // A single token introduces both ranks, input first, so the second is read without a token of
  // its own.
  ReadBasicType(is, binary, &r.rank_in_);
  ReadBasicType(is, binary, &r.rank_out_);
  r.update_period_ = ReadDim(is, binary, "<UpdatePeriod>");
  ExpectToken(is, binary, "</GruNonlinearityComponent>");
  int32 c = r.cell_dim_, rd = r.recurrent_dim_;
  // The recurrent dimension may not exceed the cell dimension. The blocks used in Propagate take
  // at most 3C + 2R columns, which is then no more than 5C, and the limit on c keeps that within
  // an int32.
  if (c <= 0 || rd <= 0 || rd > c || c > 0x7fffffff / 5 ||
      r.w_h_.NumRows() != c || r.w_h_.NumCols() != rd || !r.stats_.Fits(c) ||
      r.rank_in_ <= 0 || r.rank_out_ <= 0 || r.update_period_ <= 0)
    KALDI_ERR << "Invalid " << Type() << ": cell-dim " << c
              << ", recurrent-dim " << rd << ", w_h " << r.w_h_.NumRows()
              << " x " << r.w_h_.NumCols() << r.stats_.Describe() << ", ranks "
              << r.rank_in_ << ", " << r.rank_out_ << ", update period "
              << r.update_period_;
  *this = r;
}

void GruNonlinearityComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<CellDim>");
  WriteBasicType(os, binary, cell_dim_);
  WriteToken(os, binary, "<RecurrentDim>");
  WriteBasicType(os, binary, recurrent_dim_);
  WriteToken(os, binary, "<w_h>");
  w_h_.Write(os, binary);
  stats_.Write(os, binary);
  // The ranks and the update period play no part in Propagate, but they are saved so that a
  // reloaded component keeps its settings.
  WriteToken(os, binary, "<RankInOut>");
  WriteBasicType(os, binary, rank_in_);
  WriteBasicType(os, binary, rank_out_);
  WriteToken(os, binary, "<UpdatePeriod>");
  WriteBasicType(os, binary, update_period_);
  WriteToken(os, binary, "</GruNonlinearityComponent>");
}

// ---------------------------------------------------------------------------
// OutputGruNonlinearityComponent

std::string OutputGruNonlinearityComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info() << ", cell-dim=" << cell_dim_;
  PrintParameterStats(os, "w_h", w_h_, false);
  stats_.PrintInfo(os, cell_dim_);
  os << ", rank=" << rank_ << ", update-period=" << update_period_;
  return os.str();
}

void OutputGruNonlinearityComponent::Propagate(
    const CuMatrixBase<BaseFloat> &in, CuMatrixBase<BaseFloat> *out) const {
  CheckRowsAndDims(*this, in, *out);
  int32 rows = in.NumRows(), c = cell_dim_;
  const MatrixBase<BaseFloat> &x = in.Mat();
  // The input is three blocks of C columns. There is no reset gate and no separate recurrent
  // block, in contrast to GruNonlinearityComponent.
  SubMatrix<BaseFloat> z_t(x, 0, rows, 0, c), hpart_t(x, 0, rows, c, c),
      c_prev(x, 0, rows, 2 * c, c);
  SubMatrix<BaseFloat> h_t(out->Mat(), 0, rows, 0, c),
      c_t(out->Mat(), 0, rows, c, c);
  // Here w_h_ is a vector that acts as a diagonal matrix: each column of c_prev is scaled by its
  // own weight. h_t serves as the workspace, so the copy must come first, then the scaling, and
  // hpart_t last so that it is not scaled. With c_prev = 0.5, a weight of 2 and hpart = -1, h_t is
  // 0 before and after the tanh, and z = 0.5 gives c_t = 0.25.
  h_t.CopyFromMat(c_prev);
  h_t.MulColsVec(w_h_.Vec());
  h_t.AddMat(1.0, hpart_t);
  GruOutputs(z_t, c_prev, &h_t, &c_t);
}

void OutputGruNonlinearityComponent::Read(std::istream &is, bool binary) {
  OutputGruNonlinearityComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  r.cell_dim_ = ReadDim(is, binary, "<CellDim>");
  ExpectToken(is, binary, "<w_h>");
  r.w_h_.Read(is, binary);
  r.stats_.Read(is, binary);
  r.rank_ = ReadDim(is, binary, "<Rank>");
  r.update_period_ = ReadDim(is, binary, "<UpdatePeriod>");
  ExpectToken(is, binary, "</OutputGruNonlinearityComponent>");
  int32 c = r.cell_dim_;
  // The limit on c keeps the 3C input columns within an int32. The weight vector must have one
  // entry per cell, as Propagate scales C columns with it.
  if (c <= 0 || c > 0x7fffffff / 3 || r.w_h_.Dim() != c || !r.stats_.Fits(c) ||
      r.rank_ <= 0 || r.update_period_ <= 0)
    KALDI_ERR << "Invalid " << Type() << ": cell-dim " << c << ", w_h of "
              << r.w_h_.Dim() << r.stats_.Describe() << ", rank " << r.rank_
              << ", update period " << r.update_period_;
  *this = r;
}

void OutputGruNonlinearityComponent::Write(std::ostream &os,
                                           bool binary) const {
  // The fields follow the order in Read, with the statistics between w_h and the rank. Here the
  // rank is a single number under its own token, so the format differs from that of
  // GruNonlinearityComponent.
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<CellDim>");
  WriteBasicType(os, binary, cell_dim_);
  WriteToken(os, binary, "<w_h>");
  w_h_.Write(os, binary);
  stats_.Write(os, binary);
  WriteToken(os, binary, "<Rank>");
  WriteBasicType(os, binary, rank_);
  WriteToken(os, binary, "<UpdatePeriod>");
  WriteBasicType(os, binary, update_period_);
  WriteToken(os, binary, "</OutputGruNonlinearityComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
