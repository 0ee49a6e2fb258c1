// NnetChainSupervision, NnetChainExample and the chain example tables.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain-supervision.h"
#include "extensions/common/parts.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/table.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet3/nnet3.h"
#include "matrix/kaldi-vector.h"
#include "nnet3/nnet-chain-example.h"

namespace py = pybind11;

namespace {

using kaldi::chain::Supervision;
using kaldi::nnet3::Index;
using kaldi::nnet3::NnetChainExample;
using kaldi::nnet3::NnetChainSupervision;
using kaldi::nnet3::NnetIo;

// Replaces *field by `value`; handles to the old elements keep them.
template <class T>
void ReplaceList(std::vector<T> *field, std::vector<T> &&value) {
  // Moving the vector hands over its buffer, so the old elements keep their addresses and pointers
  // to them stay valid.
  auto old = std::make_unique<std::vector<T> >(std::move(*field));
  *field = std::move(value);
  // Letting the old vector die here instead would free elements that Python handles still point
  // to.
  zemba::KeepOldParts(field, std::move(old));
}

// Copies every field of `src` into *dst; handles to the old end-to-end
// FSTs keep them.
void AssignSupervision(Supervision *dst, const Supervision &src) {
  // The copy comes first because src may be *dst itself, as in x.supervision = x.supervision: with
  // two FSTs there, moving e2e_fsts out first would leave src with none to copy.
  Supervision copy(src);
  // Taken out before the assignment below, which would otherwise free the old FSTs along with
  // their buffer.
  auto old = std::make_unique<std::vector<fst::StdVectorFst> >(
      std::move(dst->e2e_fsts));
  *dst = std::move(copy);
  zemba::KeepOldParts(&dst->e2e_fsts, std::move(old));
}

// Builds a new Python list of handles to the elements themselves, each made with the owner `self`.
// The list is only a snapshot: appending to it leaves the vector alone, and changing the length
// takes an assignment to the property. An empty vector gives an empty list.
template <class T>
py::list PartsList(py::object self, std::vector<T> *items) {
  py::list ans;
  for (T &item : *items) ans.append(zemba::MakePart(&item, self, items));
  return ans;
}

}  // namespace

// Registers the supervision class, then the example class whose outputs are made of it, then the
// tables that store examples. List properties return handles and take copies; both setters and
// Read go through ReplaceList, so handles obtained earlier survive.
void pybind_nnet3_chain_example(py::module &m) {
  zemba::BoundClass<NnetChainSupervision> sup(
      m, "NnetChainSupervision",
      "For regular setups we use struct 'NnetIo' as the output.  For chain "
      "training an output is described by this struct instead: the output's "
      "name, the indexes it covers, the chain supervision and per-frame "
      "derivative weights.");
  sup.def(py::init<>())
      .def_property(
          "name", [](const NnetChainSupervision &self) { return self.name; },
          [](NnetChainSupervision &self, const std::string &name) {
            self.name = name;
          },
          "the name of the output in the neural net; in simple setups it "
          "will just be 'output'.")
      .def_property(
          "indexes",
          [](py::object self) {
            // The getter takes the Python object, not a C++ reference, because PartsList needs the
            // owner to make the handles.
            NnetChainSupervision &s = self.cast<NnetChainSupervision &>();
            return PartsList(self, &s.indexes);
          },
          [](NnetChainSupervision &self, std::vector<Index> indexes) {
            // pybind11 has already copied the Python list into a vector of its own, so the move
            // costs nothing and later edits to that list do not reach the field.
            ReplaceList(&self.indexes, std::move(indexes));
          },
          "The indexes that the output corresponds to.  There are "
          "num_sequences * frames_per_sequence of them, ordered by frame "
          "first (frame 0 of every sequence, then frame 1, ...), while the "
          "supervision FST holds the sequences one after another.")
      .def_property(
          "supervision",
          py::cpp_function([](NnetChainSupervision &self)
                               -> Supervision & { return self.supervision; },
                           py::return_value_policy::reference_internal),
          [](NnetChainSupervision &self, const Supervision &s) {
            AssignSupervision(&self.supervision, s);
          },
          "The supervision object, containing the FST.")
      .def_property(
          "deriv_weights",
          py::cpp_function(
              [](NnetChainSupervision &self) -> kaldi::Vector<float> & {
                return self.deriv_weights;
              },
              py::return_value_policy::reference_internal),
          [](NnetChainSupervision &self, const kaldi::Vector<float> &w) {
            // Must precede the assignment, which reallocates when the dimension differs, say from
            // 100 to 150 weights, and so drops the storage that the check is about.
            zemba::CheckResize(self.deriv_weights, w.Dim());
            self.deriv_weights = w;
          },
          "This is a vector of per-frame weights, required to be between 0 "
          "and 1, applied to the derivative in training (not in model "
          "combination), in the order of 'indexes'; empty means all ones.")
      .def("CheckDim", &NnetChainSupervision::CheckDim)
      .def("__str__", [](const NnetChainSupervision &self) {
        return "name: " + self.name + "\n";
      });

  zemba::BoundClass<NnetChainExample> eg(m, "NnetChainExample");
  eg.def(py::init<>())
      .def_property(
          "inputs",
          [](py::object self) {
            NnetChainExample &e = self.cast<NnetChainExample &>();
            return PartsList(self, &e.inputs);
          },
          [](NnetChainExample &self, std::vector<NnetIo> inputs) {
            ReplaceList(&self.inputs, std::move(inputs));
          })
      .def_property(
          "outputs",
          [](py::object self) {
            NnetChainExample &e = self.cast<NnetChainExample &>();
            return PartsList(self, &e.outputs);
          },
          [](NnetChainExample &self,
             std::vector<NnetChainSupervision> outputs) {
            ReplaceList(&self.outputs, std::move(outputs));
          })
      .def("Compress", &NnetChainExample::Compress,
           "Compresses the input features (if not compressed)")
      .def(
          "__eq__",
          [](const NnetChainExample &self, const NnetChainExample &other) {
            // There is no py::is_operator here, so comparing with None or an object of another
            // type raises TypeError instead of giving False.
            return self == other;
          },
          py::arg("other").none(false), py::pos_only())
      .def(
          "Read",
          [](NnetChainExample &self, std::istream &is, bool binary) {
            // Reading into a temporary means that a read that throws halfway leaves self as it
            // was; reading straight into self would also overwrite elements that Python handles
            // point to.
            NnetChainExample read;
            read.Read(is, binary);
            ReplaceList(&self.inputs, std::move(read.inputs));
            ReplaceList(&self.outputs, std::move(read.outputs));
          },
          py::arg("is"), py::arg("binary"));
  // A class defining __eq__ alone is unhashable.
  eg.attr("__hash__") = py::none();

  using Holder = kaldi::KaldiObjectHolder<NnetChainExample>;
  // The three tables share one holder type, so what the writer stores is what both readers can
  // parse: one in file order, the other by key.
  pybind_sequential_table_reader<Holder>(m,
                                         "_SequentialNnetChainExampleReader");
  pybind_random_access_table_reader<Holder>(
      m, "_RandomAccessNnetChainExampleReader");
  pybind_table_writer<Holder>(m, "_NnetChainExampleWriter");
}
