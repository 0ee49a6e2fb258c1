/*
 * Wraps an nnet3 network with its priors and its left and right context, which are derived from
 * the network instead of being set by callers. Whatever replaces the network goes through
 * SetContext(), which also refuses unsuitable networks. Priors are either empty or one per output,
 * and SetNnet() and Read() build a temporary object first, so an error leaves the current model as
 * it was.
 */
#include "nnet3/am-nnet-simple.h"

#include <sstream>

namespace kaldi {
namespace nnet3 {

AmNnetSimple::AmNnetSimple(const Nnet &nnet)
    : nnet_(nnet), left_context_(0), right_context_(0) {
  SetContext();
}

int32 AmNnetSimple::NumPdfs() const { return nnet_.OutputDim("output"); }

void AmNnetSimple::SetContext() {
  if (!IsSimpleNnet(nnet_))
    KALDI_ERR << "Class AmNnetSimple is only intended for a restricted type "
                 "of nnet, and this one does not meet the conditions.";
  ComputeSimpleNnetContext(nnet_, &left_context_, &right_context_);
}

void AmNnetSimple::SetNnet(const Nnet &nnet) {
  AmNnetSimple ans(nnet);
  // The present priors are kept, so they must fit the new network; empty priors fit any.
  if (priors_.Dim() != 0 && priors_.Dim() != ans.NumPdfs())
    KALDI_ERR << "Priors of dimension " << priors_.Dim() << " for a network of "
              << ans.NumPdfs() << " pdfs";
  nnet_.Swap(&ans.nnet_);
  left_context_ = ans.left_context_;
  right_context_ = ans.right_context_;
}

void AmNnetSimple::SetPriors(const VectorBase<BaseFloat> &priors) {
  // An empty vector is accepted and removes the priors.
  if (priors.Dim() != 0 && priors.Dim() != NumPdfs())
    KALDI_ERR << "Priors of dimension " << priors.Dim() << " for a network of "
              << NumPdfs() << " pdfs";
  // CopyFromVec() requires equal dimensions, so the resize comes first.
  priors_.Resize(priors.Dim());
  priors_.CopyFromVec(priors);
}

void AmNnetSimple::Write(std::ostream &os, bool binary) const {
  // The order of tokens and values is the file format; Read() expects exactly this sequence.
  nnet_.Write(os, binary);
  WriteToken(os, binary, "<LeftContext>");
  WriteBasicType(os, binary, left_context_);
  WriteToken(os, binary, "<RightContext>");
  WriteBasicType(os, binary, right_context_);
  WriteToken(os, binary, "<Priors>");
  priors_.Write(os, binary);
}

void AmNnetSimple::Read(std::istream &is, bool binary) {
  AmNnetSimple ans;
  ans.nnet_.Read(is, binary);
  ExpectToken(is, binary, "<LeftContext>");
  // Both context values must still be read to advance the stream, though SetContext() then
  // overwrites them.
  ReadBasicType(is, binary, &ans.left_context_);
  ExpectToken(is, binary, "<RightContext>");
  ReadBasicType(is, binary, &ans.right_context_);
  // The context written is not trusted (older writers had it wrong).
  ans.SetContext();
  ExpectToken(is, binary, "<Priors>");
  ans.priors_.Read(is, binary);
  if (ans.priors_.Dim() != 0 && ans.priors_.Dim() != ans.NumPdfs())
    KALDI_ERR << "Priors of dimension " << ans.priors_.Dim()
              << " for a network of " << ans.NumPdfs() << " pdfs";
  // Nothing below raises on bad input, so the model is replaced as a whole.
  nnet_.Swap(&ans.nnet_);
  priors_.Swap(&ans.priors_);
  left_context_ = ans.left_context_;
  right_context_ = ans.right_context_;
}

std::string AmNnetSimple::Info() const {
  std::ostringstream os;
  os << "input-dim: " << nnet_.InputDim("input") << "\n";
  // nnet3 gives -1 here for a network without an ivector input.
  os << "ivector-dim: " << nnet_.InputDim("ivector") << "\n";
  os << "num-pdfs: " << nnet_.OutputDim("output") << "\n";
  os << "prior-dimension: " << priors_.Dim() << "\n";
  // Sum, minimum and maximum say nothing about empty priors, so only the dimension 0 is printed
  // then.
  if (priors_.Dim() != 0) {
    os << "prior-sum: " << priors_.Sum() << "\n";
    os << "prior-min: " << priors_.Min() << "\n";
    os << "prior-max: " << priors_.Max() << "\n";
  }
  os << "# Nnet info follows.\n";
  return os.str() + nnet_.Info();
}

}  // namespace nnet3
}  // namespace kaldi
