/*
 * Lets Python ask a tree, through its abstract interface, which pdf-id belongs to a phone in
 * context and which pdfs are possible at all. The C++ methods return results through output
 * pointers; small wrappers here collect them into new lists. No constructor is bound, so objects
 * come from derived classes or from Copy, whose result Python owns.
 */
#include <pybind11/stl.h>

#include "extensions/itf/itf.h"
#include "itf/context-dep-itf.h"

namespace py = pybind11;
using kaldi::ContextDependencyInterface;

void pybind_itf_context_dependency_interface(py::module &m) {
  using PdfInfo = std::vector<std::vector<std::pair<int32, int32>>>;
  using PairPdfInfo = std::vector<PdfInfo>;
  py::class_<ContextDependencyInterface>(
      m, "ContextDependencyInterface",
      "context-dep-itf.h provides a link between the tree-building code in "
      "../tree/, and the FST code in ../fstext/ (with the HMM code in "
      "../hmm/ between them). It maps a phone in its context, together "
      "with a pdf-class, to a pdf-id.")
      .def("ContextWidth", &ContextDependencyInterface::ContextWidth,
           "ContextWidth() returns the value N (e.g. 3 for triphone models) "
           "that says how many phones are considered for computing context.")
      .def("CentralPosition", &ContextDependencyInterface::CentralPosition,
           "Central position P of the phone context, in 0-based numbering, "
           "e.g. P = 1 for typical triphone system.  We have to see if we can "
           "do without this function.")
      .def(
          "Compute",
          [](const ContextDependencyInterface &self,
             const std::vector<int32> &phoneseq, int32 pdf_class) {
            // Slot 0 is the success flag and slot 1 the pdf-id, so pdf 12 comes back as [1, 12].
            // The result is a list of two integers, not a tuple with a bool. Test the flag first:
            // on failure slot 1 means nothing, and its initial 0 is also a valid pdf-id.
            std::vector<int32> ans(2, 0);
            bool ok = self.Compute(phoneseq, pdf_class, &ans[1]);
            ans[0] = ok ? 1 : 0;
            return ans;
          },
          "Return a pair [is_succeeded, pdf_id], where is_succeeded is 0 if "
          "expansion somehow failed.\n"
          "Given a sequence of ContextWidth() phones (0 for no phone at an "
          "utterance edge) and a pdf-class, looks up the pdf-id; fails if "
          "the mapping is undefined.",
          py::arg("phoneseq"), py::arg("pdf_class"))
      .def(
          "GetPdfInfo",
          [](const ContextDependencyInterface &self,
             const std::vector<int32> &phones,
             const std::vector<int32> &num_pdf_classes) {
            // Two overloads share this name and pybind11 tries them in the order they are defined.
            // A flat list of integers matches this one, while a nested list such as [[(0, 1)]]
            // fails here and goes to the next. An empty second argument fits both and therefore
            // ends up here.
            PdfInfo pdf_info;
            self.GetPdfInfo(phones, num_pdf_classes, &pdf_info);
            return pdf_info;
          },
          "GetPdfInfo returns a vector indexed by pdf-id, saying for each pdf "
          "which pairs of (phone, pdf-class) it can correspond to. "
          "`phones` lists the phones (sorted), `num_pdf_classes` is indexed "
          "by phone and gives its number of pdf-classes.",
          py::arg("phones"), py::arg("num_pdf_classes"))
      .def(
          "GetPdfInfo",
          [](const ContextDependencyInterface &self,
             const std::vector<int32> &phones, const PdfInfo &pdf_class_pairs) {
            // One level deeper than the result of the first overload: entry [p][i] belongs to
            // pdf_class_pairs[p][i] and lists every pdf-id pair it can produce. Phones not in
            // `phones` still take up an index, so that the outer list can be indexed directly by
            // phone.
            PairPdfInfo pdf_info;
            self.GetPdfInfo(phones, pdf_class_pairs, &pdf_info);
            return pdf_info;
          },
          "This function outputs information about what possible pdf-ids can "
          "be generated for HMM-states; it covers the case of pdf-classes "
          "that differ between the forward transition and the self-loop. "
          "`pdf_class_pairs` is indexed by phone and lists its (forward, "
          "self-loop) pdf-class pairs; the result, indexed by phone and then "
          "by pair, lists the possible (forward pdf-id, self-loop pdf-id) "
          "pairs.",
          py::arg("phones"), py::arg("pdf_class_pairs"))
      .def("NumPdfs", &ContextDependencyInterface::NumPdfs,
           "NumPdfs() returns the number of acoustic pdfs (they are numbered "
           "0.. NumPdfs()-1).")
      .def("Copy", &ContextDependencyInterface::Copy,
           "Returns pointer to new object which is copy of current one.",
           py::return_value_policy::take_ownership);
}
