// NnetDiscriminativeUpdateOptions, NnetDiscriminativeStats and
// NnetDiscriminativeUpdate.
#include <pybind11/pybind11.h>

#include <string>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-compute-discriminative.h"

namespace py = pybind11;

// Exposes the settings, the running totals and the single-example form of discriminative training.
// Python fills an options object and passes it with a statistics object to the update; totals kept
// in separate statistics objects are merged with Add.
void pybind_nnet2_nnet_compute_discriminative(py::module &m) {
  using kaldi::nnet2::NnetDiscriminativeStats;
  using kaldi::nnet2::NnetDiscriminativeUpdateOptions;
  using O = NnetDiscriminativeUpdateOptions;
  // criterion and silence_phones_str reach Python as str copies, so they change only when the
  // attribute is assigned.
  zemba::BoundClass<O>(m, "NnetDiscriminativeUpdateOptions")
      .def(py::init<>())
      .def_readwrite("criterion", &O::criterion)
      .def_readwrite("acoustic_scale", &O::acoustic_scale)
      .def_readwrite("drop_frames", &O::drop_frames)
      .def_readwrite("one_silence_class", &O::one_silence_class)
      .def_readwrite("boost", &O::boost)
      .def_readwrite("silence_phones_str", &O::silence_phones_str);

  using S = NnetDiscriminativeStats;
  zemba::BoundClass<S>(m, "NnetDiscriminativeStats")
      .def(py::init<>())
      .def_readwrite("tot_t", &S::tot_t)
      .def_readwrite("tot_t_weighted", &S::tot_t_weighted)
      .def_readwrite("tot_num_count", &S::tot_num_count)
      .def_readwrite("tot_num_objf", &S::tot_num_objf)
      .def_readwrite("tot_den_objf", &S::tot_den_objf)
      .def("Print", &S::Print, py::arg("criterion"))
      .def(
          "Add",
          [](S &self, const S &other) {
            // With the argument copied first, self.Add never has its target as its source:
            // stats.Add(stats) with tot_t at 5 adds a separate 5 and gives 10, in whatever order
            // Add reads and writes.
            S copy(other);  // `other` may be `self`
            self.Add(copy);
          },
          py::arg("other"));

  // None for nnet_to_update arrives as a null pointer, while None for stats is refused before the
  // C++ function runs. No call guard is given, so the interpreter lock stays held throughout the
  // computation.
  m.def("NnetDiscriminativeUpdate", &kaldi::nnet2::NnetDiscriminativeUpdate,
        py::arg("am_nnet"), py::arg("tmodel"), py::arg("opts"), py::arg("eg"),
        py::arg("nnet_to_update"), py::arg("stats").none(false),
        "Does the neural net computation, lattice forward-backward, and "
        "backprop, for either the MMI, MPFE or SMBR objective functions. "
        "Passing the acoustic model's own network as nnet_to_update makes "
        "it stochastic gradient descent; passing a separate network that was "
        "zeroed (SetZero(True)) accumulates the gradient on this data; None "
        "does no backpropagation. The lattice's acoustic scores are "
        "recomputed from the network. Divide the summed objective by the "
        "weighted number of frames for display. As is traditional, the "
        "occupation counts and the derivative lack a factor equal to the "
        "acoustic scale: multiply by it before using both derivatives and "
        "objective values (as L-BFGS would).");
}
