// Small helpers of the nnet1 components: printing, moment statistics, random
// initialisation, integer-list building and checks on sizes read from a
// stream.
#ifndef KALDI_NNET_NNET_UTILS_H_
#define KALDI_NNET_NNET_UTILS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-array.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "matrix/matrix-io-limits.h"

namespace kaldi {
namespace nnet1 {

// Space-separated elements, each followed by a space.
template <typename T>
std::ostream &operator<<(std::ostream &os, const std::vector<T> &v) {
  std::copy(v.begin(), v.end(), std::ostream_iterator<T>(os, " "));
  return os;
}

template <typename T>
std::string ToString(const T &t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// " ( min .., max .., mean .., stddev .., skewness .., kurtosis .. ) ".
template <typename Real>
std::string MomentStatistics(const VectorBase<Real> &vec) {
  Vector<Real> centred(vec);
  Real mean = vec.Sum() / vec.Dim();
  centred.Add(-mean);
  Vector<Real> power(centred);
  power.MulElements(centred);
  Real variance = power.Sum() / vec.Dim();
  power.MulElements(centred);
  Real skewness = power.Sum() / pow(variance, 3.0 / 2.0) / vec.Dim();
  power.MulElements(centred);
  Real kurtosis = power.Sum() / (variance * variance) / vec.Dim() - 3.0;
  std::ostringstream ostr;
  ostr << " ( min " << vec.Min() << ", max " << vec.Max() << ", mean " << mean
       << ", stddev " << sqrt(variance) << ", skewness " << skewness
       << ", kurtosis " << kurtosis << " ) ";
  return ostr.str();
}

template <typename Real>
std::string MomentStatistics(const MatrixBase<Real> &mat) {
  Vector<Real> vec(mat.NumRows() * mat.NumCols());
  vec.CopyRowsFromMat(mat);
  return MomentStatistics(vec);
}

template <typename Real>
std::string MomentStatistics(const CuVectorBase<Real> &vec) {
  return MomentStatistics(vec.Vec());
}

template <typename Real>
std::string MomentStatistics(const CuMatrixBase<Real> &mat) {
  return MomentStatistics(mat.Mat());
}

// Raises if the matrix holds an inf or a NaN.
template <typename Real>
void CheckNanInf(const CuMatrixBase<Real> &mat, const char *msg = "") {
  Real sum = mat.Sum();
  if (KALDI_ISINF(sum)) {
    KALDI_ERR << "'inf' in " << msg;
  }
  if (KALDI_ISNAN(sum)) {
    KALDI_ERR << "'nan' in " << msg;
  }
}

// Standard deviation over all elements.
template <typename Real>
Real ComputeStdDev(const CuMatrixBase<Real> &mat) {
  int32 n = mat.NumRows() * mat.NumCols();
  Real mean = mat.Sum() / n;
  CuMatrix<Real> squares(mat);
  squares.MulElements(mat);
  Real var = squares.Sum() / n - mean * mean;
  if (var < 0.0) {
    KALDI_WARN << "Forcing the variance to be non-negative! " << var << "->0.0";
    var = 0.0;
  }
  return sqrt(var);
}

// Fills mat row by row with mu + sigma * N(0, 1) draws of the process
// generator.
template <typename Real>
void RandGauss(BaseFloat mu, BaseFloat sigma, CuMatrixBase<Real> *mat,
               struct RandomState *state = NULL) {
  Matrix<Real> m(mat->NumRows(), mat->NumCols(), kUndefined);
  for (int32 r = 0; r < m.NumRows(); r++)
    for (int32 c = 0; c < m.NumCols(); c++) m(r, c) = kaldi::RandGauss(state);
  m.Scale(sigma);
  m.Add(mu);
  mat->CopyFromMat(m);
}

// Fills mat row by row with values uniform on [mu - range/2, mu + range/2]
// (draws of the process generator over RAND_MAX).
template <typename Real>
void RandUniform(BaseFloat mu, BaseFloat range, CuMatrixBase<Real> *mat,
                 struct RandomState *state = NULL) {
  Matrix<Real> m(mat->NumRows(), mat->NumCols(), kUndefined);
  for (int32 r = 0; r < m.NumRows(); r++)
    for (int32 c = 0; c < m.NumCols(); c++)
      m(r, c) = Rand(state) / static_cast<Real>(RAND_MAX);
  m.Scale(range);
  m.Add(mu - (range / 2.0));
  mat->CopyFromMat(m);
}

template <typename Real>
void RandUniform(BaseFloat mu, BaseFloat range, CuVectorBase<Real> *vec,
                 struct RandomState *state = NULL) {
  Vector<Real> v(vec->Dim(), kUndefined);
  for (int32 i = 0; i < v.Dim(); i++)
    v(i) = Rand(state) / static_cast<Real>(RAND_MAX);
  v.Scale(range);
  v.Add(mu - (range / 2.0));
  vec->CopyFromVec(v);
}

// Expands a list of ranges: {b} is b, {b, e} is b..e, {b, s, e} is b..e in
// steps of s.
inline void BuildIntegerVector(const std::vector<std::vector<int32> > &in,
                               std::vector<int32> *out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    int32 beg = 0, end = 0, step = 1;
    switch (in[i].size()) {
      case 1:
        beg = end = in[i][0];
        break;
      case 2:
        beg = in[i][0];
        end = in[i][1];
        break;
      case 3:
        beg = in[i][0];
        step = in[i][1];
        end = in[i][2];
        break;
      default:
        KALDI_ERR << "Something is wrong! (should be 1-3) : " << in[i].size();
    }
    KALDI_ASSERT(beg <= end);
    KALDI_ASSERT(step > 0);
    if ((static_cast<int64_t>(end) - beg) / step + out->size() > (1 << 24))
      KALDI_ERR << "Range " << beg << ":" << step << ":" << end
                << " is too long";
    for (int64_t j = beg; j <= end; j += step)
      out->push_back(static_cast<int32>(j));
  }
}

inline void BuildIntegerVector(const std::vector<std::vector<int32> > &in,
                               CuArray<int32> *out) {
  std::vector<int32> v;
  BuildIntegerVector(in, &v);
  (*out) = v;
}

// Dense frames x post_dim matrix of a posterior (ids checked).
template <typename Real>
void PosteriorToMatrix(const Posterior &post, const int32 post_dim,
                       CuMatrix<Real> *mat) {
  Matrix<Real> m;
  kaldi::PosteriorToMatrix(post, post_dim, &m);
  mat->Resize(0, 0);
  mat->Swap(&m);
}

// The same with one column per pdf, transition-ids mapped to pdfs.
template <typename Real>
void PosteriorToPdfMatrix(const Posterior &post, const TransitionModel &model,
                          CuMatrix<Real> *mat) {
  Matrix<Real> m;
  kaldi::PosteriorToPdfMatrix(post, model, &m);
  mat->Resize(0, 0);
  mat->Swap(&m);
}

// Refuses dimensions read from a stream before a component of that shape is
// allocated: negative ones, and a rows x cols parameter block larger than the
// rest of the stream could describe (when the stream can tell).
inline void CheckComponentDims(std::istream &is, bool binary, int64_t rows,
                               int64_t cols, const std::string &marker) {
  if (rows < 0 || cols < 0)
    KALDI_ERR << "Negative dimension of component " << marker << ": " << rows
              << " x " << cols;
  CheckReadSize(is, rows, cols, binary ? sizeof(BaseFloat) : 1, marker.c_str());
}

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_UTILS_H_
