/*
 * Estimates affine transforms of Gaussian means from statistics gathered per base class of a
 * regression tree, and applies them to a model. The accumulate methods pass a Gaussian and its
 * weight to AddGaussian, which adds to the statistics of its base class. Update then solves for
 * the transforms in closed form, per regression class or per base class, and stores with them a
 * map from base class to transform, where -1 leaves the means as they are. TransformModel writes
 * new means into the model, while GetTransformedMeans computes them for one pdf and leaves the
 * model alone.
 */
#include "transform/regtree-mllr-diag-gmm.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace kaldi {

// Without transforms the map is dropped as well, since its entries would have nothing to point to.
// Otherwise the map stays as it is and the caller sets it, as Update does after Init.
void RegtreeMllrDiagGmm::Init(int32 num_xforms, int32 dim) {
  if (num_xforms < 0 || dim < 0)
    KALDI_ERR << "RegtreeMllrDiagGmm::Init: " << num_xforms
              << " transforms of dimension " << dim;
  if (num_xforms == 0) {
    xform_matrices_.clear();
    dim_ = 0;
    num_xforms_ = 0;
    bclass2xforms_.clear();
    return;
  }
  KALDI_ASSERT(dim != 0);
  if (num_xforms > 1000000 || dim > 100000)
    KALDI_ERR << "RegtreeMllrDiagGmm::Init: " << num_xforms
              << " transforms of dimension " << dim << " is too large";
  dim_ = dim;
  num_xforms_ = num_xforms;
  xform_matrices_.resize(num_xforms);
  for (auto &m : xform_matrices_) {
    m.Resize(dim, dim + 1);
    m.SetUnit();
  }
}

// A unit transform is the identity with a zero offset column, so it maps a mean to itself. The map
// is not changed, and without transforms the loop does nothing.
void RegtreeMllrDiagGmm::SetUnit() {
  for (auto &m : xform_matrices_) m.SetUnit();
}

// The argument b must already be a valid index of the map: Read loops over the map's own size, and
// the model methods call CheckUse first. -1 is a proper answer that callers have to handle, not an
// error.
int32 RegtreeMllrDiagGmm::XformOf(int32 b, const char *what) const {
  int32 x = bclass2xforms_[b];
  if (x < -1 || x >= num_xforms_)
    KALDI_ERR << "RegtreeMllrDiagGmm::" << what << ": base class " << b
              << " maps to transform " << x << " of " << num_xforms_;
  return x;
}

// Has to run before XformOf, because it ties the length of the map to the number of base classes
// in the tree. Without transforms dim_ says nothing about the model, so the dimensions are
// compared just when there is something to apply.
void RegtreeMllrDiagGmm::CheckUse(const RegressionTree &regtree,
                                  const AmDiagGmm &am, const char *what) const {
  if (static_cast<int32>(bclass2xforms_.size()) != regtree.NumBaseclasses())
    KALDI_ERR << "RegtreeMllrDiagGmm::" << what << ": " << bclass2xforms_.size()
              << " base classes mapped for a tree of "
              << regtree.NumBaseclasses();
  if (!regtree.FitsModel(am))
    KALDI_ERR << "RegtreeMllrDiagGmm::" << what << ": the regression tree was "
              << "not built for this model";
  if (num_xforms_ > 0 && am.Dim() != dim_)
    KALDI_ERR << "RegtreeMllrDiagGmm::" << what << ": model of dimension "
              << am.Dim() << " for transforms of dimension " << dim_;
}

