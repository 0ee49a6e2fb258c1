// ivector_extract, ivector_normalize_length and ivector_subtract_mean.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "extensions/ivector/ivector.h"
#include "gmm/diag-gmm.h"
#include "ivector/ivector-extractor.h"
#include "ivector/ivector-procedures.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Vector;
using kaldi::VectorBase;

namespace {

// Binds three i-vector functions. Each templated helper registers one Python name for one element
// type, and since it runs for float and then for double, pybind11 picks the overload from the
// vectors it is given. Extraction returns a new double vector, while length normalisation and mean
// subtraction work in place on the caller's vectors.
template <typename Real>
void DefineNormalizeLength(py::module &m) {
  m.def(
      "ivector_normalize_length",
      [](Vector<Real> &ivector, bool normalize, bool scaleup) {
        py::gil_scoped_release release;
        kaldi::IvectorNormalizeLength<Real>(&ivector, normalize, scaleup);
      },
      py::arg("ivector").none(false), py::arg("normalize") = true,
      py::arg("scaleup") = true);
}

template <typename Real>
void DefineSubtractMean(py::module &m) {
  m.def(
      "ivector_subtract_mean",
      [](const std::vector<Vector<Real> *> &ivectors, bool normalize) {
        // A vector of derived pointers does not convert to a vector of base pointers, so the
        // pointers are copied one by one; the vectors themselves are not.
        std::vector<VectorBase<Real> *> list;
        list.reserve(ivectors.size());
        for (size_t i = 0; i < ivectors.size(); i++) {
          // pybind11 turns None inside a list into a null pointer, which none(false) on an
          // argument cannot prevent. For [v, None] the error names item 1, before any vector has
          // changed.
          if (ivectors[i] == nullptr)
            throw py::type_error("ivector_subtract_mean: item " +
                                 std::to_string(i) + " is None");
          list.push_back(ivectors[i]);
        }
        py::gil_scoped_release release;
        kaldi::IvectorSubtractMean(list, normalize);
      },
      py::arg("ivectors"), py::arg("normalize") = true);
}

}  // namespace

void pybind_ivector_procedures(py::module &m) {
  m.def(
      "ivector_extract",
      [](const kaldi::DiagGmm &gmm, const kaldi::IvectorExtractor &extractor,
         const kaldi::Matrix<BaseFloat> &feats, double acoustic_weight,
         double max_count, int32 num_post, BaseFloat min_post) {
        // Returning the unique_ptr hands ownership of the result to Python.
        auto ivector = std::make_unique<Vector<double>>();
        kaldi::IvectorExtract(gmm, extractor, feats, acoustic_weight, max_count,
                              num_post, min_post, ivector.get());
        return ivector;
      },
      py::arg("gmm").none(false), py::arg("extractor").none(false),
      py::arg("feats").none(false), py::arg("acoustic_weight") = 1.0,
      py::arg("max_count") = 0.0, py::arg("num_post") = 50,
      py::arg("min_post") = 0.0);
  DefineNormalizeLength<float>(m);
  DefineNormalizeLength<double>(m);
  // An empty list fits both element types, so it goes to the float overload, registered first.
  DefineSubtractMean<float>(m);
  DefineSubtractMean<double>(m);
}
