/*
 * Computes feature offsets by projecting Gaussian posteriors and normalised distances through a
 * trained matrix, and trains that matrix from derivatives with respect to the features.
 * ComputeFeatures goes forwards through posteriors, projection, context weighting and the factor
 * C_. AccStats takes derivatives back through the same steps and gathers their positive and
 * negative parts in FmpeStats, from which Update computes a new projT_. ComputeAmGmmFeatureDeriv
 * produces direct and indirect derivatives in the form AccStats takes. FmpeStats must be sized by
 * Init or Read before AccStats, while contexts_ and stddevs_ are derived data that Read rebuilds.
 */
#include "transform/fmpe.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/io-funcs.h"
#include "gmm/diag-gmm-normal.h"
#include "matrix/matrix-functions.h"
#include "util/text-utils.h"

namespace kaldi {

void FmpeOptions::Write(std::ostream &os, bool binary) const {
  // The context string is stored as a token, so it must be non-empty and contain no white space.
  // Read has to take the two values in this same order.
  WriteToken(os, binary, context_expansion);
  WriteBasicType(os, binary, post_scale);
}

void FmpeOptions::Read(std::istream &is, bool binary) {
  ReadToken(is, binary, &context_expansion);
  ReadBasicType(is, binary, &post_scale);
}

// --- FmpeStats --------------------------------------------------------------

void FmpeStats::Init(const Fmpe &fmpe) {
  // The positive and negative halves lie side by side. For dimension 40, two Gaussians and three
  // contexts the projection is 82 x 120, so this matrix is 82 x 240.
  deriv_.Resize(fmpe.ProjectionTNumRows(), 2 * fmpe.ProjectionTNumCols());
  checks_.Resize(8, fmpe.FeatDim());
}

void FmpeStats::Write(std::ostream &os, bool binary) const {
  deriv_.Write(os, binary);
  checks_.Write(os, binary);
}

void FmpeStats::Read(std::istream &is, bool binary, bool add) {
  // Both matrices are read into locals first, so statistics of the wrong shape are reported before
  // the members change.
  Matrix<BaseFloat> deriv;
  Matrix<double> checks;
  deriv.Read(is, binary);
  checks.Read(is, binary);
  if (deriv.NumCols() % 2 != 0 ||
      (checks.NumRows() != 0 && checks.NumRows() != 8))
    KALDI_ERR << "FmpeStats::Read: derivative statistics of " << deriv.NumRows()
              << " x " << deriv.NumCols() << " and checks of "
              << checks.NumRows() << " x " << checks.NumCols()
              << " are not fMPE statistics";
  // Adding to an object that was never sized acts as a plain load, so a summing loop can start
  // from an empty FmpeStats.
  bool empty = deriv_.NumRows() == 0 && checks_.NumRows() == 0;
  if (add && !empty) {
    if (!SameDim(deriv, deriv_) || !SameDim(checks, checks_))
      KALDI_ERR << "FmpeStats::Read: adding statistics of " << deriv.NumRows()
                << " x " << deriv.NumCols() << " (checks " << checks.NumRows()
                << " x " << checks.NumCols() << ") to statistics of "
                << deriv_.NumRows() << " x " << deriv_.NumCols() << " (checks "
                << checks_.NumRows() << " x " << checks_.NumCols() << ")";
    deriv_.AddMat(1.0, deriv);
    checks_.AddMat(1.0, checks);
  } else {
    deriv_.Swap(&deriv);
    checks_.Swap(&checks);
  }
}

SubMatrix<BaseFloat> FmpeStats::DerivPlus() const {
  if (deriv_.NumRows() == 0)
    KALDI_ERR << "FmpeStats::DerivPlus: the statistics are not sized "
              << "(Init them for an fMPE object first)";
  // This is a view into deriv_, not a copy. AccStats relies on that to write its sums through it,
  // even though the method is const.
  return SubMatrix<BaseFloat>(deriv_, 0, deriv_.NumRows(), 0,
                              deriv_.NumCols() / 2);
}

SubMatrix<BaseFloat> FmpeStats::DerivMinus() const {
  if (deriv_.NumRows() == 0)
    KALDI_ERR << "FmpeStats::DerivMinus: the statistics are not sized "
              << "(Init them for an fMPE object first)";
  // The negative half starts at the middle column and holds magnitudes, so its elements are
  // expected to be non-negative.
  return SubMatrix<BaseFloat>(deriv_, 0, deriv_.NumRows(), deriv_.NumCols() / 2,
                              deriv_.NumCols() / 2);
}

void FmpeStats::AccumulateChecks(const MatrixBase<BaseFloat> &feats,
                                 const MatrixBase<BaseFloat> &direct_deriv,
                                 const MatrixBase<BaseFloat> &indirect_deriv) {
  int32 T = feats.NumRows(), dim = feats.NumCols();
  if (!SameDim(feats, direct_deriv) || !SameDim(feats, indirect_deriv))
    KALDI_ERR << "FmpeStats::AccumulateChecks: features of " << T << " x "
              << dim << ", derivatives of " << direct_deriv.NumRows() << " x "
              << direct_deriv.NumCols() << " and " << indirect_deriv.NumRows()
              << " x " << indirect_deriv.NumCols();
  if (checks_.NumRows() != 8 || checks_.NumCols() != dim)
    KALDI_ERR << "FmpeStats::AccumulateChecks: statistics of dimension "
              << checks_.NumCols() << " for features of dimension " << dim;
  for (int32 t = 0; t < T; t++) {
    for (int32 d = 0; d < dim; d++) {
      double x = feats(t, d), direct = direct_deriv(t, d),
             indirect = indirect_deriv(t, d);
      // With x = 2 and a direct derivative of -0.5, row 1 gains 0.5 and, as x * direct is -1, row
      // 5 gains 1. Keeping the signs apart lets DoChecks compare the net sum with the total
      // magnitude.
      double values[4] = {direct, indirect, x * direct, x * indirect};
      for (int32 k = 0; k < 4; k++) {
        // Rows 2k and 2k + 1: the positive and the negative part.
        checks_(2 * k, d) += std::max(0.0, values[k]);
        checks_(2 * k + 1, d) += std::max(0.0, -values[k]);
      }
    }
  }
}

void FmpeStats::DoChecks() {
  // The rows are filled by AccumulateChecks, which AccStats calls when it is given an indirect
  // derivative; without one they stay zero and there is nothing to compare.
  if (checks_.NumRows() != 8 || checks_.IsZero()) {
    KALDI_LOG << "No checks will be done, probably indirect derivative was "
              << "not used.";
    return;
  }
  int32 dim = checks_.NumCols();
  // The direct and indirect derivatives should cancel, summed (shift) and
  // weighted by the features (scale).
  Vector<double> shift(dim), shift2(dim), scale(dim), scale2(dim);
  for (int32 d = 0; d < dim; d++) {
    for (int32 which = 0; which < 2; which++) {
      // Rows 0 to 3 hold the plain sums and rows 4 to 7 the feature-weighted ones, in the order
      // direct plus, direct minus, indirect plus, indirect minus.
      int32 r = 4 * which;
      double dp = checks_(r, d), dm = checks_(r + 1, d), ip = checks_(r + 2, d),
             im = checks_(r + 3, d);
      // For sums 6, 1, 1 and 5.9, num is 5 - 4.9 = 0.1. Dividing by den = 13.9 gives about 0.007,
      // and by den2 = 9.9 about 0.010. The second ratio is never the smaller in magnitude, since
      // den2 uses net sums and cannot exceed den.
      double num = dp - dm + ip - im, den = dp + dm + ip + im,
             den2 = std::fabs(dp - dm) + std::fabs(ip - im);
      (which == 0 ? shift : scale)(d) = num / den;
      (which == 0 ? shift2 : scale2)(d) = num / den2;
    }
  }
  KALDI_LOG << "Shift-check is as follows (should be in range +- 0.01 or "
            << "less)." << shift;
  KALDI_LOG << "Scale-check is as follows (should be in range +- 0.01 or "
            << "less)." << scale;
  KALDI_LOG << "Shift-check(2) is as follows: most elements should be in "
            << "range +-0.1: " << shift2;
  KALDI_LOG << "Scale-check(2) is as follows: most elements should be in "
            << "range +-0.1: " << scale2;
}

// --- Fmpe -------------------------------------------------------------------

Fmpe::Contexts Fmpe::ParseContexts(const std::string &str) {
  // Colons separate contexts, semicolons the pairs within one, and a comma the frame offset from
  // its weight. The string "0,1.0:-1,0.5;1,0.5" gives two contexts: the current frame alone, and
  // the average of its two neighbours.
  const char *bad =
      "Mal-formed context string: bad --context-expansion option?";
  std::vector<std::string> contexts;
  SplitStringToVector(str, ":", false, &contexts);
  Contexts out(contexts.size());
  for (size_t i = 0; i < contexts.size(); i++) {
    std::vector<std::string> pairs;
    // Empty pieces are kept when splitting, so a doubled or trailing separator ends up as an error
    // below instead of being ignored.
    SplitStringToVector(contexts[i], ";", false, &pairs);
    if (pairs.empty()) KALDI_ERR << bad << " (an empty context)";
    for (const std::string &p : pairs) {
      std::vector<std::string> fields;
      SplitStringToVector(p, ",", false, &fields);
      int32 offset = 0;
      BaseFloat weight = 0.0;
      // The size is tested first because the conversions index both fields.
      if (fields.size() != 2 || !ConvertStringToInteger(fields[0], &offset) ||
          !ConvertStringToReal(fields[1], &weight))
        KALDI_ERR << bad << " (\"" << p << "\" in \"" << str << "\")";
      out[i].push_back(std::make_pair(offset, weight));
    }
  }
  return out;
}

TpMatrix<BaseFloat> Fmpe::FeatureCovarianceCholesky(const DiagGmm &gmm) {
  if (gmm.NumGauss() == 0)
    KALDI_ERR << "Error initializing fMPE object: the GMM has no Gaussians";
  int32 dim = gmm.Dim();
  DiagGmmNormal normal(gmm);
  // The covariance of the features the GMM describes: its second moment
  // minus the square of its mean.
  SpMatrix<double> second(dim);
  Vector<double> mean(dim);
  double total = 0.0;
  for (int32 g = 0; g < normal.NumGauss(); g++) {
    double w = normal.weights_(g);
    // A Gaussian's second moment is its mean's outer product plus its diagonal variance, hence the
    // two additions to the same matrix.
    second.AddVec2(w, normal.means_.Row(g));
    second.AddDiagVec(w, normal.vars_.Row(g));
    mean.AddVec(w, normal.means_.Row(g));
    total += w;
  }
  if (total == 0.0)
    KALDI_ERR << "Error initializing fMPE object: the GMM's weights sum to 0";
  // Dividing by the total allows for weights that do not sum exactly to 1. Both moments must be
  // normalised before the mean's outer product is subtracted.
  second.Scale(1.0 / total);
  mean.Scale(1.0 / total);
  second.AddVec2(-1.0, mean);
  TpMatrix<double> chol(dim);
  try {
    // The factorisation throws when the matrix is not positive definite. It runs in double
    // precision, and the result is narrowed afterwards.
    chol.Cholesky(second);
  } catch (const KaldiFatalError &) {
    KALDI_ERR << "Error initializing fMPE object: cholesky of feature "
              << "variance failed.  Probably code error, or NaN/inf in model";
  }
  TpMatrix<BaseFloat> out(dim);
  out.CopyFromTp(chol);
  return out;
}

void Fmpe::ComputeStddevs() {
  // An inverse variance of 4 becomes a standard deviation of 0.5. This has to run again whenever
  // gmm_ is replaced, as Read does.
  stddevs_ = gmm_.inv_vars();
  stddevs_.ApplyPow(-0.5);
}

Fmpe::Fmpe(const DiagGmm &gmm, const FmpeOptions &config)
    : gmm_(gmm), config_(config) {
  // The contexts are parsed before projT_ is sized, because the projection has one block of
  // columns per context. Resize zeroes projT_, so a new object yields zero offsets until it is
  // updated or read.
  contexts_ = ParseContexts(config.context_expansion);
  C_ = FeatureCovarianceCholesky(gmm_);
  ComputeStddevs();
  projT_.Resize(ProjectionTNumRows(), ProjectionTNumCols());
}

void Fmpe::CheckInput(const MatrixBase<BaseFloat> &feat_in,
                      const std::vector<std::vector<int32> > &gselect,
                      const char *what) const {
  if (feat_in.NumRows() == 0 || feat_in.NumCols() != FeatDim())
    KALDI_ERR << "Fmpe::" << what << ": features of " << feat_in.NumRows()
              << " x " << feat_in.NumCols() << " for an fMPE object of "
              << "dimension " << FeatDim();
  if (gselect.size() != static_cast<size_t>(feat_in.NumRows()))
    KALDI_ERR << "Fmpe::" << what << ": Gaussian selection of "
              << gselect.size() << " frames for " << feat_in.NumRows()
              << " frames of features";
  // The indices later select row blocks of the projection, so one out of range would address
  // memory outside it. A frame with an empty selection is accepted.
  for (size_t t = 0; t < gselect.size(); t++)
    for (int32 g : gselect[t])
      if (g < 0 || g >= NumGauss())
        KALDI_ERR << "Fmpe::" << what << ": Gaussian index " << g
                  << " of frame " << t << " outside the GMM's " << NumGauss()
                  << " Gaussians";
}

std::vector<Fmpe::Entry> Fmpe::Posteriors(
    const MatrixBase<BaseFloat> &feat_in,
    const std::vector<std::vector<int32> > &gselect) const {
  std::vector<Entry> entries;
  Vector<BaseFloat> post;
  for (int32 t = 0; t < feat_in.NumRows(); t++) {
    // Such a frame adds nothing to the projection, though its output can still receive
    // contributions from neighbouring frames through the contexts.
    if (gselect[t].empty()) continue;
    gmm_.LogLikelihoodsPreselect(feat_in.Row(t), gselect[t], &post);
    // The softmax runs over the selected Gaussians alone, so their posteriors sum to 1 whatever
    // was left out. Two selected Gaussians with equal log-likelihoods get 0.5 each.
    post.ApplySoftMax();
    for (int32 i = 0; i < post.Dim(); i++)
      entries.push_back(Entry{gselect[t][i], t, post(i)});
  }
  // By Gaussian, so that each block of the projection is visited once.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry &a, const Entry &b) {
                     return a.gauss != b.gauss ? a.gauss < b.gauss : a.t < b.t;
                   });
  return entries;
}

