/*
 * Joins a top-level FST and one FST per nonterminal into a single decoding graph that grows while
 * it is walked. PrepareForGrammarFst must first rewrite each FST so that a state whose arcs cross
 * into another FST holds nothing else and carries a marker final cost. GrammarFstTpl then treats
 * such states specially: GetExpandedState pairs their arcs with entry or re-entry arcs of the
 * other FST, creates instances as nonterminals are entered, and caches the result. Instances refer
 * to one another by index, because the instance table may move as it grows. Write and Read store
 * just the component FSTs, and CopyToVectorFst unrolls the whole graph.
 */
#include "decoder/grammar-fst.h"

#include <fst/mutable-fst.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "base/io-funcs.h"
#include "base/kaldi-math.h"
#include "fstext/fst-properties.h"
#include "fstext/fst-read-checks.h"

namespace fst {

namespace {

// The marker final cost that PrepareForGrammarFst puts on states to be expanded. It is recognized
// by exact comparison, so it has to come through writing and reading bit for bit.
const float kSpecialWeight = KALDI_GRAMMAR_FST_SPECIAL_WEIGHT;

// True for a state that must be expanded rather than read directly; such a state is not final in
// the grammar's sense.
bool IsSpecialFinal(const TropicalWeight &w) {
  return w.Value() == kSpecialWeight;
}

// Raises unless `s` is a state of `fst`.
template <class F>
void CheckBaseState(const F &fst, int64_t s, const char *what) {
  if (s < 0 || s >= fst.NumStates())
    KALDI_ERR << what << ": state " << s << " is outside an FST with "
              << fst.NumStates() << " states";
}

// Raises unless `fst` has a start state when it has states.
template <class F>
void CheckHasStart(const F &fst, const char *what) {
  // An FST without any states passes: as the FST of a nonterminal it means that there is nothing
  // to enter, which ExpandStateUserDefined handles by producing no arcs.
  if (fst.NumStates() > 0 && fst.Start() == kNoStateId)
    KALDI_ERR << what << " has " << fst.NumStates()
              << " states but no start state";
}

// One FST as the grammar FST's Read finds it: an OpenFst header and body,
// checked before OpenFst reads them.
template <class F>
std::shared_ptr<F> ReadGrammarFstPart(std::istream &is) {
  // F may be a const type, as in the ConstFst instantiation below. Reading needs the plain type,
  // and the pointer gets its const back on return.
  typedef typename std::remove_const<F>::type Mutable;
  const char *what = "Reading grammar FST";
  FstHeader hdr;
  // The order matters: the raw header bytes are checked before OpenFst parses them, and the parsed
  // header is then used to check the body before the FST itself is built.
  CheckFstHeaderBytes(is, what);
  if (!hdr.Read(is, "unknown"))
    KALDI_ERR << "Reading FST: error reading FST header";
  CheckFstBody<StdArc>(hdr, is, what);
  // The stream is already past the header, so the parsed one is handed over here; otherwise
  // OpenFst would try to read a second header from the body.
  FstReadOptions ropts("<unspecified>", &hdr);
  std::unique_ptr<Mutable> ans(CheckedFstRead<StdArc, Mutable>(
      [&] { return Mutable::Read(is, ropts); }, what));
  if (!ans)
    KALDI_ERR << what << ": could not read the " << hdr.FstType()
              << " FST over " << hdr.ArcType() << " arcs as "
              << Mutable().Type() << " over " << StdArc::Type() << " arcs";
  // OpenFst algorithms take stored property bits at their word instead of recomputing them, so a
  // false bit could silently give wrong results later.
  if (!StoredPropertiesHold(*ans))
    KALDI_ERR << what
              << ": the stored properties of an FST disagree with its arcs";
  return std::shared_ptr<F>(ans.release());
}

}  // namespace

// Shares ownership of the FSTs instead of copying them. They must already be prepared with this
// same nonterm_phones_offset, since the offset determines how the special labels are decoded.
template <typename FST>
GrammarFstTpl<FST>::GrammarFstTpl(
    int32 nonterm_phones_offset, std::shared_ptr<FST> top_fst,
    const std::vector<std::pair<int32, std::shared_ptr<FST> > > &ifsts)
    : nonterm_phones_offset_(nonterm_phones_offset),
      top_fst_(top_fst),
      ifsts_(ifsts) {
  Init();
}

// Checks the parts and builds the tables derived from them; both the constructor and Read end up
// here. The null checks come first because the later steps dereference the FSTs, and entry_arcs_
// is sized before InitEntryArcs, which raises for an index outside it.
template <typename FST>
void GrammarFstTpl<FST>::Init() {
  if (nonterm_phones_offset_ <= 1)
    KALDI_ERR << "GrammarFst: nonterm_phones_offset must exceed 1, got "
              << nonterm_phones_offset_;
  if (top_fst_ == nullptr) KALDI_ERR << "GrammarFst: no top-level FST";
  CheckHasStart(*top_fst_, "GrammarFst: the top-level FST");
  for (size_t i = 0; i < ifsts_.size(); i++) {
    if (ifsts_[i].second == nullptr)
      KALDI_ERR << "GrammarFst: no FST for nonterminal " << ifsts_[i].first;
    CheckHasStart(*ifsts_[i].second, "GrammarFst: the FST of a nonterminal");
  }
  InitNonterminalMap();
  // Clearing before resizing leaves an empty map for each nonterminal FST. Empty is what
  // ExpandStateUserDefined takes to mean "not computed yet".
  entry_arcs_.clear();
  entry_arcs_.resize(ifsts_.size());
  // The first graph now, so that unsuitable graphs are found early; the
  // others when they are first entered.
  if (!ifsts_.empty()) InitEntryArcs(0);
  InitInstances();
}

// Maps a nonterminal symbol to its position in ifsts_. Duplicates raise because a lookup could
// reach just one of the two FSTs, and symbols below the user-defined range raise because they have
// fixed roles such as begin, end and re-enter.
template <typename FST>
void GrammarFstTpl<FST>::InitNonterminalMap() {
  nonterminal_map_.clear();
  for (size_t i = 0; i < ifsts_.size(); i++) {
    int32 nonterminal = ifsts_[i].first;
    if (nonterminal_map_.count(nonterminal))
      KALDI_ERR << "Nonterminal symbol " << nonterminal
                << " is paired with two FSTs.";
    if (nonterminal < PhoneSymbolFor(kNontermUserDefined))
      KALDI_ERR << "Nonterminal symbol " << nonterminal
                << " in input pairs, was expected to be >= "
                << PhoneSymbolFor(kNontermUserDefined);
    nonterminal_map_[nonterminal] = static_cast<int32>(i);
  }
}

// Fills entry_arcs_[i] from the arcs leaving the start state of nonterminal FST i. Returns false
// for an FST without states and leaves its map empty, so the caller must skip that FST rather than
// look up an entry.
template <typename FST>
bool GrammarFstTpl<FST>::InitEntryArcs(int32 i) {
  if (i < 0 || static_cast<size_t>(i) >= ifsts_.size() ||
      static_cast<size_t>(i) >= entry_arcs_.size() ||
      ifsts_[i].second == nullptr)
    KALDI_ERR << "GrammarFst: no nonterminal FST with index " << i;
  const FST &fst = *ifsts_[i].second;
  if (fst.NumStates() == 0) return false;
  CheckHasStart(fst, "GrammarFst: the FST of a nonterminal");
  InitEntryOrReentryArcs(fst, fst.Start(), PhoneSymbolFor(kNontermBegin),
                         &entry_arcs_[i]);
  return true;
}

// Resets the table to the top-level FST alone, as instance 0 without a parent. Expanded states and
// child instances belong to their instance, so they are dropped too.
template <typename FST>
void GrammarFstTpl<FST>::InitInstances() {
  instances_.clear();
  instances_.resize(1);
  instances_[0].ifst_index = -1;
  instances_[0].fst = top_fst_.get();
  instances_[0].parent_instance = -1;
  instances_[0].parent_state = -1;
}

// Splits a special input label, built as kNontermBigNumber + nonterminal * multiple + left-context
// phone, into its two parts. If the multiple were 1000, a label 305042 above the big number would
// give nonterminal 305 and phone 42.
template <typename FST>
void GrammarFstTpl<FST>::DecodeSymbol(Label label, int32 *nonterminal,
                                      int32 *left_context_phone) const {
  const int32 big_number = static_cast<int32>(kNontermBigNumber);
  const int32 multiple = GetEncodingMultiple(nonterm_phones_offset_);
  // Widened to 64 bits so that subtracting from a very negative label cannot overflow.
  int64_t offset = static_cast<int64_t>(label) - big_number;
  *nonterminal = static_cast<int32>(offset / multiple);
  *left_context_phone = static_cast<int32>(offset % multiple);
  // Both parts must lie in range: the nonterminal above the phone offset, the phone from 1 up to
  // the offset plus kNontermBos. Labels made with a different offset tend to fail here, hence the
  // hint in the message.
  if (offset < 0 || *nonterminal <= nonterm_phones_offset_ ||
      *left_context_phone == 0 ||
      *left_context_phone > nonterm_phones_offset_ + kNontermBos)
    KALDI_ERR << "Decoding invalid label " << label
              << ": code error or invalid --nonterm-phones-offset?";
}

// Indexes the arcs of one arrival state by left-context phone. It serves both directions: a
// nonterminal FST's start state, with #nonterm_begin, and the return state in a parent, with the
// re-enter symbol. Positions are stored rather than arcs, so they hold only while that state's
// arcs keep their order; ArcAt turns them back into arcs.
template <typename FST>
void GrammarFstTpl<FST>::InitEntryOrReentryArcs(
    const FST &fst, int32 entry_state, int32 expected_nonterminal,
    std::unordered_map<int32, int32> *phone_to_arc) {
  CheckBaseState(fst, entry_state, "GrammarFst: entry state");
  phone_to_arc->clear();
  int32 arc_index = 0;
  for (ArcIterator<FST> aiter(fst, entry_state); !aiter.Done();
       aiter.Next(), ++arc_index) {
    const StdArc &arc = aiter.Value();
    // An ordinary label has no place at an arrival state. The start state and a re-entry state
    // differ just in the wording of the error.
    if (arc.ilabel <= static_cast<int32>(kNontermBigNumber)) {
      if (entry_state == fst.Start())
        KALDI_ERR << "There is something wrong with the graph; did you forget "
                     "to add #nonterm_begin and #nonterm_end to the "
                     "non-top-level FSTs before compiling?";
      KALDI_ERR << "There is something wrong with the graph; re-entry state "
                   "is not as anticipated.";
    }
    int32 nonterminal, left_context_phone;
    DecodeSymbol(arc.ilabel, &nonterminal, &left_context_phone);
    if (nonterminal != expected_nonterminal)
      KALDI_ERR << "Expected arcs from this state to have nonterminal-symbol "
                << expected_nonterminal << ", but got " << nonterminal;
    // A phone must pick exactly one arc, or a crossing would be ambiguous. At start states
    // PrepareForGrammarFst ensures this by merging arcs with equal labels.
    if (!phone_to_arc->emplace(left_context_phone, arc_index).second)
      KALDI_ERR << "Two arcs had the same left-context phone.";
  }
}

// The top-level FST is instance 0, so its state number is already a valid grammar state id. A
// missing start state stays kNoStateId, which CopyToVectorFst tests for.
template <typename FST>
typename GrammarFstTpl<FST>::StateId GrammarFstTpl<FST>::Start() const {
  if (top_fst_ == nullptr)
    KALDI_ERR << "GrammarFst: Start() of an empty grammar FST";
  return static_cast<StateId>(top_fst_->Start());
}

// Only states of the top-level FST can be final, since an utterance cannot end inside a
// nonterminal.
template <typename FST>
typename GrammarFstTpl<FST>::Weight GrammarFstTpl<FST>::Final(StateId s) const {
  if (top_fst_ == nullptr)
    KALDI_ERR << "GrammarFst: Final() of an empty grammar FST";
  // States of instances other than 0 are never final.
  if (s != static_cast<StateId>(static_cast<int32>(s))) return Weight::Zero();
  // A negative id such as -1 gets past the test above, because sign extension gives it back
  // unchanged, and raises here.
  CheckBaseState(*top_fst_, s, "GrammarFst::Final");
  Weight ans = top_fst_->Final(static_cast<BaseStateId>(s));
  // The marker cost asks for expansion and is not a real final cost, so it must not leak out as a
  // probability of stopping.
  return IsSpecialFinal(ans) ? Weight::Zero() : ans;
}

// Splits a grammar state id: the upper 32 bits are the instance, the lower 32 the state in that
// instance's FST. For example 8589934599 = 2 * 2^32 + 7 is state 7 of instance 2. The returned
// reference may dangle once another instance is added, so don't hold it across an expansion.
template <typename FST>
const typename GrammarFstTpl<FST>::FstInstance &
GrammarFstTpl<FST>::CheckedInstance(StateId s, BaseStateId *base_state) const {
  int64_t instance_id = s >> 32;
  if (instance_id < 0 ||
      static_cast<uint64_t>(instance_id) >= instances_.size())
    KALDI_ERR << "GrammarFst: state " << s << " names instance " << instance_id
              << " of " << instances_.size();
  const FstInstance &instance = instances_[instance_id];
  if (instance.fst == nullptr)
    KALDI_ERR << "GrammarFst: instance " << instance_id << " has no FST";
  *base_state = static_cast<int32>(s);
  CheckBaseState(*instance.fst, *base_state, "GrammarFst");
  return instance;
}

template <typename FST>
size_t GrammarFstTpl<FST>::NumInputEpsilons(StateId s) const {
  BaseStateId base_state;
  const FstInstance &instance = CheckedInstance(s, &base_state);
  // Crossing arcs carry special labels in the stored FST but become input-epsilon arcs once
  // expanded. The answer 1 says that there are some, not how many: a state with 40 crossing arcs
  // also gives 1.
  if (IsSpecialFinal(instance.fst->Final(base_state))) return 1;
  return instance.fst->NumInputEpsilons(base_state);
}

// Returns the expansion of a marked state, computing it on the first request and caching it in its
// instance. The result is shared, so a caller's copy stays valid however the instance table
// changes.
template <typename FST>
std::shared_ptr<typename GrammarFstTpl<FST>::ExpandedState>
GrammarFstTpl<FST>::GetExpandedState(int32 instance_id, BaseStateId state_id) {
  if (instance_id < 0 || static_cast<size_t>(instance_id) >= instances_.size())
    KALDI_ERR << "GrammarFst: no instance " << instance_id;
  auto &expanded = instances_[instance_id].expanded_states;
  auto iter = expanded.find(state_id);
  // A null entry counts as absent and is computed again.
  if (iter != expanded.end() && iter->second != nullptr) return iter->second;
  std::shared_ptr<ExpandedState> ans = ExpandState(instance_id, state_id);
  // ExpandState may have added instances: look the instance up again.
  instances_[instance_id].expanded_states[state_id] = ans;
  return ans;
}

// Picks the expansion from the first arc alone. That suffices for a prepared FST, where such a
// state holds one kind of crossing; the two functions called here check the remaining arcs as they
// go.
template <typename FST>
std::shared_ptr<typename GrammarFstTpl<FST>::ExpandedState>
GrammarFstTpl<FST>::ExpandState(int32 instance_id, BaseStateId state_id) {
  const FstInstance &instance = instances_[instance_id];
  if (instance.fst == nullptr)
    KALDI_ERR << "GrammarFst: instance " << instance_id << " has no FST";
  const FST &fst = *instance.fst;
  CheckBaseState(fst, state_id, "GrammarFst: expanding");
  ArcIterator<FST> aiter(fst, state_id);
  if (aiter.Done() ||
      aiter.Value().ilabel <= static_cast<int32>(kNontermBigNumber))
    KALDI_ERR << "Something is not right; did you call PrepareForGrammarFst()?";
  int32 nonterminal, left_context_phone;
  DecodeSymbol(aiter.Value().ilabel, &nonterminal, &left_context_phone);
  if (nonterminal == PhoneSymbolFor(kNontermEnd))
    return ExpandStateEnd(instance_id, state_id);
  if (nonterminal >= PhoneSymbolFor(kNontermUserDefined))
    return ExpandStateUserDefined(instance_id, state_id);
  // The begin and re-enter symbols land here. They mark arrival states, whose arcs are consumed as
  // the second half of a crossing and are never a reason to expand.
  KALDI_ERR << "Encountered unexpected type of nonterminal " << nonterminal
            << " while expanding state.";
  return nullptr;
}

namespace {

// The arc crossing from `leaving` (in one FST) to the destination of
// `arriving` (in another): no input label, the arriving output label, the
// two costs plus the correction that undoes the 1/n share the lexicon gave
// each context.
StdArc CombineArcs(const StdArc &leaving, const StdArc &arriving,
                   float cost_correction) {
  // The combined arc has room for one output label and takes the arriving one, so a label here
  // would be lost. Preparation moves such labels onto an epsilon arc in front of the crossing.
  if (leaving.olabel != 0)
    KALDI_ERR << "GrammarFst: an arc leaving an FST has output label "
              << leaving.olabel << " (did you call PrepareForGrammarFst()?)";
  // With 4 contexts the correction is -log(4), about -1.386. A leaving cost of 0.5 and an arriving
  // cost of 1.386 then combine to 0.5, as if the context had been known all along.
  return StdArc(0, arriving.olabel,
                TropicalWeight(cost_correction + leaving.weight.Value() +
                               arriving.weight.Value()),
                arriving.nextstate);
}

// The arc `index` of state `s` of `fst`, checked.
template <class F>
StdArc ArcAt(const F &fst, int32 s, int32 index) {
  CheckBaseState(fst, s, "GrammarFst");
  if (index < 0 || static_cast<size_t>(index) >= fst.NumArcs(s))
    KALDI_ERR << "GrammarFst: arc index " << index << " is outside state " << s
              << " with " << fst.NumArcs(s) << " arcs";
  // Returned by value, because a reference from the iterator need not outlive it.
  ArcIterator<F> aiter(fst, s);
  aiter.Seek(index);
  return aiter.Value();
}

}  // namespace

// Expands the end of a nonterminal: each #nonterm_end arc is joined to the parent's re-entry arc
// for the same left-context phone. The new arcs lead to states of the parent instance, one level
// up.
template <typename FST>
std::shared_ptr<typename GrammarFstTpl<FST>::ExpandedState>
GrammarFstTpl<FST>::ExpandStateEnd(int32 instance_id, BaseStateId state_id) {
  // Instance 0 is the top-level FST and has nowhere to return to.
  if (instance_id == 0)
    KALDI_ERR << "Did not expect #nonterm_end symbol in FST-instance 0.";
  const FstInstance &instance = instances_[instance_id];
  int32 parent_id = instance.parent_instance;
  if (parent_id < 0 || static_cast<size_t>(parent_id) >= instances_.size() ||
      instances_[parent_id].fst == nullptr)
    KALDI_ERR << "GrammarFst: instance " << instance_id
              << " has no parent instance " << parent_id;
  const FST &fst = *instance.fst;
  const FST &parent_fst = *instances_[parent_id].fst;
  auto ans = std::make_shared<ExpandedState>();
  ans->dest_fst_instance = parent_id;
  // The re-entry arcs share the probability among n contexts, where n is the size of this map;
  // subtracting log(n) takes that share out again.
  const float cost_correction =
      -std::log(static_cast<float>(instance.parent_reentry_arcs.size()));
  for (ArcIterator<FST> aiter(fst, state_id); !aiter.Done(); aiter.Next()) {
    const StdArc &leaving = aiter.Value();
    int32 nonterminal, left_context_phone;
    DecodeSymbol(leaving.ilabel, &nonterminal, &left_context_phone);
    if (nonterminal != PhoneSymbolFor(kNontermEnd))
      KALDI_ERR << "GrammarFst: more than one nonterminal leaves a state; did "
                   "you use PrepareForGrammarFst()?";
    // The phone encoded on the leaving arc selects where to resume in the parent. The map was
    // built when this instance was created, for its own return state.
    auto reentry = instance.parent_reentry_arcs.find(left_context_phone);
    if (reentry == instance.parent_reentry_arcs.end())
      KALDI_ERR << "FST with index " << instance.ifst_index
                << " ends with left-context-phone " << left_context_phone
                << " but parent FST does not support that left-context "
                   "at the return point.";
    StdArc arriving = ArcAt(parent_fst, instance.parent_state, reentry->second);
    ans->arcs.push_back(CombineArcs(leaving, arriving, cost_correction));
  }
  return ans;
}

// Finds or creates the instance entered from instance_id through this nonterminal and returning to
// `state`. The return state is part of the identity: two uses of one nonterminal that return to
// different states get separate instances, while repeated requests for the same use share one.
template <typename FST>
int32 GrammarFstTpl<FST>::GetChildInstanceId(int32 instance_id,
                                             int32 nonterminal, int32 state) {
  // The nonterminal fills the upper half and the state the lower, so nonterminal 305 returning to
  // state 12 has key 305 * 2^32 + 12. Keys are distinct because the caller has checked that the
  // state is not negative.
  int64_t key = (static_cast<int64_t>(nonterminal) << 32) + state;
  auto &children = instances_[instance_id].child_instances;
  auto found = children.find(key);
  if (found != children.end()) {
    if (found->second < 0 ||
        static_cast<size_t>(found->second) >= instances_.size())
      KALDI_ERR << "GrammarFst: child instance " << found->second
                << " does not exist";
    return found->second;
  }
  auto map_iter = nonterminal_map_.find(nonterminal);
  if (map_iter == nonterminal_map_.end())
    KALDI_ERR << "Nonterminal " << nonterminal
              << " was requested, but there is no FST for it.";
  int32 ifst_index = map_iter->second;
  if (ifst_index < 0 || static_cast<size_t>(ifst_index) >= ifsts_.size() ||
      ifsts_[ifst_index].second == nullptr)
    KALDI_ERR << "GrammarFst: nonterminal " << nonterminal
              << " maps to FST index " << ifst_index << " of " << ifsts_.size();
  // Instance ids are int32 and have to fit the upper half of a grammar state id.
  if (instances_.size() >=
      static_cast<size_t>(std::numeric_limits<int32>::max()))
    KALDI_ERR << "GrammarFst: too many FST instances";
  FstInstance child;
  child.ifst_index = ifst_index;
  child.fst = ifsts_[ifst_index].second.get();
  child.parent_instance = instance_id;
  child.parent_state = state;
  // Done while the child is still a local object, so if the return state is unsuitable and this
  // raises, the instance table is left as it was.
  InitEntryOrReentryArcs(*instances_[instance_id].fst, state,
                         PhoneSymbolFor(kNontermReenter),
                         &child.parent_reentry_arcs);
  int32 child_id = static_cast<int32>(instances_.size());
  // This may move the table, which would invalidate the reference `children` taken above; the
  // parent is therefore looked up afresh below.
  instances_.push_back(std::move(child));
  instances_[instance_id].child_instances[key] = child_id;
  return child_id;
}

// Expands the start of a nonterminal: each leaving arc is joined to the child FST's entry arc for
// the same left-context phone. The original destination is not where the new arc goes; it becomes
// the state to return to when the child ends.
template <typename FST>
std::shared_ptr<typename GrammarFstTpl<FST>::ExpandedState>
GrammarFstTpl<FST>::ExpandStateUserDefined(int32 instance_id,
                                           BaseStateId state_id) {
  auto ans = std::make_shared<ExpandedState>();
  int32 dest_instance = -1;
  // Copies: instances_ may grow (and move) inside the loop.
  const FST *fst = instances_[instance_id].fst;
  for (ArcIterator<FST> aiter(*fst, state_id); !aiter.Done(); aiter.Next()) {
    // The FST is owned by a shared pointer outside the instance table, so the iterator and the
    // pointer `fst` survive the growth that GetChildInstanceId may cause.
    const StdArc leaving = aiter.Value();
    int32 nonterminal, left_context_phone;
    DecodeSymbol(leaving.ilabel, &nonterminal, &left_context_phone);
    CheckBaseState(*fst, leaving.nextstate, "GrammarFst: return state");
    int32 child_id =
        GetChildInstanceId(instance_id, nonterminal, leaving.nextstate);
    // An ExpandedState records a single destination instance for its arcs, so they must agree on
    // the nonterminal and the return state.
    if (dest_instance < 0) {
      dest_instance = child_id;
    } else if (dest_instance != child_id) {
      KALDI_ERR << "Same state leaves to different FST instances "
                   "(Did you use PrepareForGrammarFst()?)";
    }
    // Taken after GetChildInstanceId, so growth of the table has already happened in this round.
    const FstInstance &child = instances_[child_id];
    if (child.fst == nullptr || child.ifst_index < 0 ||
        static_cast<size_t>(child.ifst_index) >= entry_arcs_.size())
      KALDI_ERR << "GrammarFst: child instance " << child_id
                << " has no nonterminal FST";
    const FST &child_fst = *child.fst;
    int32 child_ifst = child.ifst_index;
    // Entry arcs are computed on first use and kept per nonterminal FST, shared by its instances.
    // For an FST without states the map stays empty and this state ends up with no arcs, a dead
    // end.
    if (entry_arcs_[child_ifst].empty() && !InitEntryArcs(child_ifst))
      continue;  // The empty FST: nothing to enter.
    const std::unordered_map<int32, int32> &entry_arcs =
        entry_arcs_[child_ifst];
    // The entry-side counterpart of the correction in ExpandStateEnd, with n the number of entry
    // arcs of the child FST.
    const float cost_correction =
        -std::log(static_cast<float>(entry_arcs.size()));
    auto entry = entry_arcs.find(left_context_phone);
    if (entry == entry_arcs.end())
      KALDI_ERR << "FST for nonterminal " << nonterminal
                << " does not have an entry point for left-context-phone "
                << left_context_phone;
    StdArc arriving = ArcAt(child_fst, child_fst.Start(), entry->second);
    ans->arcs.push_back(CombineArcs(leaving, arriving, cost_correction));
  }
  ans->dest_fst_instance = dest_instance;
  return ans;
}

// Writes a token, the format number, the count of nonterminal FSTs, the phone offset, the
// top-level FST, then symbol and FST pairs, and a closing token. Read depends on this exact order.
// Instances and entry arcs are left out, as Init rebuilds them.
template <typename FST>
void GrammarFstTpl<FST>::Write(std::ostream &os, bool binary) const {
  if (!binary)
    KALDI_ERR << "GrammarFstTpl<FST>::Write only supports binary mode.";
  if (top_fst_ == nullptr)
    KALDI_ERR << "GrammarFst: cannot write an empty grammar FST";
  // Checked before the first byte goes out, so that a missing FST cannot leave a half-written
  // object in the stream.
  for (const auto &p : ifsts_)
    if (p.second == nullptr)
      KALDI_ERR << "GrammarFst: no FST for nonterminal " << p.first;
  const int32 format = 1, num_ifsts = static_cast<int32>(ifsts_.size());
  kaldi::WriteToken(os, binary, "<GrammarFst>");
  kaldi::WriteBasicType(os, binary, format);
  kaldi::WriteBasicType(os, binary, num_ifsts);
  kaldi::WriteBasicType(os, binary, nonterm_phones_offset_);
  FstWriteOptions wopts("unknown");
  if (!top_fst_->Write(os, wopts))
    KALDI_ERR << "GrammarFst: error writing the top-level FST";
  for (const auto &p : ifsts_) {
    kaldi::WriteBasicType(os, binary, p.first);
    if (!p.second->Write(os, wopts))
      KALDI_ERR << "GrammarFst: error writing the FST of nonterminal "
                << p.first;
  }
  kaldi::WriteToken(os, binary, "</GrammarFst>");
  if (!os.good()) KALDI_ERR << "GrammarFst: error writing the stream";
}

// Reads into a separate object and moves it into place at the end, so an error on the way, which
// raises, leaves this object unchanged.
template <typename FST>
void GrammarFstTpl<FST>::Read(std::istream &is, bool binary) {
  if (!binary)
    KALDI_ERR << "GrammarFstTpl<FST>::Read only supports binary mode.";
  GrammarFstTpl<FST> read;
  int32 format = 1, num_ifsts = 0;
  kaldi::ExpectToken(is, binary, "<GrammarFst>");
  kaldi::ReadBasicType(is, binary, &format);
  if (format != 1)
    KALDI_ERR << "This version of the code cannot read this GrammarFst, "
                 "update your code.";
  kaldi::ReadBasicType(is, binary, &num_ifsts);
  if (num_ifsts < 0)
    KALDI_ERR << "GrammarFst: bad number of nonterminal FSTs " << num_ifsts;
  kaldi::ReadBasicType(is, binary, &read.nonterm_phones_offset_);
  read.top_fst_ = ReadGrammarFstPart<FST>(is);
  // The list grows one entry at a time, so an overlarge count runs into the end of the stream
  // rather than causing one huge allocation up front.
  for (int32 i = 0; i < num_ifsts; i++) {
    int32 nonterminal;
    kaldi::ReadBasicType(is, binary, &nonterminal);
    read.ifsts_.emplace_back(nonterminal, ReadGrammarFstPart<FST>(is));
  }
  kaldi::ExpectToken(is, binary, "</GrammarFst>");
  // Run before the move. Instances hold raw pointers to the FSTs, and these stay right because the
  // FSTs themselves keep their addresses under the shared pointers.
  read.Init();
  *this = std::move(read);
}

// The member functions are defined in this source file, so another FST type needs its own
// instantiation here, and one for CopyToVectorFst below if that is used.
template class GrammarFstTpl<const ConstFst<StdArc> >;
template class GrammarFstTpl<StdVectorFst>;

// Unrolls the reachable part of the grammar into an ordinary FST, giving states consecutive
// numbers as they are found. Nested uses create new instances, so a nonterminal that can reach
// itself has no finite copy and the walk keeps growing.
template <typename FST>
void CopyToVectorFst(GrammarFstTpl<FST> *grammar_fst,
                     VectorFst<StdArc> *vector_fst) {
  typedef GrammarFstArc::StateId GrammarStateId;
  // Comes before the start test, so that a grammar without a start state yields an empty FST and
  // not the old contents.
  vector_fst->DeleteStates();
  GrammarStateId start = grammar_fst->Start();
  if (start == kNoStateId) return;
  std::unordered_map<GrammarStateId, StdArc::StateId> state_map;
  std::vector<std::pair<GrammarStateId, StdArc::StateId> > queue;
  state_map[start] = vector_fst->AddState();
  // The first state added to an emptied VectorFst is number 0.
  vector_fst->SetStart(0);
  queue.emplace_back(start, 0);
  // Taken from the back, so the walk is depth first; the order affects the numbering and not the
  // result.
  while (!queue.empty()) {
    GrammarStateId s = queue.back().first;
    StdArc::StateId t = queue.back().second;
    queue.pop_back();
    vector_fst->SetFinal(t, grammar_fst->Final(s));
    for (ArcIterator<GrammarFstTpl<FST> > aiter(*grammar_fst, s); !aiter.Done();
         aiter.Next()) {
      const GrammarFstArc &arc = aiter.Value();
      // The 0 is a placeholder. If the state is new it is replaced at once by the number of a
      // fresh state, which is also queued; otherwise the existing number is used.
      auto ins = state_map.emplace(arc.nextstate, 0);
      if (ins.second) {
        ins.first->second = vector_fst->AddState();
        queue.emplace_back(arc.nextstate, ins.first->second);
      }
      vector_fst->AddArc(
          t, StdArc(arc.ilabel, arc.olabel, arc.weight, ins.first->second));
    }
  }
}

template void CopyToVectorFst<const ConstFst<StdArc> >(
    GrammarFstTpl<const ConstFst<StdArc> > *, VectorFst<StdArc> *);
template void CopyToVectorFst<StdVectorFst>(GrammarFstTpl<StdVectorFst> *,
                                            VectorFst<StdArc> *);

// ---------------------------------------------------------------------------
// PrepareForGrammarFst.

namespace {

// If state s of *fst has several arcs with one input label, those arcs move
// behind one new state: s keeps one arc per label to it (the log-sum of
// their costs), the new state has an input-epsilon arc per moved arc (its
// cost less that sum), so the FST stays stochastic where it was.
void InputDeterminizeSingleState(StdArc::StateId s, VectorFst<StdArc> *fst) {
  struct LabelInfo {
    int count = 0;
    float tot_cost = 0.0;
    StdArc::StateId new_state = kNoStateId;
  };
  std::unordered_map<int32, LabelInfo> labels;
  bool deterministic = true;
  // The first pass just counts and sums per label, so a state that is already deterministic is
  // left untouched.
  for (ArcIterator<VectorFst<StdArc> > aiter(*fst, s); !aiter.Done();
       aiter.Next()) {
    const StdArc &arc = aiter.Value();
    LabelInfo &info = labels[arc.ilabel];
    if (info.count++ == 0) {
      info.tot_cost = arc.weight.Value();
    } else {
      // Adds probabilities held as negated logs. Two arcs of cost 1.386 (0.25 each) give 0.693
      // (0.5); each moved arc then keeps 1.386 - 0.693 = 0.693, and a path through both arcs costs
      // 1.386 as before.
      info.tot_cost = -kaldi::LogAdd(-info.tot_cost, -arc.weight.Value());
      deterministic = false;
    }
  }
  if (deterministic) return;
  std::vector<StdArc> kept;
  std::vector<StdArc> old_arcs;
  // Copied first, because the loop below adds states and arcs to the same FST.
  for (ArcIterator<VectorFst<StdArc> > aiter(*fst, s); !aiter.Done();
       aiter.Next())
    old_arcs.push_back(aiter.Value());
  for (const StdArc &arc : old_arcs) {
    LabelInfo &info = labels[arc.ilabel];
    if (info.count == 1) {
      kept.push_back(arc);
      continue;
    }
    if (info.new_state == kNoStateId) {
      info.new_state = fst->AddState();
      // The shared arc has no output label, since the merged arcs may differ in theirs; the labels
      // stay on the moved arcs.
      kept.push_back(
          StdArc(arc.ilabel, 0, TropicalWeight(info.tot_cost), info.new_state));
    }
    fst->AddArc(info.new_state,
                StdArc(0, arc.olabel,
                       TropicalWeight(arc.weight.Value() - info.tot_cost),
                       arc.nextstate));
  }
  fst->DeleteArcs(s);
  for (const StdArc &arc : kept) fst->AddArc(s, arc);
}

// The work of PrepareForGrammarFst on one FST.
class GrammarFstPreparer {
 public:
  typedef StdArc Arc;
  typedef Arc::StateId StateId;
  typedef Arc::Weight Weight;

