// The fst_ tools: in one call each, what the toolkit's graph-building
// programs do to a standard-arc FST (fstaddselfloops, fstaddsubsequentialloop,
// fstcomposecontext, fstdeterminizelog, fstdeterminizestar, fstisstochastic,
// fstmakecontextsyms, fstminimizeencoded, fstphicompose, fstpushspecial,
// fstarcsort, fstrand, fstrmepslocal, fstrmsymbols). Tools with a wrapper
// overload take an FST of the OpenFst Python wrapper too: they work on a
// copy, which they return, and leave the wrapper's FST alone.
#include <fst/arc-map.h>
#include <fst/arc.h>
#include <fst/arcsort.h>
#include <fst/determinize.h>
#include <fst/invert.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "extensions/common/fst-wrapper.h"
#include "extensions/common/tropical-weight.h"
#include "extensions/fstext/fstext.h"
#include "fstext/context-fst.h"
#include "fstext/determinize-star.h"
#include "fstext/fst-error.h"
#include "fstext/fstext-utils.h"
#include "fstext/grammar-context-fst.h"
#include "fstext/push-special.h"
#include "fstext/rand-fst.h"
#include "fstext/remove-arcs.h"
#include "fstext/remove-eps-local.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"
#include "util/const-integer-set.h"

namespace py = pybind11;
using fst::StdArc;

