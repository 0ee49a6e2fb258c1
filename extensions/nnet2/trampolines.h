// The overridable nnet2 bases: trampolines whose virtual operations call the
// Python methods of the same names, the handles through which the toolkit
// owns a component that a Python object holds, and the conversion of the
// component pointers that the toolkit returns.
#ifndef ZEMBA_EXTENSIONS_NNET2_TRAMPOLINES_H_
#define ZEMBA_EXTENSIONS_NNET2_TRAMPOLINES_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "extensions/common/storage-guard.h"
#include "extensions/common/trampoline.h"
#include "nnet2/nnet-component.h"

namespace zemba {
namespace nnet2 {

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::CuMatrix;
using kaldi::CuMatrixBase;
using kaldi::VectorBase;
using kaldi::nnet2::ChunkInfo;
using kaldi::nnet2::Component;
using kaldi::nnet2::NonlinearComponent;
using kaldi::nnet2::UpdatableComponent;

// What the toolkit owns in place of a component that a Python object holds:
// a handle that keeps the Python object alive and forwards every virtual
// operation to the component inside it (a trampoline's reach Python). When
// the toolkit deletes the handle, the Python object stays as it was.
class HeldPythonComponent {
 public:
  HeldPythonComponent(py::object owner, Component *target)
      : owner_(new py::object(std::move(owner))), target_(target) {}
  virtual ~HeldPythonComponent() {
    py::gil_scoped_acquire gil;
    delete owner_;
  }
  Component *target() const { return target_; }
  const py::object &owner() const { return *owner_; }

 protected:
  py::object *owner_;  // deleted with the interpreter lock held
  Component *target_;
};

// The component a handle stands for, or `c` itself.
inline const Component *Unwrapped(const Component *c) {
  auto *held = dynamic_cast<const HeldPythonComponent *>(c);
  return held != nullptr ? held->target() : c;
}
inline Component *Unwrapped(Component *c) {
  auto *held = dynamic_cast<HeldPythonComponent *>(c);
  return held != nullptr ? held->target() : c;
}

// The handle's operations at the level of Base (Component,
// UpdatableComponent or NonlinearComponent). The state that the toolkit
// keeps outside the virtual operations (the learning rate, the statistics of
// a nonlinearity) is the handle's own, copied from the target when the
// handle is made.
template <class Base>
class ComponentReferenceBase : public Base, public HeldPythonComponent {
 public:
  // base_args construct the Base part (the target, to copy its state).
  template <class... BaseArgs>
  ComponentReferenceBase(py::object owner, Component *target,
                         const BaseArgs &...base_args)
      : Base(base_args...), HeldPythonComponent(std::move(owner), target) {}
  std::string Type() const override { return target_->Type(); }
  int32 Index() const override { return target_->Index(); }
  void SetIndex(int32 index) override { target_->SetIndex(index); }
  void InitFromString(std::string args) override {
    target_->InitFromString(std::move(args));
  }
  int32 InputDim() const override { return target_->InputDim(); }
  int32 OutputDim() const override { return target_->OutputDim(); }
  std::vector<int32> Context() const override { return target_->Context(); }
  using Base::Propagate;
  void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                 const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override {
    target_->Propagate(in_info, out_info, in, out);
  }
  void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                const CuMatrixBase<BaseFloat> &in_value,
                const CuMatrixBase<BaseFloat> &out_value,
                const CuMatrixBase<BaseFloat> &out_deriv, Component *to_update,
                CuMatrix<BaseFloat> *in_deriv) const override {
    target_->Backprop(in_info, out_info, in_value, out_value, out_deriv,
                      Unwrapped(to_update), in_deriv);
  }
  bool BackpropNeedsInput() const override {
    return target_->BackpropNeedsInput();
  }
  bool BackpropNeedsOutput() const override {
    return target_->BackpropNeedsOutput();
  }
  Component *Copy() const override { return target_->Copy(); }
  void Read(std::istream &is, bool binary) override {
    target_->Read(is, binary);
  }
  void Write(std::ostream &os, bool binary) const override {
    target_->Write(os, binary);
  }
  std::string Info() const override { return target_->Info(); }
};

class ComponentReference : public ComponentReferenceBase<Component> {
 public:
  using ComponentReferenceBase<Component>::ComponentReferenceBase;
};

class UpdatableReference : public ComponentReferenceBase<UpdatableComponent> {
 public:
  UpdatableReference(py::object owner, UpdatableComponent *target)
      : ComponentReferenceBase<UpdatableComponent>(std::move(owner), target,
                                                   *target),
        updatable_(target) {}
  void SetZero(bool treat_as_gradient) override {
    updatable_->SetZero(treat_as_gradient);
  }
  BaseFloat DotProduct(const UpdatableComponent &other) const override {
    return updatable_->DotProduct(Partner(other));
  }
  void PerturbParams(BaseFloat stddev) override {
    updatable_->PerturbParams(stddev);
  }
  void Scale(BaseFloat scale) override { updatable_->Scale(scale); }
  void Add(BaseFloat alpha, const UpdatableComponent &other) override {
    updatable_->Add(alpha, Partner(other));
  }
  std::string Info() const override { return updatable_->Info(); }
  int32 GetParameterDim() const override {
    return updatable_->GetParameterDim();
  }
  void Vectorize(VectorBase<BaseFloat> *params) const override {
    updatable_->Vectorize(params);
  }
  void UnVectorize(const VectorBase<BaseFloat> &params) override {
    updatable_->UnVectorize(params);
  }

