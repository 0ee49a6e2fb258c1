#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "extensions/common/parts.h"
#include "extensions/nnet2/network.h"

namespace zemba {
namespace nnet2 {

using kaldi::nnet2::Nnet;

namespace {

// Components of networks that GetComponent has handed to Python (a filter:
// whether a live object still refers to one is asked of the part records).
std::mutex handed_mutex;
std::unordered_set<const Component *> &Handed() {
  static auto *handed = new std::unordered_set<const Component *>();
  return *handed;
}

// Python components that a network holds through a handle.
std::unordered_set<const Component *> &Held() {
  static auto *held = new std::unordered_set<const Component *>();
  return *held;
}

void Dispose(Component *c) {
  bool handed;
  {
    std::lock_guard<std::mutex> lock(handed_mutex);
    handed = Handed().erase(c) > 0;
  }
  if (!handed) {
    delete c;
    return;
  }
  py::gil_scoped_acquire gil;
  // The Python object standing for the component owns it from now on (it
  // may be handed to a network again).
  const py::detail::type_info *tinfo = py::detail::get_type_info(typeid(*c));
  if (tinfo != nullptr) {
    py::handle h = py::detail::get_object_handle(c, tinfo);
    if (h) {
      auto *inst = reinterpret_cast<py::detail::instance *>(h.ptr());
      auto v_h = inst->get_value_and_holder(tinfo);
      if (!inst->owned && !v_h.holder_constructed() && v_h.value_ptr() == c) {
        using Holder = std::unique_ptr<Component>;
        new (std::addressof(v_h.template holder<Holder>())) Holder(c);
        v_h.set_holder_constructed();
        inst->owned = true;
        return;
      }
    }
  }
  KeepOldParts(static_cast<const void *>(c), std::unique_ptr<Component>(c));
}

// A handle of level Ref that a network holds, recorded while it lives.
template <class Ref>
class NetworkHeld : public Ref {
 public:
  template <class Target>
  NetworkHeld(py::object owner, Target *target)
      : Ref(std::move(owner), target) {
    std::lock_guard<std::mutex> lock(handed_mutex);
    Held().insert(target);
  }
  ~NetworkHeld() override {
    std::lock_guard<std::mutex> lock(handed_mutex);
    Held().erase(this->target());
  }
};

}  // namespace

void InstallComponentDisposer() {
  kaldi::nnet2::SetComponentDisposer(&Dispose);
}

std::unique_ptr<Component> HandOver(py::handle obj, py::handle network) {
  Component *c = obj.cast<Component *>();
  auto *inst = reinterpret_cast<py::detail::instance *>(obj.ptr());
  bool held;
  {
    std::lock_guard<std::mutex> lock(handed_mutex);
    held = Held().count(c) > 0;
  }
  if (!inst->owned || held)
    KALDI_ERR << "The " << c->Type()
              << " belongs to a network already; hand over a copy";
  // A component of one of the module's own classes becomes the network's:
  // the Python object gives up its ownership and stands for the network's
  // component from then on, keeping the network alive.
  py::handle own_type = py::detail::get_type_handle(typeid(*c), false);
  if (own_type &&
      own_type.ptr() == reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))) {
    const py::detail::type_info *tinfo = py::detail::get_type_info(typeid(*c));
    auto v_h = inst->get_value_and_holder(tinfo);
    if (v_h.holder_constructed() && v_h.value_ptr() == c) {
      using Holder = std::unique_ptr<Component>;
      std::unique_ptr<Component> owned(v_h.template holder<Holder>().release());
      v_h.template holder<Holder>().~Holder();
      v_h.set_holder_constructed(false);
      inst->owned = false;
      py::detail::keep_alive_impl(obj, network);
      {
        std::lock_guard<std::mutex> lock(handed_mutex);
        Handed().insert(c);
      }
      RecordPart(obj, static_cast<const void *>(c));
      return owned;
    }
  }
  py::object owner = py::reinterpret_borrow<py::object>(obj);
  if (auto *n = dynamic_cast<NonlinearComponent *>(c))
    return std::make_unique<NetworkHeld<NonlinearReference>>(owner, n);
  if (auto *u = dynamic_cast<UpdatableComponent *>(c))
    return std::make_unique<NetworkHeld<UpdatableReference>>(owner, u);
  return std::make_unique<NetworkHeld<ComponentReference>>(owner, c);
}

void GiveBack(py::handle obj, std::unique_ptr<Component> component) {
  if (component == nullptr) return;
  if (dynamic_cast<HeldPythonComponent *>(component.get()) != nullptr) return;
  Component *c = component.get();
  auto *inst = reinterpret_cast<py::detail::instance *>(obj.ptr());
  const py::detail::type_info *tinfo = py::detail::get_type_info(typeid(*c));
  auto v_h = inst->get_value_and_holder(tinfo);
  using Holder = std::unique_ptr<Component>;
  new (std::addressof(v_h.template holder<Holder>()))
      Holder(component.release());
  v_h.set_holder_constructed();
  inst->owned = true;
  std::lock_guard<std::mutex> lock(handed_mutex);
  Handed().erase(c);
}

py::object NetworkComponent(py::handle owner, Nnet &nnet, int32_t c) {
  if (c < 0 || c >= nnet.NumComponents())
    throw py::index_error("component index " + std::to_string(c) +
                          " is out of range for a network of " +
                          std::to_string(nnet.NumComponents()) + " components");
  Component *comp = &nnet.GetComponent(c);
  if (auto *held = dynamic_cast<HeldPythonComponent *>(comp))
    return held->owner();
  {
    std::lock_guard<std::mutex> lock(handed_mutex);
    Handed().insert(comp);
  }
  return MakePart(comp, owner, static_cast<const void *>(comp));
}

}  // namespace nnet2
}  // namespace zemba
