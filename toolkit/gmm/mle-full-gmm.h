// Statistics of a full-covariance GMM and its maximum-likelihood update.
#ifndef KALDI_GMM_MLE_FULL_GMM_H_
#define KALDI_GMM_MLE_FULL_GMM_H_

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/full-gmm-normal.h"
#include "gmm/full-gmm.h"
#include "gmm/mle-diag-gmm.h"
#include "gmm/model-common.h"
#include "itf/options-itf.h"

namespace kaldi {

// Options of the maximum-likelihood update of a full-covariance GMM.
struct MleFullGmmOptions {
  // Gaussians with a smaller weight are not updated (and are removed if
  // remove_low_count_gaussians).
  BaseFloat min_gaussian_weight;
  // Gaussians with a smaller count are not updated (the same rule).
  BaseFloat min_gaussian_occupancy;
  // Floor on the eigenvalues of the covariances.
  BaseFloat variance_floor;
  // Largest condition number of a covariance: eigenvalues below the largest
  // one divided by this are floored.
  BaseFloat max_condition;
  // Whether Gaussians below the two minima are removed.
  bool remove_low_count_gaussians;

  MleFullGmmOptions()
      : min_gaussian_weight(1.0e-05),
        min_gaussian_occupancy(100.0),
        variance_floor(0.001),
        max_condition(1.0e+04),
        remove_low_count_gaussians(true) {}

  void Register(OptionsItf *opts) {
    std::string module = "MleFullGmmOptions: ";
    opts->Register("min-gaussian-weight", &min_gaussian_weight,
                   module + "Min Gaussian weight before we remove it.");
    opts->Register("min-gaussian-occupancy", &min_gaussian_occupancy,
                   module + "Minimum count before we remove a Gaussian.");
    opts->Register("variance-floor", &variance_floor,
                   module + "Minimum eigenvalue of covariance matrix.");
    opts->Register("max-condition", &max_condition,
                   module +
                       "Maximum condition number of covariance matrix (use "
                       "it to floor).");
    opts->Register("remove-low-count-gaussians", &remove_low_count_gaussians,
                   module +
                       "If true, remove Gaussians that fall below the "
                       "floors.");
  }
};

// Zeroth, first and second order statistics of a full-covariance GMM, in
// double.
class AccumFullGmm {
 public:
  AccumFullGmm() : dim_(0), num_comp_(0), flags_(0) {}
  AccumFullGmm(int32 num_comp, int32 dim, GmmFlagsType flags)
      : dim_(0), num_comp_(0), flags_(0) {
    Resize(num_comp, dim, flags);
  }
  AccumFullGmm(const FullGmm &gmm, GmmFlagsType flags)
      : dim_(0), num_comp_(0), flags_(0) {
    Resize(gmm, flags);
  }
  explicit AccumFullGmm(const AccumFullGmm &other);

  // Reads statistics; with `add`, adds them to those held (which must have
  // the same shape unless the accumulator is empty).
  void Read(std::istream &in_stream, bool binary, bool add);
  void Write(std::ostream &out_stream, bool binary) const;

  // Sizes the accumulator for the statistics of AugmentGmmFlags(flags),
  // all zero.
  void Resize(int32 num_components, int32 dim, GmmFlagsType flags);
  void Resize(const FullGmm &gmm, GmmFlagsType flags) {
    Resize(gmm.NumGauss(), gmm.Dim(), flags);
  }
  // Sizes the second-order statistics, which must be those of the
  // accumulator's own shape.
  void ResizeVarAccumulator(int32 num_comp, int32 dim);

  int32 NumGauss() const { return num_comp_; }
  int32 Dim() const { return dim_; }

  void SetZero(GmmFlagsType flags);
  void Scale(BaseFloat f, GmmFlagsType flags);

  void AccumulateForComponent(const VectorBase<BaseFloat> &data,
                              int32 comp_index, BaseFloat weight);
  void AccumulateFromPosteriors(const VectorBase<BaseFloat> &data,
                                const VectorBase<BaseFloat> &gauss_posteriors);
  // Accumulates `data` with the component posteriors under `gmm`, scaled by
  // `frame_posterior`; returns the log-likelihood of `data`.
  BaseFloat AccumulateFromFull(const FullGmm &gmm,
                               const VectorBase<BaseFloat> &data,
                               BaseFloat frame_posterior);
  BaseFloat AccumulateFromDiag(const DiagGmm &gmm,
                               const VectorBase<BaseFloat> &data,
                               BaseFloat frame_posterior);

  GmmFlagsType Flags() const { return flags_; }
  const Vector<double> &occupancy() const { return occupancy_; }
  const Matrix<double> &mean_accumulator() const { return mean_accumulator_; }
  const std::vector<SpMatrix<double> > &covariance_accumulator() const {
    return covariance_accumulator_;
  }

 private:
  void CheckData(int32 data_dim, const char *what) const;

  int32 dim_;
  int32 num_comp_;
  GmmFlagsType flags_;
  Vector<double> occupancy_;
  Matrix<double> mean_accumulator_;
  std::vector<SpMatrix<double> > covariance_accumulator_;

  AccumFullGmm &operator=(const AccumFullGmm &other) = delete;
};

// Maximum-likelihood update of the parameters of `gmm` named by `flags`
// (which the accumulator must hold). The outputs, when not null, get the
// change in objective and the total count.
void MleFullGmmUpdate(const MleFullGmmOptions &config,
                      const AccumFullGmm &fullgmm_acc, GmmFlagsType flags,
                      FullGmm *gmm, BaseFloat *obj_change_out,
                      BaseFloat *count_out);

// The auxiliary function of `gmm` on the statistics, from the exponential
// form.
BaseFloat MlObjective(const FullGmm &gmm, const AccumFullGmm &fullgmm_acc);

}  // namespace kaldi

#endif  // KALDI_GMM_MLE_FULL_GMM_H_