  GrammarFstPreparer(int32 nonterm_phones_offset, VectorFst<StdArc> *fst)
      : offset_(nonterm_phones_offset),
        multiple_(GetEncodingMultiple(nonterm_phones_offset)),
        fst_(fst) {}

  // Visits the states in order and rewrites those with special labels. The states that
  // InsertEpsilonsForState appends have one category and no output labels, so on their own visit
  // they take the other branch and the loop ends.
  void Prepare() {
    if (fst_->Start() == kNoStateId) KALDI_ERR << "FST has no states.";
    // States added on the way are visited too.
    for (StateId s = 0; s < fst_->NumStates(); s++) {
      if (!IsSpecialState(s)) continue;
      // This call also validates the state, so it must come before either rewrite.
      if (NeedEpsilons(s)) {
        // The crossing arcs now leave new states, visited later.
        InsertEpsilonsForState(s);
      } else {
        FixArcsToFinalStates(s);
        MaybeAddFinalProbToState(s);
        // One entry arc per left-context phone at a graph's start state.
        if (s == fst_->Start() && IsEntryState(s))
          InputDeterminizeSingleState(s, fst_);
      }
    }
  }

 private:
  // How arcs of one state group: crossing arcs of one category go to one
  // instance and leave one new state.
  struct ArcCategory {
    int32 nonterminal;  // 0 for an ordinary arc
    StateId nextstate;  // the destination for user-defined nonterminals
    int32 olabel;       // the output label for #nonterm_end and user-defined
    // A strict ordering over all three fields, as std::set and std::map need: two arcs share a new
    // state just when none of the fields differs.
    bool operator<(const ArcCategory &o) const {
      if (nonterminal != o.nonterminal) return nonterminal < o.nonterminal;
      if (nextstate != o.nextstate) return nextstate < o.nextstate;
      return olabel < o.olabel;
    }
  };

