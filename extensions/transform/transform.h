// The submodule `transform`: feature transforms and speaker adaptation.
// init_transform registers the topics in the order declared here.
#ifndef ZEMBA_EXTENSIONS_TRANSFORM_TRANSFORM_H_
#define ZEMBA_EXTENSIONS_TRANSFORM_TRANSFORM_H_

#include <pybind11/pybind11.h>

#include <istream>
#include <sstream>
#include <string>

#include "extensions/common/storage-guard.h"
#include "transform/transform-common.h"

// Fills the submodule `transform` (created by the root module body).
void init_transform(pybind11::module &m);

// AffineXformStats.
void pybind_transform_affine_xform_stats(pybind11::module &m);
// ComposeTransforms, compose_transforms, ApplyAffineTransform.
void pybind_transform_compose_transforms(pybind11::module &m);
// Basis fMLLR.
void pybind_transform_basis_fmllr(pybind11::module &m);
// CMVN.
void pybind_transform_cmvn(pybind11::module &m);
// CompressedAffineXformStats.
void pybind_transform_compressed_affine_xform_stats(pybind11::module &m);
// The regression-tree decodables.
void pybind_transform_regtree_decodables(pybind11::module &m);
// fMLLR over diagonal GMMs.
void pybind_transform_fmllr_diag_gmm(pybind11::module &m);
// Raw fMLLR.
void pybind_transform_fmllr_raw(pybind11::module &m);
// fMPE.
void pybind_transform_fmpe(pybind11::module &m);
// LDA estimation.
void pybind_transform_lda_estimate(pybind11::module &m);
// LinearVtln.
void pybind_transform_linear_vtln(pybind11::module &m);
// MLLT.
void pybind_transform_mllt(pybind11::module &m);
// RegressionTree.
void pybind_transform_regression_tree(pybind11::module &m);
// Regression-tree fMLLR.
void pybind_transform_regtree_fmllr(pybind11::module &m);
// Regression-tree MLLR.
void pybind_transform_regtree_mllr(pybind11::module &m);
// accumulate_from_alignment, compute_fmllr_transform.
void pybind_transform_procedures(pybind11::module &m);

// Read(is, binary, add) of AffineXformStats or of a class derived from it,
// without the interpreter lock. Refused while numpy views of K_ exist when
// the read may replace K_ (anything but adding to statistics held).
template <class Stats>
void ReadAffineStats(Stats &stats, std::istream &is, bool binary, bool add) {
  bool empty = stats.dim_ == 0 && stats.K_.NumRows() == 0 && stats.G_.empty();
  if (!add || empty) zemba::CheckReallocatable(stats.K_, "Read");
  zemba::ReallocationScope busy(zemba::StorageKey(stats.K_));
  pybind11::gil_scoped_release release;
  stats.Read(is, binary, add);
}

// Adds the statistics of `other` to `self` by writing `other` in binary to
// memory and reading that back into `self` with adding on, without the
// interpreter lock. `other` is written completely first, so Add(self)
// doubles the statistics.
template <class Accs>
void AddBySerialisation(Accs &self, const Accs &other) {
  pybind11::gil_scoped_release release;
  std::ostringstream os;
  other.Write(os, true);
  std::istringstream is(os.str());
  self.Read(is, true, true);
}

#endif  // ZEMBA_EXTENSIONS_TRANSFORM_TRANSFORM_H_
