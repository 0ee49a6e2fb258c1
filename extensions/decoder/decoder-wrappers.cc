// AlignConfig, AlignUtteranceWrapper, ModifyGraphForCarefulAlignment,
// DecodeUtteranceLatticeFasterClass and DecodeUtteranceLatticeSimple.
#include "decoder/decoder-wrappers.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/common/unraisable.h"
#include "extensions/decoder/decoder.h"

namespace py = pybind11;
using kaldi::AlignConfig;
using kaldi::BaseFloat;
using kaldi::CompactLatticeWriter;
using kaldi::DecodableInterface;
using kaldi::Int32VectorWriter;
using kaldi::LatticeWriter;
using kaldi::TransitionInformation;

namespace {

// The Python face of the toolkit's deferred decoder: it owns the five
// counters the toolkit object adds to, and writes the results when Python
// collects it. A failed write there cannot raise: it goes to the
// interpreter's unraisable hook as a KaldiFatalError.
class DeferredDecode {
 public:
  // The counters start from the values given by Python and are then handed to the toolkit object
  // by address. The object must therefore never be copied or moved, or the toolkit would go on
  // writing to the old place. If building impl_ throws, the destructor does not run and Finish is
  // not called.
  DeferredDecode(kaldi::LatticeFasterDecoder *decoder,
                 DecodableInterface *decodable,
                 const TransitionInformation &trans_model,
                 const fst::SymbolTable *word_syms, const std::string &utt,
                 BaseFloat acoustic_scale, bool determinize, bool allow_partial,
                 Int32VectorWriter *alignments_writer,
                 Int32VectorWriter *words_writer,
                 CompactLatticeWriter *compact_lattice_writer,
                 LatticeWriter *lattice_writer, double like_sum,
                 int64 frame_sum, int32 num_done, int32 num_err,
                 int32 num_partial)
      : like_sum_(like_sum),
        frame_sum_(frame_sum),
        num_done_(num_done),
        num_err_(num_err),
        num_partial_(num_partial),
        impl_(std::make_unique<kaldi::DecodeUtteranceLatticeFasterClass>(
            decoder, decodable, trans_model, word_syms, utt, acoustic_scale,
            determinize, allow_partial, alignments_writer, words_writer,
            compact_lattice_writer, lattice_writer, &like_sum_, &frame_sum_,
            &num_done_, &num_err_, &num_partial_)) {}

  // Runs the decoding step alone; the output waits for Finish in the destructor. An exception from
  // here reaches Python in the ordinary way.
  void Call() { (*impl_)(); }

  // Finish is called in the body, where the counters are still alive and an exception can still be
  // caught. A destructor is noexcept by default, so an exception that left it would end the
  // process.
  ~DeferredDecode() {
    try {
      impl_->Finish();
    } catch (const std::exception &e) {
      // The error is passed on by reference during the handler, together with the name of the
      // place it came from, because there is no Python caller to raise it to.
      zemba::ReportUnraisable("DecodeUtteranceLatticeFasterClass destructor",
                              e);
    }
  }

 private:
  // Declared before the toolkit object, which refers to them: destroyed
  // after it.
  double like_sum_;
  int64 frame_sum_;
  int32 num_done_;
  int32 num_err_;
  int32 num_partial_;
  std::unique_ptr<kaldi::DecodeUtteranceLatticeFasterClass> impl_;
};

}  // namespace

