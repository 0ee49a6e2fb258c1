// FST bytes: OpenFst's binary image of one FST, read from and written to
// Python objects with a single copy of the data.
#ifndef ZEMBA_EXTENSIONS_FSTEXT_FST_BYTES_H_
#define ZEMBA_EXTENSIONS_FSTEXT_FST_BYTES_H_

#include <fst/arc.h>
#include <fst/const-fst.h>
#include <fst/fst.h>
#include <fst/properties.h>
#include <fst/test-properties.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <istream>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <type_traits>

#include "base/kaldi-error.h"
#include "fstext/fst-error.h"
#include "fstext/fst-read-checks.h"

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

// Walks the parts of an FST image whose lengths OpenFst's readers allocate
// before they read (the two type names of the header, the header's counts,
// the symbol tables), and tells whether each fits in the `size` bytes given:
// a damaged length would otherwise make OpenFst allocate and clear up to
// gigabytes before it notices the end of the data. Sets *header_ok to false
// when the header itself cannot be right; returns false when the header is
// plausible but a later length is not.
struct FstImageLayout {
  int32_t version = 0, flags = 0;
  int64_t start = -1, num_states = 0, num_arcs = 0;
  size_t body = 0;  // offset of the body, after the symbol tables
};

inline bool PlausibleFstImage(const char *data, size_t size, bool *header_ok,
                              FstImageLayout *layout) {
  size_t pos = 0;
  auto take = [&](void *out, size_t n) {
    if (size - pos < n) return false;
    std::memcpy(out, data + pos, n);
    pos += n;
    return true;
  };
  auto skip_string = [&]() {
    int32_t n;
    if (!take(&n, sizeof(n)) || n < 0 || size - pos < static_cast<size_t>(n))
      return false;
    pos += n;
    return true;
  };
  *header_ok = true;
  int32_t magic;
  if (!take(&magic, sizeof(magic))) return true;  // OpenFst rejects it
  if (magic != 2125659606) return true;           // likewise
  int32_t &version = layout->version, &flags = layout->flags;
  uint64_t properties;
  int64_t &start = layout->start, &num_states = layout->num_states,
          &num_arcs = layout->num_arcs;
  if (!skip_string() || !skip_string() || !take(&version, 4) ||
      !take(&flags, 4) || !take(&properties, 8) || !take(&start, 8) ||
      !take(&num_states, 8) || !take(&num_arcs, 8)) {
    *header_ok = false;
    return false;
  }
  size_t rest = size - pos;
  if (num_states > static_cast<int64_t>(rest) ||
      num_arcs > static_cast<int64_t>(rest))
    return false;
  int tables = ((flags & fst::FstHeader::HAS_ISYMBOLS) ? 1 : 0) +
               ((flags & fst::FstHeader::HAS_OSYMBOLS) ? 1 : 0);
  for (int t = 0; t < tables; ++t) {
    int32_t table_magic;
    int64_t available_key, num_symbols;
    if (!take(&table_magic, 4) || !skip_string() || !take(&available_key, 8) ||
        !take(&num_symbols, 8) || num_symbols < 0 ||
        num_symbols > static_cast<int64_t>(size - pos))
      return false;
    for (int64_t i = 0; i < num_symbols; ++i) {
      int64_t key;
      if (!skip_string() || !take(&key, 8)) return false;
    }
  }
  layout->body = pos;
  return true;
}

// The body of a constant FST over the standard arc (uint32 offsets) as
// OpenFst lays it out: states (final weight, first arc, arc count, input and
// output epsilon counts), then arcs; each part aligned to 16 bytes when the
// header says so. OpenFst does not check that the offsets and counts of the
// states stay inside the arcs: this does. A body too short is left for
// OpenFst's reader to reject.
inline bool PlausibleConstBody(const char *data, size_t size,
                               const FstImageLayout &layout) {
  const bool aligned = layout.flags & fst::FstHeader::IS_ALIGNED;
  size_t pos = layout.body;
  auto align = [&]() {
    if (aligned) pos = (pos + 15) / 16 * 16;
  };
  const size_t kStateSize = 20, kArcSize = 16;
  const uint64_t num_states = static_cast<uint64_t>(layout.num_states);
  const uint64_t num_arcs = static_cast<uint64_t>(layout.num_arcs);
  if (layout.num_states < 0 || layout.num_arcs < 0) return false;
  if (layout.start < -1 || layout.start >= layout.num_states) return false;
  align();
  if (pos > size || (size - pos) / kStateSize < num_states) return true;
  for (uint64_t s = 0; s < num_states; ++s) {
    uint32_t fields[4];  // first arc, arcs, input and output epsilons
    std::memcpy(fields, data + pos + s * kStateSize + 4, sizeof(fields));
    if (uint64_t(fields[0]) + fields[1] > num_arcs || fields[2] > fields[1] ||
        fields[3] > fields[1])
      return false;
  }
  pos += num_states * kStateSize;
  align();
  if (pos > size || (size - pos) / kArcSize < num_arcs) return true;
  for (uint64_t a = 0; a < num_arcs; ++a) {
    int32_t nextstate;
    std::memcpy(&nextstate, data + pos + a * kArcSize + 12, sizeof(nextstate));
    if (nextstate < 0 || nextstate >= layout.num_states) return false;
  }
  return true;
}

