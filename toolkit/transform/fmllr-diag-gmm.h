// fMLLR (constrained MLLR) for diagonal-covariance GMMs: the statistics
// accumulator, the row-by-row estimation of a global transform and the
// functions that evaluate and manipulate transforms and statistics.
//
// A transform is a d x (d + 1) matrix W = [A b]; the auxiliary function of
// statistics (beta, K, G_i) is
//   F(W) = beta log|det A| + tr(W K^T) - 1/2 sum_i w_i G_i w_i^T.
#ifndef KALDI_TRANSFORM_FMLLR_DIAG_GMM_H_
#define KALDI_TRANSFORM_FMLLR_DIAG_GMM_H_

#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm.h"
#include "gmm/mle-full-gmm.h"
#include "transform/transform-common.h"

namespace kaldi {

struct FmllrOptions {
  std::string update_type;  // "full", "diag", "offset" or "none".
  BaseFloat min_count;      // Below this count the transform is not updated.
  int32 num_iters;          // Iterations of the row-by-row full update.
  FmllrOptions() : update_type("full"), min_count(500.0), num_iters(40) {}
};

class FmllrDiagGmmAccs : public AffineXformStats {
 public:
  // opts_.update_type limits what is accumulated to what that update needs
  // (all of G for "full", three elements of each G_i otherwise).
  explicit FmllrDiagGmmAccs(const FmllrOptions &opts = FmllrOptions())
      : opts_(opts) {}
  FmllrDiagGmmAccs(const FmllrDiagGmmAccs &other)
      : AffineXformStats(other),
        single_frame_stats_(other.single_frame_stats_),
        opts_(other.opts_) {}
  FmllrDiagGmmAccs &operator=(const FmllrDiagGmmAccs &other) = default;
  explicit FmllrDiagGmmAccs(int32 dim,
                            const FmllrOptions &opts = FmllrOptions())
      : opts_(opts) {
    Init(dim);
  }

  // The statistics that accumulating the frames of fgmm_accs under gmm (of
  // the same size) would give, read from their per-Gaussian counts, sums
  // and scatters (fgmm_accs must hold means and variances); default options.
  FmllrDiagGmmAccs(const DiagGmm &gmm, const AccumFullGmm &fgmm_accs);

  // Zeroed statistics of dimension dim (dim G matrices).
  void Init(int32 dim) {
    AffineXformStats::Init(dim, dim);
    single_frame_stats_.Init(dim);
  }
  void Read(std::istream &in, bool binary, bool add) {
    AffineXformStats::Read(in, binary, add);
    single_frame_stats_.Init(Dim());
  }

  // Accumulates the frame data with weight under gmm (its Gaussian
  // posteriors); returns the frame's log-likelihood under gmm.
  BaseFloat AccumulateForGmm(const DiagGmm &gmm,
                             const VectorBase<BaseFloat> &data,
                             BaseFloat weight);
  // The same over the Gaussians listed in gselect only.
  BaseFloat AccumulateForGmmPreselect(const DiagGmm &gmm,
                                      const std::vector<int32> &gselect,
                                      const VectorBase<BaseFloat> &data,
                                      BaseFloat weight);
  // With given per-Gaussian posteriors (one per Gaussian of gmm).
  void AccumulateFromPosteriors(const DiagGmm &gmm,
                                const VectorBase<BaseFloat> &data,
                                const VectorBase<BaseFloat> &posteriors);
  // With posteriors of the Gaussians listed in gselect (same size).
  void AccumulateFromPosteriorsPreselect(
      const DiagGmm &gmm, const std::vector<int32> &gselect,
      const VectorBase<BaseFloat> &data,
      const VectorBase<BaseFloat> &posteriors);

  // Many frames at once: row t of data with, over its Gaussians, the sum of
  // posterior * mean * invvar (row t of a), of posterior * invvar (row t of
  // b) and of the posteriors (counts(t)). The same statistics as
  // AccumulateFromPosteriors frame by frame, through matrix products;
  // commits the frame in hand first.
  void AccumulateFrames(const MatrixBase<BaseFloat> &data,
                        const MatrixBase<BaseFloat> &a,
                        const MatrixBase<BaseFloat> &b,
                        const VectorBase<double> &counts);

  // Updates *fmllr_mat (d x (d + 1), not zero: the improvement is measured
  // from it) by opts.update_type when the count exceeds opts.min_count;
  // objf_impr and count may be NULL.
  void Update(const FmllrOptions &opts, MatrixBase<BaseFloat> *fmllr_mat,
              BaseFloat *objf_impr, BaseFloat *count);

