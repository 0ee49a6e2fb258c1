// The nnet2 acoustic model: a network and the prior of each pdf.
#ifndef KALDI_NNET2_AM_NNET_H_
#define KALDI_NNET2_AM_NNET_H_

#include <istream>
#include <ostream>
#include <string>

#include "matrix/kaldi-vector.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

class AmNnet {
 public:
  AmNnet() {}
  AmNnet(const AmNnet &other) : nnet_(other.nnet_), priors_(other.priors_) {}
  explicit AmNnet(const Nnet &nnet) : nnet_(nnet) {}

  // The network from initialiser lines; the priors stay as they are.
  void Init(std::istream &config_is);
  // A copy of `nnet`; priors of another dimension are discarded.
  void Init(const Nnet &nnet);
  int32 NumPdfs() const { return nnet_.OutputDim(); }
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);
  const Nnet &GetNnet() const { return nnet_; }
  Nnet &GetNnet() { return nnet_; }
  // Priors longer than the pdfs are refused (the old ones kept); shorter
  // ones are extended with zeros.
  void SetPriors(const VectorBase<BaseFloat> &priors);
  const VectorBase<BaseFloat> &Priors() const { return priors_; }
  std::string Info() const;
  // For transfer to a new system: equal priors for the new pdfs.
  void ResizeOutputLayer(int32 new_num_pdfs);

 private:
  const AmNnet &operator=(const AmNnet &other);  // not assignable
  Nnet nnet_;
  Vector<BaseFloat> priors_;
};

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_AM_NNET_H_
