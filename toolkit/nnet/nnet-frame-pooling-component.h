// Weighted pooling of spliced frames: the input is num_frames blocks of
// feature_dim columns; pool p is the weighted sum of the blocks
// offset_[p] .. offset_[p] + weight_[p].Dim() - 1.
#ifndef KALDI_NNET_NNET_FRAME_POOLING_COMPONENT_H_
#define KALDI_NNET_NNET_FRAME_POOLING_COMPONENT_H_

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Reduces a window of spliced frames to a few pooled frames, each a weighted sum over consecutive
// input frames, with weights that can be trained. InitData derives the frame ranges from offsets
// around the central frame, while ReadData takes them as stored. Both hand the result to SetPools,
// which checks it and is the one place that installs offsets and weights. PropagateFnc and Update
// then index the input without further range checks, relying on that.
class FramePoolingComponent : public UpdatableComponent {
 public:
  FramePoolingComponent(int32 dim_in, int32 dim_out)
      : UpdatableComponent(dim_in, dim_out),
        feature_dim_(0),
        normalize_(false) {}
  ~FramePoolingComponent() {}

  Component *Copy() const { return new FramePoolingComponent(*this); }
  ComponentType GetType() const { return kFramePoolingComponent; }

  // <FeatureDim>, <CentralOffset> [..], <PoolSize> [..] (a negative size
  // pools towards the past), optional <PoolWeight> [..] (else uniform),
  // <LearnRateCoef>, <Normalize>.
  void InitData(std::istream &is) {
    // Everything is gathered in locals and stored at the end, so an error on the way leaves the
    // component as it was.
    std::vector<int32> pool_size, central_offset;
    Vector<BaseFloat> pool_weight;
    // A configuration without <LearnRateCoef> gets 0.01, whatever the member held before.
    float learn_rate_coef = 0.01;
    // In a new component this is 0, so leaving out <FeatureDim> fails the assertion after the
    // loop.
    int32 feature_dim = feature_dim_;
    bool normalize = normalize_;
    std::string token;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<FeatureDim>")
        ReadBasicType(is, false, &feature_dim);
      else if (token == "<CentralOffset>")
        ReadIntegerVector(is, false, &central_offset);
      else if (token == "<PoolSize>")
        ReadIntegerVector(is, false, &pool_size);
      else if (token == "<PoolWeight>")
        pool_weight.Read(is, false);
      else if (token == "<LearnRateCoef>")
        ReadBasicType(is, false, &learn_rate_coef);
      else if (token == "<Normalize>")
        ReadBasicType(is, false, &normalize);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (FeatureDim|CentralOffset <vec>|PoolSize "
                     "<vec>|LearnRateCoef|Normalize)";
    }
    KALDI_ASSERT(feature_dim > 0);
    KALDI_ASSERT(central_offset.size() > 0);
    KALDI_ASSERT(central_offset.size() == pool_size.size());
    int32 num_frames = InputDim() / feature_dim;
    // For an even number of frames this is the earlier of the two middle ones: 11 frames give 5,
    // and 10 give 4.
    int32 central_frame = (num_frames - 1) / 2;
    int32 num_pools = central_offset.size();
    std::vector<int32> offset(num_pools);
    std::vector<Vector<BaseFloat> > weight(num_pools);
    for (int32 p = 0; p < num_pools; p++) {
      // Size 0 would divide by zero in the uniform weight below, and a pool cannot be longer than
      // the input. Whether it also lies inside the input is left to SetPools.
      if (pool_size[p] == 0 || std::abs(pool_size[p]) > num_frames)
        KALDI_ERR << "FramePoolingComponent: pool size " << pool_size[p]
                  << " for " << num_frames << " frames";
      // A positive size starts at the central frame plus offset, and a negative one ends there.
      // With 11 frames and central offset 1, size 3 covers frames 6 to 8. Size -3 adds min(0, -2)
      // = -2, starts at 4 and covers 4 to 6.
      offset[p] =
          central_frame + central_offset[p] + std::min(0, pool_size[p] + 1);
      weight[p].Resize(std::abs(pool_size[p]));
      weight[p].Set(1.0 / std::abs(pool_size[p]));
    }
    // The weights of all pools are given as one vector, in pool order and from the earliest frame
    // of each pool. Sizes -2 and 3 need exactly 5 values, the first two for the first pool. They
    // are used as given, because <Normalize> acts only in Update.
    if (pool_weight.Dim() != 0) {
      KALDI_LOG << "Initializing from pool-weight vector";
      int32 num_weights = 0;
      for (int32 p = 0; p < num_pools; p++) {
        // Checked before each copy so that the range stays inside the vector; surplus weights are
        // caught after the loop.
        if (num_weights + weight[p].Dim() > pool_weight.Dim())
          KALDI_ERR << "FramePoolingComponent: <PoolWeight> has "
                    << pool_weight.Dim() << " weights, too few";
        weight[p].CopyFromVec(pool_weight.Range(num_weights, weight[p].Dim()));
        num_weights += weight[p].Dim();
      }
      KALDI_ASSERT(num_weights == pool_weight.Dim());
    }
    SetPools(feature_dim, offset, &weight);
    learn_rate_coef_ = learn_rate_coef;
    normalize_ = normalize;
  }

