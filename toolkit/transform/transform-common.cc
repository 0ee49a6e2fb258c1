/*
 * Keeps the sums from which affine transforms are estimated, composes and applies such transforms,
 * and moves both in and out of token-delimited Kaldi streams. Statistics are sized first by Init
 * or by a read, and only then can they be added to or copied over, because those operations
 * compare sizes and raise on a mismatch. The base-class reader and writer wrap the per-object Read
 * and Write, so the two directions must keep the same token order. Transforms have their own pair
 * of stream functions, which also carry the map from base classes to transforms.
 */
#include "transform/transform-common.h"

#include <memory>
#include <string>

namespace kaldi {

// Sizes everything from dim: with dim 2 and num_gs 2, K_ becomes 2 x 3 and G_ holds two symmetric
// 3 x 3 matrices. The extra column and row belong to the constant 1 appended to the data. Earlier
// contents are discarded, as both resizes zero the elements.
void AffineXformStats::Init(int32 dim, int32 num_gs) {
  if (dim < 0 || num_gs < 0)
    KALDI_ERR << "AffineXformStats::Init: negative dimension " << dim
              << " or number of G matrices " << num_gs;
  beta_ = 0.0;
  if (dim == 0) {
    if (num_gs != 0)
      KALDI_WARN << "Ignoring 'num_gs' (=" << num_gs << ") argument since "
                 << "dim = 0.";
    K_.Resize(0, 0);
    G_.clear();
    dim_ = 0;
    return;
  }
  K_.Resize(dim, dim + 1, kSetZero);
  G_.resize(num_gs);
  for (int32 i = 0; i < num_gs; i++) G_[i].Resize(dim + 1, kSetZero);
  dim_ = dim;
}

void AffineXformStats::SetZero() {
  beta_ = 0.0;
  K_.SetZero();
  for (size_t i = 0; i < G_.size(); i++) G_[i].SetZero();
}

void AffineXformStats::CheckSameSize(const AffineXformStats &other,
                                     const char *what) const {
  bool same = dim_ == other.dim_ && G_.size() == other.G_.size() &&
              K_.NumRows() == other.K_.NumRows() &&
              K_.NumCols() == other.K_.NumCols();
  // The counts in G_ were compared above, so other.G_[i] exists whenever this loop runs. Comparing
  // rows is enough because an SpMatrix is square.
  for (size_t i = 0; same && i < G_.size(); i++)
    same = G_[i].NumRows() == other.G_[i].NumRows();
  if (!same)
    KALDI_ERR << what << ": statistics of dimension " << other.dim_ << " with "
              << other.G_.size() << " G matrices (K " << other.K_.NumRows()
              << "x" << other.K_.NumCols() << ") do not match dimension "
              << dim_ << " with " << G_.size() << " (K " << K_.NumRows() << "x"
              << K_.NumCols() << ")";
}

// Needs a destination that already has the sizes of other; unlike operator=, it never resizes.
void AffineXformStats::CopyStats(const AffineXformStats &other) {
  CheckSameSize(other, "AffineXformStats::CopyStats");
  beta_ = other.beta_;
  K_.CopyFromMat(other.K_);
  for (size_t i = 0; i < G_.size(); i++) G_[i].CopyFromSp(other.G_[i]);
}

void AffineXformStats::Add(const AffineXformStats &other) {
  CheckSameSize(other, "AffineXformStats::Add");
  beta_ += other.beta_;
  K_.AddMat(1.0, other.K_);
  for (size_t i = 0; i < G_.size(); i++) G_[i].AddSp(1.0, other.G_[i]);
}

void AffineXformStats::Write(std::ostream &out, bool binary) const {
  WriteToken(out, binary, "<DIMENSION>");
  WriteBasicType(out, binary, dim_);
  if (!binary) out << '\n';
  WriteToken(out, binary, "<BETA>");
  WriteBasicType(out, binary, beta_);
  if (!binary) out << '\n';
  WriteToken(out, binary, "<K>");
  // K_ and G_ are kept in double so that long sums lose little, and are narrowed through
  // temporaries only for output. beta_ is written as a double, so a round trip preserves it better
  // than the matrices.
  Matrix<BaseFloat> k_single(K_);
  k_single.Write(out, binary);
  WriteToken(out, binary, "<G>");
  int32 num_gs = static_cast<int32>(G_.size());
  WriteBasicType(out, binary, num_gs);
  if (!binary) out << '\n';
  for (size_t i = 0; i < G_.size(); i++) {
    SpMatrix<BaseFloat> g_single(G_[i]);
    g_single.Write(out, binary);
  }
}

void AffineXformStats::Read(std::istream &in, bool binary, bool add) {
  // Everything is parsed into a local object, and the members change only after the last matrix
  // has been read. A stream error raised midway therefore leaves the current sums intact.
  AffineXformStats read;
  ExpectToken(in, binary, "<DIMENSION>");
  ReadBasicType(in, binary, &read.dim_);
  ExpectToken(in, binary, "<BETA>");
  ReadBasicType(in, binary, &read.beta_);
  ExpectToken(in, binary, "<K>");
  Matrix<BaseFloat> k_single;
  k_single.Read(in, binary);
  read.K_ = Matrix<double>(k_single);
  ExpectToken(in, binary, "<G>");
  int32 num_gs;
  ReadBasicType(in, binary, &num_gs);
  if (num_gs < 0 || read.dim_ < 0)
    KALDI_ERR << "AffineXformStats::Read: bad dimension " << read.dim_
              << " or number of G matrices " << num_gs;
  SpMatrix<BaseFloat> g_single;
  for (int32 i = 0; i < num_gs; i++) {
    // Each matrix is read before the next is made, so that a damaged count
    // allocates nothing it cannot fill.
    g_single.Read(in, binary);
    read.G_.push_back(SpMatrix<double>(g_single));
  }
  // An object without dimension or matrices has no sizes to match, so adding to it becomes a plain
  // replacement. This lets a fresh object be read with add set, without calling Init first.
  bool empty = dim_ == 0 && K_.NumRows() == 0 && G_.empty();
  if (add && !empty) {
    CheckSameSize(read, "AffineXformStats::Read (adding)");
    Add(read);
  } else {
    beta_ = read.beta_;
    K_.Swap(&read.K_);
    G_.swap(read.G_);
    dim_ = read.dim_;
  }
}

// The shapes alone decide whether a is treated as affine; b_is_affine matters only in that case.
// The product is built in a local matrix and swapped in at the end, so c may point to a or b.
bool ComposeTransforms(const Matrix<BaseFloat> &a, const Matrix<BaseFloat> &b,
                       bool b_is_affine, Matrix<BaseFloat> *c) {
  KALDI_ASSERT(c != NULL);
  if (b.NumRows() == 0 || a.NumCols() == 0) {
    KALDI_WARN << "Empty matrix in ComposeTransforms";
    return false;
  }
  if (a.NumCols() == b.NumRows()) {
    Matrix<BaseFloat> product(a.NumRows(), b.NumCols(), kUndefined);
    product.AddMatMat(1.0, a, kNoTrans, b, kNoTrans, 0.0);
    c->Swap(&product);
    return true;
  }
  if (a.NumCols() != b.NumRows() + 1)
    KALDI_ERR << "ComposeTransforms: mismatched dimensions, a has "
              << a.NumCols() << " columns and b has " << b.NumRows()
              << " rows.";
  // a is affine: extend b by the row [0 ... 0 1] (and, when b is linear, by
  // a zero offset column first).
  int32 rows = b.NumRows(), cols = b_is_affine ? b.NumCols() : b.NumCols() + 1;
  // The constructor zeroes b_ext, which supplies the zeros of the last row and, for a linear b,
  // the zero offset column. For a 2 x 3 and b 2 x 2, b_ext is 3 x 3 with a single 1 added in its
  // corner, and the product is 2 x 3 with a's own offset as last column.
  Matrix<BaseFloat> b_ext(rows + 1, cols);
  b_ext.Range(0, rows, 0, b.NumCols()).CopyFromMat(b);
  b_ext(rows, cols - 1) = 1.0;
  Matrix<BaseFloat> product(a.NumRows(), cols, kUndefined);
  product.AddMatMat(1.0, a, kNoTrans, b_ext, kNoTrans, 0.0);
  c->Swap(&product);
  return true;
}

void ApplyAffineTransform(const MatrixBase<BaseFloat> &xform,
                          VectorBase<BaseFloat> *vec) {
  KALDI_ASSERT(vec != NULL);
  int32 dim = xform.NumRows();
  if (dim == 0 || xform.NumCols() != dim + 1 || vec->Dim() != dim)
    KALDI_ERR << "ApplyAffineTransform: transform " << xform.NumRows() << "x"
              << xform.NumCols() << " does not fit a vector of dimension "
              << vec->Dim();
  // The input is copied before vec is overwritten, since vec is both source and destination. With
  // xform [2 0 1; 0 3 5] and vec (1, 1), extended is (1, 1, 1) and the result is (3, 8).
  Vector<BaseFloat> extended(dim + 1);
  extended.Range(0, dim).CopyFromVec(*vec);
  extended(dim) = 1.0;
  vec->AddMatVec(1.0, xform, kNoTrans, extended, 0.0);
}

void WriteBaseclassStats(
    std::ostream &out, bool binary, int32 num_baseclasses, int32 dim,
    const std::vector<std::shared_ptr<AffineXformStats> > &stats) {
  WriteToken(out, binary, "<NUMBASECLASSES>");
  WriteBasicType(out, binary, num_baseclasses);
  WriteToken(out, binary, "<DIMENSION>");
  WriteBasicType(out, binary, dim);
  WriteToken(out, binary, "<STATS>");
  // No count is taken from the vector itself: num_baseclasses must equal stats.size(), or the
  // reader will look for the wrong number of entries. Every pointer must be non-null.
  for (const auto &p : stats) p->Write(out, binary);
}

// *dim and *stats are overwritten as reading proceeds, so a caller that must survive an error
// unchanged should pass locals and commit them afterwards.
void ReadBaseclassStats(
    std::istream &in, bool binary, const char *reader, int32 *dim,
    std::vector<std::shared_ptr<AffineXformStats> > *stats) {
  ExpectToken(in, binary, "<NUMBASECLASSES>");
  int32 num_bclass;
  ReadBasicType(in, binary, &num_bclass);
  ExpectToken(in, binary, "<DIMENSION>");
  ReadBasicType(in, binary, dim);
  if (num_bclass <= 0 || *dim <= 0 || *dim > 10000)
    KALDI_ERR << reader << ": " << num_bclass << " base classes of dimension "
              << *dim;
  ExpectToken(in, binary, "<STATS>");
  stats->clear();
  for (int32 b = 0; b < num_bclass; b++) {
    auto p = std::make_shared<AffineXformStats>();
    p->Read(in, binary, false);
    // One G matrix per transform row is required here, the diagonal-model layout, so dimension 39
    // needs exactly 39.
    if (p->Dim() != *dim || p->G_.size() != static_cast<size_t>(*dim))
      KALDI_ERR << reader << ": statistics " << b << " of dimension "
                << p->Dim() << ", expected " << *dim;
    stats->push_back(p);
  }
}

void WriteRegtreeXforms(std::ostream &out, bool binary, int32 num_xforms,
                        int32 dim,
                        const std::vector<Matrix<BaseFloat> > &xforms,
                        const std::vector<int32> &bclass2xforms) {
  WriteToken(out, binary, "<NUMXFORMS>");
  WriteBasicType(out, binary, num_xforms);
  WriteToken(out, binary, "<DIMENSION>");
  WriteBasicType(out, binary, dim);
  // As with the base classes, num_xforms must equal xforms.size(), because the reader expects that
  // many <XFORM> tokens before the map.
  for (const auto &m : xforms) {
    WriteToken(out, binary, "<XFORM>");
    m.Write(out, binary);
  }
  WriteToken(out, binary, "<BCLASS2XFORMS>");
  WriteIntegerVector(out, binary, bclass2xforms);
}

void ReadRegtreeXforms(std::istream &in, bool binary, const char *reader,
                       int32 *num_xforms, int32 *dim,
                       std::vector<Matrix<BaseFloat> > *xforms,
                       std::vector<int32> *bclass2xforms) {
  ExpectToken(in, binary, "<NUMXFORMS>");
  ReadBasicType(in, binary, num_xforms);
  ExpectToken(in, binary, "<DIMENSION>");
  ReadBasicType(in, binary, dim);
  if (*num_xforms < 0 || *dim < 0)
    KALDI_ERR << reader << ": " << *num_xforms << " transforms of dimension "
              << *dim;
  xforms->clear();
  for (int32 i = 0; i < *num_xforms; i++) {
    ExpectToken(in, binary, "<XFORM>");
    // The list grows only after an <XFORM> token has been found, so an overlarge count fails at
    // the first missing token instead of reserving space up front.
    xforms->emplace_back();
    Matrix<BaseFloat> &m = xforms->back();
    m.Read(in, binary);
    if (m.NumRows() != *dim || m.NumCols() != *dim + 1)
      KALDI_ERR << reader << ": transform " << i << " is " << m.NumRows()
                << " x " << m.NumCols() << ", expected " << *dim << " x "
                << (*dim + 1);
  }
  ExpectToken(in, binary, "<BCLASS2XFORMS>");
  ReadIntegerVector(in, binary, bclass2xforms);
}

}  // namespace kaldi