  // Frames are gathered one at a time (consecutive calls with the same data
  // add to one frame's statistics); this adds the frame in hand to the
  // statistics.  Update does it first; so should a reader of the members.
  void CommitSingleFrameStats();

  const FmllrOptions &Options() const { return opts_; }

 private:
  struct SingleFrameStats {
    Vector<BaseFloat> x;  // The frame.
    Vector<BaseFloat> a;  // Sum of posterior * mean * invvar.
    Vector<BaseFloat> b;  // Sum of posterior * invvar.
    double count;
    explicit SingleFrameStats(int32 dim = 0) { Init(dim); }
    void Init(int32 dim);
  };
  void InitSingleFrameStats(const VectorBase<BaseFloat> &data);
  // True unless data is the frame in hand.
  bool DataHasChanged(const VectorBase<BaseFloat> &data) const;
  // Checks gmm and data against the statistics' dimension.
  void CheckDims(const DiagGmm &gmm, const VectorBase<BaseFloat> &data,
                 const char *what) const;

  SingleFrameStats single_frame_stats_;
  FmllrOptions opts_;
};

// out_fmllr = the unit transform, dim x (dim + 1).
inline void InitFmllr(int32 dim, Matrix<BaseFloat> *out_fmllr) {
  out_fmllr->Resize(dim, dim + 1);
  out_fmllr->SetUnit();
}

// log|det A| of fmllr_mat = [A b].
BaseFloat ComputeFmllrLogDet(const Matrix<BaseFloat> &fmllr_mat);

// Full update: num_iters passes of the row-by-row update from in_xform;
// returns the improvement (out_xform is left alone, and 0 returned, when the
// auxiliary function did not increase).
BaseFloat ComputeFmllrMatrixDiagGmmFull(const MatrixBase<BaseFloat> &in_xform,
                                        const AffineXformStats &stats,
                                        int32 num_iters,
                                        MatrixBase<BaseFloat> *out_xform);
// Diagonal A and an offset, closed form; in_xform must have a diagonal A.
BaseFloat ComputeFmllrMatrixDiagGmmDiagonal(
    const MatrixBase<BaseFloat> &in_xform, const AffineXformStats &stats,
    MatrixBase<BaseFloat> *out_xform);
// Offset only; in_xform must have A = I.
BaseFloat ComputeFmllrMatrixDiagGmmOffset(const MatrixBase<BaseFloat> &in_xform,
                                          const AffineXformStats &stats,
                                          MatrixBase<BaseFloat> *out_xform);
// One of the three (or "none": the unit transform) by fmllr_type.
BaseFloat ComputeFmllrMatrixDiagGmm(const MatrixBase<BaseFloat> &in_xform,
                                    const AffineXformStats &stats,
                                    std::string fmllr_type, int32 num_iters,
                                    MatrixBase<BaseFloat> *out_xform);

// F(xform) for the statistics.
float FmllrAuxFuncDiagGmm(const MatrixBase<float> &xform,
                          const AffineXformStats &stats);
double FmllrAuxFuncDiagGmm(const MatrixBase<double> &xform,
                           const AffineXformStats &stats);
// F(xform), with its gradient beta [A^-T 0] + K - S (S_i = G_i w_i) written
// to grad_out (d x (d + 1)).
BaseFloat FmllrAuxfGradient(const MatrixBase<BaseFloat> &xform,
                            const AffineXformStats &stats,
                            MatrixBase<BaseFloat> *grad_out);

// Statistics of the features transformed by xform (d x d, d x (d + 1), or
// (d + 1) x (d + 1) with last row [0 ... 0 1]); diagonal-model statistics.
void ApplyFeatureTransformToStats(const MatrixBase<BaseFloat> &xform,
                                  AffineXformStats *stats);
// Statistics as if the model had been transformed by the diagonal xform
// [D b] (d x (d + 1)).
void ApplyModelTransformToStats(const MatrixBase<BaseFloat> &xform,
                                AffineXformStats *stats);

// Row `row` of *transform (d x (d + 1)) set to its optimum given the other
// rows: inv_G is the inverse of G_row, k row `row` of K.
void FmllrInnerUpdate(SpMatrix<double> &inv_G, VectorBase<double> &k,
                      double beta, int32 row, MatrixBase<double> *transform);

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_FMLLR_DIAG_GMM_H_
