// The losses: options, the overridable interface, cross-entropy, squared
// error and the multi-task loss.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet/nnet.h"
#include "extensions/nnet/trampolines.h"
#include "nnet/nnet-loss.h"

namespace py = pybind11;

namespace {

using namespace zemba::nnet;
using kaldi::CuMatrix;
using kaldi::Posterior;
using kaldi::nnet1::LossOptions;

// Eval with matrix targets and with posterior targets, and the two reports.
template <class L, class Cls>
void DefLoss(Cls &cls) {
  // Called once per loss class, so L selects whose members are bound. The two Eval overloads
  // differ only in target, a matrix or a posterior (per frame, a list of index and weight pairs),
  // and the Python argument decides between them. None for diff is refused before the C++ code
  // sees the pointer.
  cls.def(py::init<LossOptions &>(), py::arg("opts"))
      .def(
          "Eval",
          [](L &self, const VectorBase<BaseFloat> &frame_weights,
             const CuMatrixBase<BaseFloat> &net_out,
             const CuMatrixBase<BaseFloat> &target, CuMatrix<BaseFloat> *diff) {
            self.Eval(frame_weights, net_out, target, diff);
          },
          py::arg("frame_weights"), py::arg("net_out"), py::arg("target"),
          py::arg("diff").none(false))
      .def(
          "Eval",
          [](L &self, const VectorBase<BaseFloat> &frame_weights,
             const CuMatrixBase<BaseFloat> &net_out, const Posterior &target,
             CuMatrix<BaseFloat> *diff) {
            self.Eval(frame_weights, net_out, target, diff);
          },
          py::arg("frame_weights"), py::arg("net_out"), py::arg("target"),
          py::arg("diff").none(false))
      .def("Report", &L::Report)
      .def("AvgLoss", &L::AvgLoss);
}

}  // namespace

void pybind_nnet_loss(py::module &m) {
  // Registered ahead of the losses so that the constructor signatures pybind11 writes into their
  // docstrings show the Python name of this type.
  zemba::OptionsBinder<LossOptions>(m, "LossOptions")
      .init()
      .field("loss_report_frames", &LossOptions::loss_report_frames,
             "Report loss per blocks of N frames (0 = no reports)");

  // With PyLossItf as the alias class, an instance of a Python subclass is backed by a PyLossItf,
  // and C++ calls to its virtual methods reach Python.
  py::class_<LossItf, PyLossItf> itf(m, "LossItf");
  zemba::RefuseUnconstructed(itf);
  DefLoss<LossItf>(itf);

  using kaldi::nnet1::Mse;
  using kaldi::nnet1::MultiTaskLoss;
  using kaldi::nnet1::Xent;
  // The concrete losses name LossItf as their base, so they have to follow its registration.
  py::class_<Xent, LossItf> xent(m, "Xent");
  zemba::RefuseUnconstructed(xent);
  DefLoss<Xent>(xent);
  xent.def("ReportPerClass", &Xent::ReportPerClass,
           "Frames, loss and frame accuracy per class.");

  py::class_<Mse, LossItf> mse(m, "Mse");
  zemba::RefuseUnconstructed(mse);
  DefLoss<Mse>(mse);

  py::class_<MultiTaskLoss, LossItf> multi(m, "MultiTaskLoss");
  zemba::RefuseUnconstructed(multi);
  DefLoss<MultiTaskLoss>(multi);
  // The constructor takes just the options, so the tasks come from this call, made before Eval.
  // For example "multitask,xent,3,1.0,mse,2,0.1" describes two tasks of 3 and 2 dimensions with
  // weights 1.0 and 0.1.
  multi.def("InitFromString", &MultiTaskLoss::InitFromString, py::arg("s"),
            "Sets the tasks from \"multitask,<xent|mse>,<dim>,<weight>,...\".");
}
