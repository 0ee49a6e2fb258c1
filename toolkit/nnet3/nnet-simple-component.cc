/*
 * Runs, describes, reads and writes the layers declared in the matching header. Each Propagate()
 * takes a batch with one example per row, checks its shape against the component's dimensions and
 * fills an output matrix that the caller has already sized. Where a layer has a Read() here, it
 * parses a fixed token sequence into temporaries and replaces the object's state only at the end,
 * so an error part-way leaves the object as it was. The matching Write() emits its tokens in an
 * order that Read() accepts, so the two have to be changed together. Info() builds a line of text
 * and takes its parameter figures from the PrintParameterStats() overloads.
 */
#include "nnet3/nnet-simple-component.h"

#include <cmath>
#include <iomanip>
#include <sstream>

namespace kaldi {
namespace nnet3 {

namespace {

// Raises an error unless both matrices fit the component and have equally many rows. A 40 -> 100
// component accepts an 8 x 40 input with an 8 x 100 output, but not with a 7 x 100 one. The output
// is not resized here, so the caller has to allocate it first.
void CheckPropagateDims(const Component &c, const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out) {
  if (in.NumCols() != c.InputDim() || out.NumCols() != c.OutputDim() ||
      in.NumRows() != out.NumRows())
    KALDI_ERR << c.Type() << " of dimensions " << c.InputDim() << " -> "
              << c.OutputDim() << " given input " << in.NumRows() << " x "
              << in.NumCols() << " and output " << out.NumRows() << " x "
              << out.NumCols();
}

}  // namespace

// Works on each element by itself, so rows and columns do not influence one another.
void SigmoidComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                 CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->Sigmoid(in);
}

void TanhComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                              CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->Tanh(in);
}

// Floors a copy at zero because ApplyFloor() works in place and the input is const: a row (-1.5,
// 0, 2) becomes (0, 0, 2).
void RectifiedLinearComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                         CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->CopyFromMat(in);
  out->ApplyFloor(0.0);
}

// Normalizes each row on its own, so the outputs of one example sum to 1 whatever the rest of the
// batch holds: a row (0, log 3) gives (0.25, 0.75).
void SoftmaxComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                 CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->SoftMaxPerRow(in);
}

// Computes the logarithm together with the normalization, so a very unlikely class keeps a finite
// value where the log of a separately computed softmax could meet an underflowed 0. A row (0, 0)
// gives about -0.693 twice.
void LogSoftmaxComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                    CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->LogSoftMaxPerRow(in);
}

// Derives the figures from the sum and the sum of squares alone. For (1, 3) the sum of squares is
// 10 and the mean 2, so stddev is sqrt(10 / 2 - 4) = 1; without the mean the result is rms =
// sqrt(5), about 2.236. The vector must not be empty, as both forms divide by its dimension.
void PrintParameterStats(std::ostringstream &os, const std::string &name,
                         const CuVectorBase<BaseFloat> &params,
                         bool include_mean) {
  os << std::setprecision(4) << ", " << name << '-';
  BaseFloat sumsq = VecVec(params, params);
  if (include_mean) {
    BaseFloat mean = params.Sum() / params.Dim(),
              stddev = std::sqrt(sumsq / params.Dim() - mean * mean);
    os << "{mean,stddev}=" << mean << ',' << stddev;
  } else {
    os << "rms=" << std::sqrt(sumsq / params.Dim());
  }
  // The stream belongs to the caller, so the precision goes back to 6, the stream default; another
  // precision set by the caller is not restored.
  os << std::setprecision(6);
}