// The property bits that OpenFst computes with a search from the start
// state. OpenFst 1.7.9 reads outside its search results when it computes
// them for an FST that has states but no start state (test-properties.h), so
// for such an FST they are never computed here.
constexpr uint64 kSearchProperties =
    fst::kCyclic | fst::kAcyclic | fst::kInitialCyclic | fst::kInitialAcyclic |
    fst::kAccessible | fst::kNotAccessible | fst::kCoAccessible |
    fst::kNotCoAccessible | fst::kWeightedCycles | fst::kUnweightedCycles;

// The properties under `mask` that can be computed safely for `f` (an
// expanded FST), with the bits computed in *known.
template <class F>
uint64 ComputedProperties(const F &f, uint64 mask, uint64 *known) {
  if (f.Start() == fst::kNoStateId && f.NumStates() > 0)
    mask &= ~kSearchProperties;
  return fst::internal::ComputeProperties(f, mask, known);
}

// Whether the property bits stored in `f` agree with its states and arcs.
// OpenFst asserts this (ending the process) when it tests properties, and
// takes the stored bits from the data it reads unchecked.
template <class F>
bool StoredPropertiesHold(const F &f) {
  if (f.Properties(fst::kError, false)) return false;
  // Only the bits that the FST claims to know can disagree.
  const uint64 stored = f.Properties(fst::kFstProperties, false);
  const uint64 claimed =
      fst::internal::KnownProperties(stored) & fst::kTrinaryProperties;
  if (claimed == 0) return true;
  uint64 known = 0;
  uint64 computed = ComputedProperties(f, claimed, &known);
  return fst::internal::CompatProperties(stored, computed);
}

// Whether the start state and every arc's destination name a state of `f`:
// OpenFst's readers take both from the data unchecked.
template <class F>
bool StatesInRange(const F &f) {
  const auto n = f.NumStates();
  if (f.Start() < fst::kNoStateId || f.Start() >= n) return false;
  for (typename F::StateId s = 0; s < n; ++s) {
    for (fst::ArcIterator<F> it(f, s); !it.Done(); it.Next()) {
      const auto next = it.Value().nextstate;
      if (next < 0 || next >= n) return false;
    }
  }
  return true;
}

// Reads an FST of type F (fst::VectorFst<A>, fst::ConstFst<A>) from FST
// bytes. Raises KaldiFatalError "Reading FST: error reading FST header" when
// no header can be read; returns null when the header names another FST or
// arc type or the body is damaged.
template <class F>
std::unique_ptr<F> FstFromBytes(const char *data, size_t size) {
  bool header_ok;
  FstImageLayout layout;
  bool plausible = PlausibleFstImage(data, size, &header_ok, &layout);
  if (!header_ok)
    throw kaldi::KaldiFatalError("Reading FST: error reading FST header");
  if (!plausible) return nullptr;
  if (std::is_same<F, fst::ConstFst<fst::StdArc>>::value && layout.body > 0 &&
      !PlausibleConstBody(data, size, layout))
    return nullptr;
  MemoryInputBuffer buffer(data, size);
  std::istream strm(&buffer);
  fst::FstHeader header;
  if (!header.Read(strm, "<unspecified>"))
    throw kaldi::KaldiFatalError("Reading FST: error reading FST header");
  fst::FstReadOptions opts("<unspecified>", &header);
  try {
    // Arc counts larger than the bytes left are refused before OpenFst
    // reserves memory for them.
    fst::CheckFstBody<typename F::Arc>(header, strm, "Reading FST");
    std::unique_ptr<F> result(F::Read(strm, opts));
    if (result && (!StatesInRange(*result) || !StoredPropertiesHold(*result)))
      return nullptr;
    return result;
  } catch (const kaldi::KaldiFatalError &) {
    return nullptr;
  } catch (const std::bad_alloc &) {
    // A damaged count in the body asked for more memory than exists.
    return nullptr;
  } catch (const std::length_error &) {
    return nullptr;
  }
}

// Reads the FST file `name` (standard input when empty), or null on any
// failure. The file is read into memory first, so that its header and body
// are checked before OpenFst reads them (OpenFst's own file reader loops
// over a damaged header string length and reserves damaged counts).
template <class F>
std::unique_ptr<F> ReadFstFile(const std::string &name) {
  try {
    {
      std::string data;
      if (name.empty()) {
        data.assign(std::istreambuf_iterator<char>(std::cin),
                    std::istreambuf_iterator<char>());
      } else {
        std::ifstream in(name, std::ios_base::in | std::ios_base::binary);
        if (!in) {
          LOG(ERROR) << "ExpandedFst::Read: Can't open file: " << name;
          return nullptr;
        }
        in.seekg(0, std::ios_base::end);
        std::streamoff length = in.tellg();
        in.seekg(0, std::ios_base::beg);
        if (length > 0) {  // a regular file: one read
          data.resize(static_cast<size_t>(length));
          in.read(&data[0], length);
          data.resize(static_cast<size_t>(in.gcount()));
        } else {  // a pipe or device
          in.clear();
          data.assign(std::istreambuf_iterator<char>(in),
                      std::istreambuf_iterator<char>());
        }
      }
      return FstFromBytes<F>(data.data(), data.size());
    }
  } catch (const kaldi::KaldiFatalError &) {
    return nullptr;  // no FST header
  } catch (const std::bad_alloc &) {
    return nullptr;  // a damaged count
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
