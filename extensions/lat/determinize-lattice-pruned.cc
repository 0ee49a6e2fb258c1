// Pruned lattice determinisation: its two option records and the
// determinisation routines over lattices.
#include "lat/determinize-lattice-pruned.h"

#include <fst/mutable-fst.h>

#include "extensions/common/options.h"
#include "extensions/lat/lat.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;

namespace {
const char *kDeltaDoc = "A small offset used to measure equality of weights.";
const char *kMaxMemDoc =
    "If >0, determinization will fail and return false when the algorithm's "
    "(approximate) memory consumption crosses this threshold.";
// Used by both overloads of DeterminizeLatticePhonePruned, which differ in how they take the input
// lattice.
const char *kPhonePrunedDoc =
    "Determinizes a lattice (words on the input side, transition-ids on the "
    "output side, topologically sorted) in two pruned passes: first on "
    "phones and words, with a phone symbol inserted at each phone start, "
    "then on words alone; pushes and minimizes afterwards if opts.minimize. "
    "Keeps nothing worse than the best path plus prune. Returns false when a "
    "pass stopped at a limit of the options before reaching the beam.";
}  // namespace

// The option classes have to be registered before the functions. A default such as O() or PO() is
// turned into a Python object while m.def runs, and with the class still unknown that conversion
// throws and the module import fails.
void pybind_lat_determinize_lattice_pruned(py::module &m) {
  using O = fst::DeterminizeLatticePrunedOptions;
  using PO = fst::DeterminizeLatticePhonePrunedOptions;
  {
    // retry_cutoff is a fraction of the pruning beam. With prune 10 and retry_cutoff 0.5, a run
    // that stopped at a limit after covering a beam of only 4 is below 5, so the input can be
    // pruned harder and determinized again instead of giving a poor result.
    zemba::OptionsBinder<O>(m, "DeterminizeLatticePrunedOptions")
        .init()
        .field("delta", &O::delta, kDeltaDoc)
        .field("max_mem", &O::max_mem, kMaxMemDoc)
        .field("max_loop", &O::max_loop,
               "If >0, can be used to detect non-determinizable input (a "
               "case that wouldn't be caught by max_mem).")
        .field("max_states", &O::max_states)
        .field("max_arcs", &O::max_arcs)
        .field("retry_cutoff", &O::retry_cutoff)
        .str();
  }
  {
    // The two pass flags are independent. With both false no determinization takes place and the
    // lattice is merely converted to the compact form.
    zemba::OptionsBinder<PO>(m, "DeterminizeLatticePhonePrunedOptions")
        .init()
        .field("delta", &PO::delta, kDeltaDoc)
        .field("max_mem", &PO::max_mem, kMaxMemDoc)
        .field("phone_determinize", &PO::phone_determinize,
               "phone_determinize: if true, do a first pass determinization "
               "on both phones and words.")
        .field("word_determinize", &PO::word_determinize,
               "word_determinize: if true, do a second pass determinization "
               "on words only.")
        .field("minimize", &PO::minimize,
               "minimize: if true, push and minimize after determinization.")
        .str();
  }

  using kaldi::CompactLatticeArc;
  using kaldi::LatticeArc;
  using kaldi::LatticeWeight;
  using kaldi::TransitionInformation;
  // The functions take the abstract FST interfaces instead of the concrete lattice classes: inputs
  // that are only read use the expanded one, while lattices that are written to use the mutable
  // one.
  typedef fst::ExpandedFst<LatticeArc> LatticeIn;
  typedef fst::MutableFst<LatticeArc> LatticeOut;
  typedef fst::MutableFst<CompactLatticeArc> CompactOut;

  // pybind11 cannot bind a function template directly, so the lambda fixes the weight type and the
  // form with a plain lattice as output. prune is a cost difference: with a best path of cost 100
  // and prune 8, paths up to cost 108 are kept. Stopping at a limit is reported by the result and
  // not by an exception, so callers need to test it.
  m.def(
      "DeterminizeLatticePruned",
      [](const LatticeIn &ifst, double prune, LatticeOut *ofst, O opts) {
        return fst::DeterminizeLatticePruned<LatticeWeight>(ifst, prune, ofst,
                                                            opts);
      },
      "Determinizes a topologically sorted lattice on its input labels, "
      "keeping for each input sequence the best path (weight and output "
      "labels) and nothing worse than the best path plus prune; the output "
      "labels are written as chains of arcs. Apply any acoustic scale first. "
      "Returns false when it stopped at a limit of the options (max_mem, "
      "max_states, max_arcs) before reaching the beam; ofst then holds what "
      "was built.",
      py::arg("ifst"), py::arg("prune"), py::arg("ofst").none(false),
      py::arg("opts") = O());
  // Takes the lattice as read-only: the phone symbols of the first pass go into a working copy,
  // and ifst keeps its labels. The words must already be on the input side, unlike for the Wrapper
  // function below.
  m.def(
      "DeterminizeLatticePhonePruned",
      [](const TransitionInformation &trans_model, const LatticeIn &ifst,
         double prune, CompactOut *ofst, PO opts) {
        return fst::DeterminizeLatticePhonePruned<LatticeWeight, int32>(
            trans_model, ifst, prune, ofst, opts);
      },
      kPhonePrunedDoc, py::arg("trans_model"), py::arg("ifst"),
      py::arg("prune"), py::arg("ofst").none(false), py::arg("opts") = PO());
  m.def(
      "DeterminizeLatticePhonePruned",
      [](const TransitionInformation &trans_model, LatticeOut *ifst,
         double prune, CompactOut *ofst, PO opts) {
        return fst::DeterminizeLatticePhonePruned<LatticeWeight, int32>(
            trans_model, ifst, prune, ofst, opts);
      },
      kPhonePrunedDoc, py::arg("trans_model"), py::arg("ifst").none(false),
      py::arg("prune"), py::arg("ofst").none(false), py::arg("opts") = PO());
  // Changes fst in place. With first_phone_label 1000, labels 3 and 999 stay while 1000 and 1042
  // become 0. The threshold has to lie above the largest word label, or real words are erased
  // along with the phones.
  m.def(
      "DeterminizeLatticeDeletePhones",
      [](int32 first_phone_label, LatticeOut *fst) {
        fst::DeterminizeLatticeDeletePhones<LatticeWeight>(first_phone_label,
                                                           fst);
      },
      "Replaces by epsilon every input label at or above first_phone_label "
      "(the phone symbols that the phone-level determinization inserted).",
      py::arg("first_phone_label"), py::arg("fst").none(false));
  // The interpreter lock is released while the C++ code runs, which is possible because the
  // arguments are converted before the guard starts and the result after it ends. Other Python
  // threads can run meanwhile but must not touch ifst or ofst. ifst is left inverted and
  // re-sorted, so a second call on the same object would start with its labels on the wrong sides;
  // pass a copy if the raw lattice is still needed.
  m.def(
      "DeterminizeLatticePhonePrunedWrapper",
      [](const TransitionInformation &trans_model, LatticeOut *ifst,
         double prune, CompactOut *ofst, PO opts) {
        return fst::DeterminizeLatticePhonePrunedWrapper(trans_model, ifst,
                                                         prune, ofst, opts);
      },
      "What the lattice decoders call on their raw lattice (transition-ids "
      "on the input side, words on the output side): inverts it, sorts it "
      "topologically and on input labels (it is changed), then runs "
      "DeterminizeLatticePhonePruned into ofst and trims the result.",
      py::arg("trans_model"), py::arg("ifst").none(false), py::arg("prune"),
      py::arg("ofst").none(false), py::arg("opts") = PO(),
      py::call_guard<py::gil_scoped_release>());
}