namespace {

// Binds to Python a set of one-call operations on a standard-arc FST: the functions of the unnamed
// namespace do the longer jobs, and pybind_fstext_fst_tools registers them beside short lambdas.
// Many change the caller's FST in place, while composition, random generation and symbol-table
// building return new objects. Where a name has two overloads, the one for the native type must be
// registered first, because pybind11 tries overloads in order and a py::object parameter accepts
// any object. The second overload copies the wrapper's object while it holds the interpreter lock,
// then works on that copy.
typedef fst::VectorFst<StdArc> VectorFst;
// Indexed by the input label of a context-dependent graph: entry i holds the phones, or the single
// non-positive symbol, that label i stands for.
typedef std::vector<std::vector<int32>> ILabelInfo;
// Drops the interpreter lock only around the C++ call itself; pybind11 converts arguments before
// it and the result after it. Use it only for functions that touch no Python object.
typedef py::call_guard<py::gil_scoped_release> Release;
// This is 1/1024, the value of OpenFst's own fst::kDelta.
const float kDelta = 0.0009765625f;

// The wrapper overload of a tool that changes its FST in place: `work` runs
// on a copy of the wrapper FST `obj`, without the interpreter lock, and the
// copy is the result. `obj` is held for the whole call.
template <class Work>
std::unique_ptr<VectorFst> OnWrapperCopy(py::object obj, const char *tool,
                                         Work work) {
  // Reading the wrapper object needs the interpreter lock, so the copy is made before the lock is
  // dropped.
  std::unique_ptr<VectorFst> copy = zemba::CopyFstFromWrapper(obj, tool);
  {
    // The inner scope takes the lock back before the return, and also when `work` throws, so `obj`
    // is never released without it. On a throw the unique_ptr frees the copy.
    py::gil_scoped_release release;
    work(copy.get());
  }
  return copy;
}

void AddSelfLoops(VectorFst *fst, const kaldi::TransitionModel &trans_model,
                  const std::vector<int32> &disambig_syms_in,
                  float self_loop_scale, bool reorder) {
  // The literal true asks the library to check that the graph has no self-loops yet, so this step
  // must run once only on a given graph.
  kaldi::AddSelfLoops(trans_model, disambig_syms_in, self_loop_scale, reorder,
                      true, fst);
}

void AddSubsequentialLoop(VectorFst *fst, int32 subseq_sym) {
  // The subsequential symbol should lie above every input label in use. With a highest label of
  // 120, a subseq_sym of 120 prints the warning and 121 does not; in both cases the loop is still
  // added.
  int32 highest = fst::HighestNumberedInputSymbol(*fst);
  if (highest >= subseq_sym) {
    // Straight to the process's standard error: this one warning is never
    // silenced.
    std::fprintf(stderr,
                 "fst_add_subsequential_loop: subseq symbol does not seem "
                 "right, %d <= %d\n",
                 subseq_sym, highest);
    std::fflush(stderr);
  }
  fst::AddSubsequentialLoop(subseq_sym, fst);
}

// Returns (composed FST, disambiguation labels, ilabel_info). `fst` is not const because the
// general branch passes it by pointer to a library call that may modify it.
py::tuple ComposeContext(VectorFst &fst, const std::vector<int32> &disambig_in,
                         int32 context_width, int32 central_position,
                         int32 nonterm_phones_offset) {
  auto output = std::make_unique<VectorFst>();
  ILabelInfo ilabel_info;
  std::vector<int32> disambig_out;
  {
    // Covers the composition and the scan of ilabel_info, which handle C++ data only. The tuple is
    // built after this scope, since creating Python objects needs the lock.
    py::gil_scoped_release release;
    if (nonterm_phones_offset >= 0) {
      // KALDI_ERR throws, so a grammar graph with any other context shape stops here, before
      // composition. The default width of 3 therefore has to be overridden with 2 whenever an
      // offset is given.
      if (context_width != 2 || central_position != 1)
        KALDI_ERR << "Grammar-fst graph creation only supports models with "
                     "left-biphone context.  (--nonterm-phones-offset option "
                     "was supplied).";
      fst::ComposeContextLeftBiphone(nonterm_phones_offset, disambig_in, fst,
                                     output.get(), &ilabel_info);
    } else {
      fst::ComposeContext(disambig_in, context_width, central_position, &fst,
                          output.get(), &ilabel_info, false);
    }
    // Picks the output labels that stand for a lone non-positive symbol rather than a phone
    // window. For ilabel_info {{}, {0}, {-5}, {0, 3, 4}} the result is [1, 2]: entry 0 is empty
    // and entry 3 has three members.
    for (size_t i = 0; i < ilabel_info.size(); i++)
      if (ilabel_info[i].size() == 1 && ilabel_info[i][0] <= 0)
        disambig_out.push_back(static_cast<int32>(i));
  }
  return py::make_tuple(py::cast(std::move(output)), py::cast(disambig_out),
                        py::cast(ilabel_info));
}

void DeterminizeLog(VectorFst *fst) {
  fst::ArcSort(fst, fst::ILabelCompare<StdArc>());
  fst::VectorFst<fst::LogArc> log_fst, det_log;
  // The mapping keeps the cost values but changes how parallel paths are summed. Two paths of cost
  // 0.693 merge to about 0 in the log semiring, where the tropical one would keep 0.693.
  fst::ArcMap(*fst, &log_fst, fst::StdToLogMapper());
  *fst = VectorFst();
  fst::Determinize(log_fst, &det_log);
  // OpenFst reports a failed determinization through an error property on the result, not by an
  // exception, so the result is checked before it is mapped back.
  fst::CheckFstError(det_log, "fst_determinize_log");
  fst::ArcMap(det_log, fst, fst::LogToStdMapper());
}

void DeterminizeStar(VectorFst *fst, float delta, int max_states,
                     bool use_log) {
  bool debug = false;
  fst::ArcSort(fst, fst::ILabelCompare<StdArc>());
  // The log version works in place. The tropical one writes to a separate FST, which is moved into
  // `*fst` afterwards, so the caller's object stays the same in both cases.
  if (use_log) {
    fst::DeterminizeStarInLog(fst, delta, &debug, max_states);
  } else {
    VectorFst result;
    // The final false disallows a partial result when max_states stops the work.
    fst::DeterminizeStar(*fst, &result, delta, &debug, max_states, false);
    *fst = std::move(result);
  }
  fst::CheckFstError(*fst, "fst_determinize_star");
}

py::tuple IsStochastic(const fst::Fst<StdArc> &fst, float delta,
                       bool test_in_log) {
  // The sums start at One, which is cost 0 here, and come back to Python as plain cost values.
  StdArc::Weight min_sum = StdArc::Weight::One(),
                 max_sum = StdArc::Weight::One();
  bool ans = test_in_log
                 ? fst::IsStochasticFstInLog(fst, delta, &min_sum, &max_sum)
                 : fst::IsStochasticFst(fst, delta, &min_sum, &max_sum);
  return py::make_tuple(ans, min_sum.Value(), max_sum.Value());
}

void RmEpsLocal(VectorFst *fst, bool use_log, bool stochastic_in_log) {
  // use_log takes precedence over stochastic_in_log. With the defaults, false and true, the middle
  // branch runs: it works on the tropical FST but preserves stochasticity in the log sense.
  if (use_log) {
    // A log-arc copy and back: the arc types share no storage.
    fst::VectorFst<fst::LogArc> log_fst;
    fst::ArcMap(*fst, &log_fst, fst::StdToLogMapper());
    fst::RemoveEpsLocal(&log_fst);
    fst::ArcMap(log_fst, fst, fst::LogToStdMapper());
  } else if (stochastic_in_log) {
    fst::RemoveEpsLocalSpecial(fst);
  } else {
    fst::RemoveEpsLocal(fst);
  }
}

void RmSymbols(VectorFst *fst, const std::vector<int32> &disambig_in,
               bool apply_to_output, bool remove_arcs, float penalty) {
  // The steps below look at input labels only, so output labels are handled by swapping the two
  // sides here and swapping them back at the end.
  if (apply_to_output) fst::Invert(fst);
  if (remove_arcs) {
    fst::RemoveArcsWithSomeInputSymbols(disambig_in, fst);
  } else if (penalty < -std::numeric_limits<float>::max()) {
    // Only a penalty of minus infinity is below the lowest finite float, so the default selects
    // this branch, which turns the listed labels into epsilon and keeps the arcs.
    fst::RemoveSomeInputSymbols(disambig_in, fst);
  } else {
    kaldi::ConstIntegerSet<int32> symbols(disambig_in);
    for (StdArc::StateId s = 0; s < fst->NumStates(); s++) {
      for (fst::MutableArcIterator<VectorFst> aiter(fst, s); !aiter.Done();
           aiter.Next()) {
        StdArc arc = aiter.Value();
        if (symbols.count(arc.ilabel) != 0) {
          // Times adds costs in the tropical semiring: an arc of weight 1.5 with penalty 2 becomes
          // 3.5. The label stays as it was.
          arc.weight = fst::Times(arc.weight, StdArc::Weight(penalty));
          aiter.SetValue(arc);
        }
      }
    }
  }
  if (apply_to_output) fst::Invert(fst);
}

}  // namespace

