// The full-covariance GMM, its normal form, its statistics and update, and
// the rescaling update with its derivative: against densities and estimates
// computed directly in double, the diagonal background model the toolkit
// trained, and the file layout the toolkit writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm-normal.h"
#include "gmm/diag-gmm.h"
#include "gmm/full-gmm-normal.h"
#include "gmm/full-gmm.h"
#include "gmm/indirect-diff-diag-gmm.h"
#include "gmm/mle-am-diag-gmm.h"
#include "gmm/mle-full-gmm.h"
#include "hmm-test-util.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadFromString;
using testing_util::Slurp;
using testing_util::WriteToString;

// Drops the line of the stored constants.
std::string WithoutGconsts(const std::string &text) {
  // Works line by line, so it suits only the text form. Each kept line is given a newline, which
  // evens out a missing one at the end.
  std::istringstream is(text);
  std::string line, out;
  while (std::getline(is, line))
    if (line.find("<GCONSTS>") == std::string::npos) out += line + "\n";
  return out;
}

// The relative tolerance is scaled by b, so the expected value goes second; atol takes over where
// b is near zero. With b = 100, rtol = 1e-5 and atol = 1e-4 the allowed difference is 0.0011. A
// NaN on either side fails, since the comparison is then false.
void ExpectClose(double a, double b, double rtol, double atol,
                 const std::string &what) {
  EXPECT_LE(std::fabs(a - b), atol + rtol * std::fabs(b))
      << what << ": " << a << " vs. " << b;
}

// The two matrix types are separate parameters so that single and double precision can be compared
// directly. A shape mismatch returns from this helper only; the calling test records the failure
// and carries on.
template <class M1, class M2>
void ExpectMatClose(const M1 &a, const M2 &b, double rtol, double atol,
                    const std::string &what) {
  ASSERT_EQ(a.NumRows(), b.NumRows()) << what;
  ASSERT_EQ(a.NumCols(), b.NumCols()) << what;
  for (int32 r = 0; r < a.NumRows(); r++)
    for (int32 c = 0; c < a.NumCols(); c++)
      ExpectClose(
          a(r, c), b(r, c), rtol, atol,
          what + " (" + std::to_string(r) + "," + std::to_string(c) + ")");
}

// A random symmetric positive definite matrix, well conditioned.
SpMatrix<double> RandomSpd(int32 dim) {
  Matrix<double> a(dim, dim);
  a.SetRandn();
  SpMatrix<double> s(dim);
  // The product of a with its transpose has no negative eigenvalues, and the diagonal then adds at
  // least 0.5 in each direction. So every eigenvalue is at least about 0.5 and the matrix can be
  // inverted and factorised. The additions differ by dimension: 0.5, 0.6, 0.7 for dim 3.
  s.AddMat2(0.3, a, kNoTrans, 0.0);
  for (int32 d = 0; d < dim; d++) s(d, d) += 0.5 + 0.1 * d;
  return s;
}

// Weights, means and covariances of a random model, and the model.
struct RandomModel {
  // The double-precision parameters are the reference the tests compute from; gmm holds the same
  // model in its own stored form. Changing gmm does not change the reference.
  Vector<double> weights;
  Matrix<double> means;
  std::vector<SpMatrix<double> > covars;
  FullGmm gmm;

  RandomModel(int32 num_gauss, int32 dim)
      : weights(num_gauss), means(num_gauss, dim), covars(num_gauss) {
    means.SetRandn();
    double sum = 0.0;
    for (int32 g = 0; g < num_gauss; g++) {
      // Unequal weights expose mixed-up components: four Gaussians get 0.1, 0.2, 0.3 and 0.4 after
      // scaling.
      weights(g) = 1.0 + g;
      sum += weights(g);
      covars[g] = RandomSpd(dim);
    }
    weights.Scale(1.0 / sum);
    // Inverts a copy, because covars has to keep the covariances themselves for LogDensity.
    std::vector<SpMatrix<double> > inv(covars);
    for (auto &m : inv) m.Invert();
    gmm.Resize(num_gauss, dim);
    gmm.SetWeights(weights);
    gmm.SetInvCovarsAndMeans(inv, means);
    // The constants depend on weights, means and covariances together, so they are computed once
    // all three are set.
    gmm.ComputeGconsts();
  }

  // log(w_g N(x; mu_g, S_g)), all in double.
  double LogDensity(const VectorBase<BaseFloat> &x, int32 g) const {
    int32 dim = means.NumCols();
    Vector<double> diff(x);
    diff.AddVec(-1.0, means.Row(g));
    // Starts from the covariance rather than from the inverse stored in gmm, so that a mistake in
    // the model's own form cannot cancel out in the comparison.
    SpMatrix<double> inv(covars[g]);
    inv.Invert();
    return std::log(weights(g)) - 0.5 * dim * std::log(2 * M_PI) -
           0.5 * covars[g].LogPosDefDet() - 0.5 * VecSpVec(diff, inv, diff);
  }
};

