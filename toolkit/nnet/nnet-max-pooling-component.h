// MaxPoolingComponent: pools blocks of columns (see nnet-pooling-geometry.h).
#ifndef KALDI_NNET_NNET_MAX_POOLING_COMPONENT_H_
#define KALDI_NNET_NNET_MAX_POOLING_COMPONENT_H_

#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-pooling-geometry.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Takes the maximum over groups of column blocks, where a block is pool_stride_ adjacent columns
// and a pool covers pool_size_ consecutive blocks. InitData() and ReadData() both go through
// SetGeometry(), which must run before either pass. Forward and backward walk the pools with the
// same index arithmetic, so a change to one must be made in the other.
class MaxPoolingComponent : public Component {
 public:
  MaxPoolingComponent(int32 dim_in, int32 dim_out)
      : Component(dim_in, dim_out),
        pool_size_(0),
        pool_step_(0),
        pool_stride_(0) {}
  ~MaxPoolingComponent() {}

  Component *Copy() const { return new MaxPoolingComponent(*this); }
  ComponentType GetType() const { return kMaxPoolingComponent; }

  void InitData(std::istream &is) {
    // A token missing from the config keeps the present value, which is zero in a newly
    // constructed component.
    int32 size = pool_size_, step = pool_step_, stride = pool_stride_;
    std::string token;
    // Skipping white space before testing for the end keeps trailing blanks from starting another
    // token read.
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<PoolSize>")
        ReadBasicType(is, false, &size);
      else if (token == "<PoolStep>")
        ReadBasicType(is, false, &step);
      else if (token == "<PoolStride>")
        ReadBasicType(is, false, &stride);
      else
        KALDI_ERR << "Unknown token " << token << ", a typo in config?"
                  << " (PoolSize|PoolStep|PoolStride)";
    }
    SetGeometry(size, step, stride);
  }

  // Unlike InitData(), this needs all three tokens in the order WriteData() puts them.
  void ReadData(std::istream &is, bool binary) {
    int32 size, step, stride;
    ExpectToken(is, binary, "<PoolSize>");
    ReadBasicType(is, binary, &size);
    ExpectToken(is, binary, "<PoolStep>");
    ReadBasicType(is, binary, &step);
    ExpectToken(is, binary, "<PoolStride>");
    ReadBasicType(is, binary, &stride);
    SetGeometry(size, step, stride);
  }

  void WriteData(std::ostream &os, bool binary) const {
    WriteToken(os, binary, "<PoolSize>");
    WriteBasicType(os, binary, pool_size_);
    WriteToken(os, binary, "<PoolStep>");
    WriteBasicType(os, binary, pool_step_);
    WriteToken(os, binary, "<PoolStride>");
    WriteBasicType(os, binary, pool_stride_);
  }

  // Each pool is the element-wise maximum of its blocks.
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    int32 num_pools = NumPools();
    for (int32 q = 0; q < num_pools; q++) {
      CuSubMatrix<BaseFloat> pool(
          out->ColRange(q * pool_stride_, pool_stride_));
      // Starts below ordinary activations so that the first block replaces it. Starting from zero
      // would lose a maximum that is negative.
      pool.Set(-1e20);
      for (int32 r = 0; r < pool_size_; r++) {
        // With pool_step_ 2 and pool_size_ 4, pool 1 covers blocks 2 to 5 and shares blocks 2 and
        // 3 with pool 0.
        int32 p = r + q * pool_step_;
        pool.Max(in.ColRange(p * pool_stride_, pool_stride_));
      }
    }
  }

  // The derivative goes to the inputs equal to their pool's maximum, each
  // block's share divided by the number of pools it is in.
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    CheckReady();
    int32 num_patches = input_dim_ / pool_stride_, num_pools = NumPools();
    // Counts the pools that use each block. Ten blocks with size 4 and step 2 give 1 for blocks 0,
    // 1, 8 and 9, and 2 for the rest.
    std::vector<int32> patch_summands(num_patches, 0);
    in_diff->SetZero();
    for (int32 q = 0; q < num_pools; q++) {
      for (int32 r = 0; r < pool_size_; r++) {
        int32 p = r + q * pool_step_;
        CuSubMatrix<BaseFloat> in_p(
            in.ColRange(p * pool_stride_, pool_stride_));
        CuSubMatrix<BaseFloat> out_q(
            out.ColRange(q * pool_stride_, pool_stride_));
        CuSubMatrix<BaseFloat> tgt(
            in_diff->ColRange(p * pool_stride_, pool_stride_));
        // This is a copy, not a view, because the mask is multiplied into it and out_diff must
        // stay intact for the other blocks of the pool.
        CuMatrix<BaseFloat> src(
            out_diff.ColRange(q * pool_stride_, pool_stride_));
        CuMatrix<BaseFloat> mask;
        // Exact comparison works because the forward pass copies the maximum unchanged. Ties all
        // pass: values 3, 5, 5 give the mask 0, 1, 1, and both fives receive the full derivative.
        in_p.EqualElementMask(out_q, &mask);
        src.MulElements(mask);
        tgt.AddMat(1.0, src);
        patch_summands[p] += 1;
      }
    }
    for (int32 p = 0; p < num_patches; p++) {
      // A block outside every pool would cause a division by zero below, so the geometry must
      // leave no gaps between pools or after the last one.
      KALDI_ASSERT(patch_summands[p] > 0);
      CuSubMatrix<BaseFloat> tgt(
          in_diff->ColRange(p * pool_stride_, pool_stride_));
      tgt.Scale(1.0 / patch_summands[p]);
    }
  }

 private:
  // The check runs before the fields are assigned, so they take only values that have passed it.
  void SetGeometry(int32 size, int32 step, int32 stride) {
    CheckPoolingGeometry("MaxPoolingComponent", input_dim_, output_dim_, size,
                         step, stride);
    pool_size_ = size;
    pool_step_ = step;
    pool_stride_ = stride;
  }
  // Geometry is zero until InitData or ReadData sets it.
  void CheckReady() const {
    if (pool_stride_ <= 0)
      KALDI_ERR << "MaxPoolingComponent: no pooling geometry yet (initialise "
                << "or read the component first)";
  }
  int32 NumPools() const {
    // For 40 input columns, stride 4, size 4 and step 2, this is 1 + (10 - 4) / 2 = 4 pools, hence
    // 16 output columns.
    return 1 + (input_dim_ / pool_stride_ - pool_size_) / pool_step_;
  }

  int32 pool_size_;    // blocks per pool
  int32 pool_step_;    // blocks between the starts of two pools
  int32 pool_stride_;  // columns per block
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_MAX_POOLING_COMPONENT_H_
