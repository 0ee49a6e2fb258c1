/*
 * Turns flag strings into bit masks and back, and makes two numeric choices: how many Gaussians
 * each pdf should have, and which components of a mixture score best for one frame. The three
 * string parsers share one letter loop and differ only in their letter table. The split targets
 * come from a priority queue that hands out one Gaussian at a time, while the selection finds a
 * threshold by partial sorting and then sorts the survivors. No state is kept between calls, and
 * bad input is reported through KALDI_ERR, which throws.
 */
#include "gmm/model-common.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

namespace kaldi {

namespace {

// Parses `str` letter by letter through `letter_to_flag`, which returns 0
// for a letter it does not know.
template <class Flags, class Lookup>
Flags ParseFlagLetters(const std::string &str, const char *type_name,
                       Lookup letter_to_flag) {
  Flags flags = 0;
  for (char c : str) {
    Flags f = letter_to_flag(c);
    // Zero can stand for "unknown letter" because each named flag has at least one bit set. An
    // empty string never gets here and gives flags 0.
    if (f == 0)
      KALDI_ERR << "Invalid element " << std::string(1, c) << " of "
                << type_name << " option string " << str;
    // Or-ing makes order and repetition irrelevant: with the GMM letters, "mv", "vm" and "mvm" all
    // give 1 | 2 = 3.
    flags |= f;
  }
  return flags;
}

}  // namespace

GmmFlagsType StringToGmmFlags(std::string str) {
  return ParseFlagLetters<GmmFlagsType>(str, "GmmFlagsType",
                                        [](char c) -> GmmFlagsType {
                                          switch (c) {
                                            case 'm':
                                              return kGmmMeans;
                                            case 'v':
                                              return kGmmVariances;
                                            case 'w':
                                              return kGmmWeights;
                                            case 't':
                                              return kGmmTransitions;
                                            case 'a':
                                              return kGmmAll;
                                            default:
                                              return 0;
                                          }
                                        });
}

// The combined letter "a" is never written: kGmmAll comes out as "mvwt", which StringToGmmFlags
// reads back to the same value. Flags of 0 give an empty string.
std::string GmmFlagsToString(GmmFlagsType flags) {
  std::string ans;
  if (flags & kGmmMeans) ans += "m";
  if (flags & kGmmVariances) ans += "v";
  if (flags & kGmmWeights) ans += "w";
  if (flags & kGmmTransitions) ans += "t";
  return ans;
}

GmmFlagsType AugmentGmmFlags(GmmFlagsType flags) {
  // Unknown bits are refused before anything is added, so the result always stays within kGmmAll.
  if ((flags & ~kGmmAll) != 0)
    KALDI_ERR << "GMM update flags " << flags
              << " have bits outside the known flags (at most 15)";
  // The order of these two tests matters, since the means added for variances must in turn pull in
  // the weights: 2 (v) becomes 3, then 7. Swapped, v alone would leave here without weights.
  if (flags & kGmmVariances) flags |= kGmmMeans;
  if (flags & kGmmMeans) flags |= kGmmWeights;
  // Reached without weights only when neither means nor variances were asked for, so flags of 0
  // become 4 and transitions alone, 8, become 12, both with the warning.
  if (!(flags & kGmmWeights)) {
    KALDI_WARN << "Adding in kGmmWeights (\"w\") to empty flags.";
    flags |= kGmmWeights;
  }
  return flags;
}

// Letters are case-sensitive and have their own meanings here: "v" and "w" name other parameters
// than in StringToGmmFlags, and a lower-case "m" is an error.
SgmmUpdateFlagsType StringToSgmmUpdateFlags(std::string str) {
  return ParseFlagLetters<SgmmUpdateFlagsType>(
      str, "SgmmUpdateFlagsType", [](char c) -> SgmmUpdateFlagsType {
        switch (c) {
          case 'v':
            return kSgmmPhoneVectors;
          case 'M':
            return kSgmmPhoneProjections;
          case 'w':
            return kSgmmPhoneWeightProjections;
          case 'S':
            return kSgmmCovarianceMatrix;
          case 'c':
            return kSgmmSubstateWeights;
          case 'N':
            return kSgmmSpeakerProjections;
          case 't':
            return kSgmmTransitions;
          case 'u':
            return kSgmmSpeakerWeightProjections;
          case 'a':
            return kSgmmAll;
          default:
            return 0;
        }
      });
}

SgmmWriteFlagsType StringToSgmmWriteFlags(std::string str) {
  return ParseFlagLetters<SgmmWriteFlagsType>(str, "SgmmWriteFlagsType",
                                              [](char c) -> SgmmWriteFlagsType {
                                                switch (c) {
                                                  case 'g':
                                                    return kSgmmGlobalParams;
                                                  case 's':
                                                    return kSgmmStateParams;
                                                  case 'n':
                                                    return kSgmmNormalizers;
                                                  case 'u':
                                                    return kSgmmBackgroundGmms;
                                                  case 'a':
                                                    return kSgmmAll;
                                                  default:
                                                    return 0;
                                                }
                                              });
}

namespace {

// A pdf waiting in the split queue, ordered by occupancy per component.
struct SplitCandidate {
  SplitCandidate(int32 p, int32 n, BaseFloat occ)
      : pdf_index(p), num_components(n), occupancy(occ) {}
  int32 pdf_index;
  int32 num_components;
  BaseFloat occupancy;  // occ^power, or 0 once the pdf may not split further
  // std::priority_queue keeps the largest element on top, so this puts the pdf with the most
  // powered occupancy per component first. A pdf with value 8 and 2 components (4 each) waits
  // behind one with value 5 and 1 component. The small constant keeps the divisor above zero.
  bool operator<(const SplitCandidate &other) const {
    return occupancy / (num_components + 1.0e-10) <
           other.occupancy / (other.num_components + 1.0e-10);
  }
};

}  // namespace

void GetSplitTargets(const Vector<BaseFloat> &state_occs,
                     int32 target_components, BaseFloat power,
                     BaseFloat min_count, std::vector<int32> *targets) {
  KALDI_ASSERT(targets != nullptr);
  std::priority_queue<SplitCandidate> queue;
  int32 num_pdfs = state_occs.Dim();
  for (int32 p = 0; p < num_pdfs; p++)
    // In double precision, as the toolkit's pow of two floats computes it.
    queue.push(SplitCandidate(
        p, 1, std::pow(static_cast<double>(state_occs(p)), power)));
  // Each pass either adds one Gaussian or retires one pdf by zeroing its occupancy, so the loop
  // ends even if the target can't be reached. With a target at or below the number of pdfs it
  // doesn't run, and each pdf keeps its single Gaussian.
  for (int32 num_gauss = num_pdfs; num_gauss < target_components;) {
    if (queue.empty()) break;
    SplitCandidate top = queue.top();
    // Powered occupancies are not negative, so a zero on top means that no pdf left in the queue
    // can be split. The counts reached so far are still returned, below the target.
    if (top.occupancy == 0) {
      KALDI_WARN << "Could not split up to " << target_components
                 << " due to min-count = " << min_count
                 << " (or no counts at all)\n";
      break;
    }
    // The entry is taken out and pushed again because its sort key changes, and a priority queue
    // doesn't allow elements to be altered in place.
    queue.pop();
    // The minimum applies to the raw occupancy, not to the powered value that orders the queue.
    BaseFloat orig_occ = state_occs(top.pdf_index);
    // The comparison includes equality, so each component must keep strictly more than min_count
    // on average. With an occupancy of 100 and a min_count of 20, a fifth component is refused
    // because 5 * 20 >= 100, and the pdf stays at 4.
    if ((top.num_components + 1) * min_count >= orig_occ) {
      top.occupancy = 0;  // this pdf takes no more components
    } else {
      top.num_components++;
      num_gauss++;
    }
    // A retired pdf goes back in too, as the final counts are read from the queue.
    queue.push(top);
  }
  targets->assign(num_pdfs, 0);
  while (!queue.empty()) {
    (*targets)[queue.top().pdf_index] = queue.top().num_components;
    queue.pop();
  }
}

BaseFloat SelectBestGaussians(const VectorBase<BaseFloat> &loglikes,
                              int32 num_gselect, const std::vector<int32> *ids,
                              std::vector<int32> *output) {
  int32 n = loglikes.Dim();
  output->clear();
  if (num_gselect <= 0)
    KALDI_ERR << "Gaussian selection of " << num_gselect
              << " components (must be positive)";
  if (n == 0) KALDI_ERR << "Gaussian selection over no components";
  BaseFloat thresh;
  if (num_gselect < n) {
    // Works on a copy because nth_element reorders its range, and the original positions are
    // needed below as component indices.
    Vector<BaseFloat> copy(loglikes);
    BaseFloat *ptr = copy.Data();
    // Puts the num_gselect-th largest value in its sorted place in linear time on average. For n =
    // 5 and num_gselect = 2 that is position 3, with the one larger or equal value after it.
    std::nth_element(ptr, ptr + n - num_gselect, ptr + n);
    thresh = ptr[n - num_gselect];
  } else {
    // Asking for at least as many components as there are keeps them all, even those at minus
    // infinity.
    thresh = -std::numeric_limits<BaseFloat>::infinity();
  }
  std::vector<std::pair<BaseFloat, int32> > pairs;
  for (int32 p = 0; p < n; p++)
    if (loglikes(p) >= thresh)
      pairs.push_back(std::make_pair(loglikes(p), ids ? (*ids)[p] : p));
  // Pairs compare by log-likelihood and then by index, so among equal scores the larger index
  // comes first.
  std::sort(pairs.begin(), pairs.end(),
            std::greater<std::pair<BaseFloat, int32> >());
  BaseFloat tot_loglike = -std::numeric_limits<BaseFloat>::infinity();
  // Ties at the threshold can let more than num_gselect pairs through, so the count is enforced
  // again here, after sorting.
  for (int32 j = 0; j < num_gselect && j < static_cast<int32>(pairs.size());
       j++) {
    output->push_back(pairs[j].second);
    tot_loglike = LogAdd(tot_loglike, pairs[j].first);
  }
  // Comparisons with a NaN are false, so if all scores are NaN none passes the threshold test and
  // the list ends up empty.
  if (output->empty())
    KALDI_ERR << "Gaussian selection chose nothing (log-likelihoods not a "
              << "number?)";
  return tot_loglike;
}

}  // namespace kaldi
