// Trampolines behind the overridable FST bases: native FSTs whose virtual
// operations call the Python methods of the same names on the Python object
// that owns them, and FstReference, the owning handle that a native caller
// of Copy receives for such an object.
#ifndef ZEMBA_EXTENSIONS_COMMON_FST_TRAMPOLINES_H_
#define ZEMBA_EXTENSIONS_COMMON_FST_TRAMPOLINES_H_

#include <fst/expanded-fst.h>
#include <fst/fst.h>
#include <fst/matcher.h>
#include <fst/mutable-fst.h>
#include <fst/properties.h>
#include <fst/symbol-table.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "extensions/common/tropical-weight.h"

namespace zemba {

namespace py = pybind11;

// Marks the native objects that live inside a Python FST object.
class PyFstTrampolineTag {
 public:
  virtual ~PyFstTrampolineTag() = default;
};

// The Python method `name` of the object that owns `self`, or the error of an
// operation that the Python class does not define. Needs the interpreter lock.
template <class Interface>
py::function FindFstOverride(const Interface *self, const char *level,
                             const char *name) {
  py::function f = py::get_override(self, name);
  if (!f)
    throw std::runtime_error(
        std::string("Tried to call pure virtual function \"") + level +
        "::" + name + "\"");
  return f;
}

// Converts what a Python FST method returned; None and objects of the wrong
// type raise RuntimeError naming the method.
template <class T>
T FstOverrideResult(const py::object &result, const char *level,
                    const char *name) {
  if (result.is_none())
    throw std::runtime_error(std::string("The Python method \"") + level +
                             "::" + name + "\" returned None where " +
                             py::type_id<T>() + " is required");
  try {
    return result.cast<T>();
  } catch (const py::cast_error &e) {
    throw std::runtime_error(std::string(e.what()) + " (result of \"" + level +
                             "::" + name + "\")");
  }
}

// `props` with the bits fst::kExpanded and fst::kMutable set as the
// interface level `Interface` has them.
template <class Interface>
uint64 LevelProperties(uint64 props) {
  using A = typename Interface::Arc;
  props &= ~(fst::kExpanded | fst::kMutable);
  if (std::is_base_of<fst::ExpandedFst<A>, Interface>::value)
    props |= fst::kExpanded;
  if (std::is_base_of<fst::MutableFst<A>, Interface>::value)
    props |= fst::kMutable;
  return props;
}

// Forwards every operation of Interface (fst::Fst<A>, fst::ExpandedFst<A> or
// fst::MutableFst<A>) to a trampoline object, keeping the Python object that
// owns the trampoline alive for as long as the handle lives. This is what a
// native caller of Copy gets: it owns the handle and may delete it.
template <class A, class Interface>
class FstReferenceBase : public Interface {
 public:
  using StateId = typename A::StateId;
  using Weight = typename A::Weight;

  FstReferenceBase(py::object owner, Interface *target)
      : owner_(new py::object(std::move(owner))), target_(target) {}
  ~FstReferenceBase() override {
    py::gil_scoped_acquire gil;
    delete owner_;
  }

  StateId Start() const override { return target_->Start(); }
  Weight Final(StateId s) const override { return target_->Final(s); }
  size_t NumArcs(StateId s) const override { return target_->NumArcs(s); }
  size_t NumInputEpsilons(StateId s) const override {
    return target_->NumInputEpsilons(s);
  }
  size_t NumOutputEpsilons(StateId s) const override {
    return target_->NumOutputEpsilons(s);
  }
  uint64 Properties(uint64 mask, bool test) const override {
    return LevelProperties<Interface>(target_->Properties(mask, test)) & mask;
  }
  const std::string &Type() const override { return target_->Type(); }
  const fst::SymbolTable *InputSymbols() const override {
    return target_->InputSymbols();
  }
  const fst::SymbolTable *OutputSymbols() const override {
    return target_->OutputSymbols();
  }
  void InitStateIterator(fst::StateIteratorData<A> *data) const override {
    target_->InitStateIterator(data);
  }
  void InitArcIterator(StateId s,
                       fst::ArcIteratorData<A> *data) const override {
    target_->InitArcIterator(s, data);
  }
  fst::MatcherBase<A> *InitMatcher(fst::MatchType match_type) const override {
    return target_->InitMatcher(match_type);
  }

