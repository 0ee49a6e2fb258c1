// MleTransitionUpdateConfig, MapTransitionUpdateConfig, TransitionModel,
// GetPdfsForPhones and GetPhonesForPdfs; ReadKaldiObject for models.
#include "hmm/transition-model.h"

#include <pybind11/stl.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/pickle.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/submodule.h"
#include "extensions/common/unconstructed.h"
#include "extensions/hmm/hmm.h"
#include "extensions/hmm/posterior-convert.h"
#include "util/kaldi-io.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::TransitionModel;
using kaldi::Vector;

namespace {

// Gives the text form used for str(model); passing false to Write selects text instead of binary.
std::string ModelText(const TransitionModel &model) {
  std::ostringstream os;
  os.precision(7);  // as the toolkit's text files
  model.Write(os, false);
  return os.str();
}

// Checks that every transition-id lies within the statistics vector (1 to
// its dimension minus one) before any is added.
void CheckIdsInStats(const std::vector<int32> &ids, const Vector<double> &stats,
                     const char *what) {
  // Statistics are indexed directly by transition-id and ids start at one, so slot 0 belongs to no
  // transition. For a model with 10 ids the vector has dimension 11: ids 1 to 10 pass, while 0 and
  // 11 raise. An empty vector refuses every id, and an empty alignment always passes.
  int32 dim = stats.Dim();
  for (size_t i = 0; i < ids.size(); i++)
    if (ids[i] < 1 || ids[i] >= dim)
      throw py::value_error(std::string(what) + ": transition-id " +
                            std::to_string(ids[i]) + " at position " +
                            std::to_string(i) +
                            " is out of range for statistics of dimension " +
                            std::to_string(dim));
}

}  // namespace