TEST(FullGmm, LikelihoodsAreTheDensities) {
  RandomModel m(4, 5);
  Matrix<BaseFloat> frames(7, 5);
  frames.SetRandn();
  Matrix<BaseFloat> all;
  m.gmm.LogLikelihoods(frames, &all);
  for (int32 t = 0; t < frames.NumRows(); t++) {
    SubVector<BaseFloat> x(frames, t);
    Vector<BaseFloat> loglikes;
    m.gmm.LogLikelihoods(x, &loglikes);
    ASSERT_EQ(loglikes.Dim(), 4);
    // Minus infinity is the log of zero, the neutral start for a sum built with LogAdd.
    double total = -INFINITY;
    for (int32 g = 0; g < 4; g++) {
      double want = m.LogDensity(x, g);
      ExpectClose(loglikes(g), want, 1e-5, 1e-4, "LogLikelihoods");
      ExpectClose(all(t, g), want, 1e-5, 1e-4, "matrix LogLikelihoods");
      ExpectClose(m.gmm.ComponentLogLikelihood(x, g), want, 1e-5, 1e-4,
                  "ComponentLogLikelihood");
      total = LogAdd(total, want);
    }
    ExpectClose(m.gmm.LogLikelihood(x), total, 1e-5, 1e-4, "LogLikelihood");
    Vector<BaseFloat> post(4);
    // The call fills post and returns the total log-likelihood; both are checked, the posterior as
    // exp(component minus total).
    ExpectClose(m.gmm.ComponentPosteriors(x, &post), total, 1e-5, 1e-4,
                "ComponentPosteriors");
    for (int32 g = 0; g < 4; g++)
      ExpectClose(post(g), std::exp(m.LogDensity(x, g) - total), 1e-4, 1e-6,
                  "posterior");
    // The indices are deliberately out of order: results follow the list, so position 0 belongs to
    // component 3.
    std::vector<int32> indices = {3, 1};
    Vector<BaseFloat> some;
    m.gmm.LogLikelihoodsPreselect(x, indices, &some);
    ExpectClose(some(0), loglikes(3), 1e-6, 1e-5, "preselected");
    ExpectClose(some(1), loglikes(1), 1e-6, 1e-5, "preselected");
  }
}

TEST(FullGmm, GaussianSelection) {
  RandomModel m(6, 3);
  Vector<BaseFloat> x(3);
  x.SetRandn();
  Vector<BaseFloat> loglikes;
  m.gmm.LogLikelihoods(x, &loglikes);
  std::vector<int32> best;
  // The chosen components come best first, and the return value is the log-sum over those two
  // only, not over the whole mixture.
  BaseFloat tot = m.gmm.GaussianSelection(x, 2, &best);
  ASSERT_EQ(best.size(), 2u);
  for (int32 g = 0; g < 6; g++)
    if (g != best[0] && g != best[1]) EXPECT_LE(loglikes(g), loglikes(best[1]));
  EXPECT_GE(loglikes(best[0]), loglikes(best[1]));
  ExpectClose(tot, LogAdd(loglikes(best[0]), loglikes(best[1])), 1e-6, 1e-5,
              "selected total");
  // Asking for more than the model has gives all six and is not an error.
  m.gmm.GaussianSelection(x, 10, &best);
  EXPECT_EQ(best.size(), 6u);
  // The winner has to be the best among 5, 0 and 2, even if another component of the model scores
  // higher.
  std::vector<int32> pre = {5, 0, 2}, chosen;
  m.gmm.GaussianSelectionPreselect(x, pre, 1, &chosen);
  ASSERT_EQ(chosen.size(), 1u);
  for (int32 g : pre) EXPECT_LE(loglikes(g), loglikes(chosen[0]));
}

// The diagonal background model the toolkit trained, made full: the same
// constants and likelihoods; made diagonal again, the same model.
TEST(FullGmm, FromTheToolkitsDiagonalUbm) {
  DiagGmm ubm;
  ReadFromString(Slurp(DataPath("gmm/ubm.dubm")), &ubm);
  FullGmm full;
  full.CopyFromDiagGmm(ubm);
  ASSERT_EQ(full.NumGauss(), 64);
  ASSERT_EQ(full.Dim(), ubm.Dim());
  for (int32 g = 0; g < 64; g++)
    ExpectClose(full.gconsts()(g), ubm.gconsts()(g), 1e-5, 1e-3, "gconst");
  Matrix<BaseFloat> frames(5, ubm.Dim());
  frames.SetRandn();
  Matrix<BaseFloat> diag_ll, full_ll;
  ubm.LogLikelihoods(frames, &diag_ll);
  full.LogLikelihoods(frames, &full_ll);
  ExpectMatClose(full_ll, diag_ll, 1e-5, 1e-3, "likelihoods");
  DiagGmm back;
  back.CopyFromFullGmm(full);
  // The absolute tolerance is zero here, so each inverse variance has to agree to the relative
  // precision however small it is.
  ExpectMatClose(back.inv_vars(), ubm.inv_vars(), 1e-5, 0, "inverse variances");
  ExpectMatClose(back.means_invvars(), ubm.means_invvars(), 1e-5, 1e-6,
                 "means");
  // Written and read back: the same bytes; in text, the same text but for
  // the constants, which the reader recomputes from the printed digits.
  std::string bytes = WriteToString(full, true);
  FullGmm again;
  ReadFromString(bytes, &again);
  EXPECT_EQ(WriteToString(again, true), bytes);
  std::string text = WriteToString(full, false);
  ReadFromString(text, &again);
  EXPECT_EQ(WithoutGconsts(WriteToString(again, false)), WithoutGconsts(text));
}

// Each token is followed by exactly one space, which is part of the layout.
void AppendToken(std::string *s, const char *tok) { *s += tok, *s += ' '; }
// Copies the value as it lies in memory, so the argument's type decides the width: 1.0f adds four
// bytes where 1.0 would add eight.
template <class T>
void AppendRaw(std::string *s, T v) {
  s->append(reinterpret_cast<const char *>(&v), sizeof(v));
}
// An integer is preceded by one byte giving its size, here 4.
void AppendInt(std::string *s, int32 v) {
  *s += '\4';
  AppendRaw(s, v);
}