 protected:
  py::object OwnerCopy() const {
    py::gil_scoped_acquire gil;
    return *owner_;
  }
  py::object *owner_;  // deleted with the interpreter lock held
  Interface *target_;
};

template <class A>
class FstReference : public FstReferenceBase<A, fst::Fst<A>> {
 public:
  using FstReferenceBase<A, fst::Fst<A>>::FstReferenceBase;
  fst::Fst<A> *Copy(bool safe = false) const override {
    return new FstReference(this->OwnerCopy(), this->target_);
  }
};

template <class A, class Interface>
class ExpandedFstReferenceBase : public FstReferenceBase<A, Interface> {
 public:
  using FstReferenceBase<A, Interface>::FstReferenceBase;
  typename A::StateId NumStates() const override {
    return this->target_->NumStates();
  }
};

template <class A>
class ExpandedFstReference
    : public ExpandedFstReferenceBase<A, fst::ExpandedFst<A>> {
 public:
  using ExpandedFstReferenceBase<A,
                                 fst::ExpandedFst<A>>::ExpandedFstReferenceBase;
  fst::ExpandedFst<A> *Copy(bool safe = false) const override {
    return new ExpandedFstReference(this->OwnerCopy(), this->target_);
  }
};

template <class A>
class MutableFstReference
    : public ExpandedFstReferenceBase<A, fst::MutableFst<A>> {
 public:
  using StateId = typename A::StateId;
  using Weight = typename A::Weight;
  using ExpandedFstReferenceBase<A,
                                 fst::MutableFst<A>>::ExpandedFstReferenceBase;

  fst::MutableFst<A> *Copy(bool safe = false) const override {
    return new MutableFstReference(this->OwnerCopy(), this->target_);
  }
  fst::MutableFst<A> &operator=(const fst::Fst<A> &fst) override {
    *this->target_ = fst;
    return *this;
  }
  void SetStart(StateId s) override { this->target_->SetStart(s); }
  void SetFinal(StateId s, Weight w) override { this->target_->SetFinal(s, w); }
  void SetProperties(uint64 props, uint64 mask) override {
    this->target_->SetProperties(props, mask);
  }
  StateId AddState() override { return this->target_->AddState(); }
  void AddStates(size_t n) override { this->target_->AddStates(n); }
  void AddArc(StateId s, const A &arc) override {
    this->target_->AddArc(s, arc);
  }
  void DeleteStates(const std::vector<StateId> &d) override {
    this->target_->DeleteStates(d);
  }
  void DeleteStates() override { this->target_->DeleteStates(); }
  void DeleteArcs(StateId s, size_t n) override {
    this->target_->DeleteArcs(s, n);
  }
  void DeleteArcs(StateId s) override { this->target_->DeleteArcs(s); }
  void ReserveStates(size_t n) override { this->target_->ReserveStates(n); }
  void ReserveArcs(StateId s, size_t n) override {
    this->target_->ReserveArcs(s, n);
  }
  fst::SymbolTable *MutableInputSymbols() override {
    return this->target_->MutableInputSymbols();
  }
  fst::SymbolTable *MutableOutputSymbols() override {
    return this->target_->MutableOutputSymbols();
  }
  void SetInputSymbols(const fst::SymbolTable *s) override {
    this->target_->SetInputSymbols(s);
  }
  void SetOutputSymbols(const fst::SymbolTable *s) override {
    this->target_->SetOutputSymbols(s);
  }
  void InitMutableArcIterator(StateId s,
                              fst::MutableArcIteratorData<A> *data) override {
    this->target_->InitMutableArcIterator(s, data);
  }
};

// The read-only operations of fst::Fst<A>, forwarded to Python. `Interface`
// is the level registered with the binding library; `kLevel` names it in
// errors ("Fst<A>", "ExpandedFst<A>", "MutableFst<A>").
template <class A, class Interface, const char *kLevel>
class PyFstOps : public Interface, public PyFstTrampolineTag {
 public:
  using StateId = typename A::StateId;
  using Weight = typename A::Weight;

