/*
 * Implements cluster statistics as plain sums, so merging two clusters adds their fields, removing
 * a part subtracts them, and Objf() works from the sums alone without the original points. Add and
 * Sub first pass the other operand through SameType, then combine the fields. ReadNew builds an
 * empty object and fills it with the private Read, which must take the fields in the order Write
 * puts them out. Subtraction can leave small rounding errors or a negative count, and the three
 * classes treat that differently: the scalar one raises an error in Objf(), while the others warn
 * or clamp to zero.
 */
#include "tree/clusterable-classes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

#include "base/kaldi-math.h"

namespace kaldi {

namespace {

// The other operand of Add or Sub, which must be of the same type.
template <class C>
const C &SameType(const Clusterable &other, const char *type) {
  // This check is what makes the unchecked downcast below valid, so the string passed in must be
  // the one that C::Type() returns.
  if (other.Type() != type)
    KALDI_ERR << "Cannot combine clusterable statistics of type " << type
              << " with statistics of type " << other.Type();
  return static_cast<const C &>(other);
}

}  // namespace

// Uses sum (x - mean)^2 = x2 - x^2 / count. For the values 1 and 3 the sums are x = 4, x2 = 10 and
// count = 2, giving -(10 - 16 / 2) = -2.
BaseFloat ScalarClusterable::Objf() const {
  // Empty statistics score 0; returning here also avoids dividing by zero.
  if (count_ == 0) return 0;
  if (count_ < 0)
    KALDI_ERR << "ScalarClusterable::Objf(), negative count " << count_;
  return -(x2_ - x_ * x_ / count_);
}

void ScalarClusterable::Add(const Clusterable &other_in) {
  const ScalarClusterable &other =
      SameType<ScalarClusterable>(other_in, "scalar");
  x_ += other.x_;
  x2_ += other.x2_;
  count_ += other.count_;
}

// The count is not clamped, so taking away more than was added shows up only as an error in a
// later Objf().
void ScalarClusterable::Sub(const Clusterable &other_in) {
  const ScalarClusterable &other =
      SameType<ScalarClusterable>(other_in, "scalar");
  x_ -= other.x_;
  x2_ -= other.x2_;
  count_ -= other.count_;
}

Clusterable *ScalarClusterable::Copy() const {
  ScalarClusterable *ans = new ScalarClusterable();
  // Adding to a zeroed object copies the three sums.
  ans->Add(*this);
  return ans;
}

void ScalarClusterable::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "SCL");
  WriteBasicType(os, binary, x_);
  WriteBasicType(os, binary, x2_);
  WriteBasicType(os, binary, count_);
}

Clusterable *ScalarClusterable::ReadNew(std::istream &is, bool binary) const {
  // The unique_ptr frees the object if Read throws on malformed input; on success release() hands
  // ownership to the caller.
  std::unique_ptr<ScalarClusterable> sc(new ScalarClusterable());
  sc->Read(is, binary);
  return sc.release();
}

void ScalarClusterable::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "SCL");
  ReadBasicType(is, binary, &x_);
  ReadBasicType(is, binary, &x2_);
  ReadBasicType(is, binary, &count_);
}

std::string ScalarClusterable::Info() {
  std::ostringstream str;
  if (count_ == 0)
    str << "[empty]";
  else
    str << "[mean " << (x_ / count_) << ", var "
        << (x2_ / count_ - (x_ * x_ / (count_ * count_))) << "]";
  return str.str();
}

// The sums arrive already accumulated, so count must be the total weight behind them; it is not
// checked against them.
GaussClusterable::GaussClusterable(const Vector<BaseFloat> &x_stats,
                                   const Vector<BaseFloat> &x2_stats,
                                   BaseFloat var_floor, BaseFloat count)
    : count_(count), stats_(2, x_stats.Dim()), var_floor_(var_floor) {
  if (x2_stats.Dim() != x_stats.Dim())
    KALDI_ERR << "GaussClusterable: statistics of dimensions " << x_stats.Dim()
              << " and " << x2_stats.Dim();
  stats_.Row(0).CopyFromVec(x_stats);
  stats_.Row(1).CopyFromVec(x2_stats);
}

SubVector<double> GaussClusterable::x_stats() const {
  // A default-constructed object has a matrix without rows, so there is no row to return. The
  // result is a view into stats_, not a copy, and must not outlive this object.
  if (stats_.NumRows() != 2)
    KALDI_ERR << "GaussClusterable::x_stats(), the statistics are empty.";
  return stats_.Row(0);
}

SubVector<double> GaussClusterable::x2_stats() const {
  if (stats_.NumRows() != 2)
    KALDI_ERR << "GaussClusterable::x2_stats(), the statistics are empty.";
  return stats_.Row(1);
}

