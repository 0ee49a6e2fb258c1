// Basis fMLLR for diagonal-covariance models: a speaker's transform
// W = [A b] (d x (d + 1)) is restricted to W0 + sum_n c_n W_n over basis
// matrices W_n estimated once from the gradient scatter of many training
// speakers; the weights c_n are optimised per speaker.
//
// The basis is the eigenvector set of the gradient scatter in coordinates
// preconditioned by the expected fMLLR quadratic statistics of the model,
// H = C C^T, taken back to the plain coordinates: W_n = C^-T u_n with the
// eigenvalues in decreasing order.
#ifndef KALDI_TRANSFORM_BASIS_FMLLR_DIAG_GMM_H_
#define KALDI_TRANSFORM_BASIS_FMLLR_DIAG_GMM_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sp-matrix.h"
#include "transform/transform-common.h"

namespace kaldi {

struct BasisFmllrOptions {
  int32 num_iters;        // Gradient steps of the per-speaker estimation.
  BaseFloat size_scale;   // Bases used per frame of the speaker's data.
  BaseFloat min_count;    // Below this count no transform is estimated.
  int32 step_size_iters;  // Newton iterations of each step's size.
  BasisFmllrOptions()
      : num_iters(10), size_scale(0.2), min_count(50.0), step_size_iters(3) {}
};

// The statistics of basis estimation: the scatter of the per-speaker
// gradients of the fMLLR auxiliary function at the unit transform, each
// divided by the speaker's count, with the total count.
class BasisFmllrAccus {
 public:
  BasisFmllrAccus() : dim_(0), beta_(0.0) {}
  explicit BasisFmllrAccus(int32 dim) : dim_(0), beta_(0.0) {
    ResizeAccus(dim);
  }

  // Zeroed scatter ((dim + 1) dim square) for feature dimension dim > 0;
  // the count is kept.
  void ResizeAccus(int32 dim);

  // Nothing but the count is written while the scatter is empty. Read with
  // add sums into the statistics held (an empty accumulator takes what is
  // read); a stream of another dimension raises, and nothing changes when
  // reading fails.
  void Write(std::ostream &out, bool binary) const;
  void Read(std::istream &in, bool binary, bool add = false);

  // Adds the gradient of one training speaker's statistics (of this
  // dimension), scaled by the inverse of its count; a speaker with no count
  // adds nothing.
  void AccuGradientScatter(const AffineXformStats &spk_stats);

  SpMatrix<BaseFloat> grad_scatter_;  // (d + 1) d square, rows of W stacked.
  int32 dim_;                         // Feature dimension (0: unsized).
  double beta_;                       // Total count.
};

class BasisFmllrEstimate {
 public:
  BasisFmllrEstimate() : dim_(0), basis_size_(0) {}
  explicit BasisFmllrEstimate(int32 dim)
      : dim_(dim), basis_size_(dim * (dim + 1)) {}
  BasisFmllrEstimate(const BasisFmllrEstimate &other) = default;
  BasisFmllrEstimate &operator=(const BasisFmllrEstimate &other) = default;
  // Moves take the bases over without copying them.
  BasisFmllrEstimate(BasisFmllrEstimate &&other) noexcept
      : dim_(other.dim_), basis_size_(other.basis_size_) {
    fmllr_basis_.Swap(&other.fmllr_basis_);
    other.dim_ = 0;
    other.basis_size_ = 0;
  }
  BasisFmllrEstimate &operator=(BasisFmllrEstimate &&other) noexcept {
    if (this != &other) {
      fmllr_basis_.Swap(&other.fmllr_basis_);
      std::swap(dim_, other.dim_);
      std::swap(basis_size_, other.basis_size_);
    }
    return *this;
  }

  // The toolkit's form: the count of bases and, when there are any, the
  // d x (d + 1) matrices. Read refuses bases of differing sizes and leaves
  // the estimator unchanged when it fails.
  void Write(std::ostream &out, bool binary) const;
  void Read(std::istream &in, bool binary);

  // All (d + 1) d bases from the accumulated scatter, preconditioned by the
  // model. An estimator without dimension takes the model's; the model and
  // the statistics must have the estimator's dimension. Costs a Cholesky
  // factorisation and an eigendecomposition of order (d + 1) d.
  void EstimateFmllrBasis(const AmDiagGmm &am_gmm,
                          const BasisFmllrAccus &basis_accus);

  // The preconditioner H ((d + 1) d square) of the model: block diagonal in
  // the expected quadratic statistics of each row of W, plus the second
  // derivative of the log-determinant at the unit transform. Of the model's
  // dimension when the estimator has none.
  void ComputeAmDiagPrecond(const AmDiagGmm &am_gmm,
                            SpMatrix<double> *pre_cond) const;

  int32 Dim() const { return dim_; }
  int32 BasisSize() const { return basis_size_; }

  // The speaker's transform within the span of the first
  // min(BasisSize(), size_scale * count) bases, by options.num_iters
  // gradient steps from *out_xform (from the unit transform when it is zero
  // or of another size); returns the improvement of the auxiliary function.
  // Below options.min_count, *out_xform is left as passed, the coefficients
  // emptied, and 0 returned. coefficients may be NULL.
  double ComputeTransform(const AffineXformStats &spk_stats,
                          Matrix<BaseFloat> *out_xform,
                          Vector<BaseFloat> *coefficients,
                          BasisFmllrOptions options) const;

 private:
  // basis_size_ x d (d + 1) (or empty): row k is basis k, a d x (d + 1)
  // matrix row after row, so that projections on the bases are
  // matrix-vector products.
  Matrix<BaseFloat> fmllr_basis_;
  int32 dim_;
  int32 basis_size_;
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_BASIS_FMLLR_DIAG_GMM_H_
