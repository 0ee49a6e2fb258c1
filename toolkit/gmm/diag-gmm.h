// Diagonal-covariance Gaussian mixture model, kept in its exponential form:
// per component a weight, the inverse variances, the means times the
// inverse variances and the constant term of the log-likelihood.
#ifndef KALDI_GMM_DIAG_GMM_H_
#define KALDI_GMM_DIAG_GMM_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/model-common.h"
#include "matrix/matrix-lib.h"
#include "tree/cluster-utils.h"

namespace kaldi {

class DiagGmmNormal;
class FullGmm;
class GaussClusterable;

class DiagGmm {
 public:
  DiagGmm() : valid_gconsts_(false) {}
  explicit DiagGmm(const DiagGmm &gmm) : valid_gconsts_(false) {
    CopyFromDiagGmm(gmm);
  }
  // One component with the mean and variance of `gc`, the variance floored
  // at `var_floor`.
  DiagGmm(const GaussClusterable &gc, BaseFloat var_floor);
  DiagGmm(int32 nMix, int32 dim) : valid_gconsts_(false) { Resize(nMix, dim); }
  // The union of the components of `gmms`, each weight scaled by the
  // number paired with its model.
  explicit DiagGmm(
      const std::vector<std::pair<BaseFloat, const DiagGmm *> > &gmms);

  void CopyFromNormal(const DiagGmmNormal &diag_gmm_normal);

  // Sizes the model; new inverse variances are one.
  void Resize(int32 nMix, int32 dim);

  int32 NumGauss() const { return weights_.Dim(); }
  int32 Dim() const { return means_invvars_.NumCols(); }

  void CopyFromDiagGmm(const DiagGmm &diaggmm);
  // The diagonals of the full model's covariances, with its means.
  void CopyFromFullGmm(const FullGmm &fullgmm);

  // Log-likelihood of `data` (the log of the summed component likelihoods).
  BaseFloat LogLikelihood(const VectorBase<BaseFloat> &data) const;
  // Per-component log-likelihoods of one frame.
  void LogLikelihoods(const VectorBase<BaseFloat> &data,
                      Vector<BaseFloat> *loglikes) const;
  // Frames x components log-likelihoods of the rows of `data`.
  void LogLikelihoods(const MatrixBase<BaseFloat> &data,
                      Matrix<BaseFloat> *loglikes) const;
  // Log-likelihoods of the components listed in `indices` only.
  void LogLikelihoodsPreselect(const VectorBase<BaseFloat> &data,
                               const std::vector<int32> &indices,
                               Vector<BaseFloat> *loglikes) const;

  // The `num_gselect` best components of `data`, best first, in `output`;
  // returns the log of their summed likelihoods.
  BaseFloat GaussianSelection(const VectorBase<BaseFloat> &data,
                              int32 num_gselect,
                              std::vector<int32> *output) const;
  // The same for each row; returns the sum over rows.
  BaseFloat GaussianSelection(const MatrixBase<BaseFloat> &data,
                              int32 num_gselect,
                              std::vector<std::vector<int32> > *output) const;
  // The same among the components of `preselect` only.
  BaseFloat GaussianSelectionPreselect(const VectorBase<BaseFloat> &data,
                                       const std::vector<int32> &preselect,
                                       int32 num_gselect,
                                       std::vector<int32> *output) const;

  // Component posteriors of `data` in `posteriors`; returns the
  // log-likelihood.
  BaseFloat ComponentPosteriors(const VectorBase<BaseFloat> &data,
                                Vector<BaseFloat> *posteriors) const;
  BaseFloat ComponentLogLikelihood(const VectorBase<BaseFloat> &data,
                                   int32 comp_id) const;

  // Recomputes the constant terms; returns the number of components whose
  // constant is infinite (weight zero). A NaN is an error.
  int32 ComputeGconsts();

  // Draws one sample of the model into `output`.
  void Generate(VectorBase<BaseFloat> *output);

  // Splits the heaviest component until there are `target_components`,
  // moving the two halves' means apart by `perturb_factor` standard
  // deviations times a Gaussian draw. `history`, if given, gets the index
  // of each component split.
  void Split(int32 target_components, float perturb_factor,
             std::vector<int32> *history = NULL);
  // Moves every mean by `perturb_factor` times a Gaussian draw scaled by
  // its standard deviation.
  void Perturb(float perturb_factor);
  // Merges pairs of components, the pair that loses least likelihood first,
  // down to `target_components`; `history` gets the pair of each merge.
  void Merge(int32 target_components, std::vector<int32> *history = NULL);
  // Merges down to `target_components` by k-means clustering of the
  // components (zero-weight components take no part).
  void MergeKmeans(int32 target_components,
                   ClusterKMeansOptions cfg = ClusterKMeansOptions());

  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &in, bool binary);

