/*
 * Counts the live views of each storage key and refuses operations that would free or move memory
 * those views still show. Views enter the count as numpy arrays, exported buffers or tied
 * sub-views, and each kind has its own release hook that ends in RemoveView: a weak reference
 * callback, the buffer release slot or a capsule destructor. ReallocationScope adds a second table
 * of busy keys, which blocks new views while a call works with the interpreter lock released. The
 * tables are plain process-wide maps without a mutex, so the interpreter lock is what serialises
 * access to them.
 */
#include "extensions/common/storage-guard.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace zemba {

namespace {

// Live views per key; entries are erased when their count drops to zero.
// Touched only with the interpreter lock held.
std::unordered_map<const void *, int> &ViewCounts() {
  // Allocated once and never freed, so a view released late in process exit still finds a valid
  // table.
  static auto *counts = new std::unordered_map<const void *, int>();
  return *counts;
}

// Keys inside a ReallocationScope, with their nesting depth.
std::unordered_map<const void *, int> &Reallocating() {
  static auto *keys = new std::unordered_map<const void *, int>();
  return *keys;
}

// numpy arrays being watched: weak reference -> key.
std::unordered_map<PyObject *, const void *> &WatchedArrays() {
  static auto *arrays = new std::unordered_map<PyObject *, const void *>();
  return *arrays;
}

// Called when a watched array dies; receives the weak reference.
PyObject *ArrayDied(PyObject *, PyObject *weakref) {
  auto &arrays = WatchedArrays();
  auto it = arrays.find(weakref);
  if (it != arrays.end()) {
    RemoveView(it->second);
    arrays.erase(it);
    Py_DECREF(weakref);  // the reference kept in the table
  }
  Py_RETURN_NONE;
}

PyMethodDef array_died_def = {"_storage_view_released", ArrayDied, METH_O,
                              nullptr};

PyObject *ArrayDiedCallback() {
  // One callback object serves all watched arrays; ArrayDied recovers the key from the weak
  // reference it is passed.
  static PyObject *callback = PyCFunction_New(&array_died_def, nullptr);
  return callback;
}

// What a TieView capsule holds.
struct Tie {
  PyObject *owner;
  const void *key;
};

void ReleaseTie(PyObject *capsule) {
  auto *tie = static_cast<Tie *>(PyCapsule_GetPointer(capsule, "zemba.tie"));
  if (tie == nullptr) {
    // A capsule destructor cannot report an error, so the one set by the failed lookup is cleared.
    PyErr_Clear();
    return;
  }
  // The count goes before the owner: dropping the owner may destroy the toolkit object, whose
  // address is the key and could then be reused.
  RemoveView(tie->key);
  Py_XDECREF(tie->owner);
  delete tie;
}

void ReleaseHeldBuffer(PyObject *capsule) {
  auto *buffer =
      static_cast<Py_buffer *>(PyCapsule_GetPointer(capsule, "zemba.buffer"));
  if (buffer == nullptr) {
    PyErr_Clear();
    return;
  }
  PyBuffer_Release(buffer);
  delete buffer;
}

// Buffer export: which describe function serves which bound class.
std::unordered_map<PyTypeObject *, DescribeStorageFn> &Describers() {
  static auto *describers =
      new std::unordered_map<PyTypeObject *, DescribeStorageFn>();
  return *describers;
}

// Walks the method resolution order, so the nearest registered class wins. For a Python subclass
// of a bound class, entry 0 misses and a later entry finds the bound class.
DescribeStorageFn FindDescriber(PyTypeObject *type) {
  auto &describers = Describers();
  PyObject *mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto it = describers.find(
        reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
    if (it != describers.end()) return it->second;
  }
  return nullptr;
}

int CountedGetBuffer(PyObject *obj, Py_buffer *view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "Error getting buffer");
    return -1;
  }
  view->obj = nullptr;
  DescribeStorageFn describe = FindDescriber(Py_TYPE(obj));
  auto storage = std::make_unique<ExportedStorage>();
  bool ok = false;
  // This runs as a C slot called by the interpreter, so no C++ exception may leave it.
  try {
    ok = describe != nullptr && describe(obj, storage.get());
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    PyErr_SetString(PyExc_BufferError, "Error getting buffer");
    return -1;
  }
  if (Reallocating().count(storage->key) != 0) {
    PyErr_SetString(PyExc_BufferError,
                    "the object's storage is being reallocated by a call in "
                    "another thread");
    return -1;
  }
  std::memset(view, 0, sizeof(Py_buffer));
  view->buf = storage->data;
  view->itemsize = storage->itemsize;
  view->len = storage->itemsize;
  // For example, a 3x4 matrix of 4-byte items gives 4 * 3 * 4 = 48 bytes.
  for (int d = 0; d < storage->ndim; ++d) view->len *= storage->shape[d];
  view->readonly = 0;
  if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT)
    view->format = const_cast<char *>(storage->format);
  view->ndim = 1;
  if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) {
    view->ndim = storage->ndim;
    view->shape = storage->shape;
    view->strides = storage->strides;
  }
  AddView(storage->key);
  // shape and strides point into this struct, so it must stay on the heap until
  // CountedReleaseBuffer deletes it.
  view->internal = storage.release();
  Py_INCREF(obj);
  view->obj = obj;
  return 0;
}

