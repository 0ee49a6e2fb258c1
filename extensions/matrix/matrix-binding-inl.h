// Registration of one family of dense matrix classes (base, owning, view)
// for one element type; included by matrices-float.cc and
// matrices-double.cc.
#ifndef ZEMBA_EXTENSIONS_MATRIX_MATRIX_BINDING_INL_H_
#define ZEMBA_EXTENSIONS_MATRIX_MATRIX_BINDING_INL_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <type_traits>
#include <utility>

#include "extensions/common/numpy.h"
#include "extensions/common/pickle.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/matrix/buffers.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zemba {

// Throws IndexError unless both parts of the key lie inside the matrix. For 2 rows and 3 columns,
// (1, 2) passes while (2, 0) and (0, -1) are refused; negative indexes do not count from the end.
template <typename Real>
void CheckElementIndex(
    const kaldi::MatrixBase<Real> &m,
    const std::pair<kaldi::MatrixIndexT, kaldi::MatrixIndexT> &key) {
  if (key.first < 0 || key.first >= m.NumRows() || key.second < 0 ||
      key.second >= m.NumCols())
    throw py::index_error("index (" + std::to_string(key.first) + ", " +
                          std::to_string(key.second) +
                          ") is out of range for a matrix of " +
                          std::to_string(m.NumRows()) + " rows and " +
                          std::to_string(m.NumCols()) + " columns");
}

