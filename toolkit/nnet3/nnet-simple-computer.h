// Forward computation of feedforward nnet3 networks over the frames of one
// sequence: each node is computed once for the range of frames the
// requested output frames need, the input frames outside the sequence being
// its first or last frame (as the decoders pad them). Recurrent networks
// (descriptors reading later nodes) are refused.
#ifndef KALDI_NNET3_NNET_SIMPLE_COMPUTER_H_
#define KALDI_NNET3_NNET_SIMPLE_COMPUTER_H_

#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "nnet3/nnet-nnet.h"

namespace kaldi {
namespace nnet3 {

class SimpleNnetComputer {
 public:
  // The network must outlive the computer. Raises KaldiFatalError for a
  // network with recurrence, an x index other than 0 (ReplaceIndex of x,
  // Offset in x) or no such output.
  SimpleNnetComputer(const Nnet &nnet, const std::string &output_name);

  // Sets *output (resized) to the output rows of frames [first_frame,
  // first_frame + num_frames) of a sequence whose "input" frames are the
  // rows of `input`; `ivector`, if the network has an "ivector" input, is
  // its value at every frame.
  void Compute(const MatrixBase<BaseFloat> &input,
               const VectorBase<BaseFloat> *ivector, int32 first_frame,
               int32 num_frames, Matrix<BaseFloat> *output) const;

 private:
  struct Range {
    int64 lo = 0, hi = 0;  // frames [lo, hi); empty when lo >= hi
    bool Empty() const { return lo >= hi; }
    void Add(int64 a, int64 b) {
      if (a >= b) return;
      if (Empty()) {
        lo = a;
        hi = b;
      } else {
        lo = std::min(lo, a);
        hi = std::max(hi, b);
      }
    }
  };
  void Request(const DescriptorExpr &e, int64 lo, int64 hi,
               std::vector<Range> *ranges) const;
  void Eval(const DescriptorExpr &e, int64 lo, int64 hi,
            const std::vector<Range> &ranges,
            const std::vector<Matrix<BaseFloat> > &values,
            MatrixBase<BaseFloat> *out) const;
  int32 ExprDim(const DescriptorExpr &e) const;

  const Nnet &nnet_;
  int32 output_node_;
  std::vector<int32> dims_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_SIMPLE_COMPUTER_H_
