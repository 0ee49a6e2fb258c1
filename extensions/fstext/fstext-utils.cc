// The toolkit's FST utility functions over the standard arc, in their
// registration order.
#include "fstext/fstext-utils.h"

#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <tuple>
#include <vector>

#include "extensions/common/tropical-weight.h"
#include "extensions/fstext/fstext.h"
#include "fstext/lattice-weight.h"

namespace py = pybind11;
using fst::StdArc;

namespace {

// Exposes the library's FST helper templates to Python, instantiated for the standard arc except
// where a lattice is read. Functions whose C++ signature already suits Python are bound by
// address; lambdas adapt the rest, turning output parameters into return values or fixing template
// arguments. Functions that take an `ofst` write their result into an FST the caller supplies, and
// others edit `fst` in place. Pointer parameters for those carry none(false), so None is rejected
// during argument conversion and never reaches the library as a null pointer.
typedef fst::Fst<StdArc> AnyFst;
// MakeLoopFst takes this type because it needs the number of states of its inputs in advance.
typedef fst::ExpandedFst<StdArc> ExpandedFst;
typedef fst::MutableFst<StdArc> MutableFst;
typedef fst::VectorFst<StdArc> VectorFst;
typedef fst::LatticeWeightTpl<float> LatticeWeight;
typedef fst::VectorFst<fst::ArcTpl<LatticeWeight>> Lattice;
// Maps each label to itself, so the "SameClass" functions bound with it put every label in a class
// of its own and agree with their plain counterparts: labels 3 and 7 still count as different.
typedef fst::IdentityFunction<int32> Identity;
// Suitable only for calls that touch no Python object, since the interpreter lock is not held
// while they run.
typedef py::call_guard<py::gil_scoped_release> Release;
// The default tolerance of the determinization, pushing, minimization and stochasticity bindings,
// 1/1024.
const float kDelta = 0.0009765625f;

// min_sum and max_sum take None only: a Python float cannot receive a
// result (fst_is_stochastic gives the sums).
typedef py::none NoSum;

}  // namespace

