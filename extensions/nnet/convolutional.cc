// The convolutional component and its index helpers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-convolutional-component.h"

namespace py = pybind11;

// Registers ConvolutionalComponent on the module below UpdatableComponent, which has to be
// registered already or the import fails. The shared Def helpers add the common component methods,
// and two lambdas add the index helpers. Both lambdas turn an output pointer of the C++ method
// into a Python return value.
void pybind_nnet_convolutional(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::nnet1::ConvolutionalComponent;
  typedef std::vector<std::vector<int32> > Lists;
  py::class_<ConvolutionalComponent, UpdatableComponent> cls(
      m, "ConvolutionalComponent");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<ConvolutionalComponent>(cls);
  DefDataOf<ConvolutionalComponent>(cls);
  DefUpdatableOf<ConvolutionalComponent>(cls);
  DefPassesOf<ConvolutionalComponent>(cls);
  cls.def(
         "ReverseIndexes",
         [](ConvolutionalComponent &self,
            const std::vector<int32> &forward_indexes, Lists backward_indexes) {
           // backward_indexes is a by-value copy of the caller's list, so the result reaches
           // Python through the return alone. Following the docstring, with three input columns
           // [0, 2, 0] gives [[0, 2], [], [1]].
           self.ReverseIndexes(forward_indexes, &backward_indexes);
           return backward_indexes;
         },
         py::arg("forward_indexes"), py::arg("backward_indexes") = Lists(),
         "For each input column i, the list of positions j with "
         "forward_indexes[j] == i (appended to backward_indexes).")
      .def(
          "RearrangeIndexes",
          [](ConvolutionalComponent &self, const Lists &in, Lists out) {
            // Feeding in [[0, 2], [], [1]] gives [[0, -1, 1], [2, -1, -1]], one row per position
            // in the longest list.
            self.RearrangeIndexes(in, &out);
            return out;
          },
          py::arg("in"), py::arg("out") = Lists(),
          "Transposes a list of lists into lists padded with -1.");
}
