/*
 * Creates components by type name, reads them from a model stream, and reads, writes and describes
 * what their base classes share. ReadNew takes the opening type token, has NewComponentOfType
 * build the object and lets its virtual Read fill it, so the readers here accept that token as
 * already consumed or still present. Updatable components share a header of training settings in
 * which default values are left out. Nonlinear ones keep statistics as sums in memory but as
 * averages in the stream, and convert in both directions.
 */
#include "nnet3/nnet-component-itf.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

#include "nnet3/nnet-attention-component.h"
#include "nnet3/nnet-combined-component.h"
#include "nnet3/nnet-convolutional-component.h"
#include "nnet3/nnet-dropout-component.h"
#include "nnet3/nnet-general-component.h"
#include "nnet3/nnet-normalize-component.h"
#include "nnet3/nnet-per-element-component.h"
#include "nnet3/nnet-repeated-component.h"
#include "nnet3/nnet-simple-component.h"
#include "nnet3/nnet-tdnn-component.h"

namespace kaldi {
namespace nnet3 {

std::string Component::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim()
     << ", output-dim=" << OutputDim();
  return os.str();
}

// Matches the exact class name, without angle brackets. The caller owns the new object, which
// still needs its Read; an unknown name gives NULL. ReadNew can load just the types listed here,
// so a new component class needs a line in this chain.
Component *Component::NewComponentOfType(const std::string &type) {
  if (type == "SigmoidComponent") return new SigmoidComponent();
  if (type == "TanhComponent") return new TanhComponent();
  if (type == "SoftmaxComponent") return new SoftmaxComponent();
  if (type == "LogSoftmaxComponent") return new LogSoftmaxComponent();
  if (type == "RectifiedLinearComponent") return new RectifiedLinearComponent();
  if (type == "AffineComponent") return new AffineComponent();
  if (type == "LinearComponent") return new LinearComponent();
  if (type == "NaturalGradientAffineComponent")
    return new NaturalGradientAffineComponent();
  if (type == "FixedAffineComponent") return new FixedAffineComponent();
  if (type == "FixedScaleComponent") return new FixedScaleComponent();
  if (type == "FixedBiasComponent") return new FixedBiasComponent();
  if (type == "NoOpComponent") return new NoOpComponent();
  if (type == "NormalizeComponent") return new NormalizeComponent();
  if (type == "DropoutComponent") return new DropoutComponent();
  if (type == "GeneralDropoutComponent") return new GeneralDropoutComponent();
  if (type == "TdnnComponent") return new TdnnComponent();
  if (type == "BatchNormComponent") return new BatchNormComponent();
  if (type == "PnormComponent") return new PnormComponent();
  if (type == "ElementwiseProductComponent")
    return new ElementwiseProductComponent();
  if (type == "SumGroupComponent") return new SumGroupComponent();
  if (type == "SumBlockComponent") return new SumBlockComponent();
  if (type == "PermuteComponent") return new PermuteComponent();
  if (type == "ClipGradientComponent") return new ClipGradientComponent();
  if (type == "PerElementScaleComponent") return new PerElementScaleComponent();
  if (type == "NaturalGradientPerElementScaleComponent")
    return new NaturalGradientPerElementScaleComponent();
  if (type == "PerElementOffsetComponent")
    return new PerElementOffsetComponent();
  if (type == "ScaleAndOffsetComponent") return new ScaleAndOffsetComponent();
  if (type == "ConstantFunctionComponent")
    return new ConstantFunctionComponent();
  if (type == "RepeatedAffineComponent") return new RepeatedAffineComponent();
  if (type == "NaturalGradientRepeatedAffineComponent")
    return new NaturalGradientRepeatedAffineComponent();
  if (type == "BlockAffineComponent") return new BlockAffineComponent();
  if (type == "CompositeComponent") return new CompositeComponent();
  if (type == "ConvolutionComponent") return new ConvolutionComponent();
  if (type == "MaxpoolingComponent") return new MaxpoolingComponent();
  if (type == "LstmNonlinearityComponent")
    return new LstmNonlinearityComponent();
  if (type == "GruNonlinearityComponent") return new GruNonlinearityComponent();
  if (type == "OutputGruNonlinearityComponent")
    return new OutputGruNonlinearityComponent();
  if (type == "DistributeComponent") return new DistributeComponent();
  if (type == "StatisticsExtractionComponent")
    return new StatisticsExtractionComponent();
  if (type == "StatisticsPoolingComponent")
    return new StatisticsPoolingComponent();
  if (type == "BackpropTruncationComponent")
    return new BackpropTruncationComponent();
  if (type == "ConstantComponent") return new ConstantComponent();
  if (type == "DropoutMaskComponent") return new DropoutMaskComponent();
  if (type == "SpecAugmentTimeMaskComponent")
    return new SpecAugmentTimeMaskComponent();
  if (type == "TimeHeightConvolutionComponent")
    return new TimeHeightConvolutionComponent();
  if (type == "RestrictedAttentionComponent")
    return new RestrictedAttentionComponent();
  return NULL;
}

Component *Component::ReadNew(std::istream &is, bool binary) {
  std::string token;
  ReadToken(is, binary, &token);
  // Three characters are the least that leave a name between the brackets; <TanhComponent> yields
  // TanhComponent.
  if (token.size() < 3 || token.front() != '<' || token.back() != '>')
    KALDI_ERR << "Expected a component type in angle brackets, got " << token;
  std::string type = token.substr(1, token.size() - 2);
  // The unique_ptr frees the object if Read throws; release() hands it to the caller once reading
  // has succeeded.
  std::unique_ptr<Component> ans(NewComponentOfType(type));
  if (!ans) KALDI_ERR << "Unknown component type " << type;
  ans->Read(is, binary);
  return ans.release();
}

// Lets a reader start before or after its opening token: through ReadNew it meets second at once,
// called directly it meets first and then second. On return second has been consumed and its value
// comes next.
void ExpectOneOrTwoTokens(std::istream &is, bool binary,
                          const std::string &first, const std::string &second) {
  std::string token;
  ReadToken(is, binary, &token);
  if (token == first) ReadToken(is, binary, &token);
  if (token != second)
    KALDI_ERR << "Expected token " << second << ", got " << token;
}

std::string UpdatableComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim() << ", output-dim=" << OutputDim()
     << ", learning-rate=" << LearningRate();
  if (is_gradient_) os << ", is-gradient=true";
  if (l2_regularize_ != 0.0) os << ", l2-regularize=" << l2_regularize_;
  if (learning_rate_factor_ != 1.0)
    os << ", learning-rate-factor=" << learning_rate_factor_;
  if (max_change_ > 0.0) os << ", max-change=" << max_change_;
  return os.str();
}

