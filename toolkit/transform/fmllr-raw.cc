/*
 * Gathers statistics for an affine transform of raw features, frame by frame, and then estimates
 * that transform one row at a time. AccumulateForGmm projects the spliced frame, computes
 * posteriors on the kept dimensions and passes them to AccumulateFromPosteriors, which adds to the
 * frame in hand. CommitSingleFrameStats folds that frame into count_, Q_ and S_ when different
 * data arrives or when Update starts. Update has SimpleStats turn the per-dimension statistics
 * into one linear and one quadratic term, improves the rows in turn, and copies the result out
 * when Auxf has risen.
 */
#include "transform/fmllr-raw.h"

#include <vector>

#include "transform/fmllr-diag-gmm.h"

namespace kaldi {

// The sizes follow from the transform. With raw_dim 13, model_dim 40 and 117 rows, nine frames are
// spliced, Q_ is 41 x 118 and S_ is 41 x 7021, since 118 * 119 / 2 = 7021.
FmllrRawAccs::FmllrRawAccs(int32 raw_dim, int32 model_dim,
                           const Matrix<BaseFloat> &full_transform)
    : raw_dim_(raw_dim), model_dim_(model_dim), count_(0.0) {
  int32 full_dim = full_transform.NumRows();
  if (full_transform.NumCols() != full_dim &&
      full_transform.NumCols() != full_dim + 1) {
    KALDI_ERR << "Expecting full LDA+MLLT transform to be square or d by d+1 "
              << "(make sure you are including rejected rows).";
  }
  // Testing for a positive raw_dim first keeps the remainder from dividing by zero. An empty
  // transform passes here but fails the next check, as no positive model_dim fits into zero rows.
  if (raw_dim <= 0 || full_dim % raw_dim != 0)
    KALDI_ERR << "Raw feature dimension is invalid " << raw_dim
              << "(must be positive and divide feature dimension)";
  if (model_dim <= 0 || model_dim > full_dim)
    KALDI_ERR << "Model dimension " << model_dim << " is invalid (must be "
              << "positive and at most the feature dimension " << full_dim
              << ")";
  full_transform_ = full_transform.Range(0, full_dim, 0, full_dim);
  // Resize zeroes the vector, so a square transform simply has a zero offset and needs no special
  // case later.
  transform_offset_.Resize(full_dim);
  if (full_transform.NumCols() == full_dim + 1)
    transform_offset_.CopyColFromMat(full_transform, full_dim);
  Q_.Resize(model_dim + 1, full_dim + 1);
  S_.Resize(model_dim + 1, ((full_dim + 1) * (full_dim + 2)) / 2);
  frame_.s.Resize(full_dim + 1);
  frame_.transformed_data.Resize(full_dim);
  frame_.a.Resize(model_dim);
  frame_.b.Resize(model_dim);
}

// The test for a zero FullDim() also refuses data given to a default-constructed object, whose
// statistics have no size.
void FmllrRawAccs::CheckData(const VectorBase<BaseFloat> &data,
                             const char *what) const {
  if (data.Dim() != FullDim() || FullDim() == 0)
    KALDI_ERR << "FmllrRawAccs::" << what << ": data of dimension "
              << data.Dim() << ", expected raw, spliced data of the full "
              << "transform's dimension " << FullDim();
}

// Overwrites the frame in hand, so the caller has to commit that frame first or its statistics are
// lost.
void FmllrRawAccs::StartFrame(const VectorBase<BaseFloat> &data) {
  int32 full_dim = FullDim();
  frame_.s.Range(0, full_dim).CopyFromVec(data);
  frame_.s(full_dim) = 1.0;
  frame_.transformed_data.CopyFromVec(transform_offset_);
  // Adds to the offset copied just before, giving offset + T * data for kept and rejected
  // dimensions alike.
  frame_.transformed_data.AddMatVec(1.0, full_transform_, kNoTrans, data, 1.0);
  frame_.count = 0.0;
  frame_.a.SetZero();
  frame_.b.SetZero();
  frame_.in_hand = true;
}

void FmllrRawAccs::CommitSingleFrameStats() {
  if (!frame_.in_hand) return;
  // Clearing the flag before anything else makes a second call a no-op, so a frame cannot be
  // counted twice.
  frame_.in_hand = false;
  if (frame_.count == 0.0) return;
  int32 model_dim = ModelDim(), full_dim = FullDim();
  count_ += frame_.count;
  // a and b extended by the count, from which the rejected dimensions'
  // statistics are rebuilt at update time.
  Vector<double> a_ext(model_dim + 1), b_ext(model_dim + 1);
  a_ext.Range(0, model_dim).CopyFromVec(frame_.a);
  b_ext.Range(0, model_dim).CopyFromVec(frame_.b);
  a_ext(model_dim) = frame_.count;
  b_ext(model_dim) = frame_.count;
  Vector<double> s(frame_.s);
  // Row d of Q_ receives a(d) * s^T, and the last row receives count * s^T.
  Q_.AddVecVec(1.0, a_ext, s);
  SpMatrix<double> outer(full_dim + 1);
  outer.AddVec2(1.0, s);
  // The packed triangle of s s^T is viewed as a flat vector sharing its memory. One outer product
  // then updates all rows of S_, row d being scaled by b(d) and the last row by the count.
  SubVector<double> packed(outer.Data(), S_.NumCols());
  S_.AddVecVec(1.0, b_ext, packed);
}

BaseFloat FmllrRawAccs::AccumulateForGmm(const DiagGmm &gmm,
                                         const VectorBase<BaseFloat> &data,
                                         BaseFloat weight) {
  CheckData(data, "AccumulateForGmm");
  if (gmm.Dim() != ModelDim())
    KALDI_ERR << "FmllrRawAccs::AccumulateForGmm: GMM of dimension "
              << gmm.Dim() << ", expected the model dimension " << ModelDim();
  // A tolerance of 0.0 asks for exact equality. The frame must be started here, before its
  // projection is read below. AccumulateFromPosteriors then recognises the same data and adds to
  // this frame instead of starting another.
  if (!frame_.in_hand || !data.ApproxEqual(frame_.s.Range(0, FullDim()), 0.0)) {
    CommitSingleFrameStats();
    StartFrame(data);
  }
  int32 model_dim = ModelDim(), full_dim = FullDim();
  SubVector<BaseFloat> projected(frame_.transformed_data, 0, model_dim);
  Vector<BaseFloat> posterior(gmm.NumGauss());
  BaseFloat log_like = gmm.ComponentPosteriors(projected, &posterior);
  // The log-likelihood is already taken, so the weight affects the statistics but not the returned
  // value.
  posterior.Scale(weight);
  AccumulateFromPosteriors(gmm, data, posterior);
  // The rejected dimensions: zero-mean, unit-variance Gaussians (the full
  // transform's offset is meant to make them so).
  if (full_dim > model_dim) {
    SubVector<BaseFloat> rejected(frame_.transformed_data, model_dim,
                                  full_dim - model_dim);
    // Two rejected values of 1 and 0, for example, add -0.5 * (1 + 2 * 1.838), about -2.34.
    log_like += -0.5 * (VecVec(rejected, rejected) +
                        (full_dim - model_dim) * M_LOG_2PI);
  }
  return log_like;
}

// The posteriors are used as given, without normalising them, so they may already carry a frame
// weight.
void FmllrRawAccs::AccumulateFromPosteriors(
    const DiagGmm &gmm, const VectorBase<BaseFloat> &data,
    const VectorBase<BaseFloat> &posteriors) {
  CheckData(data, "AccumulateFromPosteriors");
  if (gmm.Dim() != ModelDim() || posteriors.Dim() != gmm.NumGauss())
    KALDI_ERR << "FmllrRawAccs::AccumulateFromPosteriors: GMM of dimension "
              << gmm.Dim() << " with " << gmm.NumGauss() << " Gaussians and "
              << posteriors.Dim() << " posteriors, expected the model "
              << "dimension " << ModelDim() << " and one posterior per "
              << "Gaussian";
  if (!frame_.in_hand || !data.ApproxEqual(frame_.s.Range(0, FullDim()), 0.0)) {
    CommitSingleFrameStats();
    StartFrame(data);
  }
  int32 model_dim = ModelDim();
  Vector<double> a(model_dim), b(model_dim);
  double count = 0.0;
  for (int32 m = 0; m < gmm.NumGauss(); m++) {
    BaseFloat post = posteriors(m);
    if (post != 0.0) {
      count += post;
      a.AddVec(post, gmm.means_invvars().Row(m));
      b.AddVec(post, gmm.inv_vars().Row(m));
    }
  }
  // The full transform's offset seen as the opposite offset of the means.
  Vector<double> offset(transform_offset_.Range(0, model_dim));
  // This needs the complete b, hence its place after the loop. For mean 3, inverse variance 2,
  // offset 1 and posterior 1, a goes from 6 to 6 - 2 * 1 = 4, which is (3 - 1) * 2.
  a.AddVecVec(-1.0, b, offset, 1.0);
  frame_.a.AddVec(1.0, a);
  frame_.b.AddVec(1.0, b);
  frame_.count += count;
}

namespace {

// W[r (m + 1) + c][r2 (m + 1) + c2] += o(r, r2) B(c, c2): W += o (x) B, for
// o of m x m and B of (m + 1) x (m + 1).
void AddKronecker(const MatrixBase<double> &o, const MatrixBase<double> &B,
                  MatrixBase<double> *W) {
  int32 m = o.NumRows(), m1 = B.NumRows();
  for (int32 r = 0; r < m; r++) {
    for (int32 r2 = 0; r2 < m; r2++) {
      double coef = o(r, r2);
      if (coef == 0.0) continue;
      for (int32 c = 0; c < m1; c++) {
        // Points at the start of block (r, r2) in row c of that block. With m1 = 14, r = 1, c = 2
        // and r2 = 3, this is row 16, columns 42 to 55.
        double *out = W->RowData(r * m1 + c) + r2 * m1;
        const double *in = B.RowData(c);
        for (int32 c2 = 0; c2 < m1; c2++) out[c2] += coef * in[c2];
      }
    }
  }
}

}  // namespace

// Each projected dimension i is x_i = sum_p T(i, p) y_p with y_p the raw
// transform's row p % m applied to spliced block p / m of [x; 1]; with
// k(b, c) the index in s of column c of block b (c = m: the appended 1),
//   v[(r, c)] = sum_i sum_b T(i, b m + r) q_i[k(b, c)]
//   M[(r, c), (r2, c2)] = sum_i sum_{b, b2} T(i, b m + r) T(i, b2 m + r2)
//                                              S_i[k(b, c), k(b2, c2)].
void FmllrRawAccs::SimpleStats(Vector<double> *linear,
                               Matrix<double> *quadratic) const {
  int32 m = RawDim(), m1 = m + 1, n = SpliceWidth(), full_dim = FullDim(),
        model_dim = ModelDim();
  // Resizing zeroes both outputs, which the loops below rely on because they add to them.
  linear->Resize(m * m1);
  quadratic->Resize(m * m1, m * m1);
  // With m = 13, n = 9 and full_dim = 117, column 4 of block 2 maps to 2 * 13 + 4 = 30. Column 13
  // maps to 117 for all blocks, because they share the single appended one.
  std::vector<int32> k(n * m1);
  for (int32 b = 0; b < n; b++)
    for (int32 c = 0; c < m1; c++)
      k[b * m1 + c] = (c == m ? full_dim : b * m + c);
  // The rejected dimensions share one S: their outer products of T's rows
  // are summed first, block pair by block pair.
  std::vector<Matrix<double> > rejected_outer(n * n);
  for (auto &o : rejected_outer) o.Resize(m, m);
  Matrix<double> o(m, m), block(m1, m1);
  SpMatrix<double> S_i(full_dim + 1);
  Matrix<double> S_full(full_dim + 1, full_dim + 1);
  for (int32 i = 0; i <= model_dim; i++) {
    // i == model_dim: the rejected dimensions together.
    bool rejected = (i == model_dim);
    if (rejected && full_dim == model_dim) break;
    // The vector aliases the storage of S_i, so copying a row of S_ into it unpacks that row as a
    // symmetric matrix. S_full then holds both triangles for plain indexing.
    SubVector<double> packed(S_i.Data(), S_.NumCols());
    packed.CopyFromVec(S_.Row(i));
    S_full.CopyFromSp(S_i);
    if (!rejected) {
      SubVector<double> q(Q_, i);
      for (int32 r = 0; r < m; r++)
        for (int32 c = 0; c < m1; c++) {
          double sum = 0.0;
          for (int32 b = 0; b < n; b++)
            sum += full_transform_(i, b * m + r) * q(k[b * m1 + c]);
          (*linear)(r * m1 + c) += sum;
        }
    } else {
      // q_i = -offset(i) Q_[model_dim]: the count row.
      SubVector<double> q(Q_, model_dim);
      // A zero-mean, unit-variance Gaussian with the offset moved onto its mean has mean
      // -offset(j), so its linear statistics are the count row times that. A square full transform
      // therefore contributes nothing here.
      for (int32 j = model_dim; j < full_dim; j++) {
        double scale = -transform_offset_(j);
        if (scale == 0.0) continue;
        for (int32 r = 0; r < m; r++)
          for (int32 c = 0; c < m1; c++) {
            double sum = 0.0;
            for (int32 b = 0; b < n; b++)
              sum += full_transform_(j, b * m + r) * q(k[b * m1 + c]);
            (*linear)(r * m1 + c) += scale * sum;
          }
      }
    }
    for (int32 b = 0; b < n; b++) {
      for (int32 b2 = 0; b2 < n; b2++) {
        if (!rejected) {
          for (int32 r = 0; r < m; r++)
            for (int32 r2 = 0; r2 < m; r2++)
              o(r, r2) = full_transform_(i, b * m + r) *
                         full_transform_(i, b2 * m + r2);
        } else {
          // Because the rejected dimensions share S, summing their products of T first needs one
          // Kronecker product per block pair rather than one per rejected dimension.
          o.SetZero();
          for (int32 j = model_dim; j < full_dim; j++)
            for (int32 r = 0; r < m; r++)
              for (int32 r2 = 0; r2 < m; r2++)
                o(r, r2) += full_transform_(j, b * m + r) *
                            full_transform_(j, b2 * m + r2);
        }
        for (int32 c = 0; c < m1; c++)
          for (int32 c2 = 0; c2 < m1; c2++)
            block(c, c2) = S_full(k[b * m1 + c], k[b2 * m1 + c2]);
        AddKronecker(o, block, quadratic);
      }
    }
  }
}

double FmllrRawAccs::Auxf(const Vector<double> &linear,
                          const Matrix<double> &quadratic,
                          const Matrix<double> &fmllr_mat) const {
  int32 m = RawDim();
  Vector<double> l(m * (m + 1));
  // Laying the rows end to end puts element (r, c) at r * (m + 1) + c, the same order SimpleStats
  // uses for both terms.
  l.CopyRowsFromMat(fmllr_mat);
  Vector<double> Ml(m * (m + 1));
  Ml.AddMatVec(1.0, quadratic, kNoTrans, l, 0.0);
  double logdet = SubMatrix<double>(fmllr_mat, 0, m, 0, m).LogDet();
  return VecVec(l, linear) - 0.5 * VecVec(l, Ml) +
         logdet * SpliceWidth() * count_;
}

void FmllrRawAccs::Update(const FmllrRawOptions &opts,
                          MatrixBase<BaseFloat> *raw_fmllr_mat,
                          BaseFloat *objf_impr, BaseFloat *count) {
  KALDI_ASSERT(raw_fmllr_mat != NULL && objf_impr != NULL && count != NULL);
  CommitSingleFrameStats();
  *objf_impr = 0.0;
  *count = count_;
  // A count equal to min_count goes on to the update. On the early return the caller still gets
  // the count and an improvement of 0.
  if (count_ < opts.min_count) {
    KALDI_WARN << "Not updating (raw) fMLLR since count " << count_
               << " is less than min count " << opts.min_count;
    return;
  }
  int32 m = RawDim(), m1 = m + 1;
  KALDI_ASSERT(raw_fmllr_mat->NumRows() == m &&
               raw_fmllr_mat->NumCols() == m1 && !raw_fmllr_mat->IsZero());
  Matrix<double> fmllr_mat(*raw_fmllr_mat);
  Vector<double> linear;
  Matrix<double> quadratic;
  SimpleStats(&linear, &quadratic);
  // The quadratic term does not change between iterations, so the diagonal block of each row is
  // inverted once and reused. Averaging with the transpose removes rounding asymmetry before the
  // symmetric inversion.
  std::vector<SpMatrix<double> > inv_diag(m);
  try {
    for (int32 r = 0; r < m; r++) {
      inv_diag[r].Resize(m1);
      inv_diag[r].CopyFromMat(quadratic.Range(r * m1, m1, r * m1, m1),
                              kTakeMean);
      inv_diag[r].Invert();
    }
  } catch (const KaldiFatalError &) {
    // The caller's matrix has not been touched yet, so a singular block leaves the transform as it
    // was, with an improvement of 0.
    KALDI_WARN << "Error inverting stats matrices for fMLLR "
               << "[min-count too small?  Bad data?], not updating.";
    return;
  }
  // The log-determinant counts once per spliced frame: 1000 frames with a splice width of 9 give
  // 9000.
  double effective_beta = count_ * SpliceWidth();
  double auxf_orig = Auxf(linear, quadratic, fmllr_mat);
  Vector<double> this_linear(m1);
  for (int32 iter = 0; iter < opts.num_iters; iter++) {
    for (int32 row = 0; row < m; row++) {
      // The linear term of the auxiliary function in this row, given the
      // other rows.
      this_linear.CopyFromVec(linear.Range(row * m1, m1));
      for (int32 row2 = 0; row2 < m; row2++) {
        if (row2 == row) continue;
        // The other rows are read from fmllr_mat as it stands, so rows updated earlier in this
        // pass already count with their new values. Updating all rows from one old copy would lose
        // the guarantee that a row step does not lower the function.
        this_linear.AddMatVec(-1.0,
                              quadratic.Range(row * m1, m1, row2 * m1, m1),
                              kNoTrans, fmllr_mat.Row(row2), 1.0);
      }
      FmllrInnerUpdate(inv_diag[row], this_linear, effective_beta, row,
                       &fmllr_mat);
    }
  }
  double auxf_final = Auxf(linear, quadratic, fmllr_mat);
  KALDI_VLOG(1) << "Updating raw fMLLR: objf improvement per frame was "
                << ((auxf_final - auxf_orig) / count_) << " over " << count_
                << " frames.";
  // A NaN result also fails this comparison, so it cannot reach the caller's matrix.
  if (auxf_final > auxf_orig) {
    *objf_impr = auxf_final - auxf_orig;
    raw_fmllr_mat->CopyFromMat(fmllr_mat);
  }
}

// Discards the frame in hand without committing it. The dimensions and the full transform stay, so
// accumulation can begin again at once; StartFrame resets the frame's own sums.
void FmllrRawAccs::SetZero() {
  count_ = 0.0;
  frame_.in_hand = false;
  frame_.count = 0.0;
  Q_.SetZero();
  S_.SetZero();
}

}  // namespace kaldi
