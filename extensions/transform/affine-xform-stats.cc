// AffineXformStats, the statistics every fMLLR variant shares, and its
// compressed form CompressedAffineXformStats.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <ostream>
#include <vector>

#include "extensions/common/packed.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"
#include "transform/compressed-transform-stats.h"
#include "transform/transform-common.h"

namespace py = pybind11;
using kaldi::AffineXformStats;
using kaldi::CompressedAffineXformStats;
using kaldi::Matrix;

// Binds the sufficient statistics of fMLLR: the count beta_, the linear term K_ and the quadratic
// terms G_. Python shares the memory of K_ but gets G_ as converted copies, so the two follow
// different rules. Whatever could give K_ a new shape is checked first, because a reallocation
// would pull the memory from under objects that still look into it.
void pybind_transform_affine_xform_stats(py::module &m) {
  zemba::BoundClass<AffineXformStats>(m, "AffineXformStats")
      .def(py::init<>())
      .def(py::init<const AffineXformStats &>(), py::arg("other").none(false))
      .def(
          "Init",
          [](AffineXformStats &self, int32 dim, int32 num_gs) {
            // Empty statistics have a 0 x 0 K_, not 0 x 1, hence the special case; dim 39 gives 39
            // x 40. The check precedes Init, so a refusal leaves the old statistics whole.
            zemba::CheckResize(self.K_, dim, dim == 0 ? 0 : dim + 1);
            self.Init(dim, num_gs);
          },
          py::arg("num_bclass"), py::arg("dim"))
      .def("Dim", &AffineXformStats::Dim)
      .def("SetZero", &AffineXformStats::SetZero)
      .def("CopyStats", &AffineXformStats::CopyStats,
           py::arg("other").none(false))
      .def("Add", &AffineXformStats::Add, py::arg("other").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("Read", &ReadAffineStats<AffineXformStats>,
           py::arg("in_stream").none(false), py::arg("binary"), py::arg("add"))
      .def("Write", &AffineXformStats::Write, py::arg("out_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def_readwrite("beta_", &AffineXformStats::beta_)
      .def_property(
          "K_",
          [](AffineXformStats &self) -> Matrix<double> & { return self.K_; },
          [](AffineXformStats &self, const Matrix<double> &k) {
            // Assigning a matrix of the same shape copies into the existing storage, so references
            // to K_ taken earlier see the new values. Only a new shape reallocates.
            zemba::CheckResize(self.K_, k.NumRows(), k.NumCols());
            self.K_ = k;
          },
          py::return_value_policy::reference_internal)
      .def_property(
          "G_",
          [](const AffineXformStats &self) {
            // Each packed symmetric matrix is expanded to a full square one: for dim 39, 820
            // stored values become 40 x 40. These are copies, so changing one in Python has no
            // effect until the list is assigned back to G_.
            return zemba::SquaresFromPacked<double>(self.G_);
          },
          [](AffineXformStats &self,
             const std::vector<const Matrix<double> *> &g) {
            // Replaces the whole list. K_ and dim_ are not adjusted, so the caller keeps the three
            // consistent.
            self.G_ = zemba::PackedFromSquares(g, "G_");
          })
      .def_readwrite("dim_", &AffineXformStats::dim_);
}

// Binds the compact form used to store or pass on statistics. Compression loses precision, so a
// round trip gives back close values, not identical ones.
void pybind_transform_compressed_affine_xform_stats(py::module &m) {
  zemba::BoundClass<CompressedAffineXformStats>(m, "CompressedAffineXformStats")
      .def(py::init<>())
      .def(py::init<const AffineXformStats &>(), py::arg("input").none(false))
      .def("CopyFromAffineXformStats",
           &CompressedAffineXformStats::CopyFromAffineXformStats,
           py::arg("input").none(false))
      .def(
          "CopyToAffineXformStats",
          [](const CompressedAffineXformStats &self, AffineXformStats &output) {
            // Decompressed aside first, so that K_ is refused only when its
            // shape changes.
            AffineXformStats decompressed;
            self.CopyToAffineXformStats(&decompressed);
            zemba::CheckResize(output.K_, decompressed.K_.NumRows(),
                               decompressed.K_.NumCols());
            // The old contents of output are replaced, not added to.
            output = decompressed;
          },
          py::arg("input").none(false))
      .def("Read", &CompressedAffineXformStats::Read,
           py::arg("in_stream").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &CompressedAffineXformStats::Write,
           py::arg("out_stream").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>());
}