// The binary layout, byte by byte: tokens, then single-precision vectors, a
// matrix and one packed matrix per component.
TEST(FullGmm, BinaryLayout) {
  FullGmm gmm(1, 2);
  Vector<BaseFloat> w(1);
  w(0) = 1.0;
  gmm.SetWeights(w);
  std::vector<SpMatrix<BaseFloat> > inv(1, SpMatrix<BaseFloat>(2));
  inv[0](0, 0) = 2.0;
  inv[0](1, 0) = 0.5;
  inv[0](1, 1) = 1.0;
  Matrix<BaseFloat> mean_inv(1, 2);
  mean_inv(0, 0) = 0.25;
  mean_inv(0, 1) = -1.0;
  gmm.SetInvCovarsAndMeansInvCovars(inv, mean_inv);
  gmm.ComputeGconsts();
  // log N at 0: -log(2 pi) + 0.5 log|P| - 0.5 b' P^-1 b.
  double det = 2.0 * 1.0 - 0.25,
         q = (1.0 * 0.0625 - 2 * 0.5 * 0.25 * -1.0 + 2.0 * 1.0) / det;
  // With the numbers above det is 1.75 and q is 2.3125 / 1.75, about 1.321, so the constant is
  // about -2.219. The single weight is 1, whose log adds nothing.
  ExpectClose(gmm.gconsts()(0),
              -std::log(2 * M_PI) + 0.5 * std::log(det) - 0.5 * q, 1e-6, 1e-6,
              "gconst");
  // The length is given because the string begins with a zero byte; without it the constructor
  // would stop there and produce an empty string.
  std::string want("\0B", 2);
  AppendToken(&want, "<FullGMM>");
  AppendToken(&want, "<GCONSTS>");
  AppendToken(&want, "FV");
  AppendInt(&want, 1);
  // Takes the model's own constant, whose value was checked above, so that rounding in its last
  // bit cannot upset the byte comparison.
  AppendRaw(&want, gmm.gconsts()(0));
  AppendToken(&want, "<WEIGHTS>");
  AppendToken(&want, "FV");
  AppendInt(&want, 1);
  AppendRaw(&want, 1.0f);
  AppendToken(&want, "<MEANS_INVCOVARS>");
  AppendToken(&want, "FM");
  AppendInt(&want, 1);
  AppendInt(&want, 2);
  AppendRaw(&want, 0.25f);
  AppendRaw(&want, -1.0f);
  AppendToken(&want, "<INV_COVARS>");
  AppendToken(&want, "FP");
  AppendInt(&want, 2);
  // A packed symmetric matrix stores one dimension and then the lower triangle row by row: (0,0),
  // (1,0), (1,1).
  for (float v : {2.0f, 0.5f, 1.0f}) AppendRaw(&want, v);
  AppendToken(&want, "</FullGMM>");
  EXPECT_EQ(WriteToString(gmm, true), want);
  // The older spellings of the outer tokens read too, without constants.
  std::string old = want;
  // The old token with its space is 10 characters after the 2-byte header; the new one is 15. The
  // first 17 characters are therefore header and opening token, and joining from <WEIGHTS> on
  // leaves the constants out.
  old.replace(2, 10, "<FullGMMBegin> ");
  FullGmm again;
  ReadFromString(old.substr(0, 17) + want.substr(want.find("<WEIGHTS>")),
                 &again);
  // Equality with the full layout shows that the reader computed the missing constants and that
  // writing uses the current token.
  EXPECT_EQ(WriteToString(again, true), want);
}

TEST(FullGmm, SettersAndGetters) {
  RandomModel m(3, 4);
  Matrix<double> means;
  m.gmm.GetMeans(&means);
  ExpectMatClose(means, m.means, 1e-5, 1e-5, "GetMeans");
  std::vector<SpMatrix<float> > covars;
  Matrix<float> fmeans;
  m.gmm.GetCovarsAndMeans(&covars, &fmeans);
  ExpectMatClose(fmeans, m.means, 1e-5, 1e-5, "GetCovarsAndMeans means");
  ASSERT_EQ(covars.size(), 3u);
  for (int32 g = 0; g < 3; g++) {
    EXPECT_TRUE(covars[g].ApproxEqual(SpMatrix<float>(m.covars[g]), 1e-5));
    Vector<double> mean(4);
    m.gmm.GetComponentMean(g, &mean);
    for (int32 d = 0; d < 4; d++)
      ExpectClose(mean(d), m.means(g, d), 1e-5, 1e-5, "GetComponentMean");
  }
  // New inverse covariances keep the means; new means keep the
  // covariances.
  std::vector<SpMatrix<float> > new_inv(3);
  // The model stores means multiplied by the inverse covariances, so replacing the latter has to
  // rescale the stored products for the means to stay put.
  for (auto &s : new_inv) s = SpMatrix<float>(RandomSpd(4));
  m.gmm.SetInvCovars(new_inv);
  m.gmm.GetMeans(&means);
  ExpectMatClose(means, m.means, 1e-4, 1e-4, "means after SetInvCovars");
  Matrix<float> other(3, 4);
  other.SetRandn();
  m.gmm.SetMeans(other);
  // The constants still belong to the old means at this point; the flag says that ComputeGconsts
  // is due before likelihoods are taken.
  EXPECT_FALSE(m.gmm.valid_gconsts());
  m.gmm.GetMeans(&means);
  ExpectMatClose(means, other, 1e-4, 1e-4, "SetMeans");
  std::vector<SpMatrix<float> > got;
  m.gmm.GetCovars(&got);
  for (int32 g = 0; g < 3; g++) {
    SpMatrix<float> inv(got[g]);
    inv.Invert();
    EXPECT_TRUE(inv.ApproxEqual(new_inv[g], 1e-4));
  }
  // Wrong sizes are refused.
  Vector<float> two(2);
  EXPECT_THROW(m.gmm.SetWeights(two), KaldiFatalError);
  EXPECT_THROW(m.gmm.SetMeans(Matrix<float>(2, 4)), KaldiFatalError);
  // Two matrices are left for three components.
  new_inv.pop_back();
  EXPECT_THROW(m.gmm.SetInvCovars(new_inv), KaldiFatalError);
  Vector<float> out(3);
  EXPECT_THROW(m.gmm.GetComponentMean(0, &out), KaldiFatalError);
  EXPECT_THROW(m.gmm.GetComponentMean(3, &out), KaldiFatalError);
}

