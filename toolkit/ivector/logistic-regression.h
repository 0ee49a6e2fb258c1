// Multi-class logistic regression with an optional mixture of components
// per class: a weight row per component over the input and a constant
// term, trained by L-BFGS on the L2-regularised log-likelihood of the
// labels.
#ifndef KALDI_IVECTOR_LOGISTIC_REGRESSION_H_
#define KALDI_IVECTOR_LOGISTIC_REGRESSION_H_

#include <istream>
#include <ostream>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

struct LogisticRegressionConfig {
  int32 max_steps;    // L-BFGS steps.
  int32 mix_up;       // Components to create in all, if more than classes.
  double normalizer;  // Weight of the L2 regularisation.
  double power;       // Power of the class counts that shares the
                      // components out.
  LogisticRegressionConfig()
      : max_steps(20), mix_up(0), normalizer(0.0025), power(0.15) {}
  void Register(OptionsItf *opts) {
    opts->Register("max-steps", &max_steps, "Maximum steps of L-BFGS.");
    opts->Register("normalizer", &normalizer,
                   "Weight of the L2 regularisation.");
    opts->Register("mix-up", &mix_up,
                   "Number of mixture components to create, if given.");
    opts->Register("power", &power,
                   "Power of the class counts that decides how many "
                   "components each class gets.");
  }
};

class LogisticRegression {
 public:
  // Trains on the rows of xs, row i of class ys[i] (one label >= 0 per
  // row, at least one row).
  void Train(const Matrix<BaseFloat> &xs, const std::vector<int32> &ys,
             const LogisticRegressionConfig &conf);

  // Row i of *log_posteriors: the log posteriors of the classes (columns)
  // for row i of xs. The model must be trained or read.
  void GetLogPosteriors(const Matrix<BaseFloat> &xs,
                        Matrix<BaseFloat> *log_posteriors) const;
  // The log posteriors of the classes for x.
  void GetLogPosteriors(const Vector<BaseFloat> &x,
                        Vector<BaseFloat> *log_posteriors) const;

  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);

  // Adds log(prior_scales(c)) to the constant term of every component of
  // class c (prior_scales has at least one entry per class).
  void ScalePriors(const Vector<BaseFloat> &prior_scales);

  int32 NumClasses() const;  // 0 if neither trained nor read.
  // The dimension of the inputs (0 if neither trained nor read).
  int32 InputDim() const {
    return weights_.NumCols() > 0 ? weights_.NumCols() - 1 : 0;
  }

 private:
  BaseFloat DoStep(const Matrix<BaseFloat> &xs, Matrix<BaseFloat> *xw,
                   const std::vector<int32> &ys,
                   OptimizeLbfgs<BaseFloat> *lbfgs, BaseFloat normalizer);
  void TrainParameters(const Matrix<BaseFloat> &xs,
                       const std::vector<int32> &ys,
                       const LogisticRegressionConfig &conf,
                       Matrix<BaseFloat> *xw);
  void MixUp(const std::vector<int32> &ys, int32 num_classes,
             const LogisticRegressionConfig &conf);
  BaseFloat GetObjfAndGrad(const Matrix<BaseFloat> &xs,
                           const std::vector<int32> &ys,
                           const Matrix<BaseFloat> &xw, Matrix<BaseFloat> *grad,
                           BaseFloat normalizer);
  // Raises unless the model can score inputs of dimension `dim`.
  void CheckUsable(const char *what, int32 dim) const;

  // A row per component: the weights of the input's dimensions, then the
  // constant term.
  Matrix<BaseFloat> weights_;
  // The class of each row of weights_.
  std::vector<int32> class_;
};

}  // namespace kaldi

#endif  // KALDI_IVECTOR_LOGISTIC_REGRESSION_H_
