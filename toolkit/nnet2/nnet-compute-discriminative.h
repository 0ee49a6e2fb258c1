// Sequence-discriminative training of nnet2 acoustic models (MMI, MPFE,
// SMBR) on DiscriminativeNnetExample: the network's scores put into the
// denominator lattice, its forward-backward, and backpropagation of the
// resulting signed posteriors.
#ifndef KALDI_NNET2_NNET_COMPUTE_DISCRIMINATIVE_H_
#define KALDI_NNET2_NNET_COMPUTE_DISCRIMINATIVE_H_

#include <string>

#include "hmm/transition-model.h"
#include "nnet2/am-nnet.h"
#include "nnet2/nnet-example.h"

namespace kaldi {
namespace nnet2 {

struct NnetDiscriminativeUpdateOptions {
  std::string criterion;     // "mmi", "mpfe" or "smbr"
  BaseFloat acoustic_scale;  // applied to the network's log-likelihoods
  bool drop_frames;          // MMI: no derivative where num and den differ
  bool one_silence_class;    // MPFE/SMBR: all silence phones one class
  BaseFloat boost;           // boosted MMI's factor (0: plain MMI)
  std::string silence_phones_str;  // silence phones, colon-separated

  NnetDiscriminativeUpdateOptions()
      : criterion("smbr"),
        acoustic_scale(0.1),
        drop_frames(false),
        one_silence_class(false),
        boost(0.0) {}
};

struct NnetDiscriminativeStats {
  double tot_t = 0.0;           // frames
  double tot_t_weighted = 0.0;  // frames times example weight
  double tot_num_count = 0.0;   // total positive posterior
  double tot_num_objf = 0.0;    // MMI: weighted numerator log-likelihood
  double tot_den_objf = 0.0;    // MMI: weighted denominator log-likelihood;
                                // MPFE/SMBR: the objective

  // Logs the totals and the objective per frame.
  void Print(std::string criterion);
  void Add(const NnetDiscriminativeStats &other);
};

// Runs the network of `am_nnet` on `eg`, replaces the lattice's acoustic
// costs by acoustic_scale times log(posterior / prior), does the
// criterion's forward-backward and backpropagates into nnet_to_update
// (the model's own network: SGD; a zeroed copy: the gradient; NULL: no
// backpropagation). Adds to *stats. As is customary, counts and
// derivatives lack a factor of acoustic_scale.
void NnetDiscriminativeUpdate(const AmNnet &am_nnet,
                              const TransitionModel &tmodel,
                              const NnetDiscriminativeUpdateOptions &opts,
                              const DiscriminativeNnetExample &eg,
                              Nnet *nnet_to_update,
                              NnetDiscriminativeStats *stats);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_COMPUTE_DISCRIMINATIVE_H_
