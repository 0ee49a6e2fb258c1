// NnetIo, NnetExample and the example readers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/parts.h"
#include "extensions/common/table.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet3/nnet3.h"
#include "matrix/sparse-matrix.h"
#include "nnet3/nnet-example.h"

namespace py = pybind11;

namespace {

using kaldi::nnet3::NnetExample;
using kaldi::nnet3::NnetIo;

// Replaces eg.io by `io`; handles to the old elements keep them.
void ReplaceIo(NnetExample &eg, std::vector<NnetIo> &&io) {
  // Moving the vector hands over its buffer without relocating the elements, so pointers to the
  // old NnetIo objects stay valid inside `old`.
  auto old = std::make_unique<std::vector<NnetIo> >(std::move(eg.io));
  eg.io = std::move(io);
  // The key is the address of the io member, the same one the "io" getter gives to MakePart. The
  // two must agree for old handles to be matched with the vector that now holds their elements.
  zemba::KeepOldParts(&eg.io, std::move(old));
}

}  // namespace

void pybind_nnet3_example(py::module &m) {
  using kaldi::GeneralMatrix;

  zemba::BoundClass<NnetIo> io(m, "NnetIo");
  io.def(py::init<>())
      .def_property(
          "name", [](const NnetIo &self) { return self.name; },
          [](NnetIo &self, const std::string &name) { self.name = name; },
          "the name of the input in the neural net; in simple setups it "
          "will just be 'input'.")
      .def_property(
          "features",
          py::cpp_function(
              [](NnetIo &self) -> GeneralMatrix & { return self.features; },
              py::return_value_policy::reference_internal),
          [](NnetIo &self, const GeneralMatrix &features) {
            // Assigns into the existing member, so a features object fetched earlier refers to the
            // same GeneralMatrix and shows the new contents.
            self.features = features;
          },
          "The features or labels.  GeneralMatrix may contain either a "
          "CompressedMatrix, a Matrix, or SparseMatrix (a SparseMatrix would "
          "be the natural format for posteriors).");

  zemba::BoundClass<NnetExample> eg(
      m, "NnetExample",
      "NnetExample is the input data and corresponding label (or labels) for "
      "one or more frames of input, used for standard cross-entropy training "
      "of neural nets (and possibly for other objective functions). ");
  eg.def(py::init<>())
      .def_property(
          "io",
          [](py::object self) {
            // self arrives as a py::object because MakePart needs the Python owner as well as the
            // C++ example.
            NnetExample &e = self.cast<NnetExample &>();
            py::list ans;
            // Iterates by reference so that each part points at the element in the example, not at
            // a loop copy. The list itself is new on every access: appending to it leaves the
            // example unchanged, while editing one of its items changes the example.
            for (NnetIo &item : e.io)
              ans.append(zemba::MakePart(&item, self, &e.io));
            return ans;
          },
          [](NnetExample &self, const std::vector<NnetIo> &io) {
            // The argument is const and cannot be moved from, so its elements are copied. Later
            // edits to the NnetIo objects the caller passed do not reach the example.
            std::vector<NnetIo> copy(io);
            ReplaceIo(self, std::move(copy));
          },
          "\"io\" contains the input and output.  In principle there can be "
          "multiple types of both input and output, with different names.  "
          "The order is irrelevant.")
      .def("Compress", &NnetExample::Compress,
           "Compresses any (input) features that are not sparse.")
      .def(
          "Read",
          [](NnetExample &self, std::istream &is, bool binary) {
            // Reads into a local first: if Read throws, self keeps its old io untouched.
            NnetExample read;
            read.Read(is, binary);
            ReplaceIo(self, std::move(read.io));
          },
          py::arg("is"), py::arg("binary"));

  using Holder = kaldi::KaldiObjectHolder<NnetExample>;
  // Both readers share one holder type, so sequential and random access parse an example in the
  // same way.
  pybind_sequential_table_reader<Holder>(m, "_SequentialNnetExampleReader");
  pybind_random_access_table_reader<Holder>(m,
                                            "_RandomAccessNnetExampleReader");
}
