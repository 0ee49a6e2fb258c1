// FST bytes: OpenFst's binary image of one FST, read from and written to
// Python objects with a single copy of the data.
#ifndef ZEMBA_EXTENSIONS_FSTEXT_FST_BYTES_H_
#define ZEMBA_EXTENSIONS_FSTEXT_FST_BYTES_H_

#include <fst/fst.h>
#include <fst/properties.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "base/kaldi-error.h"
#include "fstext/fst-error.h"

namespace zemba {

// A read-only view of the bytes of a Python bytes, bytearray or str (its
// UTF-8 form), holding a reference to the object so that the bytes stay put
// while the view lives. Used with the interpreter lock held.
struct BytesView {
  pybind11::object owner;
  const char *data = nullptr;
  size_t size = 0;
};

// An input stream buffer over memory that it does not own; seeking works,
// as OpenFst's aligned readers need it.
class MemoryInputBuffer : public std::streambuf {
 public:
  MemoryInputBuffer(const char *data, size_t size) {
    char *p = const_cast<char *>(data);
    setg(p, p, p + size);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur)
      base = gptr() - eback();
    else if (dir == std::ios_base::end)
      base = egptr() - eback();
    return seekpos(pos_type(base + off), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    off_type p = off_type(pos);
    if (!(which & std::ios_base::in) || p < 0 || p > egptr() - eback())
      return pos_type(off_type(-1));
    setg(eback(), eback() + p, egptr());
    return pos;
  }
};

// A growing output buffer; the caller takes the bytes with data()/size().
class MemoryOutputBuffer : public std::streambuf {
 public:
  MemoryOutputBuffer() { buffer_.reserve(1 << 16); }
  const char *data() const { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      buffer_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    buffer_.append(s, static_cast<size_t>(n));
    return n;
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    // Only position queries (tellp) are answered.
    if (off == 0 && dir == std::ios_base::cur && (which & std::ios_base::out))
      return pos_type(off_type(buffer_.size()));
    return pos_type(off_type(-1));
  }

 private:
  std::string buffer_;
};

// The FST bytes of `fst`: header, symbol tables when present, body. Raises
// KaldiFatalError when OpenFst's writer fails.
template <class Arc>
pybind11::bytes FstToBytes(const fst::Fst<Arc> &fst) {
  MemoryOutputBuffer buffer;
  bool ok;
  {
    std::ostream strm(&buffer);
    fst::FstWriteOptions opts("<unspecified>", true, true, true,
                              FLAGS_fst_align, true);
    ok = fst.Write(strm, opts) && strm.good();
  }
  if (!ok)
    throw kaldi::KaldiFatalError("Writing FST: error writing FST of type " +
                                 fst.Type());
  PyObject *obj = PyBytes_FromStringAndSize(
      buffer.data(), static_cast<Py_ssize_t>(buffer.size()));
  if (obj == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  return pybind11::reinterpret_steal<pybind11::bytes>(obj);
}

// Reads an FST of type F (fst::VectorFst<A>, fst::ConstFst<A>) from FST
// bytes. Raises KaldiFatalError "Reading FST: error reading FST header" when
// no header can be read; returns null when the header names another FST or
// arc type or the body is damaged.
template <class F>
std::unique_ptr<F> FstFromBytes(const char *data, size_t size) {
  MemoryInputBuffer buffer(data, size);
  std::istream strm(&buffer);
  fst::FstHeader header;
  if (!header.Read(strm, "<unspecified>"))
    throw kaldi::KaldiFatalError("Reading FST: error reading FST header");
  fst::FstReadOptions opts("<unspecified>", &header);
  try {
    return std::unique_ptr<F>(F::Read(strm, opts));
  } catch (const std::bad_alloc &) {
    // A damaged count in the body asked for more memory than exists.
    return nullptr;
  } catch (const std::length_error &) {
    return nullptr;
  }
}

template <class F>
std::unique_ptr<F> FstFromBytes(const BytesView &bytes) {
  return FstFromBytes<F>(bytes.data, bytes.size);
}

// The pickle state of a VectorFst: a one-element tuple of FST bytes.
template <class F>
std::unique_ptr<F> FstFromPickleState(const pybind11::tuple &state) {
  if (state.size() != 1) throw std::runtime_error("Invalid state!");
  BytesView bytes = state[0].cast<BytesView>();
  return FstFromBytes<F>(bytes);
}

}  // namespace zemba

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zemba::BytesView> {
 public:
  PYBIND11_TYPE_CASTER(zemba::BytesView, _("str"));

  bool load(handle src, bool) {
    if (!src) return false;
    PyObject *o = src.ptr();
    if (PyBytes_Check(o)) {
      value.data = PyBytes_AS_STRING(o);
      value.size = static_cast<size_t>(PyBytes_GET_SIZE(o));
    } else if (PyByteArray_Check(o)) {
      value.data = PyByteArray_AS_STRING(o);
      value.size = static_cast<size_t>(PyByteArray_GET_SIZE(o));
    } else if (PyUnicode_Check(o)) {
      Py_ssize_t n = 0;
      const char *p = PyUnicode_AsUTF8AndSize(o, &n);
      if (p == nullptr) {
        PyErr_Clear();
        return false;
      }
      value.data = p;
      value.size = static_cast<size_t>(n);
    } else {
      return false;
    }
    value.owner = reinterpret_borrow<object>(src);
    return true;
  }

  static handle cast(const zemba::BytesView &v, return_value_policy, handle) {
    return PyBytes_FromStringAndSize(v.data, static_cast<Py_ssize_t>(v.size));
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_FSTEXT_FST_BYTES_H_
