// Linear discriminant analysis: per-class statistics of feature vectors and
// the estimation of the projection that makes the within-class covariance
// the unit matrix and the between-class covariance diagonal.
#ifndef KALDI_TRANSFORM_LDA_ESTIMATE_H_
#define KALDI_TRANSFORM_LDA_ESTIMATE_H_

#include <istream>
#include <ostream>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sp-matrix.h"

namespace kaldi {

struct LdaEstimateOptions {
  bool remove_offset;             // Append a column that removes the mean.
  int32 dim;                      // Dimension projected to.
  bool allow_large_dim;           // Allow dim >= the number of classes.
  BaseFloat within_class_factor;  // Below 1, scales down dimensions of small
                                  // between-class variance (1: plain LDA).
  LdaEstimateOptions()
      : remove_offset(false),
        dim(40),
        allow_large_dim(false),
        within_class_factor(1.0) {}
};

class LdaEstimate {
 public:
  LdaEstimate() {}
  virtual ~LdaEstimate() {}

  // Zeroed statistics of num_classes classes of the given dimension.
  void Init(int32 num_classes, int32 dimension);
  int32 NumClasses() const { return first_acc_.NumRows(); }
  int32 Dim() const { return first_acc_.NumCols(); }
  void ZeroAccumulators();
  void Scale(BaseFloat f);
  double TotCount() const { return zero_acc_.Sum(); }

  // Adds data to class class_id (0 <= class_id < NumClasses()).
  void Accumulate(const VectorBase<BaseFloat> &data, int32 class_id,
                  BaseFloat weight = 1.0);

  // The opts.dim x Dim() projection into *M and, if Mfull is not NULL, the
  // Dim() x Dim() one whose first rows M holds (with opts.remove_offset each
  // gets one more column).  Needs 0 < opts.dim <= Dim() and opts.dim below
  // NumClasses() unless opts.allow_large_dim.
  void Estimate(const LdaEstimateOptions &opts, Matrix<BaseFloat> *M,
                Matrix<BaseFloat> *Mfull = NULL) const;

  // Read with add sums statistics of the same sizes (an empty object takes
  // what is read); nothing changes when reading fails.
  void Read(std::istream &in_stream, bool binary, bool add);
  void Write(std::ostream &out_stream, bool binary) const;

 protected:
  Vector<double> zero_acc_;            // Count per class.
  Matrix<double> first_acc_;           // Sum of the data per class.
  SpMatrix<double> total_second_acc_;  // Sum of the data's outer products.

  // Appends to *projection the column that subtracts the projected mean.
  static void AddMeanOffset(const VectorBase<double> &total_mean,
                            Matrix<BaseFloat> *projection);
  // Total and between-class covariances, the mean and the total count.
  void GetStats(SpMatrix<double> *total_covar, SpMatrix<double> *between_covar,
                Vector<double> *total_mean, double *sum) const;

 private:
  LdaEstimate &operator=(const LdaEstimate &other);
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_LDA_ESTIMATE_H_
