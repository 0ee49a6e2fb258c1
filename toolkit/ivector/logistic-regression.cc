/*
 * Trains and applies a softmax classifier in which a class may own several weight rows, its
 * probability being the sum over them. Training first fits one row per class, then optionally
 * splits classes into more rows and fits again from there. Each fit alternates between evaluating
 * the objective at weights_ and letting L-BFGS propose the next weights_. Scoring appends a
 * constant 1 to the input, multiplies by the weights and sums the rows of each class in the log
 * domain. Throughout, class_[r] must name the class of row r of weights_, so the two have to
 * change together.
 */
#include "ivector/logistic-regression.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "base/io-funcs.h"
#include "gmm/model-common.h"

namespace kaldi {

int32 LogisticRegression::NumClasses() const {
  if (class_.empty()) return 0;
  // In 64 bits: a label read from a file may be the largest int32.
  int64 n =
      static_cast<int64>(*std::max_element(class_.begin(), class_.end())) + 1;
  // Clamped because the largest int32 label plus one does not fit in an int32.
  return static_cast<int32>(
      std::min<int64>(n, std::numeric_limits<int32>::max()));
}

// Every scoring path goes through this before indexing by class_. A negative `dim` skips the input
// check, for callers such as ScalePriors that have no input.
void LogisticRegression::CheckUsable(const char *what, int32 dim) const {
  if (weights_.NumRows() == 0 || class_.empty())
    KALDI_ERR << "LogisticRegression::" << what
              << ": the model is neither trained nor read";
  if (static_cast<int32>(class_.size()) != weights_.NumRows())
    KALDI_ERR << "LogisticRegression::" << what << ": the model has "
              << class_.size() << " class labels for " << weights_.NumRows()
              << " weight rows";
  // Keeping labels below the row count also bounds NumClasses(), and with it the size of the
  // posteriors that scoring allocates.
  for (int32 c : class_)
    if (c < 0 || c >= weights_.NumRows())
      KALDI_ERR << "LogisticRegression::" << what << ": class label " << c
                << " is outside the " << weights_.NumRows() << " weight rows";
  if (dim >= 0 && dim + 1 != weights_.NumCols())
    KALDI_ERR << "LogisticRegression::" << what << ": inputs of dimension "
              << dim << " for a model of dimension "
              << (weights_.NumCols() - 1);
}

void LogisticRegression::Train(const Matrix<BaseFloat> &xs,
                               const std::vector<int32> &ys,
                               const LogisticRegressionConfig &conf) {
  int32 num_rows = xs.NumRows(), num_cols = xs.NumCols();
  if (static_cast<size_t>(num_rows) != ys.size())
    KALDI_ERR << "LogisticRegression::Train: " << num_rows << " rows of xs "
              << "but " << ys.size() << " labels";
  if (ys.empty()) KALDI_ERR << "LogisticRegression::Train: no training data";
  // The largest int32 is refused because the class count is the largest label plus one, which
  // would overflow.
  for (int32 y : ys)
    if (y < 0 || y == std::numeric_limits<int32>::max())
      KALDI_ERR << "LogisticRegression::Train: class label " << y
                << " is out of range";
  // An extra column of ones for the constant term.
  Matrix<BaseFloat> xs_with_prior(num_rows, num_cols + 1);
  xs_with_prior.Range(0, num_rows, 0, num_cols).CopyFromMat(xs);
  for (int32 i = 0; i < num_rows; i++) xs_with_prior(i, num_cols) = 1.0;

  // Labels need not be contiguous: {0, 2} gives 3 classes, and class 1 gets a row although it has
  // no examples.
  int32 num_classes = *std::max_element(ys.begin(), ys.end()) + 1;
  weights_.Resize(num_classes, num_cols + 1);
  Matrix<BaseFloat> xw(num_rows, num_classes);
  class_.resize(num_classes);
  std::iota(class_.begin(), class_.end(), 0);
  TrainParameters(xs_with_prior, ys, conf, &xw);
  KALDI_LOG << "Finished training parameters without mixture components.";
  // The second fit continues from the weights that MixUp leaves. It needs its own product matrix,
  // since the number of weight rows, and so of columns in the product, has changed.
  if (conf.mix_up > num_classes) {
    MixUp(ys, num_classes, conf);
    Matrix<BaseFloat> xw_mixed(num_rows, weights_.NumRows());
    TrainParameters(xs_with_prior, ys, conf, &xw_mixed);
    KALDI_LOG << "Finished training mixture components.";
  }
}

// Relies on the state after the first fit, when row i is the only row of class i. Those rows stay
// in front and the added components follow them. With targets {2, 1, 3}, rows 0 to 2 keep their
// classes, row 3 goes to class 0, and rows 4 and 5 go to class 2.
void LogisticRegression::MixUp(const std::vector<int32> &ys, int32 num_classes,
                               const LogisticRegressionConfig &conf) {
  Vector<BaseFloat> counts(num_classes);
  for (int32 y : ys) counts(y) += 1.0;
  std::vector<int32> targets;
  GetSplitTargets(counts, conf.mix_up, conf.power, 1, &targets);
  // The model is sized by the sum of the targets, not by mix_up itself, so the rows filled below
  // match the rows allocated.
  int32 new_dim = std::accumulate(targets.begin(), targets.end(), 0);
  KALDI_LOG << "Target number mixture components was " << conf.mix_up
            << ". Training " << new_dim << " mixture components.";
  int32 num_components = weights_.NumRows(), num_feats = weights_.NumCols();
  Matrix<BaseFloat> old_weights(weights_);
  weights_.Resize(new_dim, num_feats);
  weights_.Range(0, num_classes, 0, num_feats).CopyFromMat(old_weights);
  class_.resize(new_dim);
  // Each class's further components start at its first one, plus noise.
  for (size_t i = 0; i < targets.size(); i++) {
    for (int32 j = 1; j < targets[i]; j++) {
      int32 offset = num_components;
      weights_.Row(offset).CopyRowFromMat(weights_, i);
      // Without the noise the copies would have equal scores and equal gradients in every step,
      // and would never become different components.
      Vector<BaseFloat> noise(num_feats);
      noise.SetRandn();
      weights_.Row(offset).AddVec(1.0e-05, noise);
      class_[offset] = i;
      num_components++;
    }
  }
}

// Runs L-BFGS from the current weights_ and leaves the result there. `xw` is scratch space reused
// by the steps, with a row per example and a column per row of weights_.
void LogisticRegression::TrainParameters(const Matrix<BaseFloat> &xs,
                                         const std::vector<int32> &ys,
                                         const LogisticRegressionConfig &conf,
                                         Matrix<BaseFloat> *xw) {
  LbfgsOptions lbfgs_opts;
  // The objective is a log-likelihood less a penalty, so it is maximised.
  lbfgs_opts.minimize = false;
  Vector<BaseFloat> init_w(weights_.NumRows() * weights_.NumCols());
  init_w.CopyRowsFromMat(weights_);
  OptimizeLbfgs<BaseFloat> lbfgs(init_w, lbfgs_opts);
  for (int32 step = 0; step < conf.max_steps; step++)
    DoStep(xs, xw, ys, &lbfgs, conf.normalizer);
  // After the last step weights_ holds a proposal that has not been evaluated, so the optimiser's
  // own value replaces it.
  Vector<BaseFloat> best_w(lbfgs.GetValue());
  weights_.CopyRowsFromVec(best_w);
}

void LogisticRegression::GetLogPosteriors(
    const Matrix<BaseFloat> &xs, Matrix<BaseFloat> *log_posteriors) const {
  CheckUsable("GetLogPosteriors", xs.NumCols());
  int32 num_rows = xs.NumRows(), num_cols = xs.NumCols(),
        num_mixes = weights_.NumRows(), num_classes = NumClasses();
  log_posteriors->Resize(num_rows, num_classes);
  Matrix<BaseFloat> xw(num_rows, num_mixes);
  Matrix<BaseFloat> xs_with_prior(num_rows, num_cols + 1);
  xs_with_prior.Range(0, num_rows, 0, num_cols).CopyFromMat(xs);
  for (int32 i = 0; i < num_rows; i++) xs_with_prior(i, num_cols) = 1.0;
  xw.AddMatMat(1.0, xs_with_prior, kNoTrans, weights_, kTrans, 0.0);
  // Log of zero, the neutral start for LogAdd. A class without any row keeps it: with class_ {0,
  // 0, 2}, column 1 stays at minus infinity.
  log_posteriors->Set(-std::numeric_limits<BaseFloat>::infinity());
  for (int32 i = 0; i < num_rows; i++) {
    for (int32 j = 0; j < num_mixes; j++) {
      int32 k = class_[j];
      (*log_posteriors)(i, k) = LogAdd((*log_posteriors)(i, k), xw(i, j));
    }
    // Summing over components gives the same total as summing over classes. Scores 1, 1 and 1 with
    // classes 0, 0 and 1 give posteriors 2/3 and 1/3.
    log_posteriors->Row(i).Add(-xw.Row(i).LogSumExp());
  }
}

void LogisticRegression::GetLogPosteriors(
    const Vector<BaseFloat> &x, Vector<BaseFloat> *log_posteriors) const {
  CheckUsable("GetLogPosteriors", x.Dim());
  int32 dim = x.Dim(), num_classes = NumClasses(),
        num_mixes = weights_.NumRows();
  log_posteriors->Resize(num_classes);
  Vector<BaseFloat> xw(num_mixes);
  Vector<BaseFloat> x_with_prior(dim + 1);
  x_with_prior.Range(0, dim).CopyFromVec(x);
  x_with_prior(dim) = 1.0;
  xw.AddMatVec(1.0, weights_, kNoTrans, x_with_prior, 0.0);
  log_posteriors->Set(-std::numeric_limits<BaseFloat>::infinity());
  for (int32 i = 0; i < num_mixes; i++) {
    int32 j = class_[i];
    (*log_posteriors)(j) = LogAdd((*log_posteriors)(j), xw(i));
  }
  log_posteriors->Add(-log_posteriors->LogSumExp());
}

// The objective and gradient passed to L-BFGS must belong to the point it last proposed. That
// holds because weights_ starts as the optimiser's initial value and is replaced by the new
// proposal at the end of each step. Matrices are flattened row by row in both directions.
BaseFloat LogisticRegression::DoStep(const Matrix<BaseFloat> &xs,
                                     Matrix<BaseFloat> *xw,
                                     const std::vector<int32> &ys,
                                     OptimizeLbfgs<BaseFloat> *lbfgs,
                                     BaseFloat normalizer) {
  Matrix<BaseFloat> gradient(weights_.NumRows(), weights_.NumCols());
  Vector<BaseFloat> grad_vec(weights_.NumRows() * weights_.NumCols());
  xw->AddMatMat(1.0, xs, kNoTrans, weights_, kTrans, 0.0);
  BaseFloat objf = GetObjfAndGrad(xs, ys, *xw, &gradient, normalizer);
  grad_vec.CopyRowsFromMat(gradient);
  lbfgs->DoStep(objf, grad_vec);
  Vector<BaseFloat> new_w(lbfgs->GetProposedValue());
  weights_.CopyRowsFromVec(new_w);
  KALDI_LOG << "Objective function is " << objf;
  return objf;
}

BaseFloat LogisticRegression::GetObjfAndGrad(const Matrix<BaseFloat> &xs,
                                             const std::vector<int32> &ys,
                                             const Matrix<BaseFloat> &xw,
                                             Matrix<BaseFloat> *grad,
                                             BaseFloat normalizer) {
  BaseFloat raw_objf = 0.0;
  int32 num_classes = *std::max_element(ys.begin(), ys.end()) + 1;
  std::vector<std::vector<int32>> class_to_cols(num_classes);
  for (size_t i = 0; i < class_.size(); i++)
    class_to_cols[class_[i]].push_back(i);
  Vector<BaseFloat> row(xw.NumCols());
  for (size_t i = 0; i < ys.size(); i++) {
    row.CopyFromVec(xw.Row(i));
    row.ApplySoftMax();
    // The components of the example's class.
    const std::vector<int32> &cols = class_to_cols[ys[i]];
    SubVector<BaseFloat> x = xs.Row(i);
    BaseFloat class_sum = 0.0;
    for (int32 c : cols) class_sum += row(c);
    // Keeps the log finite and the division by class_sum below defined when the softmax
    // underflows.
    if (class_sum < 1.0e-20) class_sum = 1.0e-20;
    raw_objf += Log(class_sum);
    // Say rows 0 and 1, with p 0.2 and 0.3, belong to the example's class and row 2 has 0.5. Then
    // class_sum is 0.5 and the factors on x are 0.2, 0.3 and -0.5. They sum to zero, and within
    // the class the pull is shared in proportion to p.
    for (int32 k = 0; k < weights_.NumRows(); k++) {
      BaseFloat p = row(k);
      if (class_[k] == ys[i])
        grad->Row(k).AddVec(p / class_sum - p, x);
      else
        grad->Row(k).AddVec(-1.0 * p, x);
    }
  }
  grad->Scale(1.0 / ys.size());
  // The derivative of the regularizer below; the two must change together. The constant term is
  // penalised like the other weights.
  grad->AddMat(-1.0 * normalizer, weights_);
  raw_objf /= ys.size();
  BaseFloat regularizer =
      -0.5 * normalizer * TraceMatMat(weights_, weights_, kTrans);
  KALDI_VLOG(2) << "Objf is " << raw_objf << " + " << regularizer << " = "
                << (raw_objf + regularizer);
  return raw_objf + regularizer;
}

// Adding a log to each row of a class multiplies the class's whole mass before normalisation:
// posteriors 0.5 and 0.5 with scales 1 and 3 become 0.25 and 0.75. The change is made in the model
// itself, so repeated calls accumulate.
void LogisticRegression::ScalePriors(const Vector<BaseFloat> &prior_scales) {
  CheckUsable("ScalePriors", -1);
  if (prior_scales.Dim() < NumClasses())
    KALDI_ERR << "LogisticRegression::ScalePriors: " << prior_scales.Dim()
              << " prior scales for " << NumClasses() << " classes";
  if (weights_.NumCols() == 0)
    KALDI_ERR << "LogisticRegression::ScalePriors: the weights have no "
              << "columns";
  Vector<BaseFloat> log_scales(prior_scales);
  log_scales.ApplyLog();
  for (int32 i = 0; i < weights_.NumRows(); i++)
    weights_(i, weights_.NumCols() - 1) += log_scales(class_[i]);
}

void LogisticRegression::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<LogisticRegression>");
  WriteToken(os, binary, "<weights>");
  weights_.Write(os, binary);
  WriteToken(os, binary, "<class>");
  WriteIntegerVector(os, binary, class_);
  WriteToken(os, binary, "</LogisticRegression>");
}

void LogisticRegression::Read(std::istream &is, bool binary) {
  // Read into locals and swapped in at the end, so an error on the way leaves the current model
  // untouched.
  Matrix<BaseFloat> weights;
  std::vector<int32> classes;
  ExpectToken(is, binary, "<LogisticRegression>");
  ExpectToken(is, binary, "<weights>");
  weights.Read(is, binary);
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "<class>") {
    ReadIntegerVector(is, binary, &classes);
  } else {
    // Without class labels each row is its own class.
    classes.resize(weights.NumRows());
    std::iota(classes.begin(), classes.end(), 0);
  }
  ExpectToken(is, binary, "</LogisticRegression>");
  weights_.Swap(&weights);
  class_.swap(classes);
}

}  // namespace kaldi