// The settings are optional but come in this fixed order. Returns an empty string once
// <LearningRate> and its value are read. Otherwise it returns the token it stopped at, already
// taken from the stream, which the caller must handle as the first of its own fields.
std::string UpdatableComponent::ReadUpdatableCommon(std::istream &is,
                                                    bool binary) {
  std::string opening = "<" + Type() + ">", token;
  ReadToken(is, binary, &token);
  if (token == opening) ReadToken(is, binary, &token);
  // The writer omits settings that hold these defaults, so without the reset an object read a
  // second time would keep old values. learning_rate_ is not reset and stays as it was if the
  // stream has none.
  learning_rate_factor_ = 1.0;
  is_gradient_ = false;
  max_change_ = 0.0;
  l2_regularize_ = 0.0;
  // A setting that matches also fetches the following token, so token is one step ahead. A setting
  // out of order matches none of the later tests and is returned to the caller.
  if (token == "<LearningRateFactor>") {
    ReadBasicType(is, binary, &learning_rate_factor_);
    ReadToken(is, binary, &token);
  }
  if (token == "<IsGradient>") {
    ReadBasicType(is, binary, &is_gradient_);
    ReadToken(is, binary, &token);
  }
  if (token == "<MaxChange>") {
    ReadBasicType(is, binary, &max_change_);
    ReadToken(is, binary, &token);
  }
  if (token == "<L2Regularize>") {
    ReadBasicType(is, binary, &l2_regularize_);
    ReadToken(is, binary, &token);
  }
  if (token == "<LearningRate>") {
    ReadBasicType(is, binary, &learning_rate_);
    return "";
  }
  return token;
}