  StateId Start() const override { return Call<StateId>("Start"); }
  Weight Final(StateId s) const override { return Call<Weight>("Final", s); }
  size_t NumArcs(StateId s) const override {
    return Call<size_t>("NumArcs", s);
  }
  size_t NumInputEpsilons(StateId s) const override {
    return Call<size_t>("NumInputEpsilons", s);
  }
  size_t NumOutputEpsilons(StateId s) const override {
    return Call<size_t>("NumOutputEpsilons", s);
  }
  // The expanded and mutable bits tell OpenFst which interface the object
  // has (it casts on them), so they follow the level, whatever Python says.
  uint64 Properties(uint64 mask, bool test) const override {
    uint64 props = Call<uint64>("Properties", mask, test);
    return LevelProperties<Interface>(props) & mask;
  }
  const std::string &Type() const override {
    py::gil_scoped_acquire gil;
    py::function f = FindFstOverride(Self(), kLevel, "Type");
    type_ = FstOverrideResult<std::string>(f(), kLevel, "Type");
    return type_;
  }
  const fst::SymbolTable *InputSymbols() const override {
    return Symbols("InputSymbols", &isyms_owner_);
  }
  const fst::SymbolTable *OutputSymbols() const override {
    return Symbols("OutputSymbols", &osyms_owner_);
  }
  void InitStateIterator(fst::StateIteratorData<A> *data) const override {
    CallVoid("InitStateIterator", data);
  }
  void InitArcIterator(StateId s,
                       fst::ArcIteratorData<A> *data) const override {
    CallVoid("InitArcIterator", s, data);
  }
  fst::MatcherBase<A> *InitMatcher(fst::MatchType match_type) const override {
    py::gil_scoped_acquire gil;
    py::function f = FindFstOverride(Self(), kLevel, "InitMatcher");
    py::object r = f(match_type);
    if (r.is_none()) return nullptr;  // the default matcher
    // The caller owns what it gets: hand it a copy of the Python matcher.
    auto *m =
        FstOverrideResult<fst::MatcherBase<A> *>(r, kLevel, "InitMatcher");
    return m->Copy(false);
  }

 protected:
  const Interface *Self() const { return this; }

  template <class R, class... Args>
  R Call(const char *name, Args &&...args) const {
    py::gil_scoped_acquire gil;
    py::function f = FindFstOverride(Self(), kLevel, name);
    return FstOverrideResult<R>(f(std::forward<Args>(args)...), kLevel, name);
  }
  template <class... Args>
  void CallVoid(const char *name, Args &&...args) const {
    py::gil_scoped_acquire gil;
    py::function f = FindFstOverride(Self(), kLevel, name);
    f(std::forward<Args>(args)...);
  }
  // A symbol table returned by Python stays alive in `*owner` until the
  // method is called again.
  template <class T = const fst::SymbolTable>
  T *Symbols(const char *name, py::object *owner) const {
    py::gil_scoped_acquire gil;
    py::function f = FindFstOverride(Self(), kLevel, name);
    py::object r = f();
    if (r.is_none()) {
      *owner = py::object();
      return nullptr;
    }
    T *table = FstOverrideResult<fst::SymbolTable *>(r, kLevel, name);
    *owner = std::move(r);
    return table;
  }
  // Wraps the FST that Python's Copy returned so that the caller may own it.
  template <class Level, class Reference>
  Level *CopyImpl(bool safe) const {
    py::gil_scoped_acquire gil;
    py::function f = FindFstOverride(Self(), kLevel, "Copy");
    py::object r = f(safe);
    Level *target = FstOverrideResult<Level *>(r, kLevel, "Copy");
    if (dynamic_cast<PyFstTrampolineTag *>(target) != nullptr)
      return new Reference(std::move(r), target);
    return static_cast<Level *>(target->Copy(safe));
  }