// Keeps the dimension and the variance floor, so the object can accumulate again at once.
void GaussClusterable::SetZero() {
  count_ = 0;
  stats_.SetZero();
}

// With weight 2, a component of 3 adds 2 to the count, 6 to its sum and 18 to its sum of squares.
void GaussClusterable::AddStats(const VectorBase<BaseFloat> &vec,
                                BaseFloat weight) {
  if (stats_.NumRows() != 2 || vec.Dim() != stats_.NumCols())
    KALDI_ERR << "GaussClusterable::AddStats(), a vector of dimension "
              << vec.Dim() << " for statistics of dimension "
              << stats_.NumCols();
  count_ += weight;
  stats_.Row(0).AddVec(weight, vec);
  stats_.Row(1).AddVec2(weight, vec);
}

void GaussClusterable::Add(const Clusterable &other_in) {
  const GaussClusterable &other = SameType<GaussClusterable>(other_in, "gauss");
  // Both shapes must match, so an object without a dimension cannot take in one that has one. The
  // variance floor of this object stays; the other's is ignored.
  if (other.stats_.NumRows() != stats_.NumRows() ||
      other.stats_.NumCols() != stats_.NumCols())
    KALDI_ERR << "GaussClusterable::Add(), statistics of dimension "
              << other.stats_.NumCols() << " added to dimension "
              << stats_.NumCols();
  count_ += other.count_;
  stats_.AddMat(1.0, other.stats_);
}

void GaussClusterable::Sub(const Clusterable &other_in) {
  const GaussClusterable &other = SameType<GaussClusterable>(other_in, "gauss");
  if (other.stats_.NumRows() != stats_.NumRows() ||
      other.stats_.NumCols() != stats_.NumCols())
    KALDI_ERR << "GaussClusterable::Sub(), statistics of dimension "
              << other.stats_.NumCols() << " subtracted from dimension "
              << stats_.NumCols();
  count_ -= other.count_;
  stats_.AddMat(-1.0, other.stats_);
}

Clusterable *GaussClusterable::Copy() const {
  GaussClusterable *ans = new GaussClusterable();
  ans->count_ = count_;
  ans->stats_ = stats_;
  ans->var_floor_ = var_floor_;
  return ans;
}

void GaussClusterable::Scale(BaseFloat f) {
  // Written as a negated comparison so that NaN is rejected too; zero is allowed.
  if (!(f >= 0.0))
    KALDI_ERR << "GaussClusterable::Scale(), negative scale " << f;
  count_ *= f;
  stats_.Scale(f);
}

void GaussClusterable::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "GCL");
  WriteBasicType(os, binary, count_);
  WriteBasicType(os, binary, var_floor_);
  stats_.Write(os, binary);
}

Clusterable *GaussClusterable::ReadNew(std::istream &is, bool binary) const {
  std::unique_ptr<GaussClusterable> gc(new GaussClusterable());
  gc->Read(is, binary);
  return gc.release();
}

void GaussClusterable::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "GCL");
  ReadBasicType(is, binary, &count_);
  ReadBasicType(is, binary, &var_floor_);
  stats_.Read(is, binary);
  // Accepts the 0 by 0 matrix that a default-constructed object writes, besides the normal two
  // rows.
  if (stats_.NumRows() != 2 &&
      !(stats_.NumRows() == 0 && stats_.NumCols() == 0))
    KALDI_ERR << "GaussClusterable::Read(), statistics with "
              << stats_.NumRows() << " rows (expected 2).";
}

BaseFloat GaussClusterable::Objf() const {
  // Subtraction may leave a count slightly below zero, so this counts as empty and only values
  // under -0.1 are reported.
  if (count_ <= 0.0) {
    if (count_ < -0.1)
      KALDI_WARN << "GaussClusterable::Objf(), count is negative " << count_;
    return 0.0;
  }
  int32 dim = stats_.NumCols();
  if (dim > 0 && stats_.NumRows() != 2)
    KALDI_ERR << "GaussClusterable::Objf(), malformed statistics.";
  Vector<double> vars(dim);
  double objf_per_frame = 0.0;
  for (int32 d = 0; d < dim; d++) {
    double mean = stats_(0, d) / count_,
           var = stats_(1, d) / count_ - mean * mean,
           floored_var = std::max(var, var_floor_);
    vars(d) = floored_var;
    // The unfloored variance measures the data's spread and the floored one is the model's, so
    // this term is -0.5 unless the floor applies.
    objf_per_frame += -0.5 * var / floored_var;
  }
  // Adds the log-determinant and constant terms. One dimension with count 2, sum 4 and squares 10
  // has variance 1; with a lower floor, the per-frame value is -0.5 - 0.919 = -1.419, or about
  // -2.838 in total.
  objf_per_frame += -0.5 * (vars.SumLog() + M_LOG_2PI * dim);
  // A variance and floor that are both zero give 0 / 0 above, which ends here.
  if (KALDI_ISNAN(objf_per_frame)) {
    KALDI_WARN << "GaussClusterable::Objf(), objf is NaN";
    return 0.0;
  }
  return objf_per_frame * count_;
}

