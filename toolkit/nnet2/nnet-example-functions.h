// Making, cutting and joining discriminative training examples
// (DiscriminativeNnetExample), and the pdf-level posteriors they train on.
// Criteria are named "mmi", "mpfe" and "smbr".
#ifndef KALDI_NNET2_NNET_EXAMPLE_FUNCTIONS_H_
#define KALDI_NNET2_NNET_EXAMPLE_FUNCTIONS_H_

#include <string>
#include <vector>

#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "nnet2/nnet-example.h"

namespace kaldi {
namespace nnet2 {

struct SplitDiscriminativeExampleConfig {
  int32 max_length;              // longest example allowed, in frames
  std::string criterion;         // decides which frames carry no derivative
  bool collapse_transition_ids;  // one transition-id per pdf and frame
  bool determinize;              // determinize the lattice before splitting
  bool minimize;                 // ... twice, through its reverse
  bool test;                     // self-testing (not used)
  bool drop_frames;              // MMI: frames without num/den overlap drop
  bool split;                    // false: no splitting at all
  bool excise;                   // false: no excising of frames

  SplitDiscriminativeExampleConfig()
      : max_length(1024),
        criterion("smbr"),
        collapse_transition_ids(true),
        determinize(true),
        minimize(true),
        test(false),
        drop_frames(false),
        split(true),
        excise(true) {}
};

// Counts for diagnostics over SplitDiscriminativeExample and
// ExciseDiscriminativeExample calls.
struct SplitExampleStats {
  int32 num_lattices = 0;
  int32 longest_lattice = 0;
  int32 num_segments = 0;
  int32 num_kept_segments = 0;
  int64 num_frames_orig = 0;
  int64 num_frames_must_keep = 0;
  int64 num_frames_kept_after_split = 0;
  int32 longest_segment_after_split = 0;
  int64 num_frames_kept_after_excise = 0;
  int32 longest_segment_after_excise = 0;

  // Logs the counts and the proportions they give.
  void Print();
};

// Fills *eg from an utterance: alignment, features (one row per frame),
// denominator lattice, weight and the context to add on either side (the
// first and last frames repeated). Returns false, with a warning, when the
// alignment is empty or its length differs from the features' or the
// lattice's.
bool LatticeToDiscriminativeExample(const std::vector<int32> &alignment,
                                    const Matrix<BaseFloat> &feats,
                                    const CompactLattice &clat,
                                    BaseFloat weight, int32 left_context,
                                    int32 right_context,
                                    DiscriminativeNnetExample *eg);

// Cuts `eg` at the frames where its denominator lattice narrows to one
// state, keeping the pieces that carry a derivative (*egs_out replaced).
void SplitDiscriminativeExample(const SplitDiscriminativeExampleConfig &config,
                                const TransitionModel &tmodel,
                                const DiscriminativeNnetExample &eg,
                                std::vector<DiscriminativeNnetExample> *egs_out,
                                SplitExampleStats *stats_out);

// Removes the frames of `eg` that change neither the derivatives nor the
// lattice posteriors, keeping those the network's context needs; *egs_out
// ends with zero or one example.
void ExciseDiscriminativeExample(
    const SplitDiscriminativeExampleConfig &config,
    const TransitionModel &tmodel, const DiscriminativeNnetExample &eg,
    std::vector<DiscriminativeNnetExample> *egs_out,
    SplitExampleStats *stats_out);

// Joins the examples (not empty; same weight, contexts and total input
// dimension) into *output: input frames one after another (speaker vectors
// moved into the frames), and between the examples a linear stretch of
// transition-id 1 as long as the context, in alignment and lattice alike.
void AppendDiscriminativeExamples(
    const std::vector<const DiscriminativeNnetExample *> &input,
    DiscriminativeNnetExample *output);

// Groups the examples so that each group's input rows add up to at most
// max_length (a longer example alone), first fit, and appends each group.
void CombineDiscriminativeExamples(
    int32 max_length, const std::vector<DiscriminativeNnetExample> &input,
    std::vector<DiscriminativeNnetExample> *output);

// First-fit packing: each index of `costs` joins the first group whose
// total stays within max_cost, or opens a new one. Quadratic in the count.
void SolvePackingProblem(BaseFloat max_cost,
                         const std::vector<BaseFloat> &costs,
                         std::vector<std::vector<size_t> > *groups);

// The signed pdf-level posteriors of the criterion for `eg`, whose lattice
// already holds scaled acoustic costs; scaled by the example's weight.
void ExampleToPdfPost(const TransitionModel &tmodel,
                      const std::vector<int32> &silence_phones,
                      std::string criterion, bool drop_frames,
                      bool one_silence_class,
                      const DiscriminativeNnetExample &eg, Posterior *post);

// Adds to *hash (num-pdfs by feature dimension; sized when empty) each
// frame's posteriors times the mean of its context window of input frames,
// a value that splitting and excising must keep. Adds the positive and
// negative posterior totals to *num_weight and *den_weight, and the
// frames to *tot_t.
void UpdateHash(const TransitionModel &tmodel,
                const DiscriminativeNnetExample &eg, std::string criterion,
                bool drop_frames, bool one_silence_class, Matrix<double> *hash,
                double *num_weight, double *den_weight, double *tot_t);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_EXAMPLE_FUNCTIONS_H_
