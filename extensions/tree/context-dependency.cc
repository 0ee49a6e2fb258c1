// ContextDependency, MonophoneContextDependency(Shared) and ReadKaldiObject
// for trees.
#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "extensions/common/pickle.h"
#include "extensions/common/submodule.h"
#include "extensions/common/unconstructed.h"
#include "extensions/tree/py-event-map.h"
#include "extensions/tree/tree.h"
#include "tree/context-dep.h"
#include "util/kaldi-io.h"

namespace py = pybind11;
using kaldi::ContextDependency;
using kaldi::EventMap;

namespace {

// The map a new ContextDependency owns for `to_pdf`: a copy of a toolkit
// map; for a map written in Python, a proxy holding the Python object.
EventMap *MapForContextDependency(py::object to_pdf) {
  // None gives a ContextDependency without a map, passed on as a null pointer.
  if (to_pdf.is_none()) return nullptr;
  EventMap *map = to_pdf.cast<EventMap *>();
  // An instance of a Python subclass is a PyEventMap on the C++ side. The proxy holds a reference
  // to the Python object, so the object lives as long as the tree and ToPdfMap can give the same
  // object back.
  if (dynamic_cast<zemba_tree::PyEventMap *>(map) != nullptr)
    return new zemba_tree::ProxyEventMap(to_pdf);
  // ContextDependency deletes its map when destroyed, while the pointer here still belongs to a
  // Python object. Without the copy both would delete it.
  return map->Copy();
}

// The text form behind __str__. Since the stream is local, setting its precision affects no other
// output.
std::string TreeText(const ContextDependency &ctx) {
  std::ostringstream os;
  os.precision(7);  // as the toolkit's text files
  ctx.Write(os, false);
  return os.str();
}

}  // namespace

