/*
 * Keeps a network together with the priors of its pdfs, which may be empty. Replacing the network
 * drops priors that no longer fit, SetPriors pads short ones, and resizing the output layer makes
 * them uniform. Read must take the two parts in the order Write stored them.
 */
#include "nnet2/am-nnet.h"

#include <sstream>

namespace kaldi {
namespace nnet2 {

void AmNnet::Init(std::istream &config_is) { nnet_.Init(config_is); }

void AmNnet::Init(const Nnet &nnet) {
  nnet_ = nnet;
  if (priors_.Dim() != 0 &&
      (nnet_.NumComponents() == 0 || priors_.Dim() != nnet_.OutputDim())) {
    KALDI_WARN << "Initializing neural net: prior dimension mismatch, "
               << "discarding old priors.";
    priors_.Resize(0);
  }
}

// No header of its own: the network, then the priors.
void AmNnet::Write(std::ostream &os, bool binary) const {
  nnet_.Write(os, binary);
  priors_.Write(os, binary);
}

void AmNnet::Read(std::istream &is, bool binary) {
  nnet_.Read(is, binary);
  priors_.Read(is, binary);
}

void AmNnet::SetPriors(const VectorBase<BaseFloat> &priors) {
  // A network without components counts as 0 pdfs, so it accepts only empty priors.
  int32 num_pdfs = nnet_.NumComponents() == 0 ? 0 : NumPdfs();
  if (priors.Dim() > num_pdfs)
    KALDI_ERR << "Dimension of priors cannot exceed number of pdfs.";
  priors_ = priors;
  if (priors_.Dim() > 0 && priors_.Dim() < num_pdfs) {
    KALDI_WARN << "Dimension of priors is " << priors_.Dim() << " < "
               << num_pdfs << ": extending with zeros, in case you had "
               << "unseen pdf's, but this possibly indicates a serious "
                  "problem.";
    // kCopyData keeps the given values: 3 priors for 5 pdfs become those 3 followed by two zeros.
    priors_.Resize(num_pdfs, kCopyData);
  }
}

std::string AmNnet::Info() const {
  std::ostringstream ostr;
  ostr << "prior dimension: " << priors_.Dim();
  if (priors_.Dim() != 0)
    ostr << ", prior sum: " << priors_.Sum() << ", prior min: " << priors_.Min()
         << "\n";
  return nnet_.Info() + ostr.str();
}

void AmNnet::ResizeOutputLayer(int32 new_num_pdfs) {
  nnet_.ResizeOutputLayer(new_num_pdfs);
  // The old values belong to the old pdfs, so all are replaced: 4 pdfs get 0.25 each.
  priors_.Resize(new_num_pdfs);
  priors_.Set(1.0 / new_num_pdfs);
}

}  // namespace nnet2
}  // namespace kaldi
