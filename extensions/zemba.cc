// The module entry point and the root module body.
#include <pybind11/pybind11.h>

#include "base/kaldi-error.h"
#include "extensions/chain/chain.h"
#include "extensions/cudamatrix/cudamatrix.h"
#include "extensions/decoder/decoder.h"
#include "extensions/feat/feat.h"
#include "extensions/fstext/fstext.h"
#include "extensions/gmm/gmm.h"
#include "extensions/hmm/hmm.h"
#include "extensions/itf/itf.h"
#include "extensions/ivector/ivector.h"
#include "extensions/kws/kws.h"
#include "extensions/lat/lat.h"
#include "extensions/lm/lm.h"
#include "extensions/matrix/matrix.h"
#include "extensions/nnet/nnet.h"
#include "extensions/nnet2/nnet2.h"
#include "extensions/nnet3/nnet3.h"
#include "extensions/online/online.h"
#include "extensions/online2/online2.h"
#include "extensions/transform/transform.h"
#include "extensions/tree/tree.h"
#include "extensions/util/util.h"
#include "extensions/version-check.h"

namespace py = pybind11;

namespace {

// Every toolkit message (information, verbose, warning, error text) is
// dropped; fatal errors still raise and carry their text to Python.
void discard_log_message(const kaldi::LogMessageEnvelope &, const char *) {}

struct SilenceKaldiLogging {
  SilenceKaldiLogging() { kaldi::SetLogHandler(&discard_log_message); }
};
const SilenceKaldiLogging silence_kaldi_logging;

#define ZEMBA_STRINGIFY_(x) #x
#define ZEMBA_STRINGIFY(x) ZEMBA_STRINGIFY_(x)
const char kCompiledPythonVersion[] =
    ZEMBA_STRINGIFY(PY_MAJOR_VERSION) "." ZEMBA_STRINGIFY(PY_MINOR_VERSION);

PyModuleDef zemba_module_def;

void init_root_module(py::module &m) {
  m.attr("__version__") = "dev";

  py::module itf = m.def_submodule("itf", "itf pybind for Kaldi");
  pybind_itf_context_dependency_interface(itf);
  pybind_itf_decodable_interface(itf);
  pybind_itf_options_interface(itf);
  pybind_itf_clusterable(itf);
  pybind_itf_transition_information(itf);

  init_util(m);

  py::module matrix = m.def_submodule("matrix", "matrix pybind for Kaldi");
  pybind_matrix_enums(matrix);
  pybind_matrix_vectors(matrix);
  pybind_matrix_sparse_general(matrix);
  pybind_matrix_matrices(matrix);
  pybind_matrix_compressed(matrix);

  init_cudamatrix(m);
  init_fstext(m);
  init_tree(m);
  init_feat(m);
  init_hmm(m);
  init_gmm(m);
  init_lat(m);
  init_transform(m);
  init_decoder(m);

  py::module chain = m.def_submodule("chain", "chain pybind for Kaldi");
  pybind_chain_denominator_graph(chain);
  pybind_chain_supervision(chain);
  pybind_chain_training(chain);

  init_ivector(m);

  py::module kws = m.def_submodule("kws", "kws pybind for Kaldi");
  pybind_kws_functions(kws);
  pybind_kws_scoring(kws);

  init_lm(m);

  py::module online = m.def_submodule("online", "online pybind for Kaldi");
  pybind_online_audio_source(online);
  pybind_online_decodable(online);
  pybind_online_faster_decoder(online);
  pybind_online_feat_input(online);
  pybind_decode_graph_functions(online);

  py::module online2 = m.def_submodule("online2", "online2 pybind for Kaldi");
  pybind_online2_endpoint(online2);
  pybind_online2_feature_pipeline(online2);
  pybind_online2_gmm_decodable(online2);
  pybind_online2_gmm_decoding(online2);
  pybind_online2_ivector_feature(online2);
  pybind_online2_nnet2_decoding_threaded(online2);
  pybind_online2_nnet2_decoding(online2);
  pybind_online2_nnet2_feature_pipeline(online2);
  pybind_online2_nnet3_decoding(online2);
  pybind_online2_nnet3_incremental_decoding(online2);
  pybind_online2_wake_word_decoder(online2);
  pybind_online2_speex_wrapper(online2);
  pybind_online2_timing(online2);
  pybind_decode_graph_functions(online2);

  py::module nnet = m.def_submodule("nnet", "nnet pybind for Kaldi");
  pybind_nnet_component(nnet);
  pybind_nnet_nnet(nnet);
  pybind_nnet_activation(nnet);
  pybind_nnet_affine_transform(nnet);
  pybind_nnet_average_pooling(nnet);
  pybind_nnet_blstm_projected(nnet);
  pybind_nnet_convolutional(nnet);
  pybind_nnet_frame_pooling(nnet);
  pybind_nnet_kl_hmm(nnet);
  pybind_nnet_linear_transform(nnet);
  pybind_nnet_loss(nnet);
  pybind_nnet_lstm_projected(nnet);
  pybind_nnet_matrix_buffer(nnet);
  pybind_nnet_max_pooling(nnet);
  pybind_nnet_parallel_component(nnet);
  pybind_nnet_parametric_relu(nnet);
  pybind_nnet_pdf_prior(nnet);
  pybind_nnet_randomizer(nnet);
  pybind_nnet_rbm(nnet);
  pybind_nnet_recurrent(nnet);
  pybind_nnet_sentence_averaging(nnet);
  pybind_nnet_train_options(nnet);
  pybind_nnet_various(nnet);

  init_nnet2(m);

  py::module nnet3 = m.def_submodule("nnet3", "nnet3 pybind for Kaldi");
  pybind_nnet3_index(nnet3);
  pybind_nnet3_component(nnet3);
  pybind_nnet3_tdnn_component(nnet3);
  pybind_nnet3_example(nnet3);
  pybind_nnet3_chain_example(nnet3);
  pybind_nnet3_nnet(nnet3);
  pybind_nnet3_batch_norm_component(nnet3);
  pybind_nnet3_affine_components(nnet3);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit__zemba() {
  const char *runtime_version = Py_GetVersion();
  if (!zemba::PythonVersionCompatible(runtime_version,
                                      kCompiledPythonVersion)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 kCompiledPythonVersion, runtime_version);
    return nullptr;
  }
  py::detail::get_internals();
  zemba_module_def = PyModuleDef{};
  PyObject *created = nullptr;
  {
    zemba_module_def.m_base = PyModuleDef_HEAD_INIT;
    zemba_module_def.m_name = "_zemba";
    zemba_module_def.m_doc = nullptr;
    zemba_module_def.m_size = -1;
    created = PyModule_Create2(&zemba_module_def, PYTHON_API_VERSION);
  }
  if (created == nullptr) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_RuntimeError,
                      "Internal error in module_::create_extension_module()");
    return nullptr;
  }
  auto m = py::reinterpret_borrow<py::module>(created);
  try {
    init_root_module(m);
    Py_DECREF(created);
    return m.release().ptr();
  } catch (py::error_already_set &e) {
    e.restore();
    py::raise_from(PyExc_ImportError, "initialization failed");
  } catch (const kaldi::KaldiFatalError &e) {
    PyErr_SetString(PyExc_ImportError, e.KaldiMessage());
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  Py_DECREF(created);
  return nullptr;
}
