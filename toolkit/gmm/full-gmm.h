// Full-covariance Gaussian mixture model, kept in its exponential form: per
// component a weight, the inverse covariance (packed symmetric), the mean
// times the inverse covariance and the constant term of the log-likelihood.
#ifndef KALDI_GMM_FULL_GMM_H_
#define KALDI_GMM_FULL_GMM_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/model-common.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

class DiagGmm;
class FullGmmNormal;

class FullGmm {
  friend class FullGmmNormal;

 public:
  FullGmm() : valid_gconsts_(false) {}
  explicit FullGmm(const FullGmm &gmm) : valid_gconsts_(false) {
    CopyFromFullGmm(gmm);
  }
  FullGmm(int32 nMix, int32 dim) : valid_gconsts_(false) { Resize(nMix, dim); }

  // Sizes the model; inverse covariances of a new size are the unit matrix.
  void Resize(int32 nMix, int32 dim);

  int32 NumGauss() const { return weights_.Dim(); }
  int32 Dim() const { return means_invcovars_.NumCols(); }

  void CopyFromFullGmm(const FullGmm &fullgmm);
  // The diagonal model's parameters as full covariances (zero off the
  // diagonal); the constants are recomputed.
  void CopyFromDiagGmm(const DiagGmm &diaggmm);

  // Log of the summed component likelihoods of `data`.
  BaseFloat LogLikelihood(const VectorBase<BaseFloat> &data) const;
  // Per-component log-likelihoods (weight included) of one frame.
  void LogLikelihoods(const VectorBase<BaseFloat> &data,
                      Vector<BaseFloat> *loglikes) const;
  // Frames x components log-likelihoods of the rows of `data`: the linear
  // and the quadratic terms of every component in one matrix product each.
  void LogLikelihoods(const MatrixBase<BaseFloat> &data,
                      Matrix<BaseFloat> *loglikes) const;
  // Log-likelihoods of the components listed in `indices`, in that order.
  void LogLikelihoodsPreselect(const VectorBase<BaseFloat> &data,
                               const std::vector<int32> &indices,
                               Vector<BaseFloat> *loglikes) const;

  // The `num_gselect` best components of `data`, best first, in `output`
  // (all of them when there are fewer); returns the log of their summed
  // likelihoods.
  BaseFloat GaussianSelection(const VectorBase<BaseFloat> &data,
                              int32 num_gselect,
                              std::vector<int32> *output) const;
  // The same among the components of `preselect` only.
  BaseFloat GaussianSelectionPreselect(const VectorBase<BaseFloat> &data,
                                       const std::vector<int32> &preselect,
                                       int32 num_gselect,
                                       std::vector<int32> *output) const;

  // Component posteriors of `data` in `posterior` (NumGauss elements);
  // returns the log-likelihood.
  BaseFloat ComponentPosteriors(const VectorBase<BaseFloat> &data,
                                VectorBase<BaseFloat> *posterior) const;
  BaseFloat ComponentLogLikelihood(const VectorBase<BaseFloat> &data,
                                   int32 comp_id) const;

  // Recomputes the constant terms; returns the number of components whose
  // constant is infinite (weight zero). A NaN, a negative weight or an
  // inverse covariance that is not positive definite is an error.
  int32 ComputeGconsts();