  // No token is optional here, and the order is that of WriteData.
  void ReadData(std::istream &is, bool binary) {
    int32 feature_dim;
    bool normalize;
    BaseFloat learn_rate_coef;
    std::vector<int32> offset;
    ExpectToken(is, binary, "<FeatureDim>");
    ReadBasicType(is, binary, &feature_dim);
    ExpectToken(is, binary, "<LearnRateCoef>");
    ReadBasicType(is, binary, &learn_rate_coef);
    ExpectToken(is, binary, "<Normalize>");
    ReadBasicType(is, binary, &normalize);
    ExpectToken(is, binary, "<FrameOffset>");
    ReadIntegerVector(is, binary, &offset);
    ExpectToken(is, binary, "<FrameWeight>");
    // Done before the weights are allocated, so a bad count of offsets cannot request a huge
    // vector. It also makes feature_dim fit for the remainders below.
    if (feature_dim <= 0 ||
        offset.size() > static_cast<size_t>(std::max(output_dim_, 0)))
      KALDI_ERR << "FramePoolingComponent: " << offset.size()
                << " pools of feature dimension " << feature_dim
                << " for output dimension " << output_dim_;
    std::vector<Vector<BaseFloat> > weight(offset.size());
    for (size_t p = 0; p < offset.size(); p++) weight[p].Read(is, binary);
    KALDI_ASSERT(input_dim_ % feature_dim == 0);
    KALDI_ASSERT(output_dim_ % feature_dim == 0);
    SetPools(feature_dim, offset, &weight);
    learn_rate_coef_ = learn_rate_coef;
    normalize_ = normalize;
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<FeatureDim>");
    WriteBasicType(os, binary, feature_dim_);
    WriteToken(os, binary, "<LearnRateCoef>");
    WriteBasicType(os, binary, learn_rate_coef_);
    WriteToken(os, binary, "<Normalize>");
    WriteBasicType(os, binary, normalize_);
    WriteToken(os, binary, "<FrameOffset>");
    WriteIntegerVector(os, binary, offset_);
    WriteToken(os, binary, "<FrameWeight>");
    for (size_t p = 0; p < offset_.size(); p++) weight_[p].Write(os, binary);
  }

