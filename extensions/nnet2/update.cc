// NnetUpdater and the backpropagation and objective functions.
#include <pybind11/pybind11.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/example-list.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-update.h"

namespace py = pybind11;

using zemba::nnet2::ExampleList;

// Binds the minibatch computations of nnet2: formatting examples into an input matrix, running the
// network over it, backpropagating and measuring the objective. A caller either lets the toolkit
// format the input, or calls FormatNnetInput first and hands the matrix to an overload that
// accepts it. Objectives come back as return values, while gradients and updates go into the
// network passed as nnet_to_update or gradient. No binding here releases the interpreter lock, so
// other Python threads wait while one runs.
void pybind_nnet2_nnet_update(py::module &m) {
  using kaldi::BaseFloat;
  using kaldi::CuMatrix;
  using kaldi::Matrix;
  using kaldi::nnet2::Nnet;
  using kaldi::nnet2::NnetUpdater;

  zemba::BoundClass<NnetUpdater> updater(m, "NnetUpdater");
  // The C++ updater refers to both networks without owning them, so keep_alive ties each to the
  // updater (index 1 is self, 2 and 3 the arguments). With nnet_to_update None there is nothing to
  // keep for it, and no backward pass.
  updater
      .def(py::init<const Nnet &, Nnet *>(), py::arg("nnet"),
           py::arg("nnet_to_update").none(true), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>())
      .def(
          "ComputeForMinibatch",
          [](NnetUpdater &self, const ExampleList &data, double tot_accuracy) {
            // The address is never null, so the toolkit works out the accuracy on every call; it
            // writes to the lambda's own double, and Python receives the objective.
            return self.ComputeForMinibatch(data.egs, &tot_accuracy);
          },
          py::arg("data"), py::arg("tot_accuracy"))
      .def(
          "ComputeForMinibatch",
          [](NnetUpdater &self, const ExampleList &data,
             Matrix<BaseFloat> *formatted_data, double tot_accuracy) {
            // formatted_data must come from FormatNnetInput on these same examples. The updater
            // swaps its contents in, so the matrix cannot serve a second call.
            return self.ComputeForMinibatch(data.egs, formatted_data,
                                            &tot_accuracy);
          },
          py::arg("data"), py::arg("formatted_data").none(false),
          py::arg("tot_accuracy"))
      .def("GetOutput", &NnetUpdater::GetOutput, py::arg("output").none(false));

  m.def(
      "FormatNnetInput",
      [](const Nnet &nnet, const ExampleList &data, Matrix<BaseFloat> *mat) {
        // mat is resized to fit: with 4 frames of context on each side an example needs 9 rows, so
        // two examples give 18 rows, each as wide as the features plus the speaker vector.
        kaldi::nnet2::FormatNnetInput(nnet, data.egs, mat);
      },
      py::arg("nnet"), py::arg("data"), py::arg("mat").none(false),
      "Fills 'mat' with the network input of a minibatch (at least one "
      "example): per example, the frames its context needs, with the "
      "speaker vector appended to each.");
  m.def(
      "DoBackprop",
      [](const Nnet &nnet, const ExampleList &examples, Nnet *nnet_to_update,
         double tot_accuracy) {
        // When Python passes one Nnet for both arguments, nnet and nnet_to_update are the same
        // object, so its parameters change despite the const.
        return kaldi::nnet2::DoBackprop(nnet, examples.egs, nnet_to_update,
                                        &tot_accuracy);
      },
      py::arg("nnet"), py::arg("examples"),
      py::arg("nnet_to_update").none(true), py::arg("tot_accuracy") = 0,
      "Runs the network over a minibatch and backpropagates into "
      "nnet_to_update: nnet itself for a plain SGD step, another network to "
      "sum gradients into, or None for the objective only. Returns the "
      "weighted log-probability summed over the examples.");
  // With four positional arguments the third decides: a Matrix does not convert to Nnet, so the
  // call falls through to this overload, while an Nnet or None followed by a number matches the
  // one above.
  m.def(
      "DoBackprop",
      [](const Nnet &nnet, const ExampleList &examples,
         Matrix<BaseFloat> *examples_formatted, Nnet *nnet_to_update,
         double tot_accuracy) {
        return kaldi::nnet2::DoBackprop(nnet, examples.egs, examples_formatted,
                                        nnet_to_update, &tot_accuracy);
      },
      py::arg("nnet"), py::arg("examples"),
      py::arg("examples_formatted").none(false),
      py::arg("nnet_to_update").none(true), py::arg("tot_accuracy") = 0,
      "As DoBackprop, with the minibatch input already made by "
      "FormatNnetInput; the contents of examples_formatted are taken over.");
  m.def(
      "TotalNnetTrainingWeight",
      [](const ExampleList &egs) {
        // Dividing a total objective by this weight gives the average: a total of -300 over a
        // weight of 200 is -1.5.
        return kaldi::nnet2::TotalNnetTrainingWeight(egs.egs);
      },
      py::arg("egs"),
      "Returns the total weight summed over all the examples... just a "
      "simple utility function.");
  m.def(
      "ComputeNnetObjf",
      [](const Nnet &nnet, const ExampleList &examples, double tot_accuracy) {
        return kaldi::nnet2::ComputeNnetObjf(nnet, examples.egs, &tot_accuracy);
      },
      py::arg("nnet"), py::arg("examples"), py::arg("tot_accuracy") = 0,
      "Computes objective function over a minibatch.  Returns the *total* "
      "weighted objective function over the minibatch. If tot_accuracy != "
      "NULL, it outputs to that pointer the total (weighted) accuracy.");
  m.def(
      "ComputeNnetObjf",
      [](const Nnet &nnet, const ExampleList &examples, int32_t minibatch_size,
         double tot_accuracy) {
        // The last minibatch may be short: 1000 examples at 300 run as 300, 300, 300 and 100.
        // Naming minibatch_size in the call selects this overload, as the other has no such
        // argument.
        return kaldi::nnet2::ComputeNnetObjf(nnet, examples.egs, minibatch_size,
                                             &tot_accuracy);
      },
      py::arg("nnet"), py::arg("examples"), py::arg("minibatch_size"),
      py::arg("tot_accuracy") = 0,
      "This version of ComputeNnetObjf breaks up the examples into multiple "
      "minibatches to do the computation. Returns the *total* (weighted) "
      "objective function. If tot_accuracy != NULL, it outputs to that "
      "pointer the total (weighted) accuracy.");
  m.def(
      "ComputeNnetGradient",
      [](const Nnet &nnet, const ExampleList &examples, int32_t batch_size,
         Nnet *gradient) {
        // The toolkit zeroes gradient before summing into it, so it must be a network other than
        // nnet, such as a copy with the same structure.
        return kaldi::nnet2::ComputeNnetGradient(nnet, examples.egs, batch_size,
                                                 gradient);
      },
      py::arg("nnet"), py::arg("examples"), py::arg("batch_size"),
      py::arg("gradient").none(false),
      "ComputeNnetGradient is mostly used to compute gradients on validation "
      "sets; it divides the example into batches and calls DoBackprop() on "
      "each. It returns the *average* objective function per frame.");
}