TEST(FullGmm, SplitMergeRemove) {
  RandomModel m(4, 3);
  FullGmm gmm(m.gmm);
  std::vector<int32> history;
  // Going from 4 to 7 components records one history entry for each split, hence three.
  gmm.Split(7, 0.01, &history);
  EXPECT_EQ(gmm.NumGauss(), 7);
  EXPECT_EQ(history.size(), 3u);
  ExpectClose(gmm.weights().Sum(), 1.0, 1e-6, 0, "weights after split");
  // Split only grows a model: with seven components present, a target of five is refused.
  EXPECT_THROW(gmm.Split(5, 0.01), KaldiFatalError);
  history.clear();
  // Going from 7 to 4 takes three merges, and each records the two components involved, hence six
  // entries.
  gmm.Merge(4, &history);
  EXPECT_EQ(gmm.NumGauss(), 4);
  EXPECT_EQ(history.size(), 6u);
  ExpectClose(gmm.weights().Sum(), 1.0, 1e-5, 0, "weights after merge");
  // Merging to one component gives the mixture's own mean and covariance.
  FullGmm one(m.gmm);
  one.Merge(1);
  ASSERT_EQ(one.NumGauss(), 1);
  // The mixture's covariance is the weighted sum of S + mu mu' over the components, minus the
  // outer product of the overall mean. That last term can only be taken off once the loop has
  // finished.
  Vector<double> mean(3);
  mean.AddMatVec(1.0, m.means, kTrans, m.weights, 0.0);
  SpMatrix<double> second(3);
  for (int32 g = 0; g < 4; g++) {
    second.AddSp(m.weights(g), m.covars[g]);
    second.AddVec2(m.weights(g), m.means.Row(g));
  }
  second.AddVec2(-1.0, mean);
  std::vector<SpMatrix<double> > covars;
  Matrix<double> means;
  one.GetCovarsAndMeans(&covars, &means);
  for (int32 d = 0; d < 3; d++)
    ExpectClose(means(0, d), mean(d), 1e-4, 1e-5, "merged mean");
  EXPECT_TRUE(covars[0].ApproxEqual(second, 1e-4));
  EXPECT_THROW(one.Merge(2), KaldiFatalError);
  // Preselected pairs: the change is the likelihood lost, never a gain.
  FullGmm pre(m.gmm);
  std::vector<std::pair<int32, int32> > pairs = {{0, 1}, {2, 3}, {1, 2}};
  // Going from four to two needs two merges, chosen from the listed pairs. The small positive
  // allowance below is for rounding.
  BaseFloat change = pre.MergePreselect(2, pairs);
  EXPECT_EQ(pre.NumGauss(), 2);
  EXPECT_LE(change, 1e-5);
  // Component numbers beyond the model are refused; there is no component 4.
  std::vector<std::pair<int32, int32> > bad = {{0, 4}};
  EXPECT_THROW(pre.MergePreselect(1, bad), KaldiFatalError);
  FullGmm removed(m.gmm);
  // The weights were 0.1, 0.2, 0.3 and 0.4. Removing components 0 and 2 leaves 0.2 and 0.4, which
  // renormalise to 1/3 and 2/3.
  removed.RemoveComponents({0, 2}, true);
  EXPECT_EQ(removed.NumGauss(), 2);
  ExpectClose(removed.weights().Sum(), 1.0, 1e-6, 0, "renormalised");
  // A repeated index is refused, as is index 2 when only components 0 and 1 are left.
  EXPECT_THROW(removed.RemoveComponents({1, 1}, true), KaldiFatalError);
  EXPECT_THROW(removed.RemoveComponent(2, true), KaldiFatalError);
}

