// MLLT: MlltAccs with the module's update, Add, gmm_acc_mllt and pickling.
#include "transform/mllt.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <tuple>
#include <vector>

#include "extensions/common/packed.h"
#include "extensions/common/pickle.h"
#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm.h"
#include "hmm/transition-model.h"
#include "transform/transform-procedures.h"
#include "util/const-integer-set.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::MlltAccs;

namespace {

// Binds MLLT estimation: statistics are summed in an MlltAccs, and a square transform is then
// computed from them by maximum likelihood. The sums come from single frames through the
// Accumulate methods or from a whole aligned utterance through gmm_acc_mllt, and Add or Read with
// add joins separate sets. Update improves a matrix supplied by the caller, update starts from a
// unit matrix of its own, and Update_ works on statistics passed in directly. This text documents
// the first two.
const char *kUpdateDoc =
    "The maximum-likelihood update of the square transform M (at input the "
    "transform the improvement is measured from, normally the unit matrix), "
    "in place; returns the objective-function improvement and the count.";

}  // namespace

void pybind_transform_mllt(py::module &m) {
  // Dimension and rand_prune may be given to the constructor or later to Init, with the same
  // default of 0.25. A default-constructed object needs Init or Read before it can accumulate.
  zemba::BoundClass<MlltAccs>(m, "MlltAccs")
      .def(py::init<>())
      .def(py::init<int32, BaseFloat>(), py::arg("dim"),
           py::arg("rand_prune") = 0.25)
      .def("Init", &MlltAccs::Init, py::arg("dim"),
           py::arg("rand_prune") = 0.25)
      .def("Read", &MlltAccs::Read, py::arg("in_stream").none(false),
           py::arg("binary"), py::arg("add") = false,
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &MlltAccs::Write, py::arg("out_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Dim", &MlltAccs::Dim)
      .def(
          "Update",
          [](const MlltAccs &self, MatrixBase<BaseFloat> &M) {
            // The figures are returned, not stored in the object, because the statistics are const
            // here and can be used for several updates.
            BaseFloat objf_impr = 0.0, count = 0.0;
            self.Update(&M, &objf_impr, &count);
            return std::make_tuple(objf_impr, count);
          },
          kUpdateDoc, py::arg("M").none(false))
      .def(
          "update",
          [](const MlltAccs &self) {
            // The transform is square with the dimension of the statistics, so with Dim() equal to
            // 40 it is 40 by 40.
            auto M =
                std::make_unique<Matrix<BaseFloat>>(self.Dim(), self.Dim());
            // A new Matrix holds zeros, which is a singular transform with no finite
            // log-determinant. The unit matrix leaves the features unchanged, so the improvement
            // returned is the gain over using no transform.
            M->SetUnit();
            BaseFloat objf_impr = 0.0, count = 0.0;
            self.Update(M.get(), &objf_impr, &count);
            // Ownership of the new matrix moves to Python as the first element, ahead of the two
            // figures that Update returns.
            return std::make_tuple(std::move(M), objf_impr, count);
          },
          kUpdateDoc)
      .def("Add", &AddBySerialisation<MlltAccs>, py::arg("other").none(false))
      .def_static(
          "Update_",
          [](double beta, const std::vector<const Matrix<double> *> &G,
             MatrixBase<BaseFloat> &M) {
            // Python passes full square matrices, whereas the C++ function takes symmetric ones in
            // packed form, which store one triangle: a 3 by 3 matrix goes from 9 numbers to 6. The
            // converted copies are separate, so the matrices in G stay unchanged.
            std::vector<kaldi::SpMatrix<double>> g =
                zemba::PackedFromSquares(G, "Update_");
            BaseFloat objf_impr = 0.0, count = 0.0;
            // This calls the static overload, which has no accumulator to read from and so needs
            // beta and the statistics as arguments. It is bound as Update_ because pybind11 does
            // not allow a static and an instance method under one name.
            MlltAccs::Update(beta, g, &M, &objf_impr, &count);
            return std::make_tuple(objf_impr, count);
          },
          "A static version of the Update function, so it can be called "
          "externally, given the right stats.",
          py::arg("beta"), py::arg("G"), py::arg("M").none(false))
      .def("AccumulateFromGmm", &MlltAccs::AccumulateFromGmm,
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("weight"))
      .def("AccumulateFromGmmPreselect", &MlltAccs::AccumulateFromGmmPreselect,
           py::arg("gmm").none(false), py::arg("gselect"),
           py::arg("data").none(false), py::arg("weight"))
      .def("AccumulateFromPosteriors", &MlltAccs::AccumulateFromPosteriors,
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("posteriors").none(false))
      .def(
          "gmm_acc_mllt",
          [](MlltAccs &self, const kaldi::AmDiagGmm &gmm,
             const kaldi::TransitionModel &trans_model,
             const std::vector<int32> &ali, const Matrix<BaseFloat> &mat,
             const kaldi::ConstIntegerSet<int32> &silence_set,
             BaseFloat silence_weight) {
            // These totals start from zero on each call and so describe this utterance alone,
            // while self goes on adding up over calls. A caller who wants the average
            // log-likelihood of a corpus must sum both figures and divide at the end.
            BaseFloat tot_like = 0.0, tot_count = 0.0;
            {
              // The pass over the frames touches no Python objects, so other threads may run
              // during it. The inner block takes the GIL back before the result is handed to
              // pybind11.
              py::gil_scoped_release release;
              kaldi::GmmAccMlltFromAlignment(gmm, trans_model, ali, mat,
                                             silence_set, silence_weight, &self,
                                             &tot_like, &tot_count);
            }
            return std::make_tuple(tot_like, tot_count);
          },
          py::arg("gmm").none(false), py::arg("trans_model").none(false),
          py::arg("ali"), py::arg("mat").none(false),
          py::arg("silence_set").none(false), py::arg("silence_weight") = 0.0)
      .def(py::pickle(&zemba::BinaryState<MlltAccs>,
                      &zemba::FromBinaryState<MlltAccs>));
}
