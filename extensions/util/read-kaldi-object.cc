// ReadKaldiObject: one object read from an rxfilename into an existing
// Python object.
#include <string>

#include "extensions/common/storage-guard.h"
#include "extensions/util/util.h"
#include "matrix/kaldi-matrix.h"
#include "util/kaldi-io.h"

namespace py = pybind11;

namespace {

// The target of a matrix read: any object of the base class, and the
// owning matrix when it is one (a FloatMatrix rather than a view).
template <class Real>
struct MatrixTarget {
  kaldi::MatrixBase<Real> *base = nullptr;
  kaldi::Matrix<Real> *owning = nullptr;
};

// An owning matrix is resized to what the file holds (as Matrix::Read
// does); a view, or an owning matrix whose storage is viewed from Python,
// is read in place and must have the stored size (or a viewed matrix
// raises BufferError).
template <class Real>
void ReadMatrixObject(const std::string &filename, MatrixTarget<Real> c) {
  if (c.owning != nullptr) {
    if (!zemba::IsViewed(*c.owning)) {
      py::gil_scoped_release release;
      kaldi::ReadKaldiObject(filename, c.owning);
      return;
    }
    kaldi::Matrix<Real> read;
    {
      py::gil_scoped_release release;
      kaldi::ReadKaldiObject(filename, &read);
    }
    if (read.NumRows() != c.owning->NumRows() ||
        read.NumCols() != c.owning->NumCols())
      zemba::CheckReallocatable(*c.owning, "ReadKaldiObject");
    c.owning->CopyFromMat(read);
    return;
  }
  py::gil_scoped_release release;
  bool binary;
  kaldi::Input ki(filename, &binary);
  c.base->Read(ki.Stream(), binary, false);
}

}  // namespace

namespace pybind11 {
namespace detail {
template <class Real>
struct type_caster<MatrixTarget<Real> > {
  PYBIND11_TYPE_CASTER(MatrixTarget<Real>,
                       make_caster<kaldi::MatrixBase<Real> >::name);
  bool load(handle src, bool convert) {
    if (src.is_none()) return false;
    make_caster<kaldi::MatrixBase<Real> > base;
    if (!base.load(src, convert)) return false;
    value.base = cast_op<kaldi::MatrixBase<Real> *>(base);
    make_caster<kaldi::Matrix<Real> > owning;
    if (owning.load(src, false))
      value.owning = cast_op<kaldi::Matrix<Real> *>(owning);
    return true;
  }
};
}  // namespace detail
}  // namespace pybind11

void pybind_util_read_kaldi_object(py::module &m) {
  // Overloads in their order: TransitionModel and ContextDependency come
  // first (registered with their classes' submodules' issues), then the
  // matrices, then ConstArpaLm.
  m.def("ReadKaldiObject", &ReadMatrixObject<float>, py::arg("filename"),
        py::arg("c").none(false));
  m.def("ReadKaldiObject", &ReadMatrixObject<double>, py::arg("filename"),
        py::arg("c").none(false));
}