// Replaces the mean mu of a mapped Gaussian by W [mu; 1]; weights and variances stay. With W = [2
// 3] and mu = 4 the new mean is 2 * 4 + 3 = 11. The model's current means are the input, so a
// second call would carry 11 on to 25; apply new transforms to an untransformed model.
void RegtreeMllrDiagGmm::TransformModel(const RegressionTree &regtree,
                                        AmDiagGmm *am) const {
  KALDI_ASSERT(am != NULL);
  CheckUse(regtree, *am, "TransformModel");
  // Goes through the whole map before the first mean is written, so that a bad entry cannot leave
  // the model half transformed.
  for (int32 b = 0; b < regtree.NumBaseclasses(); b++)
    XformOf(b, "TransformModel");
  Vector<BaseFloat> extended(dim_ + 1), transformed(dim_);
  for (int32 b = 0; b < regtree.NumBaseclasses(); b++) {
    int32 x = bclass2xforms_[b];
    if (x < 0) continue;  // The class keeps its means.
    for (const auto &g : regtree.GetBaseclass(b)) {
      // A view of the first dim_ elements of extended, so fetching the mean fills the input of the
      // product in place. The element after it is the 1 that picks up the offset column.
      SubVector<BaseFloat> mean(extended, 0, dim_);
      am->GetGaussianMean(g.first, g.second, &mean);
      extended(dim_) = 1.0;
      transformed.AddMatVec(1.0, xform_matrices_[x], kNoTrans, extended, 0.0);
      am->SetGaussianMean(g.first, g.second, transformed);
    }
  }
  // The constant part of a Gaussian's log-likelihood contains its mean, so the constants must be
  // recomputed before the model scores a frame. Once after the loop is enough.
  am->ComputeGconsts();
}

// Gives the means that TransformModel would set for one pdf, a row per Gaussian. The output is not
// resized and must already have the right shape.
void RegtreeMllrDiagGmm::GetTransformedMeans(const RegressionTree &regtree,
                                             const AmDiagGmm &am,
                                             int32 pdf_index,
                                             MatrixBase<BaseFloat> *out) const {
  CheckUse(regtree, am, "GetTransformedMeans");
  if (pdf_index < 0 || pdf_index >= am.NumPdfs())
    KALDI_ERR << "RegtreeMllrDiagGmm::GetTransformedMeans: pdf " << pdf_index
              << " out of range [0, " << am.NumPdfs() << ")";
  int32 num_gauss = am.GetPdf(pdf_index).NumGauss();
  if (out->NumRows() != num_gauss || out->NumCols() != am.Dim())
    KALDI_ERR << "RegtreeMllrDiagGmm::GetTransformedMeans: output of "
              << out->NumRows() << " x " << out->NumCols() << ", expected "
              << num_gauss << " x " << am.Dim();
  // Taken from the model and not from dim_, because an object without transforms can still be
  // asked for means and then copies the plain ones.
  int32 dim = am.Dim();
  Vector<BaseFloat> extended(dim + 1);
  extended(dim) = 1.0;
  for (int32 g = 0; g < num_gauss; g++) {
    int32 x =
        XformOf(regtree.Gauss2BaseclassId(pdf_index, g), "GetTransformedMeans");
    // A view of the output row, so both branches write straight into out.
    SubVector<BaseFloat> row(out->Row(g));
    if (x >= 0) {
      SubVector<BaseFloat> mean(extended, 0, dim);
      am.GetGaussianMean(pdf_index, g, &mean);
      row.AddMatVec(1.0, xform_matrices_[x], kNoTrans, extended, 0.0);
    } else {
      am.GetGaussianMean(pdf_index, g, &row);
    }
  }
}

// No cached value has to be refreshed here, unlike the log-determinants of feature transforms:
// moving the means adds no Jacobian term to the likelihood.
void RegtreeMllrDiagGmm::SetParameters(const MatrixBase<BaseFloat> &mat,
                                       int32 regclass) {
  if (regclass < 0 || regclass >= num_xforms_)
    KALDI_ERR << "RegtreeMllrDiagGmm::SetParameters: transform " << regclass
              << " out of range [0, " << num_xforms_ << ")";
  if (mat.NumRows() != dim_ || mat.NumCols() != dim_ + 1)
    KALDI_ERR << "RegtreeMllrDiagGmm::SetParameters: matrix of "
              << mat.NumRows() << " x " << mat.NumCols() << ", expected "
              << dim_ << " x " << (dim_ + 1);
  xform_matrices_[regclass].CopyFromMat(mat, kNoTrans);
}

