/*
 * Holds a bank of square feature transforms and picks for a speaker the one that, followed by an
 * fMLLR correction, scores highest on the speaker's statistics. Transforms, log-determinants and
 * warps sit in three vectors indexed by class, which must stay equally long. ComputeTransform and
 * GetOffset warp a copy of the statistics by a class's matrix and estimate the correction on that
 * copy, so the caller's statistics stay as they were. The stored matrices must be in place, by
 * SetTransform or Read, before either gives more than a correction of the unit transform.
 */
#include "transform/lvtln.h"

#include <string>
#include <vector>

#include "transform/transform-common.h"

namespace kaldi {

LinearVtln::LinearVtln(int32 dim, int32 num_classes, int32 default_class)
    : default_class_(default_class) {
  KALDI_ASSERT(dim >= 0);
  // Also rules out num_classes of 0, since no index is both >= 0 and < 0.
  KALDI_ASSERT(default_class >= 0 && default_class < num_classes);
  A_.resize(num_classes);
  for (int32 i = 0; i < num_classes; i++) {
    A_[i].Resize(dim, dim);
    A_[i].SetUnit();
  }
  logdets_.assign(num_classes, 0.0);
  warps_.assign(num_classes, 1.0);
}

// KALDI_ERR throws, so the callers index the vectors after this without a further test; what is
// the caller's name for the message.
void LinearVtln::CheckClass(int32 i, const char *what) const {
  if (i < 0 || i >= NumClasses())
    KALDI_ERR << "LinearVtln::" << what << ": class " << i
              << " out of range [0, " << NumClasses() << ")";
}

void LinearVtln::SetTransform(int32 i, const MatrixBase<BaseFloat> &transform) {
  CheckClass(i, "SetTransform");
  KALDI_ASSERT(transform.NumRows() == transform.NumCols() &&
               transform.NumRows() == Dim());
  A_[i].CopyFromMat(transform);
  // Must follow each change of the matrix: ComputeTransform scores with the stored value and does
  // not recompute it. The warp is independent and keeps its old value until SetWarp.
  logdets_[i] = A_[i].LogDet();
}

void LinearVtln::SetWarp(int32 i, BaseFloat warp) {
  CheckClass(i, "SetWarp");
  warps_[i] = warp;
}

BaseFloat LinearVtln::GetWarp(int32 i) const {
  CheckClass(i, "GetWarp");
  return warps_[i];
}

void LinearVtln::GetTransform(int32 i, MatrixBase<BaseFloat> *transform) const {
  CheckClass(i, "GetTransform");
  KALDI_ASSERT(transform->NumRows() == transform->NumCols() &&
               transform->NumRows() == Dim());
  transform->CopyFromMat(A_[i]);
}

void LinearVtln::ComputeTransform(const FmllrDiagGmmAccs &accs,
                                  std::string norm_type, BaseFloat logdet_scale,
                                  MatrixBase<BaseFloat> *Ws, int32 *class_idx,
                                  BaseFloat *logdet_out, BaseFloat *objf_impr,
                                  BaseFloat *count) const {
  int32 dim = Dim();
  KALDI_ASSERT(dim != 0);
  if (norm_type != "none" && norm_type != "offset" && norm_type != "diag")
    KALDI_ERR << "LinearVtln::ComputeTransform, norm_type should be "
                 "one of \"none\", \"offset\" or \"diag\"";
  if (accs.Dim() != dim)
    KALDI_ERR << "LinearVtln::ComputeTransform: statistics of dimension "
              << accs.Dim() << " for transforms of dimension " << dim;
  if (Ws != NULL && (Ws->NumRows() != dim || Ws->NumCols() != dim + 1))
    KALDI_ERR << "LinearVtln::ComputeTransform: output transform is "
              << Ws->NumRows() << " x " << Ws->NumCols() << ", expected " << dim
              << " x " << (dim + 1);
  // An exact comparison: a tiny but nonzero count still goes through the search below.
  if (accs.beta_ == 0.0) {
    KALDI_WARN << "no stats, returning default transform";
    if (Ws != NULL) {
      Ws->Range(0, dim, 0, dim).CopyFromMat(A_[default_class_]);
      Ws->Range(0, dim, dim, 1).SetZero();
    }
    if (class_idx) *class_idx = default_class_;
    if (logdet_out) *logdet_out = logdets_[default_class_];
    if (objf_impr) *objf_impr = 0.0;
    if (count) *count = 0.0;
    return;
  }
  // The unit matrix with a zero offset column: the starting point of each correction and the
  // baseline that objf_impr is measured from.
  Matrix<BaseFloat> unit(dim, dim + 1);
  unit.SetUnit();
  BaseFloat old_objf = FmllrAuxFuncDiagGmm(unit, accs);
  // Low enough for an ordinary objective to beat. A NaN objective loses the comparison, so if all
  // classes gave NaN, best_class would stay -1 and the assertion after the loop would stop.
  BaseFloat best_objf = -1.0e+100;
  int32 best_class = -1;
  Matrix<BaseFloat> best_transform(unit);
  for (int32 i = 0; i < NumClasses(); i++) {
    // Statistics of the features after A_i, the correction estimated on
    // them, and the two composed.
    FmllrDiagGmmAccs warped(accs);
    // Rewrites the statistics in place, which is why each class starts from a fresh copy; one
    // shared copy would pile up the transforms of earlier classes.
    ApplyFeatureTransformToStats(A_[i], &warped);
    Matrix<BaseFloat> correction(dim, dim + 1);
    ComputeFmllrMatrixDiagGmm(unit, warped, norm_type, 100, &correction);
    Matrix<BaseFloat> product(dim, dim + 1);
    ComposeTransforms(correction, A_[i], false, &product);
    // Scored on the caller's unwarped statistics, so the values compare across classes and with
    // old_objf.
    BaseFloat objf = FmllrAuxFuncDiagGmm(product, accs);
    // The objective already contains beta times the log-determinant once, so adding scale - 1
    // times the class's share leaves it counted scale times. With beta 100, log-determinant 0.2
    // and scale 0.5 this adds -10, turning a share of 20 into 10.
    if (logdet_scale != 1.0)
      objf += accs.beta_ * (logdet_scale - 1.0) * logdets_[i];
    // Strict, so on a tie the class with the lower index stays.
    if (objf > best_objf) {
      best_objf = objf;
      best_class = i;
      best_transform.CopyFromMat(product);
    }
  }
  KALDI_ASSERT(best_class != -1);
  if (Ws != NULL) Ws->CopyFromMat(best_transform);
  if (class_idx) *class_idx = best_class;
  // Of the class's matrix alone; a "diag" correction has a determinant of its own that is not
  // included.
  if (logdet_out) *logdet_out = logdets_[best_class];
  // A total over the count, not a per-frame value. It contains the scaled log-determinant term, so
  // it is the plain objective gain when logdet_scale is 1.
  if (objf_impr) *objf_impr = best_objf - old_objf;
  if (count) *count = accs.beta_;
}

void LinearVtln::GetOffset(const FmllrDiagGmmAccs &speaker_stats,
                           int32 class_idx,
                           VectorBase<BaseFloat> *offset) const {
  CheckClass(class_idx, "GetOffset");
  int32 dim = Dim();
  KALDI_ASSERT(speaker_stats.Dim() == dim && offset->Dim() == dim);
  FmllrDiagGmmAccs warped(speaker_stats);
  ApplyFeatureTransformToStats(A_[class_idx], &warped);
  Matrix<BaseFloat> unit(dim, dim + 1), xform(dim, dim + 1);
  unit.SetUnit();
  ComputeFmllrMatrixDiagGmmOffset(unit, warped, &xform);
  // Column dim, the last of dim + 1, is the offset.
  offset->CopyColFromMat(xform, dim);
}

void LinearVtln::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<LinearVtln>");
  int32 sz;
  ReadBasicType(is, binary, &sz);
  if (sz < 0) KALDI_ERR << "LinearVtln::Read: negative class count " << sz;
  std::vector<Matrix<BaseFloat> > A;
  std::vector<BaseFloat> logdets, warps;
  for (int32 i = 0; i < sz; i++) {
    // Grown one class at a time: a damaged count reads no further than the
    // stream holds.
    A.emplace_back();
    logdets.push_back(0.0);
    warps.push_back(1.0);
    ExpectToken(is, binary, "<A>");
    A.back().Read(is, binary);
    // Dim() looks at the first matrix alone, so the rest must match it here.
    if (A.back().NumRows() != A.back().NumCols() ||
        A.back().NumRows() != A[0].NumRows())
      KALDI_ERR << "LinearVtln::Read: transform " << i << " is "
                << A.back().NumRows() << " x " << A.back().NumCols()
                << ", expected square of dimension " << A[0].NumRows();
    ExpectToken(is, binary, "<logdet>");
    ReadBasicType(is, binary, &logdets.back());
    ExpectToken(is, binary, "<warp>");
    ReadBasicType(is, binary, &warps.back());
  }
  std::string token;
  ReadToken(is, binary, &token);
  int32 default_class;
  if (token == "</LinearVtln>") {
    // Older files did not hold the default class: the middle one.
    default_class = (sz + 1) / 2;
    // Five classes give (5 + 1) / 2 = 3. One class gives 1, clamped to 0; no classes give 0, then
    // -1, then 0 again.
    if (default_class >= sz) default_class = sz - 1;
    if (default_class < 0) default_class = 0;
  } else {
    if (token != "<DefaultClass>")
      KALDI_ERR << "LinearVtln::Read: expected <DefaultClass> or "
                   "</LinearVtln>, got "
                << token;
    ReadBasicType(is, binary, &default_class);
    ExpectToken(is, binary, "</LinearVtln>");
    // An object without classes writes default class 0, so that value must be readable.
    if (sz == 0 ? default_class != 0
                : (default_class < 0 || default_class >= sz))
      KALDI_ERR << "LinearVtln::Read: default class " << default_class
                << " is not among the " << sz << " classes";
  }
  // Members change after the last check, so a failed read leaves the object as it was.
  A_.swap(A);
  logdets_.swap(logdets);
  warps_.swap(warps);
  default_class_ = default_class;
}

// Log-determinants are stored and read back as they are, not recomputed from the matrices.
void LinearVtln::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<LinearVtln>");
  if (!binary) os << "\n";
  int32 sz = NumClasses();
  WriteBasicType(os, binary, sz);
  for (int32 i = 0; i < sz; i++) {
    WriteToken(os, binary, "<A>");
    A_[i].Write(os, binary);
    WriteToken(os, binary, "<logdet>");
    WriteBasicType(os, binary, logdets_[i]);
    WriteToken(os, binary, "<warp>");
    WriteBasicType(os, binary, warps_[i]);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, "<DefaultClass>");
  WriteBasicType(os, binary, default_class_);
  WriteToken(os, binary, "</LinearVtln>");
}

}  // namespace kaldi
