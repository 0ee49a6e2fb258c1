/*
 * Summarises how the units of nonlinear layers behave, through the mean and spread of their
 * average derivatives and absolute average values. GetNnetStats picks the layers and creates one
 * NnetStats for each; AddStatsFromNnet turns the sums stored in a nonlinear component into one
 * pair of averages per unit; AddStats enters each pair in a derivative bucket and in the global
 * totals. Nothing is reset, so repeated calls accumulate until PrintStats is used.
 */
#include "nnet2/nnet-stats.h"

#include <cmath>

namespace kaldi {
namespace nnet2 {

void NnetStats::StatsElement::PrintStats(std::ostream &os) {
  // An empty element divides by 1 instead of 0 and prints zeros. For derivatives 0.1 and 0.3 the
  // mean is 0.2 and the deviation sqrt(0.05 - 0.04) = 0.1.
  BaseFloat c = (count == 0 ? 1 : count), deriv_mean = deriv_sum / c,
            deriv_stddev = std::sqrt(deriv_sumsq / c - deriv_mean * deriv_mean),
            abs_value_mean = abs_value_sum / c,
            abs_value_stddev = std::sqrt(abs_value_sumsq / c -
                                         abs_value_mean * abs_value_mean);
  os << '[' << deriv_begin << ':' << deriv_end << "] count=" << count
     << ", deriv mean,stddev=" << deriv_mean << ',' << deriv_stddev
     << ", abs-avg-value mean,stddev=" << abs_value_mean << ','
     << abs_value_stddev;
}

void NnetStats::StatsElement::AddStats(BaseFloat avg_deriv,
                                       BaseFloat avg_value) {
  count++;
  deriv_sum += avg_deriv;
  deriv_sumsq += avg_deriv * avg_deriv;
  abs_value_sum += std::abs(avg_value);
  abs_value_sumsq += avg_value * avg_value;
}

int32 NnetStats::BucketFor(BaseFloat avg_deriv) {
  // Written as a negation so that NaN is refused as well.
  if (!(avg_deriv >= 0.0))
    KALDI_ERR << "Average derivative " << avg_deriv << " is negative";
  if (!(bucket_width_ > 0.0))
    KALDI_ERR << "Bucket width " << bucket_width_ << " is not positive";
  // Rounds to the nearest multiple of the width, as the toolkit does.
  double index = avg_deriv / bucket_width_ + 0.5;
  // Checked before the cast, this keeps the index within int32 and stops a tiny width from filling
  // memory with buckets. With a width of 0.01, a derivative of 0.026 gives 3.1 and so bucket 3.
  if (index > 1.0e+6)
    KALDI_ERR << "Average derivative " << avg_deriv << " needs more than 1e6 "
              << "buckets of width " << bucket_width_;
  int32 i = static_cast<int32>(index);
  // Lower buckets are created too, even if they stay empty, so that a bucket's position equals its
  // index.
  while (i >= static_cast<int32>(buckets_.size()))
    buckets_.push_back(StatsElement(buckets_.size() * bucket_width_,
                                    (buckets_.size() + 1) * bucket_width_));
  return i;
}

void NnetStats::AddStats(BaseFloat avg_deriv, BaseFloat avg_value) {
  // Looked up first because it may throw; global_ and the buckets then still agree.
  int32 b = BucketFor(avg_deriv);
  global_.AddStats(avg_deriv, avg_value);
  buckets_[b].AddStats(avg_deriv, avg_value);
}

void NnetStats::AddStatsFromNnet(const Nnet &nnet) {
  int32 c = affine_component_index_;
  if (c < 0 || c + 1 >= nnet.NumComponents())
    KALDI_ERR << "No affine component " << c << " followed by a nonlinear "
              << "one in a network of " << nnet.NumComponents()
              << " components";
  if (dynamic_cast<const AffineComponent *>(&nnet.GetComponent(c)) == NULL)
    KALDI_ERR << "Component " << c << " is a " << nnet.GetComponent(c).Type()
              << ", not an affine component";
  const NonlinearComponent *nc =
      dynamic_cast<const NonlinearComponent *>(&nnet.GetComponent(c + 1));
  if (nc == NULL)
    KALDI_ERR << "Component " << (c + 1) << " is a "
              << nnet.GetComponent(c + 1).Type()
              << ", not a nonlinear component";
  double count = nc->Count();
  // Without a count there are no averages to take; the object stays as it was.
  if (count == 0) {
    KALDI_WARN << "No stats stored with nonlinear component";
    return;
  }
  const CuVector<double> &value_sum = nc->ValueSum(),
                         &deriv_sum = nc->DerivSum();
  if (value_sum.Dim() != deriv_sum.Dim())
    KALDI_ERR << "Error computing nnet stats: probably you are "
              << "trying to compute stats for a sigmoid layer.";
  // Each unit counts once, however many frames its averages cover.
  for (int32 i = 0; i < value_sum.Dim(); i++)
    AddStats(deriv_sum(i) / count, value_sum(i) / count);
}

void NnetStats::PrintStats(std::ostream &os) {
  os << "Stats for buckets:" << std::endl;
  for (StatsElement &b : buckets_) {
    b.PrintStats(os);
    os << std::endl;
  }
  os << "Global stats: ";
  global_.PrintStats(os);
  os << std::endl;
}

void GetNnetStats(const NnetStatsConfig &config, const Nnet &nnet,
                  std::vector<NnetStats> *stats) {
  if (!stats->empty())
    KALDI_ERR << "GetNnetStats: the list of statistics must start empty, it "
              << "holds " << stats->size();
  // Stopping one short of the end ensures that component c + 1 exists.
  for (int32 c = 0; c + 1 < nnet.NumComponents(); c++) {
    if (dynamic_cast<const AffineComponent *>(&nnet.GetComponent(c)) == NULL)
      continue;
    const Component &next = nnet.GetComponent(c + 1);
    // Softmax layers are left out although they also pass the test for a nonlinear component.
    if (dynamic_cast<const NonlinearComponent *>(&next) == NULL ||
        dynamic_cast<const SoftmaxComponent *>(&next) != NULL)
      continue;
    // A layer without stored counts still gets its entry, with no data in it.
    stats->push_back(NnetStats(c, config.bucket_width));
    stats->back().AddStatsFromNnet(nnet);
  }
}

}  // namespace nnet2
}  // namespace kaldi