void RegtreeMllrDiagGmm::Write(std::ostream &out, bool binary) const {
  WriteToken(out, binary, "<MLLRXFORM>");
  WriteRegtreeXforms(out, binary, num_xforms_, dim_, xform_matrices_,
                     bclass2xforms_);
  WriteToken(out, binary, "</MLLRXFORM>");
}

// Fills a local object and moves it over *this once the closing token and the map entries have
// passed, so a bad stream leaves the current transforms in place.
void RegtreeMllrDiagGmm::Read(std::istream &in, bool binary) {
  RegtreeMllrDiagGmm read;
  ExpectToken(in, binary, "<MLLRXFORM>");
  ReadRegtreeXforms(in, binary, "RegtreeMllrDiagGmm::Read", &read.num_xforms_,
                    &read.dim_, &read.xform_matrices_, &read.bclass2xforms_);
  ExpectToken(in, binary, "</MLLRXFORM>");
  for (size_t b = 0; b < read.bclass2xforms_.size(); b++)
    read.XformOf(b, "Read");
  *this = std::move(read);
}

// --- Accumulators ------------------------------------------------------------

void RegtreeMllrDiagGmmAccs::SetStats(
    std::vector<std::shared_ptr<AffineXformStats> > stats) {
  // GatherStats takes plain pointers, so stats_ptrs_ mirrors stats_ in the same order. The two
  // have to change together, which is why Init and Read both go through here.
  stats_.swap(stats);
  stats_ptrs_.clear();
  for (auto &p : stats_) stats_ptrs_.push_back(p.get());
}

void RegtreeMllrDiagGmmAccs::Init(int32 num_bclass, int32 dim) {
  if (num_bclass < 0 || dim < 0 || num_bclass > 100000 || dim > 10000)
    KALDI_ERR << "RegtreeMllrDiagGmmAccs::Init: " << num_bclass
              << " base classes of dimension " << dim;
  if (num_bclass == 0) {
    SetStats({});
    num_baseclasses_ = 0;
    dim_ = 0;
    return;
  }
  KALDI_ASSERT(dim != 0);
  // The new objects are complete before SetStats installs them; the previous ones live on for
  // whoever shares them.
  std::vector<std::shared_ptr<AffineXformStats> > stats(num_bclass);
  for (auto &p : stats) {
    p = std::make_shared<AffineXformStats>();
    p->Init(dim, dim);
  }
  SetStats(std::move(stats));
  num_baseclasses_ = num_bclass;
  dim_ = dim;
}

// Zeroes the objects in place, so the pointers in stats_ptrs_ stay valid and other holders see the
// cleared sums.
void RegtreeMllrDiagGmmAccs::SetZero() {
  for (auto &p : stats_) p->SetZero();
}

// Guards the index into stats_: a tree can fit the model and still have more base classes than
// Init was given.
int32 RegtreeMllrDiagGmmAccs::Bclass(const RegressionTree &regtree, int32 pdf,
                                     int32 gauss) const {
  int32 b = regtree.Gauss2BaseclassId(pdf, gauss);
  if (b < 0 || b >= num_baseclasses_)
    KALDI_ERR << "Base class " << b << " of the tree is not among the "
              << num_baseclasses_ << " of the statistics";
  return b;
}

// Both accumulate methods call this first, since GetPdf and the lookup in the tree rely on a pdf
// index in range and a tree of the model's shape. A dim_ of 0, left by Init without classes,
// counts as not initialised.
void RegtreeMllrDiagGmmAccs::CheckAccumulate(const RegressionTree &regtree,
                                             const AmDiagGmm &am,
                                             const VectorBase<BaseFloat> &data,
                                             int32 pdf_index,
                                             const char *what) const {
  if (dim_ <= 0)
    KALDI_ERR << "RegtreeMllrDiagGmmAccs::" << what
              << ": accumulator not initialised";
  if (am.Dim() != dim_ || data.Dim() != dim_)
    KALDI_ERR << "RegtreeMllrDiagGmmAccs::" << what << ": model of dimension "
              << am.Dim() << " and data of dimension " << data.Dim()
              << " for statistics of dimension " << dim_;
  if (pdf_index < 0 || pdf_index >= am.NumPdfs())
    KALDI_ERR << "RegtreeMllrDiagGmmAccs::" << what << ": pdf " << pdf_index
              << " out of range [0, " << am.NumPdfs() << ")";
  if (!regtree.FitsModel(am))
    KALDI_ERR << "RegtreeMllrDiagGmmAccs::" << what << ": the regression "
              << "tree was not built for this model";
}

