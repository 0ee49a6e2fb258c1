// HTransducerConfig and the graph routines over HMMs: the acceptor of one
// context window (with an optional cache held in a dict), the H transducer,
// transition probabilities added to graphs and lattices, the split of an
// alignment into phones, its conversion to another model, tree or frame rate
// and its reordering, random alignments of a phone, pronunciations from a
// phone sequence with word boundaries, and the phones of each pdf.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/hmm/hmm.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::ContextDependencyInterface;
using kaldi::HTransducerConfig;
using kaldi::TransitionModel;
using StdVectorFst = fst::VectorFst<fst::StdArc>;

namespace {

const char *kGetHmmAsFsaDoc =
    "Called by GetHTransducer() and probably will not need to be called "
    "directly; it creates and returns the FST corresponding to the phone.  "
    "It's actually an acceptor (ilabels equal to olabels), which is why this "
    "is called \"Fsa\" not \"Fst\".  This acceptor does not include "
    "self-loops; you have to call AddSelfLoops() for that.  (We do that at a "
    "later graph compilation phase, for efficiency).  The labels on the FSA "
    "correspond to transition-ids.";

// The key under which the acceptor of `window` is cached: the central phone
// and the pdf of each of its pdf-classes, as a Python tuple (int, tuple).
py::tuple CacheKey(const std::vector<int32> &window,
                   const ContextDependencyInterface &ctx_dep,
                   const TransitionModel &trans_model) {
  // The window comes straight from Python, so the position is checked before it is used as an
  // index. With a central position of 1, the window (10, 11, 12) gives phone 11, while a window of
  // one phone stops with an error.
  const int32 P = ctx_dep.CentralPosition();
  if (P < 0 || P >= static_cast<int32>(window.size()))
    KALDI_ERR << "GetHmmAsFsa: context window of size " << window.size()
              << " for a context dependency of width "
              << ctx_dep.ContextWidth();
  const int32 phone = window[P];
  const int32 num_pdf_classes = trans_model.GetTopo().NumPdfClasses(phone);
  py::list pdfs;
  // Pdf-classes are numbered from 0, and the pdfs are appended in that order, so the same pdfs on
  // different classes make a different key. When Compute returns false there is no usable pdf, and
  // the error is raised before anything is appended.
  for (int32 c = 0; c < num_pdf_classes; c++) {
    int32 pdf;
    if (!ctx_dep.Compute(window, c, &pdf))
      KALDI_ERR << "GetHmmAsFsa: no pdf for the context window (pdf class " << c
                << ")";
    pdfs.append(pdf);
  }
  // Windows (10, 11, 12) and (13, 11, 12) that both lead to pdfs 40, 41 and 42 share the key (11,
  // (40, 41, 42)), and so one acceptor. The inner list becomes a tuple because a dict key must be
  // hashable. The transition scale and the model are not part of the key, so one dict must serve a
  // single combination of model, tree and config.
  return py::make_tuple(phone, py::tuple(pdfs));
}

}  // namespace

