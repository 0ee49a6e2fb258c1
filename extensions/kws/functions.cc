// Interval, CompareInterval, ClusterLattice, the factor-transducer steps
// (their FST types have no Python class, so calls are refused) and the arc
// mapper between the index's weight types.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/kws/kws.h"
#include "kws/kws-functions.h"

namespace py = pybind11;
using kaldi::Interval;

// Binds the building blocks of a keyword-search index. The intended order is to cluster the
// lattice arcs, build the factor transducer, remove long silences, merge factors, disambiguate and
// optimise. Each step works on what the one before left: the early ones modify the lattice or
// factor transducer through a pointer, merging fills a separate index transducer, and the last two
// rewrite that index in place. Intervals, the sanity checks and the weight mapper stand beside
// this chain.
void pybind_kws_functions(py::module &m) {
  // Python gets only readers for the two ends, so an interval cannot be altered after
  // construction; another span needs a new object. Interval(2, 7) gives 2 from Start and 7 from
  // End.
  zemba::BoundClass<Interval>(m, "Interval")
      .def(py::init<>())
      .def(py::init<int32, int32>(), py::arg("start"), py::arg("end"))
      .def(py::init<const Interval &>(), py::arg("interval").none(false))
      .def("Overlap", &Interval::Overlap, py::arg("interval").none(false))
      .def("Start", &Interval::Start)
      .def("End", &Interval::End);

  // This is a strict order: (3, 9) comes before (5, 6), and (5, 6) before (5, 8), but two equal
  // intervals give False both ways round.
  m.def("CompareInterval", &kaldi::CompareInterval,
        "True if interval i1 comes before interval i2: it starts earlier, "
        "or at the same frame and ends earlier.",
        py::arg("i1").none(false), py::arg("i2").none(false));
  // The lattice is relabelled in place, so the return value only reports success and must be
  // checked before the lattice is used further. A lattice of four states needs four entries in
  // state_times.
  m.def("ClusterLattice", &kaldi::ClusterLattice,
        "Clusters the arcs of the same word whose time spans overlap: each "
        "word arc gets as output label the number of its cluster (1, 2, "
        "...), the word staying on the input label. Arcs 0 1 a a (0.1 s to "
        "0.5 s) and 2 3 a a (0.2 s to 0.4 s) share a cluster; an arc of "
        "another word, or of the same word at another time, does not. "
        "Returns false if state_times does not give one frame per state.",
        py::arg("clat").none(false), py::arg("state_times"));
  // pybind11 looks up argument types when a function is called, not when it is defined.
  // Definitions whose FST types have no Python class can therefore be registered, and a call to
  // one raises TypeError during argument conversion, before any Kaldi code runs.
  m.def("CreateFactorTransducer", &kaldi::CreateFactorTransducer,
        "Builds the factor transducer of a clustered lattice: costs pushed "
        "towards the start, alignments dropped, a new start state with an "
        "arc to every state and a new final state with an arc from every "
        "state carrying utterance_id. Returns false if the lattice is not "
        "topologically sorted.",
        py::arg("clat").none(false), py::arg("state_times"),
        py::arg("utterance_id"), py::arg("factor_transducer").none(false));
  m.def("RemoveLongSilences", &kaldi::RemoveLongSilences,
        "Removes the silence (epsilon) arcs longer than max_silence_frames "
        "from the factor transducer, except those from its start or to its "
        "final state, since the words of a keyword must be close together.",
        py::arg("max_silence_frames"), py::arg("state_times"),
        py::arg("factor_transducer").none(false));
  // The input and output use different weight types, which is why the result goes into a second
  // transducer instead of replacing the first.
  m.def("DoFactorMerging", &kaldi::DoFactorMerging,
        "Factor merging: encodes the labels, removes epsilons by "
        "determinisation and writes the result into index_transducer.",
        py::arg("factor_transducer").none(false),
        py::arg("index_transducer").none(false));
  m.def("DoFactorDisambiguation", &kaldi::DoFactorDisambiguation,
        "Factor disambiguation: removes the cluster ids of the arcs not "
        "entering a final state and puts disambiguation symbols on those "
        "that do.",
        py::arg("index_transducer").none(false));
  m.def("OptimizeFactorTransducer", &kaldi::OptimizeFactorTransducer,
        "Optimises the index: determinisation and minimisation with the "
        "labels encoded.",
        py::arg("index_transducer").none(false), py::arg("max_states"),
        py::arg("allow_partial"));
  const char *kSanityDoc =
      "At verbose level 2 or more, checks that the second-best path of the "
      "transducer does not cost less than nothing and warns if it does (the "
      "best path, usually the empty word sequence, may).";
  // The two overloads share one name and one docstring and differ only in the weight type of the
  // transducer: product weights before factor merging, lexicographic weights after it.
  m.def("MaybeDoSanityCheck",
        py::overload_cast<const kaldi::KwsProductFst &>(
            &kaldi::MaybeDoSanityCheck),
        kSanityDoc, py::arg("factor_transducer").none(false));
  m.def("MaybeDoSanityCheck",
        py::overload_cast<const kaldi::KwsLexicographicFst &>(
            &kaldi::MaybeDoSanityCheck),
        kSanityDoc, py::arg("index_transducer").none(false));

  using Mapper = kaldi::KwsProductFstToKwsLexicographicFstMapper;
  // These methods belong to the OpenFst arc-mapper interface: they tell the mapping code how to
  // treat final weights and symbol tables, and which property bits of the input still hold for the
  // output.
  zemba::BoundClass<Mapper>(
      m, "KwsProductFstToKwsLexicographicFstMapper",
      "Maps arcs of the keyword-search product weight (log, tropical, "
      "arctic) to the lexicographic weight of the index.")
      .def(py::init<>())
      .def("FinalAction", &Mapper::FinalAction)
      .def("InputSymbolsAction", &Mapper::InputSymbolsAction)
      .def("OutputSymbolsAction", &Mapper::OutputSymbolsAction)
      .def("Properties", &Mapper::Properties, py::arg("props"));
}