void pybind_fstext_fstext_utils(py::module &m) {
  // Bound by address: the template argument picks one instantiation, and the read-only FST
  // parameter needs no adapting.
  m.def("HighestNumberedOutputSymbol",
        &fst::HighestNumberedOutputSymbol<StdArc>, py::arg("fst"),
        "Returns the highest numbered output symbol id of the FST (or zero "
        "for an empty FST.");
  m.def("HighestNumberedInputSymbol", &fst::HighestNumberedInputSymbol<StdArc>,
        py::arg("fst"),
        "Returns the highest numbered input symbol id of the FST (or zero for "
        "an empty FST.");
  m.def("NumArcs", &fst::NumArcs<StdArc>, py::arg("fst"),
        "Returns the total number of arcs in an FST.");
  // The C++ function fills a vector through a pointer, which Python cannot supply, so the lambda
  // owns the vector and returns it as a list. GetOutputSymbols and GetSymbols follow the same
  // pattern.
  m.def(
      "GetInputSymbols",
      [](const AnyFst &fst, bool include_eps) {
        std::vector<int32> symbols;
        fst::GetInputSymbols(fst, include_eps, &symbols);
        return symbols;
      },
      py::arg("fst"), py::arg("include_eps"),
      "GetInputSymbols gets the list of symbols on the input of fst "
      "(including epsilon, if include_eps == true), as a sorted, unique "
      "list.");
  m.def(
      "GetOutputSymbols",
      [](const AnyFst &fst, bool include_eps) {
        std::vector<int32> symbols;
        fst::GetOutputSymbols(fst, include_eps, &symbols);
        return symbols;
      },
      py::arg("fst"), py::arg("include_eps"),
      "GetOutputSymbols gets the list of symbols on the output of fst "
      "(including epsilon, if include_eps == true)");
  m.def("ClearSymbols", &fst::ClearSymbols<StdArc>, py::arg("clear_input"),
        py::arg("clear_output"), py::arg("fst").none(false),
        "ClearSymbols sets all the symbols on the input and/or output side of "
        "the FST to zero, as specified. It does not alter the symbol tables.");
  // Reads the ids from a symbol table instead of from arcs, so it also lists symbols that no FST
  // uses. With include_eps false, id 0 is left out.
  m.def(
      "GetSymbols",
      [](const fst::SymbolTable &symtab, bool include_eps) {
        std::vector<int32> syms;
        fst::GetSymbols(symtab, include_eps, &syms);
        return syms;
      },
      py::arg("symtab"), py::arg("include_eps"));
  m.def(
      "DeterminizeStarInLog",
      [](VectorFst *fst, float delta, bool debug, int max_states) {
        // The library wants a pointer to the flag. The lambda's own parameter supplies it and
        // lives until the call ends.
        fst::DeterminizeStarInLog(fst, delta, &debug, max_states);
      },
      py::arg("fst").none(false), py::arg("delta") = kDelta,
      py::arg("debug_ptr") = 0, py::arg("max_states") = -1, Release());
  // The direction of reweighting is a template argument, fixed at compile time, so each direction
  // gets a Python name of its own. `ptype` stays a run-time value that carries OpenFst's push
  // flags.
  m.def(
      "PushInLogInitial",
      [](VectorFst *fst, uint32 ptype, float delta) {
        fst::PushInLog<fst::REWEIGHT_TO_INITIAL>(fst, ptype, delta);
      },
      py::arg("fst").none(false), py::arg("ptype"), py::arg("delta") = kDelta,
      Release());
  m.def(
      "PushInLogFinal",
      [](VectorFst *fst, uint32 ptype, float delta) {
        fst::PushInLog<fst::REWEIGHT_TO_FINAL>(fst, ptype, delta);
      },
      py::arg("fst").none(false), py::arg("ptype"), py::arg("delta") = kDelta,
      Release());
  m.def("MinimizeEncoded", &fst::MinimizeEncoded<StdArc>,
        py::arg("fst").none(false), py::arg("delta") = kDelta,
        "Minimizes after encoding; applicable to all FSTs. Weights are "
        "quantized to multiples of delta first.",
        Release());
  m.def(
      "GetLinearSymbolSequence",
      [](const Lattice &fst) {
        std::vector<int32> isymbols, osymbols;
        // Weights along the path are multiplied into a total, for which One is the neutral start.
        LatticeWeight tot_weight = LatticeWeight::One();
        bool linear;
        {
          // The lock is dropped for the traversal only. It is back before the error is raised or
          // the result is converted to Python objects.
          py::gil_scoped_release release;
          linear = fst::GetLinearSymbolSequence(fst, &isymbols, &osymbols,
                                                &tot_weight);
        }
        if (!linear)
          KALDI_ERR << "GetLinearSymbolSequence: the lattice is not a single "
                       "path";
        // The two lists can differ in length because epsilons are dropped on each side separately:
        // a path with arcs 5:9 and 0:4 gives [5] and [9, 4].
        return std::make_tuple(isymbols, osymbols, tot_weight);
      },
      py::arg("fst"),
      "GetLinearSymbolSequence gets the symbol sequence from a linear FST. "
      "Returns (input symbols, output symbols, total weight) without "
      "epsilons; a lattice without a start state gives empty lists and "
      "Zero, and one that is not a single path raises KaldiFatalError.");
  // Expects a start state from which each path runs on its own without sharing states, and gives
  // one list entry for each path.
  m.def(
      "ConvertNbestToVector",
      [](const AnyFst &fst) {
        std::vector<VectorFst> fsts;
        fst::ConvertNbestToVector(fst, &fsts);
        return fsts;
      },
      py::arg("fst"),
      "This function converts an FST with a special structure, which is "
      "output by the OpenFst functions ShortestPath and RandGen, and converts "
      "them into a std::vector of separate FSTs.");
  m.def(
      "NbestAsFsts",
      [](const AnyFst &fst, size_t n) {
        // Zero is refused before the search starts. A negative n does not get this far, as
        // pybind11 does not convert it to size_t.
        if (n == 0) throw py::value_error("NbestAsFsts: n must be at least 1");
        std::vector<VectorFst> fsts;
        // n is an upper limit: an FST with three paths gives at most three results for n = 5.
        fst::NbestAsFsts(fst, n, &fsts);
        return fsts;
      },
      py::arg("fst"), py::arg("n"),
      "Takes the n-shortest-paths (using ShortestPath), but outputs the "
      "result as a vector of up to n fsts, best first.");
  // Labels [4, 9] give three states joined by two arcs, with the last state final.
  m.def("MakeLinearAcceptor", &fst::MakeLinearAcceptor<StdArc, int32>,
        py::arg("labels"), py::arg("ofst").none(false),
        "Creates unweighted linear acceptor from symbol sequence.", Release());
  // Here `labels` is a list of lists, one for each position. [[1, 2], [3]] gives two parallel arcs
  // from the first state to the second, then one arc to the third.
  m.def("MakeLinearAcceptorWithAlternatives",
        &fst::MakeLinearAcceptorWithAlternatives<StdArc, int32>,
        py::arg("labels"), py::arg("ofst").none(false),
        "Creates an unweighted acceptor with a linear structure, with "
        "alternatives at each position.");
  // Needs `ifst` to be mutable because disambiguation symbols are added to it before
  // determinization. Pass a copy if the original is still needed.
  m.def("SafeDeterminizeWrapper", &fst::SafeDeterminizeWrapper<StdArc>,
        py::arg("ifst").none(false), py::arg("ofst").none(false),
        py::arg("delta") = kDelta,
        "Does PreDeterminize and DeterminizeStar and then removes the "
        "disambiguation symbols. ifst is changed on the way.",
        Release());
  m.def("SafeDeterminizeMinimizeWrapper",
        &fst::SafeDeterminizeMinimizeWrapper<StdArc>,
        py::arg("ifst").none(false), py::arg("ofst").none(false),
        py::arg("delta") = kDelta,
        "SafeDeterminizeMinimizeWapper is as SafeDeterminizeWrapper except "
        "that it also minimizes (encoded minimization, which is safe).",
        Release());
  // Not a template, unlike its two neighbours, so it is bound without an arc type.
  m.def("SafeDeterminizeMinimizeWrapperInLog",
        &fst::SafeDeterminizeMinimizeWrapperInLog, py::arg("ifst").none(false),
        py::arg("ofst").none(false), py::arg("delta") = kDelta,
        "SafeDeterminizeMinimizeWapperInLog is as "
        "SafeDeterminizeMinimizeWrapper except it first casts tothe log "
        "semiring.",
        Release());
  // Only the input label changes: with to_remove [5], an arc 5:8 becomes 0:8 and keeps its weight
  // and target. fst_rm_symbols calls the same function when its penalty is left at the default.
  m.def("RemoveSomeInputSymbols", &fst::RemoveSomeInputSymbols<StdArc, int32>,
        py::arg("to_remove"), py::arg("fst").none(false),
        "RemoveSomeInputSymbols removes any symbol that appears in to_remove "
        "from the input side of the FST, replacing it with epsilon.",
        Release());
  // Sets arc weights to One, and final weights too where a state is final, so the set of accepted
  // paths does not change.
  m.def("RemoveWeights", &fst::RemoveWeights<StdArc>,
        py::arg("fst").none(false), Release());

  // A state entered by label 3 from one state and label 4 from another gives false. With
  // start_is_epsilon, so does an arc with label 3 that leads into the start state.
  m.def("PrecedingInputSymbolsAreSame",
        &fst::PrecedingInputSymbolsAreSame<StdArc>, py::arg("start_is_epsilon"),
        py::arg("fst"),
        "Returns true if and only if the FST is such that the input symbols "
        "on arcs entering any given state all have the same value. If "
        "start_is_epsilon, the start state counts as entered by epsilon.");
  m.def("PrecedingInputSymbolsAreSameClass",
        &fst::PrecedingInputSymbolsAreSameClass<StdArc, Identity>,
        py::arg("start_is_epsilon"), py::arg("fst"), py::arg("f"),
        "This is as PrecedingInputSymbolsAreSame, but with a functor f that "
        "maps labels to classes.",
        Release());
  m.def("FollowingInputSymbolsAreSame",
        &fst::FollowingInputSymbolsAreSame<StdArc>, py::arg("end_is_epsilon"),
        py::arg("fst"),
        "Returns true if and only if the FST is such that the input symbols "
        "on arcs exiting any given state all have the same value. If "
        "end_is_epsilon, being final counts as an epsilon exit.");
  m.def("FollowingInputSymbolsAreSameClass",
        &fst::FollowingInputSymbolsAreSameClass<StdArc, Identity>,
        py::arg("end_is_epsilon"), py::arg("fst"), py::arg("f"));
  // A state entered by labels 3 and 4 gets one new state for each label, and both lead into it by
  // epsilon. It is then entered by epsilon only.
  m.def("MakePrecedingInputSymbolsSame",
        &fst::MakePrecedingInputSymbolsSame<StdArc>,
        py::arg("start_is_epsilon"), py::arg("fst").none(false),
        "MakePrecedingInputSymbolsSame ensures that all arcs entering any "
        "given fst state have the same input symbol, by inserting states with "
        "epsilon arcs into the states that need it.");
  m.def("MakePrecedingInputSymbolsSameClass",
        &fst::MakePrecedingInputSymbolsSameClass<StdArc, Identity>,
        py::arg("start_is_epsilon"), py::arg("fst").none(false), py::arg("f"),
        "As MakePrecedingInputSymbolsSame, but takes a functor object that "
        "maps labels to classes.");
  // For a state with exits 3 and 4, each such arc becomes an epsilon-input arc to a new state, and
  // the label moves to a second arc from there to the old target. The state then has epsilon exits
  // only.
  m.def("MakeFollowingInputSymbolsSame",
        &fst::MakeFollowingInputSymbolsSame<StdArc>, py::arg("end_is_epsilon"),
        py::arg("fst").none(false),
        "MakeFollowingInputSymbolsSame ensures that all arcs exiting any "
        "given fst state have the same input symbol, by moving input labels "
        "onto arcs out of new states.");
  m.def("MakeFollowingInputSymbolsSameClass",
        &fst::MakeFollowingInputSymbolsSameClass<StdArc, Identity>,
        py::arg("end_is_epsilon"), py::arg("fst").none(false), py::arg("f"),
        "As MakeFollowingInputSymbolsSame, but takes a functor object that "
        "maps labels to classes.");
  // List positions serve as output labels, so None can hold a place: in [None, a, b], a is reached
  // by label 1 and b by label 2. An FST at position 0 would be entered with label 0, which is
  // epsilon.
  m.def(
      "MakeLoopFst",
      [](const std::vector<const ExpandedFst *> &fsts) {
        // The library returns a newly allocated FST, which the unique_ptr owns until Python takes
        // it over.
        return std::unique_ptr<VectorFst>(fst::MakeLoopFst(fsts));
      },
      py::arg("fsts"),
      "MakeLoopFst creates an FST that has a state that is both initial and "
      "final, from which an arc with output label i leads into a copy of "
      "each acceptor fsts[i] that is not None, whose final states lead "
      "back.",
      Release());
  // Weights are costs, so scaling them raises probabilities to a power: with scale 0.5, a cost of
  // 2.0 becomes 1.0.
  m.def("ApplyProbabilityScale", &fst::ApplyProbabilityScale<StdArc>,
        py::arg("scale"), py::arg("fst").none(false),
        "ApplyProbabilityScale is applicable to FSTs in the log or tropical "
        "semiring. It multiplies the weights (costs) by scale.",
        Release());
  // A random path with 4 input symbols needs 3 self-loop repeats to reach length 7. A path that is
  // already longer cannot be shortened, so another is drawn, up to the retry limit.
  m.def("EqualAlign", &fst::EqualAlign<StdArc>, py::arg("ifst"),
        py::arg("length"), py::arg("rand_seed"), py::arg("ofst").none(false),
        py::arg("fsnum_retriest") = 10,
        "EqualAlign is similar to RandGen, but it generates a sequence with "
        "exactly length input symbols, by repeating self-loops of a random "
        "path. Returns false on failure.");
  m.def("RemoveUselessArcs", &fst::RemoveUselessArcs<StdArc>,
        py::arg("fst").none(false),
        "RemoveUselessArcs removes arcs such that there is no input symbol "
        "sequence for which the best path through the FST would contain "
        "those arcs.");
  // Unlike fst_phi_compose, this does not run PropagateFinal. Call that on fst2 first if states
  // are to be final through their phi arcs.
  m.def("PhiCompose", &fst::PhiCompose<StdArc>, py::arg("fst1"),
        py::arg("fst2"), py::arg("phi_label"), py::arg("fst").none(false),
        "PhiCompose is a version of composition where the right hand FST "
        "(fst2) is treated as a backoff LM, with phi_label as a failure "
        "transition.",
        Release());
  m.def("PropagateFinal", &fst::PropagateFinal<StdArc>, py::arg("phi_label"),
        py::arg("fst").none(false),
        "PropagateFinal propagates final-probs through phi transitions.",
        Release());
  m.def("RhoCompose", &fst::RhoCompose<StdArc>, py::arg("fst1"),
        py::arg("fst2"), py::arg("rho_label"), py::arg("fst").none(false),
        "RhoCompose is a version of composition where the right hand FST "
        "(fst2) has speciall rho transitions, taken when no other arc matches "
        "and rewritten to the matched symbol.",
        Release());
  // Sums in the tropical semiring, where adding means taking the lowest cost. The two None
  // parameters only keep the argument positions, and the library call is made without them.
  m.def(
      "IsStochasticFst",
      [](const AnyFst &fst, float delta, NoSum, NoSum) {
        return fst::IsStochasticFst(fst, delta);
      },
      py::arg("fst"), py::arg("delta") = kDelta,
      py::arg("min_sum") = py::none(), py::arg("max_sum") = py::none(),
      "This function returns true if, in the semiring of the FST, the sum "
      "(within the semiring) of all the arcs out of each state in the FST is "
      "one, to within delta.");
  // Two arcs of cost 0.693, about probability 0.5 each, sum to about cost 0 here and pass, whereas
  // IsStochasticFst sees their minimum, 0.693, and fails. The default tolerance is tighter than
  // the 0.01 of fst_is_stochastic, so a deviation of 0.005 passes there but not here.
  m.def(
      "IsStochasticFstInLog",
      [](const AnyFst &fst, float delta, NoSum, NoSum) {
        return fst::IsStochasticFstInLog(fst, delta);
      },
      py::arg("fst"), py::arg("delta") = kDelta,
      py::arg("min_sum") = py::none(), py::arg("max_sum") = py::none(),
      "IsStochasticFstInLog makes sure it's stochastic after casting to log.");
}
