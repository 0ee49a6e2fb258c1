// The module's lattice procedures: linear_to_lattice, lattice_best_path,
// lattice_to_post, lattice_determinize_pruned, lm_rescore, lm_rescore_carpa,
// load_fst_for_subtract and load_fst_for_add. None releases the interpreter
// lock.
#include <fst/arcsort.h>
#include <fst/connect.h>
#include <fst/invert.h>
#include <fst/project.h>
#include <fst/topsort.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "extensions/lat/lat.h"
#include "fstext/deterministic-fst.h"
#include "fstext/lattice-utils.h"
#include "lat/compose-lattice-pruned.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"
#include "lat/minimize-lattice.h"
#include "lat/push-lattice.h"
#include "lm/const-arpa-lm.h"

namespace py = pybind11;
using fst::StdArc;
using kaldi::BaseFloat;
using kaldi::CompactLattice;
using kaldi::Lattice;
using StdVectorFst = fst::VectorFst<StdArc>;
typedef fst::DeterministicOnDemandFst<StdArc> DetFst;
typedef fst::BackoffDeterministicOnDemandFst<StdArc> BackoffFst;

namespace {

// A language-model FST made an acceptor on its output labels and sorted on
// its input labels, in place, each step only when the tested property is
// missing.
void PrepareLmFst(StdVectorFst *fst) {
  if (fst->Properties(fst::kAcceptor, true) == 0)
    fst::Project(fst, fst::PROJECT_OUTPUT);
  if (fst->Properties(fst::kILabelSorted, true) == 0)
    fst::ArcSort(fst, fst::ILabelCompare<StdArc>());
}

// The backoff FST of the subtracted model, owned by the scaling FST that
// reads it (declared first, so that it is built first and destroyed last).
struct BackoffHolder {
  std::unique_ptr<BackoffFst> backoff;
};
class OwningScaleFst : private BackoffHolder,
                       public fst::ScaleDeterministicOnDemandFst {
 public:
  OwningScaleFst(float scale, const StdVectorFst &fst)
      : BackoffHolder{std::make_unique<BackoffFst>(fst)},
        fst::ScaleDeterministicOnDemandFst(scale, backoff.get()) {}
};

CompactLattice LinearToLattice(const std::vector<int32> &ali,
                               const std::vector<int32> &words,
                               BaseFloat lm_cost, BaseFloat ac_cost) {
  Lattice lat;
  lat.SetStart(lat.AddState());
  size_t n = std::max(ali.size(), words.size());
  for (size_t i = 0; i < n; i++) {
    int32 next = lat.AddState();
    int32 ilabel = i < ali.size() ? ali[i] : 0;
    int32 olabel = i < words.size() ? words[i] : 0;
    lat.AddArc(next - 1, kaldi::LatticeArc(ilabel, olabel,
                                           kaldi::LatticeWeight::One(), next));
  }
  lat.SetFinal(lat.NumStates() - 1, kaldi::LatticeWeight(lm_cost, ac_cost));
  CompactLattice clat;
  fst::ConvertLattice(lat, &clat);
  return clat;
}

Lattice LatticeBestPath(CompactLattice *clat, BaseFloat lm_scale,
                        BaseFloat acoustic_scale) {
  fst::ScaleLattice(fst::LatticeScale(lm_scale, acoustic_scale), clat);
  CompactLattice best;
  kaldi::CompactLatticeShortestPath(*clat, &best);
  Lattice out;
  fst::ConvertLattice(best, &out);
  return out;
}

CompactLattice LatticeToPost(const CompactLattice &clat, BaseFloat beam,
                             BaseFloat acoustic_scale, bool minimize) {
  // Checked first: the result's scale is undone by dividing by it.
  if (acoustic_scale == 0.0)
    KALDI_ERR << "Do not use a zero acoustic scale (cannot be inverted)";
  Lattice lat;
  fst::ConvertLattice(clat, &lat);
  fst::Invert(&lat);
  fst::ScaleLattice(fst::AcousticLatticeScale(acoustic_scale), &lat);
  fst::TopSort(&lat);  // a cycle is refused by the determinisation
  fst::ArcSort(&lat, fst::ILabelCompare<kaldi::LatticeArc>());
  fst::DeterminizeLatticePrunedOptions opts;
  opts.max_mem = 50000000;
  opts.max_loop = 0;
  CompactLattice det;
  // Stopping at a limit is no error: what it made is returned.
  fst::DeterminizeLatticePruned(lat, beam, &det, opts);
  fst::Connect(&det);
  if (minimize) {
    fst::PushCompactLatticeStrings(&det);
    fst::PushCompactLatticeWeights(&det);
    fst::MinimizeCompactLattice(&det, 1.0f / 1024.0f);
  }
  kaldi::TopSortCompactLatticeIfNeeded(&det);
  fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / acoustic_scale), &det);
  return det;
}

py::tuple LatticePosterior(const Lattice &lat) {
  kaldi::Posterior post;
  BaseFloat logprob = kaldi::LatticeForwardBackward(lat, &post, nullptr);
  return py::make_tuple(std::move(post), static_cast<double>(logprob));
}

