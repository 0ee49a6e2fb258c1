// The overridable nnet1 bases: trampolines whose abstract operations call
// the Python methods of the same names, the handles that a native caller of
// a Python Copy receives, and the argument forms of those calls.
#ifndef ZEMBA_EXTENSIONS_NNET_TRAMPOLINES_H_
#define ZEMBA_EXTENSIONS_NNET_TRAMPOLINES_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/trampoline.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-loss.h"
#include "nnet/nnet-rbm.h"

namespace zemba {
namespace nnet {

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::CuMatrix;
using kaldi::CuMatrixBase;
using kaldi::VectorBase;
using kaldi::nnet1::Component;
using kaldi::nnet1::LossItf;
using kaldi::nnet1::MultistreamComponent;
using kaldi::nnet1::RbmBase;
using kaldi::nnet1::UpdatableComponent;

using zemba::CallArgument;
using zemba::FindOverride;

// The component that a Python object holds, for the toolkit to own: a
// handle that keeps the Python object alive and forwards every operation to
// the component inside it (whose overrides reach Python). Nothing else
// refers to the handle, so no cycle outlives the Python references.
template <class Base>
class ComponentReferenceBase : public Base {
 public:
  // The dimensions are read from the target once, here, because the base class stores them itself.
  // target must be the component inside owner, since owner is what keeps it alive. Moving owner
  // transfers its reference, and the caller has to hold the interpreter lock.
  ComponentReferenceBase(py::object owner, Base *target)
      : Base(target->InputDim(), target->OutputDim()),
        owner_(new py::object(std::move(owner))),
        target_(target) {}
  // The toolkit may delete the handle on a thread without the interpreter lock, so it is taken
  // here. owner_ is a pointer because a plain member would be destroyed after this body, when the
  // lock has already been given back.
  ~ComponentReferenceBase() override {
    py::gil_scoped_acquire gil;
    delete owner_;
  }
  // Does not wrap the handle again: for a Python target the call runs its Python Copy and returns
  // a fresh handle around the new object, and for a native target it returns a native copy.
  Component *Copy() const override { return target_->Copy(); }
  Component::ComponentType GetType() const override {
    return target_->GetType();
  }
  std::string Info() const override { return target_->Info(); }
  std::string InfoGradient() const override { return target_->InfoGradient(); }
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) override {
    // No lock is taken in the forwarding methods. A target written in Python takes it in its own
    // trampoline, and a native target runs without it.
    target_->PropagateFnc(in, out);
  }
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) override {
    target_->BackpropagateFnc(in, out, out_diff, in_diff);
  }
  void InitData(std::istream &is) override { target_->InitData(is); }
  void ReadData(std::istream &is, bool binary) override {
    target_->ReadData(is, binary);
  }
  void WriteData(std::ostream &os, bool binary) const override {
    target_->WriteData(os, binary);
  }

 protected:
  py::object *owner_;  // deleted with the interpreter lock held
  // Points into the object behind owner_ and is not deleted here.
  Base *target_;
};

// Handle for components that are neither updatable nor multistream.
class ComponentReference : public ComponentReferenceBase<Component> {
 public:
  using ComponentReferenceBase<Component>::ComponentReferenceBase;
};

// Adds the parameter and training operations to the handle. Base is UpdatableComponent or
// MultistreamComponent, so one body serves both levels.
template <class Base>
class UpdatableReferenceBase : public ComponentReferenceBase<Base> {
 public:
  UpdatableReferenceBase(py::object owner, Base *target)
      : ComponentReferenceBase<Base>(std::move(owner), target) {
    // GetTrainOptions is not overridden here and answers from the handle's own opts_, which
    // therefore has to start out equal to the target's.
    this->opts_ = target->GetTrainOptions();
  }
  int32 NumParams() const override { return this->target_->NumParams(); }
  void GetGradient(VectorBase<BaseFloat> *gradient) const override {
    this->target_->GetGradient(gradient);
  }
  void GetParams(VectorBase<BaseFloat> *params) const override {
    this->target_->GetParams(params);
  }
  void SetParams(const VectorBase<BaseFloat> &params) override {
    this->target_->SetParams(params);
  }
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) override {
    this->target_->Update(input, diff);
  }
  void SetTrainOptions(const kaldi::nnet1::NnetTrainOptions &opts) override {
    // Both copies are set, since the handle answers queries from its own while the target uses its
    // own in Update. Setting one alone would let them drift apart.
    this->opts_ = opts;
    this->target_->SetTrainOptions(opts);
  }
  void SetLearnRateCoef(BaseFloat val) override {
    this->target_->SetLearnRateCoef(val);
  }
  void SetBiasLearnRateCoef(BaseFloat val) override {
    this->target_->SetBiasLearnRateCoef(val);
  }
};