// Splits the weight of the frame over the Gaussians of the pdf by posterior: weight 0.5 with
// posteriors 0.75 and 0.25 gives them 0.375 and 0.125. The return value is the log-likelihood
// without the weight.
BaseFloat RegtreeMllrDiagGmmAccs::AccumulateForGmm(
    const RegressionTree &regtree, const AmDiagGmm &am,
    const VectorBase<BaseFloat> &data, int32 pdf_index, BaseFloat weight) {
  CheckAccumulate(regtree, am, data, pdf_index, "AccumulateForGmm");
  const DiagGmm &pdf = am.GetPdf(pdf_index);
  int32 num_comp = pdf.NumGauss();
  Vector<BaseFloat> posterior(num_comp);
  BaseFloat loglike = pdf.ComponentPosteriors(data, &posterior);
  posterior.Scale(weight);
  for (int32 m = 0; m < num_comp; m++)
    AddGaussian(regtree, pdf, data, pdf_index, m, posterior(m));
  return loglike;
}

// Computes no posteriors; the weight given is the whole share of this one Gaussian.
void RegtreeMllrDiagGmmAccs::AccumulateForGaussian(
    const RegressionTree &regtree, const AmDiagGmm &am,
    const VectorBase<BaseFloat> &data, int32 pdf_index, int32 gauss_index,
    BaseFloat weight) {
  CheckAccumulate(regtree, am, data, pdf_index, "AccumulateForGaussian");
  const DiagGmm &pdf = am.GetPdf(pdf_index);
  if (gauss_index < 0 || gauss_index >= pdf.NumGauss())
    KALDI_ERR << "RegtreeMllrDiagGmmAccs::AccumulateForGaussian: Gaussian "
              << gauss_index << " out of range [0, " << pdf.NumGauss() << ")";
  AddGaussian(regtree, pdf, data, pdf_index, gauss_index, weight);
}

// The outer product is built from the mean, which differs between Gaussians, so it cannot be
// shared over a frame as fMLLR shares that of the data. For dimension 1, mean 2, inverse variance
// 0.5, x = 3 and weight 1, beta_ grows by 1, K_ by 0.5 * 3 * [2 1] = [3 1.5] and G_[0] by 0.5 * [4
// 2; 2 1] = [2 1; 1 0.5].
void RegtreeMllrDiagGmmAccs::AddGaussian(const RegressionTree &regtree,
                                         const DiagGmm &pdf,
                                         const VectorBase<BaseFloat> &data,
                                         int32 pdf_index, int32 gauss_index,
                                         BaseFloat weight) {
  int32 b = Bclass(regtree, pdf_index, gauss_index);
  // K += w (invvar .* x) [mu; 1]^T, G_d += w invvar_d [mu; 1][mu; 1]^T.
  Vector<double> inv_var_x(pdf.inv_vars().Row(gauss_index));
  Vector<double> data_d(data);
  inv_var_x.MulElements(data_d);
  Vector<double> extended(dim_ + 1);
  SubVector<double> mean(extended, 0, dim_);
  pdf.GetComponentMean(gauss_index, &mean);
  extended(dim_) = 1.0;
  SpMatrix<double> scatter(dim_ + 1);
  scatter.AddVec2(1.0, extended);
  double w = weight;
  stats_[b]->beta_ += w;
  stats_[b]->K_.AddVecVec(w, inv_var_x, extended);
  for (int32 d = 0; d < dim_; d++)
    stats_[b]->G_[d].AddSp(w * pdf.inv_vars()(gauss_index, d), scatter);
}

