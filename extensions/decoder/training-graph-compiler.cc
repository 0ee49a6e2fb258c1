// TrainingGraphCompilerOptions and TrainingGraphCompiler: the lexicon given
// as a VectorFst, a file name or an FST of the OpenFst Python wrapper, and
// the compile operations in place or returning new graphs.
#include "decoder/training-graph-compiler.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/fst-wrapper.h"
#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"
#include "fstext/kaldi-fst-io.h"

namespace py = pybind11;
using fst::StdArc;
using kaldi::BaseFloat;
using kaldi::ContextDependency;
using kaldi::TrainingGraphCompiler;
using kaldi::TrainingGraphCompilerOptions;
using kaldi::TransitionModel;
using StdVectorFst = fst::VectorFst<StdArc>;

namespace {

// These texts are shared by the overloads of one operation, so that help() shows the same wording
// for the in-place form and for the form that returns new graphs.
const char *kCompileGraphDoc =
    "CompileGraph compiles a single training graph its input is a weighted "
    "acceptor (G) at the word level, its output is HCLG. Note: G could "
    "actually be a transducer, it would also work. This function is not "
    "const for technical reasons involving the cache. if not for "
    "\"table_compose\" we could make it const.";
const char *kFromLGDoc = "Same as `CompileGraph`, but uses an external LG fst.";
const char *kCompileGraphsDoc =
    "CompileGraphs allows you to compile a number of graphs at the same "
    "time.  This consumes more memory but is faster.";
const char *kFromTextDoc =
    "This version creates an FST from the text and calls CompileGraph.";
const char *kGraphsFromTextDoc =
    "This function creates FSTs from the text and calls CompileGraphs.";

// Common end of the three constructor forms: each one turns its kind of lexicon into a VectorFst
// of its own and passes it here. Kaldi's compiler takes a raw pointer and deletes it in its
// destructor, so the lexicon must be a heap object that nobody else owns.
std::unique_ptr<TrainingGraphCompiler> MakeCompiler(
    const TransitionModel &trans_model, const ContextDependency &ctx_dep,
    std::unique_ptr<StdVectorFst> lex_fst,
    const std::vector<int32> &disambig_syms,
    const TrainingGraphCompilerOptions &opts) {
  // The compiler owns the lexicon from here on.
  auto compiler = std::make_unique<TrainingGraphCompiler>(
      trans_model, ctx_dep, lex_fst.get(), disambig_syms, opts);
  // Released only once construction has succeeded. If the constructor throws, lex_fst still owns
  // the lexicon and frees it; without this line, both the compiler and the unique_ptr would delete
  // it.
  lex_fst.release();
  return compiler;
}

// The caller's FSTs, borrowed for the call: a sequence (not str or bytes)
// of VectorFst objects, else TypeError.
std::vector<const StdVectorFst *> BorrowFsts(py::handle fsts,
                                             const char *what) {
  // Python counts str and bytes as sequences, so they are excluded by name. An empty string has no
  // elements for the loop to reject and would otherwise pass as an empty list.
  if (!py::isinstance<py::sequence>(fsts) || py::isinstance<py::str>(fsts) ||
      py::isinstance<py::bytes>(fsts))
    throw py::type_error(std::string(what) + ": expected a list of VectorFst");
  // These point into the Python objects themselves, so they hold only while the caller's sequence
  // keeps its elements.
  std::vector<const StdVectorFst *> out;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(fsts)) {
    // None is not an instance of VectorFst, so a None element also ends here, with its type named
    // in the message.
    if (!py::isinstance<StdVectorFst>(item))
      throw py::type_error(std::string(what) +
                           ": expected a list of VectorFst, got an element "
                           "of type " +
                           zemba::PythonTypeName(item));
    // Casting to a reference gives the C++ object inside the Python one, so no FST is copied.
    out.push_back(&item.cast<const StdVectorFst &>());
  }
  return out;
}

// The objects of the positional constructor forms, refused when None.
template <class T>
const T &Required(const T *p, const char *what) {
  // pybind11 passes None as a null pointer to a pointer parameter. The forms using this helper
  // declare no py::arg entries that could carry none(false), so the test is made here, before the
  // pointer is dereferenced.
  if (p == nullptr)
    throw py::type_error(std::string("TrainingGraphCompiler: ") + what +
                         " must not be None");
  return *p;
}

// Graphs the toolkit allocated, each handed to a new Python object (None
// for an entry left empty).
void AppendGraphs(std::vector<StdVectorFst *> *graphs, py::list *out) {
  // The loop variable is a reference to the pointer so that the slot in the caller's vector can be
  // cleared.
  for (StdVectorFst *&g : *graphs) {
    if (g == nullptr) {
      out->append(py::none());
    } else {
      out->append(py::cast(std::unique_ptr<StdVectorFst>(g)));
      // The Python object now owns the graph. Clearing the slot keeps GraphsGuard from deleting it
      // a second time.
      g = nullptr;
    }
  }
}