// Handle for updatable components that are not multistream.
class UpdatableReference : public UpdatableReferenceBase<UpdatableComponent> {
 public:
  using UpdatableReferenceBase<UpdatableComponent>::UpdatableReferenceBase;
};

// Handle for multistream components. It derives from the shared template and not from
// UpdatableReference, so a cast to UpdatableReference does not match it.
class MultistreamReference
    : public UpdatableReferenceBase<MultistreamComponent> {
 public:
  using UpdatableReferenceBase<MultistreamComponent>::UpdatableReferenceBase;
  void SetSeqLengths(const std::vector<int32> &lengths) override {
    // Kept in the handle as well as in the target, so that base-class code reading
    // sequence_lengths_ from the handle sees the current lengths.
    this->sequence_lengths_ = lengths;
    this->target_->SetSeqLengths(lengths);
  }
  void ResetStreams(const std::vector<int32> &flags) override {
    this->target_->ResetStreams(flags);
  }
};

// What the toolkit receives from a Python Copy of `self`: a component that
// the Python result owns, wrapped in the handle of its level. None, `self`
// itself and a component that its Python object does not own (one held by
// a network, say) are refused.
inline Component *TakeComponentResult(const Component *self,
                                      const py::object &result) {
  // Checked before the cast, because pybind11 converts None to a null pointer without an error.
  if (result.is_none())
    KALDI_ERR << "Component::Copy returned None where a new component is "
                 "required";
  // Throws a cast error if the result is not a component at all.
  Component *c = result.cast<Component *>();
  // A Copy that returns self would leave two owners working on one set of parameters.
  if (c == self)
    KALDI_ERR << "Component::Copy returned the component itself, not a copy";
  // The successful cast shows that result is a pybind11 instance, which makes this view of its
  // header valid. owned tells whether the Python object deletes the C++ component; if not, keeping
  // the Python object alive would not keep the component alive.
  auto *inst = reinterpret_cast<py::detail::instance *>(result.ptr());
  if (!inst->owned)
    KALDI_ERR << "Component::Copy returned a component owned elsewhere";
  // The most specific level is tested first, since a multistream component is also an updatable
  // one and would otherwise lose its stream operations. The handle takes a reference of its own: a
  // fresh result has count 1, the handle makes it 2, and when the caller's temporary goes 1
  // remains.
  if (auto *m = dynamic_cast<MultistreamComponent *>(c))
    return new MultistreamReference(result, m);
  if (auto *u = dynamic_cast<UpdatableComponent *>(c))
    return new UpdatableReference(result, u);
  return new ComponentReference(result, c);
}

// The operations every component trampoline forwards.
template <class Base>
class PyComponentBase : public Base {
 public:
  using Base::Base;
  // The pattern of all trampolines below: take the lock, find the Python method, call it. The lock
  // is declared first so that it is released last, after the function and argument objects have
  // dropped their references. f is called without a test, so FindOverride has to deliver a
  // callable.
  Component *Copy() const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "Component::Copy", "Copy");
    return TakeComponentResult(this, f());
  }
  Component::ComponentType GetType() const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "Component::GetType", "GetType");
    // The Python result must be the registered enum; another type raises a cast error that
    // propagates to the C++ caller.
    return f().template cast<Component::ComponentType>();
  }
  std::string Info() const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "Component::Info", "Info");
    return f().template cast<std::string>();
  }
  std::string InfoGradient() const override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "Component::InfoGradient", "InfoGradient");
    return f().template cast<std::string>();
  }
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "Component::PropagateFnc", "PropagateFnc");
    // The flag true goes with the matrix passed as a non-const pointer, which the override fills
    // in place. The Python return value is ignored, so an override that returns a new matrix has
    // no effect on out.
    CallArgument a(&in), b(out, true);
    f(a.obj(), b.obj());
  }
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "Component::BackpropagateFnc",
                                        "BackpropagateFnc");
    // Only in_diff is for writing; the other three describe the forward pass and the incoming
    // derivative.
    CallArgument a(&in), b(&out), c(&out_diff), d(in_diff, true);
    f(a.obj(), b.obj(), c.obj(), d.obj());
  }
};

