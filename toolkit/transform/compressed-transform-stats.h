// A compact form of AffineXformStats (about one byte per element of G), for
// storing or sending the statistics of many speakers.
//
// Each G_i is normalised to trace dim and stored through its Cholesky
// factor, so that the decompressed G_i stay positive semidefinite; row i of
// K is corrected so that the gradient of the auxiliary function at the unit
// transform is unchanged by the compression.
#ifndef KALDI_TRANSFORM_COMPRESSED_TRANSFORM_STATS_H_
#define KALDI_TRANSFORM_COMPRESSED_TRANSFORM_STATS_H_

#include <istream>
#include <ostream>

#include "matrix/compressed-matrix.h"
#include "transform/transform-common.h"

namespace kaldi {

class CompressedAffineXformStats {
 public:
  CompressedAffineXformStats() : beta_(0.0) {}
  explicit CompressedAffineXformStats(const AffineXformStats &input) {
    CopyFromAffineXformStats(input);
  }

  // input must hold Dim() G matrices (the diagonal-model statistics); each
  // G_i must be positive definite when the count is not zero.
  void CopyFromAffineXformStats(const AffineXformStats &input);
  // Decompresses into *output, resized as needed.
  void CopyToAffineXformStats(AffineXformStats *output) const;

  void Write(std::ostream &os, bool binary) const;
  // Refuses content whose sizes do not fit together (nothing changes then).
  void Read(std::istream &is, bool binary);

 private:
  // Row of the compressed matrix for G_i: its trace over beta * dim, then
  // the packed Cholesky factor of G_i scaled to trace dim.
  static void PrepareOneG(const SpMatrix<double> &Gi, double beta,
                          SubVector<double> *linearized);
  // The inverse of PrepareOneG; Gi must have the right size.
  static void ExtractOneG(const SubVector<double> &linearized, double beta,
                          SpMatrix<double> *Gi);

  float beta_;
  Matrix<float> K_;     // dim x (dim + 1).
  CompressedMatrix G_;  // dim x (1 + (dim + 1)(dim + 2) / 2), or empty when
                        // the count is zero.
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_COMPRESSED_TRANSFORM_STATS_H_
