// Forward computation of feedforward nnet3 networks over the frames of one
// sequence: each node is computed once for the range of frames the
// requested output frames need, the input frames outside the sequence being
// its first or last frame (as the decoders pad them). Recurrent networks
// (descriptors reading later nodes) are refused. Looped decoding computes
// chunk after chunk, each node's frames computed once, in the first chunk
// that needs them (with that chunk's i-vector), and kept for the next.
#ifndef KALDI_NNET3_NNET_SIMPLE_COMPUTER_H_
#define KALDI_NNET3_NNET_SIMPLE_COMPUTER_H_

#include <string>
#include <utility>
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

  // What a looped computation keeps between chunks: the values of the
  // inputs and components at the frames the last chunk needed.
  class ChunkState {
   public:
    void Clear() {
      ranges_.clear();
      values_.clear();
    }

   private:
    friend class SimpleNnetComputer;
    std::vector<std::pair<int64, int64> > ranges_;
    std::vector<Matrix<BaseFloat> > values_;
  };

  // The next chunk of a looped computation: sets *output to the output
  // rows of frames [first_frame, first_frame + num_frames). The rows of
  // `input` are the input frames [input_begin, input_begin + rows) not
  // given before (padded by the caller); `ivector` is the i-vector of the
  // frames first needed now. Frames must advance from chunk to chunk.
  void ComputeChunk(const MatrixBase<BaseFloat> &input, int32 input_begin,
                    const VectorBase<BaseFloat> *ivector, int32 first_frame,
                    int32 num_frames, ChunkState *state,
                    Matrix<BaseFloat> *output) const;

 private:
  void Run(const MatrixBase<BaseFloat> &input, int64 input_begin, bool clamp,
           const VectorBase<BaseFloat> *ivector, int32 first_frame,
           int32 num_frames, ChunkState *state,
           Matrix<BaseFloat> *output) const;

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