void pybind_hmm_graph(py::module &m) {
  using O = HTransducerConfig;
  // Registered ahead of the functions below, so that their generated signatures can show the
  // Python name of the config class.
  zemba::OptionsBinder<O>(m, "HTransducerConfig")
      .init()
      .field("transition_scale", &O::transition_scale,
             "Scale of transition probs (relative to LM)")
      .field("nonterm_phones_offset", &O::nonterm_phones_offset,
             "The integer id of #nonterm_bos in phones.txt, if present. Only "
             "needs to be set if you are doing grammar decoding, see "
             "doc/grammar.dox.");

  // The return type is spelled out because the branches yield different C++ types: py::cast gives
  // an object, while dict[key] gives an accessor.
  m.def(
      "GetHmmAsFsa",
      [](std::vector<int32> context_window,
         const ContextDependencyInterface &ctx_dep,
         const TransitionModel &trans_model, const HTransducerConfig &config,
         py::object cache) -> py::object {
        // Without a dict, each call builds a new acceptor. The raw pointer from Kaldi goes
        // straight into a unique_ptr, which passes ownership to the Python object.
        if (cache.is_none())
          return py::cast(std::unique_ptr<StdVectorFst>(kaldi::GetHmmAsFsa(
              context_window, ctx_dep, trans_model, config)));
        if (!py::isinstance<py::dict>(cache))
          throw py::type_error("GetHmmAsFsa: cache must be None or a dict");
        py::dict dict = py::reinterpret_borrow<py::dict>(cache);
        // Every value is checked, not just the one looked up, so a foreign value anywhere in the
        // dict is refused before the dict is changed. The cost grows with the size of the cache on
        // each call, hits included; an empty dict passes.
        for (auto item : dict) {
          if (!py::isinstance<StdVectorFst>(item.second))
            throw py::type_error(
                "GetHmmAsFsa: the cache values must be VectorFst objects");
        }
        // Computing the key also validates the window, so a window of the wrong size or without a
        // pdf fails here and adds no entry.
        py::tuple key = CacheKey(context_window, ctx_dep, trans_model);
        // A hit returns the stored object itself, not a copy. A caller that edits it in place, for
        // instance by adding self-loops, changes what later hits receive.
        if (dict.contains(key)) return dict[key];
        py::object made = py::cast(std::unique_ptr<StdVectorFst>(
            kaldi::GetHmmAsFsa(context_window, ctx_dep, trans_model, config)));
        // Stored only once the build has succeeded, so an exception leaves the dict as it was. The
        // dict and the caller then share the same object.
        dict[key] = made;
        return made;
      },
      kGetHmmAsFsaDoc, py::arg("context_window"),
      py::arg("ctx_dep").none(false), py::arg("trans_model").none(false),
      py::arg("config").none(false), py::arg("cache") = py::none());

  m.def(
      "GetHmmAsFsaSimple",
      [](std::vector<int32> context_window,
         const ContextDependencyInterface &ctx_dep,
         const TransitionModel &trans_model, BaseFloat prob_scale) {
        // Kaldi returns a raw pointer that the caller owns; the unique_ptr hands it on to Python,
        // which frees it with the wrapper.
        return std::unique_ptr<StdVectorFst>(kaldi::GetHmmAsFsaSimple(
            context_window, ctx_dep, trans_model, prob_scale));
      },
      "Included mainly as a form of documentation, not used in any other "
      "code currently.  Creates the acceptor FST with self-loops, and with "
      "fewer options.",
      py::arg("context_window"), py::arg("ctx_dep").none(false),
      py::arg("trans_model").none(false), py::arg("prob_scale"));

  m.def(
      "GetHTransducer",
      [](const std::vector<std::vector<int32>> &ilabel_info,
         const ContextDependencyInterface &ctx_dep,
         const TransitionModel &trans_model, const HTransducerConfig &config) {
        // Receives the disambiguation symbols placed on the input side. Kaldi numbers them after
        // the last transition-id, so a model with 100 transition-ids gives 101 first. They are the
        // symbols to pass as disambig_syms to AddTransitionProbs when weights are added to a graph
        // built from this transducer.
        std::vector<int32> disambig_syms_left;
        std::unique_ptr<StdVectorFst> h(kaldi::GetHTransducer(
            ilabel_info, ctx_dep, trans_model, config, &disambig_syms_left));
        // The move is required, since a unique_ptr cannot be copied into the tuple; h is empty
        // afterwards and Python owns the transducer.
        return py::make_tuple(std::move(h), disambig_syms_left);
      },
      "Returns the H tranducer; result owned by caller.  Caution: our "
      "version of the H transducer does not include self-loops; you have to "
      "add those later. The H transducer has on the input transition-ids, "
      "and also possibly some disambiguation symbols, which will be put in "
      "disambig_syms.  The output side contains the identifiers that are "
      "indexes into \"ilabel_info\" (these represent phones-in-context or "
      "disambiguation symbols).",
      py::arg("ilabel_info"), py::arg("ctx_dep").none(false),
      py::arg("trans_model").none(false), py::arg("config").none(false));

  m.def(
      "GetIlabelMapping",
      [](const std::vector<std::vector<int32>> &ilabel_info,
         const ContextDependencyInterface &ctx_dep,
         const TransitionModel &trans_model) {
        // Indexed by the old label, with the new label as the value. If entries 3 and 7 of
        // ilabel_info have the same central phone and the same pdfs, positions 3 and 7 hold equal
        // values.
        std::vector<int32> old2new_map;
        kaldi::GetIlabelMapping(ilabel_info, ctx_dep, trans_model,
                                &old2new_map);
        return old2new_map;
      },
      "Produces a mapping that enables you to map from context-dependent "
      "phones (as given by the ilabel_info) to \"physical\" HMMs, i.e. "
      "the labels that merge the context windows with the same central "
      "phone and pdfs.",
      py::arg("ilabel_info"), py::arg("ctx_dep").none(false),
      py::arg("trans_model").none(false));

  m.def(
      "AddTransitionProbs",
      [](const TransitionModel &trans_model,
         const std::vector<int32> &disambig_syms, BaseFloat transition_scale,
         BaseFloat self_loop_scale, StdVectorFst *fst) {
        // Kaldi asserts that this list is sorted and without duplicates, so a copy is put in order
        // and callers may pass the symbols in any order. Sorting must come first because
        // std::unique drops only adjacent repeats: (7, 5, 7) becomes (5, 7, 7) and then (5, 7).
        std::vector<int32> sorted = disambig_syms;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        // Released only after the list is ready and held off until the lambda ends. The graph is
        // changed in place through the caller's object, so no other thread may use it meanwhile.
        py::gil_scoped_release release;
        kaldi::AddTransitionProbs(trans_model, sorted, transition_scale,
                                  self_loop_scale, fst);
      },
      "Adds transition-probs, with the supplied scales (see \\ref "
      "hmm_scale), to the graph.  Useful if you want to create a graph "
      "without transition probs, then possibly train the model (including "
      "the transition probs) but keep the graph fixed, and add back in the "
      "transition probs.  It assumes the fst has transition-ids on it.  It "
      "is not an error if the FST has no states (nothing will be done).",
      py::arg("trans_model").none(false), py::arg("disambig_syms"),
      py::arg("transition_scale"), py::arg("self_loop_scale"),
      py::arg("fst").none(false));
  // A second overload under the same name. The two differ in their number of arguments, five for a
  // graph and four for a lattice, so pybind11 can tell the calls apart. This one also edits its
  // argument in place.
  m.def(
      "AddTransitionProbs",
      [](const TransitionModel &trans_model, BaseFloat transition_scale,
         BaseFloat self_loop_scale, kaldi::Lattice *lat) {
        py::gil_scoped_release release;
        kaldi::AddTransitionProbs(trans_model, transition_scale,
                                  self_loop_scale, lat);
      },
      "This is as AddSelfLoops(), but operates on a Lattice, where it "
      "affects the graph part of the weight (the first element of the "
      "pair).",
      py::arg("trans_model").none(false), py::arg("transition_scale"),
      py::arg("self_loop_scale"), py::arg("lat").none(false));

  m.def(
      "GetPdfToTransitionIdTransducer",
      [](const TransitionModel &trans_model) {
        // Input labels are shifted by one because label 0 means epsilon in OpenFst: pdf 0 is read
        // as label 1 and pdf 4 as label 5.
        return std::unique_ptr<StdVectorFst>(
            kaldi::GetPdfToTransitionIdTransducer(trans_model));
      },
      "Returns a transducer from pdfs plus one (input) to  transition-ids "
      "(output). Currenly of use only for testing.",
      py::arg("trans_model").none(false));

  m.def(
      "SplitToPhones",
      [](const TransitionModel &trans_model,
         const std::vector<int32> &alignment) {
        // Declared outside the unlocked block, as its conversion to nested lists needs the lock
        // again. For example, an alignment of 7 frames that covers a phone of 3 frames and one of
        // 4 gives two lists of lengths 3 and 4.
        std::vector<std::vector<int32>> split;
        {
          py::gil_scoped_release release;
          kaldi::SplitToPhones(trans_model, alignment, &split);
        }
        return split;
      },
      "SplitToPhones splits up the TransitionIds in \"alignment\" into "
      "their individual phones (one vector per instance of a phone).  At "
      "output, the sum of the sizes of the vectors in split_alignment will be "
      "the same as the corresponding sum for \"alignment\".  The function "
      "returns true on success.  If the alignment appears to be incomplete, "
      "e.g. not ending at the end-state of a phone, it will still break it up "
      "into phones but it will return false.  For more serious errors it will "
      "die or throw an exception. This function works out by itself whether "
      "the graph was created with \"reordering\", and just does the right "
      "thing.",
      py::arg("trans_model").none(false), py::arg("alignment"));

  m.def(
      "ConvertAlignment",
      [](const TransitionModel &old_trans_model,
         const TransitionModel &new_trans_model,
         const ContextDependencyInterface &new_ctx_dep,
         const std::vector<int32> &old_alignment, int32 subsample_factor,
         bool repeat_frames, bool reorder,
         const std::vector<int32> &phone_map) {
        std::vector<int32> new_alignment;
        // phone_map is passed by address and so is never null, even for an empty list; it is
        // indexed by the old phone, so a 5 at position 3 turns phone 3 into phone 5. With a
        // subsample_factor of 3, 9 input frames give 3 output frames, or 9 again with
        // repeat_frames.
        bool ok = kaldi::ConvertAlignment(old_trans_model, new_trans_model,
                                          new_ctx_dep, old_alignment,
                                          subsample_factor, repeat_frames,
                                          reorder, &phone_map, &new_alignment);
        // The vector is returned along with the flag whatever its value, so callers must test the
        // flag before they use the alignment.
        return std::make_pair(ok, new_alignment);
      },
      "ConvertAlignment converts an alignment that was created using one "
      "model to another model (and tree), phone by phone, optionally mapping "
      "the phones through phone_map, subsampling the frames by "
      "subsample_factor (with repeat_frames, keeping one frame per input "
      "frame) and choosing the reordering of the result.  Returns the flag "
      "(false if the alignment could not be split into phones, e.g. because "
      "it was partial, or had too few frames for the new topology) and the "
      "new alignment.",
      py::arg("old_trans_model").none(false),
      py::arg("new_trans_model").none(false),
      py::arg("new_ctx_dep").none(false), py::arg("old_alignment"),
      py::arg("subsample_factor"), py::arg("repeat_frames"), py::arg("reorder"),
      py::arg("phone_map"));

  m.def(
      "ConvertPhnxToProns",
      [](const std::vector<int32> &phnx, const std::vector<int32> &words,
         int32 word_start_sym, int32 word_end_sym) {
        std::vector<std::vector<int32>> prons;
        // Example with markers 100 and 101: phones (100, 10, 11, 101, 3, 100, 12, 101) and words
        // (7, 8) give (7, 10, 11), (0, 3) and (8, 12). With the single word 7, the second start
        // marker finds no word left and the flag is false.
        bool ok = kaldi::ConvertPhnxToProns(phnx, words, word_start_sym,
                                            word_end_sym, &prons);
        return std::make_pair(ok, prons);
      },
      "Takes a phone sequence with word-start and word-end markers in it "
      "and a word sequence, and returns the flag and the pronunciations: one "
      "list per word, the word first (or zero for phones that belong to no "
      "word, e.g. optional silence introduced by the lexicon), then the "
      "phones of its pronunciation.  The flag is false if a problem was met, "
      "e.g. if the phone sequence does not seem to have the right number of "
      "words in it.",
      py::arg("phnx"), py::arg("words"), py::arg("word_start_sym"),
      py::arg("word_end_sym"));

  m.def(
      "GetRandomAlignmentForPhone",
      [](const ContextDependencyInterface &ctx_dep,
         const TransitionModel &trans_model,
         const std::vector<int32> &phone_window, std::vector<int32> alignment) {
        // Only the length of alignment matters as input: a list of five zeros asks for five
        // frames, and its values are overwritten by transition-ids. The vector is a converted
        // copy, so the caller's list keeps its zeros and the result has to be taken from the
        // return value.
        kaldi::GetRandomAlignmentForPhone(ctx_dep, trans_model, phone_window,
                                          &alignment);
        return alignment;
      },
      "Generates a random alignment for this phone, of length equal to the "
      "length of alignment, which must be at least the MinLength() of the "
      "topology for this phone.  The alignment will be without "
      "'reordering'.",
      py::arg("ctx_dep").none(false), py::arg("trans_model").none(false),
      py::arg("phone_window"), py::arg("alignment"));

  m.def(
      "ChangeReorderingOfAlignment",
      [](const TransitionModel &trans_model, std::vector<int32> alignment) {
        // Works in place on the lambda's own copy, which is then returned; the list passed from
        // Python is not altered.
        kaldi::ChangeReorderingOfAlignment(trans_model, &alignment);
        return alignment;
      },
      "If the alignment was non-reordered makes it reordered, and vice versa.",
      py::arg("trans_model").none(false), py::arg("alignment"));

  m.def(
      "GetPdfToPhonesMap",
      [](const TransitionModel &trans_model) {
        // Position in the outer list is the pdf-id. A pdf shared through tree clustering by phones
        // 10 and 11 holds the set {10, 11}, and the set form keeps a phone from being listed twice
        // when several of its states use that pdf.
        std::vector<std::set<int32>> pdf2phones;
        kaldi::GetPdfToPhonesMap(trans_model, &pdf2phones);
        return pdf2phones;
      },
      "GetPdfToPhonesMap creates a map which maps each pdf-id into its "
      "corresponding monophones.",
      py::arg("trans_model").none(false));
}