// Registers the base class first, since pybind11 must know a base before a class that derives from
// it, then the owning and the view class. Functions given Release() run without the interpreter
// lock, after their arguments are converted and before their result is, so their bodies must not
// touch Python objects.
template <typename Real>
void RegisterMatrixFamily(py::module &m, const std::string &prefix) {
  using kaldi::Matrix;
  using kaldi::MatrixBase;
  using kaldi::MatrixIndexT;
  using kaldi::MatrixResizeType;
  using kaldi::MatrixStrideType;
  using kaldi::MatrixTransposeType;
  using kaldi::SubMatrix;
  using Base = MatrixBase<Real>;
  using Self = WithHandle<Base>;
  using Key = std::pair<MatrixIndexT, MatrixIndexT>;
  using Release = py::call_guard<py::gil_scoped_release>;

  // kaldi protects the destructor of MatrixBase, so the holder must not delete through a base
  // pointer; py::nodelete sees to that. No constructor is bound here, so Python code gets its
  // objects from the derived classes.
  BoundClass<Base, std::unique_ptr<Base, py::nodelete>> base(
      m, (prefix + "MatrixBase").c_str(),
      "Base class which provides matrix operations not involving resizing\n"
      "or allocation.   Classes Matrix and SubMatrix inherit from it and take "
      "care of allocation and resizing.");
  // Takes the matrix as WithHandle instead of a plain reference, because the view made from it
  // needs the Python object as well as the C++ one. The index is checked first: with 3 rows, both
  // 3 and -1 raise IndexError.
  auto row = [](const Self &self, MatrixIndexT i) {
    if (i < 0 || i >= self->NumRows())
      throw py::index_error("row " + std::to_string(i) +
                            " is out of range for a matrix of " +
                            std::to_string(self->NumRows()) + " rows");
    // Row returns a view into the matrix's own storage, not a copy, so writes to the row change
    // the matrix. Passing self along ties the view to the object that owns the memory.
    return TiedView(self->Row(i), self);
  };
  base.def("Row", row, "Return specific row of matrix.", py::arg("i"))
      .def("Row", row, "Return specific row of matrix.", py::arg("i"))
      .def(
          "Range",
          [](const Self &self, MatrixIndexT row_offset, MatrixIndexT num_rows,
             MatrixIndexT col_offset, MatrixIndexT num_cols) {
            // The arguments are offset and count for rows, then the same for columns: Range(1, 2,
            // 0, 3) covers rows 1 and 2 and columns 0 to 2. The result shares storage with self,
            // like a row.
            return TiedView(
                self->Range(row_offset, num_rows, col_offset, num_cols), self);
          },
          "Return a sub-part of matrix.", py::arg("row_offset"),
          py::arg("num_rows"), py::arg("col_offset"), py::arg("num_cols"))
      .def(
          "RowRange",
          [](const Self &self, MatrixIndexT row_offset, MatrixIndexT num_rows) {
            return TiedView(self->RowRange(row_offset, num_rows), self);
          },
          py::arg("row_offset"), py::arg("num_rows"))
      .def(
          "ColRange",
          [](const Self &self, MatrixIndexT col_offset, MatrixIndexT num_cols) {
            return TiedView(self->ColRange(col_offset, num_cols), self);
          },
          py::arg("col_offset"), py::arg("num_cols"))
      .def("NumRows", &Base::NumRows, "Return number of rows")
      .def("NumCols", &Base::NumCols, "Return number of columns")
      .def("Stride", &Base::Stride, "Return stride")
      .def(
          "LogDet",
          [](const Base &self, Real det_sign) {
            Real sign = 0;
            return self.LogDet(&sign);
          },
          "Returns logdet of matrix.", py::arg("det_sign") = 0)
      .def("SetUnit", &Base::SetUnit,
           "Sets to zero, except ones along diagonal [for non-square matrices "
           "too]")
      .def("SetZero", &Base::SetZero, "Sets matrix to zero.")
      .def("SetRandn", &Base::SetRandn,
           "Sets to random values of a normal distribution")
      .def("SetRandUniform", &Base::SetRandUniform,
           "Sets to numbers uniformly distributed on (0, 1)")
      .def(
          "AddMatMat",
          [](Base &self, Real alpha, const Base &A, MatrixTransposeType transA,
             const Base &B, MatrixTransposeType transB,
             Real beta) { self.AddMatMat(alpha, A, transA, B, transB, beta); },
          "Sets *this to beta times itself plus alpha times the product of A "
          "and B, each transposed as its flag says.",
          py::arg("alpha"), py::arg("A"), py::arg("transA"), py::arg("B"),
          py::arg("transB"), py::arg("beta"), Release())
      .def("__getitem__",
           [](const Base &self, const Key &key) {
             CheckElementIndex(self, key);
             // Widened to double, the precision of a Python float. An element set to 0.1 in a
             // float matrix therefore reads back as 0.10000000149011612.
             return static_cast<double>(self(key.first, key.second));
           })
      .def("__setitem__",
           [](Base &self, const Key &key, Real value) {
             // Must come before the write, which goes straight into the element's storage.
             CheckElementIndex(self, key);
             self(key.first, key.second) = value;
           })
      .def("__repr__", [](const Base &self) { return TextForm(self); })
      .def("numpy", &MatrixNumpy<Real>);

  BoundClass<Matrix<Real>, Base> owning(m, (prefix + "Matrix").c_str(),
                                        py::buffer_protocol());
  // Buffer requests on an owning matrix are answered from DescribeMatrix, so numpy can look at the
  // elements in place. This relies on py::buffer_protocol() in the class definition above.
  EnableCountedBuffer(owning, &DescribeMatrix<Real>);
  owning.def(py::init<>())
      .def(py::init<MatrixIndexT, MatrixIndexT, MatrixResizeType,
                    MatrixStrideType>(),
           py::arg("row"), py::arg("col"),
           py::arg("resize_type") = kaldi::kSetZero,
           py::arg("stride_type") = kaldi::kDefaultStride)
      .def(py::init<const Base &, MatrixTransposeType>(), py::arg("M"),
           py::arg("trans") = kaldi::kNoTrans)
      .def(
          "Read",
          [](Matrix<Real> &self, std::istream &is, bool binary, bool add) {
            // A plain read into viewed storage takes a detour through a temporary, because
            // self.Read may reallocate and leave the views pointing at freed memory. A read with
            // add set goes on to the second path even when the matrix is viewed.
            if (!add && IsViewed(self)) {
              // Only a read of the same shape can keep viewed storage.
              Matrix<Real> tmp;
              {
                // Only tmp, which no other thread can reach, is written while the lock is
                // released. The inner scope ends before self is examined or changed, so that
                // happens with the lock held again.
                py::gil_scoped_release release;
                tmp.Read(is, binary, false);
              }
              // The shape is known only after reading, so the stream has advanced by now even if
              // the read is refused; self still has its old contents.
              if (tmp.NumRows() != self.NumRows() ||
                  tmp.NumCols() != self.NumCols())
                CheckReallocatable(self, "Read");
              // Copies element by element into the existing storage, so the data pointer held by
              // views stays valid.
              self.CopyFromMat(tmp);
              return;
            }
            // Both the check and the mark are made while the lock is held, so no other Python
            // thread can slip in between them.
            CheckNotReallocating(StorageKey(self));
            // Marks the storage for as long as self.Read runs without the lock. Locals are
            // destroyed in reverse order, so the lock is taken back before this mark ends;
            // swapping the two declarations would end it without the lock.
            ReallocationScope busy(StorageKey(self));
            py::gil_scoped_release release;
            self.Read(is, binary, add);
          },
          "allows resizing", py::arg("is"), py::arg("binary"),
          py::arg("add") = false)
      .def(
          "Write",
          [](const Matrix<Real> &self, std::ostream &out, bool binary) {
            self.Write(out, binary);
          },
          py::arg("out"), py::arg("binary"), Release())
      .def(
          "Resize",
          [](Matrix<Real> &self, MatrixIndexT r, MatrixIndexT c,
             MatrixResizeType resize_type, MatrixStrideType stride_type) {
            // Sees the same arguments as Resize and runs first, so a refusal leaves the matrix as
            // it was. The lock is kept across both calls, hence no Release() on this method.
            CheckResize(self, r, c, resize_type, stride_type);
            self.Resize(r, c, resize_type, stride_type);
          },
          "Set vector to a specified size (can be zero). The value of the new "
          "data depends on resize_type:   -if kSetZero, the new data will be "
          "zero   -if kUndefined, the new data will be undefined   -if "
          "kCopyData, the new data will be the same as the old data in any    "
          "  shared positions, and zero elsewhere. This function takes time "
          "proportional to the number of data elements.",
          py::arg("r"), py::arg("c"), py::arg("resize_type") = kaldi::kSetZero,
          py::arg("stride_type") = kaldi::kDefaultStride)
      .def("from_numpy", &MatrixFromNumpy<Real>)
      .def(
          py::pickle([](const Matrix<Real> &self) { return BinaryState(self); },
                     [](const py::tuple &state) {
                       // Rebuilds a matrix from the tuple that BinaryState returned; the two
                       // functions must agree on its layout.
                       return FromBinaryState<Matrix<Real>>(state);
                     }));

  BoundClass<SubMatrix<Real>, Base> view(m, (prefix + "SubMatrix").c_str());
  // Constructing a view from another matrix with offsets is offered for float only. Overloads are
  // tried in the order of definition, so the buffer constructor added after this block comes last
  // for float and is the sole one for double.
  if (std::is_same<Real, float>::value) {
    view.def(
            "__init__",
            [](py::detail::value_and_holder &v_h, const WithHandle<Base> &T,
               MatrixIndexT ro, MatrixIndexT r, MatrixIndexT co,
               MatrixIndexT c) {
              // The order is row offset, row count, column offset, column count, as in Range. The
              // view holds no copy of the elements.
              auto sub = std::make_unique<SubMatrix<Real>>(*T, ro, r, co, c);
              // Ties the new object to the Python object of T, whose storage it points into. It
              // comes before release(), so the unique_ptr still frees the view if an exception
              // leaves here.
              TieView(reinterpret_cast<PyObject *>(v_h.inst), T.handle,
                      StorageKey(*T));
              // A new-style constructor reports its result by filling value_ptr; from here on the
              // Python object owns the view.
              v_h.value_ptr() = sub.release();
            },
            py::detail::is_new_style_constructor(), py::arg("T"), py::arg("ro"),
            py::arg("r"), py::arg("co"), py::arg("c"))
        .def(
            "__init__",
            [](py::detail::value_and_holder &v_h, Real data,
               MatrixIndexT num_rows, MatrixIndexT num_cols,
               MatrixIndexT stride) {
              // A single number is no storage to view.
              throw py::type_error(
                  "a sub-matrix needs storage to view: pass a matrix with "
                  "offsets and sizes, or an object with the buffer protocol");
            },
            py::detail::is_new_style_constructor(), py::arg("data"),
            py::arg("num_rows"), py::arg("num_cols"), py::arg("stride"));
  }
  // Accepts a numpy array or an owning matrix, which exports a buffer too.
  view.def("__init__", &InitSubMatrixFromBuffer<Real>,
           py::detail::is_new_style_constructor());
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_MATRIX_MATRIX_BINDING_INL_H_
