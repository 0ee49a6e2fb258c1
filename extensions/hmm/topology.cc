// HmmTopology and HmmTopology.HmmState.
#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/hmm/hmm.h"
#include "extensions/hmm/model-topology.h"
#include "hmm/hmm-topology.h"
#include "hmm/transition-model.h"

namespace py = pybind11;
using kaldi::HmmTopology;

namespace zemba_hmm {

// Decides whether a topology lives inside a TransitionModel by following pybind11's own
// bookkeeping. GetTopo is bound with reference_internal, so the Python wrapper of the topology
// lists its model as a patient, an object it keeps alive. A topology built from Python has no such
// patient and gives false. The interpreter lock must be held, since these tables are shared by the
// whole process.
bool IsModelTopology(const HmmTopology *topo) {
  auto &internals = py::detail::get_internals();
  // One address can be registered for more than one Python object, for example an object and its
  // first member, so the whole range is examined rather than a single hit.
  auto range = internals.registered_instances.equal_range(
      const_cast<HmmTopology *>(topo));
  for (auto it = range.first; it != range.second; ++it) {
    auto patients =
        internals.patients.find(reinterpret_cast<PyObject *>(it->second));
    if (patients == internals.patients.end()) continue;
    for (PyObject *patient : patients->second) {
      // A patient may be of another type, and even a model counts only if its topology has this
      // very address. A wrapper that merely keeps some model alive is therefore not mistaken for a
      // part of it.
      auto *model = zemba::ConstructedValue<kaldi::TransitionModel>(patient);
      if (model != nullptr && &model->GetTopo() == topo) return true;
    }
  }
  return false;
}

// Call this before any change to a topology. It throws a Python ValueError that begins with
// `what`, so callers pass the name the user knows, such as "HmmTopology.Read".
void CheckTopologyWritable(const HmmTopology *topo, const char *what) {
  if (IsModelTopology(topo))
    throw py::value_error(
        std::string(what) +
        ": this topology belongs to a TransitionModel (GetTopo), whose "
        "transition-states index its states; it cannot be changed");
}

}  // namespace zemba_hmm

namespace {

// An HmmState as Python holds it: either a state of its own, or a view of
// state `index` of `phone` in a topology (kept alive by `owner`), looked up
// again on every access so that it never refers to a state that is gone.
class StateHandle {
 public:
  StateHandle() : own_(new HmmTopology::HmmState()) {}
  explicit StateHandle(int32 pdf_class)
      : own_(new HmmTopology::HmmState(pdf_class)) {}
  StateHandle(int32 forward_pdf_class, int32 self_loop_pdf_class)
      : own_(new HmmTopology::HmmState(forward_pdf_class,
                                       self_loop_pdf_class)) {}
  StateHandle(py::object owner, HmmTopology *topo, int32 phone, size_t index)
      : owner_(std::move(owner)), topo_(topo), phone_(phone), index_(index) {}

  // The reference points into own_ or into the topology's vector, so use it at once and don't
  // store it. If a topology is read again and a phone shrinks from 4 states to 3, a handle with
  // index 3 raises IndexError here, while index 2 shows the new state at that place.
  const HmmTopology::HmmState &Get() const {
    if (own_) return *own_;
    const HmmTopology::TopologyEntry &entry = topo_->TopologyForPhone(phone_);
    if (index_ >= entry.size())
      throw py::index_error("HmmState: state " + std::to_string(index_) +
                            " of phone " + std::to_string(phone_) +
                            " no longer exists in its topology");
    return entry[index_];
  }
  // A state of its own can be changed freely, as it belongs to no topology. A view is first
  // checked for being writable and then for still existing, because the last line indexes the
  // vector without a bounds check.
  HmmTopology::HmmState &GetMutable() {
    if (own_) return *own_;
    zemba_hmm::CheckTopologyWritable(topo_, "HmmState");
    Get();  // checks the state still exists
    return topo_->MutableTopologyForPhone(phone_)[index_];
  }

 private:
  // A non-null own_ marks a state of its own, and the four fields below then keep their defaults.
  // When it is null, topo_ must be set and owner_ must be the Python object that holds *topo_. The
  // unique_ptr makes handles movable but not copyable.
  std::unique_ptr<HmmTopology::HmmState> own_;
  py::object owner_;
  HmmTopology *topo_ = nullptr;
  int32 phone_ = 0;
  size_t index_ = 0;
};

std::string TopologyText(const HmmTopology &topo) {
  std::ostringstream os;
  // A stream prints 6 significant digits by default, which would turn 0.3333333 into 0.333333.
  os.precision(7);  // as the toolkit's text files
  topo.Write(os, false);
  return os.str();
}

}  // namespace