TEST(FullGmm, InterpolateAndNormalForm) {
  RandomModel a(3, 4), b(3, 4);
  FullGmm mix(a.gmm);
  // The factor is the share of the other model: 0.25 gives three quarters of a and one quarter of
  // b. The mixing is done on weights, means and covariances, not on the stored inverse forms, and
  // adds no term for the distance between the means.
  mix.Interpolate(0.25, b.gmm);
  FullGmmNormal n(mix);
  for (int32 g = 0; g < 3; g++) {
    ExpectClose(n.weights_(g), 0.75 * a.weights(g) + 0.25 * b.weights(g), 1e-5,
                1e-6, "weight");
    for (int32 d = 0; d < 4; d++)
      ExpectClose(n.means_(g, d), 0.75 * a.means(g, d) + 0.25 * b.means(g, d),
                  1e-4, 1e-5, "mean");
    SpMatrix<double> want(a.covars[g]);
    want.Scale(0.75);
    want.AddSp(0.25, b.covars[g]);
    EXPECT_TRUE(n.vars_[g].ApproxEqual(want, 1e-4));
  }
  // Means only: the covariances stay a's.
  FullGmm means_only(a.gmm);
  // A factor of 1.0 moves the means all the way to b, while the flag leaves everything else alone.
  means_only.Interpolate(1.0, b.gmm, kGmmMeans);
  FullGmmNormal mo(means_only);
  ExpectMatClose(mo.means_, b.means, 1e-4, 1e-4, "means towards b");
  EXPECT_TRUE(mo.vars_[1].ApproxEqual(a.covars[1], 1e-4));
  // The normal form copied back selectively.
  FullGmm target(b.gmm);
  FullGmmNormal from_a(a.gmm);
  // Only the covariances are taken from a. The target's means have to survive although they are
  // stored multiplied by the inverse covariance that is being replaced.
  from_a.CopyToFullGmm(&target, kGmmVariances);
  target.ComputeGconsts();
  FullGmmNormal t(target);
  ExpectMatClose(t.means_, b.means, 1e-4, 1e-4, "means kept");
  EXPECT_TRUE(t.vars_[2].ApproxEqual(a.covars[2], 1e-4));
  // Two components cannot receive a normal form of three.
  FullGmm small(2, 4);
  EXPECT_THROW(from_a.CopyToFullGmm(&small), KaldiFatalError);
  // The diagonal model towards a full one: each variance once by 1 - rho.
  DiagGmm diag;
  diag.CopyFromFullGmm(a.gmm);
  DiagGmmNormal before(diag);
  // Only the diagonal of each full covariance enters a diagonal model, as the expected value below
  // shows.
  diag.Interpolate(0.5, b.gmm);
  DiagGmmNormal after(diag);
  for (int32 g = 0; g < 3; g++)
    for (int32 d = 0; d < 4; d++)
      ExpectClose(after.vars_(g, d),
                  0.5 * before.vars_(g, d) + 0.5 * b.covars[g](d, d), 1e-4,
                  1e-6, "diagonal variance");
}

TEST(FullGmmNormal, RandDrawsFromTheModel) {
  RandomModel m(2, 3);
  FullGmmNormal n(m.gmm);
  // The error of the average shrinks with the square root of the count: for a unit variance it is
  // about 1/141, or 0.007, well inside the 0.05 allowed. The tolerance is absolute because a mean
  // may lie near zero.
  Matrix<BaseFloat> feats(20000, 3);
  n.Rand(&feats);
  Vector<double> mean(3), want(3);
  for (int32 t = 0; t < feats.NumRows(); t++)
    mean.AddVec(1.0 / feats.NumRows(), feats.Row(t));
  want.AddMatVec(1.0, m.means, kTrans, m.weights, 0.0);
  for (int32 d = 0; d < 3; d++) ExpectClose(mean(d), want(d), 0, 0.05, "mean");
  // The matrix given sets the number of draws by its rows, but its columns have to match the
  // model's dimension.
  Matrix<BaseFloat> wrong(2, 4);
  EXPECT_THROW(n.Rand(&wrong), KaldiFatalError);
}

// Statistics of frames and the update from them: the exact weighted means
// and covariances of the frames.
TEST(MleFullGmmUpdate, GivesTheWeightedEstimates) {
  RandomModel m(2, 3);
  Matrix<BaseFloat> feats(600, 3);
  FullGmmNormal(m.gmm).Rand(&feats);
  AccumFullGmm acc(m.gmm, kGmmAll);
  EXPECT_EQ(acc.Flags(), kGmmAll);
  double tot_like = 0.0;
  // Keeps the posteriors under the starting model, the same ones the statistics are weighted with,
  // so that the estimates can be recomputed from the frames below.
  Matrix<double> post(600, 2);
  for (int32 t = 0; t < 600; t++) {
    tot_like += acc.AccumulateFromFull(m.gmm, feats.Row(t), 1.0);
    Vector<BaseFloat> p(2);
    m.gmm.ComponentPosteriors(feats.Row(t), &p);
    post.Row(t).CopyFromVec(p);
  }
  MleFullGmmOptions opts;
  // Low enough for 600 frames that both Gaussians are expected to be kept and updated.
  opts.min_gaussian_occupancy = 10.0;
  FullGmm gmm(m.gmm);
  BaseFloat obj_change = 0, count = 0;
  // Has to be taken before the update, which changes gmm in place.
  BaseFloat before = MlObjective(gmm, acc);
  MleFullGmmUpdate(opts, acc, kGmmAll, &gmm, &obj_change, &count);
  // Each frame was accumulated with weight 1 and its posteriors sum to one, so the total count is
  // the number of frames.
  ExpectClose(count, 600.0, 1e-6, 0, "count");
  EXPECT_GT(obj_change, 0.0);
  ExpectClose(MlObjective(gmm, acc) - before, obj_change, 1e-4, 1e-2,
              "objective change");
  FullGmmNormal n(gmm);
  for (int32 g = 0; g < 2; g++) {
    double occ = 0.0;
    Vector<double> mean(3);
    for (int32 t = 0; t < 600; t++) {
      occ += post(t, g);
      mean.AddVec(post(t, g), feats.Row(t));
    }
    mean.Scale(1.0 / occ);
    SpMatrix<double> covar(3);
    for (int32 t = 0; t < 600; t++) {
      Vector<double> diff(feats.Row(t));
      // The deviations are taken from the newly estimated mean, not from the mean of the starting
      // model, which is why the mean needs a pass of its own first.
      diff.AddVec(-1.0, mean);
      covar.AddVec2(post(t, g) / occ, diff);
    }
    ExpectClose(n.weights_(g), occ / 600.0, 1e-4, 1e-5, "weight");
    for (int32 d = 0; d < 3; d++)
      ExpectClose(n.means_(g, d), mean(d), 1e-4, 1e-4, "mean");
    EXPECT_TRUE(n.vars_[g].ApproxEqual(covar, 1e-3));
  }
  // The new model scores the frames better than the one they came from.
  double new_like = 0.0;
  for (int32 t = 0; t < 600; t++) new_like += gmm.LogLikelihood(feats.Row(t));
  // A step of expectation maximisation does not lower the likelihood of the frames it was
  // estimated from.
  EXPECT_GT(new_like, tot_like);
  // A Gaussian below the occupancy floor is removed.
  FullGmm pruned(m.gmm);
  // No Gaussian can reach this floor with 600 frames, yet one component remains: the update does
  // not empty the model. The two NULLs show that the objective change and count are optional.
  opts.min_gaussian_occupancy = 1e6;
  MleFullGmmUpdate(opts, acc, kGmmAll, &pruned, NULL, NULL);
  EXPECT_EQ(pruned.NumGauss(), 1);
  // Flags the statistics do not hold, or a model of another shape.
  AccumFullGmm means_only(m.gmm, kGmmMeans | kGmmWeights);
  EXPECT_THROW(MleFullGmmUpdate(opts, means_only, kGmmAll, &gmm, NULL, NULL),
               KaldiFatalError);
  // Three components against statistics for two.
  FullGmm other(3, 3);
  EXPECT_THROW(MleFullGmmUpdate(opts, acc, kGmmAll, &other, NULL, NULL),
               KaldiFatalError);
}

