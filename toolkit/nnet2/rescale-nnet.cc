/*
 * Runs the examples forward one component at a time and, at each affine component feeding a hidden
 * nonlinearity, searches for the scale that brings the nonlinearity's mean derivative to a target.
 * Rescale() collects these layers first, since a layer's target depends on whether it is the first
 * or last of them. What is passed on is the output of the rescaled layer, so later layers are
 * tuned to the input they will really receive.
 */
#include "nnet2/rescale-nnet.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "nnet2/nnet-update.h"

namespace kaldi {
namespace nnet2 {

namespace {

class NnetRescaler {
 public:
  NnetRescaler(const NnetRescaleConfig &config,
               const std::vector<NnetExample> &examples, Nnet *nnet)
      : config_(config), examples_(examples), nnet_(nnet) {}

  void Rescale() {
    // Softmax is a NonlinearComponent too, so it needs its own test to keep the output layer's
    // scale untouched. Other nonlinearities are collected here and refused later by
    // GetTargetAvgDeriv().
    for (int32 c = 0; c + 1 < nnet_->NumComponents(); c++) {
      const Component &next = nnet_->GetComponent(c + 1);
      if (dynamic_cast<AffineComponent *>(&nnet_->GetComponent(c)) != NULL &&
          dynamic_cast<const NonlinearComponent *>(&next) != NULL &&
          dynamic_cast<const SoftmaxComponent *>(&next) == NULL)
        relevant_.insert(c);
    }
    Matrix<BaseFloat> input;
    FormatNnetInput(*nnet_, examples_, &input);
    int32 num_chunks = examples_.size();
    // Each example is one chunk, just wide enough in context to give one output frame.
    nnet_->ComputeChunkInfo(1 + nnet_->LeftContext() + nnet_->RightContext(),
                            num_chunks, &chunk_info_);
    CuMatrix<BaseFloat> cur_data(input), next_data;
    for (int32 c = 0; c < nnet_->NumComponents(); c++) {
      // Component c is the nonlinearity here, and cur_data holds the output of the affine
      // component c - 1 before its scaling.
      if (relevant_.count(c - 1) == 1)
        RescaleComponent(c - 1, &cur_data, &next_data);
      else
        nnet_->GetComponent(c).Propagate(chunk_info_[c], chunk_info_[c + 1],
                                         cur_data, &next_data);
      cur_data.Swap(&next_data);
    }
  }

 private:
  BaseFloat GetTargetAvgDeriv(int32 c) const {
    const Component &nc = nnet_->GetComponent(c + 1);
    BaseFloat factor;
    // The factor is the largest slope of the function, so targets are fractions of it: a first
    // sigmoid layer with target 0.3 aims at 0.25 * 0.3 = 0.075.
    if (dynamic_cast<const SigmoidComponent *>(&nc) != NULL)
      factor = 0.25;
    else if (dynamic_cast<const TanhComponent *>(&nc) != NULL)
      factor = 1.0;
    else
      KALDI_ERR << "This type of nonlinear component is not handled: index  "
                << c;
    // With a single relevant layer, which is both first and last, the first-layer target wins.
    if (c == *relevant_.begin())
      return factor * config_.target_first_layer_avg_deriv;
    if (c == *relevant_.rbegin())
      return factor * config_.target_last_layer_avg_deriv;
    return factor * config_.target_avg_deriv;
  }

  // The average derivative of nonlinear component c + 1 over `in` scaled
  // by `scale`; its output in *out.
  BaseFloat AvgDeriv(int32 c, const CuMatrixBase<BaseFloat> &in,
                     BaseFloat scale, CuMatrix<BaseFloat> *out) const {
    // Scaling the affine output equals scaling its weights and bias, so trial scales need no
    // change to the network. Backpropagating ones leaves the bare derivative of each element in
    // deriv.
    const Component &nc = nnet_->GetComponent(c + 1);
    CuMatrix<BaseFloat> scaled(in), ones(in.NumRows(), in.NumCols()), deriv;
    scaled.Scale(scale);
    ones.Set(1.0);
    nc.Propagate(chunk_info_[c + 1], chunk_info_[c + 2], scaled, out);
    nc.Backprop(chunk_info_[c + 1], chunk_info_[c + 2], scaled, *out, ones,
                NULL, &deriv);
    return deriv.Sum() / (in.NumRows() * in.NumCols());
  }

  // c is the affine component, c + 1 the nonlinearity; *cur_data is the
  // affine component's output, *next_data receives the nonlinearity's
  // output after the rescaling.
  void RescaleComponent(int32 c, CuMatrix<BaseFloat> *cur_data,
                        CuMatrix<BaseFloat> *next_data) {
    BaseFloat target = GetTargetAvgDeriv(c), scaling = 1.0;
    BaseFloat avg_deriv = AvgDeriv(c, *cur_data, 1.0, next_data),
              orig_avg_deriv = avg_deriv;
    for (int32 iter = 0; iter < config_.num_iters; iter++) {
      CuMatrix<BaseFloat> tmp;
      BaseFloat moved = AvgDeriv(c, *cur_data, scaling + config_.delta, &tmp);
      BaseFloat gradient = (moved - avg_deriv) / config_.delta;
      // Written as a negation so that a NaN gradient is refused as well.
      if (!(gradient < 0.0))
        KALDI_ERR << "Rescaling component " << c << ": the average derivative "
                  << "does not fall as the scale grows (gradient " << gradient
                  << "); the layer is saturated or its input is constant";
      // Newton step, limited relative to the current scale. With target 0.3, average 0.5 and
      // gradient -0.4 the step is 0.5; at scale 1 and max_change 0.2 it is cut to 0.2, giving 1.2.
      BaseFloat change = (target - avg_deriv) / gradient;
      if (std::abs(change / scaling) > config_.max_change)
        change = scaling * config_.max_change * (change > 0.0 ? 1.0 : -1.0);
      scaling += change;
      // Evaluated after every step, so that *next_data matches the final scale when the loop ends.
      avg_deriv = AvgDeriv(c, *cur_data, scaling, next_data);
      if (std::abs(change) < config_.min_change) break;
    }
    dynamic_cast<UpdatableComponent &>(nnet_->GetComponent(c)).Scale(scaling);
    KALDI_LOG << "For component " << c << ", scaling parameters by " << scaling
              << "; average derivative changed from " << orig_avg_deriv
              << " to " << avg_deriv << "; target was " << target;
  }

  const NnetRescaleConfig &config_;
  const std::vector<NnetExample> &examples_;
  Nnet *nnet_;
  std::vector<ChunkInfo> chunk_info_;
  // Ordered, so begin() and rbegin() are the first and last hidden layers.
  std::set<int32> relevant_;
};

}  // namespace

void RescaleNnet(const NnetRescaleConfig &rescale_config,
                 const std::vector<NnetExample> &examples, Nnet *nnet) {
  NnetRescaler rescaler(rescale_config, examples, nnet);
  rescaler.Rescale();
}

}  // namespace nnet2
}  // namespace kaldi
