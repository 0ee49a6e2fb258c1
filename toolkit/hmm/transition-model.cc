/*
 * Numbers the transitions of a phone-based acoustic model and keeps one log-probability for each
 * number. Tuples of phone, HMM state, forward pdf and self-loop pdf are built from the tree and
 * topology, or read from a stream, and a tuple's place in the sorted list plus one is its
 * transition-state. ComputeDerived() turns that list into lookup tables for transition-ids, so it
 * has to run before probabilities are set or ids are looked up. The updates re-estimate log_probs_
 * from counts indexed by transition-id, then refresh the cached non-self-loop values that depend
 * on it. Ids and states start at 1, which leaves element 0 of the tables unused.
 */
#include "hmm/transition-model.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/kaldi-math.h"
#include "util/stl-utils.h"

namespace kaldi {

// Fills tuples_ by one of two routes, depending on whether the topology counts as an HMM. The
// helpers append in whatever order suits their lookups, so the order is settled only by the sort
// at the end.
void TransitionModel::ComputeTuples(const ContextDependencyInterface &ctx_dep) {
  if (IsHmm())
    ComputeTuplesIsHmm(ctx_dep);
  else
    ComputeTuplesNotHmm(ctx_dep);
  // TupleToTransitionState() does a binary search over this list, and CheckTuples() rejects a list
  // that isn't strictly ascending. The sort also fixes the numbering, because a transition-state
  // is a position in this list plus one.
  std::sort(tuples_.begin(), tuples_.end());
}

// Handles topologies where a state's self-loop and forward transitions share a pdf. It asks the
// tree which (phone, pdf-class) pairs lead to each pdf, then maps those pairs back to HMM states
// through to_hmm_states.
void TransitionModel::ComputeTuplesIsHmm(
    const ContextDependencyInterface &ctx_dep) {
  const std::vector<int32> &phones = topo_.GetPhones();
  if (phones.empty()) KALDI_ERR << "TransitionModel: empty topology.";
  // Indexed directly by phone, so it needs room up to the largest one; phones.back() serves as
  // that maximum and relies on the list being in ascending order. Phones absent from the topology
  // keep -1.
  std::vector<int32> num_pdf_classes(1 + phones.back(), -1);
  for (int32 phone : phones)
    num_pdf_classes[phone] = topo_.NumPdfClasses(phone);
  std::vector<std::vector<std::pair<int32, int32> > > pdf_info;
  ctx_dep.GetPdfInfo(phones, num_pdf_classes, &pdf_info);

  // (phone, pdf-class) -> the HMM states of the phone with that pdf-class.
  std::map<std::pair<int32, int32>, std::vector<int32> > to_hmm_states;
  // Several states of a phone may carry the same pdf-class, hence a list for each key. States
  // marked kNoPdf are non-emitting and get no entry, so they never become transition-states.
  for (int32 phone : phones) {
    const HmmTopology::TopologyEntry &entry = topo_.TopologyForPhone(phone);
    for (int32 j = 0; j < static_cast<int32>(entry.size()); j++) {
      int32 pdf_class = entry[j].forward_pdf_class;
      if (pdf_class != kNoPdf)
        to_hmm_states[std::make_pair(phone, pdf_class)].push_back(j);
    }
  }
  // Here pdf_info is indexed by pdf and holds the (phone, pdf-class) pairs that can reach it. If
  // phone 3 uses pdf-class 0 in states 0 and 1, and the tree maps that pair to pdf 7, the tuples
  // (3,0,7,7) and (3,1,7,7) are added.
  for (int32 pdf = 0; pdf < static_cast<int32>(pdf_info.size()); pdf++) {
    for (const auto &pc : pdf_info[pdf]) {
      auto it = to_hmm_states.find(pc);
      if (it == to_hmm_states.end() || it->second.empty())
        KALDI_ERR << "TransitionModel: the tree gives pdf " << pdf
                  << " to phone " << pc.first << ", pdf-class " << pc.second
                  << ", which the topology does not have.";
      // The pdf is passed twice because the forward and self-loop pdfs coincide in this case.
      // Write() depends on that when it stores only one of them.
      for (int32 hmm_state : it->second)
        tuples_.push_back(Tuple(pc.first, hmm_state, pdf, pdf));
    }
  }
}

// Handles topologies where a state may use different pdf-classes for its forward and self-loop
// transitions. The tree is queried with pairs of classes and answers with pairs of pdfs, so this
// result is arranged by phone rather than by pdf.
void TransitionModel::ComputeTuplesNotHmm(
    const ContextDependencyInterface &ctx_dep) {
  const std::vector<int32> &phones = topo_.GetPhones();
  if (phones.empty()) KALDI_ERR << "TransitionModel: empty topology.";
  int32 max_phone = phones.back();
  std::vector<std::vector<std::pair<int32, int32> > > pdf_class_pairs(
      1 + max_phone);
  // Per phone: (forward, self-loop) pdf-class pair -> HMM states.
  std::vector<std::map<std::pair<int32, int32>, std::vector<int32> > >
      to_hmm_states(1 + max_phone);
  for (int32 phone : phones) {
    const HmmTopology::TopologyEntry &entry = topo_.TopologyForPhone(phone);
    for (int32 j = 0; j < static_cast<int32>(entry.size()); j++) {
      std::pair<int32, int32> pair(entry[j].forward_pdf_class,
                                   entry[j].self_loop_pdf_class);
      if (pair.first != kNoPdf) {
        // The position at which a pair is pushed matters: the tree's answer for a phone is read
        // back with the same index j further down. Reordering or filtering this list after the
        // GetPdfInfo() call would attach pdfs to the wrong states.
        pdf_class_pairs[phone].push_back(pair);
        to_hmm_states[phone][pair].push_back(j);
      }
    }
  }
  std::vector<std::vector<std::vector<std::pair<int32, int32> > > > pdf_info;
  ctx_dep.GetPdfInfo(phones, pdf_class_pairs, &pdf_info);
  // The loop below indexes pdf_info by phone, up to max_phone, so a shorter answer from the tree
  // has to stop here. The size test inside the loop likewise protects the lookup in
  // pdf_class_pairs[phone].
  if (pdf_info.size() < static_cast<size_t>(1 + max_phone))
    KALDI_ERR << "TransitionModel: the tree's pdf information is too short.";
  for (int32 phone : phones) {
    if (pdf_info[phone].size() > pdf_class_pairs[phone].size())
      KALDI_ERR << "TransitionModel: the tree's pdf information for phone "
                << phone << " does not match the topology.";
    for (size_t j = 0; j < pdf_info[phone].size(); j++) {
      const std::vector<int32> &states =
          to_hmm_states[phone][pdf_class_pairs[phone][j]];
      // Takes the cross product: each HMM state with this pair of classes is combined with each
      // (forward pdf, self-loop pdf) pair the tree can give it. Two states and three pdf pairs
      // yield six tuples.
      for (int32 hmm_state : states)
        for (const auto &pdfs : pdf_info[phone][j])
          tuples_.push_back(Tuple(phone, hmm_state, pdfs.first, pdfs.second));
    }
  }
}

// Validates tuples_ against the topology before anything is indexed with it. This matters most for
// Read(), where the tuples come straight from a stream. Messages give the 1-based
// transition-state, hence i + 1.
void TransitionModel::CheckTuples() const {
  for (size_t i = 0; i < tuples_.size(); i++) {
    const Tuple &t = tuples_[i];
    const HmmTopology::TopologyEntry &entry = topo_.TopologyForPhone(t.phone);
    if (t.hmm_state < 0 || t.hmm_state >= static_cast<int32>(entry.size()))
      KALDI_ERR << "TransitionModel: transition-state " << (i + 1)
                << " names HMM state " << t.hmm_state << " of phone " << t.phone
                << ", which has " << entry.size() << " states.";
    if (entry[t.hmm_state].forward_pdf_class == kNoPdf)
      KALDI_ERR << "TransitionModel: transition-state " << (i + 1)
                << " names the non-emitting HMM state " << t.hmm_state
                << " of phone " << t.phone;
    if (t.forward_pdf < 0 || t.self_loop_pdf < 0)
      KALDI_ERR << "TransitionModel: transition-state " << (i + 1)
                << " has a negative pdf.";
    // Strict ordering covers two needs at once: binary search requires sorted tuples, and two
    // equal tuples would give one combination two transition-state numbers.
    if (i > 0 && !(tuples_[i - 1] < t))
      KALDI_ERR << "TransitionModel: transition-states are not sorted and "
                << "unique (at " << (i + 1) << ")";
  }
}

// Rebuilds state2id_, id2state_, id2pdf_id_ and num_pdfs_ from tuples_ and topo_. Ids are handed
// out consecutively, one for each transition of each transition-state. With two states having 2
// and 3 transitions, state2id_ becomes {0, 1, 3, 6}, ids run from 1 to 5, and id 4 is index 1 of
// state 2.
void TransitionModel::ComputeDerived() {
  CheckTuples();
  // Two extra elements: the unused slot 0, and a sentinel after the last state. The sentinel lets
  // the expression state2id_[s + 1] - state2id_[s] give the number of transitions for the last
  // state too.
  state2id_.assign(tuples_.size() + 2, 0);
  int64 cur_transition_id = 1;
  num_pdfs_ = 0;
  // Runs one step past the last tuple so that the sentinel is written. That extra step has no
  // tuple behind it, which is why the body is guarded.
  for (size_t tstate = 1; tstate <= tuples_.size() + 1; tstate++) {
    state2id_[tstate] = static_cast<int32>(cur_transition_id);
    if (tstate <= tuples_.size()) {
      const Tuple &t = tuples_[tstate - 1];
      // The number of pdfs is the highest pdf index plus one, not a count of distinct pdfs. Tuples
      // that use only pdfs 0 and 4 give 5.
      num_pdfs_ = std::max(num_pdfs_, 1 + t.forward_pdf);
      num_pdfs_ = std::max(num_pdfs_, 1 + t.self_loop_pdf);
      cur_transition_id +=
          StateOf(static_cast<int32>(tstate)).transitions.size();
      // The running total is 64-bit and is tested after each addition, so the cast to int32 at the
      // top of the next pass can't overflow.
      if (cur_transition_id >= std::numeric_limits<int32>::max())
        KALDI_ERR << "TransitionModel: too many transition-ids.";
    }
  }
  id2state_.assign(cur_transition_id, 0);
  id2pdf_id_.assign(cur_transition_id, 0);
  for (int32 tstate = 1; tstate <= NumTransitionStates(); tstate++) {
    const Tuple &t = tuples_[tstate - 1];
    int32 hmm_state = t.hmm_state;
    const HmmTopology::HmmState &state = StateOf(tstate);
    for (int32 tid = state2id_[tstate]; tid < state2id_[tstate + 1]; tid++) {
      id2state_[tid] = tstate;
      // A transition is a self-loop when its destination is the state it leaves. This decides
      // which of the tuple's two pdfs the transition-id is tied to.
      bool self_loop =
          state.transitions[tid - state2id_[tstate]].first == hmm_state;
      id2pdf_id_[tid] = self_loop ? t.self_loop_pdf : t.forward_pdf;
    }
  }
}

// Gives the topology state behind a transition-state as a reference into topo_, so it stays valid
// only while topo_ is unchanged. The HMM state range is tested here as well as in CheckTuples().
const HmmTopology::HmmState &TransitionModel::StateOf(int32 trans_state) const {
  CheckTransitionState(trans_state);
  const Tuple &t = tuples_[trans_state - 1];
  const HmmTopology::TopologyEntry &entry = topo_.TopologyForPhone(t.phone);
  if (t.hmm_state < 0 || t.hmm_state >= static_cast<int32>(entry.size()))
    KALDI_ERR << "TransitionModel: HMM state " << t.hmm_state
              << " is not in the topology of phone " << t.phone;
  return entry[t.hmm_state];
}

// Starts the model from the probabilities written in the topology. It needs the tables from
// ComputeDerived() to translate each id into a state and a transition index.
void TransitionModel::InitializeProbs() {
  log_probs_.Resize(NumTransitionIds() + 1);
  for (int32 tid = 1; tid <= NumTransitionIds(); tid++) {
    int32 tstate = id2state_[tid];
    int32 tidx = tid - state2id_[tstate];
    BaseFloat prob = StateOf(tstate).transitions[tidx].second;
    // A probability of zero has no finite logarithm, so it is refused. A value above one only
    // warns here, but its logarithm is positive and Check() then raises an error when the
    // constructor reaches it.
    if (prob <= 0.0)
      KALDI_ERR << "TransitionModel::InitializeProbs, zero probability "
                << "[should remove that entry in the topology]";
    if (prob > 1.0)
      KALDI_WARN << "TransitionModel::InitializeProbs, prob greater than one.";
    log_probs_(tid) = Log(prob);
  }
  ComputeDerivedOfProbs();
}

// Confirms that there is one log-probability for each transition-id, plus slot 0, and that each is
// finite and not above zero.
void TransitionModel::Check() const {
  if (NumTransitionIds() == 0 || NumTransitionStates() == 0)
    KALDI_ERR << "TransitionModel::Check(), the model has no transitions.";
  if (log_probs_.Dim() != NumTransitionIds() + 1)
    KALDI_ERR << "TransitionModel::Check(), " << log_probs_.Dim()
              << " log-probabilities for " << NumTransitionIds()
              << " transition-ids (expected one more).";
  for (int32 tid = 1; tid <= NumTransitionIds(); tid++) {
    BaseFloat lp = log_probs_(tid);
    // The negated comparison is deliberate: a NaN fails lp <= 0.0 and is caught. Minus infinity
    // passes that half, but subtracting it from itself gives NaN, which differs from 0.0.
    if (!(lp <= 0.0) || lp - lp != 0.0)
      KALDI_ERR << "TransitionModel::Check(), transition-id " << tid
                << " has the invalid log-probability " << lp;
  }
}

bool TransitionModel::IsHmm() const { return topo_.IsHmm(); }

TransitionModel::TransitionModel(const ContextDependencyInterface &ctx_dep,
                                 const HmmTopology &hmm_topo)
    : topo_(hmm_topo), num_pdfs_(0) {
  // The order is fixed: the tables need the tuples, the probabilities need the tables, and Check()
  // inspects the finished result.
  ComputeTuples(ctx_dep);
  ComputeDerived();
  InitializeProbs();
  Check();
}

// Finds the 1-based transition-state of an exact tuple by binary search. An absent tuple is an
// error rather than a special return value, since it usually means the tree and the model don't
// belong together.
int32 TransitionModel::TupleToTransitionState(int32 phone, int32 hmm_state,
                                              int32 pdf,
                                              int32 self_loop_pdf) const {
  Tuple tuple(phone, hmm_state, pdf, self_loop_pdf);
  auto iter = std::lower_bound(tuples_.begin(), tuples_.end(), tuple);
  if (iter == tuples_.end() || !(*iter == tuple))
    KALDI_ERR << "TransitionModel::TupleToTransitionState, tuple not found."
              << " (incompatible tree and model?)";
  return static_cast<int32>(iter - tuples_.begin()) + 1;
}

int32 TransitionModel::NumTransitionIndices(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return state2id_[trans_state + 1] - state2id_[trans_state];
}

int32 TransitionModel::TransitionIdToTransitionState(int32 trans_id) const {
  CheckTransitionId(trans_id);
  return id2state_[trans_id];
}

// Subtracts the first id of the owning state. Together with TransitionIdToTransitionState() this
// is the inverse of PairToTransitionId().
int32 TransitionModel::TransitionIdToTransitionIndex(int32 trans_id) const {
  CheckTransitionId(trans_id);
  return trans_id - state2id_[id2state_[trans_id]];
}

// Transition-states count from 1 and tuples_ from 0, hence the minus one here and in the similar
// accessors.
int32 TransitionModel::TransitionStateToPhone(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return tuples_[trans_state - 1].phone;
}

int32 TransitionModel::TransitionStateToForwardPdf(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return tuples_[trans_state - 1].forward_pdf;
}

int32 TransitionModel::TransitionStateToSelfLoopPdf(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return tuples_[trans_state - 1].self_loop_pdf;
}

int32 TransitionModel::TransitionStateToForwardPdfClass(
    int32 trans_state) const {
  return StateOf(trans_state).forward_pdf_class;
}

int32 TransitionModel::TransitionStateToSelfLoopPdfClass(
    int32 trans_state) const {
  return StateOf(trans_state).self_loop_pdf_class;
}

int32 TransitionModel::TransitionStateToHmmState(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return tuples_[trans_state - 1].hmm_state;
}

int32 TransitionModel::PairToTransitionId(int32 trans_state,
                                          int32 trans_index) const {
  CheckTransitionState(trans_state);
  // The next state's first id marks the end of this one's range. If the state starts at id 3 and
  // the next at 6, indices 0 to 2 are accepted and give ids 3 to 5.
  int32 n = state2id_[trans_state + 1] - state2id_[trans_state];
  if (trans_index < 0 || trans_index >= n)
    KALDI_ERR << "Transition-index " << trans_index << " is out of range (0 to "
              << (n - 1) << ") for transition-state " << trans_state;
  return state2id_[trans_state] + trans_index;
}

// Returns the highest phone number in use, not how many phones there are: phones 1 and 5 give 5.
// Without tuples the result is 0.
int32 TransitionModel::NumPhones() const {
  int32 max_phone = 0;
  for (const Tuple &t : tuples_) max_phone = std::max(max_phone, t.phone);
  return max_phone;
}

bool TransitionModel::IsFinal(int32_t trans_id) const {
  CheckTransitionId(trans_id);
  int32 tstate = id2state_[trans_id];
  int32 tidx = trans_id - state2id_[tstate];
  const Tuple &t = tuples_[tstate - 1];
  const HmmTopology::TopologyEntry &entry = topo_.TopologyForPhone(t.phone);
  // The last state in a phone's topology entry is taken as its final state. In an entry of four
  // states, numbered 0 to 3, a transition to state 3 is final because 3 + 1 equals 4.
  return entry[t.hmm_state].transitions[tidx].first + 1 ==
         static_cast<int32>(entry.size());
}

bool TransitionModel::IsSelfLoop(int32_t trans_id) const {
  CheckTransitionId(trans_id);
  int32 tstate = id2state_[trans_id];
  int32 tidx = trans_id - state2id_[tstate];
  return StateOf(tstate).transitions[tidx].first ==
         tuples_[tstate - 1].hmm_state;
}

// Scans the state's transitions for one that returns to the same HMM state and gives its
// transition-id. A result of 0 means there is no self-loop, which is unambiguous because ids start
// at 1.
int32 TransitionModel::SelfLoopOf(int32 trans_state) const {
  const HmmTopology::HmmState &state = StateOf(trans_state);
  int32 hmm_state = tuples_[trans_state - 1].hmm_state;
  for (size_t tidx = 0; tidx < state.transitions.size(); tidx++)
    if (state.transitions[tidx].first == hmm_state)
      return state2id_[trans_state] + static_cast<int32>(tidx);
  return 0;
}

// Caches log(1 - self-loop probability) for each transition-state. It has to be called again
// whenever log_probs_ changes, or GetNonSelfLoopLogProb() would return values for the old
// probabilities.
void TransitionModel::ComputeDerivedOfProbs() {
  non_self_loop_log_probs_.Resize(NumTransitionStates() + 1);
  for (int32 tstate = 1; tstate <= NumTransitionStates(); tstate++) {
    int32 tid = SelfLoopOf(tstate);
    if (tid == 0) {
      // Without a self-loop the state is certain to be left, and log(1) is 0.
      non_self_loop_log_probs_(tstate) = 0.0;
    } else {
      BaseFloat self_loop_prob = Exp(GetTransitionLogProb(tid)),
                non_self_loop_prob = 1.0 - self_loop_prob;
      if (non_self_loop_prob <= 0.0) {
        KALDI_WARN << "ComputeDerivedOfProbs(): non-self-loop prob is "
                   << non_self_loop_prob;
        // A self-loop probability of one, or slightly more through rounding, would make the
        // logarithm below infinite or NaN. A tiny positive value keeps it finite.
        non_self_loop_prob = 1.0e-10;
      }
      non_self_loop_log_probs_(tstate) = Log(non_self_loop_prob);
    }
  }
}

// Parses into a temporary model and moves the parts over at the end, so an error raised while
// parsing or checking leaves this object as it was. The derived tables aren't in the stream and
// are recomputed from the tuples.
void TransitionModel::Read(std::istream &is, bool binary) {
  TransitionModel read;
  ExpectToken(is, binary, "<TransitionModel>");
  read.topo_.Read(is, binary);
  std::string token;
  ReadToken(is, binary, &token);
  // The opening tag, not the topology, decides how many pdfs follow in each record, and the
  // closing tag has to match it.
  bool triples;
  if (token == "<Tuples>")
    triples = false;
  else if (token == "<Triples>")
    triples = true;
  else
    KALDI_ERR << "Reading TransitionModel: expected <Tuples> or <Triples>, "
              << "got " << token;
  int32 size;
  ReadBasicType(is, binary, &size);
  if (size < 0)
    KALDI_ERR << "Reading TransitionModel: negative number of tuples " << size;
  for (int32 i = 0; i < size; i++) {
    Tuple t;
    ReadBasicType(is, binary, &t.phone);
    ReadBasicType(is, binary, &t.hmm_state);
    ReadBasicType(is, binary, &t.forward_pdf);
    if (triples)
      t.self_loop_pdf = t.forward_pdf;
    else
      ReadBasicType(is, binary, &t.self_loop_pdf);
    read.tuples_.push_back(t);
  }
  ExpectToken(is, binary, triples ? "</Triples>" : "</Tuples>");
  read.ComputeDerived();
  ExpectToken(is, binary, "<LogProbs>");
  read.log_probs_.Read(is, binary);
  ExpectToken(is, binary, "</LogProbs>");
  ExpectToken(is, binary, "</TransitionModel>");
  // Check() comes first because the log-probabilities were just read and may have the wrong
  // length; ComputeDerivedOfProbs() indexes them by transition-id.
  read.Check();
  read.ComputeDerivedOfProbs();
  topo_ = read.topo_;
  tuples_.swap(read.tuples_);
  state2id_.swap(read.state2id_);
  id2state_.swap(read.id2state_);
  id2pdf_id_.swap(read.id2pdf_id_);
  log_probs_.Swap(&read.log_probs_);
  non_self_loop_log_probs_.Swap(&read.non_self_loop_log_probs_);
  num_pdfs_ = read.num_pdfs_;
}

// Writes the fields in exactly the order Read() expects, so the two have to change together. HMM
// topologies use the shorter <Triples> form without the self-loop pdf. Line breaks are added in
// text mode only.
void TransitionModel::Write(std::ostream &os, bool binary) const {
  bool is_hmm = IsHmm();
  WriteToken(os, binary, "<TransitionModel>");
  if (!binary) os << "\n";
  topo_.Write(os, binary);
  WriteToken(os, binary, is_hmm ? "<Triples>" : "<Tuples>");
  WriteBasicType(os, binary, static_cast<int32>(tuples_.size()));
  if (!binary) os << "\n";
  for (const Tuple &t : tuples_) {
    WriteBasicType(os, binary, t.phone);
    WriteBasicType(os, binary, t.hmm_state);
    WriteBasicType(os, binary, t.forward_pdf);
    if (!is_hmm) WriteBasicType(os, binary, t.self_loop_pdf);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, is_hmm ? "</Triples>" : "</Tuples>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "<LogProbs>");
  if (!binary) os << "\n";
  log_probs_.Write(os, binary);
  WriteToken(os, binary, "</LogProbs>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "</TransitionModel>");
  if (!binary) os << "\n";
}

BaseFloat TransitionModel::GetTransitionProb(int32 trans_id) const {
  CheckTransitionId(trans_id);
  return Exp(log_probs_(trans_id));
}

BaseFloat TransitionModel::GetTransitionLogProb(int32 trans_id) const {
  CheckTransitionId(trans_id);
  return log_probs_(trans_id);
}

BaseFloat TransitionModel::GetNonSelfLoopLogProb(int32 trans_state) const {
  CheckTransitionState(trans_state);
  return non_self_loop_log_probs_(trans_state);
}

// Gives the log-probability of a transition on condition that the state is left. With a self-loop
// of 0.5 and forward transitions of 0.3 and 0.2, the 0.3 one yields log(0.3 / 0.5) = log(0.6).
// Pass a forward transition, since the condition excludes the self-loop.
BaseFloat TransitionModel::GetTransitionLogProbIgnoringSelfLoops(
    int32 trans_id) const {
  CheckTransitionId(trans_id);
  return log_probs_(trans_id) -
         GetNonSelfLoopLogProb(TransitionIdToTransitionState(trans_id));
}

namespace {

// Checks the statistics of an update against the model.
void CheckUpdateStats(const Vector<double> &stats, int32 num_tids) {
  // The statistics are indexed directly by transition-id, so they need one element more than there
  // are ids.
  if (stats.Dim() != num_tids + 1)
    KALDI_ERR << "TransitionModel update: statistics of dimension "
              << stats.Dim() << " for " << num_tids
              << " transition-ids (expected " << (num_tids + 1) << ")";
}

}  // namespace

// Sets each transition-state's probabilities to its relative counts, subject to a floor. States
// with fewer than cfg.mincount counts keep their old values. The outputs are totals, not per-frame
// averages, and either pointer may be null.
void TransitionModel::MleUpdate(const Vector<double> &stats,
                                const MleTransitionUpdateConfig &cfg,
                                BaseFloat *objf_impr_out,
                                BaseFloat *count_out) {
  if (cfg.share_for_pdfs) {
    MleUpdateShared(stats, cfg, objf_impr_out, count_out);
    return;
  }
  CheckUpdateStats(stats, NumTransitionIds());
  BaseFloat count_sum = 0.0, objf_impr_sum = 0.0;
  int32 num_skipped = 0, num_floored = 0;
  for (int32 tstate = 1; tstate <= NumTransitionStates(); tstate++) {
    int32 n = NumTransitionIndices(tstate);
    // A single transition leaves nothing to estimate. Such states are left out of the reported
    // count as well.
    if (n <= 1) continue;
    int32 first = state2id_[tstate];
    Vector<double> counts(n);
    for (int32 tidx = 0; tidx < n; tidx++) counts(tidx) = stats(first + tidx);
    double tstate_tot = counts.Sum();
    // Added before the mincount test, so the reported count includes states that are then skipped.
    count_sum += tstate_tot;
    if (tstate_tot < cfg.mincount) {
      num_skipped++;
      continue;
    }
    Vector<BaseFloat> old_probs(n), new_probs(n);
    for (int32 tidx = 0; tidx < n; tidx++)
      old_probs(tidx) = GetTransitionProb(first + tidx);
    for (int32 tidx = 0; tidx < n; tidx++)
      new_probs(tidx) = counts(tidx) / tstate_tot;
    // Flooring raises the sum above one and rescaling can push values back under the floor, so the
    // two alternate and nearly settle. With floor 0.01 and counts 0 and 50, the ratios 0 and 1 go
    // through 0.01 and 1, then 0.01 and 0.9901, to about 0.01 and 0.99. Flooring comes last, so no
    // value ends below the floor.
    for (int32 i = 0; i < 3; i++) {
      new_probs.Scale(1.0 / new_probs.Sum());
      for (int32 tidx = 0; tidx < n; tidx++)
        new_probs(tidx) = std::max(new_probs(tidx), cfg.floor);
    }
    for (int32 tidx = 0; tidx < n; tidx++) {
      // Exact comparison works here because std::max copied the floor itself into the element.
      if (new_probs(tidx) == cfg.floor) num_floored++;
      // The gain in log-likelihood on these counts, measured against the probabilities fetched
      // before log_probs_ is overwritten.
      double objf_change =
          counts(tidx) * (Log(new_probs(tidx)) - Log(old_probs(tidx)));
      objf_impr_sum += objf_change;
    }
    for (int32 tidx = 0; tidx < n; tidx++) {
      log_probs_(first + tidx) = Log(new_probs(tidx));
      // For a finite number the difference is 0; for an infinity or NaN it is NaN, and NaN != 0.0
      // is true.
      if (log_probs_(first + tidx) - log_probs_(first + tidx) != 0.0)
        KALDI_ERR << "Log probs is inf or NaN: error in update or bad stats?";
    }
  }
  KALDI_LOG << "TransitionModel::Update, objf change is "
            << (objf_impr_sum / count_sum) << " per frame over " << count_sum
            << " frames. ";
  KALDI_LOG << num_floored << " probabilities floored, " << num_skipped
            << " out of " << NumTransitionStates() << " transition-states "
            << "skipped due to insuffient data (it is normal to have some "
            << "skipped.)";
  if (objf_impr_out) *objf_impr_out = objf_impr_sum;
  if (count_out) *count_out = count_sum;
  ComputeDerivedOfProbs();
}

// Blends the counts with the current probabilities, which act as a prior worth cfg.tau counts.
// There is no minimum count and no floor, because the prior already keeps sparsely seen states
// near their old values.
void TransitionModel::MapUpdate(const Vector<double> &stats,
                                const MapTransitionUpdateConfig &cfg,
                                BaseFloat *objf_impr_out,
                                BaseFloat *count_out) {
  // Tested ahead of the branch so that it covers the shared variant too. A positive tau keeps the
  // denominator above zero for a state with no counts, and the negated form also rejects NaN.
  if (!(cfg.tau > 0.0))
    KALDI_ERR << "TransitionModel::MapUpdate(), tau must be positive, got "
              << cfg.tau;
  if (cfg.share_for_pdfs) {
    MapUpdateShared(stats, cfg, objf_impr_out, count_out);
    return;
  }
  CheckUpdateStats(stats, NumTransitionIds());
  BaseFloat count_sum = 0.0, objf_impr_sum = 0.0;
  for (int32 tstate = 1; tstate <= NumTransitionStates(); tstate++) {
    int32 n = NumTransitionIndices(tstate);
    if (n <= 1) continue;
    int32 first = state2id_[tstate];
    Vector<double> counts(n);
    for (int32 tidx = 0; tidx < n; tidx++) counts(tidx) = stats(first + tidx);
    double tstate_tot = counts.Sum();
    count_sum += tstate_tot;
    Vector<BaseFloat> old_probs(n), new_probs(n);
    for (int32 tidx = 0; tidx < n; tidx++)
      old_probs(tidx) = GetTransitionProb(first + tidx);
    // With tau 5, old probabilities 0.5 and 0.5, and counts 10 and 0, the results are 12.5/15 =
    // 0.833 and 2.5/15 = 0.167. With no counts at all the old values come back unchanged.
    for (int32 tidx = 0; tidx < n; tidx++)
      new_probs(tidx) =
          (counts(tidx) + cfg.tau * old_probs(tidx)) / (cfg.tau + tstate_tot);
    for (int32 tidx = 0; tidx < n; tidx++) {
      double objf_change =
          counts(tidx) * (Log(new_probs(tidx)) - Log(old_probs(tidx)));
      objf_impr_sum += objf_change;
    }
    for (int32 tidx = 0; tidx < n; tidx++) {
      log_probs_(first + tidx) = Log(new_probs(tidx));
      if (log_probs_(first + tidx) - log_probs_(first + tidx) != 0.0)
        KALDI_ERR << "Log probs is inf or NaN: error in update or bad stats?";
    }
  }
  KALDI_LOG << "Objf change is " << (objf_impr_sum / count_sum)
            << " per frame over " << count_sum << " frames.";
  if (objf_impr_out) *objf_impr_out = objf_impr_sum;
  if (count_out) *count_out = count_sum;
  ComputeDerivedOfProbs();
}

namespace {

// Groups transition-states by pdf: the forward pdf, and the self-loop pdf
// too where the topology is not an HMM.
std::map<int32, std::set<int32> > TransitionStatesByPdf(
    const TransitionModel &tm) {
  // Ordered containers make the grouping and the choice of each group's first member repeatable. A
  // transition-state whose two pdfs differ is entered under both; if they are equal, the set keeps
  // it once.
  std::map<int32, std::set<int32> > pdf_to_tstate;
  bool is_hmm = tm.IsHmm();
  for (int32 tstate = 1; tstate <= tm.NumTransitionStates(); tstate++) {
    pdf_to_tstate[tm.TransitionStateToForwardPdf(tstate)].insert(tstate);
    if (!is_hmm)
      pdf_to_tstate[tm.TransitionStateToSelfLoopPdf(tstate)].insert(tstate);
  }
  return pdf_to_tstate;
}

// The summed counts of a group of transition-states with n indices each.
void SumGroupCounts(const TransitionModel &tm, const std::set<int32> &tstates,
                    int32 n, const Vector<double> &stats,
                    Vector<double> *counts) {
  counts->Resize(n);
  for (int32 tstate : tstates) {
    if (tm.NumTransitionIndices(tstate) != n)
      KALDI_ERR << "Mismatch in #transition indices: you cannot use the "
                << "--share-for-pdfs option with this topology and sharing "
                << "scheme.";
    for (int32 tidx = 0; tidx < n; tidx++)
      (*counts)(tidx) += stats(tm.PairToTransitionId(tstate, tidx));
  }
}

}  // namespace

// The pooled form of MleUpdate(): the counts of transition-states that share a pdf are summed, one
// distribution is estimated, and it is written back to each member. The minimum count applies to
// the pooled total, so states too sparse on their own can still be updated.
void TransitionModel::MleUpdateShared(const Vector<double> &stats,
                                      const MleTransitionUpdateConfig &cfg,
                                      BaseFloat *objf_impr_out,
                                      BaseFloat *count_out) {
  CheckUpdateStats(stats, NumTransitionIds());
  BaseFloat count_sum = 0.0, objf_impr_sum = 0.0;
  int32 num_skipped = 0, num_floored = 0;
  for (const auto &group : TransitionStatesByPdf(*this)) {
    const std::set<int32> &tstates = group.second;
    // The lowest-numbered member represents the group. It supplies the number of transitions and
    // the old probabilities against which the objective change is measured.
    int32 one_tstate = *tstates.begin();
    int32 n = NumTransitionIndices(one_tstate);
    if (n <= 1) continue;
    Vector<double> counts;
    SumGroupCounts(*this, tstates, n, stats, &counts);
    double pdf_tot = counts.Sum();
    count_sum += pdf_tot;
    if (pdf_tot < cfg.mincount) {
      num_skipped++;
      continue;
    }
    Vector<BaseFloat> old_probs(n), new_probs(n);
    for (int32 tidx = 0; tidx < n; tidx++)
      old_probs(tidx) = GetTransitionProb(PairToTransitionId(one_tstate, tidx));
    for (int32 tidx = 0; tidx < n; tidx++)
      new_probs(tidx) = counts(tidx) / pdf_tot;
    for (int32 i = 0; i < 3; i++) {
      new_probs.Scale(1.0 / new_probs.Sum());
      for (int32 tidx = 0; tidx < n; tidx++)
        new_probs(tidx) = std::max(new_probs(tidx), cfg.floor);
    }
    for (int32 tidx = 0; tidx < n; tidx++) {
      if (new_probs(tidx) == cfg.floor) num_floored++;
      double objf_change =
          counts(tidx) * (Log(new_probs(tidx)) - Log(old_probs(tidx)));
      objf_impr_sum += objf_change;
    }
    for (int32 tstate : tstates) {
      for (int32 tidx = 0; tidx < n; tidx++) {
        int32 tid = PairToTransitionId(tstate, tidx);
        log_probs_(tid) = Log(new_probs(tidx));
        if (log_probs_(tid) - log_probs_(tid) != 0.0)
          KALDI_ERR << "Log probs is inf or NaN: error in update or bad "
                    << "stats?";
      }
    }
  }
  KALDI_LOG << "Objf change is " << (objf_impr_sum / count_sum)
            << " per frame over " << count_sum << " frames; " << num_floored
            << " probabilities floored, " << num_skipped
            << " pdf-ids skipped due to insuffient data.";
  if (objf_impr_out) *objf_impr_out = objf_impr_sum;
  if (count_out) *count_out = count_sum;
  ComputeDerivedOfProbs();
}

// The pooled form of MapUpdate(). The prior is the representative member's old distribution, and
// cfg.tau is weighed against the group's total count rather than that of a single state.
// MapUpdate() has already checked tau.
void TransitionModel::MapUpdateShared(const Vector<double> &stats,
                                      const MapTransitionUpdateConfig &cfg,
                                      BaseFloat *objf_impr_out,
                                      BaseFloat *count_out) {
  CheckUpdateStats(stats, NumTransitionIds());
  BaseFloat count_sum = 0.0, objf_impr_sum = 0.0;
  for (const auto &group : TransitionStatesByPdf(*this)) {
    const std::set<int32> &tstates = group.second;
    int32 one_tstate = *tstates.begin();
    int32 n = NumTransitionIndices(one_tstate);
    if (n <= 1) continue;
    Vector<double> counts;
    SumGroupCounts(*this, tstates, n, stats, &counts);
    double pdf_tot = counts.Sum();
    count_sum += pdf_tot;
    Vector<BaseFloat> old_probs(n), new_probs(n);
    for (int32 tidx = 0; tidx < n; tidx++)
      old_probs(tidx) = GetTransitionProb(PairToTransitionId(one_tstate, tidx));
    for (int32 tidx = 0; tidx < n; tidx++)
      new_probs(tidx) =
          (counts(tidx) + old_probs(tidx) * cfg.tau) / (pdf_tot + cfg.tau);
    for (int32 tidx = 0; tidx < n; tidx++) {
      double objf_change =
          counts(tidx) * (Log(new_probs(tidx)) - Log(old_probs(tidx)));
      objf_impr_sum += objf_change;
    }
    for (int32 tstate : tstates) {
      for (int32 tidx = 0; tidx < n; tidx++) {
        int32 tid = PairToTransitionId(tstate, tidx);
        log_probs_(tid) = Log(new_probs(tidx));
        if (log_probs_(tid) - log_probs_(tid) != 0.0)
          KALDI_ERR << "Log probs is inf or NaN: error in update or bad "
                    << "stats?";
      }
    }
  }
  KALDI_LOG << "Objf change is " << (objf_impr_sum / count_sum)
            << " per frame over " << count_sum << " frames.";
  if (objf_impr_out) *objf_impr_out = objf_impr_sum;
  if (count_out) *count_out = count_sum;
  ComputeDerivedOfProbs();
}

// Two ids are equivalent when they leave the same transition-state, even if one is its self-loop
// and the other goes forward.
bool TransitionModel::TransitionIdsEquivalent(int32_t trans_id1,
                                              int32_t trans_id2) const {
  return TransitionIdToTransitionState(trans_id1) ==
         TransitionIdToTransitionState(trans_id2);
}

// Tests for HMM state 0, so a self-loop on that state also counts as a start.
bool TransitionModel::TransitionIdIsStartOfPhone(int32_t trans_id) const {
  return TransitionIdToHmmState(trans_id) == 0;
}

int32_t TransitionModel::TransitionIdToPhone(int32_t trans_id) const {
  CheckTransitionId(trans_id);
  return tuples_[id2state_[trans_id] - 1].phone;
}

int32 TransitionModel::TransitionIdToPdfClass(int32 trans_id) const {
  CheckTransitionId(trans_id);
  const HmmTopology::HmmState &state = StateOf(id2state_[trans_id]);
  return IsSelfLoop(trans_id) ? state.self_loop_pdf_class
                              : state.forward_pdf_class;
}

int32 TransitionModel::TransitionIdToHmmState(int32 trans_id) const {
  CheckTransitionId(trans_id);
  return tuples_[id2state_[trans_id] - 1].hmm_state;
}

// Lists each transition-state with its transitions in readable form. phone_names is indexed by
// phone number, and occs, when given, by pdf and not by transition-id.
void TransitionModel::Print(std::ostream &os,
                            const std::vector<std::string> &phone_names,
                            const Vector<double> *occs) {
  if (occs != nullptr && occs->Dim() != NumPdfs())
    KALDI_ERR << "TransitionModel::Print(), " << occs->Dim()
              << " occupancies for " << NumPdfs() << " pdfs.";
  bool is_hmm = IsHmm();
  for (int32 tstate = 1; tstate <= NumTransitionStates(); tstate++) {
    const Tuple &t = tuples_[tstate - 1];
    if (t.phone < 0 || static_cast<size_t>(t.phone) >= phone_names.size())
      KALDI_ERR << "TransitionModel::Print(), no name for phone " << t.phone
                << " (" << phone_names.size() << " names given)";
    os << "Transition-state " << tstate << ": phone = " << phone_names[t.phone]
       << " hmm-state = " << t.hmm_state;
    if (is_hmm)
      os << " pdf = " << t.forward_pdf << '\n';
    else
      os << " forward-pdf = " << t.forward_pdf
         << " self-loop-pdf = " << t.self_loop_pdf << '\n';
    const HmmTopology::HmmState &state = StateOf(tstate);
    for (int32 tidx = 0; tidx < NumTransitionIndices(tstate); tidx++) {
      int32 tid = PairToTransitionId(tstate, tidx);
      BaseFloat p = GetTransitionProb(tid);
      os << " Transition-id = " << tid << " p = " << p;
      bool self_loop = IsSelfLoop(tid);
      // The occupancy belongs to the pdf, so transitions that share a pdf show the same figure.
      if (occs != nullptr)
        os << " count of pdf = "
           << (*occs)(self_loop ? t.self_loop_pdf : t.forward_pdf);
      if (self_loop)
        os << " [self-loop]\n";
      else
        os << " [" << t.hmm_state << " -> " << state.transitions[tidx].first
           << "]\n";
    }
  }
}

// Collects the pdfs used by the given phones and returns true if no other phone uses any of them.
// If phone 1 uses pdfs 0 and 1 and phone 2 uses pdf 1, asking for phone 1 gives {0, 1} and false.
// The list is complete in either case, and an empty phone list gives an empty result and true.
bool GetPdfsForPhones(const TransitionModel &trans_model,
                      const std::vector<int32> &phones,
                      std::vector<int32> *pdfs) {
  if (!IsSortedAndUniq(phones))
    KALDI_ERR << "GetPdfsForPhones(): phones must be sorted and unique.";
  pdfs->clear();
  int32 n = trans_model.NumTransitionStates();
  for (int32 tstate = 1; tstate <= n; tstate++) {
    if (std::binary_search(phones.begin(), phones.end(),
                           trans_model.TransitionStateToPhone(tstate))) {
      pdfs->push_back(trans_model.TransitionStateToForwardPdf(tstate));
      pdfs->push_back(trans_model.TransitionStateToSelfLoopPdf(tstate));
    }
  }
  // The second pass does binary searches in this list, so it has to be sorted first.
  SortAndUniq(pdfs);
  for (int32 tstate = 1; tstate <= n; tstate++) {
    bool uses =
        std::binary_search(pdfs->begin(), pdfs->end(),
                           trans_model.TransitionStateToForwardPdf(tstate)) ||
        std::binary_search(pdfs->begin(), pdfs->end(),
                           trans_model.TransitionStateToSelfLoopPdf(tstate));
    if (uses && !std::binary_search(phones.begin(), phones.end(),
                                    trans_model.TransitionStateToPhone(tstate)))
      return false;
  }
  return true;
}

// Collects the phones that use at least one of the given pdfs, and returns true only if those
// phones use no pdfs outside the list. For pdfs {0} and a phone with pdfs 0 and 1, the phone is
// listed but the result is false.
bool GetPhonesForPdfs(const TransitionModel &trans_model,
                      const std::vector<int32> &pdfs,
                      std::vector<int32> *phones) {
  if (!IsSortedAndUniq(pdfs))
    KALDI_ERR << "GetPhonesForPdfs(): pdfs must be sorted and unique.";
  phones->clear();
  int32 n = trans_model.NumTransitionStates();
  auto has_pdf = [&pdfs](int32 pdf) {
    return std::binary_search(pdfs.begin(), pdfs.end(), pdf);
  };
  for (int32 tstate = 1; tstate <= n; tstate++) {
    if (has_pdf(trans_model.TransitionStateToForwardPdf(tstate)) ||
        has_pdf(trans_model.TransitionStateToSelfLoopPdf(tstate)))
      phones->push_back(trans_model.TransitionStateToPhone(tstate));
  }
  SortAndUniq(phones);
  for (int32 tstate = 1; tstate <= n; tstate++) {
    // One pdf was enough to list a phone above, but here both the forward and the self-loop pdf
    // have to be in the list, for each transition-state of that phone.
    if (std::binary_search(phones->begin(), phones->end(),
                           trans_model.TransitionStateToPhone(tstate)) &&
        !(has_pdf(trans_model.TransitionStateToForwardPdf(tstate)) &&
          has_pdf(trans_model.TransitionStateToSelfLoopPdf(tstate))))
      return false;
  }
  return true;
}

// True when transition-ids mean the same in both models, so that ids or counts from one can be
// used with the other. Probabilities are left out of the comparison and may differ.
bool TransitionModel::Compatible(const TransitionModel &other) const {
  return topo_ == other.topo_ && tuples_ == other.tuples_ &&
         state2id_ == other.state2id_ && id2state_ == other.id2state_ &&
         num_pdfs_ == other.num_pdfs_;
}

}  // namespace kaldi
