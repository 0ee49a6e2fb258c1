// AlignConfig, AlignUtteranceWrapper and ModifyGraphForCarefulAlignment; the
// decode-utterance wrappers register after them in this routine.
#include "decoder/decoder-wrappers.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "extensions/common/options.h"
#include "extensions/decoder/decoder.h"

namespace py = pybind11;
using kaldi::AlignConfig;
using kaldi::BaseFloat;

void pybind_decoder_wrappers(py::module &m) {
  using O = AlignConfig;
  zemba::OptionsBinder<O>(m, "AlignConfig")
      .init()
      .field("beam", &O::beam)
      .field("retry_beam", &O::retry_beam)
      .field("careful", &O::careful)
      .pickle();

  m.def(
      "AlignUtteranceWrapper",
      [](const AlignConfig &config, const std::string &utt,
         BaseFloat acoustic_scale, fst::VectorFst<fst::StdArc> *fst,
         kaldi::DecodableInterface *decodable,
         kaldi::Int32VectorWriter *alignment_writer, py::none scores_writer,
         int32 num_done, int32 num_error, int32 num_retried, double tot_like,
         int64 frame_count, py::none per_frame_acwt_writer) {
        kaldi::AlignUtteranceWrapper(config, utt, acoustic_scale, fst,
                                     decodable, alignment_writer, nullptr,
                                     &num_done, &num_error, &num_retried,
                                     &tot_like, &frame_count, nullptr);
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
}
