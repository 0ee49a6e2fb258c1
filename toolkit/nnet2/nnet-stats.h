// Statistics of the hidden layers of a network: how the average derivative
// and the average value of each nonlinearity after an affine component are
// distributed, from the counts the nonlinear components keep.
#ifndef KALDI_NNET2_NNET_STATS_H_
#define KALDI_NNET2_NNET_STATS_H_

#include <ostream>
#include <vector>

#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

struct NnetStatsConfig {
  BaseFloat bucket_width;  // width of the buckets of average derivatives

  NnetStatsConfig() : bucket_width(0.025) {}
};

// The statistics of the nonlinearity that follows affine component
// affine_component_index, bucketed by average derivative.
class NnetStats {
 public:
  NnetStats(int32 affine_component_index, BaseFloat bucket_width)
      : affine_component_index_(affine_component_index),
        bucket_width_(bucket_width),
        global_(0, -1) {}

  // One unit's average derivative (non-negative) and average value.
  void AddStats(BaseFloat avg_deriv, BaseFloat avg_value);
  // Every unit of the nonlinear component after the affine component.
  void AddStatsFromNnet(const Nnet &nnet);
  // A text report: one line per bucket, then the totals.
  void PrintStats(std::ostream &os);

 private:
  struct StatsElement {
    BaseFloat deriv_begin, deriv_end;  // the bucket's range of derivatives
    BaseFloat deriv_sum, deriv_sumsq;
    BaseFloat abs_value_sum, abs_value_sumsq;
    int32 count;
    StatsElement(BaseFloat deriv_begin, BaseFloat deriv_end)
        : deriv_begin(deriv_begin),
          deriv_end(deriv_end),
          deriv_sum(0.0),
          deriv_sumsq(0.0),
          abs_value_sum(0.0),
          abs_value_sumsq(0.0),
          count(0) {}
    void AddStats(BaseFloat avg_deriv, BaseFloat avg_value);
    void PrintStats(std::ostream &os);
  };
  int32 BucketFor(BaseFloat avg_deriv);

  int32 affine_component_index_;
  BaseFloat bucket_width_;
  std::vector<StatsElement> buckets_;
  StatsElement global_;
};

// One NnetStats for each affine component followed by a nonlinear one that
// is not a softmax, in network order; *stats must be empty.
void GetNnetStats(const NnetStatsConfig &config, const Nnet &nnet,
                  std::vector<NnetStats> *stats);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_STATS_H_