TEST(AccumFullGmm, WriteReadAddAndRefuse) {
  RandomModel m(3, 2);
  // Asking for variances alone also switches on means and weights, since a covariance cannot be
  // estimated without the first-order sums and the counts.
  AccumFullGmm acc(3, 2, kGmmVariances);
  EXPECT_EQ(acc.Flags(), kGmmVariances | kGmmMeans | kGmmWeights);
  Vector<BaseFloat> x(2);
  x(0) = 1.5;
  x(1) = -2.0;
  // Component 1 receives 0.5 as its count, 0.5 * 1.5 = 0.75 as its first sum and 0.5 * 1.5 * -2.0
  // = -1.5 off the diagonal. These are exact in binary, so equality is tested without a tolerance.
  acc.AccumulateForComponent(x, 1, 0.5);
  EXPECT_EQ(acc.occupancy()(0), 0.0);
  EXPECT_EQ(acc.occupancy()(1), 0.5);
  EXPECT_EQ(acc.mean_accumulator()(1, 0), 0.75);
  EXPECT_EQ(acc.covariance_accumulator()[1](1, 0), 0.5 * 1.5 * -2.0);
  for (int32 t = 0; t < 5; t++) {
    x.SetRandn();
    // The mixture weights merely serve as a handy vector of three posteriors, so that every
    // component holds something when it is written.
    acc.AccumulateFromPosteriors(x, Vector<BaseFloat>(m.gmm.weights()));
  }
  for (bool binary : {true, false}) {
    std::string bytes;
    {
      std::ostringstream os;
      acc.Write(os, binary);
      bytes = os.str();
    }
    AccumFullGmm again;
    std::istringstream is(bytes);
    // The last argument chooses between replacing (false) and adding to what is held (true).
    again.Read(is, binary, false);
    ASSERT_EQ(again.NumGauss(), 3);
    ASSERT_EQ(again.Dim(), 2);
    EXPECT_EQ(again.Flags(), acc.Flags());
    for (int32 g = 0; g < 3; g++) {
      ExpectClose(again.occupancy()(g), acc.occupancy()(g), 1e-5, 0, "occ");
      EXPECT_TRUE(again.covariance_accumulator()[g].ApproxEqual(
          acc.covariance_accumulator()[g], 1e-5));
    }
    std::istringstream is2(bytes);
    // Adds the same statistics to those just read, so every sum has to come out doubled.
    again.Read(is2, binary, true);
    ExpectClose(again.occupancy()(1), 2 * acc.occupancy()(1), 1e-5, 0, "added");
    SpMatrix<double> twice(acc.covariance_accumulator()[2]);
    twice.Scale(2.0);
    EXPECT_TRUE(again.covariance_accumulator()[2].ApproxEqual(twice, 1e-5));
    // Statistics of another shape are not added.
    AccumFullGmm wider(3, 3, kGmmAll);
    std::istringstream is3(bytes);
    EXPECT_THROW(wider.Read(is3, binary, true), KaldiFatalError);
    // Cut short anywhere: an error, never a crash.
    for (size_t cut = 0; cut + 1 < bytes.size(); cut += 7) {
      AccumFullGmm part;
      std::istringstream is4(bytes.substr(0, cut));
      EXPECT_THROW(part.Read(is4, binary, false), KaldiFatalError) << cut;
    }
  }
  AccumFullGmm copy(acc);
  copy.Scale(2.0, acc.Flags());
  EXPECT_EQ(copy.occupancy()(1), 2 * acc.occupancy()(1));
  copy.SetZero(acc.Flags());
  EXPECT_EQ(copy.occupancy().Sum(), 0.0);
  // Scaling a kind of statistic the accumulator does not hold is refused instead of being ignored.
  EXPECT_THROW(AccumFullGmm(3, 2, kGmmWeights).Scale(1.0, kGmmMeans),
               KaldiFatalError);
  // Components run from 0 to 2, so 3 is out of range; the calls after it give a posterior vector,
  // a resize and a model whose component counts do not match.
  EXPECT_THROW(acc.AccumulateForComponent(x, 3, 1.0), KaldiFatalError);
  EXPECT_THROW(acc.AccumulateFromPosteriors(x, Vector<BaseFloat>(2)),
               KaldiFatalError);
  EXPECT_THROW(acc.ResizeVarAccumulator(5, 2), KaldiFatalError);
  EXPECT_THROW(acc.AccumulateFromFull(FullGmm(2, 2), x, 1.0), KaldiFatalError);
}