// The order must match the tests in ReadUpdatableCommon. <LearningRate> is written
// unconditionally, so reading this output back ends with the empty string.
void UpdatableComponent::WriteUpdatableCommon(std::ostream &os,
                                              bool binary) const {
  WriteToken(os, binary, "<" + Type() + ">");
  if (learning_rate_factor_ != 1.0) {
    WriteToken(os, binary, "<LearningRateFactor>");
    WriteBasicType(os, binary, learning_rate_factor_);
  }
  if (is_gradient_) {
    WriteToken(os, binary, "<IsGradient>");
    WriteBasicType(os, binary, is_gradient_);
  }
  if (max_change_ > 0.0) {
    WriteToken(os, binary, "<MaxChange>");
    WriteBasicType(os, binary, max_change_);
  }
  if (l2_regularize_ > 0.0) {
    WriteToken(os, binary, "<L2Regularize>");
    WriteBasicType(os, binary, l2_regularize_);
  }
  WriteToken(os, binary, "<LearningRate>");
  WriteBasicType(os, binary, learning_rate_);
}

// A dimension of -1 means that none has been set, and kUnsetThreshold marks a threshold as absent,
// so that Info and Write leave it out.
NonlinearComponent::NonlinearComponent()
    : dim_(-1),
      block_dim_(-1),
      count_(0.0),
      oderiv_count_(0.0),
      num_dims_self_repaired_(0.0),
      num_dims_processed_(0.0),
      self_repair_lower_threshold_(kUnsetThreshold),
      self_repair_upper_threshold_(kUnsetThreshold),
      self_repair_scale_(0.0) {}

std::string NonlinearComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_;
  if (block_dim_ != dim_) os << ", block-dim=" << block_dim_;
  if (self_repair_lower_threshold_ != kUnsetThreshold)
    os << ", self-repair-lower-threshold=" << self_repair_lower_threshold_;
  if (self_repair_upper_threshold_ != kUnsetThreshold)
    os << ", self-repair-upper-threshold=" << self_repair_upper_threshold_;
  if (self_repair_scale_ != 0.0)
    os << ", self-repair-scale=" << self_repair_scale_;
  // Averages need a count above zero and a vector of full dimension; Read also accepts empty
  // statistics, which are passed over here.
  if (count_ > 0 && value_sum_.Dim() == dim_) {
    os << ", count=" << std::setprecision(3) << count_ << std::setprecision(6);
    os << ", self-repaired-proportion="
       << (num_dims_processed_ > 0
               ? num_dims_self_repaired_ / num_dims_processed_
               : 0);
    // A copy is scaled, since the member must stay a sum: 30 over a count of 60 shows as 0.5.
    Vector<BaseFloat> value_avg(value_sum_);
    value_avg.Scale(1.0 / count_);
    os << ", value-avg=" << SummarizeVector(value_avg);
    if (deriv_sum_.Dim() == dim_) {
      Vector<double> deriv_avg(deriv_sum_);
      deriv_avg.Scale(1.0 / count_);
      os << ", deriv-avg=" << SummarizeVector(Vector<BaseFloat>(deriv_avg));
    }
  }
  if (oderiv_count_ > 0 && oderiv_sumsq_.Dim() == dim_) {
    Vector<double> rms(oderiv_sumsq_);
    rms.Scale(1.0 / oderiv_count_);
    // A negative entry would turn into NaN under the square root, so it is raised to zero first.
    rms.ApplyFloor(0.0);
    rms.ApplyPow(0.5);
    os << ", oderiv-rms=" << SummarizeVector(Vector<BaseFloat>(rms))
       << ", oderiv-count=" << oderiv_count_;
  }
  return os.str();
}

