// Model-space MLLR with several transforms chosen through a regression
// tree: affine transforms of the Gaussian means, with the map from base
// classes to them (-1: the class keeps its means), and the per-base-class
// statistics with the estimation of the transforms.
#ifndef KALDI_TRANSFORM_REGTREE_MLLR_DIAG_GMM_H_
#define KALDI_TRANSFORM_REGTREE_MLLR_DIAG_GMM_H_

#include <memory>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "transform/regression-tree.h"
#include "transform/transform-common.h"

namespace kaldi {

struct RegtreeMllrOptions {
  BaseFloat min_count;  // Least occupancy of a transform.
  bool use_regtree;     // Transforms per regression class (true) or per
                        // base class (false).
  RegtreeMllrOptions() : min_count(1000.0), use_regtree(true) {}
};

class RegtreeMllrDiagGmm {
 public:
  // Empty: no transforms, dimension 0.
  RegtreeMllrDiagGmm() : dim_(0), num_xforms_(0) {}

  void Init(int32 num_xforms, int32 dim);
  void SetUnit();
  // Replaces the means of *am by their transforms.
  void TransformModel(const RegressionTree &regtree, AmDiagGmm *am) const;
  // The transformed means of the Gaussians of pdf pdf_index, one per row of
  // *out (sized by the caller).
  void GetTransformedMeans(const RegressionTree &regtree, const AmDiagGmm &am,
                           int32 pdf_index, MatrixBase<BaseFloat> *out) const;
  void Write(std::ostream &out, bool binary) const;
  // Nothing changes when reading fails.
  void Read(std::istream &in, bool binary);
  void SetParameters(const MatrixBase<BaseFloat> &mat, int32 regclass);
  void set_bclass2xforms(const std::vector<int32> &in) { bclass2xforms_ = in; }

  int32 Dim() const { return dim_; }
  int32 NumRegClasses() const { return num_xforms_; }
  int32 NumBaseClasses() const { return bclass2xforms_.size(); }

 private:
  // The transform of base class b, -1 for none; checks the map.
  int32 XformOf(int32 b, const char *what) const;
  void CheckUse(const RegressionTree &regtree, const AmDiagGmm &am,
                const char *what) const;

  int32 dim_;
  int32 num_xforms_;
  std::vector<Matrix<BaseFloat> > xform_matrices_;
  std::vector<int32> bclass2xforms_;
};

class RegtreeMllrDiagGmmAccs {
 public:
  // Empty: no base classes, dimension 0.
  RegtreeMllrDiagGmmAccs() : num_baseclasses_(0), dim_(0) {}

  void Init(int32 num_bclass, int32 dim);
  void SetZero();
  // Adds the frame data under pdf pdf_index with weight; returns the
  // frame's log-likelihood.
  BaseFloat AccumulateForGmm(const RegressionTree &regtree, const AmDiagGmm &am,
                             const VectorBase<BaseFloat> &data, int32 pdf_index,
                             BaseFloat weight);
  void AccumulateForGaussian(const RegressionTree &regtree, const AmDiagGmm &am,
                             const VectorBase<BaseFloat> &data, int32 pdf_index,
                             int32 gauss_index, BaseFloat weight);
  // Estimates *out_mllr: per regression class of the tree (one unit
  // transform when the count is below opts.min_count), or per base class
  // above the count (the others map to -1).
  void Update(const RegressionTree &regtree, const RegtreeMllrOptions &opts,
              RegtreeMllrDiagGmm *out_mllr, BaseFloat *auxf_impr,
              BaseFloat *t) const;
  void Write(std::ostream &out, bool binary) const;
  // As RegtreeFmllrDiagGmmAccs::Read.
  void Read(std::istream &in, bool binary, bool add);

  int32 Dim() const { return dim_; }
  int32 NumBaseClasses() const { return num_baseclasses_; }
  const std::vector<AffineXformStats *> &baseclass_stats() const {
    return stats_ptrs_;
  }
  const std::vector<std::shared_ptr<AffineXformStats> > &shared_stats() const {
    return stats_;
  }

 private:
  void CheckAccumulate(const RegressionTree &regtree, const AmDiagGmm &am,
                       const VectorBase<BaseFloat> &data, int32 pdf_index,
                       const char *what) const;
  int32 Bclass(const RegressionTree &regtree, int32 pdf, int32 gauss) const;
  void SetStats(std::vector<std::shared_ptr<AffineXformStats> > stats);
  // AccumulateForGaussian after the checks.
  void AddGaussian(const RegressionTree &regtree, const DiagGmm &pdf,
                   const VectorBase<BaseFloat> &data, int32 pdf_index,
                   int32 gauss_index, BaseFloat weight);

  std::vector<std::shared_ptr<AffineXformStats> > stats_;
  std::vector<AffineXformStats *> stats_ptrs_;
  int32 num_baseclasses_;
  int32 dim_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(RegtreeMllrDiagGmmAccs);
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_REGTREE_MLLR_DIAG_GMM_H_
