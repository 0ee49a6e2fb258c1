// The acoustic model of a GMM system: one diagonal GMM per pdf.
#ifndef KALDI_GMM_AM_DIAG_GMM_H_
#define KALDI_GMM_AM_DIAG_GMM_H_

#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/diag-gmm.h"
#include "itf/options-itf.h"

namespace kaldi {

class AmDiagGmm {
 public:
  AmDiagGmm() {}
  ~AmDiagGmm() {}

  // `num_pdfs` copies of `proto`; replaces what the model held.
  void Init(const DiagGmm &proto, int32 num_pdfs);
  // Appends a copy of `gmm` as a new pdf (of the model's dimension).
  void AddPdf(const DiagGmm &gmm);
  void CopyFromAmDiagGmm(const AmDiagGmm &other);

  void SplitPdf(int32 pdf_index, int32 target_components, float perturb_factor);
  // Splits the pdfs towards `target_components` in all, shared out by
  // GetSplitTargets over `state_occs`.
  void SplitByCount(const Vector<BaseFloat> &state_occs,
                    int32 target_components, float perturb_factor,
                    BaseFloat power, BaseFloat min_count);
  // Merges the pdfs down towards `target_components` in all.
  void MergeByCount(const Vector<BaseFloat> &state_occs,
                    int32 target_components, BaseFloat power,
                    BaseFloat min_count);

  // Recomputes the constants of every pdf; returns the number of
  // components with an infinite constant.
  int32 ComputeGconsts();

  BaseFloat LogLikelihood(const int32 pdf_index,
                          const VectorBase<BaseFloat> &data) const;

  void Read(std::istream &in_stream, bool binary);
  void Write(std::ostream &out_stream, bool binary) const;

  int32 Dim() const { return densities_.empty() ? 0 : densities_[0]->Dim(); }
  int32 NumPdfs() const { return static_cast<int32>(densities_.size()); }
  int32 NumGauss() const;
  int32 NumGaussInPdf(int32 pdf_index) const;

  DiagGmm &GetPdf(int32 pdf_index);
  const DiagGmm &GetPdf(int32 pdf_index) const;

  void GetGaussianMean(int32 pdf_index, int32 gauss,
                       VectorBase<BaseFloat> *out) const;
  void GetGaussianVariance(int32 pdf_index, int32 gauss,
                           VectorBase<BaseFloat> *out) const;
  void SetGaussianMean(int32 pdf_index, int32 gauss_index,
                       const VectorBase<BaseFloat> &in);

  void RemovePdf(int32 pdf_index);

 private:
  void CheckPdf(int32 pdf_index, const char *what) const;

  std::vector<std::unique_ptr<DiagGmm> > densities_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(AmDiagGmm);
};

inline void AmDiagGmm::CheckPdf(int32 pdf_index, const char *what) const {
  if (pdf_index < 0 || pdf_index >= NumPdfs())
    KALDI_ERR << "AmDiagGmm::" << what << ": pdf " << pdf_index
              << " out of range (the model has " << NumPdfs() << ")";
}

inline BaseFloat AmDiagGmm::LogLikelihood(
    const int32 pdf_index, const VectorBase<BaseFloat> &data) const {
  CheckPdf(pdf_index, "LogLikelihood");
  return densities_[pdf_index]->LogLikelihood(data);
}

inline int32 AmDiagGmm::NumGaussInPdf(int32 pdf_index) const {
  CheckPdf(pdf_index, "NumGaussInPdf");
  return densities_[pdf_index]->NumGauss();
}

inline DiagGmm &AmDiagGmm::GetPdf(int32 pdf_index) {
  CheckPdf(pdf_index, "GetPdf");
  return *densities_[pdf_index];
}

inline const DiagGmm &AmDiagGmm::GetPdf(int32 pdf_index) const {
  CheckPdf(pdf_index, "GetPdf");
  return *densities_[pdf_index];
}

inline void AmDiagGmm::GetGaussianMean(int32 pdf_index, int32 gauss,
                                       VectorBase<BaseFloat> *out) const {
  CheckPdf(pdf_index, "GetGaussianMean");
  densities_[pdf_index]->GetComponentMean(gauss, out);
}

inline void AmDiagGmm::GetGaussianVariance(int32 pdf_index, int32 gauss,
                                           VectorBase<BaseFloat> *out) const {
  CheckPdf(pdf_index, "GetGaussianVariance");
  densities_[pdf_index]->GetComponentVariance(gauss, out);
}

inline void AmDiagGmm::SetGaussianMean(int32 pdf_index, int32 gauss_index,
                                       const VectorBase<BaseFloat> &in) {
  CheckPdf(pdf_index, "SetGaussianMean");
  densities_[pdf_index]->SetComponentMean(gauss_index, in);
}

inline void AmDiagGmm::SplitPdf(int32 pdf_index, int32 target_components,
                                float perturb_factor) {
  CheckPdf(pdf_index, "SplitPdf");
  densities_[pdf_index]->Split(target_components, perturb_factor);
}

// Options of ClusterGaussiansToUbm.
struct UbmClusteringOptions {
  int32 ubm_num_gauss;            // Gaussians of the final UBM
  BaseFloat reduce_state_factor;  // fraction of states kept in the first step
  int32 intermediate_num_gauss;   // Gaussians after the second step
  BaseFloat cluster_varfloor;     // variance floor of the clustering
  int32 max_am_gauss;             // the model is first merged down to this

  UbmClusteringOptions()
      : ubm_num_gauss(400),
        reduce_state_factor(0.2),
        intermediate_num_gauss(4000),
        cluster_varfloor(0.01),
        max_am_gauss(20000) {}
  UbmClusteringOptions(int32 ncomp, BaseFloat red, int32 interm_gauss,
                       BaseFloat vfloor, int32 max_am_gauss)
      : ubm_num_gauss(ncomp),
        reduce_state_factor(red),
        intermediate_num_gauss(interm_gauss),
        cluster_varfloor(vfloor),
        max_am_gauss(max_am_gauss) {}

  void Register(OptionsItf *opts) {
    opts->Register("max-am-gauss", &max_am_gauss,
                   "We first reduce acoustic model to this num-gauss.");
    opts->Register("ubm-num-gauss", &ubm_num_gauss,
                   "Number of Gaussians components in the final UBM.");
    opts->Register("reduce-state-factor", &reduce_state_factor,
                   "Intermediate number of clustered states (as fraction of "
                   "total states).");
    opts->Register("intermediate-num-gauss", &intermediate_num_gauss,
                   "Intermediate number of merged Gaussian components.");
    opts->Register("cluster-varfloor", &cluster_varfloor,
                   "Variance floor used in bottom-up state clustering.");
  }

  // Raises an error for inconsistent numbers.
  void Check();
};

// Builds one diagonal GMM of opts.ubm_num_gauss components from the
// Gaussians of `am`: states (one merged Gaussian each, weighted by
// `state_occs`) are clustered bottom-up, then the Gaussians within each
// cluster, then the result is merged down to the final size.
void ClusterGaussiansToUbm(const AmDiagGmm &am,
                           const Vector<BaseFloat> &state_occs,
                           UbmClusteringOptions opts, DiagGmm *ubm_out);

}  // namespace kaldi

#endif  // KALDI_GMM_AM_DIAG_GMM_H_