// Trampoline for Python classes derived directly from Component.
class PyComponent : public PyComponentBase<Component> {
 public:
  using PyComponentBase<Component>::PyComponentBase;
};

// The operations the two updatable trampolines forward besides.
template <class Base>
class PyUpdatableBase : public PyComponentBase<Base> {
 public:
  using PyComponentBase<Base>::PyComponentBase;
  void InitData(std::istream &is) override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "UpdatableComponent::InitData", "InitData");
    // The stream is wrapped for the call, so the override reads from the caller's stream and moves
    // its position.
    CallArgument a(&is);
    f(a.obj());
  }
  int32 NumParams() const override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "UpdatableComponent::NumParams", "NumParams");
    return f().template cast<int32>();
  }
  void GetGradient(VectorBase<BaseFloat> *gradient) const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<Base>(this, "UpdatableComponent::GetGradient",
                                        "GetGradient");
    // The vector is the caller's, already sized; the override writes NumParams values into it and
    // cannot resize it, as VectorBase has no resizing.
    CallArgument a(gradient, true);
    f(a.obj());
  }
  void GetParams(VectorBase<BaseFloat> *params) const override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "UpdatableComponent::GetParams", "GetParams");
    CallArgument a(params, true);
    f(a.obj());
  }
  void SetParams(const VectorBase<BaseFloat> &params) override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "UpdatableComponent::SetParams", "SetParams");
    CallArgument a(&params);
    f(a.obj());
  }
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<Base>(this, "UpdatableComponent::Update", "Update");
    // Both matrices are inputs. The override changes its own parameters, and nothing is returned.
    CallArgument a(&input), b(&diff);
    f(a.obj(), b.obj());
  }
};

// Trampoline for Python classes derived from UpdatableComponent.
class PyUpdatableComponent : public PyUpdatableBase<UpdatableComponent> {
 public:
  using PyUpdatableBase<UpdatableComponent>::PyUpdatableBase;
};

// Trampoline for Python classes derived from MultistreamComponent. It forwards the updatable
// operations; the stream operations keep their C++ base implementation.
class PyMultistreamComponent : public PyUpdatableBase<MultistreamComponent> {
 public:
  using PyUpdatableBase<MultistreamComponent>::PyUpdatableBase;
};

// The RBM interface: the component operations and the RBM ones forwarded.
class PyRbmBase : public PyComponentBase<RbmBase> {
 public:
  using PyComponentBase<RbmBase>::PyComponentBase;
  void Reconstruct(const CuMatrixBase<BaseFloat> &hid_state,
                   CuMatrix<BaseFloat> *vis_probs) override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<RbmBase>(this, "RbmBase::Reconstruct", "Reconstruct");
    // vis_probs is an owning CuMatrix, unlike the outputs of PropagateFnc, and is the one argument
    // the override writes.
    CallArgument a(&hid_state), b(vis_probs, true);
    f(a.obj(), b.obj());
  }
  void RbmUpdate(const CuMatrixBase<BaseFloat> &pos_vis,
                 const CuMatrixBase<BaseFloat> &pos_hid,
                 const CuMatrixBase<BaseFloat> &neg_vis,
                 const CuMatrixBase<BaseFloat> &neg_hid) override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<RbmBase>(this, "RbmBase::RbmUpdate", "RbmUpdate");
    CallArgument a(&pos_vis), b(&pos_hid), c(&neg_vis), d(&neg_hid);
    f(a.obj(), b.obj(), c.obj(), d.obj());
  }
  RbmNodeType VisType() const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<RbmBase>(this, "RbmBase::VisType", "VisType");
    return f().cast<RbmNodeType>();
  }
  RbmNodeType HidType() const override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<RbmBase>(this, "RbmBase::HidType", "HidType");
    return f().cast<RbmNodeType>();
  }
  void WriteAsNnet(std::ostream &os, bool binary) const override {
    py::gil_scoped_acquire gil;
    py::function f =
        FindOverride<RbmBase>(this, "RbmBase::WriteAsNnet", "WriteAsNnet");
    CallArgument a(&os);
    // binary is converted to a Python bool by the call itself; only the stream needs a wrapper.
    f(a.obj(), binary);
  }
};

