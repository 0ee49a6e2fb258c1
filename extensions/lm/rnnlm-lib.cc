// The recurrent-model library: its record types, FileTypeEnum and CRnnLM.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/lm/lm.h"
#include "lm/mikolov-rnnlm-lib.h"

namespace py = pybind11;
using rnnlm::CRnnLM;

namespace {

// The library operations that take stdio handles or arrays of neurons and
// synapses: Python has no value for their parameters.
void RefuseCall(const char *name) {
  // Throws on every call. The bindings that use it accept any arguments, so a caller gets this
  // message, for example "CRnnLM.readWord takes C stdio handles...", and not pybind11's signature
  // mismatch.
  throw py::type_error(std::string("CRnnLM.") + name +
                       " takes C stdio handles or neuron and synapse "
                       "arrays, which Python cannot supply");
}

}  // namespace

// Exposes the low-level recurrent network class, whose object carries the model, its vocabulary
// and the current hidden state. A caller names the model with setRnnLMFile and loads it with
// restoreNet before looking up words or computing probabilities. Methods with C string or
// output-pointer parameters go through lambdas that take and return Python values, and those whose
// parameters have no Python form raise TypeError through RefuseCall.
void pybind_lm_rnnlm_lib(py::module &m) {
  // These three record types get no constructor and no fields: Python can name them, but calling
  // one raises TypeError.
  zemba::BoundClass<rnnlm::neuron>(m, "neuron");
  zemba::BoundClass<rnnlm::synapse>(m, "synapse");
  zemba::BoundClass<rnnlm::vocab_word>(m, "vocab_word");
  // export_values also places TEXT, BINARY and COMPRESSED directly in the module.
  py::enum_<rnnlm::FileTypeEnum>(m, "FileTypeEnum")
      .value("TEXT", rnnlm::TEXT)
      .value("BINARY", rnnlm::BINARY)
      .value("COMPRESSED", rnnlm::COMPRESSED)
      .export_values();

  zemba::BoundClass<CRnnLM>(m, "CRnnLM")
      .def(py::init<>())
      .def("random", &CRnnLM::random, py::arg("min"), py::arg("max"))
      .def("setRnnLMFile", &CRnnLM::setRnnLMFile, py::arg("str"))
      .def("getHiddenLayerSize", &CRnnLM::getHiddenLayerSize)
      .def("setRandSeed", &CRnnLM::setRandSeed, py::arg("newSeed"))
      .def(
          "getWordHash",
          [](CRnnLM &lm, const std::string &word) {
            // The pointer is valid only while `word` lives, which covers this call. A C string
            // ends at its first null character, so "ab\0c" is hashed as "ab".
            return lm.getWordHash(word.c_str());
          },
          py::arg("word"))
      .def("readWord",
           [](CRnnLM &, py::args, py::kwargs) { RefuseCall("readWord"); })
      .def(
          "searchVocab",
          [](CRnnLM &lm, const std::string &word) {
            // Returns the word's index in the vocabulary, or -1 when it is not there.
            return lm.searchVocab(word.c_str());
          },
          py::arg("word"))
      .def("saveWeights", &CRnnLM::saveWeights)
      .def("initNet", &CRnnLM::initNet)
      .def("goToDelimiter",
           [](CRnnLM &, py::args, py::kwargs) { RefuseCall("goToDelimiter"); })
      .def("restoreNet", &CRnnLM::restoreNet)
      .def("netReset", &CRnnLM::netReset)
      .def("computeNet", &CRnnLM::computeNet, py::arg("last_word"),
           py::arg("word"))
      .def("copyHiddenLayerToInput", &CRnnLM::copyHiddenLayerToInput)
      .def("matrixXvector",
           [](CRnnLM &, py::args, py::kwargs) { RefuseCall("matrixXvector"); })
      .def("restoreContextFromVector", &CRnnLM::restoreContextFromVector,
           py::arg("context_in"))
      .def("saveContextToVector",
           [](CRnnLM &lm) {
             // Returned as a new list, a snapshot that later network steps do not change;
             // restoreContextFromVector takes such a list to go back to that state.
             std::vector<float> context;
             lm.saveContextToVector(&context);
             return context;
           })
      .def(
          "computeConditionalLogprob",
          [](CRnnLM &lm, const std::string &current_word,
             const std::vector<std::string> &history_words,
             const std::vector<float> &context_in) {
            // Receives the context after `current_word`; returning it lets the caller carry it
            // into the next call as `context_in`, and the list passed in stays unchanged.
            std::vector<float> context_out;
            float logprob = lm.computeConditionalLogprob(
                current_word, history_words, context_in, &context_out);
            return py::make_tuple(logprob, context_out);
          },
          py::arg("current_word"), py::arg("history_words"),
          py::arg("context_in"))
      .def("setUnkSym", &CRnnLM::setUnkSym, py::arg("unk"))
      .def("setUnkPenalty", &CRnnLM::setUnkPenalty, py::arg("filename"))
      .def("getUnkPenalty", &CRnnLM::getUnkPenalty, py::arg("word"))
      .def("isUnk", &CRnnLM::isUnk, py::arg("word"));
}