// ContextDependencyInterface must be registered before this runs, since it is named as the base
// and looked up by type. The rest of the function adds the generators and monophone builders, then
// extends another module with an overload for trees.
void pybind_tree_context_dependency(py::module &m) {
  py::class_<ContextDependency, kaldi::ContextDependencyInterface> ctx(
      m, "ContextDependency",
      "The phonetic decision tree as the rest of the system uses it: it "
      "encodes a window of N phones (the central one at position P) and a "
      "pdf-class as an event, and passes it to its EventMap to get a "
      "pdf-id.");
  zemba::RefuseUnconstructed(ctx);
  // Methods inherited from the interface look the value up as the base.
  zemba::RefuseUnconstructed(py::type::of<kaldi::ContextDependencyInterface>());
  ctx.def(py::init<>())
      .def(py::init([](int32 N, int32 P, py::object to_pdf) {
             // The new object is handed to pybind11, which deletes it with the Python instance.
             // The tree in turn owns the map made for it.
             return new ContextDependency(N, P,
                                          MapForContextDependency(to_pdf));
           }),
           py::arg("N"), py::arg("P"), py::arg("to_pdf"))
      .def(py::init([](const std::string &file_path) {
             bool binary;
             // Opening the file also detects whether its content is binary or text and sets
             // binary, which Read then needs; binary has no value before this line.
             kaldi::Input ki(file_path, &binary);
             // Held by a unique_ptr so that the half-read tree is freed if Read throws.
             auto ans = std::make_unique<ContextDependency>();
             ans->Read(ki.Stream(), binary);
             return ans;
           }),
           py::arg("file_path"))
      .def("Read", &ContextDependency::Read, py::arg("is").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Write", &ContextDependency::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("ContextWidth", &ContextDependency::ContextWidth)
      .def("CentralPosition", &ContextDependency::CentralPosition)
      .def("NumPdfs", &ContextDependency::NumPdfs)
      .def("ToPdfMap",
           [](const ContextDependency &self) -> py::object {
             const EventMap &map = self.ToPdfMap();
             // A map written in Python is returned as the very object that was passed in, so its
             // attributes and identity are kept. For a toolkit map Python gets a copy that it
             // owns, which stays valid after the tree is gone.
             if (auto *proxy =
                     dynamic_cast<const zemba_tree::ProxyEventMap *>(&map))
               return proxy->Object();
             return py::cast(map.Copy(),
                             py::return_value_policy::take_ownership);
           })
      .def(
          "Compute",
          [](const ContextDependency &self, const std::vector<int32> &phoneseq,
             int32 pdf_class) {
            // The bool result and the output parameter of Compute are packed into one list:
            // success with pdf-id 12 gives [1, 12]. On failure the first entry is 0 and the second
            // has no meaning as a pdf-id. phoneseq must hold the full window; with N 3 and P 1,
            // [4, 7, 2] asks about phone 7 between 4 and 2.
            std::vector<int32> ans(2, 0);
            ans[0] = self.Compute(phoneseq, pdf_class, &ans[1]) ? 1 : 0;
            return ans;
          },
          py::arg("phoneseq"), py::arg("pdf_class"))
      .def("__str__", &TreeText)
      .def(py::pickle(&zemba::BinaryState<ContextDependency>,
                      &zemba::FromBinaryState<ContextDependency>));

  m.def(
      "GenRandContextDependency",
      [](const std::vector<int32> &phones, bool ensure_all_covered) {
        std::vector<int32> num_pdf_classes;
        // The toolkit returns a new object that the caller must delete. The explicit cast with
        // take_ownership passes that duty to Python, because a return policy on the binding would
        // apply to the tuple and not to this pointer.
        ContextDependency *ctx = kaldi::GenRandContextDependency(
            phones, ensure_all_covered, &num_pdf_classes);
        return py::make_tuple(
            py::cast(ctx, py::return_value_policy::take_ownership),
            num_pdf_classes);
      },
      "Returns a random ContextDependency over the phones (sorted, unique), "
      "built from random statistics with a random context window, and the "
      "number of pdf-classes of each phone, for testing.",
      py::arg("phones"), py::arg("ensure_all_covered"));
  m.def(
      "GenRandContextDependencyLarge",
      [](const std::vector<int32> &phones, int N, int P,
         bool ensure_all_covered) {
        std::vector<int32> num_pdf_classes;
        // Here the caller chooses the window, so P has to lie from 0 to N - 1; N 3 with P 1 means
        // one phone of context on either side.
        ContextDependency *ctx = kaldi::GenRandContextDependencyLarge(
            phones, N, P, ensure_all_covered, &num_pdf_classes);
        return py::make_tuple(
            py::cast(ctx, py::return_value_policy::take_ownership),
            num_pdf_classes);
      },
      "As GenRandContextDependency with more contexts and the given context "
      "window.",
      py::arg("phones"), py::arg("N"), py::arg("P"),
      py::arg("ensure_all_covered"));
  m.def(
      "MonophoneContextDependency",
      [](const std::vector<int32> &phones,
         const std::vector<int32> &phone2num_pdf_classes) {
        // With phones [1, 2] and phone2num_pdf_classes [0, 3, 3] the tree has 3 + 3 = 6 pdfs.
        // Entry 0 is there only because the vector is indexed by phone id.
        return kaldi::MonophoneContextDependency(phones, phone2num_pdf_classes);
      },
      "Returns a new ContextDependency for a monophone system: each phone "
      "its own tree root, with one leaf per pdf-class (phone2num_pdf_classes "
      "is indexed by phone).",
      py::arg("phones"), py::arg("phone2num_pdf_classes"),
      py::return_value_policy::take_ownership);
  m.def(
      "MonophoneContextDependencyShared",
      [](const std::vector<std::vector<int32>> &phone_classes,
         const std::vector<int32> &phone2num_pdf_classes) {
        // With phone_classes [[1, 2], [3]] and three pdf-classes per phone there are 2 * 3 = 6
        // pdfs, where separate phones would have 9.
        return kaldi::MonophoneContextDependencyShared(phone_classes,
                                                       phone2num_pdf_classes);
      },
      "Returns a new ContextDependency for a monophone system in which each "
      "set of phones in phone_classes shares its pdfs.",
      py::arg("phone_classes"), py::arg("phone2num_pdf_classes"),
      py::return_value_policy::take_ownership);

  // ReadKaldiObject of util reads a tree first of its overloads (before the
  // matrices; the model's overload, registered later by hmm, goes before
  // this one).
  py::module util = zemba::SiblingModule(m, "util");
  // The prepend in this definition puts the overload ahead of those already present, because
  // pybind11 tries overloads in order.
  util.def(
      "ReadKaldiObject",
      [](const std::string &filename, ContextDependency &c) {
        // Reads into the object the caller supplies, replacing its content, and returns nothing.
        // The binding refuses None because the reference needs an object to bind to.
        kaldi::ReadKaldiObject(filename, &c);
      },
      py::arg("filename"), py::arg("c").none(false), py::prepend(),
      py::call_guard<py::gil_scoped_release>());
}