// The loss interface, every operation forwarded.
class PyLossItf : public LossItf {
 public:
  using LossItf::LossItf;
  // Both Eval overloads call the single Python method Eval. An override that has to serve both
  // must look at the type of target, a matrix here and a list in the other form.
  void Eval(const VectorBase<BaseFloat> &frame_weights,
            const CuMatrixBase<BaseFloat> &net_out,
            const CuMatrixBase<BaseFloat> &target,
            CuMatrix<BaseFloat> *diff) override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<LossItf>(this, "LossItf::Eval", "Eval");
    CallArgument a(&frame_weights), b(&net_out), c(&target), d(diff, true);
    f(a.obj(), b.obj(), c.obj(), d.obj());
  }
  void Eval(const VectorBase<BaseFloat> &frame_weights,
            const CuMatrixBase<BaseFloat> &net_out,
            const kaldi::Posterior &target,
            CuMatrix<BaseFloat> *diff) override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<LossItf>(this, "LossItf::Eval", "Eval");
    CallArgument a(&frame_weights), b(&net_out), d(diff, true);
    // The posterior is converted to a new list of lists of tuples, for example [[(3, 1.0)], [(0,
    // 0.5), (2, 0.5)]] for two frames. Changes the override makes to that list do not come back.
    f(a.obj(), b.obj(), py::cast(target), d.obj());
  }
  std::string Report() override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<LossItf>(this, "LossItf::Report", "Report");
    // Copied into a C++ string before the Python result is released.
    return f().cast<std::string>();
  }
  BaseFloat AvgLoss() override {
    py::gil_scoped_acquire gil;
    py::function f = FindOverride<LossItf>(this, "LossItf::AvgLoss", "AvgLoss");
    return f().cast<BaseFloat>();
  }
};

// Refuses matrices whose shapes the toolkit's computation does not check:
// in with InputDim() columns, out with its rows and OutputDim() columns.
void CheckPropagateArgs(const Component &c, const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> *out);
// in, out and out_diff of one forward pass, in_diff with the shape of in.
void CheckBackpropagateArgs(const Component &c,
                            const CuMatrixBase<BaseFloat> &in,
                            const CuMatrixBase<BaseFloat> &out,
                            const CuMatrixBase<BaseFloat> &out_diff,
                            const CuMatrixBase<BaseFloat> *in_diff);
// input with InputDim() columns, diff with OutputDim() and the same rows.
void CheckUpdateArgs(const Component &c, const CuMatrixBase<BaseFloat> &input,
                     const CuMatrixBase<BaseFloat> &diff);

}  // namespace nnet
}  // namespace zemba

// Components reach Python as their most-derived registered class; the
// handles of Python components held by the toolkit as the base class of
// their level (every file that converts a component pointer includes this).
namespace pybind11 {
// pybind11 consults this hook when it converts a Component pointer to Python. It expects the
// dynamic type and the address of the object as that type; the two have to agree, or methods would
// run on a wrong address.
template <>
struct polymorphic_type_hook<kaldi::nnet1::Component> {
  static const void *get(const kaldi::nnet1::Component *src,
                         const std::type_info *&type) {
    using namespace zemba::nnet;
    // typeid on a null pointer would throw. A null type makes pybind11 fall back to the static
    // type, and the null pointer becomes None.
    if (src == nullptr) {
      type = nullptr;
      return src;
    }
    // The handle classes are not registered with pybind11, so reporting their real type would
    // degrade them to Component and hide the updatable and stream methods. Their registered base
    // is named instead, and the cast yields the address that fits it.
    if (auto *m = dynamic_cast<const MultistreamReference *>(src)) {
      type = &typeid(MultistreamComponent);
      return static_cast<const MultistreamComponent *>(m);
    }
    // The order of these two tests is free, because the two handle classes are siblings.
    if (auto *u = dynamic_cast<const UpdatableReference *>(src)) {
      type = &typeid(UpdatableComponent);
      return static_cast<const UpdatableComponent *>(u);
    }
    // A plain ComponentReference also ends here. As its type is unknown to pybind11, the
    // conversion falls back to Component, which is its proper level.
    type = &typeid(*src);
    // Gives the address of the complete object, matching the type just reported even where the
    // Component part does not lie at its start.
    return dynamic_cast<const void *>(src);
  }
};
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_NNET_TRAMPOLINES_H_
