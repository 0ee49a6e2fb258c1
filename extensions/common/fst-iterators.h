// State, arc and mutable arc iterators over a concrete FST type F
// (fst::VectorFst<A>, fst::ConstFst<A>) for Python. None of them can point
// at freed storage: the state iterator holds numbers only, the arc iterator
// reads a sharing copy of the FST (copy-on-write leaves that copy's data
// alone), and the mutable arc iterator keeps (FST, state, position) and
// resolves them with bounds checks on every call. Arcs are returned as
// copies; a change goes into the FST only through SetValue.
#ifndef ZEMBA_EXTENSIONS_COMMON_FST_ITERATORS_H_
#define ZEMBA_EXTENSIONS_COMMON_FST_ITERATORS_H_

#include <fst/fst.h>
#include <fst/mutable-fst.h>
#include <pybind11/pybind11.h>

#include <string>

#include "extensions/common/unconstructed.h"

namespace zemba {

namespace py = pybind11;

template <class F>
void CheckIteratorState(const F &f, int s) {
  if (s < 0 || s >= f.NumStates())
    throw py::index_error("state id " + std::to_string(s) +
                          " is out of range for an FST with " +
                          std::to_string(f.NumStates()) + " states");
}

template <class F>
class FstStateIterator {
 public:
  explicit FstStateIterator(const F &f) : num_states_(f.NumStates()) {}
  bool Done() const { return state_ >= num_states_; }
  int Value() const { return state_; }
  void Next() { ++state_; }
  void Reset() { state_ = 0; }

 private:
  int num_states_;
  int state_ = 0;
};

template <class F>
class FstArcIterator {
 public:
  using Arc = typename F::Arc;
  FstArcIterator(const F &f, int s) : fst_(Checked(f, s)), iter_(fst_, s) {}
  bool Done() const { return iter_.Done(); }
  Arc Value() const {
    if (iter_.Done())
      throw py::index_error("arc iterator position " +
                            std::to_string(iter_.Position()) +
                            " is past the last arc");
    return iter_.Value();
  }
  void Next() { iter_.Next(); }
  void Reset() { iter_.Reset(); }
  void Seek(size_t a) { iter_.Seek(a); }
  size_t Position() const { return iter_.Position(); }
  uint32 Flags() const { return iter_.Flags(); }
  void SetFlags(uint8 flags, uint8 mask) { iter_.SetFlags(flags, mask); }

 private:
  static const F &Checked(const F &f, int s) {
    CheckIteratorState(f, s);
    return f;
  }
  const F fst_;  // shares the data of the FST iterated over
  fst::ArcIterator<F> iter_;
};

template <class F>
class FstMutableArcIterator {
 public:
  using Arc = typename F::Arc;
  FstMutableArcIterator(F *f, int s) : fst_(f), state_(s) {
    CheckIteratorState(*f, s);
    // Unshares the FST's data now, as OpenFst's iterator does.
    fst::MutableArcIterator<F> unshare(fst_, state_);
  }
  bool Done() const {
    return state_ >= fst_->NumStates() || position_ >= fst_->NumArcs(state_);
  }
  Arc Value() const {
    CheckPosition();
    fst::ArcIterator<F> iter(*fst_, state_);
    iter.Seek(position_);
    return iter.Value();
  }
  void SetValue(const Arc &arc) {
    CheckPosition();
    if (arc.nextstate < 0 || arc.nextstate >= fst_->NumStates())
      throw py::index_error("arc destination " + std::to_string(arc.nextstate) +
                            " is out of range for an FST with " +
                            std::to_string(fst_->NumStates()) + " states");
    fst::MutableArcIterator<F> iter(fst_, state_);
    iter.Seek(position_);
    iter.SetValue(arc);
  }
  void Next() { ++position_; }
  void Reset() { position_ = 0; }
  void Seek(size_t a) { position_ = a; }
  size_t Position() const { return position_; }
  uint32 Flags() const { return fst::kArcValueFlags; }
  void SetFlags(uint8, uint8) {}

 private:
  void CheckPosition() const {
    CheckIteratorState(*fst_, state_);
    if (position_ >= fst_->NumArcs(state_))
      throw py::index_error(
          "arc iterator position " + std::to_string(position_) +
          " is past the last arc of state " + std::to_string(state_));
  }
  F *fst_;  // the Python object that owns it is kept alive
  int state_;
  size_t position_ = 0;
};

template <class F>
void pybind_state_iterator(py::module &m, const char *name, const char *doc) {
  using It = FstStateIterator<F>;
  py::class_<It> cls(m, name, doc);
  RefuseUnconstructed(cls);
  cls.def(py::init<const F &>(), py::arg("fst").none(false))
      .def("Done", &It::Done)
      .def("Value", &It::Value)
      .def("Next", &It::Next)
      .def("Reset", &It::Reset);
}

template <class It, class Class>
void DefineArcIteratorMoves(Class &cls) {
  cls.def("Next", &It::Next)
      .def("Reset", &It::Reset)
      .def("Seek", &It::Seek, py::arg("a"))
      .def("Position", &It::Position)
      .def("Flags", &It::Flags)
      .def("SetFlags", &It::SetFlags);
}

template <class F>
void pybind_arc_iterator(py::module &m, const char *name, const char *doc) {
  using It = FstArcIterator<F>;
  py::class_<It> cls(m, name, doc);
  RefuseUnconstructed(cls);
  cls.def(py::init<const F &, int>(), py::arg("fst").none(false), py::arg("s"))
      .def("Done", &It::Done)
      .def("Value", &It::Value);
  DefineArcIteratorMoves<It>(cls);
}

template <class F>
void pybind_mutable_arc_iterator(py::module &m, const char *name,
                                 const char *doc) {
  using It = FstMutableArcIterator<F>;
  py::class_<It> cls(m, name, doc);
  RefuseUnconstructed(cls);
  cls.def(py::init<F *, int>(), py::arg("fst").none(false), py::arg("s"),
          py::keep_alive<1, 2>())
      .def("Done", &It::Done)
      .def("Value", &It::Value)
      .def("SetValue", &It::SetValue, py::arg("arc").none(false));
  DefineArcIteratorMoves<It>(cls);
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_FST_ITERATORS_H_
