/*
 * Estimates affine feature transforms from statistics gathered per base class of a regression
 * tree, then applies, stores and reloads them. Frames enter through the two accumulate methods,
 * which check their input, look up the base class of a Gaussian in the tree and add to that
 * class's statistics object. Update turns these into a fresh set of transforms, pooling classes
 * through the tree's GatherStats or treating them singly. The transform class caches
 * log-determinants under a validity flag: setting a matrix clears the flag, and ComputeLogDets
 * must run before GetLogDets will answer again.
 */
#include "transform/regtree-fmllr-diag-gmm.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transform/fmllr-diag-gmm.h"

namespace kaldi {

// Unit matrices have log-determinant 0 and Resize fills logdet_ with zeros, so the cache is
// current at once without ComputeLogDets. The base-class map is not touched here; a caller sets it
// with set_bclass2xforms. The arguments are unsigned, so a negative count wraps to a huge value
// and is caught by the upper limit.
void RegtreeFmllrDiagGmm::Init(size_t num_xforms, size_t dim) {
  if (num_xforms == 0) {
    xform_matrices_.clear();
    logdet_.Resize(0);
    valid_logdet_ = false;
    dim_ = 0;
    num_xforms_ = 0;
    return;
  }
  KALDI_ASSERT(dim != 0);
  if (num_xforms > 1000000 || dim > 100000)
    KALDI_ERR << "RegtreeFmllrDiagGmm::Init: " << num_xforms
              << " transforms of dimension " << dim << " is too large";
  dim_ = dim;
  num_xforms_ = num_xforms;
  xform_matrices_.resize(num_xforms);
  for (auto &m : xform_matrices_) {
    m.Resize(dim, dim + 1);
    m.SetUnit();
  }
  logdet_.Resize(num_xforms);
  valid_logdet_ = true;
}

void RegtreeFmllrDiagGmm::SetUnit() {
  KALDI_ASSERT(num_xforms_ > 0 && dim_ > 0);
  for (auto &m : xform_matrices_) m.SetUnit();
  // The square part of a unit transform has determinant 1 and log 1 = 0, so the cache can be
  // filled without computing anything.
  logdet_.SetZero();
  valid_logdet_ = true;
}

// Accepts -1 up to num_xforms - 1 and raises an error otherwise; with num_xforms = 0, -1 is the
// one value that passes. The bound is an argument rather than the member because Read checks a map
// it has not yet taken over.
void RegtreeFmllrDiagGmm::CheckMap(const std::vector<int32> &map,
                                   int32 num_xforms, const char *what) const {
  for (size_t i = 0; i < map.size(); i++)
    if (map[i] < -1 || map[i] >= num_xforms)
      KALDI_ERR << "RegtreeFmllrDiagGmm::" << what << ": for baseclass " << i
                << ", transform index " << map[i] << " exceeds total "
                << "transforms " << num_xforms;
}

void RegtreeFmllrDiagGmm::Validate() {
  // Negative sizes are what the default constructor leaves until Init or Read has run.
  if (dim_ < 0 || num_xforms_ < 0) {
    KALDI_ERR << "Do not call Validate() with an uninitialized object (dim = "
              << dim_ << ", # transforms = " << num_xforms_;
  } else if (dim_ * num_xforms_ == 0) {
    if (num_xforms_ != 0 || dim_ != 0 || !xform_matrices_.empty() ||
        logdet_.Dim() != 0)
      KALDI_ERR << "Number of transforms = " << xform_matrices_.size()
                << ", number of log-determinant terms = " << logdet_.Dim()
                << ". Expected number = 0";
    // A map may exist without transforms, but then its entries have to be -1.
    CheckMap(bclass2xforms_, 0, "Validate");
    return;
  }
  if (xform_matrices_.size() != static_cast<size_t>(num_xforms_) ||
      logdet_.Dim() != num_xforms_)
    KALDI_ERR << "Number of transforms = " << xform_matrices_.size()
              << ", number of log-determinant terms = " << logdet_.Dim()
              << ". `Expected number = " << num_xforms_;
  for (int32 i = 0; i < num_xforms_; i++)
    if (xform_matrices_[i].NumRows() != dim_ ||
        xform_matrices_[i].NumCols() != dim_ + 1)
      KALDI_ERR << "For transform " << i << ": inconsistent size: rows = "
                << xform_matrices_[i].NumRows()
                << ", cols = " << xform_matrices_[i].NumCols()
                << ", dim = " << dim_;
  CheckMap(bclass2xforms_, num_xforms_, "Validate");
  // An empty map is no error: with one transform the choice is plain, but with several nothing
  // says which class uses which.
  if (bclass2xforms_.empty() && num_xforms_ > 1)
    KALDI_WARN << "Multiple FMLLR transforms found without baseclass info.";
}

// Takes the left dim_ x dim_ part of a transform; the last column is the offset, which shifts
// features without scaling them. For dimension 1 and the matrix [2 3] the result is log 2.
void RegtreeFmllrDiagGmm::ComputeLogDets() {
  if (num_xforms_ < 0)
    KALDI_ERR << "RegtreeFmllrDiagGmm::ComputeLogDets: no transforms";
  logdet_.Resize(num_xforms_);
  for (int32 r = 0; r < num_xforms_; r++) {
    logdet_(r) =
        SubMatrix<BaseFloat>(xform_matrices_[r], 0, dim_, 0, dim_).LogDet();
    if (KALDI_ISNAN(logdet_(r)))
      KALDI_ERR << "RegtreeFmllrDiagGmm::ComputeLogDets: transform " << r
                << " has an undefined log-determinant";
  }
  valid_logdet_ = true;
}

// Appends a 1 to the feature so that one matrix product gives both the linear part and the offset:
// with the row [2 3] and x = 4, 2 * 4 + 3 * 1 = 11. The outputs are indexed by transform, not by
// base class, so a caller first maps its class with Base2RegClass and takes the plain feature on
// -1.
void RegtreeFmllrDiagGmm::TransformFeature(
    const VectorBase<BaseFloat> &in,
    std::vector<Vector<BaseFloat> > *out) const {
  KALDI_ASSERT(out != NULL);
  if (xform_matrices_.empty()) {
    KALDI_WARN << "Asked to apply empty feature transform. Copying instead.";
    // One vector comes back even though there are no transforms, so out->size() cannot be taken
    // for their number.
    out->resize(1);
    (*out)[0] = in;
    return;
  }
  if (in.Dim() != dim_)
    KALDI_ERR << "RegtreeFmllrDiagGmm::TransformFeature: feature of "
              << "dimension " << in.Dim() << " for transforms of dimension "
              << dim_;
  Vector<BaseFloat> extended(dim_ + 1);
  extended.Range(0, dim_).CopyFromVec(in);
  extended(dim_) = 1.0;
  out->resize(num_xforms_);
  for (int32 i = 0; i < num_xforms_; i++) {
    (*out)[i].Resize(dim_);
    (*out)[i].AddMatVec(1.0, xform_matrices_[i], kNoTrans, extended, 0.0);
  }
}

void RegtreeFmllrDiagGmm::GetXformMatrix(int32 xform_index,
                                         Matrix<BaseFloat> *out) const {
  if (xform_index >= num_xforms_ || xform_index < 0)
    KALDI_ERR << "Index (" << xform_index << ") out of range [0, "
              << num_xforms_ << "]";
  out->Resize(dim_, dim_ + 1);
  out->CopyFromMat(xform_matrices_[xform_index], kNoTrans);
}

// Refuses to hand out values that SetParameters has made stale. The output is not resized and must
// already have one element per transform.
void RegtreeFmllrDiagGmm::GetLogDets(VectorBase<BaseFloat> *out) const {
  if (!valid_logdet_ || out->Dim() != logdet_.Dim())
    KALDI_ERR << "RegtreeFmllrDiagGmm::GetLogDets: "
              << (valid_logdet_ ? "" : "log-determinants not current; ")
              << "output of dimension " << out->Dim() << ", " << logdet_.Dim()
              << " log-determinants";
  out->CopyFromVec(logdet_);
}

// The result may be -1, so test its sign before passing it to Xform or LogDet, which assert on a
// negative index.
int32 RegtreeFmllrDiagGmm::Base2RegClass(int32 bclass) const {
  if (bclass < 0 || bclass >= NumBaseClasses())
    KALDI_ERR << "RegtreeFmllrDiagGmm::Base2RegClass: base class " << bclass
              << " out of range [0, " << NumBaseClasses() << ")";
  return bclass2xforms_[bclass];
}

// Marks the whole cache stale instead of recomputing one entry, so that a loop over the
// transforms, as in Update, pays for a single ComputeLogDets at its end. The test for num_xforms_
// < 0 has to come first: cast to size_t, -1 would become a huge bound that lets an index through.
void RegtreeFmllrDiagGmm::SetParameters(const MatrixBase<BaseFloat> &mat,
                                        size_t regclass) {
  if (num_xforms_ < 0 || regclass >= static_cast<size_t>(num_xforms_))
    KALDI_ERR << "RegtreeFmllrDiagGmm::SetParameters: transform " << regclass
              << " out of range [0, " << num_xforms_ << ")";
  if (mat.NumRows() != dim_ || mat.NumCols() != dim_ + 1)
    KALDI_ERR << "RegtreeFmllrDiagGmm::SetParameters: matrix of "
              << mat.NumRows() << " x " << mat.NumCols() << ", expected "
              << dim_ << " x " << (dim_ + 1);
  xform_matrices_[regclass].CopyFromMat(mat, kNoTrans);
  valid_logdet_ = false;
}

// The reference points into this object, so do not keep it across Init, Read or an assignment.
const Matrix<BaseFloat> &RegtreeFmllrDiagGmm::Xform(int32 i) const {
  KALDI_ASSERT(i >= 0 && i < num_xforms_);
  return xform_matrices_[i];
}

// Does not look at valid_logdet_: after SetParameters it returns the earlier value until
// ComputeLogDets has run.
BaseFloat RegtreeFmllrDiagGmm::LogDet(int32 i) const {
  KALDI_ASSERT(i >= 0 && i < logdet_.Dim());
  return logdet_(i);
}

// The log-determinants are not written; Read derives them again from the matrices.
void RegtreeFmllrDiagGmm::Write(std::ostream &out, bool binary) const {
  WriteToken(out, binary, "<FMLLRXFORM>");
  WriteRegtreeXforms(out, binary, num_xforms_, dim_, xform_matrices_,
                     bclass2xforms_);
  WriteToken(out, binary, "</FMLLRXFORM>");
}

void RegtreeFmllrDiagGmm::Read(std::istream &in, bool binary) {
  // A local object takes what is read and is assigned to *this after the closing token, the map
  // and the log-determinants have passed; that is how a failed read leaves the current transforms
  // alone.
  RegtreeFmllrDiagGmm read;
  ExpectToken(in, binary, "<FMLLRXFORM>");
  ReadRegtreeXforms(in, binary, "RegtreeFmllrDiagGmm::Read", &read.num_xforms_,
                    &read.dim_, &read.xform_matrices_, &read.bclass2xforms_);
  ExpectToken(in, binary, "</FMLLRXFORM>");
  CheckMap(read.bclass2xforms_, read.num_xforms_, "Read");
  read.ComputeLogDets();
  *this = read;
}

// --- Accumulators ------------------------------------------------------------

void RegtreeFmllrDiagGmmAccs::SetStats(
    std::vector<std::shared_ptr<AffineXformStats> > stats) {
  // The two vectors must stay parallel: stats_ shares ownership of the objects, stats_ptrs_ holds
  // the same addresses as plain pointers for GatherStats. After the swap the previous objects sit
  // in the parameter and are released on return unless someone else shares them.
  stats_.swap(stats);
  stats_ptrs_.clear();
  for (auto &p : stats_) stats_ptrs_.push_back(p.get());
}

void RegtreeFmllrDiagGmmAccs::Init(size_t num_bclass, size_t dim) {
  if (num_bclass == 0) {
    SetStats({});
    num_baseclasses_ = 0;
    dim_ = 0;
    return;
  }
  KALDI_ASSERT(dim != 0);
  if (num_bclass > 100000 || dim > 10000)
    KALDI_ERR << "RegtreeFmllrDiagGmmAccs::Init: " << num_bclass
              << " base classes of dimension " << dim << " is too large";
  std::vector<std::shared_ptr<AffineXformStats> > stats(num_bclass);
  for (auto &p : stats) {
    p = std::make_shared<AffineXformStats>();
    p->Init(dim, dim);
  }
  SetStats(std::move(stats));
  num_baseclasses_ = num_bclass;
  dim_ = dim;
}

// Clears the objects in place, so holders of shared_stats see zeros too, whereas Init puts new
// objects in their place.
void RegtreeFmllrDiagGmmAccs::SetZero() {
  for (auto &p : stats_) p->SetZero();
}

// FitsModel compares the tree with the model, not with these statistics, so the class found is
// checked here before it indexes stats_.
int32 RegtreeFmllrDiagGmmAccs::Bclass(const RegressionTree &regtree, size_t pdf,
                                      size_t gauss) const {
  int32 b = regtree.Gauss2BaseclassId(pdf, gauss);
  if (b < 0 || b >= num_baseclasses_)
    KALDI_ERR << "Base class " << b << " of the tree is not among the "
              << num_baseclasses_ << " of the statistics";
  return b;
}

// Runs before anything is added. A dim_ of -1 (no Init yet) and of 0 (Init without classes) are
// both refused. The tree must fit the model because Bclass looks Gaussians up in it by the model's
// own indices.
void RegtreeFmllrDiagGmmAccs::CheckAccumulate(const RegressionTree &regtree,
                                              const AmDiagGmm &am,
                                              const VectorBase<BaseFloat> &data,
                                              size_t pdf_index,
                                              const char *what) const {
  if (dim_ <= 0)
    KALDI_ERR << "RegtreeFmllrDiagGmmAccs::" << what
              << ": accumulator not initialised";
  if (am.Dim() != dim_ || data.Dim() != dim_)
    KALDI_ERR << "RegtreeFmllrDiagGmmAccs::" << what << ": model of dimension "
              << am.Dim() << " and data of dimension " << data.Dim()
              << " for statistics of dimension " << dim_;
  if (pdf_index >= static_cast<size_t>(am.NumPdfs()))
    KALDI_ERR << "RegtreeFmllrDiagGmmAccs::" << what << ": pdf " << pdf_index
              << " out of range [0, " << am.NumPdfs() << ")";
  if (!regtree.FitsModel(am))
    KALDI_ERR << "RegtreeFmllrDiagGmmAccs::" << what << ": the regression "
              << "tree was not built for this model";
}

// A Gaussian with weighted posterior p adds p to beta_, p (invvar .* mean) [x; 1]^T to K_ and p
// invvar_d [x; 1][x; 1]^T to G_[d] of its base class. The last outer product is the same for the
// whole frame, so the loop over Gaussians just sums its scale per class and dimension, and G_ is
// updated afterwards. The returned log-likelihood is not multiplied by weight.
BaseFloat RegtreeFmllrDiagGmmAccs::AccumulateForGmm(
    const RegressionTree &regtree, const AmDiagGmm &am,
    const VectorBase<BaseFloat> &data, size_t pdf_index, BaseFloat weight) {
  CheckAccumulate(regtree, am, data, pdf_index, "AccumulateForGmm");
  const DiagGmm &pdf = am.GetPdf(pdf_index);
  int32 num_comp = pdf.NumGauss();
  Vector<BaseFloat> posterior(num_comp);
  BaseFloat loglike = pdf.ComponentPosteriors(data, &posterior);
  // From here the posteriors sum to weight instead of 1, so the counts follow the weight of the
  // frame.
  posterior.Scale(weight);
  Vector<double> extended(dim_ + 1);
  extended.Range(0, dim_).CopyFromVec(data);
  extended(dim_) = 1.0;
  SpMatrix<double> scatter(dim_ + 1);
  scatter.AddVec2(1.0, extended);
  Vector<double> inv_var_mean(dim_);
  // The scale of the frame's scatter in each G of each base class.
  Matrix<double> g_scale(num_baseclasses_, dim_);
  std::vector<bool> touched(num_baseclasses_, false);
  for (int32 m = 0; m < num_comp; m++) {
    int32 b = Bclass(regtree, pdf_index, m);
    inv_var_mean.CopyRowFromMat(pdf.means_invvars(), m);
    double post = posterior(m);
    stats_[b]->beta_ += post;
    stats_[b]->K_.AddVecVec(post, inv_var_mean, extended);
    for (int32 d = 0; d < dim_; d++)
      g_scale(b, d) += posterior(m) * pdf.inv_vars()(m, d);
    touched[b] = true;
  }
  // Two Gaussians of one class with posteriors 0.25 and 0.5 and inverse variances 2 and 4 in
  // dimension d give the scale 0.25 * 2 + 0.5 * 4 = 2.5, hence one matrix addition in place of
  // two. Classes without a Gaussian of this pdf are passed over.
  for (int32 b = 0; b < num_baseclasses_; b++) {
    if (!touched[b]) continue;
    for (int32 d = 0; d < dim_; d++)
      if (g_scale(b, d) != 0.0) stats_[b]->G_[d].AddSp(g_scale(b, d), scatter);
  }
  return loglike;
}

// The weight takes the place of the posterior, so the caller decides the share of this Gaussian.
// For dimension 1, x = 3, mean 2, inverse variance 0.5 and weight 1, beta_ grows by 1, K_ by 2 *
// 0.5 * [3 1] = [3 1] and G_[0] by 0.5 * [9 3; 3 1].
void RegtreeFmllrDiagGmmAccs::AccumulateForGaussian(
    const RegressionTree &regtree, const AmDiagGmm &am,
    const VectorBase<BaseFloat> &data, size_t pdf_index, size_t gauss_index,
    BaseFloat weight) {
  CheckAccumulate(regtree, am, data, pdf_index, "AccumulateForGaussian");
  const DiagGmm &pdf = am.GetPdf(pdf_index);
  if (gauss_index >= static_cast<size_t>(pdf.NumGauss()))
    KALDI_ERR << "RegtreeFmllrDiagGmmAccs::AccumulateForGaussian: Gaussian "
              << gauss_index << " out of range [0, " << pdf.NumGauss() << ")";
  int32 b = Bclass(regtree, pdf_index, gauss_index);
  Vector<double> extended(dim_ + 1);
  extended.Range(0, dim_).CopyFromVec(data);
  extended(dim_) = 1.0;
  SpMatrix<double> scatter(dim_ + 1);
  scatter.AddVec2(1.0, extended);
  Vector<double> inv_var_mean(dim_);
  inv_var_mean.CopyRowFromMat(pdf.means_invvars(), gauss_index);
  double w = weight;
  stats_[b]->beta_ += w;
  stats_[b]->K_.AddVecVec(w, inv_var_mean, extended);
  for (int32 d = 0; d < dim_; d++)
    stats_[b]->G_[d].AddSp(w * pdf.inv_vars()(gauss_index, d), scatter);
}

// Builds the transforms in a local object and copies it to *out_fmllr last, so an error on the way
// leaves the caller's transforms as they were. An unknown update_type is an error in both modes,
// even though the tree branch does not use it.
void RegtreeFmllrDiagGmmAccs::Update(const RegressionTree &regtree,
                                     const RegtreeFmllrOptions &opts,
                                     RegtreeFmllrDiagGmm *out_fmllr,
                                     BaseFloat *auxf_impr_out,
                                     BaseFloat *tot_t_out) const {
  KALDI_ASSERT(out_fmllr != NULL);
  if (dim_ <= 0)
    KALDI_ERR << "RegtreeFmllrDiagGmmAccs::Update: accumulator not "
                 "initialised or empty";
  if (opts.update_type != "full" && opts.update_type != "diag" &&
      opts.update_type != "offset" && opts.update_type != "none")
    KALDI_ERR << "Unknown fMLLR update type " << opts.update_type
              << ", fmllr-update-type must be one of "
                 "\"full\"|\"diag\"|\"offset\"|\"none\"";
  BaseFloat tot_auxf_impr = 0.0, tot_t = 0.0;
  Matrix<BaseFloat> xform_mat(dim_, dim_ + 1);
  if (opts.use_regtree) {
    if (regtree.NumBaseclasses() != num_baseclasses_)
      KALDI_ERR << "RegtreeFmllrDiagGmmAccs::Update: tree of "
                << regtree.NumBaseclasses() << " base classes for statistics "
                << "of " << num_baseclasses_;
    std::vector<AffineXformStats *> regclass_stats;
    std::vector<int32> base2regclass;
    bool update = regtree.GatherStats(stats_ptrs_, opts.min_count,
                                      &base2regclass, &regclass_stats);
    // GatherStats hands over new objects that the caller must free. Wrapping them at once releases
    // them on return and also when an estimation step throws.
    std::vector<std::unique_ptr<AffineXformStats> > owned(
        regclass_stats.begin(), regclass_stats.end());
    RegtreeFmllrDiagGmm result;
    if (update) {
      result.Init(owned.size(), dim_);
      for (size_t r = 0; r < owned.size(); r++) {
        // The matrix is reused by the loop and is both starting point and output of the
        // estimation; without the reset a class would start from the result of the one before.
        xform_mat.SetUnit();
        tot_t += owned[r]->beta_;
        tot_auxf_impr += ComputeFmllrMatrixDiagGmmFull(
            xform_mat, *owned[r], opts.num_iters, &xform_mat);
        result.SetParameters(xform_mat, r);
      }
      KALDI_LOG << "Estimated " << owned.size() << " regression classes.";
    } else {
      // The map from GatherStats sends the base classes to 0, so transform 0 has to exist. Both
      // totals stay 0 in this case.
      result.Init(1, dim_);  // A unit transform at the root.
    }
    result.set_bclass2xforms(base2regclass);
    // SetParameters has marked the cache stale; recomputing here gives the caller an object whose
    // GetLogDets works.
    result.ComputeLogDets();
    *out_fmllr = result;
  } else {
    // Counts every base class, including those that stay below min_count and get no transform.
    for (int32 b = 0; b < num_baseclasses_; b++) tot_t += stats_[b]->beta_;
    RegtreeFmllrDiagGmm result;
    // One slot per base class makes transform index and class number coincide. Slots of classes
    // below the count stay unit and the map does not refer to them: counts of 1500, 200 and 1000
    // with min_count 1000 give the map 0, -1, 2.
    result.Init(num_baseclasses_, dim_);
    std::vector<int32> base2regclass(num_baseclasses_);
    for (int32 b = 0; b < num_baseclasses_; b++) {
      if (stats_[b]->beta_ >= opts.min_count) {
        xform_mat.SetUnit();
        if (opts.update_type == "full")
          tot_auxf_impr += ComputeFmllrMatrixDiagGmmFull(
              xform_mat, *stats_[b], opts.num_iters, &xform_mat);
        else if (opts.update_type == "diag")
          tot_auxf_impr += ComputeFmllrMatrixDiagGmmDiagonal(
              xform_mat, *stats_[b], &xform_mat);
        else if (opts.update_type == "offset")
          tot_auxf_impr += ComputeFmllrMatrixDiagGmmOffset(
              xform_mat, *stats_[b], &xform_mat);
        // With "none" no branch above applies, so the unit matrix is stored and the class maps to
        // it rather than to -1.
        result.SetParameters(xform_mat, b);
        base2regclass[b] = b;
      } else {
        KALDI_WARN << "For baseclass " << b << " count = " << stats_[b]->beta_
                   << " < " << opts.min_count << ": not updating FMLLR";
        base2regclass[b] = -1;
      }
    }
    result.set_bclass2xforms(base2regclass);
    result.ComputeLogDets();
    *out_fmllr = result;
  }
  if (auxf_impr_out) *auxf_impr_out = tot_auxf_impr;
  if (tot_t_out) *tot_t_out = tot_t;
}

void RegtreeFmllrDiagGmmAccs::Write(std::ostream &out, bool binary) const {
  WriteToken(out, binary, "<FMLLRACCS>");
  WriteBaseclassStats(out, binary, num_baseclasses_, dim_, stats_);
  WriteToken(out, binary, "</FMLLRACCS>");
}

// The closing token is checked before the held statistics are touched. With add on an object that
// has no classes yet (num_baseclasses_ is -1 or 0) there is nothing to add to, so the statistics
// read are taken over as if replacing.
void RegtreeFmllrDiagGmmAccs::Read(std::istream &in, bool binary, bool add) {
  ExpectToken(in, binary, "<FMLLRACCS>");
  int32 dim;
  std::vector<std::shared_ptr<AffineXformStats> > stats;
  ReadBaseclassStats(in, binary, "RegtreeFmllrDiagGmmAccs::Read", &dim, &stats);
  ExpectToken(in, binary, "</FMLLRACCS>");
  int32 num_bclass = stats.size();
  if (add && num_baseclasses_ > 0) {
    if (num_bclass != num_baseclasses_ || dim != dim_)
      KALDI_ERR << "RegtreeFmllrDiagGmmAccs::Read: adding statistics of "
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
