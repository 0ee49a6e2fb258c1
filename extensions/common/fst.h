// The FST class family: registration templates for the overridable FST bases,
// the vector, constant and lattice FST classes and their iterators, shared by
// every submodule that registers FST classes. Results through a base pointer
// take the Python class registered for the FST's dynamic type.
#ifndef ZEMBA_EXTENSIONS_COMMON_FST_H_
#define ZEMBA_EXTENSIONS_COMMON_FST_H_

#include <fst/connect.h>
#include <fst/const-fst.h>
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/kaldi-error.h"
#include "extensions/common/fst-bytes.h"
#include "extensions/common/fst-iterators.h"
#include "extensions/common/fst-trampolines.h"
#include "extensions/common/fst-wrapper.h"
#include "extensions/common/tropical-weight.h"
#include "extensions/common/unconstructed.h"
#include "fstext/fst-error.h"
#include "fstext/fst-image.h"
#include "fstext/fst-properties.h"
#include "fstext/lattice-utils.h"

namespace zemba {

namespace py = pybind11;

// IndexError unless 0 <= s < NumStates().
template <class F>
void CheckStateId(const F &f, int s) {
  // Ids are dense, so with 3 states 0, 1 and 2 pass while 3 and -1 raise; on an empty FST no id
  // passes. The parameter is signed so that a negative id from Python arrives here and is refused,
  // rather than wrapping to a large index.
  if (s < 0 || s >= f.NumStates())
    throw py::index_error("state id " + std::to_string(s) +
                          " is out of range for an FST with " +
                          std::to_string(f.NumStates()) + " states");
}

// IndexError unless the arc leaves from and leads to existing states.
template <class F, class Arc>
void CheckArc(const F &f, int s, const Arc &arc) {
  // The source is tested first, so on an empty FST the error names the state and not the
  // destination.
  CheckStateId(f, s);
  // The destination must exist when the arc is added, so Python has to add both states before the
  // arc. With 2 states an arc to 2 raises; after one more AddState it passes. Self-loops are
  // accepted, and labels and weight are not examined.
  if (arc.nextstate < 0 || arc.nextstate >= f.NumStates())
    throw py::index_error("arc destination " + std::to_string(arc.nextstate) +
                          " is out of range for an FST with " +
                          std::to_string(f.NumStates()) + " states");
}

// The protected shared implementation of an OpenFst FST, reached through a
// pointer to member taken in a derived class (standard C++, no cast).
template <class F>
struct SharedImplOf : F {
  // SharedImplOf is never instantiated; it exists for access only. Naming the protected member
  // through the derived class is permitted, and the resulting pointer has the type of a member of
  // the base that declares it, so it can be applied to a plain F. The by-value return gives the
  // caller a reference count of its own on the implementation.
  static auto Get(const F &f) {
    auto getter = &SharedImplOf::GetSharedImpl;
    return (f.*getter)();
  }
};

// The mutable symbol table of `f`, or None. The Python object keeps the
// FST's implementation alive, so it never refers to freed storage: it is the
// FST's own table until the FST's data is next replaced (OpenFst's
// copy-on-write, SetInputSymbols), and after that a table of its own.
template <class F>
std::shared_ptr<fst::SymbolTable> MutableSymbolsOf(F &f, bool input) {
  // This call must come before SharedImplOf::Get below. Asking for a mutable table makes OpenFst
  // unshare the implementation first, so an implementation fetched earlier could be the old one,
  // which does not own the returned table.
  fst::SymbolTable *table =
      input ? f.MutableInputSymbols() : f.MutableOutputSymbols();
  if (table == nullptr) return nullptr;
  // The aliasing constructor points at the table but counts references on the implementation, so
  // dropping the last reference destroys the implementation and never deletes the table
  // separately. The extra count also makes the implementation look shared: while Python holds the
  // table, the next editing call on the FST copies the data first, even if no other FST uses it.
  return std::shared_ptr<fst::SymbolTable>(SharedImplOf<F>::Get(f), table);
}

// Registers the root of the class family for arc A. The interface is abstract, so pybind11 builds
// the trampoline PyFst<A> for a Python instance, and native calls on it then reach the Python
// overrides.
template <class A>
void pybind_fst(py::module &m, const char *name, const char *doc) {
  py::class_<fst::Fst<A>, PyFst<A>> cls(m, name, doc);
  cls.def(py::init<>());
  RefuseUnconstructed(cls);
}

template <class A>
void pybind_expanded_fst(py::module &m, const char *name, const char *doc) {
  // pybind11 looks up the base class while registering, so pybind_fst must already have run for
  // the same arc type; otherwise the registration fails.
  py::class_<fst::ExpandedFst<A>, PyExpandedFst<A>, fst::Fst<A>> cls(m, name,
                                                                     doc);
  cls.def(py::init<>());
  RefuseUnconstructed(cls);
}

template <class A>
void pybind_mutable_fst(py::module &m, const char *name, const char *doc) {
  // Third step of the chain: pybind_expanded_fst has to come first. Through these bases a mutable
  // FST is accepted wherever a binding takes a const fst::Fst<A> &, such as the converting
  // constructor in DefineFstReaders.
  py::class_<fst::MutableFst<A>, PyMutableFst<A>, fst::ExpandedFst<A>> cls(
      m, name, doc);
  cls.def(py::init<>());
  RefuseUnconstructed(cls);
}

// Which of the two vector-FST method sets is registered.
enum class VectorFstKind { kStandard, kLattice };

// Constructors and read-only members common to the vector and constant FSTs.
template <class F, class Class>
void DefineFstReaders(Class &cls) {
  using A = typename F::Arc;
  // pybind11 tries overloads in the order they are defined, so a lone FST argument goes to the
  // general constructor, which builds a new F from any FST over the same arc; giving `safe` as
  // well selects the last one.
  cls.def(py::init<>())
      .def(py::init([](const fst::Fst<A> &other) {
             // Applies to the constant FST alone, and must precede the construction, since it
             // examines the source and not the result.
             if (std::is_same<F, fst::ConstFst<A>>::value)
               fst::CheckPackable(other);
             auto f = std::make_unique<F>(other);
             // OpenFst can report a failed copy by setting an error property on the result instead
             // of throwing, so the new FST is tested before Python sees it. The unique_ptr frees
             // it if the check throws.
             fst::CheckFstError(*f, "Copying an FST");
             return f;
           }),
           py::arg("fst").none(false))
      .def(py::init([](const F &other, bool safe) {
             // Copying from the same class shares the reference-counted implementation instead of
             // duplicating states and arcs; a vector FST separates from its source at the first
             // edit of either.
             return std::make_unique<F>(other, safe);
           }),
           py::arg("fst").none(false), py::arg("safe") = false);
}

// No check is needed here: an FST without a start state answers fst::kNoStateId, which is -1.
// Python code must test for it, because passing it on to Final raises IndexError.
template <class F, class Class>
void DefineStart(Class &cls) {
  cls.def("Start", [](const F &f) { return f.Start(); });
}

template <class F, class Class>
void DefineFinal(Class &cls) {
  cls.def(
      "Final",
      [](const F &f, int s) {
        // OpenFst indexes its state storage without a bounds test, so the check has to stand
        // before the call here and in the other members that take a state id.
        CheckStateId(f, s);
        return f.Final(s);
      },
      py::arg("s"));
}

template <class F, class Class>
void DefineSymbolGetters(Class &cls) {
  cls.def(
         "InputSymbols",
         [](const F &f) {
           // The FST owns the table it returns, while take_ownership makes Python delete what it
           // receives; hence the copy. Edits to the copy do not reach the FST, and a null table
           // becomes None.
           const fst::SymbolTable *t = f.InputSymbols();
           return t ? t->Copy() : nullptr;
         },
         py::return_value_policy::take_ownership,
         "Returns input label symbol table; return nullptr if not specified.")
      .def(
          "OutputSymbols",
          [](const F &f) {
            const fst::SymbolTable *t = f.OutputSymbols();
            return t ? t->Copy() : nullptr;
          },
          py::return_value_policy::take_ownership,
          "Returns output label symbol table; return nullptr if not "
          "specified.");
}

template <class F, class Class>
void DefineCounts(Class &cls) {
  cls.def("NumStates", [](const F &f) { return f.NumStates(); })
      .def(
          "NumArcs",
          [](const F &f, int s) {
            CheckStateId(f, s);
            return f.NumArcs(s);
          },
          py::arg("s"))
      .def(
          "NumInputEpsilons",
          [](const F &f, int s) {
            CheckStateId(f, s);
            return f.NumInputEpsilons(s);
          },
          py::arg("s"))
      .def(
          "NumOutputEpsilons",
          [](const F &f, int s) {
            CheckStateId(f, s);
            return f.NumOutputEpsilons(s);
          },
          py::arg("s"))
      .def(
          "Properties",
          [](const F &f, uint64 mask, bool test) {
            return fst::TestedProperties(f, mask, test);
          },
          py::arg("mask"), py::arg("test"))
      .def(
          "Type", [](const F &f) { return f.Type(); }, "FST typename");
}

template <class F, class Class>
void DefineCopy(Class &cls, const char *doc) {
  cls.def(
      "Copy",
      [](const F &f, bool safe) { return std::unique_ptr<F>(f.Copy(safe)); },
      doc, py::arg("safe") = false);
}

// Read(strm, opts), Read(source); `release_stream`, `release_file`: whether
// the interpreter lock is released.
template <class F, class Class>
void DefineRead(Class &cls, const char *stream_doc, const char *file_doc,
                bool release_stream) {
  // A call_guard is a template argument fixed at compile time, so the runtime flag needs two
  // separate registrations. With the guard, the arguments are converted under the lock and only
  // the read itself runs without it, so a stream that calls into Python must take the lock itself.
  if (release_stream) {
    cls.def_static(
        "Read",
        [](std::istream &strm, const fst::FstReadOptions &opts) {
          // F::Read returns null on failure and hands over ownership on success; the unique_ptr
          // carries both cases, null becoming None.
          return std::unique_ptr<F>(F::Read(strm, opts));
        },
        stream_doc, py::arg("strm").none(false), py::arg("opts").none(false),
        py::call_guard<py::gil_scoped_release>());
  } else {
    cls.def_static(
        "Read",
        [](std::istream &strm, const fst::FstReadOptions &opts) {
          return std::unique_ptr<F>(F::Read(strm, opts));
        },
        stream_doc, py::arg("strm").none(false), py::arg("opts").none(false));
  }
  // The file overload releases the lock in every case; `release_stream` governs the stream
  // overload alone.
  cls.def_static(
      "Read",
      [](const BytesView &source) {
        // The name is copied while the lock is still held, so nothing after the release reads
        // through the view of the Python argument. The lock is back before pybind11 converts the
        // result, as `release` ends with the lambda.
        std::string name(source.data, source.size);
        py::gil_scoped_release release;
        return ReadFstFile<F>(name);
      },
      file_doc, py::arg("source"));
}

template <class F, class Class>
void DefineWrite(Class &cls, bool release) {
  const char *stream_doc =
      "Writes an FST to an output stream; returns false on error.";
  const char *file_doc =
      "Writes an FST to a file; returns false on error; an empty\nfilename "
      "results in writing to standard output.";
  auto write_stream = [](const F &f, std::ostream &strm,
                         const fst::FstWriteOptions &opts) {
    return f.Write(strm, opts);
  };
  // `release` is captured by value because the binding keeps this lambda long after DefineWrite
  // has returned. Deciding inside the body also lets the name be copied before the lock is
  // dropped.
  auto write_file = [release](const F &f, const BytesView &filename) {
    std::string name(filename.data, filename.size);
    if (!release) return f.Write(name);
    py::gil_scoped_release unlock;
    return f.Write(name);
  };
  if (release) {
    cls.def("Write", write_stream, stream_doc, py::arg("strm").none(false),
            py::arg("opts").none(false),
            py::call_guard<py::gil_scoped_release>());
  } else {
    cls.def("Write", write_stream, stream_doc, py::arg("strm").none(false),
            py::arg("opts").none(false));
  }
  cls.def("Write", write_file, file_doc, py::arg("filename"));
  // The static form keeps the interpreter lock whatever `release` says.
  cls.def_static(
      "WriteFst",
      [](const F &f, std::ostream &strm, const fst::FstWriteOptions &opts) {
        return F::WriteFst(f, strm, opts);
      },
      py::arg("fst").none(false), py::arg("strm").none(false),
      py::arg("opts").none(false));
}

template <class F, class Class>
void DefineIteratorInit(Class &cls) {
  using A = typename F::Arc;
  cls.def(
         "InitStateIterator",
         [](const F &f, fst::StateIteratorData<A> *data) {
           f.InitStateIterator(data);
         },
         "For generic state iterator construction (not normally called "
         "directly by users). Does not copy the FST.",
         py::arg("data").none(false))
      .def(
          "InitArcIterator",
          [](const F &f, int s, fst::ArcIteratorData<A> *data) {
            CheckStateId(f, s);
            // `data` receives a pointer to the arcs inside `f` and no reference to `f` itself, so
            // the FST has to stay alive and unedited for as long as the data is used.
            f.InitArcIterator(s, data);
          },
          "For generic arc iterator construction (not normally called "
          "directly by users). Does not copy the FST.",
          py::arg("s"), py::arg("data").none(false));
}

template <class F, class Class>
void DefineBytes(Class &cls) {
  cls.def("write_to_string", [](const F &f) { return FstToBytes(f); })
      .def_static(
          "from_string",
          [](const BytesView &bytes) { return FstFromBytes<F>(bytes); },
          py::arg("bytes"));
}

// The editing members of a vector FST, in the family's order, from
// `__init__` to `InitArcIterator`.
template <class A, class Class>
void DefineVectorFstCore(Class &cls, VectorFstKind kind) {
  using F = fst::VectorFst<A>;
  using Weight = typename A::Weight;
  // The kind changes three things only: the keyword of ReserveStates ("n" or "s"), the doc strings
  // of Copy and Read, and whether the stream Read and the Write methods release the interpreter
  // lock.
  const bool standard = kind == VectorFstKind::kStandard;
  DefineFstReaders<F>(cls);
  DefineStart<F>(cls);
  DefineFinal<F>(cls);
  cls.def(
         "SetStart",
         [](F &f, int s) {
           // fst::kNoStateId is let through so that Python can clear the start state: -1 passes,
           // -2 raises.
           if (s != fst::kNoStateId) CheckStateId(f, s);
           f.SetStart(s);
         },
         py::arg("s"))
      .def(
          "SetFinal",
          [](F &f, int s, const Weight &weight) {
            CheckStateId(f, s);
            f.SetFinal(s, weight);
          },
          py::arg("s"), py::arg("weight").none(false))
      .def(
          "SetProperties",
          [](F &f, uint64 props, uint64 mask) { f.SetProperties(props, mask); },
          py::arg("props"), py::arg("mask"))
      .def("AddState", [](F &f) { return f.AddState(); })
      .def(
          "AddArc",
          [](F &f, int s, const A &arc) {
            // AddArc itself does not verify the destination; a dangling one would only show later,
            // when an algorithm such as Connect follows the arc and indexes a state that does not
            // exist.
            CheckArc(f, s, arc);
            f.AddArc(s, arc);
          },
          py::arg("s"), py::arg("arc").none(false))
      .def(
          "DeleteStates",
          [](F &f, const std::vector<int> &dstates) {
            // Every id is tested before the first deletion, so a bad id leaves the FST unchanged.
            // The ids use the numbering before the call, and the survivors are renumbered:
            // deleting state 0 of 3 turns the old 1 and 2 into 0 and 1.
            for (int s : dstates) CheckStateId(f, s);
            f.DeleteStates(dstates);
          },
          py::arg("dstates"))
      .def(
          "DeleteStates", [](F &f) { f.DeleteStates(); }, "Delete all states")
      .def(
          "DeleteArcs",
          [](F &f, int state, size_t n) {
            CheckStateId(f, state);
            // Arcs are removed from the end of the state's list, so the count must not exceed its
            // length. With 3 arcs, n = 2 leaves the first one, n = 3 empties the state and n = 4
            // raises ValueError.
            if (n > f.NumArcs(state))
              throw py::value_error("cannot delete " + std::to_string(n) +
                                    " arcs of state " + std::to_string(state) +
                                    ", which has " +
                                    std::to_string(f.NumArcs(state)));
            f.DeleteArcs(state, n);
          },
          py::arg("state"), py::arg("n"))
      .def(
          "DeleteArcs",
          [](F &f, int s) {
            CheckStateId(f, s);
            f.DeleteArcs(s);
          },
          py::arg("s"))
      .def(
          "ReserveStates", [](F &f, size_t n) { f.ReserveStates(n); },
          py::arg(standard ? "n" : "s"))
      .def(
          "ReserveArcs",
          [](F &f, int s, size_t n) {
            CheckStateId(f, s);
            f.ReserveArcs(s, n);
          },
          py::arg("s"), py::arg("n"));
  DefineSymbolGetters<F>(cls);
  // Unlike InputSymbols, these return a table whose edits reach the FST. keep_alive additionally
  // ties the Python FST object to the returned table, on top of the implementation held by
  // MutableSymbolsOf.
  cls.def(
         "MutableInputSymbols", [](F &f) { return MutableSymbolsOf(f, true); },
         "Returns input label symbol table; return nullptr if not specified.",
         py::keep_alive<0, 1>())
      .def(
          "MutableOutputSymbols",
          [](F &f) { return MutableSymbolsOf(f, false); },
          "Returns output label symbol table; return nullptr if not "
          "specified.",
          py::keep_alive<0, 1>())
      .def(
          "SetInputSymbols",
          [](F &f, const fst::SymbolTable *isyms) { f.SetInputSymbols(isyms); },
          py::arg("isyms"))
      .def(
          "SetOutputSymbols",
          [](F &f, const fst::SymbolTable *osyms) {
            // OpenFst stores its own copy of the table, so the caller keeps the one passed in;
            // None clears it. The same holds for the input table.
            f.SetOutputSymbols(osyms);
          },
          py::arg("osyms"));
  DefineCounts<F>(cls);
  DefineCopy<F>(cls, standard ? "Get a copy of this VectorFst. See "
                                "Fst<>::Copy() for further doc."
                              : "Get a copy of this Lattice. See "
                                "Fst<>::Copy() for further doc.");
  if (standard) {
    DefineRead<F>(cls,
                  "Reads a VectorFst from an input stream, returning nullptr "
                  "on error.",
                  "Read a VectorFst from a file, returning nullptr on error; "
                  "empty filename reads from standard input.",
                  true);
  } else {
    DefineRead<F>(cls,
                  "Reads a Lattice from an input stream, returning nullptr on "
                  "error.",
                  "Read a Lattice from a file, returning nullptr on error; "
                  "empty source reads from standard input.",
                  false);
  }
  // `standard` doubles as the release flag, so lattices write with the interpreter lock held.
  DefineWrite<F>(cls, standard);
  DefineIteratorInit<F>(cls);
}

// Scales the graph and acoustic costs of a lattice in place; defined by the
// lattice submodule for its two arc types.
template <class A>
void ScaleLatticeFst(fst::VectorFst<A> *lat, float acoustic_scale,
                     float lm_scale);

// Python class `name` for fst::VectorFst over the standard arc.
template <class A>
void pybind_vector_fst(py::module &m, const char *name, const char *doc) {
  using F = fst::VectorFst<A>;
  // Requires pybind_mutable_fst to have run for the same arc type.
  py::class_<F, fst::MutableFst<A>> cls(m, name, doc);
  RefuseUnconstructed(cls);
  DefineVectorFstCore<A>(cls, VectorFstKind::kStandard);
  cls.def("Connect", [](F &f) {
    // Removes, in place, the states that lie on no path from the start to a final state. The rest
    // are renumbered, so state ids that Python kept from before are stale afterwards.
    fst::Connect(&f);
    fst::CheckFstError(f, "Connect");
  });
  // The wrapper FST must have exactly the arc type A, or TypeError is raised. The result is an
  // independent vector FST, even when the wrapper holds a constant one.
  cls.def_static("from_pynini",
                 [](py::object obj) { return FstFromWrapper<A>(obj); });
  DefineBytes<F>(cls);
  // The pickle state is a one-element tuple holding the same bytes that write_to_string gives;
  // both lambdas have to agree on that shape.
  cls.def(py::pickle(
      [](const F &f) { return py::make_tuple(FstToBytes(f)); },
      [](const py::tuple &state) { return FstFromPickleState<F>(state); }));
}

// Python class `name` for fst::ConstFst over the standard arc.
template <class A>
void pybind_const_fst(py::module &m, const char *name, const char *doc) {
  using F = fst::ConstFst<A>;
  // The base is the expanded level, not the mutable one, so bindings that ask for a mutable FST
  // refuse this class. Its contents come from the converting constructor, Read or from_string, as
  // no editing members are registered.
  py::class_<F, fst::ExpandedFst<A>> cls(m, name, doc);
  RefuseUnconstructed(cls);
  DefineFstReaders<F>(cls);
  DefineStart<F>(cls);
  DefineFinal<F>(cls);
  DefineSymbolGetters<F>(cls);
  DefineCounts<F>(cls);
  DefineCopy<F>(cls,
                "Get a copy of this ConstFst. See Fst<>::Copy() for further "
                "doc.");
  DefineRead<F>(cls,
                "Reads a ConstFst from an input stream, returning nullptr on "
                "error.",
                "Read a ConstFst from a file, returning nullptr on error; "
                "empty source reads from standard input.",
                false);
  // Neither Write overload releases the lock here, whereas Read from a file does.
  DefineWrite<F>(cls, false);
  DefineIteratorInit<F>(cls);
  DefineBytes<F>(cls);
}

// Python class `name` for fst::VectorFst over a lattice arc.
template <class A>
void pybind_lattice_fst(py::module &m, const char *name, const char *doc) {
  using F = fst::VectorFst<A>;
  py::class_<F, fst::MutableFst<A>> cls(m, name, doc);
  RefuseUnconstructed(cls);
  DefineVectorFstCore<A>(cls, VectorFstKind::kLattice);
  cls.def("Connect", [](F &f) {
    {
      // Other Python threads can run during this block, so none of them may use the same lattice
      // meanwhile. The inner braces end the release early, so that CheckFstError, and any
      // exception it throws, runs with the lock held again.
      py::gil_scoped_release release;
      fst::Connect(&f);
    }
    fst::CheckFstError(f, "Connect");
  });
  cls.def(
      "ScaleLattice",
      [](F &f, float acoustic_scale, float lm_scale) {
        py::gil_scoped_release release;
        // The acoustic scale comes before the language model scale, in the same order as the
        // Python keywords. The template is only declared in this header, so registering a further
        // arc type needs a matching definition to link. With both defaults at 1.0, an argument
        // left out leaves its cost unscaled.
        ScaleLatticeFst(&f, acoustic_scale, lm_scale);
      },
      py::arg("acoustic_scale") = 1.0, py::arg("lm_scale") = 1.0);
  // Nothing is returned to Python, so a failure can show only as an exception from the check,
  // which again runs after the lock has been retaken.
  cls.def("TopSort", [](F &f) {
    {
      py::gil_scoped_release release;
      fst::TopSortUnlessMarkedSorted(&f);
    }
    fst::CheckFstError(f, "TopSort");
  });
  DefineBytes<F>(cls);
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_FST_H_
