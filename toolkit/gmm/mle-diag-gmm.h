// Statistics of a diagonal GMM and its maximum-likelihood and MAP updates.
#ifndef KALDI_GMM_MLE_DIAG_GMM_H_
#define KALDI_GMM_MLE_DIAG_GMM_H_

#include <istream>
#include <ostream>
#include <string>

#include "base/kaldi-common.h"
#include "gmm/diag-gmm-normal.h"
#include "gmm/diag-gmm.h"
#include "gmm/model-common.h"
#include "itf/options-itf.h"

namespace kaldi {

// Options of the maximum-likelihood update of a diagonal GMM.
struct MleDiagGmmOptions {
  // A variance floor per dimension; empty when not given.
  Vector<double> variance_floor_vector;
  // Gaussians with a smaller weight are not updated (and are removed if
  // remove_low_count_gaussians).
  BaseFloat min_gaussian_weight;
  // Gaussians with a smaller count are not updated (the same rule).
  BaseFloat min_gaussian_occupancy;
  // The variance floor in every dimension when there is no floor vector.
  double min_variance;
  // Whether Gaussians below the two minima are removed.
  bool remove_low_count_gaussians;

  MleDiagGmmOptions()
      : min_gaussian_weight(1.0e-05),
        min_gaussian_occupancy(10.0),
        min_variance(0.001),
        remove_low_count_gaussians(true) {}

  void Register(OptionsItf *opts) {
    std::string module = "MleDiagGmmOptions: ";
    opts->Register("min-gaussian-weight", &min_gaussian_weight,
                   module + "Min Gaussian weight before we remove it.");
    opts->Register("min-gaussian-occupancy", &min_gaussian_occupancy,
                   module + "Minimum occupancy to update a Gaussian.");
    opts->Register("min-variance", &min_variance,
                   module + "Variance floor (absolute variance).");
    opts->Register("remove-low-count-gaussians", &remove_low_count_gaussians,
                   module +
                       "If true, remove Gaussians that fall below the "
                       "floors.");
  }
};

// Options of the maximum a posteriori update.
struct MapDiagGmmOptions {
  BaseFloat mean_tau;      // tau of the means
  BaseFloat variance_tau;  // tau of the variances (used with flag "v")
  BaseFloat weight_tau;    // tau of the weights, per state

  MapDiagGmmOptions() : mean_tau(10.0), variance_tau(50.0), weight_tau(10.0) {}

  void Register(OptionsItf *opts) {
    opts->Register("mean-tau", &mean_tau, "Tau value for updating means.");
    opts->Register("variance-tau", &variance_tau,
                   "Tau value for updating variances (note: only relevant if "
                   "update-flags contains \"v\".");
    opts->Register("weight-tau", &weight_tau,
                   "Tau value for updating weights.");
  }
};

// Zeroth, first and second order statistics of a diagonal GMM, in double.
class AccumDiagGmm {
 public:
  AccumDiagGmm() : dim_(0), num_comp_(0), flags_(0) {}
  AccumDiagGmm(const DiagGmm &gmm, GmmFlagsType flags)
      : dim_(0), num_comp_(0), flags_(0) {
    Resize(gmm, flags);
  }
  AccumDiagGmm(const AccumDiagGmm &other);
  AccumDiagGmm &operator=(const AccumDiagGmm &other);

  // Reads statistics; with `add`, adds them to those held (which must have
  // the same shape unless the accumulator is empty).
  void Read(std::istream &in_stream, bool binary, bool add);
  void Write(std::ostream &out_stream, bool binary) const;

  // Sizes the accumulator for the statistics of AugmentGmmFlags(flags),
  // all zero.
  void Resize(int32 num_gauss, int32 dim, GmmFlagsType flags);
  void Resize(const DiagGmm &gmm, GmmFlagsType flags) {
    Resize(gmm.NumGauss(), gmm.Dim(), flags);
  }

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
  BaseFloat AccumulateFromDiag(const DiagGmm &gmm,
                               const VectorBase<BaseFloat> &data,
                               BaseFloat frame_posterior);
  // AccumulateFromDiag with frame posterior 1 for every row of `data`, the
  // component posteriors of all the rows from one matrix product and the
  // statistics from two; returns the sum of the rows' log-likelihoods.
  double AccumulateFromDiagRows(const DiagGmm &gmm,
                                const MatrixBase<BaseFloat> &data);
  // The same over the rows of `data`, weighted by `frame_weights`, shared
  // among `num_threads` threads; returns the weighted log-likelihood.
  BaseFloat AccumulateFromDiagMultiThreaded(
      const DiagGmm &gmm, const MatrixBase<BaseFloat> &data,
      const VectorBase<BaseFloat> &frame_weights, int32 num_threads);
  // Adds statistics already multiplied by `occ`.
  void AddStatsForComponent(int32 comp_id, double occ,
                            const VectorBase<double> &x_stats,
                            const VectorBase<double> &x2_stats);
  // Adds `scale` times the statistics of `acc`, of the same shape.
  void Add(double scale, const AccumDiagGmm &acc);
  // Adds `tau` frames of each component's own mean and variance.
  void SmoothStats(BaseFloat tau);
  // Adds `tau` frames of the statistics of `src_acc`, normalised per
  // component.
  void SmoothWithAccum(BaseFloat tau, const AccumDiagGmm &src_acc);
  // Adds `tau` frames of the means and variances of `src_gmm`.
  void SmoothWithModel(BaseFloat tau, const DiagGmm &src_gmm);

  GmmFlagsType Flags() const { return flags_; }
  const VectorBase<double> &occupancy() const { return occupancy_; }
  const MatrixBase<double> &mean_accumulator() const {
    return mean_accumulator_;
  }
  const MatrixBase<double> &variance_accumulator() const {
    return variance_accumulator_;
  }

  // Raises an error unless `other` holds approximately the same statistics.
  void AssertEqual(const AccumDiagGmm &other);

 private:
  void CheckComponent(int32 g, const char *what) const;
  void CheckShape(const AccumDiagGmm &other, const char *what) const;

  int32 dim_;
  int32 num_comp_;
  GmmFlagsType flags_;
  Vector<double> occupancy_;
  Matrix<double> mean_accumulator_;
  Matrix<double> variance_accumulator_;
};

// The auxiliary function of `gmm` on the statistics, from the exponential
// form.
BaseFloat MlObjective(const DiagGmm &gmm, const AccumDiagGmm &diaggmm_acc);

// Maximum-likelihood update of the parameters of `gmm` named by `flags`.
// The outputs, when not null, get the change in objective, the total count,
// the numbers of variance elements floored, of Gaussians floored and of
// Gaussians removed.
void MleDiagGmmUpdate(const MleDiagGmmOptions &config,
                      const AccumDiagGmm &diag_gmm_acc, GmmFlagsType flags,
                      DiagGmm *gmm, BaseFloat *obj_change_out,
                      BaseFloat *count_out, int32 *floored_elements_out = NULL,
                      int32 *floored_gauss_out = NULL,
                      int32 *removed_gauss_out = NULL);

// Maximum a posteriori update of `gmm`, the model itself as the prior.
void MapDiagGmmUpdate(const MapDiagGmmOptions &config,
                      const AccumDiagGmm &diag_gmm_acc, GmmFlagsType flags,
                      DiagGmm *gmm, BaseFloat *obj_change_out,
                      BaseFloat *count_out);

}  // namespace kaldi

#endif  // KALDI_GMM_MLE_DIAG_GMM_H_
