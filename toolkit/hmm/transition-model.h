// The transition model: numbering of the HMM transitions of a system and
// their probabilities.
#ifndef KALDI_HMM_TRANSITION_MODEL_H_
#define KALDI_HMM_TRANSITION_MODEL_H_

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "hmm/hmm-topology.h"
#include "itf/context-dep-itf.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Options of the maximum-likelihood re-estimation of transition
// probabilities.
struct MleTransitionUpdateConfig {
  BaseFloat floor;      // floor on each probability
  BaseFloat mincount;   // transition-states with less count are not updated
  bool share_for_pdfs;  // pool the statistics of states with the same pdf

  MleTransitionUpdateConfig(BaseFloat floor = 0.01, BaseFloat mincount = 5.0,
                            bool share_for_pdfs = false)
      : floor(floor), mincount(mincount), share_for_pdfs(share_for_pdfs) {}

  void Register(OptionsItf *opts) {
    opts->Register("transition-floor", &floor,
                   "Floor for transition probabilities");
    opts->Register("transition-min-count", &mincount,
                   "Minimum count required to update transitions from a "
                   "state");
    opts->Register("share-for-pdfs", &share_for_pdfs,
                   "If true, share all transition parameters where the "
                   "states have the same pdf.");
  }
};

// Options of the MAP re-estimation of transition probabilities.
struct MapTransitionUpdateConfig {
  BaseFloat tau;        // weight of the prior (the current probabilities)
  bool share_for_pdfs;  // pool the statistics of states with the same pdf

  MapTransitionUpdateConfig() : tau(5.0), share_for_pdfs(false) {}

  void Register(OptionsItf *opts) {
    opts->Register("transition-tau", &tau,
                   "Tau value for MAP estimation of transition "
                   "probabilities.");
    opts->Register("share-for-pdfs", &share_for_pdfs,
                   "If true, share all transition parameters where the "
                   "states have the same pdf.");
  }
};

// Numbers the transitions of the HMMs of a system.  Each (phone, HMM-state,
// forward pdf, self-loop pdf) tuple that the tree allows is a
// transition-state (one-based); the transitions out of a transition-state
// are its transition-indices (zero-based); each (transition-state,
// transition-index) pair is a transition-id (one-based).  The model holds a
// copy of the topology and the log-probability of each transition-id.
// Every query checks its identifiers and throws on one out of range.
class TransitionModel : public TransitionInformation {
 public:
  // Initialize the object [e.g. at the start of training].  The class keeps
  // a copy of the HmmTopology object, but not the ContextDependency object.
  TransitionModel(const ContextDependencyInterface &ctx_dep,
                  const HmmTopology &hmm_topo);

  // An empty model, to be filled by Read.
  TransitionModel() : num_pdfs_(0) {}

  // Replaces the whole model; on failure the model is left unchanged.
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  // The model's own topology.
  const HmmTopology &GetTopo() const { return topo_; }

  int32 TupleToTransitionState(int32 phone, int32 hmm_state, int32 pdf,
                               int32 self_loop_pdf) const;
  int32 PairToTransitionId(int32 trans_state, int32 trans_index) const;
  int32 TransitionIdToTransitionState(int32 trans_id) const;
  int32 TransitionIdToTransitionIndex(int32 trans_id) const;
  int32 TransitionStateToPhone(int32 trans_state) const;
  int32 TransitionStateToHmmState(int32 trans_state) const;
  int32 TransitionStateToForwardPdfClass(int32 trans_state) const;
  int32 TransitionStateToSelfLoopPdfClass(int32 trans_state) const;
  int32 TransitionStateToForwardPdf(int32 trans_state) const;
  int32 TransitionStateToSelfLoopPdf(int32 trans_state) const;
  // The self-loop transition-id of the transition-state, or 0 if none.
  int32 SelfLoopOf(int32 trans_state) const;

  bool TransitionIdsEquivalent(int32_t trans_id1,
                               int32_t trans_id2) const override;
  bool TransitionIdIsStartOfPhone(int32_t trans_id) const override;
  int32_t TransitionIdToPhone(int32_t trans_id) const override;
  // True if the transition goes to the final state of the phone's HMM.
  bool IsFinal(int32_t trans_id) const override;
  // True if the transition is a self-loop.
  bool IsSelfLoop(int32_t trans_id) const override;
  const std::vector<int32_t> &TransitionIdToPdfArray() const override {
    return id2pdf_id_;
  }
  int32_t NumPdfs() const override { return num_pdfs_; }

  // The pdf of a transition-id (1 to NumTransitionIds()).
  int32 TransitionIdToPdf(int32 trans_id) const {
    CheckTransitionId(trans_id);
    return id2pdf_id_[trans_id];
  }
  // The same; kept for callers written against the unchecked form.
  int32 TransitionIdToPdfFast(int32 trans_id) const {
    return TransitionIdToPdf(trans_id);
  }
  int32 TransitionIdToPdfClass(int32 trans_id) const;
  int32 TransitionIdToHmmState(int32 trans_id) const;

  int32 NumTransitionIds() const {
    return id2state_.empty() ? 0 : static_cast<int32>(id2state_.size()) - 1;
  }
  int32 NumTransitionIndices(int32 trans_state) const;
  int32 NumTransitionStates() const {
    return static_cast<int32>(tuples_.size());
  }
  // The largest phone of any transition-state.
  int32 NumPhones() const;
  const std::vector<int32> &GetPhones() const { return topo_.GetPhones(); }

