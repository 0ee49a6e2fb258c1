// A regression tree: a top-down clustering of the Gaussians of an acoustic
// model by their means.  The leaves are the base classes; an inner node (or
// a leaf) whose statistics reach a count becomes a regression class, whose
// Gaussians share one transform.
#ifndef KALDI_TRANSFORM_REGRESSION_TREE_H_
#define KALDI_TRANSFORM_REGRESSION_TREE_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "transform/transform-common.h"

namespace kaldi {

class RegressionTree {
 public:
  // An empty tree: no base classes; only BuildTree and Read are of use.
  RegressionTree() : num_nodes_(0), num_baseclasses_(0) {}

  // Clusters the Gaussians of am top-down by their means, weighted by
  // state_occs (one per pdf) times the Gaussian weights, into at most
  // max_clusters base classes.  The pdfs of sil_indices (sorted, unique)
  // are left out and put in base class 0 under a top-level split of their
  // own.
  void BuildTree(const Vector<BaseFloat> &state_occs,
                 const std::vector<int32> &sil_indices, const AmDiagGmm &am,
                 int32 max_clusters);

  // Walks the tree with one statistics object per base class (stats_in):
  // nodes whose occupancy reaches min_count, where a child needs them,
  // become regression classes.  regclasses_out gets the regression class of
  // each base class, stats_out new statistics (owned by the caller) of each
  // regression class.  False, with every base class in class 0 and no
  // statistics, when the whole tree's count is below min_count.
  bool GatherStats(const std::vector<AffineXformStats *> &stats_in,
                   double min_count, std::vector<int32> *regclasses_out,
                   std::vector<AffineXformStats *> *stats_out) const;

  void Write(std::ostream &out, bool binary) const;
  // Replaces the tree by the one read, which must cluster every Gaussian of
  // am exactly once; nothing changes when reading fails.
  void Read(std::istream &in, bool binary, const AmDiagGmm &am);

  int32 NumBaseclasses() const { return num_baseclasses_; }
  const std::vector<std::pair<int32, int32> > &GetBaseclass(int32 bclass) const;
  int32 Gauss2BaseclassId(size_t pdf_id, size_t gauss_id) const;
  // Whether the tree was built for a model of am's shape.
  bool FitsModel(const AmDiagGmm &am) const;

 private:
  // Checks the node structure: leaves first, every parent above its child,
  // the root last and its own parent.
  static void CheckParents(const std::vector<int32> &parents,
                           int32 num_baseclasses, const char *what);

  int32 num_nodes_;             // Leaves and inner nodes.
  std::vector<int32> parents_;  // Parent of each node (the root: itself).
  int32 num_baseclasses_;       // Leaves: nodes 0 .. num_baseclasses_ - 1.
  std::vector<std::vector<std::pair<int32, int32> > > baseclasses_;
  std::vector<std::vector<int32> > gauss2bclass_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(RegressionTree);
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_REGRESSION_TREE_H_