void Fmpe::InputChunk(const MatrixBase<BaseFloat> &feat_in, const Entry &e,
                      VectorBase<BaseFloat> *chunk) const {
  int32 dim = FeatDim();
  SubVector<BaseFloat> offset(*chunk, 0, dim);
  // post * (x - mu) / sigma, with mu / sigma = (mu / sigma^2) sigma.
  offset.AddVecVec(-e.post, gmm_.means_invvars().Row(e.gauss),
                   stddevs_.Row(e.gauss), 0.0);
  // The previous call overwrites the chunk with the mean's part, and this one adds the frame's
  // part. For posterior 0.5, x = 3, mean 1 and deviation 2 that is -0.25 + 0.75 = 0.5. The element
  // set next depends on the posterior alone, so the projection can learn a constant shift per
  // Gaussian.
  offset.AddVecDivVec(e.post, feat_in.Row(e.t), stddevs_.Row(e.gauss), 1.0);
  (*chunk)(dim) = e.post * config_.post_scale;
}

void Fmpe::ComputeFeatures(const MatrixBase<BaseFloat> &feat_in,
                           const std::vector<std::vector<int32> > &gselect,
                           Matrix<BaseFloat> *feat_out) const {
  CheckInput(feat_in, gselect, "ComputeFeatures");
  int32 dim = FeatDim(), T = feat_in.NumRows(), width = ProjectionTNumCols();
  std::vector<Entry> entries = Posteriors(feat_in, gselect);
  // The projection, a Gaussian's frames at a time (one matrix product each).
  Matrix<BaseFloat> intermed(T, width);
  // Walks over runs of equal Gaussian index, which exist because Posteriors sorts its entries.
  // Unsorted entries would still sum correctly but break into many small products.
  for (size_t begin = 0, end; begin < entries.size(); begin = end) {
    int32 gauss = entries[begin].gauss;
    for (end = begin; end < entries.size() && entries[end].gauss == gauss;)
      end++;
    int32 n = static_cast<int32>(end - begin);
    Matrix<BaseFloat> chunks(n, dim + 1), products(n, width);
    for (int32 j = 0; j < n; j++) {
      SubVector<BaseFloat> row(chunks, j);
      InputChunk(feat_in, entries[begin + j], &row);
    }
    // Gaussian g owns dim + 1 consecutive rows of the projection. With dimension 40, Gaussian 2
    // uses rows 82 to 122.
    products.AddMatMat(1.0, chunks, kNoTrans,
                       projT_.RowRange(gauss * (dim + 1), dim + 1), kNoTrans,
                       0.0);
    // Results go back to the frames they came from; a frame with several Gaussians receives the
    // sum of their products.
    for (int32 j = 0; j < n; j++)
      intermed.Row(entries[begin + j].t).AddVec(1.0, products.Row(j));
  }
  // The contexts: out_t += weight * (context i's block of frame t + offset).
  Matrix<BaseFloat> out(T, dim);
  for (int32 i = 0; i < NumContexts(); i++) {
    SubMatrix<BaseFloat> block = intermed.ColRange(i * dim, dim);
    for (const auto &pw : contexts_[i])
      for (int32 t = 0; t < T; t++) {
        // The sum is formed in 64 bits so that a large offset from the option string cannot
        // overflow.
        int64 s = static_cast<int64>(t) + pw.first;
        // Frames beyond either end are left out, without repeating the edge frame or rescaling the
        // weights. With T = 3 and offset 1, frame 2 gets nothing from this pair.
        if (s >= 0 && s < T) out.Row(t).AddVec(pw.second, block.Row(s));
      }
  }
  // Then C: out_t = C out_t.
  Matrix<BaseFloat> C(C_);
  // The memory may stay undefined because the product below overwrites it. The result holds the
  // offsets alone; feat_in is not added to them.
  feat_out->Resize(T, dim, kUndefined);
  feat_out->AddMatMat(1.0, out, kNoTrans, C, kTrans, 0.0);
}

