// Flags naming the parameters of a Gaussian mixture model that an
// accumulator keeps or an update changes, and the choice of component
// counts per pdf when splitting a whole acoustic model.
#ifndef KALDI_GMM_MODEL_COMMON_H_
#define KALDI_GMM_MODEL_COMMON_H_

#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

enum GmmUpdateFlags {
  kGmmMeans = 0x001,        // m
  kGmmVariances = 0x002,    // v
  kGmmWeights = 0x004,      // w
  kGmmTransitions = 0x008,  // t (the transition model, not the GMM)
  kGmmAll = 0x00F           // a
};
typedef uint16 GmmFlagsType;  // an or-ed combination of GmmUpdateFlags

// Flags from letters among "mvwta"; any other letter is an error.
GmmFlagsType StringToGmmFlags(std::string str);

// The letters of `gmm_flags` in the order m, v, w, t.
std::string GmmFlagsToString(GmmFlagsType gmm_flags);

// The flags an accumulator needs to support an update of `flags`:
// variances need means, means need weights, and weights are always kept.
GmmFlagsType AugmentGmmFlags(GmmFlagsType flags);

enum SgmmUpdateFlags {
  kSgmmPhoneVectors = 0x001,              // v
  kSgmmPhoneProjections = 0x002,          // M
  kSgmmPhoneWeightProjections = 0x004,    // w
  kSgmmCovarianceMatrix = 0x008,          // S
  kSgmmSubstateWeights = 0x010,           // c
  kSgmmSpeakerProjections = 0x020,        // N
  kSgmmTransitions = 0x040,               // t
  kSgmmSpeakerWeightProjections = 0x080,  // u
  kSgmmAll = 0x0FF                        // a
};
typedef uint16 SgmmUpdateFlagsType;
SgmmUpdateFlagsType StringToSgmmUpdateFlags(std::string str);

enum SgmmWriteFlags {
  kSgmmGlobalParams = 0x001,    // g
  kSgmmStateParams = 0x002,     // s
  kSgmmNormalizers = 0x004,     // n
  kSgmmBackgroundGmms = 0x008,  // u
  kSgmmWriteAll = 0x00F         // a
};
typedef uint16 SgmmWriteFlagsType;
SgmmWriteFlagsType StringToSgmmWriteFlags(std::string str);

// Distributes `target_components` Gaussians over the pdfs whose occupancies
// are `state_occs`: each pdf starts with one, and the next one goes to the
// pdf with the largest occ^power per component, as long as each component
// keeps at least `min_count` of the occupancy. `targets` gets one count
// per pdf. Cost O(target_components log num_pdfs).
void GetSplitTargets(const Vector<BaseFloat> &state_occs,
                     int32 target_components, BaseFloat power,
                     BaseFloat min_count, std::vector<int32> *targets);

// Gaussian selection from the log-likelihoods of the components: the
// `num_gselect` largest, best first, with their indices mapped through `ids`
// (or the positions themselves when `ids` is null) into `output`; returns the
// log of their summed likelihoods. Shared by the diagonal and full models.
BaseFloat SelectBestGaussians(const VectorBase<BaseFloat> &loglikes,
                              int32 num_gselect, const std::vector<int32> *ids,
                              std::vector<int32> *output);

}  // namespace kaldi

#endif  // KALDI_GMM_MODEL_COMMON_H_
