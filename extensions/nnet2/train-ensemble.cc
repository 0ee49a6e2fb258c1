// NnetEnsembleTrainerConfig and NnetEnsembleTrainer.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/common/unraisable.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/train-nnet-ensemble.h"

namespace py = pybind11;

namespace {

using kaldi::nnet2::Nnet;
using kaldi::nnet2::NnetEnsembleTrainer;
using kaldi::nnet2::NnetEnsembleTrainerConfig;

// The Python face of the trainer: the toolkit object and the Python objects
// of its networks, which live at least as long as it. When collected it
// trains the examples left over; an error there cannot raise and goes to
// the interpreter's unraisable hook as a KaldiFatalError.
class EnsembleTrainer {
 public:
  EnsembleTrainer(const NnetEnsembleTrainerConfig &config,
                  const py::sequence &nnet_ensemble) {
    if (py::isinstance<py::str>(nnet_ensemble) ||
        py::isinstance<py::bytes>(nnet_ensemble))
      throw py::type_error("nnet_ensemble must be a sequence of Nnet");
    std::vector<Nnet *> nets;
    for (py::handle item : nnet_ensemble) {
      if (item.is_none() || !py::isinstance<Nnet>(item))
        throw py::type_error("nnet_ensemble: every element must be an Nnet");
      nets.push_back(&item.cast<Nnet &>());
      nets_.push_back(py::reinterpret_borrow<py::object>(item));
    }
    trainer_ = std::make_unique<NnetEnsembleTrainer>(config, nets);
  }

  void TrainOnExample(const kaldi::nnet2::NnetExample &value) {
    trainer_->TrainOnExample(value);
  }

  ~EnsembleTrainer() {
    try {
      trainer_->Finish();
    } catch (const std::exception &e) {
      zemba::ReportUnraisable("NnetEnsembleTrainer destructor", e);
    }
    trainer_.reset();  // before the networks may go
  }

 private:
  std::vector<py::object> nets_;
  std::unique_ptr<NnetEnsembleTrainer> trainer_;
};

}  // namespace

void pybind_nnet2_train_nnet_ensemble(py::module &m) {
  using C = NnetEnsembleTrainerConfig;
  zemba::BoundClass<C>(m, "NnetEnsembleTrainerConfig")
      .def(py::init<>())
      .def_readwrite("minibatch_size", &C::minibatch_size)
      .def_readwrite("minibatches_per_phase", &C::minibatches_per_phase)
      .def_readwrite("beta", &C::beta);
  zemba::BoundClass<EnsembleTrainer>(m, "NnetEnsembleTrainer")
      .def(py::init<const C &, const py::sequence &>(), py::arg("config"),
           py::arg("nnet_ensemble"))
      .def("TrainOnExample", &EnsembleTrainer::TrainOnExample,
           py::arg("value"));
}