  // User-defined nonterminals occupy the ids from kNontermUserDefined upward, which is why they
  // are tested with >= and the built-in ones with ==.
  int32 Symbol(NonterminalValues n) const {
    return offset_ + static_cast<int32>(n);
  }

  // The nonterminal encoded in a special input label.
  int32 NonterminalOf(int32 ilabel) const {
    // The integer division discards the left-context phone, which plays no part in grouping the
    // arcs.
    return static_cast<int32>(
        (static_cast<int64_t>(ilabel) - kNontermBigNumber) / multiple_);
  }

  void CheckState(StateId s) const {
    if (s < 0 || s >= fst_->NumStates())
      KALDI_ERR << "PrepareForGrammarFst: arc to state " << s
                << ", outside the FST of " << fst_->NumStates() << " states";
  }

  bool IsSpecialState(StateId s) const {
    // Only prepared FSTs carry the marker cost. This warns and lets the work go on.
    if (IsSpecialFinal(fst_->Final(s)))
      KALDI_WARN << "It looks like you are calling PrepareForGrammarFst twice.";
    for (ArcIterator<VectorFst<Arc> > aiter(*fst_, s); !aiter.Done();
         aiter.Next())
      if (aiter.Value().ilabel >= kNontermBigNumber) return true;
    return false;
  }