TEST(FullGmm, BadFilesAreRefused) {
  RandomModel m(2, 3);
  for (bool binary : {true, false}) {
    std::string bytes = WriteToString(m.gmm, binary);
    // Starts at 2 so that the binary header stays whole and the failure comes from the model's own
    // contents.
    for (size_t cut = 2; cut + 1 < bytes.size(); cut += 5) {
      // Begins as a copy of the written model, so that comparing it with bytes afterwards shows
      // whether the failed read touched it.
      FullGmm part(m.gmm);
      EXPECT_THROW(ReadFromString(bytes.substr(0, cut), &part), KaldiFatalError)
          << cut;
      // A failed read leaves the model as it was.
      EXPECT_EQ(WriteToString(part, binary), bytes);
    }
  }
  // An inverse covariance of another dimension than the means.
  std::string text = WriteToString(m.gmm, false);
  size_t pos = text.find("<INV_COVARS>");
  ASSERT_NE(pos, std::string::npos);
  // Supplies the right number of matrices, one per component, but of dimension 2 where the means
  // have 3, so the dimension is the only thing wrong.
  std::string bad = text.substr(0, pos) +
                    "<INV_COVARS> [\n1\n0 1 ]\n[\n1\n0 1 ]\n</FullGMM>\n";
  FullGmm gmm;
  EXPECT_THROW(ReadFromString(bad, &gmm), KaldiFatalError);
  std::string token = text;
  // The 9 is the length of the opening token; the closing one has a slash and is not matched by
  // the search.
  token.replace(token.find("<FullGMM>"), 9, "<DiagGMM>");
  // Caught by hand instead of with EXPECT_THROW because the message has to name both the expected
  // and the found token.
  try {
    ReadFromString(token, &gmm);
    ADD_FAILURE() << "read a diagonal token";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(
        std::string(e.KaldiMessage()).find("Expected <FullGMM>, got <DiagGMM>"),
        std::string::npos)
        << e.KaldiMessage();
  }
  // A covariance that is not positive definite.
  FullGmm neg(1, 2);
  std::vector<SpMatrix<float> > inv(1, SpMatrix<float>(2));
  // One negative and one positive diagonal entry make the matrix indefinite. The setters accept
  // it, and the refusal comes when the constants need its determinant.
  inv[0](0, 0) = -1.0;
  inv[0](1, 1) = 1.0;
  neg.SetInvCovarsAndMeansInvCovars(inv, Matrix<float>(1, 2));
  Vector<float> w(1);
  w(0) = 1.0;
  neg.SetWeights(w);
  EXPECT_THROW(neg.ComputeGconsts(), KaldiFatalError);
}

// A two-pdf diagonal model, its ML statistics from random frames and
// discriminative statistics from others.
struct DiscSetup {
  // The model both sets of statistics are taken with, followed by the ML, numerator and
  // denominator statistics. All are initialised from the model, so their shapes agree.
  AmDiagGmm am;
  AccumAmDiagGmm ml, num, den;

  DiscSetup() {
    DiagGmm proto(2, 3);
    Matrix<BaseFloat> means(2, 3), inv_vars(2, 3);
    means.SetRandn();
    inv_vars.Set(0.8);
    // One entry differs from the rest, so that a mix-up of Gaussians or dimensions does not go
    // unnoticed.
    inv_vars(1, 2) = 1.5;
    proto.SetInvVarsAndMeans(inv_vars, means);
    Vector<BaseFloat> w(2);
    w.Set(0.5);
    proto.SetWeights(w);
    proto.ComputeGconsts();
    // Both pdfs start as copies of the same mixture; only their statistics differ.
    am.Init(proto, 2);
    ml.Init(am, kGmmAll);
    num.Init(am, kGmmAll);
    den.Init(am, kGmmAll);
    Vector<BaseFloat> x(3);
    for (int32 t = 0; t < 400; t++) {
      x.SetRandn();
      // Frames alternate between the pdfs, giving each 200.
      int32 pdf = t % 2;
      ml.AccumulateForGmm(am, x, pdf, 1.0);
      // x is changed in place, so the order matters: the ML statistics see x, the numerator 1.1x
      // and the denominator 1.1x + 0.3. With weight 0.8 a pdf has a denominator count of 160
      // against 200, which leaves the difference of its counts positive.
      x.Scale(1.1);
      num.AccumulateForGmm(am, x, pdf, 1.0);
      x.Add(0.3);
      den.AccumulateForGmm(am, x, pdf, 0.8);
    }
  }
};