  // Splits the heaviest component until there are `target_components`,
  // moving the halves apart along a Gaussian draw shaped by the component's
  // inverse covariance, times `perturb_factor`. `history`, if given, gets
  // the index of each component split.
  void Split(int32 target_components, float perturb_factor,
             std::vector<int32> *history = NULL);
  // Moves every component by `perturb_factor` times such a draw.
  void Perturb(float perturb_factor);
  // Merges pairs of components, the pair that loses least likelihood first,
  // down to `target_components`; `history` gets the pair of each merge.
  void Merge(int32 target_components, std::vector<int32> *history = NULL);
  // As Merge, considering only the pairs of `preselect_pairs` (and the
  // components they were merged into); returns the summed likelihood change.
  BaseFloat MergePreselect(
      int32 target_components,
      const std::vector<std::pair<int32, int32> > &preselect_pairs);

  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);

  // The parameters named by `flags` become rho * source + (1 - rho) * own,
  // in the normal form.
  void Interpolate(BaseFloat rho, const FullGmm &source,
                   GmmFlagsType flags = kGmmAll);

  const Vector<BaseFloat> &gconsts() const { return gconsts_; }
  const Vector<BaseFloat> &weights() const { return weights_; }
  const Matrix<BaseFloat> &means_invcovars() const { return means_invcovars_; }
  const std::vector<SpMatrix<BaseFloat> > &inv_covars() const {
    return inv_covars_;
  }
  Matrix<BaseFloat> &means_invcovars() { return means_invcovars_; }
  std::vector<SpMatrix<BaseFloat> > &inv_covars() { return inv_covars_; }
  bool valid_gconsts() const { return valid_gconsts_; }

  template <class Real>
  void SetWeights(const VectorBase<Real> &w);
  // Sets the means, keeping the covariances.
  template <class Real>
  void SetMeans(const MatrixBase<Real> &m);
  template <class Real>
  void SetInvCovarsAndMeans(const std::vector<SpMatrix<Real> > &invcovars,
                            const MatrixBase<Real> &means);
  // Both in the stored form (means times inverse covariances).
  template <class Real>
  void SetInvCovarsAndMeansInvCovars(
      const std::vector<SpMatrix<Real> > &invcovars,
      const MatrixBase<Real> &means_invcovars);
  // New inverse covariances; the means are kept.
  template <class Real>
  void SetInvCovars(const std::vector<SpMatrix<Real> > &v);
  template <class Real>
  void GetCovars(std::vector<SpMatrix<Real> > *v) const;
  template <class Real>
  void GetMeans(Matrix<Real> *m) const;
  template <class Real>
  void GetCovarsAndMeans(std::vector<SpMatrix<Real> > *covars,
                         Matrix<Real> *means) const;
  template <class Real>
  void GetComponentMean(int32 gauss, VectorBase<Real> *out) const;

  void RemoveComponent(int32 gauss, bool renorm_weights);
  // `gauss` must not list a component twice.
  void RemoveComponents(const std::vector<int32> &gauss, bool renorm_weights);

 private:
  void ResizeInvCovars(int32 nMix, int32 dim);
  void CheckComponent(int32 gauss, const char *what) const;
  template <class Real>
  void CheckInvCovars(const std::vector<SpMatrix<Real> > &v,
                      const char *what) const;
  void CheckMatrix(int32 rows, int32 cols, const char *what) const;
  BaseFloat MergedComponentsLogdet(BaseFloat w1, BaseFloat w2,
                                   const VectorBase<BaseFloat> &f1,
                                   const VectorBase<BaseFloat> &f2,
                                   const SpMatrix<BaseFloat> &s1,
                                   const SpMatrix<BaseFloat> &s2) const;

  Vector<BaseFloat> gconsts_;  // constant term of each component
  bool valid_gconsts_;         // false once a parameter changed
  Vector<BaseFloat> weights_;
  std::vector<SpMatrix<BaseFloat> > inv_covars_;
  Matrix<BaseFloat> means_invcovars_;  // means times inverse covariances

  FullGmm &operator=(const FullGmm &other) = delete;
};

std::ostream &operator<<(std::ostream &os, const FullGmm &gmm);
std::istream &operator>>(std::istream &is, FullGmm &gmm);

// Templated members.

inline void FullGmm::CheckComponent(int32 gauss, const char *what) const {
  if (gauss < 0 || gauss >= NumGauss())
    KALDI_ERR << "FullGmm::" << what << ": component " << gauss
              << " out of range (the model has " << NumGauss() << ")";
}

inline void FullGmm::CheckMatrix(int32 rows, int32 cols,
                                 const char *what) const {
  if (rows != NumGauss() || cols != Dim())
    KALDI_ERR << "FullGmm::" << what << ": matrix of size " << rows << "x"
              << cols << " for a model of " << NumGauss() << "x" << Dim();
}

template <class Real>
void FullGmm::CheckInvCovars(const std::vector<SpMatrix<Real> > &v,
                             const char *what) const {
  if (static_cast<int32>(v.size()) != NumGauss())
    KALDI_ERR << "FullGmm::" << what << ": " << v.size()
              << " matrices for a model of " << NumGauss() << " components";
  for (size_t i = 0; i < v.size(); i++)
    if (v[i].NumRows() != Dim())
      KALDI_ERR << "FullGmm::" << what << ": matrix " << i << " of dimension "
                << v[i].NumRows() << ", model dimension " << Dim();
}

template <class Real>
void FullGmm::SetWeights(const VectorBase<Real> &w) {
  if (w.Dim() != weights_.Dim())
    KALDI_ERR << "FullGmm::SetWeights: " << w.Dim() << " weights for "
              << weights_.Dim() << " components";
  weights_.CopyFromVec(w);
  valid_gconsts_ = false;
}

template <class Real>
void FullGmm::SetMeans(const MatrixBase<Real> &m) {
  CheckMatrix(m.NumRows(), m.NumCols(), "SetMeans");
  Matrix<BaseFloat> m_bf(m);
  for (int32 i = 0; i < NumGauss(); i++)
    means_invcovars_.Row(i).AddSpVec(1.0, inv_covars_[i], m_bf.Row(i), 0.0);
  valid_gconsts_ = false;
}