namespace {

// Row d of the transform: G_d^-1 k_d; unit when some G_d is badly
// conditioned.
void ComputeMllrMatrix(const AffineXformStats &stats, Matrix<BaseFloat> *out) {
  // The objective is quadratic in each row on its own, so the optimum is where the gradient k_d -
  // G_d w_d vanishes, and no iteration is needed. For G_d = [2 0; 0 1] and k_d = [4 3] the row is
  // [2 3].
  int32 dim = stats.G_.size();
  Matrix<double> result(dim, dim + 1);
  for (int32 d = 0; d < dim; d++) {
    // Written as a negation so that a NaN condition number fails the test too. Statistics from a
    // single Gaussian end here: their G_d is a multiple of one outer product and has no inverse.
    // It takes the means of at least dim + 1 Gaussians to make G_d invertible.
    if (!(stats.G_[d].Cond() <= 1.0e+9)) {
      KALDI_WARN << "Dim " << d << ": Badly conditioned stats. Setting MLLR "
                 << "transform to unit.";
      // One bad dimension also discards the rows already solved, so the result is either estimated
      // in full or exactly unit.
      result.SetUnit();
      break;
    }
    // Inverts a copy, because the statistics are const and Update still needs them for the
    // objective.
    SpMatrix<double> inv_g(stats.G_[d]);
    inv_g.Invert();
    result.Row(d).AddSpVec(1.0, inv_g, stats.K_.Row(d), 0.0);
  }
  out->CopyFromMat(result, kNoTrans);
}

// tr(W K^T) - 1/2 sum_d w_d G_d w_d^T.
double MllrAuxFunction(const Matrix<BaseFloat> &xform,
                       const AffineXformStats &stats) {
  // Terms that do not depend on the transform are left out, so what counts is the difference
  // between two transforms on the same statistics. With G_d = [2 0; 0 1] and k_d = [4 3], the row
  // [2 3] gives 17 - 8.5 = 8.5 and the unit row [1 0] gives 4 - 1 = 3, an improvement of 5.5.
  int32 dim = stats.G_.size();
  Matrix<double> w(xform);
  Vector<double> wg(dim + 1);
  double obj = TraceMatMat(w, stats.K_, kTrans);
  for (int32 d = 0; d < dim; d++) {
    wg.AddSpVec(1.0, stats.G_[d], w.Row(d), 0.0);
    obj -= 0.5 * VecVec(wg, w.Row(d));
  }
  return obj;
}

}  // namespace

