// Statistics of a whole acoustic model (one AccumDiagGmm per pdf) and its
// maximum-likelihood and MAP updates.
#ifndef KALDI_GMM_MLE_AM_DIAG_GMM_H_
#define KALDI_GMM_MLE_AM_DIAG_GMM_H_

#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "gmm/am-diag-gmm.h"
#include "gmm/mle-diag-gmm.h"

namespace kaldi {

class AccumAmDiagGmm {
 public:
  AccumAmDiagGmm() : total_frames_(0.0), total_log_like_(0.0) {}
  ~AccumAmDiagGmm() {}

  void Read(std::istream &in_stream, bool binary, bool add = false);
  void Write(std::ostream &out_stream, bool binary) const;

  // One accumulator per pdf of `model`, keeping the statistics of `flags`.
  void Init(const AmDiagGmm &model, GmmFlagsType flags);
  // The same with feature dimension `dim` instead of the model's.
  void Init(const AmDiagGmm &model, int32 dim, GmmFlagsType flags);

  void SetZero(GmmFlagsType flags);

  // Accumulates a frame for pdf `gmm_index` with posterior `weight`;
  // returns its log-likelihood.
  BaseFloat AccumulateForGmm(const AmDiagGmm &model,
                             const VectorBase<BaseFloat> &data, int32 gmm_index,
                             BaseFloat weight);
  // AccumulateForGmm with weight 1 for every row of `data` (all of them in
  // two matrix products); returns the sum of their log-likelihoods.
  double AccumulateForGmmRows(const AmDiagGmm &model,
                              const MatrixBase<BaseFloat> &data,
                              int32 gmm_index);
  // Posteriors from `data1`, statistics of `data2`.
  BaseFloat AccumulateForGmmTwofeats(const AmDiagGmm &model,
                                     const VectorBase<BaseFloat> &data1,
                                     const VectorBase<BaseFloat> &data2,
                                     int32 gmm_index, BaseFloat weight);
  void AccumulateFromPosteriors(const AmDiagGmm &model,
                                const VectorBase<BaseFloat> &data,
                                int32 gmm_index,
                                const VectorBase<BaseFloat> &posteriors);
  void AccumulateForGaussian(const AmDiagGmm &am,
                             const VectorBase<BaseFloat> &data, int32 gmm_index,
                             int32 gauss_index, BaseFloat weight);

  int32 NumAccs() const { return static_cast<int32>(gmm_accumulators_.size()); }

  // The summed occupancy of all accumulators.
  BaseFloat TotStatsCount() const;
  BaseFloat TotCount() const { return total_frames_; }
  BaseFloat TotLogLike() const { return total_log_like_; }

  const AccumDiagGmm &GetAcc(int32 index) const;
  AccumDiagGmm &GetAcc(int32 index);

  void Add(BaseFloat scale, const AccumAmDiagGmm &other);
  void Scale(BaseFloat scale);

  int32 Dim() const {
    return gmm_accumulators_.empty() ? 0 : gmm_accumulators_[0]->Dim();
  }

 private:
  void CheckIndex(int32 index, const char *what) const;

  std::vector<std::unique_ptr<AccumDiagGmm> > gmm_accumulators_;
  double total_frames_, total_log_like_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(AccumAmDiagGmm);
};

// Maximum-likelihood update of every pdf; the objective change and count
// are the sums over pdfs.
void MleAmDiagGmmUpdate(const MleDiagGmmOptions &config,
                        const AccumAmDiagGmm &am_diag_gmm_acc,
                        GmmFlagsType flags, AmDiagGmm *am_gmm,
                        BaseFloat *obj_change_out, BaseFloat *count_out);

void MapAmDiagGmmUpdate(const MapDiagGmmOptions &config,
                        const AccumAmDiagGmm &diag_gmm_acc, GmmFlagsType flags,
                        AmDiagGmm *gmm, BaseFloat *obj_change_out,
                        BaseFloat *count_out);

}  // namespace kaldi

#endif  // KALDI_GMM_MLE_AM_DIAG_GMM_H_
