// KL-HMM output layer: its scores are minus the KL divergence between the
// input posterior row and each state's normalised statistics.
#ifndef KALDI_NNET_NNET_KL_HMM_H_
#define KALDI_NNET_NNET_KL_HMM_H_

#include <vector>

#include "cudamatrix/cu-math.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "nnet/nnet-component.h"

namespace kaldi {
namespace nnet1 {

class KlHmm : public Component {
 public:
  KlHmm(int32 dim_in, int32 dim_out)
      : Component(dim_in, dim_out), kl_stats_(dim_out, dim_in, kSetZero) {}
  ~KlHmm() {}

  Component *Copy() const { return new KlHmm(*this); }
  ComponentType GetType() const { return kKlHmm; }

  // out(t, s) = -sum_k p(t, k) (log p(t, k) - log q(s, k)), q the rows of the
  // statistics normalised to sum 1 (log -log of the floored inverse, as the
  // toolkit computes it); p floored at 1e-20 inside the log.
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    if (kl_inv_q_.NumRows() == 0) {
      if (in.NumRows() > 0) {
        BaseFloat post_sum = in.Row(0).Sum();
        KALDI_ASSERT(ApproxEqual(post_sum, 1.0));
      }
      Matrix<BaseFloat> q(kl_stats_);
      Vector<BaseFloat> row_sum(kl_stats_.NumRows(), kSetZero);
      row_sum.AddColSumMat(1, q);
      row_sum.ApplyFloor(1e-20);
      row_sum.InvertElements();
      q.MulRowsVec(row_sum);
      q.ApplyFloor(1e-20);
      q.InvertElements();
      q.ApplyLog();
      kl_inv_q_.Resize(kl_stats_.NumRows(), kl_stats_.NumCols());
      kl_inv_q_.CopyFromMat(q);
    }
    CuMatrix<BaseFloat> log_in(in);
    log_in.ApplyFloor(1e-20);
    log_in.ApplyLog();
    CuMatrix<BaseFloat> entropy_terms(in);
    entropy_terms.MulElements(log_in);
    CuVector<BaseFloat> in_entropy(in.NumRows(), kSetZero);
    in_entropy.AddColSumMat(1, entropy_terms);
    out->AddMatMat(1, in, kNoTrans, kl_inv_q_, kTrans, 0);
    out->AddVecToCols(1, in_entropy);
    out->Scale(-1);
  }

  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    KALDI_ERR << "Unimplemented";
  }

  void ReadData(std::istream &is, bool binary) {
    Matrix<double> stats;
    stats.Read(is, binary);
    KALDI_ASSERT(stats.NumRows() == output_dim_);
    KALDI_ASSERT(stats.NumCols() == input_dim_);
    kl_stats_.Swap(&stats);
    kl_inv_q_.Resize(0, 0);
  }

  void WriteData(std::ostream &os, bool binary) const {
    kl_stats_.Write(os, binary);
  }

  // Replaces the statistics by mat (OutputDim() x InputDim()).
  void SetStats(const Matrix<BaseFloat> mat) {
    KALDI_ASSERT(mat.NumRows() == output_dim_);
    KALDI_ASSERT(mat.NumCols() == input_dim_);
    kl_stats_.Resize(mat.NumRows(), mat.NumCols());
    kl_stats_.CopyFromMat(mat);
    kl_inv_q_.Resize(0, 0);
  }

  // Adds row i of posteriors to the statistics row alignment[i], for every
  // i; one posterior row per alignment entry.
  void Accumulate(const Matrix<BaseFloat> &posteriors,
                  const std::vector<int32> &alignment) {
    KALDI_ASSERT(static_cast<size_t>(posteriors.NumRows()) == alignment.size());
    KALDI_ASSERT(posteriors.NumCols() == kl_stats_.NumCols());
    for (size_t i = 0; i < alignment.size(); i++) {
      if (alignment[i] < 0 || alignment[i] >= kl_stats_.NumRows())
        KALDI_ERR << "KlHmm::Accumulate: alignment value " << alignment[i]
                  << " is outside [0, " << kl_stats_.NumRows() << ")";
    }
    for (size_t i = 0; i < alignment.size(); i++) {
      Vector<double> row(posteriors.Row(i));
      kl_stats_.Row(alignment[i]).AddVec(1, row);
    }
    kl_inv_q_.Resize(0, 0);
  }

 private:
  Matrix<double> kl_stats_;
  CuMatrix<BaseFloat> kl_inv_q_;  // log of the inverse normalised stats
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_KL_HMM_H_