// The transforms are built in a local object and moved to *out_mllr at the end, so an error leaves
// the caller's object unchanged. The totals are summed in double and narrowed on output; either
// output pointer may be NULL.
void RegtreeMllrDiagGmmAccs::Update(const RegressionTree &regtree,
                                    const RegtreeMllrOptions &opts,
                                    RegtreeMllrDiagGmm *out_mllr,
                                    BaseFloat *auxf_impr, BaseFloat *t) const {
  KALDI_ASSERT(out_mllr != NULL);
  if (dim_ <= 0)
    KALDI_ERR << "RegtreeMllrDiagGmmAccs::Update: accumulator not initialised "
                 "or empty";
  double tot_impr = 0.0, tot_t = 0.0;
  Matrix<BaseFloat> xform(dim_, dim_ + 1);
  RegtreeMllrDiagGmm result;
  if (opts.use_regtree) {
    if (regtree.NumBaseclasses() != num_baseclasses_)
      KALDI_ERR << "RegtreeMllrDiagGmmAccs::Update: tree of "
                << regtree.NumBaseclasses() << " base classes for statistics "
                << "of " << num_baseclasses_;
    std::vector<AffineXformStats *> regclass_stats;
    std::vector<int32> base2regclass;
    bool update = regtree.GatherStats(stats_ptrs_, opts.min_count,
                                      &base2regclass, &regclass_stats);
    // The objects from GatherStats belong to the caller; the unique pointers free them on return
    // and on an exception.
    std::vector<std::unique_ptr<AffineXformStats> > owned(
        regclass_stats.begin(), regclass_stats.end());
    if (update) {
      result.Init(owned.size(), dim_);
      for (size_t r = 0; r < owned.size(); r++) {
        // Gives old_obj its baseline, the objective with the means unchanged. ComputeMllrMatrix
        // overwrites the matrix without reading it, and when it falls back to unit the improvement
        // added is 0.
        xform.SetUnit();
        double old_obj = MllrAuxFunction(xform, *owned[r]);
        ComputeMllrMatrix(*owned[r], &xform);
        result.SetParameters(xform, r);
        tot_impr += MllrAuxFunction(xform, *owned[r]) - old_obj;
        tot_t += owned[r]->beta_;
      }
    } else {
      // GatherStats has mapped the base classes to 0, so transform 0 has to exist. Both totals
      // stay 0.
      result.Init(1, dim_);  // A unit transform at the root.
    }
    result.set_bclass2xforms(base2regclass);
  } else {
    // One slot per base class, so a class that is updated maps to its own number. The others keep
    // the initial -1 in the map, and their slots stay unit and unused.
    result.Init(num_baseclasses_, dim_);
    std::vector<int32> base2xforms(num_baseclasses_, -1);
    for (int32 b = 0; b < num_baseclasses_; b++) {
      // Added before the test, so the total covers the classes that are not updated as well.
      tot_t += stats_[b]->beta_;
      if (stats_[b]->beta_ > opts.min_count) {
        base2xforms[b] = b;
        xform.SetUnit();
        double old_obj = MllrAuxFunction(xform, *stats_[b]);
        ComputeMllrMatrix(*stats_[b], &xform);
        result.SetParameters(xform, b);
        tot_impr += MllrAuxFunction(xform, *stats_[b]) - old_obj;
      } else {
        KALDI_WARN << "For baseclass " << b << " count = " << stats_[b]->beta_
                   << " < " << opts.min_count << ": not updating MLLR";
      }
    }
    result.set_bclass2xforms(base2xforms);
  }
  *out_mllr = std::move(result);
  if (auxf_impr != NULL) *auxf_impr = tot_impr;
  if (t != NULL) *t = tot_t;
}

void RegtreeMllrDiagGmmAccs::Write(std::ostream &out, bool binary) const {
  WriteToken(out, binary, "<MLLRACCS>");
  WriteBaseclassStats(out, binary, num_baseclasses_, dim_, stats_);
  WriteToken(out, binary, "</MLLRACCS>");
}

// The block is read up to its closing token before the held statistics are touched. Adding works
// element by element, hence the same class count and dimension are required; with no classes held
// yet, add has nothing to add to and the statistics read are simply taken over.
void RegtreeMllrDiagGmmAccs::Read(std::istream &in, bool binary, bool add) {
  ExpectToken(in, binary, "<MLLRACCS>");
  int32 dim;
  std::vector<std::shared_ptr<AffineXformStats> > stats;
  ReadBaseclassStats(in, binary, "RegtreeMllrDiagGmmAccs::Read", &dim, &stats);
  ExpectToken(in, binary, "</MLLRACCS>");
  int32 num_bclass = stats.size();
  if (add && num_baseclasses_ > 0) {
    if (num_bclass != num_baseclasses_ || dim != dim_)
      KALDI_ERR << "RegtreeMllrDiagGmmAccs::Read: adding statistics of "
                << num_bclass << " base classes of dimension " << dim
                << " to statistics of " << num_baseclasses_ << " of dimension "
                << dim_;
    // Into the objects held, so that whoever holds them sees the sum.
    for (int32 b = 0; b < num_bclass; b++) stats_[b]->Add(*stats[b]);
    return;
  }
  SetStats(std::move(stats));
  num_baseclasses_ = num_bclass;
  dim_ = dim;
}

}  // namespace kaldi
