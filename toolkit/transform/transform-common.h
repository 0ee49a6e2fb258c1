// Statistics for estimating an affine feature transform, and the composition
// and application of affine transforms.
//
// An affine transform of dimension d is a d x (d + 1) matrix [A b] mapping x
// to A x + b; the statistics are those of the fMLLR auxiliary function
//   beta log|det A| + tr(W K^T) - 1/2 sum_i w_i G_i w_i^T
// where w_i is row i of W = [A b].
#ifndef KALDI_TRANSFORM_TRANSFORM_COMMON_H_
#define KALDI_TRANSFORM_TRANSFORM_COMMON_H_

#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sp-matrix.h"

namespace kaldi {

class AffineXformStats {
 public:
  double beta_;       // Occupation count.
  Matrix<double> K_;  // dim x (dim + 1): sum of count * mean * invvar
                      // times the extended data [x 1].
  std::vector<SpMatrix<double> > G_;  // (dim + 1)-square quadratic terms, one
                                      // per row of the transform (diagonal
                                      // models: dim of them).
  int32 dim_;                         // Feature dimension.

  AffineXformStats() : beta_(0.0), dim_(0) {}
  AffineXformStats(const AffineXformStats &other)
      : beta_(other.beta_), K_(other.K_), G_(other.G_), dim_(other.dim_) {}
  AffineXformStats &operator=(const AffineXformStats &other) {
    beta_ = other.beta_;
    K_ = other.K_;
    G_ = other.G_;
    dim_ = other.dim_;
    return *this;
  }

  // Zeroed statistics of dimension dim with num_gs G matrices; dim 0 empties
  // the object (num_gs is then ignored).
  void Init(int32 dim, int32 num_gs);
  int32 Dim() const { return dim_; }
  void SetZero();
  // Copies (CopyStats) or adds (Add) statistics of the same sizes.
  void CopyStats(const AffineXformStats &other);
  void Add(const AffineXformStats &other);
  // K_ and G_ are written in single precision, as the toolkit's files hold
  // them.  Read with add sums statistics of the same sizes (an empty object
  // takes what is read); nothing changes when reading fails.
  void Write(std::ostream &out, bool binary) const;
  void Read(std::istream &in, bool binary, bool add);

 private:
  // Checks that other has the sizes of *this, naming the operation.
  void CheckSameSize(const AffineXformStats &other, const char *what) const;
};

// c = a b, where a may be affine (one more column than b has rows); with
// b_is_affine, b is taken as affine too (its last column an offset).  Returns
// false (leaving c) when a has no columns or b no rows.
bool ComposeTransforms(const Matrix<BaseFloat> &a, const Matrix<BaseFloat> &b,
                       bool b_is_affine, Matrix<BaseFloat> *c);

// vec = xform [vec; 1], xform of size dim x (dim + 1).
void ApplyAffineTransform(const MatrixBase<BaseFloat> &xform,
                          VectorBase<BaseFloat> *vec);

// The statistics of the base classes of a regression-tree accumulator, as
// the toolkit writes them between its opening and closing tokens:
// <NUMBASECLASSES> n <DIMENSION> dim <STATS> and each class's statistics.
void WriteBaseclassStats(
    std::ostream &out, bool binary, int32 num_baseclasses, int32 dim,
    const std::vector<std::shared_ptr<AffineXformStats> > &stats);

// Reads what WriteBaseclassStats writes, checking every class's dimension;
// `reader` names the caller in error messages. Raises on a count or
// dimension that is not positive or above 10000.
void ReadBaseclassStats(std::istream &in, bool binary, const char *reader,
                        int32 *dim,
                        std::vector<std::shared_ptr<AffineXformStats> > *stats);

// The transforms of a regression-tree transform set, as the toolkit writes
// them between its opening and closing tokens: <NUMXFORMS> n <DIMENSION> dim,
// each transform after <XFORM>, then <BCLASS2XFORMS> and the map.
void WriteRegtreeXforms(std::ostream &out, bool binary, int32 num_xforms,
                        int32 dim,
                        const std::vector<Matrix<BaseFloat> > &xforms,
                        const std::vector<int32> &bclass2xforms);

// Reads what WriteRegtreeXforms writes, checking that every transform is
// dim x (dim + 1); `reader` names the caller in error messages. Raises on a
// negative count or dimension. The map is not checked.
void ReadRegtreeXforms(std::istream &in, bool binary, const char *reader,
                       int32 *num_xforms, int32 *dim,
                       std::vector<Matrix<BaseFloat> > *xforms,
                       std::vector<int32> *bclass2xforms);

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_TRANSFORM_COMMON_H_
