/*
 * Turns Python sequences into the vectors kaldi works on, and kaldi posteriors back into Python
 * lists. Loading goes inward, from posterior to frame to id and weight, and the first item of the
 * wrong shape makes the whole load return false with no Python error left set. Building goes
 * outward through one FrameBuilder per result and throws if Python cannot allocate. All of it
 * touches Python objects, so the interpreter lock must be held throughout.
 */
#include "extensions/hmm/posterior-convert.h"

#include <climits>
#include <cstring>

namespace py = pybind11;
using kaldi::BaseFloat;

namespace zemba_hmm {

namespace {

// A list or tuple, or any other sequence but str and bytes, as a fast
// sequence (new reference), or null (no Python error left set).
PyObject *FastSequence(PyObject *src) {
  // Strings and bytes pass PySequence_Check too, so they are turned away first; otherwise b"ab"
  // would load as the ids 97 and 98.
  if (PyUnicode_Check(src) || PyBytes_Check(src) || PyByteArray_Check(src) ||
      !PySequence_Check(src))
    return nullptr;
  // A list or tuple comes back as itself with one more reference; another sequence is copied into
  // a new list.
  PyObject *seq = PySequence_Fast(src, "");
  if (seq == nullptr) PyErr_Clear();
  return seq;
}

// An int (or an object with __index__, never a float) within 32 bits.
bool LoadInt32(PyObject *item, int32 *out) {
  long v;
  // A bool is not an exact int, so it takes the __index__ branch, where True loads as 1.
  if (PyLong_CheckExact(item)) {
    int overflow = 0;
    v = PyLong_AsLongAndOverflow(item, &overflow);
    if (overflow != 0) return false;
  } else if (!PyFloat_Check(item) && PyIndex_Check(item)) {
    PyObject *index = PyNumber_Index(item);
    if (index == nullptr) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    v = PyLong_AsLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0) return false;
  } else {
    return false;
  }
  // -1 is both a valid value and the error mark, so only a pending Python error tells them apart.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  // Where long has 64 bits, 2147483648 gets this far and must be refused, not wrapped to a
  // negative id.
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int32>(v);
  return true;
}

// Looser than LoadInt32: the int 1 loads as 1.0, and the value is narrowed from double to
// BaseFloat.
bool LoadWeight(PyObject *item, BaseFloat *out) {
  double d;
  if (PyFloat_CheckExact(item)) {
    d = PyFloat_AS_DOUBLE(item);
  } else {
    if (!PyNumber_Check(item) || PyUnicode_Check(item)) return false;
    d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  *out = static_cast<BaseFloat>(d);
  return true;
}

// Releases a fast sequence on every path.
struct SeqRef {
  // Owned reference, or null when FastSequence refused the object.
  PyObject *seq;
  explicit SeqRef(PyObject *s) : seq(s) {}
  ~SeqRef() { Py_XDECREF(seq); }
};

}  // namespace

// An empty sequence succeeds with an empty vector. On false, the output may be partly filled and
// must not be used.
bool LoadInt32Sequence(py::handle src, std::vector<int32> *out) {
  SeqRef seq(FastSequence(src.ptr()));
  if (seq.seq == nullptr) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.seq);
  PyObject **items = PySequence_Fast_ITEMS(seq.seq);
  out->resize(static_cast<size_t>(n));
  int32 *data = out->data();
  for (Py_ssize_t i = 0; i < n; i++)
    if (!LoadInt32(items[i], &data[i])) return false;
  return true;
}

bool LoadPosteriorFrame(py::handle src,
                        std::vector<std::pair<int32, BaseFloat> > *out) {
  SeqRef seq(FastSequence(src.ptr()));
  if (seq.seq == nullptr) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.seq);
  PyObject **items = PySequence_Fast_ITEMS(seq.seq);
  out->resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *pair = items[i];
    // Exact pairs, the usual case, are read through borrowed references without a FastSequence
    // call; lists such as [3, 0.5] take the slower way below.
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
      if (!LoadInt32(PyTuple_GET_ITEM(pair, 0), &(*out)[i].first) ||
          !LoadWeight(PyTuple_GET_ITEM(pair, 1), &(*out)[i].second))
        return false;
      continue;
    }
    SeqRef p(FastSequence(pair));
    if (p.seq == nullptr || PySequence_Fast_GET_SIZE(p.seq) != 2) return false;
    PyObject **pi = PySequence_Fast_ITEMS(p.seq);
    if (!LoadInt32(pi[0], &(*out)[i].first) ||
        !LoadWeight(pi[1], &(*out)[i].second))
      return false;
  }
  return true;
}

bool LoadPosterior(py::handle src, kaldi::Posterior *out) {
  SeqRef seq(FastSequence(src.ptr()));
  if (seq.seq == nullptr) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.seq);
  PyObject **items = PySequence_Fast_ITEMS(seq.seq);
  out->resize(static_cast<size_t>(n));
  for (Py_ssize_t t = 0; t < n; t++)
    if (!LoadPosteriorFrame(items[t], &(*out)[t])) return false;
  return true;
}

namespace {

// Builds frame lists, reusing the float object of the previous weight when
// the next one is equal (floats are immutable).
class FrameBuilder {
 public:
  ~FrameBuilder() { Py_XDECREF(last_weight_); }
  // Returns a new reference that the caller must take over.
  PyObject *Frame(const std::vector<std::pair<int32, BaseFloat> > &frame) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(frame.size()));
    if (list == nullptr) throw py::error_already_set();
    for (size_t i = 0; i < frame.size(); i++) {
      PyObject *tuple = PyTuple_New(2);
      PyObject *id = PyLong_FromLong(frame[i].first);
      PyObject *weight = Weight(frame[i].second);
      // All three objects are made before this one test, so whichever exist are released together
      // with the list.
      if (tuple == nullptr || id == nullptr || weight == nullptr) {
        Py_XDECREF(tuple);
        Py_XDECREF(id);
        Py_XDECREF(weight);
        Py_DECREF(list);
        throw py::error_already_set();
      }
      // The SET_ITEM macros take over the references, so nothing is released after them.
      PyTuple_SET_ITEM(tuple, 0, id);
      PyTuple_SET_ITEM(tuple, 1, weight);
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), tuple);
    }
    return list;
  }

 private:
  PyObject *Weight(BaseFloat w) {
    // Compared bit for bit, so that -0.0 and NaNs get objects of their own.
    if (last_weight_ != nullptr &&
        std::memcmp(&w, &last_value_, sizeof(w)) == 0) {
      Py_INCREF(last_weight_);
      return last_weight_;
    }
    PyObject *obj = PyFloat_FromDouble(w);
    if (obj == nullptr) return nullptr;
    Py_XDECREF(last_weight_);
    // Two references are needed: one kept here for reuse, one for the caller.
    Py_INCREF(obj);
    last_weight_ = obj;
    last_value_ = w;
    return obj;
  }
  // last_value_ means something only while this is not null.
  PyObject *last_weight_ = nullptr;
  BaseFloat last_value_ = 0;
};

}  // namespace

py::list FrameToList(const std::vector<std::pair<int32, BaseFloat> > &frame) {
  FrameBuilder builder;
  return py::reinterpret_steal<py::list>(builder.Frame(frame));
}

py::list PosteriorToList(const kaldi::Posterior &post) {
  // One builder serves all frames, so a posterior whose weights are all 1.0 shares a single float
  // object.
  FrameBuilder builder;
  py::list out(post.size());
  for (size_t t = 0; t < post.size(); t++)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(t),
                    builder.Frame(post[t]));
  return out;
}

}  // namespace zemba_hmm