  mutable std::string type_;
  mutable py::object isyms_owner_, osyms_owner_;
};

extern const char kFstLevelName[];
extern const char kExpandedFstLevelName[];
extern const char kMutableFstLevelName[];

template <class A>
class PyFst : public PyFstOps<A, fst::Fst<A>, kFstLevelName> {
 public:
  fst::Fst<A> *Copy(bool safe = false) const override {
    return this->template CopyImpl<fst::Fst<A>, FstReference<A>>(safe);
  }
};

template <class A, class Interface, const char *kLevel>
class PyExpandedFstOps : public PyFstOps<A, Interface, kLevel> {
 public:
  typename A::StateId NumStates() const override {
    return this->template Call<typename A::StateId>("NumStates");
  }
};

template <class A>
class PyExpandedFst
    : public PyExpandedFstOps<A, fst::ExpandedFst<A>, kExpandedFstLevelName> {
 public:
  fst::ExpandedFst<A> *Copy(bool safe = false) const override {
    return this
        ->template CopyImpl<fst::ExpandedFst<A>, ExpandedFstReference<A>>(safe);
  }
};

template <class A>
class PyMutableFst
    : public PyExpandedFstOps<A, fst::MutableFst<A>, kMutableFstLevelName> {
 public:
  using StateId = typename A::StateId;
  using Weight = typename A::Weight;
  static constexpr const char *kLevel = kMutableFstLevelName;

  fst::MutableFst<A> *Copy(bool safe = false) const override {
    return this->template CopyImpl<fst::MutableFst<A>, MutableFstReference<A>>(
        safe);
  }
  fst::MutableFst<A> &operator=(const fst::Fst<A> &source) override {
    py::gil_scoped_acquire gil;
    py::function f = FindFstOverride(this->Self(), kLevel, "operator=");
    py::object src = py::cast(&source, py::return_value_policy::copy);
    py::object r = f(src);
    auto *result =
        FstOverrideResult<fst::MutableFst<A> *>(r, kLevel, "operator=");
    // Keep what the reference points into, unless it is this object itself.
    if (result != static_cast<fst::MutableFst<A> *>(this))
      assigned_owner_ = std::move(r);
    return *result;
  }
  void SetStart(StateId s) override { this->CallVoid("SetStart", s); }
  void SetFinal(StateId s, Weight w) override {
    this->CallVoid("SetFinal", s, w);
  }
  void SetProperties(uint64 props, uint64 mask) override {
    this->CallVoid("SetProperties", props, mask);
  }
  StateId AddState() override {
    return this->template Call<StateId>("AddState");
  }
  void AddStates(size_t n) override { this->CallVoid("AddStates", n); }
  void AddArc(StateId s, const A &arc) override {
    this->CallVoid("AddArc", s, arc);
  }
  void DeleteStates(const std::vector<StateId> &dstates) override {
    this->CallVoid("DeleteStates", dstates);
  }
  void DeleteStates() override { this->CallVoid("DeleteStates"); }
  void DeleteArcs(StateId s, size_t n) override {
    this->CallVoid("DeleteArcs", s, n);
  }
  void DeleteArcs(StateId s) override { this->CallVoid("DeleteArcs", s); }
  void ReserveStates(size_t n) override { this->CallVoid("ReserveStates", n); }
  void ReserveArcs(StateId s, size_t n) override {
    this->CallVoid("ReserveArcs", s, n);
  }
  fst::SymbolTable *MutableInputSymbols() override {
    return this->template Symbols<fst::SymbolTable>("MutableInputSymbols",
                                                    &this->isyms_owner_);
  }
  fst::SymbolTable *MutableOutputSymbols() override {
    return this->template Symbols<fst::SymbolTable>("MutableOutputSymbols",
                                                    &this->osyms_owner_);
  }
  void SetInputSymbols(const fst::SymbolTable *isyms) override {
    SetSymbols("SetInputSymbols", isyms);
  }
  void SetOutputSymbols(const fst::SymbolTable *osyms) override {
    SetSymbols("SetOutputSymbols", osyms);
  }
  void InitMutableArcIterator(StateId s,
                              fst::MutableArcIteratorData<A> *data) override {
    this->CallVoid("InitMutableArcIterator", s, data);
  }

 private:
  // Python receives its own copy of the table (None for a null table), so
  // that nothing it keeps refers into the caller's storage.
  void SetSymbols(const char *name, const fst::SymbolTable *table) {
    py::gil_scoped_acquire gil;
    py::function f = FindFstOverride(this->Self(), kLevel, name);
    py::object arg =
        table ? py::cast(table->Copy(), py::return_value_policy::take_ownership)
              : py::none();
    f(arg);
  }

  py::object assigned_owner_;
};

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_FST_TRAMPOLINES_H_