  // One matching arc settles it, as Prepare asks this after NeedEpsilons has ruled out a mix of
  // categories.
  bool IsEntryState(StateId s) const {
    for (ArcIterator<VectorFst<Arc> > aiter(*fst_, s); !aiter.Done();
         aiter.Next())
      if (aiter.Value().ilabel >= kNontermBigNumber &&
          NonterminalOf(aiter.Value().ilabel) == Symbol(kNontermBegin))
        return true;
    return false;
  }

  // Decides which arcs may leave from one state. User-defined arcs are split by destination,
  // because the return state determines the child instance, and by output label. #nonterm_end arcs
  // all return to the same parent, so just their label counts. Begin and re-enter arcs are never
  // split: their labels remain on the arriving side.
  ArcCategory CategoryOf(const Arc &arc) const {
    ArcCategory c;
    if (arc.ilabel < kNontermBigNumber) {
      c.nonterminal = 0;
      c.nextstate = kNoStateId;
      c.olabel = 0;
      return c;
    }
    c.nonterminal = NonterminalOf(arc.ilabel);
    if (c.nonterminal <= offset_)
      KALDI_ERR << "Problem decoding nonterminal symbol "
                   "(wrong --nonterm-phones-offset option?), ilabel="
                << arc.ilabel;
    if (c.nonterminal >= Symbol(kNontermUserDefined)) {
      c.nextstate = arc.nextstate;
      c.olabel = arc.olabel;
    } else {
      c.nextstate = kNoStateId;
      c.olabel = c.nonterminal == Symbol(kNontermEnd) ? arc.olabel : 0;
    }
    return c;
  }