  // Interpolates the parameters named by `flags` towards `source`:
  // (1 - rho) * own + rho * source, in the normal form.
  void Interpolate(BaseFloat rho, const DiagGmm &source,
                   GmmFlagsType flags = kGmmAll);
  // The same towards a full-covariance model, whose covariances count by
  // their diagonals.
  void Interpolate(BaseFloat rho, const FullGmm &source,
                   GmmFlagsType flags = kGmmAll);

  const Vector<BaseFloat> &gconsts() const {
    KALDI_ASSERT(valid_gconsts_);
    return gconsts_;
  }
  const Vector<BaseFloat> &weights() const { return weights_; }
  const Matrix<BaseFloat> &means_invvars() const { return means_invvars_; }
  const Matrix<BaseFloat> &inv_vars() const { return inv_vars_; }
  bool valid_gconsts() const { return valid_gconsts_; }

  void RemoveComponent(int32 gauss, bool renorm_weights);
  void RemoveComponents(const std::vector<int32> &gauss, bool renorm_weights);

  template <class Real>
  void SetWeights(const VectorBase<Real> &w);
  template <class Real>
  void SetMeans(const MatrixBase<Real> &m);
  template <class Real>
  void SetInvVarsAndMeans(const MatrixBase<Real> &invvars,
                          const MatrixBase<Real> &means);
  template <class Real>
  void SetInvVars(const MatrixBase<Real> &v);
  template <class Real>
  void GetVars(Matrix<Real> *v) const;
  template <class Real>
  void GetMeans(Matrix<Real> *m) const;
  template <class Real>
  void SetComponentMean(int32 gauss, const VectorBase<Real> &in);
  template <class Real>
  void SetComponentInvVar(int32 gauss, const VectorBase<Real> &in);
  inline void SetComponentWeight(int32 gauss, BaseFloat weight);
  template <class Real>
  void GetComponentMean(int32 gauss, VectorBase<Real> *out) const;
  template <class Real>
  void GetComponentVariance(int32 gauss, VectorBase<Real> *out) const;

 private:
  friend class DiagGmmNormal;

  void CheckComponent(int32 gauss, const char *what) const;
  BaseFloat merged_components_logdet(BaseFloat w1, BaseFloat w2,
                                     const VectorBase<BaseFloat> &f1,
                                     const VectorBase<BaseFloat> &f2,
                                     const VectorBase<BaseFloat> &s1,
                                     const VectorBase<BaseFloat> &s2) const;

  Vector<BaseFloat> gconsts_;  // constant term of each component
  bool valid_gconsts_;         // false once a parameter changed
  Vector<BaseFloat> weights_;
  Matrix<BaseFloat> inv_vars_;       // inverse diagonal variances
  Matrix<BaseFloat> means_invvars_;  // means times inverse variances

  DiagGmm &operator=(const DiagGmm &other) = delete;
};

std::ostream &operator<<(std::ostream &os, const DiagGmm &gmm);
std::istream &operator>>(std::istream &is, DiagGmm &gmm);

// Templated members.

inline void DiagGmm::CheckComponent(int32 gauss, const char *what) const {
  if (gauss < 0 || gauss >= NumGauss())
    KALDI_ERR << "DiagGmm::" << what << ": component " << gauss
              << " out of range (the model has " << NumGauss() << ")";
}

template <class Real>
void DiagGmm::SetWeights(const VectorBase<Real> &w) {
  if (w.Dim() != weights_.Dim())
    KALDI_ERR << "DiagGmm::SetWeights: " << w.Dim() << " weights for "
              << weights_.Dim() << " components";
  weights_.CopyFromVec(w);
  valid_gconsts_ = false;
}

inline void DiagGmm::SetComponentWeight(int32 g, BaseFloat w) {
  CheckComponent(g, "SetComponentWeight");
  weights_(g) = w;
  valid_gconsts_ = false;
}

template <class Real>
void DiagGmm::SetMeans(const MatrixBase<Real> &m) {
  if (m.NumRows() != means_invvars_.NumRows() ||
      m.NumCols() != means_invvars_.NumCols())
    KALDI_ERR << "DiagGmm::SetMeans: means of size " << m.NumRows() << "x"
              << m.NumCols() << " for a model of " << NumGauss() << "x"
              << Dim();
  means_invvars_.CopyFromMat(m);
  means_invvars_.MulElements(inv_vars_);
  valid_gconsts_ = false;
}

template <class Real>
void DiagGmm::SetComponentMean(int32 g, const VectorBase<Real> &in) {
  CheckComponent(g, "SetComponentMean");
  if (in.Dim() != Dim())
    KALDI_ERR << "DiagGmm::SetComponentMean: mean of dimension " << in.Dim()
              << ", model dimension " << Dim();
  Vector<Real> tmp(Dim());
  tmp.CopyRowFromMat(inv_vars_, g);
  tmp.MulElements(in);
  means_invvars_.CopyRowFromVec(tmp, g);
  valid_gconsts_ = false;
}

