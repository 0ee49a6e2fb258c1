// Frame shuffling for training: options, the permutation generator and the
// randomizers of feature rows, weights, integer targets and posteriors.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-randomizer.h"

namespace py = pybind11;

namespace {

using kaldi::nnet1::NnetDataRandomizerOptions;

// The operations the four randomizers share; Value() returns a copy.
template <class R, class Data, class Result>
void DefRandomizer(py::module &m, const char *name) {
  // Data is the type that AddData accepts and Result the type that Value returns. They differ for
  // the matrix randomizer alone, which takes any CuMatrixBase but has to return an owning
  // CuMatrix.
  py::class_<R> cls(m, name);
  zemba::RefuseUnconstructed(cls);
  // The usual cycle is AddData until IsFull, Randomize with a mask, then Value and Next until
  // Done. Since Value copies, a minibatch kept in Python is unaffected by the following Next.
  cls.def(py::init<>())
      .def(py::init<const NnetDataRandomizerOptions &>(), py::arg("conf"))
      .def("Init", &R::Init, py::arg("conf"))
      .def(
          "AddData", [](R &self, const Data &data) { self.AddData(data); },
          py::arg("m"))
      .def("IsFull", &R::IsFull)
      .def("NumFrames", &R::NumFrames)
      .def("Randomize", &R::Randomize, py::arg("mask"))
      .def("Done", &R::Done)
      .def("Next", &R::Next)
      .def("Value", [](R &self) { return Result(self.Value()); });
}

}  // namespace

void pybind_nnet_randomizer(py::module &m) {
  using kaldi::BaseFloat;
  using kaldi::CuMatrix;
  using kaldi::CuMatrixBase;
  using Posterior = std::vector<std::vector<std::pair<int32_t, BaseFloat> > >;
  using kaldi::Vector;
  using kaldi::nnet1::RandomizerMask;
  using O = NnetDataRandomizerOptions;
  // Registered before the mask and the randomizers, whose constructors and Init take these
  // options.
  zemba::OptionsBinder<O>(m, "NnetDataRandomizerOptions")
      .init()
      .field("randomizer_size", &O::randomizer_size)
      .field("randomizer_seed", &O::randomizer_seed)
      .field("minibatch_size", &O::minibatch_size);

  py::class_<RandomizerMask> mask(m, "RandomizerMask");
  zemba::RefuseUnconstructed(mask);
  // Generate returns a copy of the permutation, so a later Generate does not alter a mask still
  // held in Python. Handing one mask to several randomizers keeps features, weights and targets of
  // a frame together: with [2, 0, 1], each of them puts its old frame 2 first.
  mask.def(py::init<const O &>(), py::arg("conf"))
      .def("Init", &RandomizerMask::Init, py::arg("conf"))
      .def("Generate", &RandomizerMask::Generate, py::arg("mask_size"),
           py::return_value_policy::copy);

  DefRandomizer<kaldi::nnet1::MatrixRandomizer, CuMatrixBase<BaseFloat>,
                CuMatrix<BaseFloat> >(m, "MatrixRandomizer");
  DefRandomizer<kaldi::nnet1::VectorRandomizer, Vector<BaseFloat>,
                Vector<BaseFloat> >(m, "VectorRandomizer");
  DefRandomizer<kaldi::nnet1::Int32VectorRandomizer, std::vector<int32_t>,
                std::vector<int32_t> >(m, "Int32VectorRandomizer");
  // Posteriors cross the border as nested Python lists of (index, value) tuples, converted and
  // copied in both directions.
  DefRandomizer<kaldi::nnet1::PosteriorRandomizer, Posterior, Posterior>(
      m, "PosteriorRandomizer");
}