void Fmpe::AccStats(const MatrixBase<BaseFloat> &feat_in,
                    const std::vector<std::vector<int32> > &gselect,
                    const MatrixBase<BaseFloat> &direct_feat_deriv,
                    const MatrixBase<BaseFloat> *indirect_feat_deriv,
                    FmpeStats *stats) const {
  CheckInput(feat_in, gselect, "AccStats");
  // These views write straight into the caller's statistics, and taking them raises an error if
  // the statistics were never sized.
  SubMatrix<BaseFloat> plus(stats->DerivPlus()), minus(stats->DerivMinus());
  int32 dim = FeatDim(), T = feat_in.NumRows(), width = ProjectionTNumCols();
  if (!SameDim(plus, projT_))
    KALDI_ERR << "Fmpe::AccStats: statistics of " << plus.NumRows() << " x "
              << plus.NumCols() << " for a projection of " << projT_.NumRows()
              << " x " << projT_.NumCols();
  if (!SameDim(feat_in, direct_feat_deriv) ||
      (indirect_feat_deriv != NULL && !SameDim(feat_in, *indirect_feat_deriv)))
    KALDI_ERR << "Fmpe::AccStats: derivatives of another size than the " << T
              << " x " << dim << " features";
  // The checks need the two derivatives separately, so they are taken from the arguments rather
  // than from the sum formed below.
  if (indirect_feat_deriv != NULL)
    stats->AccumulateChecks(feat_in, direct_feat_deriv, *indirect_feat_deriv);
  Matrix<BaseFloat> feat_deriv(direct_feat_deriv);
  if (indirect_feat_deriv != NULL) feat_deriv.AddMat(1.0, *indirect_feat_deriv);
  // Back through C (d/dy of C y is C^T), the contexts and the projection.
  Matrix<BaseFloat> C(C_), through_c(T, dim);
  // Frames are rows here, so applying C^T to a derivative means multiplying its row by C
  // untransposed, the reverse of the kTrans in ComputeFeatures.
  through_c.AddMatMat(1.0, feat_deriv, kNoTrans, C, kNoTrans, 0.0);
  Matrix<BaseFloat> intermed_deriv(T, width);
  for (int32 i = 0; i < NumContexts(); i++) {
    SubMatrix<BaseFloat> block = intermed_deriv.ColRange(i * dim, dim);
    for (const auto &pw : contexts_[i])
      for (int32 t = 0; t < T; t++) {
        int64 s = static_cast<int64>(t) + pw.first;
        // ComputeFeatures adds row s of the block to output row t, so the derivative of t flows
        // back to s with the same weight. The range test must match the forward one, or the
        // gradient would not belong to the computed features.
        if (s >= 0 && s < T) block.Row(s).AddVec(pw.second, through_c.Row(t));
      }
  }
  Vector<BaseFloat> chunk(dim + 1);
  // The posteriors do not depend on the projection, so recomputing them here gives the same chunks
  // as the forward pass. The derivative of a block element (i, j) is then chunk(i) times the
  // frame's derivative j.
  for (const Entry &e : Posteriors(feat_in, gselect)) {
    InputChunk(feat_in, e, &chunk);
    SubMatrix<BaseFloat> plus_block =
                             plus.RowRange(e.gauss * (dim + 1), dim + 1),
                         minus_block =
                             minus.RowRange(e.gauss * (dim + 1), dim + 1);
    // Products are split by sign: a chunk element of 0.5 and a derivative of -2 add 1 to the minus
    // block and leave the plus block unchanged.
    AddOuterProductPlusMinus<BaseFloat>(1.0, chunk, intermed_deriv.Row(e.t),
                                        &plus_block, &minus_block);
  }
}