template <class Real>
void DiagGmm::SetInvVarsAndMeans(const MatrixBase<Real> &invvars,
                                 const MatrixBase<Real> &means) {
  if (means.NumRows() != means_invvars_.NumRows() ||
      means.NumCols() != means_invvars_.NumCols() ||
      invvars.NumRows() != inv_vars_.NumRows() ||
      invvars.NumCols() != inv_vars_.NumCols())
    KALDI_ERR << "DiagGmm::SetInvVarsAndMeans: matrices of size "
              << invvars.NumRows() << "x" << invvars.NumCols() << " and "
              << means.NumRows() << "x" << means.NumCols() << " for a model of "
              << NumGauss() << "x" << Dim();
  inv_vars_.CopyFromMat(invvars);
  Matrix<Real> new_means_invvars(means);
  new_means_invvars.MulElements(invvars);
  means_invvars_.CopyFromMat(new_means_invvars);
  valid_gconsts_ = false;
}

template <class Real>
void DiagGmm::SetInvVars(const MatrixBase<Real> &v) {
  if (v.NumRows() != inv_vars_.NumRows() || v.NumCols() != inv_vars_.NumCols())
    KALDI_ERR << "DiagGmm::SetInvVars: matrix of size " << v.NumRows() << "x"
              << v.NumCols() << " for a model of " << NumGauss() << "x"
              << Dim();
  int32 num_comp = NumGauss(), dim = Dim();
  Matrix<Real> means(num_comp, dim);
  Matrix<Real> vars(num_comp, dim);
  vars.CopyFromMat(inv_vars_);
  vars.InvertElements();  // in the precision of Real
  means.CopyFromMat(means_invvars_);
  means.MulElements(vars);
  means.MulElements(v);
  means_invvars_.CopyFromMat(means);
  inv_vars_.CopyFromMat(v);
  valid_gconsts_ = false;
}

template <class Real>
void DiagGmm::SetComponentInvVar(int32 g, const VectorBase<Real> &v) {
  CheckComponent(g, "SetComponentInvVar");
  if (v.Dim() != Dim())
    KALDI_ERR << "DiagGmm::SetComponentInvVar: vector of dimension " << v.Dim()
              << ", model dimension " << Dim();
  int32 dim = Dim();
  Vector<Real> mean(dim), var(dim);
  var.CopyFromVec(inv_vars_.Row(g));
  var.InvertElements();
  mean.CopyFromVec(means_invvars_.Row(g));
  mean.MulElements(var);
  mean.MulElements(v);
  means_invvars_.Row(g).CopyFromVec(mean);
  inv_vars_.Row(g).CopyFromVec(v);
  valid_gconsts_ = false;
}

template <class Real>
void DiagGmm::GetVars(Matrix<Real> *v) const {
  KALDI_ASSERT(v != NULL);
  v->Resize(NumGauss(), Dim());
  v->CopyFromMat(inv_vars_);
  v->InvertElements();
}

template <class Real>
void DiagGmm::GetMeans(Matrix<Real> *m) const {
  KALDI_ASSERT(m != NULL);
  m->Resize(NumGauss(), Dim());
  Matrix<Real> vars(NumGauss(), Dim());
  vars.CopyFromMat(inv_vars_);
  vars.InvertElements();
  m->CopyFromMat(means_invvars_);
  m->MulElements(vars);
}

template <class Real>
void DiagGmm::GetComponentMean(int32 gauss, VectorBase<Real> *out) const {
  CheckComponent(gauss, "GetComponentMean");
  KALDI_ASSERT(out != NULL);
  if (out->Dim() != Dim())
    KALDI_ERR << "DiagGmm::GetComponentMean: output of dimension " << out->Dim()
              << ", model dimension " << Dim();
  Vector<Real> tmp(Dim());
  tmp.CopyRowFromMat(inv_vars_, gauss);
  out->CopyRowFromMat(means_invvars_, gauss);
  out->DivElements(tmp);
}

template <class Real>
void DiagGmm::GetComponentVariance(int32 gauss, VectorBase<Real> *out) const {
  CheckComponent(gauss, "GetComponentVariance");
  KALDI_ASSERT(out != NULL);
  if (out->Dim() != Dim())
    KALDI_ERR << "DiagGmm::GetComponentVariance: output of dimension "
              << out->Dim() << ", model dimension " << Dim();
  out->CopyRowFromMat(inv_vars_, gauss);
  out->InvertElements();
}

}  // namespace kaldi

#endif  // KALDI_GMM_DIAG_GMM_H_
