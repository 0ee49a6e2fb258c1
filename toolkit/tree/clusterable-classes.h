// The concrete clusterable statistics: scalars, diagonal Gaussians and
// vectors.
#ifndef KALDI_TREE_CLUSTERABLE_CLASSES_H_
#define KALDI_TREE_CLUSTERABLE_CLASSES_H_

#include <istream>
#include <ostream>
#include <string>

#include "base/kaldi-common.h"
#include "itf/clusterable-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Statistics of scalars (count, sum, sum of squares); the objective is
// minus the sum of squared deviations from the mean.  Written as "SCL".
class ScalarClusterable : public Clusterable {
 public:
  ScalarClusterable() : x_(0), x2_(0), count_(0) {}
  explicit ScalarClusterable(BaseFloat x) : x_(x), x2_(x * x), count_(1) {}
  std::string Type() const override { return "scalar"; }
  BaseFloat Objf() const override;
  void SetZero() override { count_ = x_ = x2_ = 0.0; }
  void Add(const Clusterable &other_in) override;
  void Sub(const Clusterable &other_in) override;
  Clusterable *Copy() const override;
  BaseFloat Normalizer() const override { return count_; }
  void Write(std::ostream &os, bool binary) const override;
  Clusterable *ReadNew(std::istream &is, bool binary) const override;
  std::string Info();
  BaseFloat Mean() { return count_ != 0 ? x_ / count_ : 0.0; }

 private:
  void Read(std::istream &is, bool binary);
  BaseFloat x_;
  BaseFloat x2_;
  BaseFloat count_;
};

// Statistics of a diagonal Gaussian (count, sums and sums of squares per
// dimension); the objective is the log-likelihood of the data under the
// Gaussian estimated from them, variances floored at var_floor.  Written as
// "GCL".
class GaussClusterable : public Clusterable {
 public:
  GaussClusterable() : count_(0.0), var_floor_(0.0) {}
  GaussClusterable(int32 dim, BaseFloat var_floor)
      : count_(0.0), stats_(2, dim), var_floor_(var_floor) {}
  GaussClusterable(const Vector<BaseFloat> &x_stats,
                   const Vector<BaseFloat> &x2_stats, BaseFloat var_floor,
                   BaseFloat count);
  std::string Type() const override { return "gauss"; }
  void AddStats(const VectorBase<BaseFloat> &vec, BaseFloat weight = 1.0);
  BaseFloat Objf() const override;
  void SetZero() override;
  void Add(const Clusterable &other_in) override;
  void Sub(const Clusterable &other_in) override;
  BaseFloat Normalizer() const override { return count_; }
  Clusterable *Copy() const override;
  void Scale(BaseFloat f) override;
  void Write(std::ostream &os, bool binary) const override;
  Clusterable *ReadNew(std::istream &is, bool binary) const override;
  BaseFloat count() const { return count_; }
  SubVector<double> x_stats() const;
  SubVector<double> x2_stats() const;

 private:
  void Read(std::istream &is, bool binary);
  double count_;
  Matrix<double> stats_;  // two rows: sums, then sums of squares
  double var_floor_;
};

// Statistics of weighted vectors (weight, weighted sum, weighted sum of
// squared norms); the objective is minus the weighted sum of squared
// distances from the mean.  Written as "VCL".
class VectorClusterable : public Clusterable {
 public:
  VectorClusterable() : weight_(0.0), sumsq_(0.0) {}
  VectorClusterable(const Vector<BaseFloat> &vector, BaseFloat weight);
  std::string Type() const override { return "vector"; }
  BaseFloat Objf() const override;
  void SetZero() override {
    weight_ = 0.0;
    sumsq_ = 0.0;
    stats_.Set(0.0);
  }
  void Add(const Clusterable &other_in) override;
  void Sub(const Clusterable &other_in) override;
  BaseFloat Normalizer() const override { return weight_; }
  Clusterable *Copy() const override;
  void Scale(BaseFloat f) override;
  void Write(std::ostream &os, bool binary) const override;
  Clusterable *ReadNew(std::istream &is, bool binary) const override;

 private:
  void Read(std::istream &is, bool binary);
  double weight_;
  Vector<double> stats_;
  double sumsq_;
};

}  // namespace kaldi

#endif  // KALDI_TREE_CLUSTERABLE_CLASSES_H_
