// Packed symmetric and triangular matrices at the Python boundary.
//
// kaldi::SpMatrix and kaldi::TpMatrix have no Python class: Python sees each
// one as a square FloatMatrix or DoubleMatrix of the same precision, always
// a copy. On input the lower triangle of the square matrix is read (for a
// symmetric matrix SpMatrix::CopyFromMat with kTakeLower); a matrix that is
// not square raises KaldiFatalError. A list of them arrives as a sequence
// of matrices of one precision, taken by pointer so that the float and
// double overloads of a binding resolve by the class of the elements
// without copying; None among them is a TypeError:
//
//   .def("SetInvCovars",
//        [](kaldi::FullGmm &self,
//           const std::vector<const kaldi::Matrix<float> *> &v) {
//          self.SetInvCovars(zemba::PackedFromSquares(v, "SetInvCovars"));
//        })
//   .def("GetCovars", [](const kaldi::FullGmm &self) {
//          std::vector<kaldi::SpMatrix<float>> covars;
//          self.GetCovars(&covars);
//          return zemba::SquaresFromPacked<float>(covars);
//        })
//
// Sizes other than square are refused here; whether the dimension and the
// number of matrices fit is the toolkit call's check.
#ifndef ZEMBA_EXTENSIONS_COMMON_PACKED_H_
#define ZEMBA_EXTENSIONS_COMMON_PACKED_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "base/kaldi-error.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sp-matrix.h"
#include "matrix/tp-matrix.h"

namespace zemba {

// The square form of a packed matrix, a new matrix (both triangles for a
// symmetric one, zeros above the diagonal for a triangular one).
template <typename Real>
kaldi::Matrix<Real> SquareFromPacked(const kaldi::SpMatrix<Real> &sp) {
  return kaldi::Matrix<Real>(sp);
}
template <typename Real>
kaldi::Matrix<Real> SquareFromPacked(const kaldi::TpMatrix<Real> &tp) {
  return kaldi::Matrix<Real>(tp);
}

// KaldiFatalError naming `what` unless `m` is square.
template <typename Real>
void CheckSquare(const kaldi::MatrixBase<Real> &m, const char *what) {
  if (m.NumRows() != m.NumCols())
    KALDI_ERR << what << ": a packed matrix must be given square, got "
              << m.NumRows() << "x" << m.NumCols();
}

// The symmetric matrix of the lower triangle of `m`, which must be square.
template <typename Real>
kaldi::SpMatrix<Real> PackedFromSquare(const kaldi::MatrixBase<Real> &m,
                                       const char *what) {
  CheckSquare(m, what);
  kaldi::SpMatrix<Real> sp(m.NumRows(), kaldi::kUndefined);
  sp.CopyFromMat(m, kaldi::kTakeLower);
  return sp;
}

// The triangular matrix of the lower triangle of `m`, which must be square.
template <typename Real>
kaldi::TpMatrix<Real> TriangularFromSquare(const kaldi::MatrixBase<Real> &m,
                                           const char *what) {
  CheckSquare(m, what);
  kaldi::TpMatrix<Real> tp(m.NumRows(), kaldi::kUndefined);
  tp.CopyFromMat(m, kaldi::kNoTrans);
  return tp;
}

// A list of square matrices as symmetric ones, in order.
template <typename Real>
std::vector<kaldi::SpMatrix<Real>> PackedFromSquares(
    const std::vector<const kaldi::Matrix<Real> *> &mats, const char *what) {
  std::vector<kaldi::SpMatrix<Real>> out;
  out.reserve(mats.size());
  for (size_t i = 0; i < mats.size(); i++) {
    if (mats[i] == nullptr)
      throw pybind11::type_error(std::string(what) + ": item " +
                                 std::to_string(i) +
                                 " of the list of matrices is None");
    out.push_back(PackedFromSquare(*mats[i], what));
  }
  return out;
}

// Packed matrices as a new Python list of new square FloatMatrix or
// DoubleMatrix objects, in order (each made once, owned by its object).
template <typename Real, typename Packed>
pybind11::list SquaresFromPacked(const std::vector<Packed> &packed) {
  pybind11::list out;
  for (const Packed &p : packed) {
    auto square = std::make_unique<kaldi::Matrix<Real>>(p);
    out.append(pybind11::cast(square.get(),
                              pybind11::return_value_policy::take_ownership));
    square.release();  // now owned by the Python object
  }
  return out;
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_PACKED_H_
