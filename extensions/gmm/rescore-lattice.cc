// gmm_rescore_lattice: the acoustic costs of a compact lattice replaced by an
// acoustic model's, without the interpreter lock.
#include <pybind11/pybind11.h>

#include <utility>

#include "extensions/gmm/gmm.h"
#include "fstext/lattice-utils.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"

namespace py = pybind11;
using kaldi::CompactLattice;

void pybind_gmm_rescore_lattice(py::module &m) {
  m.def(
      "gmm_rescore_lattice",
      [](CompactLattice *clat, const kaldi::Matrix<kaldi::BaseFloat> &feats,
         const kaldi::AmDiagGmm &am_gmm,
         const kaldi::TransitionModel &trans_model) {
        bool ok;
        CompactLattice rescored(*clat);
        {
          py::gil_scoped_release unlocked;
          // Rescored on a copy, so that a failure part-way (a false flag or
          // an error) leaves the caller's lattice with its old costs.
          fst::ScaleLattice(fst::AcousticLatticeScale(0.0), &rescored);
          kaldi::DecodableAmDiagGmm decodable(am_gmm, trans_model, feats);
          ok = kaldi::RescoreCompactLattice(&decodable, &rescored);
          if (ok) *clat = rescored;
        }
        return py::make_tuple(ok, CompactLattice(*clat));
      },
      py::arg("clat").none(false), py::arg("feats").none(false),
      py::arg("am_gmm").none(false), py::arg("trans_model").none(false));
}
