// Reading and writing one lattice on a stream, and the two lattice holders.
#include <pybind11/pybind11.h>

#include <istream>
#include <memory>
#include <ostream>

#include "base/kaldi-error.h"
#include "extensions/lat/lat.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;

namespace {

// Reads one lattice of type T with `read`; a failed read is a fatal error
// with `message`.
template <class T, class ReadFn>
std::unique_ptr<T> ReadOneLattice(std::istream &is, bool binary, ReadFn read,
                                  const char *message) {
  T *raw = nullptr;
  bool ok = read(is, binary, &raw);
  std::unique_ptr<T> result(raw);
  if (!ok || result == nullptr) KALDI_ERR << message;
  return result;
}

// A holder class over kaldi::LatticeHolderTpl<T>. Value() hands Python a
// copy of the held lattice (constant time: the copy shares the states until
// either is changed), so that Read() or Clear() on the holder can never
// leave a Python object pointing at a freed lattice.
template <class Holder>
void pybind_lattice_holder(py::module &m, const char *class_name) {
  using T = typename Holder::T;
  py::class_<Holder>(m, class_name)
      .def(py::init<>())
      .def_static("Write", &Holder::Write, py::arg("os").none(false),
                  py::arg("binary"), py::arg("t").none(false),
                  py::call_guard<py::gil_scoped_release>())
      .def("Read", &Holder::Read, py::arg("is").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def_static("IsReadInBinary", &Holder::IsReadInBinary)
      .def(
          "Value",
          [](Holder &self) -> std::unique_ptr<T> {
            if (self.Empty()) return nullptr;
            return std::make_unique<T>(self.Value());
          },
          py::call_guard<py::gil_scoped_release>())
      .def("Clear", &Holder::Clear);
}

}  // namespace

void pybind_lat_lattice_io(py::module &m) {
  m.def("WriteLattice", &kaldi::WriteLattice, py::arg("os").none(false),
        py::arg("binary"), py::arg("lat").none(false));
  m.def("WriteCompactLattice", &kaldi::WriteCompactLattice,
        py::arg("os").none(false), py::arg("binary"),
        py::arg("clat").none(false));
  m.def(
      "ReadLattice",
      [](std::istream &is, bool binary) {
        return ReadOneLattice<kaldi::Lattice>(
            is, binary,
            [](std::istream &s, bool b, kaldi::Lattice **out) {
              return kaldi::ReadLattice(s, b, out);
            },
            "Failed to read lattice");
      },
      py::arg("is").none(false), py::arg("binary"));
  m.def(
      "ReadCompactLattice",
      [](std::istream &is, bool binary) {
        return ReadOneLattice<kaldi::CompactLattice>(
            is, binary,
            [](std::istream &s, bool b, kaldi::CompactLattice **out) {
              return kaldi::ReadCompactLattice(s, b, out);
            },
            "Failed to read compact lattice");
      },
      py::arg("is").none(false), py::arg("binary"));
  pybind_lattice_holder<kaldi::LatticeHolder>(m, "LatticeHolder");
  pybind_lattice_holder<kaldi::CompactLatticeHolder>(m, "CompactLatticeHolder");
}