  // Checks the special state s and tells whether its crossing arcs must
  // move to new states: arcs of more than one category (a final cost counts
  // as an ordinary arc), or output labels on crossing arcs.
  bool NeedEpsilons(StateId s) const {
    std::set<ArcCategory> categories;
    // The marker will occupy the state's final cost, so a real final cost cannot stay beside
    // crossing arcs.
    if (fst_->Final(s) != Weight::Zero())
      categories.insert(ArcCategory{0, kNoStateId, 0});
    for (ArcIterator<VectorFst<Arc> > aiter(*fst_, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      CheckState(arc.nextstate);
      ArcCategory c = CategoryOf(arc);
      categories.insert(c);
      if (c.nonterminal >= Symbol(kNontermUserDefined)) {
        // The first arc is enough to look at: a state that mixes re-enter arcs with other kinds
        // raises when it is examined itself.
        ArcIterator<VectorFst<Arc> > next(*fst_, arc.nextstate);
        if (next.Done())
          KALDI_ERR << "Destination state of a user-defined nonterminal "
                       "has no arcs leaving it.";
        if (next.Value().ilabel < kNontermBigNumber ||
            NonterminalOf(next.Value().ilabel) != Symbol(kNontermReenter))
          KALDI_ERR << "Expected arcs with user-defined nonterminals to be "
                       "followed by arcs with kNontermReenter.";
      }
      // Entry arcs are looked up at the start state alone, so anywhere else they could never be
      // used.
      if (c.nonterminal == Symbol(kNontermBegin) && s != fst_->Start())
        KALDI_ERR << "#nonterm_begin symbol is present but this is not the "
                     "first state.  Did you do fstdeterminizestar while "
                     "compiling?";
      // A crossing skips this destination and goes straight to the parent's state, so arcs leaving
      // it would be lost. Its final cost is kept by FixArcsToFinalStates.
      if (c.nonterminal == Symbol(kNontermEnd) &&
          (fst_->NumArcs(arc.nextstate) != 0 ||
           fst_->Final(arc.nextstate) == Weight::Zero()))
        KALDI_ERR << "Arc with kNontermEnd is not the final arc.";
    }
    if (categories.size() > 1) {
      for (const ArcCategory &c : categories)
        if (c.nonterminal == Symbol(kNontermBegin) ||
            c.nonterminal == Symbol(kNontermReenter))
          KALDI_ERR << "We do not expect states with arcs of type "
                       "kNontermBegin/kNontermReenter coming out of them, to "
                       "also have other types of arc.";
      return true;
    }
    // With a single category, the arcs still have to move if they carry an output label, since
    // CombineArcs accepts none on the leaving side. A user-defined category with label 7 gives
    // true, one with label 0 false.
    return categories.begin()->olabel != 0;
  }

  // Arcs with #nonterm_end whose destination has a final cost other than
  // One go instead to one shared state of final cost One, the cost moved
  // into the arc.
  void FixArcsToFinalStates(StateId s) {
    for (MutableArcIterator<VectorFst<Arc> > aiter(fst_, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      if (arc.ilabel < kNontermBigNumber ||
          NonterminalOf(arc.ilabel) != Symbol(kNontermEnd))
        continue;
      Weight final = fst_->Final(arc.nextstate);
      if (final == Weight::One()) continue;
      // Created when first needed and then shared by the whole FST.
      if (simple_final_state_ == kNoStateId) {
        simple_final_state_ = fst_->AddState();
        fst_->SetFinal(simple_final_state_, Weight::One());
      }
      // The final cost would otherwise vanish, because expansion reads the arc but not its
      // destination. An arc of cost 0.5 into a state of final cost 1.2 becomes an arc of cost 1.7.
      arc.weight = Times(arc.weight, final);
      arc.nextstate = simple_final_state_;
      aiter.SetValue(arc);
    }
  }

  // Marks s, whose arcs all carry one crossing category, with the special
  // final cost when they leave its FST (#nonterm_end, user-defined).
  void MaybeAddFinalProbToState(StateId s) {
    // Setting the marker would overwrite a real final cost. NeedEpsilons sends such states to
    // InsertEpsilonsForState instead.
    if (fst_->Final(s) != Weight::Zero())
      KALDI_ERR << "State already final-prob.";
    ArcIterator<VectorFst<Arc> > aiter(*fst_, s);
    if (aiter.Done()) KALDI_ERR << "PrepareForGrammarFst: state without arcs";
    int32 nonterminal = NonterminalOf(aiter.Value().ilabel);
    if (nonterminal < Symbol(kNontermBegin))
      KALDI_ERR << "PrepareForGrammarFst: unexpected nonterminal "
                << nonterminal;
    // Begin and re-enter states get no marker: they are where a crossing arrives, and their arcs
    // are read through the phone maps without expansion.
    if (nonterminal == Symbol(kNontermEnd) ||
        nonterminal >= Symbol(kNontermUserDefined))
      fst_->SetFinal(s, Weight(kSpecialWeight));
  }

  // Ordinary arcs stay at s; each category of crossing arcs moves behind a
  // new state, reached by an input-epsilon arc carrying the category's
  // output label and the log-sum of the moved arcs' costs.
  void InsertEpsilonsForState(StateId s) {
    // Holds, per category, the new state and the running cost of the arcs that will move there.
    // The totals must be complete before the second pass, which subtracts them.
    std::map<ArcCategory, std::pair<StateId, float> > category_to_state;
    for (ArcIterator<VectorFst<Arc> > aiter(*fst_, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      ArcCategory c = CategoryOf(arc);
      if (c.nonterminal == 0) continue;
      if (c.nonterminal == Symbol(kNontermBegin) ||
          c.nonterminal == Symbol(kNontermReenter))
        KALDI_ERR << "Something went wrong; did not expect to insert epsilons "
                     "for this type of state.";
      auto iter = category_to_state.find(c);
      if (iter == category_to_state.end()) {
        // Categories are numbered in the order in which they are first met, each starting from the
        // cost of its first arc.
        category_to_state[c] =
            std::make_pair(fst_->AddState(), arc.weight.Value());
      } else {
        iter->second.second =
            -kaldi::LogAdd(-iter->second.second, -arc.weight.Value());
      }
    }
    if (category_to_state.empty())
      KALDI_ERR << "PrepareForGrammarFst: no crossing arcs to move";
    std::vector<Arc> arcs_here;
    for (const auto &p : category_to_state)
      arcs_here.push_back(
          Arc(0, p.first.olabel, Weight(p.second.second), p.second.first));
    // A copy of the arcs, since the FST is changed while they are handed out.
    std::vector<Arc> old_arcs;
    for (ArcIterator<VectorFst<Arc> > aiter(*fst_, s); !aiter.Done();
         aiter.Next())
      old_arcs.push_back(aiter.Value());
    for (const Arc &arc : old_arcs) {
      ArcCategory c = CategoryOf(arc);
      if (c.nonterminal == 0) {
        arcs_here.push_back(arc);
        continue;
      }
      const std::pair<StateId, float> &dest = category_to_state[c];
      // The category holds the arc's own output label for both kinds that get here, so the moved
      // arc ends up with label 0, as a crossing requires. Costs of 1.204 and 2.303 (0.3 and 0.1)
      // put 0.916 (0.4) on the epsilon arc and leave 0.288 and 1.386 (0.75 and 0.25) behind it.
      Arc moved(arc.ilabel, arc.olabel == c.olabel ? 0 : arc.olabel,
                Weight(arc.weight.Value() - dest.second), arc.nextstate);
      fst_->AddArc(dest.first, moved);
    }
    // Replaces the arcs of s but not its final cost, which stays valid because s is now an
    // ordinary state.
    fst_->DeleteArcs(s);
    for (const Arc &arc : arcs_here) fst_->AddArc(s, arc);
  }

  int32 offset_;
  int32 multiple_;
  // Not owned; edited in place.
  VectorFst<StdArc> *fst_;
  // The shared destination set up by FixArcsToFinalStates, or kNoStateId while none was needed.
  StateId simple_final_state_ = kNoStateId;
};

}  // namespace

// Readies one FST, top-level or nonterminal, for use in a GrammarFstTpl built with the same
// offset. Raises if the FST has no start state or its special labels are not arranged as expected.
void PrepareForGrammarFst(int32 nonterm_phones_offset, VectorFst<StdArc> *fst) {
  if (fst == nullptr) KALDI_ERR << "PrepareForGrammarFst: no FST";
  if (nonterm_phones_offset <= 1)
    KALDI_ERR << "PrepareForGrammarFst: nonterm_phones_offset must exceed 1, "
                 "got "
              << nonterm_phones_offset;
  // Prepared on a copy (sharing the caller's data until the first change),
  // which replaces *fst only when all went well.
  VectorFst<StdArc> work(*fst);
  GrammarFstPreparer(nonterm_phones_offset, &work).Prepare();
  // Preparation adds states and never removes any, so the difference cannot be negative. It is
  // taken before *fst is replaced.
  size_t added = work.NumStates() - fst->NumStates();
  *fst = work;
  KALDI_LOG << "Added " << added
            << " new states while preparing for grammar FST.";
}

}  // namespace fst