// Treats the whole matrix as one set of numbers for the mean or rms, then optionally summarizes
// the Euclidean norms of its rows and columns. For the rows (1, 2) and (3, 4) the rms is sqrt(30 /
// 4), about 2.739, the row norms are about 2.236 and 5, and the column norms about 3.162 and
// 4.472.
void PrintParameterStats(std::ostringstream &os, const std::string &name,
                         const CuMatrixBase<BaseFloat> &params,
                         bool include_mean, bool include_row_norms,
                         bool include_column_norms) {
  os << std::setprecision(4) << ", " << name << '-';
  int32 dim = params.NumRows() * params.NumCols();
  // The trace of P times its own transpose is the sum of the squares of all elements, which avoids
  // an explicit loop.
  BaseFloat sumsq = TraceMatMat(params, params, kTrans);
  if (include_mean) {
    BaseFloat mean = params.Sum() / dim,
              stddev = std::sqrt(sumsq / dim - mean * mean);
    os << "{mean,stddev}=" << mean << ',' << stddev;
  } else {
    os << "rms=" << std::sqrt(sumsq / dim);
  }
  os << std::setprecision(6);
  const MatrixBase<BaseFloat> &m = params.Mat();
  if (include_row_norms) {
    Vector<BaseFloat> norms(m.NumRows());
    for (int32 r = 0; r < m.NumRows(); r++)
      norms(r) = std::sqrt(VecVec(m.Row(r), m.Row(r)));
    os << ", " << name << "-row-norms=" << SummarizeVector(norms);
  }
  // A column is not contiguous in the row-major matrix, so its squares are summed element by
  // element instead of through a row view as above.
  if (include_column_norms) {
    Vector<BaseFloat> norms(m.NumCols());
    for (int32 c = 0; c < m.NumCols(); c++) {
      BaseFloat sum = 0.0;
      for (int32 r = 0; r < m.NumRows(); r++) sum += m(r, c) * m(r, c);
      norms(c) = std::sqrt(sum);
    }
    os << ", " << name << "-col-norms=" << SummarizeVector(norms);
  }
}

// The weights are shown by rms and norms without a mean, the bias by mean and stddev. The
// constraint is mentioned only when it is set, that is, not 0.0.
std::string AffineComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info();
  if (orthonormal_constraint_ != 0.0)
    os << ", orthonormal-constraint=" << orthonormal_constraint_;
  PrintParameterStats(os, "linear-params", linear_params_, false, true, true);
  PrintParameterStats(os, "bias", bias_params_, true);
  return os.str();
}

// Computes y = W x + b for the whole batch in one matrix product. Examples are rows, so W is
// applied transposed: (N x in) times (in x out) gives N x out. With W = (1 2), b = 3 and x = (4,
// 5) the output is 3 + 4 + 10 = 17.
void AffineComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  // The bias goes in first and the product is added to it. The last argument 1.0 of AddMatMat()
  // keeps what is already in the output; with 0.0 the bias would be lost.
  out->CopyRowsFromVec(bias_params_);
  out->AddMatMat(1.0, in, kNoTrans, linear_params_, kTrans, 1.0);
}

// Fills the matrices it is given and not the members, which lets Read() pass those of a temporary.
// Type() is still that of the object being read, so an error names the derived class when the call
// comes from there.
void AffineComponent::ReadParams(std::istream &is, bool binary,
                                 CuMatrix<BaseFloat> *linear,
                                 CuVector<BaseFloat> *bias) {
  ExpectToken(is, binary, "<LinearParams>");
  linear->Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  bias->Read(is, binary);
  // OutputDim() looks only at the rows of the weights, while Propagate() copies the bias into rows
  // of that width, so a 100 x 40 matrix needs exactly 100 bias values.
  if (bias->Dim() != linear->NumRows())
    KALDI_ERR << Type() << " has a bias of dimension " << bias->Dim() << " for "
              << linear->NumRows() << " outputs";
}

void AffineComponent::WriteParams(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
}

