// KaldiRnnlmWrapperOpts, KaldiRnnlmWrapper and RnnlmDeterministicFst.
#include "lm/kaldi-rnnlm.h"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/common/tropical-weight.h"
#include "extensions/common/unconstructed.h"
#include "extensions/lm/lm.h"

namespace py = pybind11;
using kaldi::KaldiRnnlmWrapper;
using kaldi::KaldiRnnlmWrapperOpts;
using kaldi::RnnlmDeterministicFst;

// Binds the recurrent language model wrapper and a deterministic FST that draws its scores from
// it. The wrapper is built from options and three file names, then scores a word given its history
// and a context vector. RnnlmDeterministicFst holds the wrapper by pointer, so keep_alive<1, 3>
// makes the FST keep `rnnlm` alive, and None is refused for it.
void pybind_lm_kaldi_rnnlm(py::module &m) {
  zemba::BoundClass<KaldiRnnlmWrapperOpts>(m, "KaldiRnnlmWrapperOpts")
      .def(py::init<>())
      .def_readwrite("unk_symbol", &KaldiRnnlmWrapperOpts::unk_symbol)
      .def_readwrite("eos_symbol", &KaldiRnnlmWrapperOpts::eos_symbol);

  zemba::BoundClass<KaldiRnnlmWrapper>(m, "KaldiRnnlmWrapper")
      .def(py::init<const KaldiRnnlmWrapperOpts &, const std::string &,
                    const std::string &, const std::string &>(),
           py::arg("opts"), py::arg("unk_prob_rspecifier"),
           py::arg("word_symbol_table_rxfilename"), py::arg("rnnlm_rxfilename"))
      .def("GetHiddenLayerSize", &KaldiRnnlmWrapper::GetHiddenLayerSize)
      .def("GetEos", &KaldiRnnlmWrapper::GetEos)
      .def(
          "GetLogProb",
          [](KaldiRnnlmWrapper &w, int32 word, const std::vector<int32> &wseq,
             const std::vector<float> &context_in) {
            // The C++ method writes the new context through a pointer. A Python list would be
            // converted to a temporary vector and the result lost, so the context is returned
            // beside the score.
            std::vector<float> context_out;
            float logprob = w.GetLogProb(word, wseq, context_in, &context_out);
            // To score a sequence, pass the second element of this tuple as `context_in` of the
            // next call, with the scored word added to `wseq`.
            return py::make_tuple(logprob, context_out);
          },
          py::arg("word"), py::arg("wseq"), py::arg("context_in"));

  // No Python base: it is not taken where a DeterministicOnDemandFst is.
  zemba::BoundClass<RnnlmDeterministicFst>(m, "RnnlmDeterministicFst")
      .def(py::init<int32, KaldiRnnlmWrapper *>(), py::arg("max_ngram_order"),
           py::arg("rnnlm").none(false), py::keep_alive<1, 3>())
      .def("Start", &RnnlmDeterministicFst::Start)
      .def("Final", &RnnlmDeterministicFst::Final, py::arg("s"))
      .def("GetArc", &RnnlmDeterministicFst::GetArc, py::arg("s"),
           py::arg("ilabel"), py::arg("oarc").none(false));
}
