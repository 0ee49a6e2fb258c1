// Views never dangle: the one mechanism that keeps numpy arrays, exported
// buffers and sub-views of toolkit storage valid.
//
// Every Python-visible view of the storage of a toolkit object is counted
// here under a key, the address of the toolkit object whose storage it shows
// (a Matrix<Real> or Vector<Real> as its MatrixBase / VectorBase, or any other
// object), for exactly as long as the view lives:
//   - numpy arrays made by NumpyView() (their base is the Python object; the
//     count follows a weak reference to the array, and every array sliced
//     from it keeps it alive);
//   - buffers exported through EnableCountedBuffer() (counted from
//     bf_getbuffer to bf_releasebuffer, so memoryview, numpy.asarray and
//     sub-views built from a buffer are all covered);
//   - sub-view objects (Row, Range, a returned SubVector or SubMatrix) tied
//     to their parent with TieView(), which also keeps the parent alive.
//
// Rule for every binding, now and later: a binding that hands an owning
// Matrix or Vector to code that may reallocate it (Resize, Read into it,
// from_numpy, an output taken by pointer or reference and resized in place,
// Swap, GeneralMatrix::GetMatrix, ...) first calls one of the Check...()
// functions below, with the interpreter lock held and before releasing it.
// They raise BufferError (py::buffer_error) when views of the object's
// storage exist and the call would replace that storage; an object without
// storage (null data) or a resize to the same shape, which keeps the storage,
// is always allowed.  Writing elements in place needs no check.
//
// A binding that returns a view of an object's storage either builds it with
// NumpyView() (numpy arrays) or calls TieView(view, owner, key) on the new
// Python object (sub-vectors and sub-matrices).
//
// All functions must be called with the interpreter lock held.
#ifndef ZEMBA_EXTENSIONS_COMMON_STORAGE_GUARD_H_
#define ZEMBA_EXTENSIONS_COMMON_STORAGE_GUARD_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zemba {

namespace py = pybind11;

// Number of live views counted under `key`.
int NumViews(const void *key);
// Counting primitives, for view kinds not covered below.
void AddView(const void *key);
void RemoveView(const void *key);

// Raises BufferError naming `operation` if views of `key` exist and
// `has_storage` is true.
void CheckNoViews(const void *key, bool has_storage, const char *operation);

// Keys: always the address of the base-class subobject, so every binding
// agrees on the key of one toolkit object.
template <typename Real>
inline const void *StorageKey(const kaldi::MatrixBase<Real> &m) {
  return static_cast<const void *>(&m);
}
template <typename Real>
inline const void *StorageKey(const kaldi::VectorBase<Real> &v) {
  return static_cast<const void *>(&v);
}

// Before m.Resize(rows, cols, resize_type, stride_type): refuses only when
// the resize would replace viewed storage.
template <typename Real>
void CheckResize(const kaldi::Matrix<Real> &m, kaldi::MatrixIndexT rows,
                 kaldi::MatrixIndexT cols,
                 kaldi::MatrixResizeType resize_type = kaldi::kSetZero,
                 kaldi::MatrixStrideType stride_type = kaldi::kDefaultStride) {
  bool same_shape = rows == m.NumRows() && cols == m.NumCols();
  bool keeps_storage =
      same_shape &&
      !(resize_type == kaldi::kCopyData &&
        stride_type == kaldi::kStrideEqualNumCols && m.Stride() != m.NumCols());
  if (!keeps_storage)
    CheckNoViews(StorageKey(m), m.Data() != nullptr, "Resize");
}

// Before v.Resize(dim, ...).
template <typename Real>
void CheckResize(const kaldi::Vector<Real> &v, kaldi::MatrixIndexT dim) {
  if (dim != v.Dim())
    CheckNoViews(StorageKey(v), v.Data() != nullptr, "Resize");
}

// Before a call whose new size is not known in advance (Read, Swap, an
// output resized by the toolkit): refuses whenever viewed storage exists.
template <typename Real>
void CheckReallocatable(const kaldi::Matrix<Real> &m, const char *operation) {
  CheckNoViews(StorageKey(m), m.Data() != nullptr, operation);
}
template <typename Real>
void CheckReallocatable(const kaldi::Vector<Real> &v, const char *operation) {
  CheckNoViews(StorageKey(v), v.Data() != nullptr, operation);
}

// True if reallocating the object now could leave a view dangling.
template <typename Real>
bool IsViewed(const kaldi::MatrixBase<Real> &m) {
  return m.Data() != nullptr && NumViews(StorageKey(m)) > 0;
}
template <typename Real>
bool IsViewed(const kaldi::VectorBase<Real> &v) {
  return v.Data() != nullptr && NumViews(StorageKey(v)) > 0;
}

