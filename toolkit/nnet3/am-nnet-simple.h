// The acoustic model of nnet3 recipes: a network whose "output" gives
// pdf log-likelihoods (after subtracting log priors) and its priors.
#ifndef KALDI_NNET3_AM_NNET_SIMPLE_H_
#define KALDI_NNET3_AM_NNET_SIMPLE_H_

#include <string>

#include "base/kaldi-common.h"
#include "matrix/kaldi-vector.h"
#include "nnet3/nnet-nnet.h"

namespace kaldi {
namespace nnet3 {

class AmNnetSimple {
 public:
  AmNnetSimple() : left_context_(0), right_context_(0) {}
  explicit AmNnetSimple(const Nnet &nnet);

  int32 NumPdfs() const;
  int32 LeftContext() const { return left_context_; }
  int32 RightContext() const { return right_context_; }

  // The network and then its context and priors. Read recomputes the
  // context from the network; a failed read leaves the model as it was.
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);

  const Nnet &GetNnet() const { return nnet_; }
  Nnet &GetNnet() { return nnet_; }
  void SetNnet(const Nnet &nnet);

  // Empty, or one prior per pdf.
  void SetPriors(const VectorBase<BaseFloat> &priors);
  const VectorBase<BaseFloat> &Priors() const { return priors_; }

  std::string Info() const;

 private:
  void SetContext();

  Nnet nnet_;
  Vector<BaseFloat> priors_;
  int32 left_context_, right_context_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_AM_NNET_SIMPLE_H_
