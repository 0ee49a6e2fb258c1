// fMLLR of raw features: an affine transform of the raw features (say 13
// cepstra) estimated against a model that lives in the space of the spliced
// raw features projected by a full (square, rejected rows included) LDA+MLLT
// transform.  The rejected dimensions count in the likelihood as zero-mean,
// unit-variance Gaussians, and the log-determinant of the raw transform
// counts once per spliced frame.
//
// With W the raw transform (raw_dim x (raw_dim + 1)) and l its rows laid end
// to end, each projected feature x_i is bilinear in l and the spliced frame
// with a one appended, s; the auxiliary function is
//   l . v - 1/2 l^T M l + count * splice_width * log|det A|
// with v and M built at update time from per-dimension statistics
//   Q = sum_t a_t s_t^T,  S_d = sum_t b_t(d) s_t s_t^T
// (a_t, b_t: the frame's posterior-weighted means times inverse variances
// and inverse variances; the rejected dimensions share one S).
#ifndef KALDI_TRANSFORM_FMLLR_RAW_H_
#define KALDI_TRANSFORM_FMLLR_RAW_H_

#include <vector>

#include "base/kaldi-common.h"
#include "gmm/diag-gmm.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sp-matrix.h"

namespace kaldi {

struct FmllrRawOptions {
  BaseFloat min_count;  // Below this count the transform is not updated.
  int32 num_iters;      // Passes of the row-by-row update.
  FmllrRawOptions() : min_count(100.0), num_iters(20) {}
};

class FmllrRawAccs {
 public:
  FmllrRawAccs() : raw_dim_(0), model_dim_(0), count_(0.0) {}
  // full_transform is the LDA+MLLT transform with its rejected rows, square
  // or with an offset column; raw_dim must divide its rows, and the model
  // dimension is at most its rows.
  FmllrRawAccs(int32 raw_dim, int32 model_dim,
               const Matrix<BaseFloat> &full_transform);

  int32 RawDim() const { return raw_dim_; }
  // Dimension after splicing (rows of the full transform).
  int32 FullDim() const { return full_transform_.NumRows(); }
  // Frames spliced together; 0 without a raw dimension.
  int32 SpliceWidth() const { return raw_dim_ == 0 ? 0 : FullDim() / raw_dim_; }
  int32 ModelDim() const { return model_dim_; }

  // Accumulates the spliced raw frame `data` with weight under gmm (on the
  // projected frame's first ModelDim() dimensions); returns the frame's
  // log-likelihood, rejected dimensions included, not times weight.
  BaseFloat AccumulateForGmm(const DiagGmm &gmm,
                             const VectorBase<BaseFloat> &data,
                             BaseFloat weight);
  // The same with given per-Gaussian posteriors.
  void AccumulateFromPosteriors(const DiagGmm &gmm,
                                const VectorBase<BaseFloat> &data,
                                const VectorBase<BaseFloat> &posteriors);
  // Updates *raw_fmllr_mat (RawDim() x (RawDim() + 1), not zero: the
  // improvement is measured from it, see InitFmllr) when the count reaches
  // opts.min_count; it is left as it was when the auxiliary function would
  // not increase.
  void Update(const FmllrRawOptions &opts, MatrixBase<BaseFloat> *raw_fmllr_mat,
              BaseFloat *objf_impr, BaseFloat *count);
  void SetZero();

 private:
  // Frames are gathered one at a time (consecutive calls with the same data
  // add to one frame's statistics).
  struct SingleFrameStats {
    bool in_hand = false;                // A frame is being gathered.
    Vector<BaseFloat> s;                 // The spliced frame with a 1 appended.
    Vector<BaseFloat> transformed_data;  // Full transform times the frame.
    double count = 0.0;
    Vector<double> a;  // Posterior-weighted means times inverse variances,
                       // less the transform's offset times b.
    Vector<double> b;  // Posterior-weighted inverse variances.
  };
  void CommitSingleFrameStats();
  void StartFrame(const VectorBase<BaseFloat> &data);
  void CheckData(const VectorBase<BaseFloat> &data, const char *what) const;

  // The linear term v (RawDim() (RawDim() + 1)) and quadratic term M of the
  // auxiliary function in the laid-out transform.
  void SimpleStats(Vector<double> *linear, Matrix<double> *quadratic) const;
  double Auxf(const Vector<double> &linear, const Matrix<double> &quadratic,
              const Matrix<double> &fmllr_mat) const;

  int32 raw_dim_;
  int32 model_dim_;
  Matrix<BaseFloat> full_transform_;    // Square part.
  Vector<BaseFloat> transform_offset_;  // Its offset column (or zero).
  SingleFrameStats frame_;
  double count_;
  Matrix<double> Q_;  // (model_dim + 1) x (full_dim + 1); the last row has
                      // the count for a, for the rejected dimensions.
  Matrix<double> S_;  // (model_dim + 1) rows of packed (full_dim + 1)-square
                      // matrices; the last for the rejected dimensions.

  KALDI_DISALLOW_COPY_AND_ASSIGN(FmllrRawAccs);
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_FMLLR_RAW_H_