// Follows the order of Write, but does without <BlockDim>, the <OderivRms> pair and the fields
// from <NumDimsSelfRepaired> on when the stream lacks them.
void NonlinearComponent::Read(std::istream &is, bool binary) {
  // Read apart first, so that a failure leaves the component as it was.
  struct {
    int32 dim_ = -1, block_dim_ = -1;
    Vector<double> value_sum_, deriv_sum_, oderiv_sumsq_;
    double count_ = 0.0, oderiv_count_ = 0.0;
    double num_dims_self_repaired_ = 0.0, num_dims_processed_ = 0.0;
    BaseFloat self_repair_lower_threshold_ = kUnsetThreshold,
              self_repair_upper_threshold_ = kUnsetThreshold,
              self_repair_scale_ = 0.0;
  } r;
  std::string opening = "<" + Type() + ">", closing = "</" + Type() + ">";
  ExpectOneOrTwoTokens(is, binary, opening, "<Dim>");
  ReadBasicType(is, binary, &r.dim_);
  // PeekToken gives the letter after the opening bracket, so 'B' tells <BlockDim> from <ValueAvg>
  // before either is read.
  if (PeekToken(is, binary) == 'B') {
    ExpectToken(is, binary, "<BlockDim>");
    ReadBasicType(is, binary, &r.block_dim_);
  } else {
    r.block_dim_ = r.dim_;
  }
  // The sign tests come before the remainder, which would otherwise divide by zero. Blocks must
  // fill the dimension exactly: 512 with blocks of 128 passes, with blocks of 100 it does not.
  if (r.dim_ <= 0 || r.block_dim_ <= 0 || r.dim_ % r.block_dim_ != 0)
    KALDI_ERR << "Invalid dimensions of " << Type() << ": dim " << r.dim_
              << ", block-dim " << r.block_dim_;
  ExpectToken(is, binary, "<ValueAvg>");
  r.value_sum_.Read(is, binary);
  ExpectToken(is, binary, "<DerivAvg>");
  r.deriv_sum_.Read(is, binary);
  ExpectToken(is, binary, "<Count>");
  ReadBasicType(is, binary, &r.count_);
  if (PeekToken(is, binary) == 'O') {
    ExpectToken(is, binary, "<OderivRms>");
    r.oderiv_sumsq_.Read(is, binary);
    // The stream holds root mean squares; squaring here and scaling by the count below restores
    // the sum of squares. An rms of 0.5 with a count of 200 becomes 0.25 and then 50.
    r.oderiv_sumsq_.ApplyPow(2.0);
    ExpectToken(is, binary, "<OderivCount>");
    ReadBasicType(is, binary, &r.oderiv_count_);
  }
  // An empty vector is accepted as having no statistics; one of another length must equal the
  // dimension just read.
  for (const Vector<double> *v :
       {&r.value_sum_, &r.deriv_sum_, &r.oderiv_sumsq_})
    if (v->Dim() != 0 && v->Dim() != r.dim_)
      KALDI_ERR << "Statistics of dimension " << v->Dim() << " in " << Type()
                << " of dimension " << r.dim_;
  // Averages become sums again: 0.2 with a count of 50 gives 10.
  r.value_sum_.Scale(r.count_);
  r.deriv_sum_.Scale(r.count_);
  r.oderiv_sumsq_.Scale(r.oderiv_count_);
  std::string token;
  ReadToken(is, binary, &token);
  // The peek for 'O' looks past the opening bracket. A token that arrives without it, such as
  // NumDimsSelfRepaired>, gets it back so that the comparisons below match.
  if (token.empty() || token[0] != '<') token = "<" + token;
  // A field that is present reads its value and fetches the next token; an absent one keeps its
  // default in r. The order is fixed, so a misplaced field fails at the check for the closing
  // token.
  if (token == "<NumDimsSelfRepaired>") {
    ReadBasicType(is, binary, &r.num_dims_self_repaired_);
    ReadToken(is, binary, &token);
  }
  if (token == "<NumDimsProcessed>") {
    ReadBasicType(is, binary, &r.num_dims_processed_);
    ReadToken(is, binary, &token);
  }
  if (token == "<SelfRepairLowerThreshold>") {
    ReadBasicType(is, binary, &r.self_repair_lower_threshold_);
    ReadToken(is, binary, &token);
  }
  if (token == "<SelfRepairUpperThreshold>") {
    ReadBasicType(is, binary, &r.self_repair_upper_threshold_);
    ReadToken(is, binary, &token);
  }
  if (token == "<SelfRepairScale>") {
    ReadBasicType(is, binary, &r.self_repair_scale_);
    ReadToken(is, binary, &token);
  }
  if (token != closing)
    KALDI_ERR << "Expected token " << closing << ", got " << token;
  // Parsing and checks are over, so the members can now change together. Swap exchanges the
  // vectors instead of copying them, and the old statistics are released with r.
  NonlinearComponent &self = *this;
  self.dim_ = r.dim_;
  self.block_dim_ = r.block_dim_;
  self.value_sum_.Swap(&r.value_sum_);
  self.deriv_sum_.Swap(&r.deriv_sum_);
  self.count_ = r.count_;
  self.oderiv_sumsq_.Swap(&r.oderiv_sumsq_);
  self.oderiv_count_ = r.oderiv_count_;
  self.num_dims_self_repaired_ = r.num_dims_self_repaired_;
  self.num_dims_processed_ = r.num_dims_processed_;
  self.self_repair_lower_threshold_ = r.self_repair_lower_threshold_;
  self.self_repair_upper_threshold_ = r.self_repair_upper_threshold_;
  self.self_repair_scale_ = r.self_repair_scale_;
}

