// First acoustic models: a flat-start monophone system from feature
// statistics, and a model for a context-dependency tree from the tree
// statistics (optionally starting each leaf from an older model).
#ifndef KALDI_GMM_MODEL_INIT_H_
#define KALDI_GMM_MODEL_INIT_H_

#include <memory>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "hmm/hmm-topology.h"
#include "hmm/transition-model.h"
#include "matrix/kaldi-matrix.h"
#include "tree/build-tree-questions.h"
#include "tree/context-dep.h"

namespace kaldi {

// The flat-start monophone system: the tree shares the roots of the phone
// sets of `shared_phones`; every pdf is the one Gaussian of the global mean
// and variance of all rows of `feats` (accumulated in double precision),
// each then perturbed by perturb_factor when it is not 0. Raises "no
// features were seen." without rows and "bad variance" for a variance not
// above 0. *tree receives the tree, *am_gmm (empty) the model.
void InitMonophoneGmm(const HmmTopology &topo,
                      const std::vector<const MatrixBase<BaseFloat> *> &feats,
                      const std::vector<std::vector<int32> > &shared_phones,
                      BaseFloat perturb_factor,
                      std::unique_ptr<ContextDependency> *tree,
                      AmDiagGmm *am_gmm);

// Options of the models initialised from tree statistics.
struct GmmInitFromTreeOptions {
  BaseFloat var_floor = 0.01;
  int32 mixup = 0;    // target number of Gaussians (0: none)
  int32 mixdown = 0;  // target of merging first (0: none)
  BaseFloat perturb_factor = 0.1;
  BaseFloat power = 0.2;
  BaseFloat min_count = 20.0;
};

// One Gaussian per leaf of ctx_dep from the statistics (Gaussian statistics)
// that the leaf's pdf collects; a pdf without statistics takes the
// Gaussian of all of them. Then merging down and splitting up as the
// options ask. Raises when there are no statistics at all or statistics that
// are not Gaussian ones.
void InitGmmFromTreeStats(const TransitionModel &trans_model,
                          const ContextDependency &ctx_dep,
                          const BuildTreeStatsType &stats,
                          const GmmInitFromTreeOptions &opts,
                          AmDiagGmm *am_gmm);

// As InitGmmFromTreeStats, but each leaf starts as a copy of the GMM of the
// old pdf (through old_tree) that holds most of the leaf's count; a leaf
// with no such pdf takes the Gaussian of all the statistics. An old pdf
// beyond old_am_gmm raises.
void InitGmmFromOldModel(const TransitionModel &trans_model,
                         const ContextDependency &ctx_dep,
                         const BuildTreeStatsType &stats,
                         const AmDiagGmm &old_am_gmm,
                         const ContextDependency &old_tree,
                         const GmmInitFromTreeOptions &opts, AmDiagGmm *am_gmm);

// The occupancy of each pdf of ctx_dep: the count of the statistics it
// collects.
void GetPdfOccupancies(const BuildTreeStatsType &stats,
                       const ContextDependency &ctx_dep,
                       Vector<BaseFloat> *occs);

// Writes the transition model then the acoustic model to one file, in
// binary form with the binary header, as model files are.
void WriteGmmModelFile(const std::string &wxfilename,
                       const TransitionModel &trans_model,
                       const AmDiagGmm &am_gmm);

}  // namespace kaldi

#endif  // KALDI_GMM_MODEL_INIT_H_