// Owns the graphs still in the vector when the scope ends, which covers a compile call that throws
// after allocating some of them. Slots cleared by AppendGraphs are null, and deleting null does
// nothing.
struct GraphsGuard {
  std::vector<StdVectorFst *> graphs;
  ~GraphsGuard() {
    for (StdVectorFst *g : graphs) delete g;
  }
};

// Folds the success flag into the graph: a failed compilation gives an FST with no states, not
// None and not an exception. Deleting the states also ensures that a partly built graph is not
// mistaken for a result.
std::unique_ptr<StdVectorFst> OneGraph(bool ok,
                                       std::unique_ptr<StdVectorFst> graph) {
  if (!ok) graph->DeleteStates();
  return graph;
}

}  // namespace

// Overloads are tried in the order they are registered, and a py::object parameter accepts
// anything. The forms taking a wrapper FST therefore come after the typed ones with the same
// number of arguments; placed first, they would also catch VectorFst objects and file names.
void pybind_decoder_training_graph_compiler(py::module &m) {
  using O = TrainingGraphCompilerOptions;
  // A call without arguments matches the plain form. The second form has a default for each
  // argument, so a script can pass just one by name, such as self_loop_scale=0.1, and leave the
  // rest.
  zemba::OptionsBinder<O>(m, "TrainingGraphCompilerOptions")
      .init()
      .init<BaseFloat, BaseFloat, bool>(py::arg("transition_scale") = 1.0,
                                        py::arg("self_loop_scale") = 1.0,
                                        py::arg("b") = true)
      .field("transition_scale", &O::transition_scale)
      .field("self_loop_scale", &O::self_loop_scale)
      .field("rm_eps", &O::rm_eps)
      .field("reorder", &O::reorder)
      .pickle();

  // The compiler keeps references to the transition model and the context dependency, hence the
  // two keep_alive entries for arguments 2 and 3 in each form. The lexicon needs none, as the
  // compiler owns its copy.
  zemba::BoundClass<TrainingGraphCompiler>(m, "TrainingGraphCompiler")
      .def(py::init([](const TransitionModel &trans_model,
                       const ContextDependency &ctx_dep,
                       const StdVectorFst &lex_fst,
                       const std::vector<int32> &disambig_syms,
                       const TrainingGraphCompilerOptions &opts) {
             // Kaldi's constructor modifies the lexicon it is given, for instance by sorting its
             // arcs, so it gets a copy and the caller's FST stays as it was. OpenFst copies share
             // their states until one of them is changed, which keeps this cheap.
             return MakeCompiler(trans_model, ctx_dep,
                                 std::make_unique<StdVectorFst>(lex_fst),
                                 disambig_syms, opts);
           }),
           py::arg("trans_model").none(false), py::arg("ctx_dep").none(false),
           py::arg("lex_fst").none(false), py::arg("disambig_syms"),
           py::arg("opts").none(false), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>())
      .def(py::init([](const TransitionModel *trans_model,
                       const ContextDependency *ctx_dep,
                       const std::string &lex_rxfilename,
                       const std::vector<int32> &disambig_syms,
                       const TrainingGraphCompilerOptions *opts) {
             // The None checks come before the file is read, so a wrong argument is reported
             // without opening anything.
             const TransitionModel &t = Required(trans_model, "trans_model");
             const ContextDependency &c = Required(ctx_dep, "ctx_dep");
             const TrainingGraphCompilerOptions &o = Required(opts, "opts");
             // ReadFstKaldi returns a newly allocated FST, which the unique_ptr takes at once, so
             // it is freed if building the compiler fails.
             return MakeCompiler(t, c,
                                 std::unique_ptr<StdVectorFst>(
                                     fst::ReadFstKaldi(lex_rxfilename)),
                                 disambig_syms, o);
           }),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
      .def(py::init([](const TransitionModel *trans_model,
                       const ContextDependency *ctx_dep, py::object lex_fst,
                       const std::vector<int32> &disambig_syms,
                       const TrainingGraphCompilerOptions *opts) {
             // This form also receives calls the first one refused. With trans_model = None and a
             // VectorFst lexicon, the first form rejects None, the second finds no string, and the
             // call ends here with a TypeError naming trans_model.
             const TransitionModel &t = Required(trans_model, "trans_model");
             const ContextDependency &c = Required(ctx_dep, "ctx_dep");
             const TrainingGraphCompilerOptions &o = Required(opts, "opts");
             if (lex_fst.is_none())
               throw py::type_error(
                   "TrainingGraphCompiler: lex_fst must not be None");
             return MakeCompiler(
                 t, c,
                 zemba::CopyStdFstFromWrapper(lex_fst, "TrainingGraphCompiler"),
                 disambig_syms, o);
           }),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
      .def("CompileGraph", &TrainingGraphCompiler::CompileGraph,
           kCompileGraphDoc, py::arg("word_grammar").none(false),
           py::arg("out_fst").none(false))
      .def(
          "CompileGraphFromLG",
          [](TrainingGraphCompiler &c, const StdVectorFst &phone2word_fst) {
            // This overload takes one argument and returns the graph; the last CompileGraphFromLG
            // overload takes out_fst as well and returns the bool instead.
            auto graph = std::make_unique<StdVectorFst>();
            bool ok = c.CompileGraphFromLG(phone2word_fst, graph.get());
            return OneGraph(ok, std::move(graph));
          },
          kFromLGDoc, py::arg("phone2word_fst").none(false))
      .def(
          "CompileGraphFromLG",
          [](TrainingGraphCompiler &c, py::object phone2word_fst) {
            // The typed overload refuses None through none(false), so the call falls through to
            // this one, where py::object lets it in.
            if (phone2word_fst.is_none())
              throw py::type_error(
                  "CompileGraphFromLG: phone2word_fst must not be None");
            // The converted copy is held in a local so that it outlives the compile call, which
            // only borrows it.
            auto lg = zemba::CopyStdFstFromWrapper(phone2word_fst,
                                                   "CompileGraphFromLG");
            auto graph = std::make_unique<StdVectorFst>();
            bool ok = c.CompileGraphFromLG(*lg, graph.get());
            return OneGraph(ok, std::move(graph));
          },
          kFromLGDoc, py::arg("phone2word_fst").none(false))
      .def("CompileGraphFromLG", &TrainingGraphCompiler::CompileGraphFromLG,
           kFromLGDoc, py::arg("phone2word_fst").none(false),
           py::arg("out_fst").none(false))
      .def(
          "CompileGraphs",
          [](TrainingGraphCompiler &c, py::object word_fsts, py::list out_fst) {
            // The input is checked completely before any graph is compiled, so a bad element costs
            // no compile time.
            std::vector<const StdVectorFst *> in =
                BorrowFsts(word_fsts, "CompileGraphs");
            // Called only for its checks; the pointers are dropped. New graphs are appended after
            // what the list already holds: a list of 2 graphs and 3 inputs compiled to 3 graphs
            // end as a list of 5.
            BorrowFsts(out_fst, "CompileGraphs");
            GraphsGuard result;
            bool ok = c.CompileGraphs(in, &result.graphs);
            // Runs whatever the flag says, so after a failure the list still receives the entries
            // that were produced, and the caller must look at the returned bool.
            AppendGraphs(&result.graphs, &out_fst);
            return ok;
          },
          kCompileGraphsDoc, py::arg("word_fsts"), py::arg("out_fst"))
      .def(
          "CompileGraphs",
          [](TrainingGraphCompiler &c, py::object word_fsts) {
            // Reads Python objects, so it has to finish before the lock is released below.
            std::vector<const StdVectorFst *> in =
                BorrowFsts(word_fsts, "CompileGraphs");
            GraphsGuard result;
            {
              // The lock is given up for the compilation alone and is held again at the closing
              // brace, before the Python list is created. Other Python threads run meanwhile, so
              // neither the input FSTs nor this compiler, whose cache changes as it works, may be
              // used by them until the call returns.
              py::gil_scoped_release release;
              c.CompileGraphs(in, &result.graphs);
            }
            py::list out;
            AppendGraphs(&result.graphs, &out);
            return out;
          },
          kCompileGraphsDoc, py::arg("word_fsts"))
      .def("CompileGraphFromText", &TrainingGraphCompiler::CompileGraphFromText,
           kFromTextDoc, py::arg("transcript"), py::arg("out_fst").none(false))
      .def(
          "CompileGraphFromText",
          [](TrainingGraphCompiler &c, const std::vector<int32> &transcript) {
            // As with CompileGraphFromLG, the caller gets only the graph and recognises a failure
            // by its having no states.
            auto graph = std::make_unique<StdVectorFst>();
            bool ok = c.CompileGraphFromText(transcript, graph.get());
            return OneGraph(ok, std::move(graph));
          },
          py::arg("transcript"))
      .def(
          "CompileGraphsFromText",
          [](TrainingGraphCompiler &c,
             const std::vector<std::vector<int32>> &transcripts,
             py::list out_fsts) {
            // The output list is checked first, so a list with a foreign element is refused before
            // compiling and is left unchanged.
            BorrowFsts(out_fsts, "CompileGraphsFromText");
            GraphsGuard result;
            bool ok = c.CompileGraphsFromText(transcripts, &result.graphs);
            AppendGraphs(&result.graphs, &out_fsts);
            return ok;
          },
          kGraphsFromTextDoc, py::arg("transcripts"), py::arg("out_fsts"))
      .def(
          "CompileGraphsFromText",
          [](TrainingGraphCompiler &c,
             const std::vector<std::vector<int32>> &transcripts) {
            // pybind11 has already converted the transcripts to C++ vectors, so the unlocked block
            // below touches no Python object.
            GraphsGuard result;
            {
              py::gil_scoped_release release;
              c.CompileGraphsFromText(transcripts, &result.graphs);
            }
            // The success flag is not returned here. The list has one entry for each slot the
            // compiler filled in, with None for a null one.
            py::list out;
            AppendGraphs(&result.graphs, &out);
            return out;
          },
          kGraphsFromTextDoc, py::arg("transcripts"));
}
