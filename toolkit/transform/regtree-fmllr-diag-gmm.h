// fMLLR with several transforms chosen through a regression tree: the
// transforms with the map from base classes to them, and the per-base-class
// statistics with the estimation of the transforms.
#ifndef KALDI_TRANSFORM_REGTREE_FMLLR_DIAG_GMM_H_
#define KALDI_TRANSFORM_REGTREE_FMLLR_DIAG_GMM_H_

#include <memory>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "transform/regression-tree.h"
#include "transform/transform-common.h"

namespace kaldi {

struct RegtreeFmllrOptions {
  std::string update_type;  // "full", "diag", "offset" or "none" (without
                            // the tree; with it the update is full).
  BaseFloat min_count;      // Least occupancy of a transform.
  int32 num_iters;          // Iterations of the full update.
  bool use_regtree;         // Transforms per regression class (true) or per
                            // base class (false).
  RegtreeFmllrOptions()
      : update_type("full"),
        min_count(1000.0),
        num_iters(10),
        use_regtree(true) {}
};

// Affine feature transforms (d x (d + 1)), one per regression class, with
// their log-determinants and the transform of each base class (-1: the
// class keeps its features, as Update without the tree leaves a class below
// the count).
class RegtreeFmllrDiagGmm {
 public:
  RegtreeFmllrDiagGmm() : dim_(-1), num_xforms_(-1), valid_logdet_(false) {}
  RegtreeFmllrDiagGmm(const RegtreeFmllrDiagGmm &other) = default;
  RegtreeFmllrDiagGmm &operator=(const RegtreeFmllrDiagGmm &other) = default;

  // num_xforms unit transforms of dimension dim (none: dimension 0).
  void Init(size_t num_xforms, size_t dim);
  // Checks that sizes and the base-class map agree.
  void Validate();
  void SetUnit();
  void ComputeLogDets();
  // One transformed copy of in per transform (without transforms: a copy).
  void TransformFeature(const VectorBase<BaseFloat> &in,
                        std::vector<Vector<BaseFloat> > *out) const;
  void Write(std::ostream &out, bool binary) const;
  // Nothing changes when reading fails.
  void Read(std::istream &in, bool binary);

  int32 Dim() const { return dim_; }
  int32 NumBaseClasses() const { return bclass2xforms_.size(); }
  int32 NumRegClasses() const { return num_xforms_; }
  void GetXformMatrix(int32 xform_index, Matrix<BaseFloat> *out) const;
  void GetLogDets(VectorBase<BaseFloat> *out) const;
  int32 Base2RegClass(int32 bclass) const;
  void SetParameters(const MatrixBase<BaseFloat> &mat, size_t regclass);
  void set_bclass2xforms(const std::vector<int32> &in) { bclass2xforms_ = in; }
  // The transform matrix and log-determinant of transform i (no checks
  // beyond the index).
  const Matrix<BaseFloat> &Xform(int32 i) const;
  BaseFloat LogDet(int32 i) const;

 private:
  // Each map entry is -1 or a transform.
  void CheckMap(const std::vector<int32> &map, int32 num_xforms,
                const char *what) const;

  int32 dim_;
  int32 num_xforms_;
  std::vector<Matrix<BaseFloat> > xform_matrices_;
  Vector<BaseFloat> logdet_;
  bool valid_logdet_;
  std::vector<int32> bclass2xforms_;
};

class RegtreeFmllrDiagGmmAccs {
 public:
  RegtreeFmllrDiagGmmAccs() : num_baseclasses_(-1), dim_(-1) {}

  // One zeroed statistics object per base class (none: dimension 0).
  void Init(size_t num_bclass, size_t dim);
  void SetZero();
  // Adds the frame data under pdf pdf_index with weight (each Gaussian's
  // share to its base class); returns the frame's log-likelihood.
  BaseFloat AccumulateForGmm(const RegressionTree &regtree, const AmDiagGmm &am,
                             const VectorBase<BaseFloat> &data,
                             size_t pdf_index, BaseFloat weight);
  // Adds the frame for one Gaussian with weight.
  void AccumulateForGaussian(const RegressionTree &regtree, const AmDiagGmm &am,
                             const VectorBase<BaseFloat> &data,
                             size_t pdf_index, size_t gauss_index,
                             BaseFloat weight);
  // Estimates *out_fmllr: with opts.use_regtree a full transform per
  // regression class of the tree (one unit transform when the whole count
  // is below opts.min_count), else one of opts.update_type per base class
  // that reaches the count (the others map to -1).
  void Update(const RegressionTree &regtree, const RegtreeFmllrOptions &opts,
              RegtreeFmllrDiagGmm *out_fmllr, BaseFloat *auxf_impr,
              BaseFloat *tot_t) const;
  void Write(std::ostream &out, bool binary) const;
  // With add, the statistics read are added to those held (which must have
  // the same count and dimension, or be empty); otherwise they replace
  // them.  Nothing changes when reading fails.
  void Read(std::istream &in, bool binary, bool add);

  int32 Dim() const { return dim_; }
  int32 NumBaseClasses() const { return num_baseclasses_; }
  const std::vector<AffineXformStats *> &baseclass_stats() const {
    return stats_ptrs_;
  }
  // The statistics objects themselves, shared: whoever holds one keeps it
  // after Init or Read replace the accumulator's.
  const std::vector<std::shared_ptr<AffineXformStats> > &shared_stats() const {
    return stats_;
  }

 private:
  void CheckAccumulate(const RegressionTree &regtree, const AmDiagGmm &am,
                       const VectorBase<BaseFloat> &data, size_t pdf_index,
                       const char *what) const;
  int32 Bclass(const RegressionTree &regtree, size_t pdf, size_t gauss) const;
  void SetStats(std::vector<std::shared_ptr<AffineXformStats> > stats);

  std::vector<std::shared_ptr<AffineXformStats> > stats_;
  std::vector<AffineXformStats *> stats_ptrs_;
  int32 num_baseclasses_;
  int32 dim_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(RegtreeFmllrDiagGmmAccs);
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_REGTREE_FMLLR_DIAG_GMM_H_
