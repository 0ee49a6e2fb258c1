// The structure of a time-height convolution: images of height x
// num-filters per frame (the filter index fastest), a patch given as a list
// of (time offset, height offset) pairs, and the forward computation over
// consecutive frames.
#ifndef KALDI_NNET3_CONVOLUTION_H_
#define KALDI_NNET3_CONVOLUTION_H_

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet3 {
namespace time_height_convolution {

// Output height h (0 <= h < height_out) at time t reads the input height
// h * height_subsample_out + height_offset at time t + time_offset for each
// offset of the patch; heights outside [0, height_in) are zero (padding).
// The parameters are a matrix of num_filters_out rows by
// offsets.size() * num_filters_in columns, the offset index slowest.
struct ConvolutionModel {
  struct Offset {
    int32 time_offset;
    int32 height_offset;
    bool operator<(const Offset &other) const {
      return time_offset != other.time_offset
                 ? time_offset < other.time_offset
                 : height_offset < other.height_offset;
    }
    bool operator==(const Offset &other) const {
      return time_offset == other.time_offset &&
             height_offset == other.height_offset;
    }
  };

  int32 num_filters_in = 0, num_filters_out = 0;
  int32 height_in = 0, height_out = 0;
  int32 height_subsample_out = 1;
  // Sorted and unique.
  std::vector<Offset> offsets;
  // The time offsets that must be present for an output to be computed (a
  // non-empty subset of those of `offsets`; missing others count as zero).
  std::set<int32> required_time_offsets;
  // Derived: the time offsets of `offsets`, and the greatest common divisor
  // of their differences (0 when there is one).
  std::set<int32> all_time_offsets;
  int32 time_offsets_modulus = 0;

  int32 InputDim() const { return num_filters_in * height_in; }
  int32 OutputDim() const { return num_filters_out * height_out; }
  int32 ParamRows() const { return num_filters_out; }
  int32 ParamCols() const {
    return num_filters_in * static_cast<int32>(offsets.size());
  }

  // Sets all_time_offsets and time_offsets_modulus from offsets.
  void ComputeDerived();
  // Whether the model makes sense: positive sizes whose products fit in 32
  // bits, sorted unique offsets, required offsets among them, correct
  // derived members, every offset used by some output height, and every
  // output height reading some input at a required time offset. Its cost
  // grows with the number of offsets, not with the heights.
  bool Check() const;

  // "num-filters-in=..., num-filters-out=..., ..., output-dim=...".
  std::string Info() const;
  void Write(std::ostream &os, bool binary) const;
  // Raises KaldiFatalError for a malformed model or one that fails Check(),
  // leaving this one unchanged.
  void Read(std::istream &is, bool binary);
};

// The forward convolution over consecutive frames: input row r + i (i = 0
// .. max - min time offset) is the frame at time offset min + i of output
// row r, so `in` has max - min more rows than `out`. `params` is
// ParamRows() x ParamCols(); `out` (InputDim() == in.NumCols(),
// OutputDim() == out->NumCols()) gets the convolution added to it.
void ConvolveForward(const ConvolutionModel &model,
                     const MatrixBase<BaseFloat> &in,
                     const MatrixBase<BaseFloat> &params,
                     MatrixBase<BaseFloat> *out);

}  // namespace time_height_convolution
}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_CONVOLUTION_H_