void pybind_hmm_topology(py::module &m) {
  using Transitions = std::vector<std::pair<int32, kaldi::BaseFloat>>;
  py::class_<HmmTopology> topo(
      m, "HmmTopology",
      "A class for storing topology information for phones.  For each "
      "phone it keeps its HMM: a list of states, the first the start state "
      "and the last the non-emitting final state, each with a forward and a "
      "self-loop pdf-class and its (destination, probability) transitions.");
  zemba::RefuseUnconstructed(topo);
  // Registered with the topology class as its scope, so Python sees it as HmmTopology.HmmState.
  // The type behind it is StateHandle, so functions bound elsewhere that take a plain HmmState
  // don't accept it.
  py::class_<StateHandle> state(
      topo, "HmmState",
      "A structure defined inside HmmTopology to represent a HMM state.");
  zemba::RefuseUnconstructed(state);
  state.def(py::init<>())
      .def(py::init<int32>(), py::arg("pdf_class"))
      .def(py::init<int32, int32>(), py::arg("forward_pdf_class"),
           py::arg("self_loop_pdf_class"))
      .def_property(
          "forward_pdf_class",
          [](const StateHandle &s) { return s.Get().forward_pdf_class; },
          [](StateHandle &s, int32 v) { s.GetMutable().forward_pdf_class = v; })
      .def_property(
          "self_loop_pdf_class",
          [](const StateHandle &s) { return s.Get().self_loop_pdf_class; },
          [](StateHandle &s, int32 v) {
            s.GetMutable().self_loop_pdf_class = v;
          })
      .def_property(
          "transitions",
          [](const StateHandle &s) { return s.Get().transitions; },
          [](StateHandle &s, const Transitions &v) {
            // Replaces the whole list. The getter hands Python a converted copy, so appending to
            // `state.transitions` changes nothing in the state; assign a complete list instead.
            s.GetMutable().transitions = v;
          })
      .def(
          "__eq__",
          [](const StateHandle &a, const StateHandle &b) {
            return a.Get() == b.Get();
          },
          py::arg().none(false))
      .def("__str__", [](const StateHandle &s) {
        std::ostringstream os;
        // Only the two pdf-classes are printed, so states that differ in their transitions alone
        // give the same text though they compare unequal.
        os << "forward_pdf_class: " << s.Get().forward_pdf_class << "\n"
           << "self_loop_pdf_class: " << s.Get().self_loop_pdf_class << "\n";
        return os.str();
      });

  topo.def(py::init<>())
      .def(
          "Read",
          [](HmmTopology &self, std::istream &is, bool binary) {
            // Must come before the lock is released, as the check walks pybind11's tables and may
            // raise.
            zemba_hmm::CheckTopologyWritable(&self, "HmmTopology.Read");
            py::gil_scoped_release release;
            self.Read(is, binary);
          },
          py::arg("is").none(false), py::arg("binary"))
      .def("Write", &HmmTopology::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Check", &HmmTopology::Check,
           "Checks that the object is valid, and throw exception otherwise.")
      .def("IsHmm", &HmmTopology::IsHmm,
           "Returns true if this HmmTopology is really 'hmm-like', i.e. the "
           "pdf-class on the self-loops and forward transitions of all "
           "states are identical.")
      .def(
          "TopologyForPhone",
          [](py::object self_obj, int32 phone) {
            // The argument is taken as a Python object, not as a C++ reference, so that each
            // handle can hold it and keep the topology alive after the caller drops it.
            HmmTopology &self = self_obj.cast<HmmTopology &>();
            const HmmTopology::TopologyEntry &entry =
                self.TopologyForPhone(phone);
            py::list states;
            // The list has one handle per state at the time of the call. Its length doesn't follow
            // later changes to the topology, but the handles do.
            for (size_t i = 0; i < entry.size(); i++)
              states.append(py::cast(StateHandle(self_obj, &self, phone, i)));
            return states;
          },
          "Returns the topology entry (i.e. vector of HmmState) for this "
          "phone; will throw exception if phone not covered by the "
          "topology.",
          py::arg("phone"))
      .def("NumPdfClasses", &HmmTopology::NumPdfClasses,
           "Returns the number of 'pdf-classes' for this phone; throws "
           "exception if phone not covered by this topology.",
           py::arg("phone"))
      .def("GetPhones", &HmmTopology::GetPhones,
           "Returns a reference to a sorted, unique list of phones covered "
           "by the topology (these phones will be positive integers, and "
           "usually contiguous and starting from one but the toolkit doesn't "
           "assume they are contiguous).")
      .def(
          "GetPhoneToNumPdfClasses",
          [](const HmmTopology &self) {
            // Turns the output pointer into a return value. With phones 1 and 3 having 3 and 5
            // pdf-classes, the result is [-1, 3, -1, 5]; index 0 is -1 because phones are
            // positive.
            std::vector<int32> phone2num_pdf_classes;
            self.GetPhoneToNumPdfClasses(&phone2num_pdf_classes);
            return phone2num_pdf_classes;
          },
          "Outputs a vector, indexed by phone, giving the number of pdf "
          "classes of each phone (-1 for phones not covered).")
      .def("MinLength", &HmmTopology::MinLength,
           "Returns the minimum number of frames it takes to traverse this "
           "model for this phone: e.g. 3 for the normal HMM topology.",
           py::arg("phone"))
      .def(
          "__eq__",
          [](const HmmTopology &a, const HmmTopology &b) { return a == b; },
          py::arg().none(false))
      .def("__str__", &TopologyText);
}
