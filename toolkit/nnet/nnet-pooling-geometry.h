// The pooling geometry shared by the average- and max-pooling components:
// the input is num_patches blocks of pool_stride columns; pool q combines
// blocks q*pool_step .. q*pool_step + pool_size - 1.
#ifndef KALDI_NNET_NNET_POOLING_GEOMETRY_H_
#define KALDI_NNET_NNET_POOLING_GEOMETRY_H_

#include <cstdint>
#include <string>

#include "base/kaldi-common.h"

namespace kaldi {
namespace nnet1 {

// Raises unless the three sizes are positive and tile input_dim into pools
// whose concatenation has output_dim columns.
inline void CheckPoolingGeometry(const char *name, int32 input_dim,
                                 int32 output_dim, int32 pool_size,
                                 int32 pool_step, int32 pool_stride) {
  if (pool_size <= 0 || pool_step <= 0 || pool_stride <= 0)
    KALDI_ERR << name << ": <PoolSize> " << pool_size << ", <PoolStep> "
              << pool_step << " and <PoolStride> " << pool_stride
              << " must be positive";
  if (input_dim % pool_stride != 0)
    KALDI_ERR << name << ": input dimension " << input_dim
              << " is not a multiple of <PoolStride> " << pool_stride;
  int32 num_patches = input_dim / pool_stride;
  if (num_patches < pool_size || (num_patches - pool_size) % pool_step != 0)
    KALDI_ERR << name << ": " << num_patches << " patches do not divide "
              << "into pools of " << pool_size << " in steps of " << pool_step;
  int64_t num_pools = 1 + (num_patches - pool_size) / pool_step;
  if (output_dim != num_pools * pool_stride)
    KALDI_ERR << name << ": output dimension " << output_dim << " is not "
              << num_pools << " pools x " << pool_stride;
}

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_POOLING_GEOMETRY_H_
