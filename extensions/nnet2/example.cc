// NnetExample and its tables.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "extensions/common/table.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-example.h"

namespace py = pybind11;

namespace {

using kaldi::BaseFloat;
using kaldi::CompressedMatrix;
using kaldi::Vector;
using kaldi::nnet2::NnetExample;

// The Python object that stands for *member (a field of an example), if
// one lives, is moved onto a heap object holding the member's present
// content, which it then owns: it keeps that content, apart from the
// example, and never reaches what the member holds next.
template <class T>
void DetachMemberObject(T *member) {
  const py::detail::type_info *tinfo = py::detail::get_type_info(typeid(T));
  // pybind11 finds live objects by address and type; an empty handle means that no Python object
  // stands for the member and there is nothing to preserve.
  py::handle h = py::detail::get_object_handle(member, tinfo);
  if (!h) return;
  auto *inst = reinterpret_cast<py::detail::instance *>(h.ptr());
  auto v_h = inst->get_value_and_holder(tinfo);
  // A constructed holder means that the object owns its value already. Only a plain reference,
  // whose value pointer is the member itself, has to be moved.
  if (v_h.value_ptr() != member || v_h.holder_constructed()) return;
  auto old = std::make_unique<T>();
  // Swapping moves the content without copying it and leaves the member empty for the caller to
  // fill.
  old->Swap(member);
  // The object leaves the member's address before its pointer changes and is registered again at
  // the new one below. If it stayed, the next read of the field would find it there and return the
  // old content.
  py::detail::deregister_instance(inst, member, tinfo);
  v_h.value_ptr() = old.get();
  using Holder = std::unique_ptr<T>;
  // The holder's storage is raw until now, hence the placement new. With the two flags set after
  // it, pybind11 deletes the value when the Python object dies.
  new (std::addressof(v_h.template holder<Holder>())) Holder(old.release());
  v_h.set_holder_constructed();
  inst->owned = true;
  py::detail::register_instance(inst, v_h.value_ptr(), tinfo);
}

// A Python object for a field of the example `self`, in place, keeping
// the example alive.
template <class T>
py::object MemberObject(py::handle self, T *member) {
  // This policy registers the object at the member's address, so a second read returns the same
  // object while the first one lives, and DetachMemberObject can find it.
  return py::cast(member, py::return_value_policy::reference_internal, self);
}

}  // namespace

void pybind_nnet2_nnet_example(py::module &m) {
  using Labels = std::vector<std::vector<std::pair<int32_t, BaseFloat> > >;
  zemba::BoundClass<NnetExample> eg(m, "NnetExample");
  // labels is converted to nested Python lists on each read, so appending to the result leaves the
  // example as it was; assign the whole list instead.
  eg.def(py::init<>())
      .def_property(
          "labels", [](const NnetExample &self) { return self.labels; },
          [](NnetExample &self, const Labels &labels) { self.labels = labels; })
      .def_property(
          "input_frames",
          [](py::object self) {
            return MemberObject(self, &self.cast<NnetExample &>().input_frames);
          },
          [](NnetExample &self, const CompressedMatrix &value) {
            // The copy must come first: in eg.input_frames = eg.input_frames, value refers to the
            // member itself, which detaching leaves empty.
            CompressedMatrix copy(value);
            DetachMemberObject(&self.input_frames);
            self.input_frames.Swap(&copy);
          })
      .def_readwrite("left_context", &NnetExample::left_context)
      .def_property(
          "spk_info",
          [](py::object self) {
            return MemberObject(self, &self.cast<NnetExample &>().spk_info);
          },
          [](NnetExample &self, const kaldi::VectorBase<BaseFloat> &value) {
            // Any vector view is accepted, even one onto spk_info, so the copy again precedes the
            // detaching.
            Vector<BaseFloat> copy(value);
            DetachMemberObject(&self.spk_info);
            self.spk_info.Swap(&copy);
          })
      .def(py::init<const NnetExample &, int32_t, int32_t, int32_t, int32_t>(),
           py::arg("input"), py::arg("start_frame"), py::arg("num_frames"),
           py::arg("left_context"), py::arg("right_context"))
      .def(
          "Read",
          [](NnetExample &self, std::istream &is, bool binary) {
            // Reading into a separate example leaves self and its field objects untouched if the
            // stream is bad and Read throws.
            NnetExample read;
            read.Read(is, binary);
            // Both fields are detached before the swaps, so objects fetched earlier keep the old
            // frames and speaker vector.
            DetachMemberObject(&self.input_frames);
            DetachMemberObject(&self.spk_info);
            self.labels.swap(read.labels);
            self.input_frames.Swap(&read.input_frames);
            self.left_context = read.left_context;
            self.spk_info.Swap(&read.spk_info);
          },
          py::arg("is"), py::arg("binary"))
      .def("Write", &NnetExample::Write, py::arg("os"), py::arg("binary"))
      .def("SetLabelSingle", &NnetExample::SetLabelSingle, py::arg("frame"),
           py::arg("pdf_id"), py::arg("weight") = 1.0f)
      .def(
          "GetLabelSingle",
          [](NnetExample &self, int32_t frame, BaseFloat weight) {
            // What the method writes through the pointer lands in this call's own copy of weight;
            // Python gets only the return value.
            return self.GetLabelSingle(frame, &weight);
          },
          py::arg("frame"), py::arg("weight") = 0);

  using Holder = kaldi::KaldiObjectHolder<NnetExample>;
  pybind_table_writer<Holder>(m, "_NnetExampleWriter");
  pybind_sequential_table_reader<Holder>(m, "_SequentialNnetExampleReader");
  pybind_random_access_table_reader<Holder>(m,
                                            "_RandomAccessNnetExampleReader");
}
