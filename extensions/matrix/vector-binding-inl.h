// Registration of one family of dense vector classes (base, owning, view)
// for one element type; included by vectors-float.cc and vectors-double.cc.
#ifndef ZEMBA_EXTENSIONS_MATRIX_VECTOR_BINDING_INL_H_
#define ZEMBA_EXTENSIONS_MATRIX_VECTOR_BINDING_INL_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "extensions/common/numpy.h"
#include "extensions/common/pickle.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/matrix/buffers.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zemba {

// Registers the base class, then the owning vector and the view that derive from it; pybind11
// needs that order. A call guard releases the interpreter lock after the arguments are converted
// and takes it back before the result is, so guarded lambdas handle C++ values only and return an
// optional or a tuple instead of Python objects.
template <typename Real>
void RegisterVectorFamily(py::module &m, const std::string &prefix) {
  using kaldi::MatrixBase;
  using kaldi::MatrixIndexT;
  using kaldi::MatrixResizeType;
  using kaldi::MatrixTransposeType;
  using kaldi::SubVector;
  using kaldi::Vector;
  using kaldi::VectorBase;
  using Release = py::call_guard<py::gil_scoped_release>;
  // The double family releases the lock for the element-wise group too.
  using ReleaseD = std::conditional_t<std::is_same<Real, double>::value,
                                      Release, py::call_guard<>>;
  using Base = VectorBase<Real>;
  using Count = std::optional<MatrixIndexT>;

  const char *kFloorDoc =
      "Applies floor to all elements. Returns number of elements floored in "
      "floored_count if it is non-null.";
  const char *kCeilingDoc =
      "Applies ceiling to all elements. Returns number of elements changed "
      "in ceiled_count if it is non-null.";
  const char *kResizeDoc =
      "Set vector to a specified size (can be zero). The value of the new "
      "data depends on resize_type:   -if kSetZero, the new data will be "
      "zero   -if kUndefined, the new data will be undefined   -if "
      "kCopyData, the new data will be the same as the old data in any      "
      "shared positions, and zero elsewhere. This function takes time "
      "proportional to the number of data elements.";

  // kaldi protects the destructor of VectorBase so that only derived classes are deleted.
  // py::nodelete keeps the holder from deleting through the base pointer; without it this
  // instantiation would not compile. No constructor is bound on this class.
  BoundClass<Base, std::unique_ptr<Base, py::nodelete>> base(
      m, (prefix + "VectorBase").c_str(),
      "Provides a vector abstraction class.\n"
      "This class provides a way to work with vectors in kaldi.\n"
      "It encapsulates basic operations and memory optimizations.");
  // These methods work in place on the elements and serve owning vectors and views alike. Members
  // with several overloads, such as CopyFromVec and ApplyFloor, are wrapped in lambdas, since the
  // bare member name would not tell the compiler which one is meant.
  base.def("Dim", &Base::Dim, "Returns the dimension of the vector.")
      .def("SetZero", &Base::SetZero, "Set vector to all zeros.", ReleaseD())
      .def("IsZero", &Base::IsZero, "Returns true if matrix is all zeros.",
           py::arg("cutoff") = 1.0e-06, ReleaseD())
      .def("Set", &Base::Set,
           "Set all members of a vector to a specified value.", py::arg("f"),
           ReleaseD())
      .def("SetRandn", &Base::SetRandn,
           "Set vector to random normally-distributed noise.", ReleaseD())
      .def("SetRandUniform", &Base::SetRandUniform,
           "Sets to numbers uniformly distributed on (0,1)", ReleaseD())
      .def("RandCategorical", &Base::RandCategorical,
           "This function returns a random index into this vector, chosen "
           "with probability proportional to the corresponding element.  "
           "Requires that this->Min() >= 0 and this->Sum() > 0.")
      .def(
          "Floor",
          [](Base &self, const Base &v, Real floor_val, Count floored_count) {
            MatrixIndexT count = 0;
            // floored_count acts as a switch: the test asks whether a value was passed, not
            // whether it is nonzero. Passing 0 therefore turns counting on, and None hands kaldi a
            // null pointer. With v = (1, -2, 3) and a floor of 0, self becomes (1, 0, 3) and the
            // count is 1.
            self.Floor(v, floor_val, floored_count ? &count : nullptr);
            // Python receives the count as the return value, because the integer passed in cannot
            // be changed by the call. Without counting, the empty optional becomes None.
            return floored_count ? Count(count) : Count();
          },
          kFloorDoc, py::arg("v"), py::arg("floor_val"),
          py::arg("floored_count") = py::none(), ReleaseD())
      .def(
          "Ceiling",
          [](Base &self, const Base &v, Real ceil_val, Count ceiled_count) {
            MatrixIndexT count = 0;
            // Works as in Floor, with self as the destination and v left unchanged: v = (1, 5) and
            // a ceiling of 4 give (1, 4) and a count of 1.
            self.Ceiling(v, ceil_val, ceiled_count ? &count : nullptr);
            return ceiled_count ? Count(count) : Count();
          },
          kCeilingDoc, py::arg("v"), py::arg("ceil_val"),
          py::arg("ceiled_count") = py::none(), ReleaseD())
      .def("Pow", &Base::Pow, py::arg("v"), py::arg("power"), ReleaseD())
      .def("ApplyLog", &Base::ApplyLog,
           "Apply natural log to all elements.  Throw if any element of the "
           "vector is negative (but doesn't complain about zero; the log will "
           "be -infinity",
           ReleaseD())
      .def("ApplyLogAndCopy", &Base::ApplyLogAndCopy,
           "Apply natural log to another vector and put result in *this.",
           py::arg("v"), ReleaseD())
      .def("ApplyExp", &Base::ApplyExp,
           "Apply exponential to each value in vector.", ReleaseD())
      .def("ApplyAbs", &Base::ApplyAbs,
           "Take absolute value of each of the elements", ReleaseD())
      .def(
          "ApplyFloor",
          [](Base &self, Real floor_val, Count floored_count) {
            MatrixIndexT count = 0;
            // The in-place form of Floor: self is both source and destination. The count is again
            // made only when floored_count is not None.
            self.ApplyFloor(floor_val, floored_count ? &count : nullptr);
            return floored_count ? Count(count) : Count();
          },
          kFloorDoc, py::arg("floor_val"),
          py::arg("floored_count") = py::none(), ReleaseD())
      .def(
          "ApplyCeiling",
          [](Base &self, Real ceil_val, Count ceiled_count) {
            MatrixIndexT count = 0;
            // In place as well. An element equal to ceil_val keeps its value, for instance 4 under
            // a ceiling of 4.
            self.ApplyCeiling(ceil_val, ceiled_count ? &count : nullptr);
            return ceiled_count ? Count(count) : Count();
          },
          kCeilingDoc, py::arg("ceil_val"),
          py::arg("ceiled_count") = py::none(), ReleaseD())
      .def(
          "ApplyFloor",
          [](Base &self, const Base &floor_vec) {
            // Floors each element by the one at the same position and always returns the count:
            // (1, 5) with floors (2, 3) becomes (2, 5) and returns 1. A vector does not convert to
            // a number, so the scalar overload defined earlier is passed over and this one is
            // chosen.
            return self.ApplyFloor(floor_vec);
          },
          "Applies floor to all elements. Returns number of elements floored.",
          py::arg("floor_vec"), ReleaseD())
      .def("ApplySoftMax", &Base::ApplySoftMax,
           "Apply soft-max to vector and return normalizer (log sum of "
           "exponentials). This is the same as: \\f$ x(i) = exp(x(i)) / "
           "\\sum_i exp(x(i)) \\f$",
           ReleaseD())
      .def("ApplyLogSoftMax", &Base::ApplyLogSoftMax,
           "Applies log soft-max to vector and returns normalizer (log sum of "
           "exponentials). This is the same as: \\f$ x(i) = x(i) - "
           "log(\\sum_i exp(x(i))) \\f$",
           ReleaseD())
      .def("Tanh", &Base::Tanh,
           "Sets each element of *this to the tanh of the corresponding "
           "element of \"src\".",
           py::arg("src"), ReleaseD())
      .def("Sigmoid", &Base::Sigmoid,
           "Sets each element of *this to the sigmoid function of the "
           "corresponding element of \"src\".",
           py::arg("src"), ReleaseD())
      .def("ApplyPow", &Base::ApplyPow,
           "Take all  elements of vector to a power.", py::arg("power"),
           ReleaseD())
      .def("ApplyPowAbs", &Base::ApplyPowAbs,
           "Take the absolute value of all elements of a vector to a power. "
           "Include the sign of the input element if include_sign == true. If "
           "power is negative and the input value is zero, the output is set "
           "zero.",
           py::arg("power"), py::arg("include_sign") = false, ReleaseD())
      .def("Norm", &Base::Norm, "Compute the p-th norm of the vector.",
           py::arg("p"), Release())
      .def("ApproxEqual", &Base::ApproxEqual,
           "Returns true if ((*this)-other).Norm(2.0) <= tol * "
           "(*this).Norm(2.0).",
           py::arg("other"), py::arg("tol") = 0.01f)
      .def(
          "AddVec",
          [](Base &self, Real alpha, const Base &v) { self.AddVec(alpha, v); },
          "Add vector : *this = *this + alpha * rv (with casting between "
          "floats and doubles)",
          py::arg("alpha"), py::arg("v"), Release())
      .def(
          "CopyFromVec",
          [](Base &self, const Base &other) { self.CopyFromVec(other); },
          "Copy data from another vector (must match own size).",
          py::arg("other"), Release())
      .def("AddMatVec", &Base::AddMatVec,
           "Add matrix times vector : this <-- beta*this + alpha*M*v. Calls "
           "BLAS GEMV.",
           py::arg("alpha"), py::arg("M"), py::arg("trans"), py::arg("v"),
           py::arg("beta"), Release())
      .def("AddMatSvec", &Base::AddMatSvec,
           "This is as AddMatVec, except optimized for where v contains a lot "
           "of zeros.",
           py::arg("alpha"), py::arg("M"), py::arg("trans"), py::arg("v"),
           py::arg("beta"), Release())
      .def("ReplaceValue", &Base::ReplaceValue,
           "Set each element to y = (x == orig ? changed : x).",
           py::arg("orig"), py::arg("changed"), Release())
      .def(
          "MulElements", [](Base &self, const Base &v) { self.MulElements(v); },
          "Multiply element-by-element by another vector.", py::arg("v"),
          Release())
      .def(
          "DivElements", [](Base &self, const Base &v) { self.DivElements(v); },
          "Divide element-by-element by another vector.", py::arg("v"),
          Release())
      .def("Add", &Base::Add, "Add a constant to each element of a vector.",
           py::arg("c"), Release())
      .def("AddVecVec", &Base::AddVecVec,
           "Add element-by-element product of vectors: this <-- alpha * v .* "
           "r + beta*this .",
           py::arg("alpha"), py::arg("v"), py::arg("r"), py::arg("beta"),
           Release())
      .def("AddVecDivVec", &Base::AddVecDivVec,
           "Add element-by-element quotient of two vectors. this <---- "
           "alpha*v/r + beta*this",
           py::arg("alpha"), py::arg("v"), py::arg("r"), py::arg("beta"),
           Release())
      .def("Scale", &Base::Scale, "Multiplies all elements by this constant.",
           py::arg("alpha"), Release())
      .def(
          "Max", [](const Base &self) { return self.Max(); },
          "Returns the maximum value of any element, or -infinity for the "
          "empty vector.",
          Release())
      .def(
          "Max",
          [](const Base &self, MatrixIndexT index) {
            MatrixIndexT at = 0;
            // Passing an argument selects this overload, and the position is found by kaldi and
            // written to at. For (3, 9, 4) the result is (9.0, 1).
            Real value = self.Max(&at);
            // The tuple carries both results to Python, where at could not be handed back through
            // an integer argument. It is built as a C++ tuple because the lock is still released
            // here.
            return std::make_tuple(value, at);
          },
          "Returns the maximum value of any element, and the associated "
          "index. Error if vector is empty.",
          py::arg("index"), Release())
      .def(
          "Min", [](const Base &self) { return self.Min(); },
          "Returns the minimum value of any element, or +infinity for the "
          "empty vector.",
          Release())
      .def(
          "Min",
          [](const Base &self, MatrixIndexT index) {
            MatrixIndexT at = 0;
            // Mirrors Max: for (3, 9, 4) the result is (3.0, 0).
            Real value = self.Min(&at);
            return std::make_tuple(value, at);
          },
          "Returns the minimum value of any element, and the associated "
          "index. Error if vector is empty.",
          py::arg("index"), Release())
      .def("Sum", &Base::Sum, "Returns sum of the elements", Release())
      .def("SumLog", &Base::SumLog,
           "Returns sum of the logs of the elements.  More efficient than "
           "just taking log of each.  Will return NaN if any elements are "
           "negative.",
           Release())
      .def("AddRowSumMat", &Base::AddRowSumMat,
           "Does *this = alpha * (sum of rows of M) + beta * *this.",
           py::arg("alpha"), py::arg("M"), py::arg("beta") = 1.0, Release())
      .def("AddColSumMat", &Base::AddColSumMat,
           "Does *this = alpha * (sum of columns of M) + beta * *this.",
           py::arg("alpha"), py::arg("M"), py::arg("beta") = 1.0, Release())
      .def("AddDiagMat2", &Base::AddDiagMat2,
           "Add the diagonal of a matrix times itself: *this = diag(M M^T) +  "
           "beta * *this (if trans == kNoTrans), or *this = diag(M^T M) +  "
           "beta * *this (if trans == kTrans).",
           py::arg("alpha"), py::arg("M"), py::arg("trans") = kaldi::kNoTrans,
           py::arg("beta") = 1.0, Release())
      .def("AddDiagMatMat", &Base::AddDiagMatMat,
           "Add the diagonal of a matrix product: *this = diag(M N), assuming "
           "the \"trans\" arguments are both kNoTrans; for transpose "
           "arguments, it behaves as you would expect.",
           py::arg("alpha"), py::arg("M"), py::arg("trans"), py::arg("N"),
           py::arg("transN"), py::arg("beta") = 1.0, Release())
      .def("LogSumExp", &Base::LogSumExp,
           "Returns log(sum(exp())) without exp overflow If prune > 0.0, "
           "ignores terms less than the max - prune. [Note: in future, if "
           "prune = 0.0, it will take the max. For now, use -1 if you don't "
           "want it to prune.]",
           py::arg("prune") = -1.0, Release())
      .def(
          "Read",
          [](Base &self, std::istream &in, bool binary, bool add) {
            // Reads into the existing elements, since a base vector cannot change its size; the
            // data must have the dimension of self. This is the Read that views use, while the
            // owning class defines its own, which hides this one and may resize.
            self.Read(in, binary, add);
          },
          "Reads from C++ stream (option to add to existing contents). Throws "
          "exception on failure",
          py::arg("in"), py::arg("binary"), py::arg("add") = false, Release())
      .def(
          "Write",
          [](const Base &self, std::ostream &Out, bool binary) {
            self.Write(Out, binary);
          },
          "Writes to C++ stream (option to write in binary).", py::arg("Out"),
          py::arg("binary"), Release())
      .def("InvertElements", &Base::InvertElements, "Invert all elements.",
           Release())
      .def("SizeInBytes", &Base::SizeInBytes,
           "Returns the size in memory of the vector, in bytes.")
      .def("__repr__", [](const Base &self) { return TextForm(self); })
      .def("__getitem__",
           [](const Base &self, MatrixIndexT i) {
             // Negative indexes are refused and do not count from the end. The exception type
             // matters beyond the message: no __iter__ is bound here, so Python iterates by
             // calling __getitem__ with 0, 1, 2 and so on, and stops at the first IndexError.
             if (i < 0 || i >= self.Dim())
               throw py::index_error("index " + std::to_string(i) +
                                     " is out of range for a vector of "
                                     "dimension " +
                                     std::to_string(self.Dim()));
             // Widened to double to match Python's float; a float element set to 0.1 reads back as
             // 0.10000000149011612.
             return static_cast<double>(self(i));
           })
      .def("__setitem__",
           [](Base &self, MatrixIndexT i, Real value) {
             // The same bounds as for reading, checked before anything is written. For dimension
             // 3, the indexes 0 to 2 pass.
             if (i < 0 || i >= self.Dim())
               throw py::index_error("index " + std::to_string(i) +
                                     " is out of range for a vector of "
                                     "dimension " +
                                     std::to_string(self.Dim()));
             // Writes into the storage itself, so views and arrays laid over the same memory see
             // the new value.
             self(i) = value;
           })
      .def("numpy", &VectorNumpy<Real>);

  BoundClass<Vector<Real>, Base> owning(m, (prefix + "Vector").c_str(),
                                        py::buffer_protocol());
  // Answers buffer requests from DescribeVector, which needs the py::buffer_protocol() given to
  // the class above. This also lets an owning vector be passed to the view's buffer constructor.
  EnableCountedBuffer(owning, &DescribeVector<Real>);
  owning.def(py::init<>())
      .def(py::init<MatrixIndexT, MatrixResizeType>(), py::arg("size"),
           py::arg("resize_type") = kaldi::kSetZero)
      .def(py::init([](const Base &v) {
             // Accepts owning vectors and views of the same element type. The copy has storage of
             // its own, so later writes to v do not reach it.
             auto copy = std::make_unique<Vector<Real>>();
             // CopyFromVec requires equal dimensions, so the size is set first. kUndefined skips
             // the clearing, as every element is overwritten right after.
             copy->Resize(v.Dim(), kaldi::kUndefined);
             copy->CopyFromVec(v);
             return copy;
           }),
           "Copy-constructor from base-class, needed to copy from SubVector.",
           py::arg("v"))
      .def(
          "Read",
          [](Vector<Real> &self, std::istream &in, bool binary, bool add) {
            // Reading straight into self could reallocate memory that a view still points to, so a
            // plain read of a viewed vector goes through a temporary. With add set, or with no
            // view, the direct path below is taken.
            if (!add && IsViewed(self)) {
              // Only a read of the same dimension can keep viewed storage.
              Vector<Real> tmp;
              {
                // Covers the slow part only. tmp is local and so out of reach of other threads;
                // the lock is back before self is compared and written.
                py::gil_scoped_release release;
                tmp.Read(in, binary, false);
              }
              // With a viewed vector of dimension 3, data of dimension 3 goes straight on to the
              // copy, while data of dimension 2 calls CheckReallocatable first. The stream has
              // been consumed either way, but self is still unchanged at this point.
              if (tmp.Dim() != self.Dim()) CheckReallocatable(self, "Read");
              // Overwrites the elements where they are, which keeps the pointers held by views
              // valid. A failed read never gets here, so it leaves self intact.
              self.CopyFromVec(tmp);
              return;
            }
            // Done with the lock held and directly before the mark on the next line, so two
            // threads cannot both pass this check and then read into the same storage.
            CheckNotReallocating(StorageKey(self));
            // Stays in force while self.Read runs unlocked. It is declared before release so that
            // it is destroyed after it, once the lock has been taken back.
            ReallocationScope busy(StorageKey(self));
            py::gil_scoped_release release;
            self.Read(in, binary, add);
          },
          "Reads from C++ stream (option to add to existing contents).Throws "
          "exception on failure",
          py::arg("in"), py::arg("binary"), py::arg("add") = false)
      .def(
          "Resize",
          [](Vector<Real> &self, MatrixIndexT length,
             MatrixResizeType resize_type) {
            // Comes before Resize so that a refused call changes nothing. The method has no call
            // guard: the lock stays held from the check to the resize, and no other Python thread
            // can create a view in between.
            CheckResize(self, length);
            self.Resize(length, resize_type);
          },
          kResizeDoc, py::arg("length"),
          py::arg("resize_type") = kaldi::kSetZero)
      .def("from_numpy", &VectorFromNumpy<Real>);
  // The pair to_bytes and from_bytes exists for the double vector only. Both types can be pickled
  // through the definition after this block.
  if (std::is_same<Real, double>::value) {
    owning
        .def("to_bytes",
             [](const Vector<Real> &self) {
               // from_bytes parses this output with binary set to false, so the mode must stay the
               // same on both sides.
               return py::bytes(WriteToString(self, false));
             })
        .def(
            "from_bytes",
            [](Vector<Real> &self, const std::string &in, bool add) {
              // The stream works on its own copy of the bytes.
              std::istringstream is(in);
              // Follows the same rule as Read: viewed storage is refilled in place and not
              // reallocated. The lock is kept throughout this method, so the answer of IsViewed
              // still holds when the elements are copied.
              if (!add && IsViewed(self)) {
                Vector<Real> tmp;
                // Parses the text form, for example "[ 1 2 3 ]" for a vector of dimension 3. If
                // parsing throws, self has not been touched.
                tmp.Read(is, false, false);
                // Equal dimensions need no new storage, so CheckReallocatable is asked only when
                // they differ.
                if (tmp.Dim() != self.Dim())
                  CheckReallocatable(self, "from_bytes");
                // Fills the existing storage, so the views show the new values.
                self.CopyFromVec(tmp);
                return;
              }
              self.Read(is, false, add);
            },
            py::arg("in"), py::arg("add") = false);
  }
  // Pickling is defined on the owning class alone. A view can be pickled by copying it into an
  // owning vector first, through the constructor that takes a base.
  owning.def(
      py::pickle([](const Vector<Real> &self) { return BinaryState(self); },
                 [](const py::tuple &state) {
                   // Undoes BinaryState, so a change to the layout of the state has to be made in
                   // both functions.
                   return FromBinaryState<Vector<Real>>(state);
                 }));

  BoundClass<SubVector<Real>, Base> view(m, (prefix + "SubVector").c_str());
  // The view's one constructor in this binding takes an object with the buffer protocol, such as a
  // numpy array or an owning vector, and shares its memory. Format, dimension and stride are
  // checked there, so a float64 array is refused by the float view instead of being converted.
  view.def("__init__", &InitSubVectorFromBuffer<Real>,
           py::detail::is_new_style_constructor());
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_MATRIX_VECTOR_BINDING_INL_H_
