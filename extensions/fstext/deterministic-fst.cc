// DeterministicOnDemandFst, the Python base of every on-demand FST, with its
// kinds over the standard arc, ComposeDeterministicOnDemand and
// ComposeDeterministicOnDemandInverse.
#include "fstext/deterministic-fst.h"

#include <fst/arc.h>
#include <fst/fst.h>
#include <fst/mutable-fst.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "extensions/common/tropical-weight.h"
#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;

namespace {

// The one base type that lets any on-demand FST be passed where another takes a det_fst, fst1 or
// fst2.
typedef fst::DeterministicOnDemandFst<StdArc> DetFst;

// Start, Final and GetArc, bound on the class `cls` of on-demand FST T.
template <class Cls>
void DefineLookups(Cls &cls) {
  // T is read from the class being bound, so each binding gets lookups typed for its own FST and
  // callers need not repeat the type.
  typedef typename Cls::type T;
  // The FST is taken as non-const because a lookup may create states or fill a cache. State ids
  // are to come from Start or from the nextstate of an arc returned by the same object.
  cls.def("Start", [](T &f) { return f.Start(); })
      .def(
          "Final", [](T &f, StdArc::StateId s) { return f.Final(s); },
          py::arg("s"))
      .def(
          "GetArc",
          [](T &f, StdArc::StateId s, StdArc::Label ilabel, StdArc *oarc) {
            // On success the arc is written into the caller's oarc; on False there is no arc for
            // this label and oarc must not be used.
            return f.GetArc(s, ilabel, oarc);
          },
          py::arg("s"), py::arg("ilabel"), py::arg("oarc").none(false));
}

}  // namespace

void pybind_fstext_deterministic_fst(py::module &m) {
  {
    // No constructor: the common type of every on-demand FST argument.
    py::class_<DetFst> cls(m, "DeterministicOnDemandFst");
    // This block has to stay first: the classes below name DetFst as their base, and pybind11
    // fails on a base that is not yet registered.
    DefineLookups(cls);
  }
  {
    typedef fst::BackoffDeterministicOnDemandFst<StdArc> T;
    zemba::BoundClass<T, DetFst> cls(m, "BackoffDeterministicOnDemandFst");
    // The FST keeps a reference to its source and does not own it. In keep_alive 1 is the new
    // object and 2 the first constructor argument, so the source lives at least as long.
    cls.def(py::init<const fst::Fst<StdArc> &>(), py::arg("fst"),
            py::keep_alive<1, 2>());
    DefineLookups(cls);
  }
  {
    typedef fst::ScaleDeterministicOnDemandFst T;
    zemba::BoundClass<T, DetFst> cls(m, "ScaleDeterministicOnDemandFst");
    // The scale is argument 2 here, so the wrapped FST to keep alive is number 3.
    cls.def(py::init<float, DetFst *>(), py::arg("scale"),
            py::arg("det_fst").none(false), py::keep_alive<1, 3>());
    DefineLookups(cls);
  }
  {
    typedef fst::UnweightedNgramFst<StdArc> T;
    zemba::BoundClass<T, DetFst> cls(m, "UnweightedNgramFst");
    // Only an integer is stored, so nothing needs keeping alive. A state stands for the last n - 1
    // labels: with n = 3, two labels of history.
    cls.def(py::init<int>(), py::arg("n"));
    DefineLookups(cls);
  }
  {
    typedef fst::ComposeDeterministicOnDemandFst<StdArc> T;
    zemba::BoundClass<T, DetFst> cls(m, "ComposeDeterministicOnDemandFst");
    // Both operands are used by later lookups, so each has its own keep_alive.
    cls.def(py::init<DetFst *, DetFst *>(), py::arg("fst1").none(false),
            py::arg("fst2").none(false), py::keep_alive<1, 2>(),
            py::keep_alive<1, 3>());
    DefineLookups(cls);
  }
  {
    typedef fst::CacheDeterministicOnDemandFst<StdArc> T;
    zemba::BoundClass<T, DetFst> cls(m, "CacheDeterministicOnDemandFst");
    // A factory lambda is used so that the slot count can be checked before the object exists. The
    // keep_alive numbers count as for a plain constructor: 1 is the new object, 2 is fst.
    cls.def(py::init([](DetFst *fst, StdArc::StateId num_cached_arcs) {
              // A cache without slots would divide by zero on every lookup.
              if (num_cached_arcs == 0)
                throw py::value_error(
                    "CacheDeterministicOnDemandFst: num_cached_arcs must be "
                    "positive, got 0");
              return std::make_unique<T>(fst, num_cached_arcs);
            }),
            py::arg("fst").none(false), py::arg("num_cached_arcs") = 100000,
            py::keep_alive<1, 2>());
    DefineLookups(cls);
  }
  {
    typedef fst::LmExampleDeterministicOnDemandFst<StdArc> T;
    zemba::BoundClass<T, DetFst> cls(m, "LmExampleDeterministicOnDemandFst");
    // pybind11 passes a void pointer from Python as a capsule. The keep_alive holds that capsule,
    // because the FST stores just the pointer.
    cls.def(py::init<void *, StdArc::Label, StdArc::Label>(), py::arg("lm"),
            py::arg("bos_symbol"), py::arg("eos_symbol"),
            py::keep_alive<1, 2>());
    DefineLookups(cls);
  }
  // If an arc 5:7 of fst1 meets an arc 7:9 found in fst2, the result gets 5:9. fst2 is not const,
  // since the lookups may add states to it.
  m.def(
      "ComposeDeterministicOnDemand",
      [](const fst::Fst<StdArc> &fst1, DetFst *fst2,
         fst::MutableFst<StdArc> *fst_composed) {
        fst::ComposeDeterministicOnDemand(fst1, fst2, fst_composed);
      },
      py::arg("fst1"), py::arg("fst2").none(false),
      py::arg("fst_composed").none(false),
      "Compose an FST (which may be a lattice) with a "
      "DeterministicOnDemandFst and store the result in fst_composed.  The "
      "output labels of fst1 are looked up in fst2; an arc of fst1 with an "
      "epsilon output moves in fst1 alone. Only what the lookups reach is "
      "made, and the result is not connected.");
  // Here the lookup uses the input side: an arc 5:7 of fst1 and an arc 5:9 found in fst2 give 9:7.
  // The order of arguments is the same as above, although fst2 ends up on the left.
  m.def(
      "ComposeDeterministicOnDemandInverse",
      [](const fst::Fst<StdArc> &fst1, DetFst *fst2,
         fst::MutableFst<StdArc> *fst_composed) {
        fst::ComposeDeterministicOnDemandInverse(fst1, fst2, fst_composed);
      },
      py::arg("fst1"), py::arg("fst2").none(false),
      py::arg("fst_composed").none(false),
      "This function does '*fst_composed = Compose(Inverse(*fst2), fst1)'. "
      "The input labels of fst1 are looked up as input labels of fst2, whose "
      "output labels become the input labels of the result; an arc of fst1 "
      "with an epsilon input moves in fst1 alone.");
}