void Fmpe::Write(std::ostream &os, bool binary) const {
  // The deviations and parsed contexts are not written, since Read can derive them from the model
  // and the options.
  if (gmm_.NumGauss() == 0) KALDI_ERR << "Fmpe::Write, object not initialized.";
  gmm_.Write(os, binary);
  config_.Write(os, binary);
  projT_.Write(os, binary);
  C_.Write(os, binary);
}

void Fmpe::Read(std::istream &is, bool binary) {
  // Everything is read into locals and checked together before a member is replaced, so a mismatch
  // leaves the object as it was.
  DiagGmm gmm;
  gmm.Read(is, binary);
  FmpeOptions config;
  config.Read(is, binary);
  Matrix<BaseFloat> projT;
  projT.Read(is, binary);
  TpMatrix<BaseFloat> C;
  C.Read(is, binary);
  Contexts contexts = ParseContexts(config.context_expansion);
  // The expected sizes are computed in 64 bits, so large counts cannot wrap around and match by
  // accident.
  int64 dim = gmm.Dim(), rows = (dim + 1) * gmm.NumGauss(),
        cols = dim * static_cast<int64>(contexts.size());
  if (projT.NumRows() != rows || projT.NumCols() != cols || C.NumRows() != dim)
    KALDI_ERR << "Fmpe::Read: a projection of " << projT.NumRows() << " x "
              << projT.NumCols() << " and a factor C of " << C.NumRows()
              << " rows for a GMM of " << gmm.NumGauss() << " Gaussians of "
              << "dimension " << dim << " and " << contexts.size()
              << " contexts (expected " << rows << " x " << cols << " and "
              << dim << ")";
  gmm_.CopyFromDiagGmm(gmm);
  config_ = config;
  projT_.Swap(&projT);
  C_.Swap(&C);
  contexts_.swap(contexts);
  // This must follow the copy into gmm_, from which the deviations are taken.
  ComputeStddevs();
}