// The rescoring of lm_rescore and lm_rescore_carpa: the subtracted model
// prepared and wrapped, scaled by minus lm_scale, then the added model made
// by make_add (unscaled), then the lattice scaled and sorted in place,
// composed with both, and the result unscaled.
template <class MakeAdd>
CompactLattice Rescore(CompactLattice *clat, StdVectorFst *lm_to_subtract,
                       MakeAdd make_add,
                       const kaldi::ComposeLatticePrunedOptions &opts,
                       BaseFloat lm_scale, BaseFloat acoustic_scale) {
  // Checked before anything changes: the result is unscaled by its inverse.
  if (acoustic_scale == 0.0) KALDI_ERR << "Acoustic scale cannot be zero.";
  PrepareLmFst(lm_to_subtract);
  OwningScaleFst subtract(-lm_scale, *lm_to_subtract);
  std::unique_ptr<DetFst> add = make_add();
  if (acoustic_scale != 1.0)
    fst::ScaleLattice(fst::AcousticLatticeScale(acoustic_scale), clat);
  kaldi::TopSortCompactLatticeIfNeeded(clat);
  fst::ComposeDeterministicOnDemandFst<StdArc> combined(&subtract, add.get());
  CompactLattice composed;
  kaldi::ComposeCompactLatticePruned(opts, *clat, &combined, &composed);
  if (composed.NumStates() > 0 && acoustic_scale != 1.0)
    fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / acoustic_scale),
                      &composed);
  return composed;
}

CompactLattice LmRescore(CompactLattice *clat, StdVectorFst *lm_to_subtract,
                         StdVectorFst *lm_to_add,
                         const kaldi::ComposeLatticePrunedOptions &opts,
                         BaseFloat lm_scale, BaseFloat acoustic_scale) {
  return Rescore(
      clat, lm_to_subtract,
      [lm_to_add]() -> std::unique_ptr<DetFst> {
        PrepareLmFst(lm_to_add);
        return std::make_unique<BackoffFst>(*lm_to_add);
      },
      opts, lm_scale, acoustic_scale);
}

CompactLattice LmRescoreCarpa(CompactLattice *clat,
                              StdVectorFst *lm_to_subtract,
                              const kaldi::ConstArpaLm &const_arpa,
                              const kaldi::ComposeLatticePrunedOptions &opts,
                              BaseFloat lm_scale, BaseFloat acoustic_scale) {
  return Rescore(
      clat, lm_to_subtract,
      [&const_arpa]() -> std::unique_ptr<DetFst> {
        return std::make_unique<kaldi::ConstArpaLmDeterministicFst>(const_arpa);
      },
      opts, lm_scale, acoustic_scale);
}

}  // namespace

void pybind_lat_linear_to_lattice(py::module &m) {
  m.def("linear_to_lattice", &LinearToLattice, py::arg("ali"), py::arg("words"),
        py::arg("lm_cost") = 0.0, py::arg("ac_cost") = 0.0);
}

void pybind_lat_lattice_procedures(py::module &m) {
  m.def("lattice_best_path", &LatticeBestPath, py::arg("clat").none(false),
        py::arg("lm_scale") = 1.0, py::arg("acoustic_scale") = 1.0);
  // The names are the module's: lattice_to_post determinises,
  // lattice_determinize_pruned computes posteriors.
  m.def("lattice_to_post", &LatticeToPost, py::arg("clat").none(false),
        py::arg("beam") = 10.0, py::arg("acoustic_scale") = 1.0,
        py::arg("minimize") = false);
  m.def("lattice_determinize_pruned", &LatticePosterior,
        py::arg("lat").none(false));
  m.def("lm_rescore", &LmRescore, py::arg("clat").none(false),
        py::arg("lm_to_subtract_fst").none(false),
        py::arg("lm_to_add_fst").none(false),
        py::arg("compose_opts").none(false), py::arg("lm_scale") = 1.0,
        py::arg("acoustic_scale") = 1.0);
}

void pybind_lat_lm_rescore_carpa(py::module &m) {
  m.def("lm_rescore_carpa", &LmRescoreCarpa, py::arg("clat").none(false),
        py::arg("lm_to_subtract_fst").none(false),
        py::arg("const_arpa").none(false), py::arg("compose_opts").none(false),
        py::arg("lm_scale") = 1.0, py::arg("acoustic_scale") = 1.0);
}

void pybind_lat_lm_fst_procedures(py::module &m) {
  m.def(
      "load_fst_for_subtract",
      [](StdVectorFst *lm_to_subtract_fst, BaseFloat lm_scale) {
        PrepareLmFst(lm_to_subtract_fst);
        return std::unique_ptr<fst::ScaleDeterministicOnDemandFst>(
            new OwningScaleFst(-lm_scale, *lm_to_subtract_fst));
      },
      py::arg("lm_to_subtract_fst").none(false), py::arg("lm_scale") = 1.0,
      py::keep_alive<0, 1>());
  m.def(
      "load_fst_for_add",
      [](StdVectorFst *lm_to_add_fst) {
        PrepareLmFst(lm_to_add_fst);
        return std::make_unique<BackoffFst>(*lm_to_add_fst);
      },
      py::arg("lm_to_add_fst").none(false), py::keep_alive<0, 1>());
}
