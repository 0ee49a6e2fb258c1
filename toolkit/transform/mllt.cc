/*
 * Gathers, for each feature dimension, a weighted scatter of the data about the Gaussian means,
 * and solves for the square transform that maximises the likelihood. Both GMM entry points turn a
 * frame into weighted posteriors and hand them to AccumulateFromPosteriors, which adds to G_ and
 * beta_ together. Update then improves the transform one row at a time from those two. Init or a
 * Read must set the dimension before data is accumulated, as data of another dimension is refused.
 */
#include "transform/mllt.h"

#include <cmath>

namespace kaldi {

void MlltAccs::Init(int32 dim, BaseFloat rand_prune) {
  if (dim <= 0)
    KALDI_ERR << "MlltAccs::Init: dimension must be positive; got " << dim;
  // Negated so that NaN, which fails all ordered comparisons, is refused too.
  if (!(rand_prune >= 0.0))
    KALDI_ERR << "MlltAccs::Init: rand_prune must be >= 0; got " << rand_prune;
  beta_ = 0;
  rand_prune_ = rand_prune;
  G_.resize(dim);
  // Resize zeroes the matrix, so calling Init again restarts the statistics even at the same
  // dimension.
  for (int32 i = 0; i < dim; i++) G_[i].Resize(dim);
}

void MlltAccs::Read(std::istream &is, bool binary, bool add) {
  ExpectToken(is, binary, "<MlltAccs>");
  double beta;
  int32 dim;
  ReadBasicType(is, binary, &beta);
  ReadBasicType(is, binary, &dim);
  if (dim < 0) KALDI_ERR << "MlltAccs::Read: bad dimension " << dim;
  if (add && !G_.empty() && dim != Dim())
    KALDI_ERR << "MlltAccs::Read, summing accs of different size.";
  ExpectToken(is, binary, "<G>");
  // Collected aside so that the count and the matrices change together, after the closing token
  // has been seen.
  std::vector<SpMatrix<double> > G;
  for (int32 i = 0; i < dim; i++) {
    SpMatrix<double> g;
    g.Read(is, binary);
    if (g.NumRows() != dim)
      KALDI_ERR << "MlltAccs::Read: matrix " << i << " has " << g.NumRows()
                << " rows for dimension " << dim;
    G.push_back(g);
  }
  ExpectToken(is, binary, "</MlltAccs>");
  if (add && !G_.empty()) {
    beta_ += beta;
    for (int32 i = 0; i < dim; i++) G_[i].AddSp(1.0, G[i]);
  } else {
    // With add this is reached when no matrices are held yet, so there is nothing to match in
    // size.
    beta_ = add ? beta_ + beta : beta;
    G_.swap(G);
  }
}

void MlltAccs::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<MlltAccs>");
  if (!binary) os << '\n';
  WriteBasicType(os, binary, beta_);
  int32 dim = Dim();
  WriteBasicType(os, binary, dim);
  WriteToken(os, binary, "<G>");
  if (!binary) os << '\n';
  for (size_t i = 0; i < G_.size(); i++) G_[i].Write(os, binary);
  WriteToken(os, binary, "</MlltAccs>");
  if (!binary) os << '\n';
}

// Coordinate ascent: each row is set to its optimum with the other rows fixed, over a fixed number
// of sweeps with no convergence test. *M_ptr is written at the end, so an error on the way leaves
// it unchanged.
void MlltAccs::Update(double beta, const std::vector<SpMatrix<double> > &G,
                      MatrixBase<BaseFloat> *M_ptr, BaseFloat *objf_impr_out,
                      BaseFloat *count_out) {
  KALDI_ASSERT(M_ptr != NULL);
  int32 dim = static_cast<int32>(G.size());
  if (dim == 0 || M_ptr->NumRows() != dim || M_ptr->NumCols() != dim)
    KALDI_ERR << "MlltAccs::Update: transform " << M_ptr->NumRows() << "x"
              << M_ptr->NumCols() << " for statistics of dimension " << dim;
  for (int32 i = 0; i < dim; i++)
    if (G[i].NumRows() != dim)
      KALDI_ERR << "MlltAccs::Update: matrix " << i << " of G has "
                << G[i].NumRows() << " rows, expected " << dim;
  // Warns but goes on. For dimension 40, a count of 300 lies between 80 and 400 and is called very
  // small; 60 is called insufficient.
  if (beta < 10 * dim) {
    if (beta > 2 * dim)
      KALDI_WARN << "Mllt:Update, very small count " << beta;
    else
      KALDI_WARN << "Mllt:Update, insufficient count " << beta;
  }
  const int32 num_iters = 200;
  Matrix<double> M(dim, dim), Minv(dim, dim);
  M.CopyFromMat(*M_ptr);
  std::vector<SpMatrix<double> > Ginv(dim);
  for (int32 i = 0; i < dim; i++) {
    Ginv[i] = G[i];
    // G stays fixed during the sweeps, so one inversion per dimension is enough. Each G[i] must be
    // invertible.
    Ginv[i].Invert();
  }
  double tot_objf_impr = 0.0;
  for (int32 p = 0; p < num_iters; p++) {
    for (int32 i = 0; i < dim; i++) {
      SubVector<double> row(M, i);
      // Row i of M^-T is the cofactor row up to a constant factor.
      Minv.CopyFromMat(M);
      // Inverted anew for each row, because the row updated just before changes the cofactors of
      // this one.
      Minv.Invert();
      Minv.Transpose();
      SubVector<double> cofactor(Minv, i);
      // The row's objective beta log|row . c| - 1/2 row G_i row^T is
      // maximised by row = G_i^-1 c sqrt(beta / (c G_i^-1 c^T)).
      double objf_before = beta * Log(std::abs(VecVec(row, cofactor))) -
                           0.5 * VecSpVec(row, G[i], row);
      // The closing 0.0 discards the old row instead of adding to it. In one dimension with G = 4,
      // beta = 100 and c = 1, the factor is sqrt(100 / 0.25) = 20 and the row 20 * 0.25 = 5, where
      // the slope 100 / 5 - 4 * 5 is zero.
      row.AddSpVec(std::sqrt(beta / VecSpVec(cofactor, Ginv[i], cofactor)),
                   Ginv[i], cofactor, 0.0);
      // The cofactors of row i do not depend on row i, so both values use the same c, and its
      // unknown constant factor cancels in their difference.
      double objf_after = beta * Log(std::abs(VecVec(row, cofactor))) -
                          0.5 * VecSpVec(row, G[i], row);
      // Leaves room for rounding: from an objective of -1000 a drop of up to 0.01 is accepted.
      if (objf_after < objf_before - std::fabs(objf_before) * 0.00001)
        KALDI_ERR << "Objective decrease in MLLT update.";
      tot_objf_impr += objf_after - objf_before;
    }
    if (p < 10 || p % 10 == 0)
      KALDI_LOG << "MLLT objective improvement per frame by " << p
                << "'th iteration is " << (tot_objf_impr / beta)
                << " per frame over " << beta << " frames.";
  }
  // The sum over all frames; dividing by the count gives the per-frame gain.
  if (objf_impr_out) *objf_impr_out = tot_objf_impr;
  if (count_out) *count_out = beta;
  M_ptr->CopyFromMat(M);
}

