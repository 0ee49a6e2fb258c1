// Rewrites of trained networks for decoding: folding components that are
// fixed in test mode (batch-norm, dropout, fixed scales, fixed affine maps)
// into the affine layers they feed or follow, and the i-vector period of
// looped computation.
#ifndef KALDI_NNET3_NNET_UTILS_H_
#define KALDI_NNET3_NNET_UTILS_H_

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "nnet3/nnet-nnet.h"

namespace kaldi {
namespace nnet3 {

struct CollapseModelConfig {
  bool collapse_dropout;    // dropout before an affine, linear or TDNN layer
  bool collapse_batchnorm;  // test-mode batch-norm before one of those
  bool collapse_affine;     // an affine layer feeding another
  bool collapse_scale;      // a fixed scale after an affine layer
  CollapseModelConfig()
      : collapse_dropout(true),
        collapse_batchnorm(true),
        collapse_affine(true),
        collapse_scale(true) {}
  void Register(OptionsItf *opts) {
    opts->Register("collapse-dropout", &collapse_dropout,
                   "Fold dropout components into the layers they feed");
    opts->Register("collapse-batchnorm", &collapse_batchnorm,
                   "Fold test-mode batch-norm into the layers they feed");
    opts->Register("collapse-affine", &collapse_affine,
                   "Fold an affine layer into the affine layer it feeds");
    opts->Register("collapse-scale", &collapse_scale,
                   "Fold a fixed scale into the affine layer before it");
  }
};

// Replaces pairs of components where the first feeds the second (directly,
// or at several time offsets appended together) by one equivalent
// component, named after both, until nothing changes; then removes the
// nodes and components left unused. Batch-norm components must be in test
// mode (KaldiFatalError otherwise). The network computes what it computed
// before, dropout taken in test mode.
void CollapseModel(const CollapseModelConfig &config, Nnet *nnet);

// Replaces each ReplaceIndex(x, t, 0) of component inputs (the i-vector of
// a whole utterance) by Round(x, ivector_period), as looped decoding reads
// the i-vector.
void ModifyNnetIvectorPeriod(int32 ivector_period, Nnet *nnet);

// The smallest chunk size >= advised_chunk_size that is a multiple of the
// network's modulus and of the frame subsampling factor.
int32 GetChunkSize(const Nnet &nnet, int32 frame_subsampling_factor,
                   int32 advised_chunk_size);

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_UTILS_H_
