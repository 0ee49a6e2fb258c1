// DenominatorGraph (in `chain`), ChainTrainingOptions and
// ComputeChainObjfAndDeriv (in the module they are given: the root).
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "chain/chain-den-graph.h"
#include "chain/chain-training.h"
#include "cudamatrix/cu-matrix.h"
#include "extensions/chain/chain.h"
#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

using kaldi::chain::ChainTrainingOptions;
using kaldi::chain::DenominatorGraph;

void pybind_chain_denominator_graph(py::module &m) {
  zemba::BoundClass<DenominatorGraph> graph(
      m, "DenominatorGraph",
      "This class is responsible for storing the FST that we use as the"
      "'anti-model' or 'denominator-model', that models all possible phone "
      "sequences (or most of them).  It holds the FST's arcs both by their "
      "source and by their destination state, with probabilities, and the "
      "initial probabilities of the states.");
  // Labels are pdf-id plus one because label 0 means epsilon in OpenFst: pdf 0 has label 1. None
  // is refused for `fst` during argument matching, before the constructor runs.
  graph.def(py::init<const fst::StdVectorFst &, int32_t>(),
            py::arg("fst").none(false), py::arg("num_pdfs"),
            "Initialize from epsilon-free acceptor FST with pdf-ids plus one "
            "as thelabels.  'num_pdfs' is only needeed for checking.");
}

void pybind_chain_training(py::module &m) {
  using O = ChainTrainingOptions;
  // Each option name is paired by hand with a member pointer; exchanging two pointers of the same
  // type would still compile, so keep name, member and text together. As an example of the l2
  // formula, a constant of 0.0005 and a squared norm of 100 add -0.5 * 0.0005 * 100 = -0.025 to
  // the objective.
  zemba::OptionsBinder<O>(m, "ChainTrainingOptions")
      .init()
      .field("l2_regularize", &O::l2_regularize,
             "l2 regularization constant on the 'chain' output; the actual "
             "term added to the objf will be -0.5 times this constant times "
             "the squared l2 norm.(squared so it's additive across the "
             "dimensions). e.g. try 0.0005.")
      .field("out_of_range_regularize", &O::out_of_range_regularize,
             "This is similar to an l2 regularization constant (like "
             "l2-regularize) but applied only to the part of the output "
             "beyond [-30,30], the range the denominator computation limits "
             "the output to before exponentiating it.")
      .field("leaky_hmm_coefficient", &O::leaky_hmm_coefficient,
             "Coefficient for 'leaky hmm'.  It is the probability of a jump "
             "from every state to every state weighted by its initial "
             "probability, which makes the model forget its context "
             "gradually; it must not be exactly zero (0.1 is usual).")
      .field("xent_regularize", &O::xent_regularize,
             "Cross-entropy regularization constant.  (e.g. try 0.1).  If "
             "nonzero, the network is expected to have an output named "
             "'output-xent', which should have a softmax as its final "
             "nonlinearity.");

  // The C++ function returns three scalars through pointers, which Python floats cannot receive,
  // so the caller supplies a vector: element 0 takes the objective, 1 the l2 term and 2 the
  // weight. None is refused for that vector because a null pointer would be dereferenced at once.
  // The two derivative matrices may be None and then arrive as null; the first must still be
  // passed explicitly, as only the second has a default.
  m.def(
      "ComputeChainObjfAndDeriv",
      [](const ChainTrainingOptions &opts, const DenominatorGraph &den_graph,
         const kaldi::chain::Supervision &supervision,
         const kaldi::CuMatrixBase<float> &nnet_output,
         kaldi::VectorBase<float> *objf_l2_term_weight,
         kaldi::CuMatrixBase<float> *nnet_output_deriv,
         kaldi::CuMatrix<float> *xent_output_deriv) {
        // The results are written through raw pointers with no bounds check, so with two elements
        // `out + 2` would lie past the end. The test comes before the computation, so a refused
        // call leaves the outputs untouched. Longer vectors are accepted.
        if (objf_l2_term_weight->Dim() < 3)
          throw py::value_error(
              "objf_l2_term_weight must have at least 3 elements, it has " +
              std::to_string(objf_l2_term_weight->Dim()));
        // Vector elements are contiguous, so the three outputs are neighbouring addresses;
        // elements from index 3 on are not passed to the computation.
        float *out = objf_l2_term_weight->Data();
        kaldi::chain::ComputeChainObjfAndDeriv(
            opts, den_graph, supervision, nnet_output, out, out + 1, out + 2,
            nnet_output_deriv, xent_output_deriv);
      },
      py::arg("opts").none(false), py::arg("den_graph").none(false),
      py::arg("supervision").none(false), py::arg("nnet_output").none(false),
      py::arg("objf_l2_term_weight").none(false), py::arg("nnet_output_deriv"),
      py::arg("xent_output_deriv") = py::none());
}