void pybind_hmm_transition_model(py::module &m) {
  using Mle = kaldi::MleTransitionUpdateConfig;
  using Map = kaldi::MapTransitionUpdateConfig;
  // Both option classes are registered before TransitionModel so that the signatures pybind11
  // generates for MleUpdate and MapUpdate show their Python names instead of raw C++ type names.
  zemba::OptionsBinder<Mle>(m, "MleTransitionUpdateConfig")
      .init()
      .field("floor", &Mle::floor, "Floor for transition probabilities")
      .field("mincount", &Mle::mincount,
             "Minimum count required to update transitions from a state")
      .field("share_for_pdfs", &Mle::share_for_pdfs,
             "If true, share all transition parameters where the states "
             "have the same pdf.")
      .str()
      .pickle();
  zemba::OptionsBinder<Map>(m, "MapTransitionUpdateConfig")
      .init()
      .field("tau", &Map::tau,
             "Tau value for MAP estimation of transition probabilities.")
      .field("share_for_pdfs", &Map::share_for_pdfs,
             "If true, share all transition parameters where the states "
             "have the same pdf.")
      .str()
      .pickle();

  // The base class has to be registered with pybind11 before this runs, or the import fails with
  // an unknown base type. Declaring it here lets a TransitionModel be passed wherever a
  // TransitionInformation is expected.
  py::class_<TransitionModel, kaldi::TransitionInformation> tm(
      m, "TransitionModel");
  // The derived type and its base are each passed to RefuseUnconstructed, since a call may look
  // the object up under either type.
  zemba::RefuseUnconstructed(tm);
  // Methods inherited from the base look the value up as the base.
  zemba::RefuseUnconstructed(py::type::of<kaldi::TransitionInformation>());
  // The policy on GetTopo matters beyond lifetime. reference_internal returns a wrapper pointing
  // into the model and records the model as kept alive by it, and IsModelTopology relies on that
  // record to refuse changes. Returning a plain reference would lose both the lifetime link and
  // the write check. Read and Write release the interpreter lock through a call guard, which takes
  // effect after the arguments are converted and ends before the result is handed to Python.
  tm.def(py::init<>())
      .def(py::init<const kaldi::ContextDependencyInterface &,
                    const kaldi::HmmTopology &>(),
           "Initialize the object [e.g. at the start of training]. The class "
           "keeps a copy of the HmmTopology object, but not the "
           "ContextDependency object.",
           py::arg("ctx_dep").none(false), py::arg("hmm_topo").none(false))
      .def("Read", &TransitionModel::Read, py::arg("is").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Write", &TransitionModel::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("GetTopo", &TransitionModel::GetTopo,
           py::return_value_policy::reference_internal)
      .def("TupleToTransitionState", &TransitionModel::TupleToTransitionState,
           py::arg("phone"), py::arg("hmm_state"), py::arg("pdf"),
           py::arg("self_loop_pdf"))
      .def("PairToTransitionId", &TransitionModel::PairToTransitionId,
           py::arg("trans_state"), py::arg("trans_index"))
      .def("TransitionIdToTransitionState",
           &TransitionModel::TransitionIdToTransitionState, py::arg("trans_id"))
      .def("TransitionIdToTransitionIndex",
           &TransitionModel::TransitionIdToTransitionIndex, py::arg("trans_id"))
      .def("TransitionStateToPhone", &TransitionModel::TransitionStateToPhone,
           py::arg("trans_state"))
      .def("TransitionStateToHmmState",
           &TransitionModel::TransitionStateToHmmState, py::arg("trans_state"))
      .def("TransitionStateToForwardPdfClass",
           &TransitionModel::TransitionStateToForwardPdfClass,
           py::arg("trans_state"))
      .def("TransitionStateToSelfLoopPdfClass",
           &TransitionModel::TransitionStateToSelfLoopPdfClass,
           py::arg("trans_state"))
      .def("TransitionStateToForwardPdf",
           &TransitionModel::TransitionStateToForwardPdf,
           py::arg("trans_state"))
      .def("TransitionStateToSelfLoopPdf",
           &TransitionModel::TransitionStateToSelfLoopPdf,
           py::arg("trans_state"))
      .def("SelfLoopOf", &TransitionModel::SelfLoopOf,
           "returns the self-loop transition-id, or zero if this state "
           "doesn't have a self-loop.",
           py::arg("trans_state"))
      .def("TransitionIdToPdf", &TransitionModel::TransitionIdToPdf,
           py::arg("trans_id"))
      .def("TransitionIdToPdfFast", &TransitionModel::TransitionIdToPdfFast,
           "Returns the pdf-id of a transition-id, read directly from the "
           "model's table (the same value as TransitionIdToPdf).",
           py::arg("trans_id"))
      .def("TransitionIdToPdfClass", &TransitionModel::TransitionIdToPdfClass,
           py::arg("trans_id"))
      .def("TransitionIdToHmmState", &TransitionModel::TransitionIdToHmmState,
           py::arg("trans_id"))
      .def("IsFinal", &TransitionModel::IsFinal,
           "returns true if this trans_id goes to the final state (which is "
           "bound to be nonemitting).",
           py::arg("trans_id"))
      .def("IsSelfLoop", &TransitionModel::IsSelfLoop,
           "return true if this trans_id corresponds to a self-loop.",
           py::arg("trans_id"))
      .def("NumTransitionIds", &TransitionModel::NumTransitionIds,
           "Returns the total number of transition-ids (note, these are "
           "one-based).")
      .def("NumTransitionIndices", &TransitionModel::NumTransitionIndices,
           "Returns the number of transition-indices for a particular "
           "transition-state.",
           py::arg("trans_state"))
      .def("NumTransitionStates", &TransitionModel::NumTransitionStates,
           "Returns the total number of transition-states (note, these are "
           "one-based).")
      .def("NumPdfs", &TransitionModel::NumPdfs,
           "Returns the number of pdfs: one more than the largest pdf-id of "
           "any transition-state.")
      .def("NumPhones", &TransitionModel::NumPhones,
           "Returns the largest phone of any transition-state.")
      .def("GetPhones", &TransitionModel::GetPhones,
           "Returns a sorted, unique list of phones.")
      .def("GetTransitionProb", &TransitionModel::GetTransitionProb,
           py::arg("trans_id"))
      .def("GetTransitionLogProb", &TransitionModel::GetTransitionLogProb,
           py::arg("trans_id"))
      .def("GetTransitionLogProbIgnoringSelfLoops",
           &TransitionModel::GetTransitionLogProbIgnoringSelfLoops,
           "Returns the log-probability of a particular non-self-loop "
           "transition after subtracting the probability mass of the "
           "self-loop and renormalizing; will crash if called on a "
           "self-loop.",
           py::arg("trans_id"))
      .def("GetNonSelfLoopLogProb", &TransitionModel::GetNonSelfLoopLogProb,
           "Returns the log-prob of the non-self-loop probability mass for "
           "this transition state (i.e. minus the self-loop log-probability "
           "mass).",
           py::arg("trans_id"))
      .def(
          "MleUpdate",
          [](TransitionModel &self, const Vector<double> &stats,
             const kaldi::MleTransitionUpdateConfig &cfg) {
            // Python floats can't serve as output arguments, so the two values the toolkit writes
            // through pointers come back as a tuple: first the objective function improvement,
            // then the count. Both start at zero so that the result is defined even if the update
            // leaves one untouched. The model itself is changed in place.
            BaseFloat objf_impr = 0, count = 0;
            self.MleUpdate(stats, cfg, &objf_impr, &count);
            return std::make_pair(objf_impr, count);
          },
          "Does Maximum Likelihood estimation.  The stats are counts/weights, "
          "indexed by transition-id.  This was previously called Update().",
          py::arg("stats").none(false), py::arg("cfg").none(false))
      .def(
          "mle_update",
          [](TransitionModel &self, const Vector<double> &stats) {
            // The variant for callers without a configuration object. Its result has the same
            // order as that of MleUpdate: improvement, then count.
            BaseFloat objf_impr = 0, count = 0;
            // The constants are, in order, floor, mincount and share_for_pdfs: probabilities are
            // floored at 0.01, a state needs a count of 5 to be updated, and states with the same
            // pdf are not tied. Change them here only if callers who rely on these fixed values
            // may see different results.
            self.MleUpdate(stats,
                           kaldi::MleTransitionUpdateConfig(0.01, 5.0, false),
                           &objf_impr, &count);
            return std::make_pair(objf_impr, count);
          },
          "Does Maximum Likelihood estimation.  The stats are counts/weights, "
          "indexed by transition-id.  This was previously called Update().",
          py::arg("stats").none(false))
      .def(
          "MapUpdate",
          [](TransitionModel &self, const Vector<double> &stats,
             const kaldi::MapTransitionUpdateConfig &cfg) {
            // Follows the same pattern as MleUpdate: the model is updated in place and the pair
            // holds the improvement and the count. Here cfg.tau sets the weight of the prior,
            // which is the model's current probabilities, against the new counts.
            BaseFloat objf_impr = 0, count = 0;
            self.MapUpdate(stats, cfg, &objf_impr, &count);
            return std::make_pair(objf_impr, count);
          },
          "Does Maximum A Posteriori (MAP) estimation.  The stats are "
          "counts/weights, indexed by transition-id.",
          py::arg("stats").none(false), py::arg("cfg").none(false))
      .def(
          "Print",
          [](TransitionModel &self, std::ostream &os,
             const std::vector<std::string> &phone_names,
             const Vector<double> *occs) { self.Print(os, phone_names, occs); },
          "Print will print the transition model in a human-readable way, "
          "for purposes of human inspection.  The 'occs' are optional (they "
          "are indexed by pdf-id).",
          py::arg("os").none(false), py::arg("phone_names"),
          py::arg("occs") = py::none())
      .def(
          "InitStats",
          [](const TransitionModel &self, Vector<double> &stats) {
            // InitStats resizes the vector to one slot per transition-id plus the unused slot 0,
            // so 10 ids need a dimension of 11. The check is given that same size and runs first,
            // so that an exception from it leaves the vector as it was. Keep the two sizes equal
            // if either changes.
            zemba::CheckResize(stats, self.NumTransitionIds() + 1);
            self.InitStats(&stats);
          },
          py::arg("stats").none(false))
      .def("Accumulate", &TransitionModel::Accumulate, py::arg("prob"),
           py::arg("trans_id"), py::arg("stats").none(false))
      .def("Compatible", &TransitionModel::Compatible,
           "returns true if all the integer class members are identical (but "
           "does not compare the transition probabilities.",
           py::arg().none(false))
      .def(
          "acc_stats",
          [](const TransitionModel &self, zemba_hmm::Int32Sequence alignment,
             Vector<double> &transition_accs) {
            // `alignment` is a by-value parameter that owns the converted ids, so this reference
            // stays valid through the loop, which no longer touches the Python sequence.
            const std::vector<int32> &ali = alignment.values;
            // The whole alignment is checked before the first addition, so a bad id in the last
            // frame leaves the statistics unchanged. The bound is the dimension of the vector, not
            // the number of ids in the model.
            CheckIdsInStats(ali, transition_accs, "acc_stats");
            // The lock is released only once checking is over; from here on the code works on
            // plain C++ memory and must not touch Python objects.
            py::gil_scoped_release release;
            double *data = transition_accs.Data();
            // The raw pointer skips per-element bounds checks, which is valid only because of the
            // check above. Repeated ids add up: the alignment [2, 2, 5] adds 2 to slot 2 and 1 to
            // slot 5.
            for (int32 tid : ali) data[tid] += 1.0;
          },
          py::arg("alignment"), py::arg("transition_accs").none(false))
      .def(
          "acc_twofeats",
          [](const TransitionModel &self, const kaldi::Posterior &posterior,
             const kaldi::Matrix<BaseFloat> &mat1,
             const kaldi::Matrix<BaseFloat> &mat2,
             Vector<double> &transition_accs) {
            // Checks each (transition-id, weight) pair against the vector in a pass of its own,
            // for the same reason as in acc_stats: nothing may be added if any id is bad. The
            // error names the zero-based frame. Frames without pairs are allowed and add nothing.
            int32 dim = transition_accs.Dim();
            for (size_t t = 0; t < posterior.size(); t++)
              for (const auto &p : posterior[t])
                if (p.first < 1 || p.first >= dim)
                  throw py::value_error(
                      "acc_twofeats: transition-id " + std::to_string(p.first) +
                      " on frame " + std::to_string(t) +
                      " is out of range for statistics of dimension " +
                      std::to_string(dim));
            py::gil_scoped_release release;
            // Each pair adds its weight rather than 1. A frame holding (4, 0.25) and (7, 0.75)
            // adds 0.25 to slot 4 and 0.75 to slot 7. The weights are not normalised, so a frame
            // adds whatever its weights sum to.
            double *data = transition_accs.Data();
            for (const auto &frame : posterior)
              for (const auto &p : frame) data[p.first] += p.second;
          },
          py::arg("posterior"), py::arg("mat1").none(false),
          py::arg("mat2").none(false), py::arg("transition_accs").none(false))
      .def("__str__", &ModelText)
      .def(py::pickle(&zemba::BinaryState<TransitionModel>,
                      &zemba::FromBinaryState<TransitionModel>));

  m.def(
      "GetPdfsForPhones",
      [](const TransitionModel &trans_model, const std::vector<int32> &phones) {
        // The list is returned whether `ok` is true or false, because false is not a failure: it
        // says the pdfs are not exclusive to these phones. If phones 1 and 2 share pdf 7, asking
        // for [1] gives False with a list that still contains 7. The phones must be sorted and
        // unique, which the toolkit asserts.
        std::vector<int32> pdfs;
        bool ok = kaldi::GetPdfsForPhones(trans_model, phones, &pdfs);
        return std::make_pair(ok, pdfs);
      },
      "Return a pair of [is_succeeded, pdfs]\n"
      "Works out which pdfs might correspond to the given phones.  Returns "
      "true if these pdfs correspond exclusively to these phones, false if "
      "they may be shared with other phones.\n"
      "trans_model: the transition model\n"
      "phones: the phones, sorted and unique\n"
      "pdfs: the pdfs that may correspond to them",
      py::arg("trans_model").none(false), py::arg("phones"));
  m.def(
      "GetPhonesForPdfs",
      [](const TransitionModel &trans_model, const std::vector<int32> &pdfs) {
        // The reverse lookup, with the same meaning of the flag: false says that the phones found
        // also use pdfs outside the given list. The pdfs must be sorted and unique too.
        std::vector<int32> phones;
        bool ok = kaldi::GetPhonesForPdfs(trans_model, pdfs, &phones);
        return std::make_pair(ok, phones);
      },
      "\nWorks out which phones might correspond to the given pdfs. Similar "
      "to GetPdfsForPhones(, ,)",
      py::arg("trans_model").none(false), py::arg("pdfs"));

  // ReadKaldiObject of util reads a model first of its overloads.
  py::module util = zemba::SiblingModule(m, "util");
  // Adds an overload to the util module instead of this one, so util must be available when this
  // function runs. py::prepend puts it ahead of the overloads already there, as pybind11 tries
  // them in order and takes the first that accepts the arguments. Other object types fail to match
  // TransitionModel and fall through to the rest.
  util.def(
      "ReadKaldiObject",
      [](const std::string &filename, TransitionModel &c) {
        // Fills the caller's model in place and returns None. The body uses no Python objects, so
        // the call guard can keep the interpreter lock released during the file access.
        kaldi::ReadKaldiObject(filename, &c);
      },
      py::arg("filename"), py::arg("c").none(false), py::prepend(),
      py::call_guard<py::gil_scoped_release>());
}
