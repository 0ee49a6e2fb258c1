// Running an nnet2 network over features that arrive chunk by chunk.
#ifndef KALDI_NNET2_NNET_COMPUTE_ONLINE_H_
#define KALDI_NNET2_NNET_COMPUTE_ONLINE_H_

#include <string>
#include <vector>

#include "cudamatrix/cu-matrix.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

// Gives, over all its calls, the frames NnetComputation gives for the
// whole input (with pad_input, the first and last frames repeated for the
// context), each once and in order. It keeps the last frames of input the
// next outputs need; the network must keep its layout while it is used.
class NnetOnlineComputer {
 public:
  NnetOnlineComputer(const Nnet &nnet, bool pad_input);

  // Treats `input` as the frames after all those given so far and sets
  // *output to every output frame that can now be computed (possibly none).
  void Compute(const CuMatrixBase<BaseFloat> &input,
               CuMatrix<BaseFloat> *output);

  // Sets *output to the last output frames, once all input has been given
  // (none when no input was given). No call may follow.
  void Flush(CuMatrix<BaseFloat> *output);

 private:
  // Raises if the network no longer has the layout it had at construction.
  void CheckLayout() const;
  // Computes every frame that the buffered input allows, keeping the frames
  // later outputs need.
  void ComputeReady(CuMatrix<BaseFloat> *output);
  // What identifies a component's place in the network's layout.
  struct ComponentLayout {
    std::string type;
    int32 input_dim;
    int32 output_dim;
    std::vector<int32> context;
  };
  // Whether component c still has the layout it had at construction.
  bool SameLayout(int32 c) const;

  const Nnet &nnet_;
  bool pad_input_;
  bool started_;
  bool finished_;
  int32 left_context_;
  int32 right_context_;
  std::vector<const Component *> components_;
  std::vector<ComponentLayout> layout_;
  CuMatrix<BaseFloat> buffer_;  // input frames not yet fully used
  KALDI_DISALLOW_COPY_AND_ASSIGN(NnetOnlineComputer);
};

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_COMPUTE_ONLINE_H_