BaseFloat Fmpe::Update(const FmpeUpdateOptions &config,
                       const FmpeStats &stats) {
  SubMatrix<BaseFloat> plus = stats.DerivPlus(), minus = stats.DerivMinus();
  if (!SameDim(plus, projT_))
    KALDI_ERR << "Fmpe::Update: statistics of " << plus.NumRows() << " x "
              << plus.NumCols() << " for a projection of " << projT_.NumRows()
              << " x " << projT_.NumCols();
  // The sum of the two halves serves as a curvature below, so a negative element could turn the
  // maximum into a minimum.
  if (plus.Min() < 0 || minus.Min() < 0)
    KALDI_ERR << "Fmpe::Update: negative derivative statistics";
  // Written as a negated comparison so that a NaN rate is refused too.
  if (!(config.learning_rate > 0))
    KALDI_ERR << "Fmpe::Update: the learning rate must be positive, got "
              << config.learning_rate;
  BaseFloat rate = config.learning_rate, l2 = config.l2_weight;
  double gain = 0.0;
  int64 changed = 0;
  for (int32 i = 0; i < projT_.NumRows(); i++) {
    for (int32 j = 0; j < projT_.NumCols(); j++) {
      BaseFloat p = plus(i, j), n = minus(i, j), x = projT_(i, j);
      // The maximum in z of (z - x)(p - n) - (z - x)^2 (p + n) / (2 rate)
      // - l2 z^2. Without statistics and penalty the element stays.
      BaseFloat curvature = 2 * l2 + (p + n) / rate;
      // Setting the derivative in z to zero gives this quotient. For p = 3, n = 1, x = 0.5, rate
      // 0.1 and no penalty the curvature is 40 and z = (2 + 20) / 40 = 0.55. Without a penalty the
      // step is rate * (p - n) / (p + n), so its size never exceeds the rate. With l2 = 5 the
      // curvature is 50 and z shrinks to 0.44.
      BaseFloat z =
          curvature == 0 ? x : ((p - n) + x * (p + n) / rate) / curvature;
      // This is the first-order change alone, without the quadratic or penalty terms; the step
      // from 0.5 to 0.55 above counts 0.05 * 2 = 0.1.
      gain += (z - x) * (p - n);
      // A move to or from exactly zero gives a product of 0 and is not counted as a change of
      // sign.
      if (z * x < 0) changed++;
      projT_(i, j) = z;
    }
  }
  KALDI_LOG << "Objf impr (assuming linear) is " << gain;
  KALDI_LOG << ((100.0 * changed) /
                std::max<double>(1.0, static_cast<double>(projT_.NumRows()) *
                                          projT_.NumCols()))
            << "% of matrix elements changed sign.";
  return gain;
}

