// The nnet1 network: a chain of components with the buffers of the last
// forward and backward pass.
#ifndef KALDI_NNET_NNET_NNET_H_
#define KALDI_NNET_NNET_NNET_H_

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/matrix-lib.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-trnopts.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace nnet1 {

class Nnet {
 public:
  Nnet();
  ~Nnet();
  Nnet(const Nnet &other);
  Nnet &operator=(const Nnet &other);

  // Forward pass keeping every component's output (for Backpropagate).
  void Propagate(const CuMatrixBase<BaseFloat> &in, CuMatrix<BaseFloat> *out);
  // Backward pass through the buffers of the last Propagate; updates every
  // updatable component on the way. in_diff may be NULL.
  void Backpropagate(const CuMatrixBase<BaseFloat> &out_diff,
                     CuMatrix<BaseFloat> *in_diff);
  // Forward pass without keeping the buffers.
  void Feedforward(const CuMatrixBase<BaseFloat> &in, CuMatrix<BaseFloat> *out);

  int32 InputDim() const;
  int32 OutputDim() const;

  int32 NumComponents() const { return components_.size(); }

  const Component &GetComponent(int32 c) const;
  Component &GetComponent(int32 c);
  const Component &GetLastComponent() const;
  Component &GetLastComponent();

  // Puts a copy of comp at position c.
  void ReplaceComponent(int32 c, const Component &comp);
  // Exchanges the component at c with *comp (ownership moves both ways).
  void SwapComponent(int32 c, Component **comp);
  void AppendComponent(const Component &comp);
  // Takes ownership of the component (also when the chain refuses it).
  void AppendComponentPointer(Component *dynamically_allocated_comp);
  void AppendNnet(const Nnet &nnet_to_append);
  void RemoveComponent(int32 c);
  void RemoveLastComponent();

  const std::vector<CuMatrix<BaseFloat> > &PropagateBuffer() const {
    return propagate_buf_;
  }
  const std::vector<CuMatrix<BaseFloat> > &BackpropagateBuffer() const {
    return backpropagate_buf_;
  }

  // The parameters and gradients of the updatable components, concatenated
  // in chain order.
  int32 NumParams() const;
  void GetGradient(Vector<BaseFloat> *gradient) const;
  void GetParams(Vector<BaseFloat> *params) const;
  void SetParams(const VectorBase<BaseFloat> &params);

  void SetDropoutRate(BaseFloat r);
  void ResetStreams(const std::vector<int32> &stream_reset_flag);
  void SetSeqLengths(const std::vector<int32> &sequence_lengths);

  // Appends the components of a prototype file (one per line).
  void Init(const std::string &proto_file);
  // Appends the components of a network file or stream.
  void Read(const std::string &rxfilename);
  void Read(std::istream &in, bool binary);
  void Write(const std::string &wxfilename, bool binary) const;
  void Write(std::ostream &out, bool binary) const;

  std::string Info() const;
  std::string InfoGradient(bool header = true) const;
  std::string InfoPropagate(bool header = true) const;
  std::string InfoBackPropagate(bool header = true) const;

  // Raises on dimensions that do not chain and on inf or NaN parameters.
  void Check() const;
  // Deletes every component and buffer.
  void Destroy();

  void SetTrainOptions(const NnetTrainOptions &opts);
  const NnetTrainOptions &GetTrainOptions() const { return opts_; }

 private:
  // Checks a candidate chain as Check does.
  static void CheckChain(const std::vector<Component *> &chain);
  void ClearBuffers();

  std::vector<Component *> components_;
  std::vector<CuMatrix<BaseFloat> > propagate_buf_;
  std::vector<CuMatrix<BaseFloat> > backpropagate_buf_;
  NnetTrainOptions opts_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_NNET_H_