// Leaves out what Read fills in by itself: a block dimension equal to dim_, unset thresholds and a
// self-repair scale of zero.
void NonlinearComponent::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<" + Type() + ">");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  if (block_dim_ != dim_) {
    WriteToken(os, binary, "<BlockDim>");
    WriteBasicType(os, binary, block_dim_);
  }
  // Statistics are stored as averages.
  WriteToken(os, binary, "<ValueAvg>");
  // The sums are kept in double while the averages go out in BaseFloat. A zero count skips the
  // scaling, which would divide by zero.
  Vector<BaseFloat> temp(value_sum_);
  if (count_ != 0.0) temp.Scale(1.0 / count_);
  temp.Write(os, binary);
  WriteToken(os, binary, "<DerivAvg>");
  // CopyFromVec needs equal dimensions, so temp takes the size of the next statistic, which may be
  // empty.
  temp.Resize(deriv_sum_.Dim());
  temp.CopyFromVec(deriv_sum_);
  if (count_ != 0.0) temp.Scale(1.0 / count_);
  temp.Write(os, binary);
  WriteToken(os, binary, "<Count>");
  WriteBasicType(os, binary, count_);
  WriteToken(os, binary, "<OderivRms>");
  temp.Resize(oderiv_sumsq_.Dim());
  temp.CopyFromVec(oderiv_sumsq_);
  // Read undoes these steps: a sum of 50 over a count of 200 gives 0.25 and is stored as 0.5.
  if (oderiv_count_ != 0.0) temp.Scale(1.0 / oderiv_count_);
  temp.ApplyFloor(0.0);
  temp.ApplyPow(0.5);
  temp.Write(os, binary);
  WriteToken(os, binary, "<OderivCount>");
  WriteBasicType(os, binary, oderiv_count_);
  WriteToken(os, binary, "<NumDimsSelfRepaired>");
  WriteBasicType(os, binary, num_dims_self_repaired_);
  WriteToken(os, binary, "<NumDimsProcessed>");
  WriteBasicType(os, binary, num_dims_processed_);
  if (self_repair_lower_threshold_ != kUnsetThreshold) {
    WriteToken(os, binary, "<SelfRepairLowerThreshold>");
    WriteBasicType(os, binary, self_repair_lower_threshold_);
  }
  if (self_repair_upper_threshold_ != kUnsetThreshold) {
    WriteToken(os, binary, "<SelfRepairUpperThreshold>");
    WriteBasicType(os, binary, self_repair_upper_threshold_);
  }
  if (self_repair_scale_ != 0.0) {
    WriteToken(os, binary, "<SelfRepairScale>");
    WriteBasicType(os, binary, self_repair_scale_);
  }
  WriteToken(os, binary, "</" + Type() + ">");
}