// --- Feature derivatives
// ------------------------------------------------------

BaseFloat ComputeAmGmmFeatureDeriv(const AmDiagGmm &am_gmm,
                                   const TransitionModel &trans_model,
                                   const Posterior &posterior,
                                   const MatrixBase<BaseFloat> &features,
                                   Matrix<BaseFloat> *direct_deriv,
                                   const AccumAmDiagGmm *model_diff,
                                   Matrix<BaseFloat> *indirect_deriv) {
  // The indirect derivative is computed from model_diff and has nowhere to go without its output,
  // so one without the other is refused.
  if ((model_diff != NULL) != (indirect_deriv != NULL))
    KALDI_ERR << "ComputeAmGmmFeatureDeriv: give both the model derivative "
              << "and the indirect derivative, or neither";
  if (posterior.size() != static_cast<size_t>(features.NumRows()))
    KALDI_ERR << "ComputeAmGmmFeatureDeriv: posteriors of " << posterior.size()
              << " frames for " << features.NumRows() << " frames of features";
  int32 dim = features.NumCols();
  // A model without pdfs skips the dimension test; a posterior entry would then fail the pdf range
  // check below.
  if (am_gmm.NumPdfs() != 0 && am_gmm.Dim() != dim)
    KALDI_ERR << "ComputeAmGmmFeatureDeriv: features of dimension " << dim
              << " for a model of dimension " << am_gmm.Dim();
  // Resizing zeroes the outputs. The loops add to them, and frames without posterior entries keep
  // zero rows.
  direct_deriv->Resize(features.NumRows(), dim);
  if (indirect_deriv != NULL) indirect_deriv->Resize(features.NumRows(), dim);
  double ans = 0.0;
  Vector<BaseFloat> post, weighted_invvar(dim);
  Vector<double> post_dbl, stats_deriv(dim);
  for (size_t t = 0; t < posterior.size(); t++) {
    // Both are views of row t, so adding to direct fills the caller's matrix.
    SubVector<BaseFloat> x(features, t), direct(*direct_deriv, t);
    for (const auto &tw : posterior[t]) {
      int32 pdf = trans_model.TransitionIdToPdf(tw.first);
      if (pdf < 0 || pdf >= am_gmm.NumPdfs())
        KALDI_ERR << "ComputeAmGmmFeatureDeriv: pdf " << pdf
                  << " (of transition-id " << tw.first << ") outside the "
                  << "model's " << am_gmm.NumPdfs() << " pdfs";
      BaseFloat weight = tw.second;
      const DiagGmm &gmm = am_gmm.GetPdf(pdf);
      // One call gives the log-likelihood for the returned weighted sum and fills post with the
      // component posteriors. The weight is applied to post afterwards and may be negative.
      ans += weight * gmm.ComponentPosteriors(x, &post);
      post.Scale(weight);
      // d/dx of sum_g post_g (x^T S_g^-1 mu_g - x^T S_g^-1 x / 2).
      direct.AddMatVec(1.0, gmm.means_invvars(), kTrans, post, 1.0);
      weighted_invvar.AddMatVec(1.0, gmm.inv_vars(), kTrans, post, 0.0);
      // With one Gaussian of mean 3 and inverse variance 2, posterior 1 and x = 2, the line above
      // the product gave 6 and this subtracts 2 * 2, leaving 2 = (3 - 2) * 2.
      direct.AddVecVec(-1.0, x, weighted_invvar, 1.0);
      if (model_diff != NULL && weight > 0.0) {
        // Through the statistics: the derivative by each Gaussian's x and
        // x^2 sums, weighted by the posteriors (numerator statistics only).
        const AccumDiagGmm &acc = model_diff->GetAcc(pdf);
        // Accumulators may have been set up without means or variances, so their sizes are checked
        // before they enter the matrix products.
        if (acc.mean_accumulator().NumRows() != gmm.NumGauss() ||
            acc.mean_accumulator().NumCols() != dim ||
            acc.variance_accumulator().NumRows() != gmm.NumGauss() ||
            acc.variance_accumulator().NumCols() != dim)
          KALDI_ERR << "ComputeAmGmmFeatureDeriv: the model derivative of "
                    << "pdf " << pdf << " lacks mean and variance statistics "
                    << "of " << gmm.NumGauss() << " x " << dim;
        SubVector<BaseFloat> indirect(*indirect_deriv, t);
        // The accumulators are in double precision, so the weighted posteriors are copied to a
        // double vector for the products.
        post_dbl.Resize(post.Dim());
        post_dbl.CopyFromVec(post);
        stats_deriv.AddMatVec(1.0, acc.mean_accumulator(), kTrans, post_dbl,
                              0.0);
        indirect.AddVec(1.0, stats_deriv);
        stats_deriv.AddMatVec(1.0, acc.variance_accumulator(), kTrans, post_dbl,
                              0.0);
        // weighted_invvar is reused as single-precision scratch space, which is possible because
        // the direct derivative has already used its earlier contents.
        weighted_invvar.CopyFromVec(stats_deriv);
        // The factor 2x is the derivative of x^2. A variance-statistics derivative of 0.3 with x =
        // 2 and posterior 1 adds 1.2.
        indirect.AddVecVec(2.0, x, weighted_invvar, 1.0);
      }
    }
  }
  return ans;
}

}  // namespace kaldi