template <class Real>
void FullGmm::SetInvCovarsAndMeans(
    const std::vector<SpMatrix<Real> > &invcovars,
    const MatrixBase<Real> &means) {
  CheckMatrix(means.NumRows(), means.NumCols(), "SetInvCovarsAndMeans");
  CheckInvCovars(invcovars, "SetInvCovarsAndMeans");
  Vector<Real> mean_times_inv(Dim());
  for (int32 i = 0; i < NumGauss(); i++) {
    inv_covars_[i].CopyFromSp(invcovars[i]);
    mean_times_inv.AddSpVec(1.0, invcovars[i], means.Row(i), 0.0);
    means_invcovars_.Row(i).CopyFromVec(mean_times_inv);
  }
  valid_gconsts_ = false;
}

template <class Real>
void FullGmm::SetInvCovarsAndMeansInvCovars(
    const std::vector<SpMatrix<Real> > &invcovars,
    const MatrixBase<Real> &means_invcovars) {
  CheckMatrix(means_invcovars.NumRows(), means_invcovars.NumCols(),
              "SetInvCovarsAndMeansInvCovars");
  CheckInvCovars(invcovars, "SetInvCovarsAndMeansInvCovars");
  for (int32 i = 0; i < NumGauss(); i++)
    inv_covars_[i].CopyFromSp(invcovars[i]);
  means_invcovars_.CopyFromMat(means_invcovars);
  valid_gconsts_ = false;
}

template <class Real>
void FullGmm::SetInvCovars(const std::vector<SpMatrix<Real> > &v) {
  CheckInvCovars(v, "SetInvCovars");
  int32 dim = Dim();
  Vector<Real> orig_mean_times_invvar(dim), orig_mean(dim),
      new_mean_times_invvar(dim);
  SpMatrix<Real> covar(dim);
  for (int32 i = 0; i < NumGauss(); i++) {
    orig_mean_times_invvar.CopyFromVec(means_invcovars_.Row(i));
    covar.CopyFromSp(inv_covars_[i]);
    covar.InvertDouble();
    orig_mean.AddSpVec(1.0, covar, orig_mean_times_invvar, 0.0);
    new_mean_times_invvar.AddSpVec(1.0, v[i], orig_mean, 0.0);
    means_invcovars_.Row(i).CopyFromVec(new_mean_times_invvar);
    inv_covars_[i].CopyFromSp(v[i]);
  }
  valid_gconsts_ = false;
}

template <class Real>
void FullGmm::GetCovars(std::vector<SpMatrix<Real> > *v) const {
  KALDI_ASSERT(v != NULL);
  v->resize(inv_covars_.size());
  for (size_t i = 0; i < inv_covars_.size(); i++) {
    (*v)[i].Resize(Dim());
    (*v)[i].CopyFromSp(inv_covars_[i]);
    (*v)[i].InvertDouble();
  }
}

template <class Real>
void FullGmm::GetMeans(Matrix<Real> *m) const {
  KALDI_ASSERT(m != NULL);
  m->Resize(NumGauss(), Dim());
  SpMatrix<Real> covar(Dim());
  Vector<Real> mean_times_invcovar(Dim());
  for (int32 i = 0; i < NumGauss(); i++) {
    covar.CopyFromSp(inv_covars_[i]);
    covar.InvertDouble();
    mean_times_invcovar.CopyFromVec(means_invcovars_.Row(i));
    m->Row(i).AddSpVec(1.0, covar, mean_times_invcovar, 0.0);
  }
}

template <class Real>
void FullGmm::GetCovarsAndMeans(std::vector<SpMatrix<Real> > *covars,
                                Matrix<Real> *means) const {
  KALDI_ASSERT(covars != NULL && means != NULL);
  covars->resize(NumGauss());
  means->Resize(NumGauss(), Dim());
  Vector<Real> mean_times_invcovar(Dim());
  for (int32 i = 0; i < NumGauss(); i++) {
    (*covars)[i].Resize(Dim());
    (*covars)[i].CopyFromSp(inv_covars_[i]);
    (*covars)[i].InvertDouble();
    mean_times_invcovar.CopyFromVec(means_invcovars_.Row(i));
    means->Row(i).AddSpVec(1.0, (*covars)[i], mean_times_invcovar, 0.0);
  }
}

template <class Real>
void FullGmm::GetComponentMean(int32 gauss, VectorBase<Real> *out) const {
  CheckComponent(gauss, "GetComponentMean");
  KALDI_ASSERT(out != NULL);
  if (out->Dim() != Dim())
    KALDI_ERR << "FullGmm::GetComponentMean: output of dimension " << out->Dim()
              << ", model dimension " << Dim();
  SpMatrix<Real> covar(Dim());
  Vector<Real> mean_times_invcovar(Dim());
  covar.CopyFromSp(inv_covars_[gauss]);
  covar.InvertDouble();
  mean_times_invcovar.CopyFromVec(means_invcovars_.Row(gauss));
  out->AddSpVec(1.0, covar, mean_times_invcovar, 0.0);
}

}  // namespace kaldi

#endif  // KALDI_GMM_FULL_GMM_H_
