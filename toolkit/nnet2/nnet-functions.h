// Functions that inspect or edit the chain of an nnet2 network.
#ifndef KALDI_NNET2_NNET_FUNCTIONS_H_
#define KALDI_NNET2_NNET_FUNCTIONS_H_

#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

// The index of the network's only softmax component; -1 if it has none or
// more than one.
int32 IndexOfSoftmaxLayer(const Nnet &nnet);

// Inserts copies of src_nnet's components into *dest_nnet before its
// component c (0 <= c <= its number of components); the dimensions must
// chain up, or *dest_nnet is left unchanged.
void InsertComponents(const Nnet &src_nnet, int32 c, Nnet *dest_nnet);

// Replaces the last num_to_remove components of *dest_nnet by copies of
// src_nnet's components; as above when the dimensions do not chain up.
void ReplaceLastComponents(const Nnet &src_nnet, int32 num_to_remove,
                           Nnet *dest_nnet);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_FUNCTIONS_H_