  BaseFloat GetTransitionProb(int32 trans_id) const;
  BaseFloat GetTransitionLogProb(int32 trans_id) const;
  // The log-probability of a non-self-loop transition, renormalised as if
  // the state's self-loop were not there.
  BaseFloat GetTransitionLogProbIgnoringSelfLoops(int32 trans_id) const;
  // The log of one minus the self-loop probability of a transition-state.
  BaseFloat GetNonSelfLoopLogProb(int32 trans_state) const;

  // Re-estimates the probabilities from counts indexed by transition-id
  // (dimension NumTransitionIds() + 1); the objective improvement and the
  // total count go to the optional outputs.
  void MleUpdate(const Vector<double> &stats,
                 const MleTransitionUpdateConfig &cfg, BaseFloat *objf_impr_out,
                 BaseFloat *count_out);
  void MapUpdate(const Vector<double> &stats,
                 const MapTransitionUpdateConfig &cfg, BaseFloat *objf_impr_out,
                 BaseFloat *count_out);

  // Writes a human-readable listing of the transition-states and their
  // transitions; occs, if given, holds a count per pdf.
  void Print(std::ostream &os, const std::vector<std::string> &phone_names,
             const Vector<double> *occs = nullptr);

  void InitStats(Vector<double> *stats) const {
    stats->Resize(NumTransitionIds() + 1);
  }
  // Adds prob to the count of trans_id, which must lie within the vector
  // (1 to its dimension minus one).
  void Accumulate(BaseFloat prob, int32 trans_id, Vector<double> *stats) const {
    if (trans_id < 1 || trans_id >= stats->Dim())
      KALDI_ERR << "TransitionModel::Accumulate(), transition-id " << trans_id
                << " is out of range for statistics of dimension "
                << stats->Dim();
    (*stats)(trans_id) += prob;
  }

  // True if the two models have the same topology, transition-states and
  // transition-ids (the probabilities may differ).
  bool Compatible(const TransitionModel &other) const;

  // True if the topology is a conventional HMM (IsHmm() of the topology).
  bool IsHmm() const;

 private:
  struct Tuple {
    int32 phone;
    int32 hmm_state;
    int32 forward_pdf;
    int32 self_loop_pdf;
    Tuple() : phone(0), hmm_state(0), forward_pdf(0), self_loop_pdf(0) {}
    Tuple(int32 phone, int32 hmm_state, int32 forward_pdf, int32 self_loop_pdf)
        : phone(phone),
          hmm_state(hmm_state),
          forward_pdf(forward_pdf),
          self_loop_pdf(self_loop_pdf) {}
    bool operator<(const Tuple &other) const {
      if (phone != other.phone) return phone < other.phone;
      if (hmm_state != other.hmm_state) return hmm_state < other.hmm_state;
      if (forward_pdf != other.forward_pdf)
        return forward_pdf < other.forward_pdf;
      return self_loop_pdf < other.self_loop_pdf;
    }
    bool operator==(const Tuple &other) const {
      return phone == other.phone && hmm_state == other.hmm_state &&
             forward_pdf == other.forward_pdf &&
             self_loop_pdf == other.self_loop_pdf;
    }
  };

  void CheckTransitionId(int32 trans_id) const {
    if (trans_id < 1 || trans_id > NumTransitionIds())
      KALDI_ERR << "Transition-id " << trans_id << " is out of range (1 to "
                << NumTransitionIds() << ")";
  }
  void CheckTransitionState(int32 trans_state) const {
    if (trans_state < 1 || trans_state > NumTransitionStates())
      KALDI_ERR << "Transition-state " << trans_state
                << " is out of range (1 to " << NumTransitionStates() << ")";
  }
  // The topology state of a transition-state.
  const HmmTopology::HmmState &StateOf(int32 trans_state) const;

  void ComputeTuples(const ContextDependencyInterface &ctx_dep);
  void ComputeTuplesIsHmm(const ContextDependencyInterface &ctx_dep);
  void ComputeTuplesNotHmm(const ContextDependencyInterface &ctx_dep);
  // Checks that every tuple names an emitting state of the topology and
  // that the tuples are sorted and unique.
  void CheckTuples() const;
  void ComputeDerived();
  void InitializeProbs();
  void ComputeDerivedOfProbs();
  void Check() const;
  void MleUpdateShared(const Vector<double> &stats,
                       const MleTransitionUpdateConfig &cfg,
                       BaseFloat *objf_impr_out, BaseFloat *count_out);
  void MapUpdateShared(const Vector<double> &stats,
                       const MapTransitionUpdateConfig &cfg,
                       BaseFloat *objf_impr_out, BaseFloat *count_out);

  HmmTopology topo_;
  // Sorted; transition-state s is tuples_[s - 1].
  std::vector<Tuple> tuples_;
  // Indexed by transition-state, with one extra entry at the end: the first
  // transition-id of each state.
  std::vector<int32> state2id_;
  // Indexed by transition-id: its transition-state.
  std::vector<int32> id2state_;
  // Indexed by transition-id: its pdf.
  std::vector<int32> id2pdf_id_;
  // Indexed by transition-id.
  Vector<BaseFloat> log_probs_;
  // Indexed by transition-state.
  Vector<BaseFloat> non_self_loop_log_probs_;
  int32 num_pdfs_;
};

// The pdfs of the transition-states of the sorted phones; true if no other
// phone uses any of them.
bool GetPdfsForPhones(const TransitionModel &trans_model,
                      const std::vector<int32> &phones,
                      std::vector<int32> *pdfs);

// The phones whose transition-states use the sorted pdfs; true if those
// phones use no other pdfs.
bool GetPhonesForPdfs(const TransitionModel &trans_model,
                      const std::vector<int32> &pdfs,
                      std::vector<int32> *phones);

}  // namespace kaldi

#endif  // KALDI_HMM_TRANSITION_MODEL_H_