 private:
  // A handle given as the partner stands for its target.
  static const UpdatableComponent &Partner(const UpdatableComponent &other) {
    auto *target = dynamic_cast<const UpdatableComponent *>(Unwrapped(&other));
    return target != nullptr ? *target : other;
  }
  UpdatableComponent *updatable_;
};

class NonlinearReference : public ComponentReferenceBase<NonlinearComponent> {
 public:
  NonlinearReference(py::object owner, NonlinearComponent *target)
      : ComponentReferenceBase<NonlinearComponent>(std::move(owner), target,
                                                   *target) {}
};

// What the toolkit receives from a Python Copy of `self`: the component that
// the Python result owns, behind a handle of its level. None, `self` itself
// and a component that its Python object does not own are refused.
inline Component *TakeComponentResult(const Component *self,
                                      const py::object &result) {
  if (result.is_none())
    KALDI_ERR << "Component::Copy returned None where a new component is "
                 "required";
  Component *c = result.cast<Component *>();
  if (c == self)
    KALDI_ERR << "Component::Copy returned the component itself, not a copy";
  auto *inst = reinterpret_cast<py::detail::instance *>(result.ptr());
  if (!inst->owned)
    KALDI_ERR << "Component::Copy returned a component owned elsewhere";
  if (auto *n = dynamic_cast<NonlinearComponent *>(c))
    return new NonlinearReference(result, n);
  if (auto *u = dynamic_cast<UpdatableComponent *>(c))
    return new UpdatableReference(result, u);
  return new ComponentReference(result, c);
}

// A new component that the toolkit returned, for Python: None for null, the
// Python object behind a handle (the handle is deleted), else a new object
// of the most-derived registered class, owning the component.
inline Typed<Component> ReturnComponent(Component *c) {
  if (c == nullptr) return {py::none()};
  std::unique_ptr<Component> owned(c);
  if (auto *held = dynamic_cast<HeldPythonComponent *>(c)) {
    py::object owner = held->owner();
    return {std::move(owner)};
  }
  py::object result =
      py::cast(owned.get(), py::return_value_policy::take_ownership);
  owned.release();
  return {std::move(result)};
}

// A chunk description for an override: a new object holding a copy, so that
// what the override does to it never reaches the caller's (pybind11 would
// hand over the caller's own Python object where one exists).
inline py::object ChunkInfoCopy(const ChunkInfo &info) {
  return py::cast(new ChunkInfo(info), py::return_value_policy::take_ownership);
}

// The operations every component trampoline forwards to Python.
template <class Base>
class PyComponentBase : public Base {
 public:
  using Base::Base;
  std::string Type() const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "Component::Type", "Type");
    return f().template cast<std::string>();
  }
  void InitFromString(std::string args) override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "Component::InitFromString", "InitFromString");
    f(py::str(args));
  }
  int32 InputDim() const override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "Component::InputDim", "InputDim");
    return f().template cast<int32>();
  }
  int32 OutputDim() const override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "Component::OutputDim", "OutputDim");
    return f().template cast<int32>();
  }
  using Base::Propagate;
  void Propagate(const ChunkInfo &in_info, const ChunkInfo &out_info,
                 const CuMatrixBase<BaseFloat> &in,
                 CuMatrixBase<BaseFloat> *out) const override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "Component::Propagate", "Propagate");
    CallArgument a(&in), b(out, true);
    f(ChunkInfoCopy(in_info), ChunkInfoCopy(out_info), a.obj(), b.obj());
  }
  void Backprop(const ChunkInfo &in_info, const ChunkInfo &out_info,
                const CuMatrixBase<BaseFloat> &in_value,
                const CuMatrixBase<BaseFloat> &out_value,
                const CuMatrixBase<BaseFloat> &out_deriv, Component *to_update,
                CuMatrix<BaseFloat> *in_deriv) const override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "Component::Backprop", "Backprop");
    CallArgument a(&in_value), b(&out_value), c(&out_deriv), d(to_update, true),
        e(in_deriv, true);
    f(ChunkInfoCopy(in_info), ChunkInfoCopy(out_info), a.obj(), b.obj(),
      c.obj(), d.obj(), e.obj());
  }
  Component *Copy() const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "Component::Copy", "Copy");
    return TakeComponentResult(this, f());
  }
  void Read(std::istream &is, bool binary) override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "Component::Read", "Read");
    CallArgument a(&is);
    f(a.obj(), binary);
  }
  void Write(std::ostream &os, bool binary) const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "Component::Write", "Write");
    CallArgument a(&os);
    f(a.obj(), binary);
  }
};