void pybind_fstext_fst_tools(py::module &m) {
  m.def("fst_add_self_loops", &AddSelfLoops, py::arg("fst").none(false),
        py::arg("trans_model"), py::arg("disambig_syms_in"),
        py::arg("self_loop_scale") = 1.0f, py::arg("reorder") = true,
        Release());
  m.def(
      "fst_add_self_loops",
      [](py::object fst, const kaldi::TransitionModel &trans_model,
         const std::vector<int32> &disambig_syms_in, float self_loop_scale,
         bool reorder) {
        // The lambda captures by reference, which is valid because OnWrapperCopy runs it before
        // returning.
        return OnWrapperCopy(fst, "fst_add_self_loops", [&](VectorFst *f) {
          AddSelfLoops(f, trans_model, disambig_syms_in, self_loop_scale,
                       reorder);
        });
      },
      py::arg("fst").none(false), py::arg("trans_model"),
      py::arg("disambig_syms_in"), py::arg("self_loop_scale") = 1.0f,
      py::arg("reorder") = true);

  m.def(
      "fst_add_subsequential_loop",
      [](VectorFst *fst, int32 subseq_sym, float) {
        AddSubsequentialLoop(fst, subseq_sym);
      },
      py::arg("fst").none(false), py::arg("subseq_sym"),
      py::arg("delta") = kDelta, Release());
  m.def(
      "fst_add_subsequential_loop",
      [](py::object fst, int32 subseq_sym, float) {
        return OnWrapperCopy(
            fst, "fst_add_subsequential_loop",
            [&](VectorFst *f) { AddSubsequentialLoop(f, subseq_sym); });
      },
      py::arg("fst").none(false), py::arg("subseq_sym"),
      py::arg("delta") = kDelta);

  m.def("fst_compose_context", &ComposeContext, py::arg("fst"),
        py::arg("disambig_in"), py::arg("context_width") = 3,
        py::arg("central_position") = 1, py::arg("nonterm_phones_offset") = -1);

  m.def("fst_determinize_log", &DeterminizeLog, py::arg("fst").none(false));

  // Works in place and also returns the FST. With the reference policy pybind11 hands back the
  // Python object already registered for that address and takes no ownership.
  m.def(
      "fst_determinize_star",
      [](VectorFst &fst, float delta, int max_states,
         bool use_log) -> VectorFst & {
        DeterminizeStar(&fst, delta, max_states, use_log);
        return fst;
      },
      py::arg("fst"), py::arg("delta") = kDelta, py::arg("max_states") = -1,
      py::arg("use_log") = false, py::return_value_policy::reference,
      Release());
  m.def(
      "fst_determinize_star",
      [](py::object fst, float delta, int max_states, bool use_log) {
        return OnWrapperCopy(fst, "fst_determinize_star", [&](VectorFst *f) {
          DeterminizeStar(f, delta, max_states, use_log);
        });
      },
      py::arg("fst").none(false), py::arg("delta") = kDelta,
      py::arg("max_states") = -1, py::arg("use_log") = false);

  m.def("fst_is_stochastic", &IsStochastic, py::arg("fst"),
        py::arg("delta") = 0.01f, py::arg("test_in_log") = true);
  m.def(
      "fst_is_stochastic",
      [](py::object fst, float delta, bool test_in_log) {
        // The test needs only a temporary copy, which is dropped after the result tuple is made.
        std::unique_ptr<VectorFst> copy =
            zemba::CopyFstFromWrapper(fst, "fst_is_stochastic");
        return IsStochastic(*copy, delta, test_in_log);
      },
      py::arg("fst").none(false), py::arg("delta") = 0.01f,
      py::arg("test_in_log") = true);

  m.def(
      "fst_make_context_syms",
      [](const fst::SymbolTable &phones_symtab, const ILabelInfo &ilabel_info,
         const std::string &phone_separator,
         const std::string &initial_disambig) {
        // The library call returns a newly allocated table, and the shared_ptr takes ownership of
        // it.
        return std::shared_ptr<fst::SymbolTable>(
            fst::CreateILabelInfoSymbolTable(
                ilabel_info, phones_symtab, phone_separator, initial_disambig));
      },
      py::arg("phones_symtab"), py::arg("ilabel_info"),
      py::arg("phone_separator") = "/", py::arg("initial_disambig") = "#-1",
      Release());
  m.def(
      "fst_make_context_syms",
      [](py::object phones_symtab, const ILabelInfo &ilabel_info,
         const std::string &phone_separator,
         const std::string &initial_disambig) {
        std::unique_ptr<fst::SymbolTable> phones =
            zemba::GetSymbolTableFromWrapper(phones_symtab,
                                             "fst_make_context_syms");
        // Declared after `phones`, so it is destroyed first and the lock is held again when the
        // table goes.
        py::gil_scoped_release release;
        return std::shared_ptr<fst::SymbolTable>(
            fst::CreateILabelInfoSymbolTable(
                ilabel_info, *phones, phone_separator, initial_disambig));
      },
      py::arg("phones_symtab").none(false), py::arg("ilabel_info"),
      py::arg("phone_separator") = "/", py::arg("initial_disambig") = "#-1");

  m.def(
      "fst_minimize_encoded",
      [](VectorFst *fst, float delta) { fst::MinimizeEncoded(fst, delta); },
      py::arg("fst").none(false), py::arg("delta") = kDelta, Release());
  m.def(
      "fst_minimize_encoded",
      [](py::object fst, float delta) {
        return OnWrapperCopy(fst, "fst_minimize_encoded", [&](VectorFst *f) {
          fst::MinimizeEncoded(f, delta);
        });
      },
      py::arg("fst").none(false), py::arg("delta") = kDelta);

  m.def(
      "fst_phi_compose",
      [](const VectorFst &fst1, VectorFst *fst2, int32 phi_label) {
        auto result = std::make_unique<VectorFst>();
        // Must come before the composition: a state of fst2 that is final only through its phi
        // arcs would otherwise not count as final. It changes the caller's fst2, while fst1 is
        // only read.
        fst::PropagateFinal(phi_label, fst2);
        fst::PhiCompose(fst1, *fst2, phi_label, result.get());
        return result;
      },
      py::arg("fst1"), py::arg("fst2").none(false), py::arg("phi_label"),
      Release());

  m.def(
      "fst_push_special",
      [](VectorFst *fst, float delta) { fst::PushSpecial(fst, delta); },
      py::arg("fst").none(false), py::arg("delta") = kDelta, Release());
  m.def(
      "fst_push_special",
      [](py::object fst, float delta) {
        return OnWrapperCopy(fst, "fst_push_special",
                             [&](VectorFst *f) { fst::PushSpecial(f, delta); });
      },
      py::arg("fst").none(false), py::arg("delta") = kDelta);

  m.def(
      "fst_arc_sort",
      [](VectorFst *fst, const std::string &sort_type) {
        // Any string other than "olabel" sorts by input label, the default included.
        if (sort_type == "olabel")
          fst::ArcSort(fst, fst::OLabelCompare<StdArc>());
        else
          fst::ArcSort(fst, fst::ILabelCompare<StdArc>());
      },
      py::arg("fst").none(false), py::arg("sort_type") = "ilabel", Release());

  m.def(
      "fst_rand",
      [](fst::RandFstOptions opts) {
        // `opts` is taken by value and is already copied at this point, so the generator works
        // without the lock on data of its own.
        py::gil_scoped_release release;
        return std::unique_ptr<VectorFst>(fst::RandFst<StdArc>(opts));
      },
      py::arg("opts"));

  m.def("fst_rm_eps_local", &RmEpsLocal, py::arg("fst").none(false),
        py::arg("use_log") = false, py::arg("stochastic_in_log") = true,
        Release());

  m.def("fst_rm_symbols", &RmSymbols, py::arg("fst").none(false),
        py::arg("disambig_in"), py::arg("apply_to_output") = false,
        py::arg("remove_arcs") = false,
        py::arg("penalty") = -std::numeric_limits<float>::infinity(),
        Release());
}