// Everything, the common settings included, is read into r, and the assignment at the end is
// reached only when the closing token has matched.
void AffineComponent::Read(std::istream &is, bool binary) {
  AffineComponent r;
  // An empty result means that the common part was read through. Any other result is refused,
  // because the parameters have to come next.
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ReadParams(is, binary, &r.linear_params_, &r.bias_params_);
  // PeekToken() gives the letter after the '<' and leaves the token to be read, which is how an
  // optional field is detected. Without this field the flag stays as ReadUpdatableCommon() left
  // it.
  if (PeekToken(is, binary) == 'I') {
    ExpectToken(is, binary, "<IsGradient>");
    ReadBasicType(is, binary, &r.is_gradient_);
  }
  if (PeekToken(is, binary) == 'O') {
    ExpectToken(is, binary, "<OrthonormalConstraint>");
    ReadBasicType(is, binary, &r.orthonormal_constraint_);
  }
  ExpectToken(is, binary, "</AffineComponent>");
  *this = r;
}

void AffineComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteParams(os, binary);
  // A zero constraint is left out of the file. Read() then finds no such token and keeps the 0.0
  // set by the constructor, so the value survives the round trip.
  if (orthonormal_constraint_ != 0.0) {
    WriteToken(os, binary, "<OrthonormalConstraint>");
    WriteBasicType(os, binary, orthonormal_constraint_);
  }
  WriteToken(os, binary, "</AffineComponent>");
}

// Extends the text of the base class with the preconditioner settings, none of which changes the
// inherited Propagate().
std::string NaturalGradientAffineComponent::Info() const {
  std::ostringstream os;
  os << AffineComponent::Info() << ", rank-in=" << ng_.rank_in
     << ", rank-out=" << ng_.rank_out
     << ", num-samples-history=" << ng_.num_samples_history
     << ", update-period=" << ng_.update_period << ", alpha=" << ng_.alpha;
  return os.str();
}

// Repeats the start of AffineComponent::Read() instead of calling it, because the two layouts
// differ after the parameters: the constraint sits between the ranks and the update period here,
// and the closing token is another one. The optional fields are recognized only at these
// positions.
void NaturalGradientAffineComponent::Read(std::istream &is, bool binary) {
  NaturalGradientAffineComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ReadParams(is, binary, &r.linear_params_, &r.bias_params_);
  ExpectToken(is, binary, "<RankIn>");
  ReadBasicType(is, binary, &r.ng_.rank_in);
  ExpectToken(is, binary, "<RankOut>");
  ReadBasicType(is, binary, &r.ng_.rank_out);
  if (PeekToken(is, binary) == 'O') {
    ExpectToken(is, binary, "<OrthonormalConstraint>");
    ReadBasicType(is, binary, &r.orthonormal_constraint_);
  }
  ExpectToken(is, binary, "<UpdatePeriod>");
  ReadBasicType(is, binary, &r.ng_.update_period);
  ExpectToken(is, binary, "<NumSamplesHistory>");
  ReadBasicType(is, binary, &r.ng_.num_samples_history);
  ExpectToken(is, binary, "<Alpha>");
  ReadBasicType(is, binary, &r.ng_.alpha);
  if (PeekToken(is, binary) == 'M') {
    // An option of old models, no longer used.
    ExpectToken(is, binary, "<MaxChangePerSample>");
    BaseFloat unused;
    // The value is read just to move the stream on to the next token.
    ReadBasicType(is, binary, &unused);
  }
  if (PeekToken(is, binary) == 'I') {
    ExpectToken(is, binary, "<IsGradient>");
    ReadBasicType(is, binary, &r.is_gradient_);
  }
  if (PeekToken(is, binary) == 'U') {
    // Statistics that old models kept, no longer used.
    double unused;
    // These three fields are expected as a group: once the first is seen, the other two must
    // follow in this order.
    ExpectToken(is, binary, "<UpdateCount>");
    ReadBasicType(is, binary, &unused);
    ExpectToken(is, binary, "<ActiveScalingCount>");
    ReadBasicType(is, binary, &unused);
    ExpectToken(is, binary, "<MaxChangeScaleStats>");
    ReadBasicType(is, binary, &unused);
  }
  std::string token;
  ReadToken(is, binary, &token);
  // Searching for the name without its start accepts both the closing token that Write() emits and
  // the form without a slash.
  if (token.find("NaturalGradientAffineComponent>") == std::string::npos)
    KALDI_ERR << "Expected <NaturalGradientAffineComponent> or "
              << "</NaturalGradientAffineComponent>, got " << token;
  *this = r;
}