class PyNnet2Component : public PyComponentBase<Component> {
 public:
  using PyComponentBase<Component>::PyComponentBase;
};

class PyNnet2UpdatableComponent : public PyComponentBase<UpdatableComponent> {
 public:
  using PyComponentBase<UpdatableComponent>::PyComponentBase;
  void SetZero(bool treat_as_gradient) override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<UpdatableComponent>(
        this, "UpdatableComponent::SetZero", "SetZero");
    f(treat_as_gradient);
  }
  BaseFloat DotProduct(const UpdatableComponent &other) const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<UpdatableComponent>(
        this, "UpdatableComponent::DotProduct", "DotProduct");
    CallArgument a(static_cast<const Component *>(&other));
    return f(a.obj()).template cast<BaseFloat>();
  }
  void PerturbParams(BaseFloat stddev) override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<UpdatableComponent>(
        this, "UpdatableComponent::PerturbParams", "PerturbParams");
    f(stddev);
  }
  void Scale(BaseFloat scale) override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<UpdatableComponent>(
        this, "UpdatableComponent::Scale", "Scale");
    f(scale);
  }
  void Add(BaseFloat alpha, const UpdatableComponent &other) override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<UpdatableComponent>(
        this, "UpdatableComponent::Add", "Add");
    CallArgument a(static_cast<const Component *>(&other));
    f(alpha, a.obj());
  }
};

class PyNnet2NonlinearComponent : public PyComponentBase<NonlinearComponent> {
 public:
  using PyComponentBase<NonlinearComponent>::PyComponentBase;
};

}  // namespace nnet2
}  // namespace zemba

// Components reach Python as their most-derived registered class; a handle
// as the component it stands for, so that a Python component held by the
// toolkit comes back as its own Python object (every file that converts an
// nnet2 component pointer includes this).
namespace pybind11 {
namespace zemba_nnet2_detail {
template <class Base>
const void *ComponentTypeHook(const Base *src, const std::type_info *&type) {
  if (src == nullptr) {
    type = nullptr;
    return src;
  }
  const kaldi::nnet2::Component *c = zemba::nnet2::Unwrapped(src);
  type = &typeid(*c);
  return dynamic_cast<const void *>(c);
}
}  // namespace zemba_nnet2_detail

template <>
struct polymorphic_type_hook<kaldi::nnet2::Component> {
  static const void *get(const kaldi::nnet2::Component *src,
                         const std::type_info *&type) {
    return zemba_nnet2_detail::ComponentTypeHook(src, type);
  }
};
template <>
struct polymorphic_type_hook<kaldi::nnet2::UpdatableComponent> {
  static const void *get(const kaldi::nnet2::UpdatableComponent *src,
                         const std::type_info *&type) {
    return zemba_nnet2_detail::ComponentTypeHook(src, type);
  }
};
template <>
struct polymorphic_type_hook<kaldi::nnet2::NonlinearComponent> {
  static const void *get(const kaldi::nnet2::NonlinearComponent *src,
                         const std::type_info *&type) {
    return zemba_nnet2_detail::ComponentTypeHook(src, type);
  }
};
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_NNET2_TRAMPOLINES_H_