  // Counts the weights alone, as the offsets are fixed and not trained.
  int32 NumParams() const {
    int32 ans = 0;
    for (size_t p = 0; p < weight_.size(); p++) ans += weight_[p].Dim();
    return ans;
  }

  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ERR << "Unimplemented.";
  }

  // Lays the weights out pool after pool, in the order <PoolWeight> uses.
  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    int32 offset = 0;
    for (size_t p = 0; p < weight_.size(); p++) {
      params->Range(offset, weight_[p].Dim()).CopyFromVec(weight_[p]);
      offset += weight_[p].Dim();
    }
    KALDI_ASSERT(offset == params->Dim());
  }

  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ERR << "Unimplemented.";
  }

  std::string Info() const {
    std::ostringstream oss;
    oss << "\n  (offset,weights) : ";
    for (size_t p = 0; p < weight_.size(); p++)
      oss << "(" << offset_[p] << "," << weight_[p] << "), ";
    return oss.str();
  }

  std::string InfoGradient() const {
    std::ostringstream oss;
    oss << "\n  lr-coef " << ToString(learn_rate_coef_);
    oss << "\n  (offset,weights_grad) : ";
    // Empty until the first Update after the pools were set, in which case only the headings are
    // printed.
    for (size_t p = 0; p < weight_diff_.size(); p++) {
      std::ostringstream w;
      w << weight_diff_[p];
      std::string ws = w.str();
      // Drops the newline that ends the text form of a vector, so the pools stay on one line.
      if (!ws.empty()) ws.erase(ws.end() - 1);
      oss << "(" << offset_[p] << "," << ws << "), ";
    }
    return oss.str();
  }

  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    KALDI_ASSERT(in.NumCols() % feature_dim_ == 0);
    KALDI_ASSERT(out->NumCols() % feature_dim_ == 0);
    for (size_t p = 0; p < offset_.size(); p++) {
      CuSubMatrix<BaseFloat> tgt(out->ColRange(p * feature_dim_, feature_dim_));
      // The frames are added one at a time, so the old output has to be cleared first.
      tgt.SetZero();
      // Frame f occupies the columns from f * feature_dim_ on. With feature dimension 40 and
      // offset 6, the third weight (i = 2) scales the 40 columns starting at 320.
      for (int32 i = 0; i < weight_[p].Dim(); i++)
        tgt.AddMat(weight_[p](i),
                   in.ColRange((offset_[p] + i) * feature_dim_, feature_dim_));
    }
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    KALDI_ERR << "Unimplemented.";
  }

  // weight_diff_[p](i) = sum over rows and columns of block offset_[p] + i
  // of the input times pool p of the derivative; then a step, and with
  // <Normalize> the weights floored at 0 and scaled to sum 1.
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {
    CheckReady();
    KALDI_ASSERT(input.NumCols() == InputDim() &&
                 diff.NumCols() == OutputDim() &&
                 input.NumRows() == diff.NumRows());
    size_t num_pools = offset_.size();
    // A gradient is computed for all pools before any weight moves.
    weight_diff_.resize(num_pools);
    for (size_t p = 0; p < num_pools; p++) {
      weight_diff_[p].Resize(weight_[p].Dim(), kSetZero);
      for (int32 i = 0; i < weight_[p].Dim(); i++) {
        // MulElements works in place, so the block is copied first and the input stays unchanged.
        CuMatrix<BaseFloat> products(
            input.ColRange((offset_[p] + i) * feature_dim_, feature_dim_));
        products.MulElements(diff.ColRange(p * feature_dim_, feature_dim_));
        weight_diff_[p](i) = products.Sum();
      }
    }
    // The gradient is a sum over the batch, so the step grows with the number of frames.
    for (size_t p = 0; p < num_pools; p++)
      weight_[p].AddVec(-learn_rate_coef_ * opts_.learn_rate, weight_diff_[p]);
    if (normalize_) {
      for (size_t p = 0; p < num_pools; p++) {
        // Flooring comes first so that negative weights do not lower the sum. Weights 0.5, -0.1
        // and 0.75 become 0.5, 0 and 0.75, and dividing by 1.25 gives 0.4, 0 and 0.6.
        weight_[p].ApplyFloor(0.0);
        weight_[p].Scale(1.0 / weight_[p].Sum());
      }
    }
  }

 private:
  // Takes a geometry whose pools lie inside the input and fill the output.
  void SetPools(int32 feature_dim, const std::vector<int32> &offset,
                std::vector<Vector<BaseFloat> > *weight) {
    KALDI_ASSERT(feature_dim > 0);
    KALDI_ASSERT(offset.size() == weight->size());
    // Widened to 64 bits, because the product of two large 32-bit values could overflow and match
    // by chance.
    if (static_cast<int64_t>(offset.size()) * feature_dim != output_dim_)
      KALDI_ERR << "FramePoolingComponent: " << offset.size()
                << " pools of dimension " << feature_dim
                << " do not give output dimension " << output_dim_;
    int32 total_frames = InputDim() / feature_dim;
    for (size_t p = 0; p < offset.size(); p++) {
      KALDI_ASSERT(offset[p] >= 0);
      KALDI_ASSERT((*weight)[p].Dim() > 0);
      KALDI_ASSERT(static_cast<int64_t>(offset[p]) + (*weight)[p].Dim() <=
                   total_frames);
    }
    // Reached only when every pool has passed. The swap leaves the previous weights in the
    // caller's vector, so callers must not use it afterwards.
    feature_dim_ = feature_dim;
    offset_ = offset;
    weight_.swap(*weight);
    // Old gradients may belong to another number of pools, and InfoGradient reads offset_ with the
    // same index.
    weight_diff_.clear();
  }
  void CheckReady() const {
    if (feature_dim_ <= 0)
      KALDI_ERR << "FramePoolingComponent: no pooling geometry yet "
                << "(initialise or read the component first)";
  }

  // Zero until SetPools succeeds, which is what CheckReady tests.
  int32 feature_dim_;                       // columns of one frame
  std::vector<int32> offset_;               // first frame of each pool
  std::vector<Vector<BaseFloat> > weight_;  // weights of each pool
  std::vector<Vector<BaseFloat> > weight_diff_;
  bool normalize_;  // keep weights a distribution
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_FRAME_POOLING_COMPONENT_H_