namespace {

// A number in few characters: no decimals from 10 to 10000, one from 0.995,
// two from 0.01, else one significant digit.
void PrintFloatSuccinctly(std::ostream &os, BaseFloat f) {
  // 123.4 prints as 123, 0.5 as 0.50 and 0.00123 as 0.001. 12345.67 is too large for this test and
  // takes the next branch, giving 12345.7. From 0.995 on, two decimals would round up to 1.00, so
  // one is used.
  if (std::fabs(f) < 10000.0 && std::fabs(f) >= 10.0)
    os << std::fixed << std::setprecision(0) << f;
  else if (std::fabs(f) >= 0.995)
    os << std::fixed << std::setprecision(1) << f;
  else if (std::fabs(f) >= 0.01)
    os << std::fixed << std::setprecision(2) << f;
  else
    os << std::setprecision(1) << f;
  // The fixed format and the precision persist on a stream, so both return to their defaults for
  // what the caller prints next.
  os.unsetf(std::ios_base::floatfield);
  os << std::setprecision(6);
}

}  // namespace

// Fewer than 10 elements are listed one by one, and an empty vector gives [ ]. Longer vectors are
// reduced to percentiles, mean and standard deviation, so the text stays short whatever the
// dimension.
std::string SummarizeVector(const VectorBase<BaseFloat> &vec) {
  std::ostringstream os;
  if (vec.Dim() < 10) {
    os << "[ ";
    for (int32 i = 0; i < vec.Dim(); i++) {
      PrintFloatSuccinctly(os, vec(i));
      os << ' ';
    }
    os << "]";
    return os.str();
  }
  // The deviation is the root of the mean square minus the squared mean: five values of 1 and five
  // of 3 have mean 2 and mean square 5, hence stddev 1.
  BaseFloat mean = vec.Sum() / vec.Dim(),
            stddev = std::sqrt(VecVec(vec, vec) / vec.Dim() - mean * mean);
  static const int32 kPercentiles[] = {0,  1,  2,  5,  10, 20, 50,
                                       80, 90, 95, 98, 99, 100};
  os << "[percentiles(0,1,2,5 10,20,50,80,90 95,98,99,100)=(";
  std::vector<BaseFloat> sorted(vec.Data(), vec.Data() + vec.Dim());
  std::sort(sorted.begin(), sorted.end());
  int32 n = vec.Dim() - 1, count = 13;
  for (int32 i = 0; i < count; i++) {
    // The integer division rounds the position down, without interpolation. With 10 elements n is
    // 9, so the 50th percentile is sorted[4] and the 100th is sorted[9], the maximum.
    PrintFloatSuccinctly(os, sorted[(n * kPercentiles[i]) / 100]);
    // The blanks after the 4th and 9th numbers repeat the grouping of the label above.
    if (i + 1 < count) os << (i == 3 || i == 8 ? ' ' : ',');
  }
  // PrintFloatSuccinctly has put the precision back to 6, so it is set again for the last two
  // numbers.
  os << std::setprecision(3);
  os << "), mean=" << mean << ", stddev=" << stddev << "]";
  return os.str();
}

}  // namespace nnet3
}  // namespace kaldi