// Writes the current layout only, so a model read with the old optional fields loses them when it
// is written again.
void NaturalGradientAffineComponent::Write(std::ostream &os,
                                           bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteParams(os, binary);
  WriteToken(os, binary, "<RankIn>");
  WriteBasicType(os, binary, ng_.rank_in);
  WriteToken(os, binary, "<RankOut>");
  WriteBasicType(os, binary, ng_.rank_out);
  if (orthonormal_constraint_ != 0.0) {
    WriteToken(os, binary, "<OrthonormalConstraint>");
    WriteBasicType(os, binary, orthonormal_constraint_);
  }
  WriteToken(os, binary, "<UpdatePeriod>");
  WriteBasicType(os, binary, ng_.update_period);
  WriteToken(os, binary, "<NumSamplesHistory>");
  WriteBasicType(os, binary, ng_.num_samples_history);
  WriteToken(os, binary, "<Alpha>");
  WriteBasicType(os, binary, ng_.alpha);
  WriteToken(os, binary, "</NaturalGradientAffineComponent>");
}

std::string LinearComponent::Info() const {
  std::ostringstream os;
  os << UpdatableComponent::Info();
  PrintParameterStats(os, "params", params_, false, true, true);
  if (orthonormal_constraint_ != 0.0)
    os << ", orthonormal-constraint=" << orthonormal_constraint_;
  os << ", use-natural-gradient=" << (use_natural_gradient_ ? "true" : "false")
     << ", rank-in=" << ng_.rank_in << ", rank-out=" << ng_.rank_out
     << ", num-samples-history=" << ng_.num_samples_history
     << ", update-period=" << ng_.update_period << ", alpha=" << ng_.alpha;
  return os.str();
}

// There is no bias to keep, so the final 0.0 makes the product replace whatever the output held
// before.
void LinearComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->AddMatMat(1.0, in, kNoTrans, params_, kTrans, 0.0);
}

// Differs from the affine layouts in having a single parameter matrix, with no bias to check it
// against, and in requiring the natural-gradient flag and settings.
void LinearComponent::Read(std::istream &is, bool binary) {
  LinearComponent r;
  if (r.ReadUpdatableCommon(is, binary) != "")
    KALDI_ERR << "Expected <LearningRate> in " << Type();
  ExpectToken(is, binary, "<Params>");
  r.params_.Read(is, binary);
  if (PeekToken(is, binary) == 'O') {
    ExpectToken(is, binary, "<OrthonormalConstraint>");
    ReadBasicType(is, binary, &r.orthonormal_constraint_);
  }
  ExpectToken(is, binary, "<UseNaturalGradient>");
  ReadBasicType(is, binary, &r.use_natural_gradient_);
  // One token covers two numbers, the input rank first and then the output rank.
  ExpectToken(is, binary, "<RankInOut>");
  ReadBasicType(is, binary, &r.ng_.rank_in);
  ReadBasicType(is, binary, &r.ng_.rank_out);
  // Alpha comes before the history and the update period here, the reverse of the order in
  // NaturalGradientAffineComponent, so the reading code of the two cannot be exchanged.
  ExpectToken(is, binary, "<Alpha>");
  ReadBasicType(is, binary, &r.ng_.alpha);
  ExpectToken(is, binary, "<NumSamplesHistory>");
  ReadBasicType(is, binary, &r.ng_.num_samples_history);
  ExpectToken(is, binary, "<UpdatePeriod>");
  ReadBasicType(is, binary, &r.ng_.update_period);
  ExpectToken(is, binary, "</LinearComponent>");
  *this = r;
}

