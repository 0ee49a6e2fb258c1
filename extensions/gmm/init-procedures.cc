// gmm_init_mono, gmm_init_model and gmm_init_model_from_previous: first
// acoustic models written to model files (and the monophone tree to its
// file), from feature matrices or from tree statistics.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "extensions/gmm/gmm.h"
#include "extensions/tree/tree-convert.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/model-init.h"
#include "hmm/hmm-topology.h"
#include "hmm/transition-model.h"
#include "tree/context-dep.h"
#include "util/kaldi-io.h"

namespace py = pybind11;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::ContextDependency;
using kaldi::GmmInitFromTreeOptions;
using kaldi::HmmTopology;
using kaldi::TransitionModel;

namespace {

// The matrices of a list (not str or bytes) of FloatMatrix objects,
// borrowed for the call; anything else is a TypeError.
std::vector<const kaldi::MatrixBase<BaseFloat> *> BorrowMatrices(
    py::handle feats) {
  // Python counts str and bytes as sequences, so they are turned away by name; a tuple passes just
  // as a list does.
  if (!py::isinstance<py::sequence>(feats) || py::isinstance<py::str>(feats) ||
      py::isinstance<py::bytes>(feats))
    throw py::type_error("gmm_init_mono: feats must be a list of FloatMatrix");
  std::vector<const kaldi::MatrixBase<BaseFloat> *> out;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(feats)) {
    // Tested before the cast, because a failed cast would surface as pybind11's own cast error, a
    // RuntimeError, and not as this TypeError. None fails the test too.
    if (!py::isinstance<kaldi::Matrix<BaseFloat>>(item))
      throw py::type_error(
          "gmm_init_mono: feats must be a list of FloatMatrix");
    // Stores the address of the matrix inside the Python object, without a copy, so the items of
    // feats must stay alive for as long as the result is used.
    out.push_back(&item.cast<const kaldi::Matrix<BaseFloat> &>());
  }
  return out;
}

// Both tree-based initialisers pass these by position. The two int32 values, and likewise the
// three BaseFloat values, are interchangeable to the compiler, so a new order here must be matched
// in both calls.
GmmInitFromTreeOptions TreeOptions(double var_floor, int32 mixup, int32 mixdown,
                                   BaseFloat perturb_factor, BaseFloat power,
                                   BaseFloat min_count) {
  GmmInitFromTreeOptions opts;
  opts.var_floor = var_floor;
  opts.mixup = mixup;
  opts.mixdown = mixdown;
  opts.perturb_factor = perturb_factor;
  opts.power = power;
  opts.min_count = min_count;
  return opts;
}

}  // namespace

void pybind_gmm_init_procedures(py::module &m) {
  m.def(
      "gmm_init_mono",
      [](const HmmTopology &topo, py::object feats,
         const std::vector<std::vector<int32>> &shared_phones,
         const std::string &model_filename, const std::string &tree_filename,
         BaseFloat perturb_factor) {
        // These pointers lead into feats, which the lambda holds until it returns; the interpreter
        // lock is kept meanwhile.
        std::vector<const kaldi::MatrixBase<BaseFloat> *> mats =
            BorrowMatrices(feats);
        std::unique_ptr<ContextDependency> tree;
        AmDiagGmm am_gmm;
        // Fills both the tree and am_gmm. The transition model has to wait for this call, since
        // its constructor reads *tree.
        kaldi::InitMonophoneGmm(topo, mats, shared_phones, perturb_factor,
                                &tree, &am_gmm);
        TransitionModel trans_model(*tree, topo);
        // The model is written before the tree, so an error while writing the tree leaves a model
        // file already on disk. An error in the steps above reaches neither file.
        kaldi::WriteGmmModelFile(model_filename, trans_model, am_gmm);
        // The last argument asks for Kaldi's binary format.
        kaldi::WriteKaldiObject(*tree, tree_filename, true);
      },
      py::arg("topo").none(false), py::arg("feats"), py::arg("shared_phones"),
      py::arg("model_filename"), py::arg("tree_filename"),
      py::arg("perturb_factor") = 0.0);
  m.def(
      "gmm_init_model",
      [](const HmmTopology &topo, const ContextDependency &ctx_dep,
         py::object stats, const std::string &model_filename, double var_floor,
         int32 mixup, int32 mixdown, BaseFloat perturb_factor, BaseFloat power,
         BaseFloat min_count) {
        // Converted first, so statistics that cannot be converted raise before a model is built or
        // model_filename is opened.
        kaldi::BuildTreeStatsType s = zemba_tree::StatsFromPython(stats);
        TransitionModel trans_model(ctx_dep, topo);
        AmDiagGmm am_gmm;
        // trans_model and am_gmm must rest on the same ctx_dep, because the pdf-ids of that tree
        // are what links a transition to its mixture in the written file.
        kaldi::InitGmmFromTreeStats(
            trans_model, ctx_dep, s,
            TreeOptions(var_floor, mixup, mixdown, perturb_factor, power,
                        min_count),
            &am_gmm);
        kaldi::WriteGmmModelFile(model_filename, trans_model, am_gmm);
      },
      py::arg("topo").none(false), py::arg("ctx_dep").none(false),
      py::arg("stats"), py::arg("model_filename"), py::arg("var_floor") = 0.01,
      py::arg("mixup") = 0, py::arg("mixdown") = 0,
      py::arg("perturb_factor") = 0.1, py::arg("power") = 0.2,
      py::arg("min_count") = 20.0);
  m.def(
      "gmm_init_model_from_previous",
      [](const HmmTopology &topo, const ContextDependency &ctx_dep,
         py::object stats, const AmDiagGmm &old_am_gmm,
         const TransitionModel &old_trans_model,
         const ContextDependency &old_tree, const std::string &model_filename,
         double var_floor, int32 mixup, int32 mixdown, BaseFloat perturb_factor,
         BaseFloat power, BaseFloat min_count) {
        kaldi::BuildTreeStatsType s = zemba_tree::StatsFromPython(stats);
        TransitionModel trans_model(ctx_dep, topo);
        AmDiagGmm am_gmm;
        // The pdfs of the new model are numbered by ctx_dep and those of old_am_gmm by old_tree.
        // Both trees have the same C++ type, so exchanging them would compile and pair mixtures
        // with the wrong pdfs.
        kaldi::InitGmmFromOldModel(
            trans_model, ctx_dep, s, old_am_gmm, old_tree,
            TreeOptions(var_floor, mixup, mixdown, perturb_factor, power,
                        min_count),
            &am_gmm);
        kaldi::WriteGmmModelFile(model_filename, trans_model, am_gmm);
      },
      py::arg("topo").none(false), py::arg("ctx_dep").none(false),
      py::arg("stats"), py::arg("old_am_gmm").none(false),
      py::arg("old_trans_model").none(false), py::arg("old_tree").none(false),
      py::arg("model_filename"), py::arg("var_floor") = 0.01,
      py::arg("mixup") = 0, py::arg("mixdown") = 0,
      py::arg("perturb_factor") = 0.1, py::arg("power") = 0.2,
      py::arg("min_count") = 20.0);
}
