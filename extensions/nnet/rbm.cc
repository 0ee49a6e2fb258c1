// Restricted Boltzmann machines: the overridable base and Rbm.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-rbm.h"

namespace py = pybind11;

// Registers the RBM interface, which Python may subclass, and the concrete Rbm below it. RbmBase
// comes first because Rbm names it as its base. Rbm gets the shared component helpers and binds
// the RBM operations again on its own type.
void pybind_nnet_rbm(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::nnet1::Rbm;
  py::class_<RbmBase, Component, PyRbmBase> base(m, "RbmBase");
  zemba::RefuseUnconstructed(base);
  // The enum comes before VisType and HidType, which return it. export_values also puts the
  // enumerators on the class, so RbmBase.Bernoulli works as well as RbmBase.RbmNodeType.Bernoulli.
  py::enum_<RbmBase::RbmNodeType>(base, "RbmNodeType")
      .value("Bernoulli", RbmBase::Bernoulli)
      .value("Gaussian", RbmBase::Gaussian)
      .export_values();
  // Through the alias PyRbmBase, an instance of a Python subclass forwards these operations to the
  // subclass's methods.
  base.def(py::init<int32, int32>(), py::arg("dim_in"), py::arg("dim_out"))
      .def("Reconstruct", &RbmBase::Reconstruct, py::arg("hid_state"),
           py::arg("vis_probs").none(false))
      .def("RbmUpdate", &RbmBase::RbmUpdate, py::arg("pos_vis"),
           py::arg("pos_hid"), py::arg("neg_vis"), py::arg("neg_hid"))
      .def("VisType", &RbmBase::VisType)
      .def("HidType", &RbmBase::HidType)
      .def("WriteAsNnet", &RbmBase::WriteAsNnet, py::arg("os"),
           py::arg("binary"))
      .def("SetRbmTrainOptions", &RbmBase::SetRbmTrainOptions, py::arg("opts"))
      .def("GetRbmTrainOptions", &RbmBase::GetRbmTrainOptions,
           py::return_value_policy::copy);

  py::class_<Rbm, RbmBase> rbm(m, "Rbm");
  zemba::RefuseUnconstructed(rbm);
  DefComponentCore<Rbm>(rbm);
  DefDataOf<Rbm>(rbm);
  rbm.def("Reconstruct", &Rbm::Reconstruct, py::arg("hid_state"),
          py::arg("vis_probs").none(false))
      .def("RbmUpdate", &Rbm::RbmUpdate, py::arg("pos_vis"), py::arg("pos_hid"),
           py::arg("neg_vis"), py::arg("neg_hid"))
      .def("VisType", &Rbm::VisType)
      .def("HidType", &Rbm::HidType)
      .def("WriteAsNnet", &Rbm::WriteAsNnet, py::arg("os"), py::arg("binary"));
  DefPassesOf<Rbm>(rbm);
}