// The discriminative auxiliary function of one Gaussian dimension.
double DiscAux(const AccumDiagGmm &num, const AccumDiagGmm &den, int32 g,
               int32 d, double mean, double var) {
  // Works from the numerator minus the denominator sums. The bracket below is the sum of squared
  // distances from mean, expanded into second-order sum, first-order sum and count. The term in 2
  // pi is left out because it depends on neither mean nor variance.
  double n = num.occupancy()(g) - den.occupancy()(g),
         x = num.mean_accumulator()(g, d) - den.mean_accumulator()(g, d),
         x2 = num.variance_accumulator()(g, d) -
              den.variance_accumulator()(g, d);
  return -0.5 * (x2 - 2 * mean * x + n * mean * mean) / var -
         0.5 * n * std::log(var);
}

// The derivative is that of the discriminative objective through the
// rescaling update, by finite differences of the ML statistics.
TEST(GetStatsDerivative, IsTheDerivativeThroughTheRescalingUpdate) {
  DiscSetup s;
  AccumAmDiagGmm deriv;
  GetStatsDerivative(s.am, s.num, s.den, s.ml, 0.001, 1.0, &deriv);
  ASSERT_EQ(deriv.NumAccs(), 2);
  // The derivative is given for the first- and second-order sums only; the counts get zero.
  EXPECT_EQ(deriv.GetAcc(0).occupancy().Sum(), 0.0);
  // The step is added to sums over many frames, not to averages, so it is small beside them.
  const double eps = 0.05;
  for (int32 pdf = 0; pdf < 2; pdf++) {
    for (int32 g = 0; g < 2; g++) {
      for (int32 d = 0; d < 3; d++) {
        // 0 moves the first-order sum, 1 the second-order sum, one Gaussian and dimension at a
        // time.
        for (int32 which = 0; which < 2; which++) {
          double total_diff = 0.0;
          for (double sign : {1.0, -1.0}) {
            // A fresh copy of the ML statistics for each direction, so that no earlier shift
            // remains in it.
            AccumAmDiagGmm moved;
            moved.Init(s.am, kGmmAll);
            moved.Add(1.0, s.ml);
            Vector<double> dx(3), dx2(3);
            (which == 0 ? dx : dx2)(d) = sign * eps;
            // The count passed is 0.0, so only the chosen sum moves.
            moved.GetAcc(pdf).AddStatsForComponent(g, 0.0, dx, dx2);
            // The update changes the model in place, so each evaluation has to start again from
            // the original.
            AmDiagGmm model;
            model.CopyFromAmDiagGmm(s.am);
            DoRescalingUpdate(s.ml, moved, 0.001, 1.0, &model);
            DiagGmmNormal n(model.GetPdf(pdf));
            total_diff += sign * DiscAux(s.num.GetAcc(pdf), s.den.GetAcc(pdf),
                                         g, d, n.means_(g, d), n.vars_(g, d));
          }
          // total_diff holds the value at +eps minus the value at -eps; dividing by the whole
          // distance gives the central difference, in which the second-order error cancels.
          double numeric = total_diff / (2 * eps);
          const AccumDiagGmm &a = deriv.GetAcc(pdf);
          double analytic = which == 0 ? a.mean_accumulator()(g, d)
                                       : a.variance_accumulator()(g, d);
          ExpectClose(analytic, numeric, 1e-2, 1e-3,
                      "derivative " + std::to_string(which));
        }
      }
    }
  }
  // The output may not be the numerator statistics that are also being read.
  EXPECT_THROW(GetStatsDerivative(s.am, s.num, s.den, s.ml, 0.001, 1.0, &s.num),
               KaldiFatalError);
  // Never initialised, so it holds statistics for no pdfs, against two in the model.
  AccumAmDiagGmm short_accs;
  EXPECT_THROW(
      GetStatsDerivative(s.am, short_accs, s.den, s.ml, 0.001, 1.0, &deriv),
      KaldiFatalError);
}

// A model equal to the ML estimate of the old statistics becomes the ML
// estimate of the new ones.
TEST(DoRescalingUpdate, MovesTheMlEstimateToTheNewStatistics) {
  DiscSetup s;
  MleDiagGmmOptions opts;
  opts.min_gaussian_occupancy = 1.0;
  AmDiagGmm model;
  model.CopyFromAmDiagGmm(s.am);
  // Puts the model exactly at the estimate from the old statistics, which is the condition for the
  // rescaling to land on the new estimate. The weights are left out of both updates.
  MleAmDiagGmmUpdate(opts, s.ml, kGmmMeans | kGmmVariances, &model, NULL, NULL);
  AmDiagGmm want;
  want.CopyFromAmDiagGmm(s.am);
  MleAmDiagGmmUpdate(opts, s.num, kGmmMeans | kGmmVariances, &want, NULL, NULL);
  DoRescalingUpdate(s.ml, s.num, 1e-6, 1.0, &model);
  for (int32 pdf = 0; pdf < 2; pdf++) {
    // Here ml is the direct estimate from the new statistics, held in want, and not the ML
    // statistics in s.
    DiagGmmNormal got(model.GetPdf(pdf)), ml(want.GetPdf(pdf));
    ExpectMatClose(got.means_, ml.means_, 1e-5, 1e-5, "means");
    ExpectMatClose(got.vars_, ml.vars_, 1e-4, 1e-6, "variances");
  }
  // Statistics for one pdf cannot be paired with old statistics for two.
  AccumAmDiagGmm one;
  AmDiagGmm single;
  single.Init(s.am.GetPdf(0), 1);
  one.Init(single, kGmmAll);
  EXPECT_THROW(DoRescalingUpdate(s.ml, one, 1e-6, 1.0, &model),
               KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