void MlltAccs::AccumulateFromPosteriors(
    const DiagGmm &gmm, const VectorBase<BaseFloat> &data,
    const VectorBase<BaseFloat> &posteriors) {
  if (data.Dim() != gmm.Dim() || data.Dim() != Dim())
    KALDI_ERR << "MlltAccs::AccumulateFromPosteriors: data of dimension "
              << data.Dim() << " and a GMM of dimension " << gmm.Dim()
              << " for statistics of dimension " << Dim();
  if (posteriors.Dim() != gmm.NumGauss())
    KALDI_ERR << "MlltAccs::AccumulateFromPosteriors: " << posteriors.Dim()
              << " posteriors for a GMM of " << gmm.NumGauss() << " Gaussians";
  if (!(rand_prune_ >= 0.0))
    KALDI_ERR << "MlltAccs: rand_prune must be >= 0; got " << rand_prune_;
  int32 dim = data.Dim();
  const Matrix<BaseFloat> &means_invvars = gmm.means_invvars(),
                          &inv_vars = gmm.inv_vars();
  Vector<BaseFloat> offset(dim);
  Vector<double> offset_d(dim);
  SpMatrix<double> scatter(dim);
  double this_beta = 0.0;
  for (int32 m = 0; m < posteriors.Dim(); m++) {
    // Pruning keeps the expected value: at threshold 0.25 a posterior of 0.05 becomes 0.25 with
    // probability 0.2. The zeros skip the costly matrix additions below.
    BaseFloat posterior = RandPrune(posteriors(m), rand_prune_);
    if (posterior == 0.0) continue;
    SubVector<BaseFloat> mean_invvar(means_invvars, m), inv_var(inv_vars, m);
    offset.AddVecDivVec(1.0, mean_invvar, inv_var, 0.0);  // the mean
    // Gives mean minus data; the sign disappears in the outer product.
    offset.AddVec(-1.0, data);
    offset_d.CopyFromVec(offset);
    scatter.SetZero();
    scatter.AddVec2(1.0, offset_d);
    // The outer product is the same for all dimensions and just its weight differs, so it is
    // formed once per Gaussian.
    for (int32 j = 0; j < dim; j++)
      G_[j].AddSp(inv_var(j) * posterior, scatter);
    this_beta += posterior;
  }
  // Sums the pruned posteriors, so the count agrees with the weights that went into G_.
  beta_ += this_beta;
}

BaseFloat MlltAccs::AccumulateFromGmm(const DiagGmm &gmm,
                                      const VectorBase<BaseFloat> &data,
                                      BaseFloat weight) {
  Vector<BaseFloat> posteriors(gmm.NumGauss());
  BaseFloat loglike = gmm.ComponentPosteriors(data, &posteriors);
  // Applied before pruning, so a posterior of 0.4 with weight 0.5 is compared with the threshold
  // as 0.2. The returned log-likelihood stays unweighted.
  posteriors.Scale(weight);
  AccumulateFromPosteriors(gmm, data, posteriors);
  return loglike;
}

BaseFloat MlltAccs::AccumulateFromGmmPreselect(
    const DiagGmm &gmm, const std::vector<int32> &gselect,
    const VectorBase<BaseFloat> &data, BaseFloat weight) {
  if (gselect.empty())
    KALDI_ERR << "MlltAccs::AccumulateFromGmmPreselect: empty Gaussian "
              << "selection";
  Vector<BaseFloat> loglikes;
  gmm.LogLikelihoodsPreselect(data, gselect, &loglikes);
  // Turns the log-likelihoods into posteriors in place and returns the log of their sum, which
  // covers the selected Gaussians alone.
  BaseFloat loglike = loglikes.ApplySoftMax();
  Vector<BaseFloat> posteriors(gmm.NumGauss());
  // Maps positions in gselect back to Gaussian indices; the others keep posterior zero and are
  // skipped. The indices must be distinct, since a repeated one overwrites the earlier value.
  for (size_t i = 0; i < gselect.size(); i++)
    posteriors(gselect[i]) = loglikes(i) * weight;
  AccumulateFromPosteriors(gmm, data, posteriors);
  return loglike;
}

}  // namespace kaldi