void LinearComponent::Write(std::ostream &os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Params>");
  params_.Write(os, binary);
  if (orthonormal_constraint_ != 0.0) {
    WriteToken(os, binary, "<OrthonormalConstraint>");
    WriteBasicType(os, binary, orthonormal_constraint_);
  }
  WriteToken(os, binary, "<UseNaturalGradient>");
  WriteBasicType(os, binary, use_natural_gradient_);
  WriteToken(os, binary, "<RankInOut>");
  WriteBasicType(os, binary, ng_.rank_in);
  WriteBasicType(os, binary, ng_.rank_out);
  WriteToken(os, binary, "<Alpha>");
  WriteBasicType(os, binary, ng_.alpha);
  WriteToken(os, binary, "<NumSamplesHistory>");
  WriteBasicType(os, binary, ng_.num_samples_history);
  WriteToken(os, binary, "<UpdatePeriod>");
  WriteBasicType(os, binary, ng_.update_period);
  WriteToken(os, binary, "</LinearComponent>");
}

std::string FixedAffineComponent::Info() const {
  std::ostringstream os;
  os << Component::Info();
  PrintParameterStats(os, "linear-params", linear_params_, false, false, false);
  PrintParameterStats(os, "bias", bias_params_, true);
  return os.str();
}

// Same computation as AffineComponent::Propagate(): the output starts as the bias and the product
// is added on top.
void FixedAffineComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                     CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->CopyRowsFromVec(bias_params_);
  out->AddMatMat(1.0, in, kNoTrans, linear_params_, kTrans, 1.0);
}

void FixedAffineComponent::Read(std::istream &is, bool binary) {
  CuMatrix<BaseFloat> linear;
  CuVector<BaseFloat> bias;
  // The opening token may already have been consumed by whoever chose the component type, so
  // reading may start at either of the two tokens.
  ExpectOneOrTwoTokens(is, binary, "<FixedAffineComponent>", "<LinearParams>");
  linear.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  bias.Read(is, binary);
  ExpectToken(is, binary, "</FixedAffineComponent>");
  if (bias.Dim() != linear.NumRows())
    KALDI_ERR << Type() << " has a bias of dimension " << bias.Dim() << " for "
              << linear.NumRows() << " outputs";
  // Reached only after the size check. Swapping hands over the new parameters without copying
  // them, and the old ones are freed with the locals.
  linear_params_.Swap(&linear);
  bias_params_.Swap(&bias);
}

void FixedAffineComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<FixedAffineComponent>");
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "</FixedAffineComponent>");
}

// The scale is shown only when it differs from 1.0, the value that leaves derivatives unchanged.
std::string NoOpComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_;
  if (backprop_scale_ != 1.0) os << ", backprop-scale=" << backprop_scale_;
  return os.str();
}

void NoOpComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                              CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->CopyFromMat(in);
}