VectorClusterable::VectorClusterable(const Vector<BaseFloat> &vector,
                                     BaseFloat weight)
    : weight_(weight), stats_(vector), sumsq_(0.0) {
  if (!(weight >= 0.0))
    KALDI_ERR << "VectorClusterable: negative weight " << weight;
  stats_.Scale(weight);
  // Uses the unscaled argument, since stats_ already carries the weight. Vector (1, 2) with weight
  // 3 gives stats_ (3, 6) and sumsq_ 15, so Objf() is -(15 - 45 / 3) = 0.
  sumsq_ = VecVec(vector, vector) * weight;
}

void VectorClusterable::Add(const Clusterable &other_in) {
  const VectorClusterable &other =
      SameType<VectorClusterable>(other_in, "vector");
  if (other.stats_.Dim() != stats_.Dim())
    KALDI_ERR << "VectorClusterable::Add(), dimension " << other.stats_.Dim()
              << " added to dimension " << stats_.Dim();
  weight_ += other.weight_;
  stats_.AddVec(1.0, other.stats_);
  sumsq_ += other.sumsq_;
}

void VectorClusterable::Sub(const Clusterable &other_in) {
  const VectorClusterable &other =
      SameType<VectorClusterable>(other_in, "vector");
  if (other.stats_.Dim() != stats_.Dim())
    KALDI_ERR << "VectorClusterable::Sub(), dimension " << other.stats_.Dim()
              << " subtracted from dimension " << stats_.Dim();
  weight_ -= other.weight_;
  sumsq_ -= other.sumsq_;
  stats_.AddVec(-1.0, other.stats_);
  if (weight_ < 0.0) {
    // The tolerance grows with the amount removed: after subtracting weight 10000, a remainder of
    // -0.5 is silent because the limit is then -1.
    if (weight_ < -0.1 && weight_ < -0.0001 * std::fabs(other.weight_))
      KALDI_WARN << "Negative weight encountered " << weight_;
    weight_ = 0.0;
  }
  // With no weight left, what remains in the sums is rounding residue; clearing it keeps it out of
  // later additions. This must follow the subtractions and the clamp.
  if (weight_ == 0.0) {
    sumsq_ = 0.0;
    stats_.Set(0.0);
  }
}

Clusterable *VectorClusterable::Copy() const {
  VectorClusterable *ans = new VectorClusterable();
  ans->weight_ = weight_;
  ans->sumsq_ = sumsq_;
  ans->stats_ = stats_;
  return ans;
}

void VectorClusterable::Scale(BaseFloat f) {
  if (!(f >= 0.0))
    KALDI_ERR << "VectorClusterable::Scale(), negative scale " << f;
  weight_ *= f;
  stats_.Scale(f);
  sumsq_ *= f;
}

void VectorClusterable::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "VCL");
  WriteToken(os, binary, "<Weight>");
  WriteBasicType(os, binary, weight_);
  WriteToken(os, binary, "<Sumsq>");
  WriteBasicType(os, binary, sumsq_);
  WriteToken(os, binary, "<Stats>");
  stats_.Write(os, binary);
}

Clusterable *VectorClusterable::ReadNew(std::istream &is, bool binary) const {
  std::unique_ptr<VectorClusterable> vc(new VectorClusterable());
  vc->Read(is, binary);
  return vc.release();
}

void VectorClusterable::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "VCL");
  ExpectToken(is, binary, "<Weight>");
  ReadBasicType(is, binary, &weight_);
  ExpectToken(is, binary, "<Sumsq>");
  ReadBasicType(is, binary, &sumsq_);
  ExpectToken(is, binary, "<Stats>");
  stats_.Read(is, binary);
}

BaseFloat VectorClusterable::Objf() const {
  double direct_sumsq;
  // Weights at or below the smallest normal BaseFloat skip the division, which could otherwise
  // divide by zero or blow up.
  if (weight_ > std::numeric_limits<BaseFloat>::min())
    direct_sumsq = VecVec(stats_, stats_) / weight_;
  else
    direct_sumsq = 0.0;
  double ans = -(sumsq_ - direct_sumsq);
  // The exact value cannot be positive for non-negative weights, so a small excess is taken as
  // rounding and clamped, with a warning only above 1.
  if (ans > 0.0) {
    if (ans > 1.0)
      KALDI_WARN << "Positive objective function encountered (treating as "
                 << "zero): " << ans;
    ans = 0.0;
  }
  return ans;
}

}  // namespace kaldi
