// Pdf priors from class frame counts, subtracted from log-posteriors.
#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-pdf-prior.h"

namespace py = pybind11;

// Registers the options and the PdfPrior built from them. The counts, scale and floor are set on
// the options first, then the constructor takes them, and SubtractOnLogpost changes a matrix of
// log-posteriors in place.
void pybind_nnet_pdf_prior(py::module &m) {
  using kaldi::nnet1::PdfPrior;
  using kaldi::nnet1::PdfPriorOptions;
  zemba::OptionsBinder<PdfPriorOptions>(m, "PdfPriorOptions")
      .init()
      .field("class_frame_counts", &PdfPriorOptions::class_frame_counts,
             "Vector with frame-counts of pdfs to compute log-priors.")
      .field("prior_scale", &PdfPriorOptions::prior_scale,
             "Scaling factor to be applied on pdf-log-priors")
      .field("prior_floor", &PdfPriorOptions::prior_floor,
             "Flooring constant for prior probability (i.e. label rel. "
             "frequency)");

  py::class_<PdfPrior> prior(m, "PdfPrior");
  zemba::RefuseUnconstructed(prior);
  // With scale 1.0, a pdf of prior 0.25 has log prior -1.386, so a log-posterior of -0.5 becomes
  // about 0.886. Rare pdfs gain the most.
  prior.def(py::init<const PdfPriorOptions &>(), py::arg("opts"))
      .def("SubtractOnLogpost", &PdfPrior::SubtractOnLogpost,
           py::arg("llk").none(false),
           "Subtracts the scaled log priors of the pdfs from the "
           "log-posteriors in llk, in place, giving pseudo log-likelihoods.");
}