// Accepts two layouts that part after the dimension: statistics, which are discarded and leave the
// scale at 1.0, or the scale that Write() emits. The members are set only after both the closing
// token and the dimension have been checked.
void NoOpComponent::Read(std::istream &is, bool binary) {
  int32 dim;
  BaseFloat scale = 1.0;
  ExpectOneOrTwoTokens(is, binary, "<NoOpComponent>", "<Dim>");
  ReadBasicType(is, binary, &dim);
  if (PeekToken(is, binary) == 'V') {
    // Older models wrote the statistics of a nonlinearity here.
    Vector<BaseFloat> unused;
    BaseFloat unused_count;
    ExpectToken(is, binary, "<ValueAvg>");
    unused.Read(is, binary);
    ExpectToken(is, binary, "<DerivAvg>");
    unused.Read(is, binary);
    ExpectToken(is, binary, "<Count>");
    ReadBasicType(is, binary, &unused_count);
    if (PeekToken(is, binary) == 'O') {
      ExpectToken(is, binary, "<OderivRms>");
      unused.Read(is, binary);
      ExpectToken(is, binary, "<OderivCount>");
      ReadBasicType(is, binary, &unused_count);
    }
    std::string token;
    ReadToken(is, binary, &token);
    // The comparisons below need the full token, so a '<' missing from its start is put back.
    if (token.empty() || token[0] != '<') token = "<" + token;
    // Skips up to two optional counters, either of which may be absent. After a match the next
    // token is fetched, so the second name is compared with what follows the first counter. They
    // are accepted only in this order.
    for (const char *name : {"<NumDimsSelfRepaired>", "<NumDimsProcessed>"})
      if (token == name) {
        ReadBasicType(is, binary, &unused_count);
        ReadToken(is, binary, &token);
      }
    if (token != "</NoOpComponent>")
      KALDI_ERR << "Expected </NoOpComponent>, got " << token;
  } else {
    ExpectToken(is, binary, "<BackpropScale>");
    ReadBasicType(is, binary, &scale);
    ExpectToken(is, binary, "</NoOpComponent>");
  }
  // Zero is allowed, being also the dimension of a default-constructed component.
  if (dim < 0) KALDI_ERR << "Invalid NoOpComponent dimension " << dim;
  dim_ = dim;
  backprop_scale_ = scale;
}

// The scale is written even when it is 1.0, because Read() requires it whenever the old statistics
// are absent.
void NoOpComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<NoOpComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<BackpropScale>");
  WriteBasicType(os, binary, backprop_scale_);
  WriteToken(os, binary, "</NoOpComponent>");
}

std::string FixedScaleComponent::Info() const {
  std::ostringstream os;
  os << Component::Info();
  PrintParameterStats(os, "scales", scales_, true);
  return os.str();
}

// Multiplies column i of the copied input by scale i: with scales (3, 0.5) a row (1, 2) becomes
// (3, 1).
void FixedScaleComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                    CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->CopyFromMat(in);
  out->MulColsVec(scales_);
}

// No size is checked, since both dimensions of the component are simply the length of the vector
// read.
void FixedScaleComponent::Read(std::istream &is, bool binary) {
  CuVector<BaseFloat> scales;
  ExpectOneOrTwoTokens(is, binary, "<FixedScaleComponent>", "<Scales>");
  scales.Read(is, binary);
  ExpectToken(is, binary, "</FixedScaleComponent>");
  scales_.Swap(&scales);
}

void FixedScaleComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<FixedScaleComponent>");
  WriteToken(os, binary, "<Scales>");
  scales_.Write(os, binary);
  WriteToken(os, binary, "</FixedScaleComponent>");
}

std::string FixedBiasComponent::Info() const {
  std::ostringstream os;
  os << Component::Info();
  PrintParameterStats(os, "bias", bias_, true);
  return os.str();
}

// Adds the same vector to each row. The last argument 1.0 keeps the copied input; with 0.0 the
// output would be the bias alone.
void FixedBiasComponent::Propagate(const CuMatrixBase<BaseFloat> &in,
                                   CuMatrixBase<BaseFloat> *out) const {
  CheckPropagateDims(*this, in, *out);
  out->CopyFromMat(in);
  out->AddVecToRows(1.0, bias_, 1.0);
}

// As with the scales, the length of the vector read becomes the input and output dimension.
void FixedBiasComponent::Read(std::istream &is, bool binary) {
  CuVector<BaseFloat> bias;
  ExpectOneOrTwoTokens(is, binary, "<FixedBiasComponent>", "<Bias>");
  bias.Read(is, binary);
  ExpectToken(is, binary, "</FixedBiasComponent>");
  bias_.Swap(&bias);
}

void FixedBiasComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<FixedBiasComponent>");
  WriteToken(os, binary, "<Bias>");
  bias_.Write(os, binary);
  WriteToken(os, binary, "</FixedBiasComponent>");
}

}  // namespace nnet3
}  // namespace kaldi