void pybind_decoder_wrappers(py::module &m) {
  using O = AlignConfig;
  // With beam as the width of the first attempt, a nonzero retry_beam allows a second, wider one
  // after a failure; num_retried in the wrapper below counts those second attempts.
  zemba::OptionsBinder<O>(m, "AlignConfig")
      .init()
      .field("beam", &O::beam)
      .field("retry_beam", &O::retry_beam)
      .field("careful", &O::careful)
      .pickle();

  // Python numbers cannot be changed in place, so the five counters come in by value and go out as
  // a tuple. The two parameters of type py::none accept nothing but None, and scores_writer has no
  // default, so it must be passed explicitly.
  m.def(
      "AlignUtteranceWrapper",
      [](const AlignConfig &config, const std::string &utt,
         BaseFloat acoustic_scale, fst::VectorFst<fst::StdArc> *fst,
         kaldi::DecodableInterface *decodable,
         kaldi::Int32VectorWriter *alignment_writer, py::none scores_writer,
         int32 num_done, int32 num_error, int32 num_retried, double tot_like,
         int64 frame_count, py::none per_frame_acwt_writer) {
        // The addresses are those of the lambda's own parameters, which live until the return. The
        // fst is not const because the toolkit changes the graph in place when config.careful is
        // set; a caller that reuses the graph should then pass a copy. Null stands for the two
        // writers that are not supported here.
        kaldi::AlignUtteranceWrapper(config, utt, acoustic_scale, fst,
                                     decodable, alignment_writer, nullptr,
                                     &num_done, &num_error, &num_retried,
                                     &tot_like, &frame_count, nullptr);
        // The order matches the parameters, so the result of one call can be fed into the next.
        // Starting with num_done 3, a successful utterance gives a tuple that begins with 4.
        return py::make_tuple(num_done, num_error, num_retried, tot_like,
                              frame_count);
      },
      "AlignUtteranceWapper is a wrapper for alignment code used in "
      "training, that is called from many different binaries, e.g. "
      "gmm-align, gmm-align-compiled, sgmm-align, etc.  The writers for "
      "alignments and words will only be written to if they are open.  The "
      "num_done, num_error, num_retried, tot_like and frame_count pointers "
      "will (if non-NULL) be incremented or added to, not set, by this "
      "function.",
      py::arg("config").none(false), py::arg("utt"), py::arg("acoustic_scale"),
      py::arg("fst").none(false), py::arg("decodable").none(false),
      py::arg("alignment_writer").none(false), py::arg("scores_writer"),
      py::arg("num_done"), py::arg("num_error"), py::arg("num_retried"),
      py::arg("tot_like"), py::arg("frame_count"),
      py::arg("per_frame_acwt_writer") = py::none());

  // The graph is changed in place while the interpreter lock is released, so other Python threads
  // must leave the fst alone until the call returns. The guard takes effect after the arguments
  // are converted and ends before the result is.
  m.def("ModifyGraphForCarefulAlignment",
        &kaldi::ModifyGraphForCarefulAlignment,
        "This function modifies the decoding graph for what we call \"careful "
        "alignment\".  The problem we are trying to solve is that if the "
        "decoding eats up the words in the graph too fast, it can get stuck "
        "at the end, and produce what looks like a valid alignment even "
        "though there was really a failure.  So what we want to do is to "
        "introduce, after the final-states of the graph, a \"blind alley\" "
        "with no final-probs reachable, where the decoding can go to get "
        "lost.  Our basic idea is to append the decoding-graph to itself "
        "using the fst Concat operation; but in order that there should be "
        "final-probs at the end of the first but not the second FST, we "
        "modify the right-hand argument to the Concat operation so that it "
        "has none of the original final-probs, and add a \"pre-initial\" "
        "state that is final.",
        py::arg("fst").none(false), py::call_guard<py::gil_scoped_release>());

  // The keep_alive numbers count the new object as 1 and decoder as 2, so 4 is trans_model, 5 is
  // word_syms and 10 to 13 are the four writers. These must outlive the call because Finish still
  // uses the writers when the object is collected. A word_syms of None is passed as null and needs
  // no keeping. The strings and numbers at 6 to 9 have no entry, and neither do the counters,
  // which DeferredDecode stores itself. A new pointer argument needs its own entry, and inserting
  // one shifts the numbers after it.
  zemba::BoundClass<DeferredDecode>(
      m, "DecodeUtteranceLatticeFasterClass",
      "This class basically does the same job as the function "
      "DecodeUtteranceLatticeFaster, but in two steps: calling the object "
      "decodes the utterance and keeps the results, and destroying it writes "
      "them to the writers and adds to the counters (so that decoding can "
      "run apart from the output). It borrows the decoder and the decodable "
      "and keeps them, the model, the symbol table and the writers alive; "
      "nothing is written if it was never called.")
      .def(py::init<kaldi::LatticeFasterDecoder *, DecodableInterface *,
                    const TransitionInformation &, const fst::SymbolTable *,
                    const std::string &, BaseFloat, bool, bool,
                    Int32VectorWriter *, Int32VectorWriter *,
                    CompactLatticeWriter *, LatticeWriter *, double, int64,
                    int32, int32, int32>(),
           py::arg("decoder").none(false), py::arg("decodable").none(false),
           py::arg("trans_model").none(false), py::arg("word_syms").none(true),
           py::arg("utt"), py::arg("acoustic_scale"), py::arg("determinize"),
           py::arg("allow_partial"), py::arg("alignments_writer").none(false),
           py::arg("words_writer").none(false),
           py::arg("compact_lattice_writer").none(false),
           py::arg("lattice_writer").none(false), py::arg("like_sum"),
           py::arg("frame_sum"), py::arg("num_done"), py::arg("num_err"),
           py::arg("num_partial"), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>(),
           py::keep_alive<1, 5>(), py::keep_alive<1, 10>(),
           py::keep_alive<1, 11>(), py::keep_alive<1, 12>(),
           py::keep_alive<1, 13>())
      .def("__call__", &DeferredDecode::Call,
           "Decodes the utterance and keeps the results (writing nothing); "
           "a second call raises.");

  // The writers are taken by pointer, for which pybind11 would turn None into null; none(false)
  // refuses it before the toolkit is called. The symbol table is the exception, as null there
  // means that there is no table. No keep_alive is needed, since everything is used within the
  // call.
  m.def(
      "DecodeUtteranceLatticeSimple",
      [](kaldi::LatticeSimpleDecoder &decoder, DecodableInterface &decodable,
         const TransitionInformation &trans_model,
         const fst::SymbolTable *word_syms, const std::string &utt,
         double acoustic_scale, bool determinize, bool allow_partial,
         Int32VectorWriter *alignments_writer, Int32VectorWriter *words_writer,
         CompactLatticeWriter *compact_lattice_writer,
         LatticeWriter *lattice_writer, double like_ptr) {
        // like_ptr is a local copy whose address is passed, so the caller's number is not changed.
        bool ok = kaldi::DecodeUtteranceLatticeSimple(
            decoder, decodable, trans_model, word_syms, utt, acoustic_scale,
            determinize, allow_partial, alignments_writer, words_writer,
            compact_lattice_writer, lattice_writer, &like_ptr);
        // The pair is built after the call has finished, so it picks up the stored likelihood. If
        // the toolkit stored none, an input of 0.0 comes back as 0.0, and the bool has to be read
        // first.
        return std::make_pair(ok, like_ptr);
      },
      "Decodes one utterance with the simple lattice decoder and writes its "
      "results under the key utt: the lattice to compact_lattice_writer when "
      "determinize is true, else the raw lattice to lattice_writer, both "
      "with the acoustic scale removed; the alignment and the words to their "
      "writers only if those are open. Returns (is_succeeded, likelihood), "
      "the likelihood being like_ptr when none was stored.",
      py::arg("decoder").none(false), py::arg("decodable").none(false),
      py::arg("trans_model").none(false), py::arg("word_syms").none(true),
      py::arg("utt"), py::arg("acoustic_scale"), py::arg("determinize"),
      py::arg("allow_partial"), py::arg("alignments_writer").none(false),
      py::arg("words_writer").none(false),
      py::arg("compact_lattice_writer").none(false),
      py::arg("lattice_writer").none(false), py::arg("like_ptr"));
}