// Leaves view->obj alone: PyBuffer_Release drops that reference itself after calling this slot.
void CountedReleaseBuffer(PyObject *, Py_buffer *view) {
  auto *storage = static_cast<ExportedStorage *>(view->internal);
  if (storage == nullptr) return;
  RemoveView(storage->key);
  delete storage;
  view->internal = nullptr;
}

}  // namespace

int NumViews(const void *key) {
  auto &counts = ViewCounts();
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void AddView(const void *key) { ++ViewCounts()[key]; }

// An unknown key is ignored. A count of 2 falls to 1 and stays; a count of 1 falls to 0 and the
// entry is erased.
void RemoveView(const void *key) {
  auto &counts = ViewCounts();
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second <= 0) counts.erase(it);
}

// Performs no check itself, so the caller must run one of the checks first. Nested scopes on one
// key count 1, 2, then back to 1, and the key stays busy until the outermost ends.
ReallocationScope::ReallocationScope(const void *key) : key_(key) {
  ++Reallocating()[key];
}

ReallocationScope::~ReallocationScope() {
  auto &keys = Reallocating();
  auto it = keys.find(key_);
  if (it != keys.end() && --it->second <= 0) keys.erase(it);
}

void CheckNotReallocating(const void *key) {
  if (Reallocating().count(key) != 0)
    throw py::buffer_error(
        "the object's storage is being reallocated by a call in another "
        "thread");
}

void CheckNoViews(const void *key, bool has_storage, const char *operation) {
  // Comes before the storage test, so even an object with null data is refused while another call
  // is reallocating it.
  CheckNotReallocating(key);
  if (!has_storage) return;
  int n = NumViews(key);
  if (n > 0) {
    throw py::buffer_error(
        std::string(operation) + " would reallocate storage that " +
        std::to_string(n) + (n == 1 ? " view still uses" : " views still use") +
        " (numpy arrays, buffers or sub-views); delete them first");
  }
}

void TieView(py::handle view, py::handle owner, const void *key) {
  CheckNotReallocating(key);
  auto *tie = new Tie{owner.ptr(), key};
  PyObject *capsule = PyCapsule_New(tie, "zemba.tie", &ReleaseTie);
  if (capsule == nullptr) {
    // Neither the owner reference nor the count has been taken yet, so only the struct needs
    // freeing.
    delete tie;
    throw py::error_already_set();
  }
  // From here the capsule owns the tie.
  Py_XINCREF(owner.ptr());
  // Counted before keep_alive_impl: if that throws, destroying holder runs ReleaseTie, which
  // undoes both the count and the reference.
  AddView(key);
  py::object holder = py::reinterpret_steal<py::object>(capsule);
  py::detail::keep_alive_impl(view, holder);
}

py::array NumpyView(py::handle owner, const void *key, const py::dtype &dtype,
                    std::vector<py::ssize_t> shape,
                    std::vector<py::ssize_t> strides, void *data) {
  CheckNotReallocating(key);
  // The new array has its own memory, so it takes no count and does not block a later resize.
  if (data == nullptr) return py::array(dtype, shape);
  py::array array(dtype, std::move(shape), std::move(strides), data, owner);
  PyObject *weakref = PyWeakref_NewRef(array.ptr(), ArrayDiedCallback());
  if (weakref == nullptr) throw py::error_already_set();
  // A weak reference that dies before its array never runs its callback, and the count would then
  // never drop.
  WatchedArrays()[weakref] = key;  // owns the reference to the weakref
  AddView(key);
  return array;
}

void EnableCountedBuffer(py::handle cls, DescribeStorageFn describe) {
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  if (type->tp_as_buffer == nullptr)
    py::pybind11_fail("EnableCountedBuffer: class lacks py::buffer_protocol()");
  Describers()[type] = describe;
  type->tp_as_buffer->bf_getbuffer = &CountedGetBuffer;
  type->tp_as_buffer->bf_releasebuffer = &CountedReleaseBuffer;
}

void BufferRelease::operator()(Py_buffer *buffer) const {
  PyBuffer_Release(buffer);
  delete buffer;
}

HeldBuffer RequestBuffer(py::handle obj) {
  // Held with a plain delete until the request succeeds, because a buffer that was never filled
  // must not go through PyBuffer_Release.
  auto buffer = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(obj.ptr(), buffer.get(),
                         PyBUF_STRIDES | PyBUF_FORMAT) != 0)
    throw py::error_already_set();
  return HeldBuffer(buffer.release());
}

void AttachBuffer(HeldBuffer buffer, py::handle view) {
  PyObject *capsule =
      PyCapsule_New(buffer.get(), "zemba.buffer", &ReleaseHeldBuffer);
  // buffer still owns the request here, so the throw releases it exactly once.
  if (capsule == nullptr) throw py::error_already_set();
  buffer.release();  // owned by the capsule from here
  py::object holder = py::reinterpret_steal<py::object>(capsule);
  py::detail::keep_alive_impl(view, holder);
}

}  // namespace zemba
