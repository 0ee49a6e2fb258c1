// Linear VTLN: a set of classes, each a square feature transform A (with its
// log-determinant) and the warp factor it stands for.  A speaker's transform
// is the class whose A, followed by an offset-only or diagonal fMLLR
// correction, best explains the speaker's fMLLR statistics.
#ifndef KALDI_TRANSFORM_LVTLN_H_
#define KALDI_TRANSFORM_LVTLN_H_

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "transform/fmllr-diag-gmm.h"

namespace kaldi {

class LinearVtln {
 public:
  // No classes; meant to be filled by Read.
  LinearVtln() : default_class_(0) {}
  // num_classes unit transforms of dimension dim (log-determinant 0, warp 1).
  LinearVtln(int32 dim, int32 num_classes, int32 default_class);

  // Sets the square transform A of class i (Dim() x Dim()); not needed when
  // the classes are read from a file.
  void SetTransform(int32 i, const MatrixBase<BaseFloat> &transform);
  void SetWarp(int32 i, BaseFloat warp);
  BaseFloat GetWarp(int32 i) const;
  // Copies A of class i into *transform, sized Dim() x Dim() by the caller.
  void GetTransform(int32 i, MatrixBase<BaseFloat> *transform) const;

  // The speaker's transform into *Ws (Dim() x (Dim() + 1)): norm_type is
  // "none", "offset" or "diag" (the correction estimated after each class's
  // A); logdet_scale scales each class's log-determinant in the choice.
  // Without statistics the default class is given with a zero offset.  Any
  // output pointer may be NULL.
  void ComputeTransform(const FmllrDiagGmmAccs &accs, std::string norm_type,
                        BaseFloat logdet_scale, MatrixBase<BaseFloat> *Ws,
                        int32 *class_idx, BaseFloat *logdet_out,
                        BaseFloat *objf_impr = NULL,
                        BaseFloat *count = NULL) const;

  // The offset of the "offset" correction of class class_idx.
  void GetOffset(const FmllrDiagGmmAccs &speaker_stats, int32 class_idx,
                 VectorBase<BaseFloat> *offset) const;

  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  // Rows of the first class's transform; 0 without classes.
  int32 Dim() const { return A_.empty() ? 0 : A_[0].NumRows(); }
  int32 NumClasses() const { return static_cast<int32>(A_.size()); }
  int32 DefaultClass() const { return default_class_; }

 private:
  void CheckClass(int32 i, const char *what) const;

  int32 default_class_;  // Given when there are no statistics.
  std::vector<Matrix<BaseFloat> > A_;
  std::vector<BaseFloat> logdets_;
  std::vector<BaseFloat> warps_;
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_LVTLN_H_