// Marks `key` as being reallocated for the scope's life, around a call that
// releases the interpreter lock: meanwhile other threads can neither make
// views of it nor start another reallocating call on it (BufferError).
// Construct and destroy it with the lock held:
//   zemba::CheckReallocatable(m, "Read");
//   zemba::ReallocationScope busy(zemba::StorageKey(m));
//   { py::gil_scoped_release release; m.Read(is, binary); }
class ReallocationScope {
 public:
  explicit ReallocationScope(const void *key);
  ~ReallocationScope();
  ReallocationScope(const ReallocationScope &) = delete;
  ReallocationScope &operator=(const ReallocationScope &) = delete;

 private:
  const void *key_;
};

// Raises BufferError if `key` is inside a ReallocationScope.
void CheckNotReallocating(const void *key);

// Counts `view` as a view of `key` and keeps `owner` alive until `view` is
// collected.  `view` must be an instance of a bound class.
void TieView(py::handle view, py::handle owner, const void *key);

// A writeable numpy array over `data` with the given shape and byte strides,
// whose base is `owner`, counted as a view of `key` while it (or any array
// derived from it) lives.  A null `data` gives a new empty array of that
// shape, tied to nothing.
py::array NumpyView(py::handle owner, const void *key, const py::dtype &dtype,
                    std::vector<py::ssize_t> shape,
                    std::vector<py::ssize_t> strides, void *data);

// What an exported buffer shows.
struct ExportedStorage {
  void *data = nullptr;
  const void *key = nullptr;  // counted while the buffer is held
  py::ssize_t itemsize = 0;
  const char *format = nullptr;  // static string
  int ndim = 1;
  py::ssize_t shape[2] = {0, 0};
  py::ssize_t strides[2] = {0, 0};  // in bytes
};

// Fills `out` from the Python object `obj`; returns false when `obj` holds
// no toolkit object (then the request fails with BufferError "Error getting
// buffer").
typedef bool (*DescribeStorageFn)(PyObject *obj, ExportedStorage *out);

// Gives the bound class `cls` (registered with py::buffer_protocol()) a
// counted buffer export described by `describe`; Python subclasses inherit
// it.
void EnableCountedBuffer(py::handle cls, DescribeStorageFn describe);

// A buffer held from a Python exporter, released when the pointer dies.
struct BufferRelease {
  void operator()(Py_buffer *buffer) const;
};
typedef std::unique_ptr<Py_buffer, BufferRelease> HeldBuffer;

// Requests a buffer with strides and format (not necessarily writable) from
// `obj`; raises the exporter's error if the request fails.
HeldBuffer RequestBuffer(py::handle obj);

// Keeps `buffer` held until `view` (an instance of a bound class, possibly
// still being constructed) is collected, so that the exporter can neither
// die nor (if it counts exports) reallocate while the view lives.
void AttachBuffer(HeldBuffer buffer, py::handle view);

// An argument converted like `T &` that also keeps the Python object it came
// from (so that a view made from it can keep that object alive).  None and
// objects without a toolkit value do not convert.
template <typename T>
struct __attribute__((visibility("hidden"))) WithHandle {
  T *value = nullptr;
  py::handle handle;
  T &operator*() const { return *value; }
  T *operator->() const { return value; }
};

// A Python object already made, returned under the class name of T (so
// that signatures name the class, not `object`).
template <typename T>
struct __attribute__((visibility("hidden"))) Typed {
  py::object object;
};

// Makes `view` (a new sub-vector or sub-matrix object) keep `owner` alive
// and count against the owner's storage.
template <typename View, typename Owner>
Typed<std::decay_t<View>> TiedView(View &&view,
                                   const WithHandle<Owner> &owner) {
  py::object result = py::cast(std::forward<View>(view));
  TieView(result, owner.handle, StorageKey(*owner));
  return {std::move(result)};
}

}  // namespace zemba

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<zemba::WithHandle<T>> {
  PYBIND11_TYPE_CASTER(zemba::WithHandle<T>, make_caster<T>::name);

  bool load(handle src, bool convert) {
    make_caster<T> inner;
    if (!inner.load(src, convert)) return false;
    T *ptr = static_cast<T *>(inner);
    if (ptr == nullptr) return false;
    value.value = ptr;
    value.handle = src;
    return true;
  }

  static handle cast(const zemba::WithHandle<T> &src, return_value_policy,
                     handle) {
    return src.handle.inc_ref();
  }
};

template <typename T>
struct type_caster<zemba::Typed<T>> {
  PYBIND11_TYPE_CASTER(zemba::Typed<T>, make_caster<T>::name);

  bool load(handle, bool) { return false; }

  static handle cast(const zemba::Typed<T> &src, return_value_policy, handle) {
    return src.object.inc_ref();
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_COMMON_STORAGE_GUARD_H_
