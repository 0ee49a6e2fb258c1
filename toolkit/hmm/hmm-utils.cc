/*
 * Turns a transition model and a context-dependency tree into decoding-graph FSTs, and splits,
 * converts and generates alignments of transition-ids. For graphs, GetHTransducer() joins one
 * acceptor per context window, built without self-loops, and AddSelfLoops() puts the loops in
 * later, on the arcs' entering or leaving side. For alignments, ConvertAlignment() cuts the old
 * one into phones, settles the new lengths and remakes each phone, either by mapping its ids or by
 * drawing a random path. Both halves depend on whether a state's self-loops stand before or after
 * its forward transition, called reordered in the latter case.
 */
#include "hmm/hmm-utils.h"

#include <fst/rmepsilon.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <sstream>

#include "fstext/fstext-utils.h"
#include "fstext/grammar-context-fst.h"
#include "fstext/remove-eps-local.h"

namespace kaldi {

namespace {

// True if the alignment has its self-loops after the forward transition of
// a state (as AddSelfLoops with reordering makes); false when it cannot
// tell.
bool IsReordered(const TransitionModel &trans_model,
                 const std::vector<int32> &alignment) {
  // The first change of transition-state that has a self-loop beside it decides. A loop just
  // before the change trails its forward transition, so the alignment is reordered; a loop just
  // after it leads the next state, so it is not. A change between two forward transitions tells
  // nothing and the search goes on.
  for (size_t i = 0; i + 1 < alignment.size(); i++) {
    int32 tstate1 = trans_model.TransitionIdToTransitionState(alignment[i]),
          tstate2 = trans_model.TransitionIdToTransitionState(alignment[i + 1]);
    if (tstate1 != tstate2) {
      bool loop1 = trans_model.IsSelfLoop(alignment[i]),
           loop2 = trans_model.IsSelfLoop(alignment[i + 1]);
      // In either order a state is left or entered through a forward transition, so two loops of
      // different states cannot touch.
      if (loop1 && loop2)
        KALDI_ERR << "SplitToPhones(): self-loops of two different states "
                  << "follow each other at frame " << i << " (invalid "
                  << "alignment).";
      if (loop1) return true;
      if (loop2) return false;
    }
  }
  if (alignment.empty()) return false;
  // Reached when no change of state had a loop beside it, for example when the alignment stays in
  // one state. The ends then decide: a loop in front means loops come first, a loop only at the
  // back means they trail. An alignment of nothing but loops gives false.
  if (trans_model.IsSelfLoop(alignment.front())) return false;
  if (trans_model.IsSelfLoop(alignment.back())) return true;
  return false;
}

}  // namespace

bool SplitToPhones(const TransitionModel &trans_model,
                   const std::vector<int32> &alignment,
                   std::vector<std::vector<int32> > *split_alignment) {
  // Two passes: the first collects the end of each phone, the second cuts there. A false return
  // does not mean empty output, because broken or cut-off phones are still stored, and the pieces
  // joined together give the input again. Callers that need whole phones have to test the result.
  split_alignment->clear();
  if (alignment.empty()) return true;
  bool reordered = IsReordered(trans_model, alignment);
  // One past the last frame of each phone instance.
  std::vector<size_t> end_points;
  bool was_ok = true;
  for (size_t i = 0; i < alignment.size(); i++) {
    int32 trans_id = alignment[i];
    if (trans_model.IsFinal(trans_id)) {
      if (reordered) {
        // In reordered form the loops of the last state come after the transition that ends the
        // phone. They are taken in here, or they would open the next phone. The index moves with
        // them, so the outer loop resumes at the next phone's first frame.
        while (i + 1 < alignment.size() &&
               trans_model.IsSelfLoop(alignment[i + 1])) {
          if (trans_model.TransitionIdToTransitionState(alignment[i]) !=
              trans_model.TransitionIdToTransitionState(alignment[i + 1]))
            KALDI_ERR << "SplitToPhones(): a self-loop of another state "
                      << "follows the final transition at frame " << i;
          i++;
        }
      }
      end_points.push_back(i + 1);
    } else if (i + 1 == alignment.size()) {
      // The alignment stops before a final transition, so the last phone is incomplete. It is
      // still closed, to keep its frames in the output.
      was_ok = false;
      end_points.push_back(i + 1);
    } else {
      int32 this_state = trans_model.TransitionIdToTransitionState(trans_id),
            next_state =
                trans_model.TransitionIdToTransitionState(alignment[i + 1]);
      // Staying in one transition-state, through a loop and its forward transition for instance,
      // cannot end a phone. A move to another state of the same phone falls through the next test
      // just as quietly; only a change of phone without a final transition is an error.
      if (this_state == next_state) continue;
      if (trans_model.TransitionStateToPhone(this_state) !=
          trans_model.TransitionStateToPhone(next_state)) {
        was_ok = false;
        end_points.push_back(i + 1);
      }
    }
  }
  // The end points rise strictly, so no piece is empty and alignment[cur] exists. Ends 4 and 10
  // give the frames 0 to 3 and 4 to 9.
  size_t cur = 0;
  for (size_t end : end_points) {
    int32 trans_state =
        trans_model.TransitionIdToTransitionState(alignment[cur]);
    int32 phone = trans_model.TransitionStateToPhone(trans_state);
    // A phone whose first state is emitting must start in it.
    if (trans_model.GetTopo().TopologyForPhone(phone)[0].forward_pdf_class !=
            kNoPdf &&
        trans_model.TransitionStateToHmmState(trans_state) != 0)
      was_ok = false;
    split_alignment->emplace_back(alignment.begin() + cur,
                                  alignment.begin() + end);
    cur = end;
  }
  return was_ok;
}

fst::VectorFst<fst::StdArc> *GetHmmAsFsa(
    std::vector<int32> phone_window, const ContextDependencyInterface &ctx_dep,
    const TransitionModel &trans_model, const HTransducerConfig &config,
    HmmCacheType *cache) {
  typedef fst::StdArc Arc;
  typedef Arc::Weight Weight;
  typedef Arc::StateId StateId;
  // The window must have the tree's width, since the central phone is picked by position and the
  // whole window goes to Compute().
  if (static_cast<int32>(phone_window.size()) != ctx_dep.ContextWidth())
    KALDI_ERR << "Context size mismatch, ilabel-info [from context FST is "
              << phone_window.size() << ", context-dependency object "
              << "expects " << ctx_dep.ContextWidth();
  int32 phone = phone_window[ctx_dep.CentralPosition()];
  if (phone == 0)
    KALDI_ERR << "phone == 0.  Some mismatch happened, or there is "
                 "a code error.";
  const HmmTopology &topo = trans_model.GetTopo();
  const HmmTopology::TopologyEntry &entry = topo.TopologyForPhone(phone);
  // The pdf of each pdf-class of the phone in this context.
  std::vector<int32> pdfs(topo.NumPdfClasses(phone));
  for (int32 pdf_class = 0; pdf_class < static_cast<int32>(pdfs.size());
       pdf_class++) {
    if (!ctx_dep.Compute(phone_window, pdf_class, &pdfs[pdf_class])) {
      std::ostringstream window;
      for (int32 p : phone_window) window << p << ' ';
      KALDI_ERR << "GetHmmAsFsa: context-dependency object could not produce "
                << "an answer: pdf-class = " << pdf_class
                << " ctx-window = " << window.str()
                << ".  This probably points "
                << "to either a coding error in some graph-building process, "
                << "a mismatch of topology with context-dependency object, "
                << "the wrong FST being passed on a command-line, or "
                << "something of  that general nature.";
    }
  }
  // Windows that differ only in context often lead to the same pdfs and then to the same acceptor,
  // so the pdfs stand in for the window. The phone is needed too, as transition-states depend on
  // it. The configuration is not in the key, so one cache must serve one transition model, tree
  // and transition scale.
  std::pair<int32, std::vector<int32> > key(phone, pdfs);
  if (cache != nullptr) {
    auto found = cache->find(key);
    // Ownership depends on the cache argument: a result made with a cache belongs to it and must
    // not be deleted by the caller, while without a cache the caller gets a new object to delete.
    if (found != cache->end()) return found->second.get();
  }
  if (entry.empty()) KALDI_ERR << "GetHmmAsFsa: empty topology entry";
  std::unique_ptr<fst::VectorFst<Arc> > ans(new fst::VectorFst<Arc>);
  // FST states carry the numbers of the HMM states, so a topology destination can be used directly
  // as an arc's next state and the last HMM state becomes the final one.
  for (size_t i = 0; i < entry.size(); i++) ans->AddState();
  ans->SetStart(0);
  ans->SetFinal(static_cast<StateId>(entry.size()) - 1, Weight::One());
  for (int32 hmm_state = 0; hmm_state < static_cast<int32>(entry.size());
       hmm_state++) {
    const HmmTopology::HmmState &state = entry[hmm_state];
    int32 forward_pdf = kNoPdf, self_loop_pdf = kNoPdf;
    if (state.forward_pdf_class != kNoPdf) {
      KALDI_ASSERT(state.forward_pdf_class < static_cast<int32>(pdfs.size()) &&
                   state.self_loop_pdf_class < static_cast<int32>(pdfs.size()));
      forward_pdf = pdfs[state.forward_pdf_class];
      self_loop_pdf = pdfs[state.self_loop_pdf_class];
    }
    for (int32 trans_index = 0;
         trans_index < static_cast<int32>(state.transitions.size());
         trans_index++) {
      int32 dest_state = state.transitions[trans_index].first;
      // The index still counts the self-loop's place in the topology's list, which it must,
      // because PairToTransitionId() below expects the position in the full list.
      if (dest_state == hmm_state) continue;  // self-loops come later
      BaseFloat log_prob;
      int32 label;
      if (state.forward_pdf_class == kNoPdf) {
        // A non-emitting state: its probability is the topology's own.
        log_prob = Log(state.transitions[trans_index].second);
        label = 0;
      } else {
        int32 trans_state = trans_model.TupleToTransitionState(
            phone, hmm_state, forward_pdf, self_loop_pdf);
        // The probability is the one given that the state is left. With a self-loop of 0.75 and
        // one way out of 0.25 it is 0.25 / 0.25 = 1, a cost of 0. AddSelfLoops() later supplies
        // the missing 0.25 along with the loop.
        label = trans_model.PairToTransitionId(trans_state, trans_index);
        log_prob = trans_model.GetTransitionLogProbIgnoringSelfLoops(label);
      }
      ans->AddArc(hmm_state, Arc(label, label, Weight(-log_prob), dest_state));
    }
  }
  // The arcs of non-emitting states carry label 0; this step removes such epsilons where it can do
  // so locally.
  fst::RemoveEpsLocal(ans.get());
  // Scaled after the epsilon removal, which works on the real weights.
  fst::ApplyProbabilityScale(config.transition_scale, ans.get());
  if (cache == nullptr) return ans.release();
  // The raw pointer has to be taken before the unique_ptr is moved into the map. It stays valid as
  // the map grows, since only the owner moves and not the FST it owns.
  fst::VectorFst<Arc> *result = ans.get();
  (*cache)[key] = std::move(ans);
  return result;
}

namespace {

// An acceptor of the one label `label`.
std::unique_ptr<fst::VectorFst<fst::StdArc> > MakeTrivialAcceptor(int32 label) {
  typedef fst::StdArc Arc;
  std::unique_ptr<fst::VectorFst<Arc> > ans(new fst::VectorFst<Arc>);
  ans->AddState();
  ans->AddState();
  ans->SetStart(0);
  ans->SetFinal(1, Arc::Weight::One());
  ans->AddArc(0, Arc(label, label, Arc::Weight::One(), 1));
  return ans;
}

}  // namespace

fst::VectorFst<fst::StdArc> *GetHTransducer(
    const std::vector<std::vector<int32> > &ilabel_info,
    const ContextDependencyInterface &ctx_dep,
    const TransitionModel &trans_model, const HTransducerConfig &config,
    std::vector<int32> *disambig_syms_left) {
  typedef fst::StdArc Arc;
  // Position j in ilabel_info is an input label of the context FST, and fsts keeps the same
  // positions so that the joined result can refer to them. Slot 0 is epsilon and stays null.
  KALDI_ASSERT(disambig_syms_left != nullptr);
  if (ilabel_info.empty() || !ilabel_info[0].empty())
    KALDI_ERR << "GetHTransducer: the ilabel info must start with the empty "
                 "entry of epsilon";
  // The cache owns the phone acceptors and the next vector the rest, while fsts holds bare
  // pointers to both. They have to live until MakeLoopFst() at the end has read them.
  HmmCacheType cache;
  // The acceptors not in the cache: disambiguation and special symbols.
  std::vector<std::unique_ptr<fst::VectorFst<Arc> > > trivial;
  std::vector<const fst::ExpandedFst<Arc> *> fsts(ilabel_info.size(), nullptr);
  disambig_syms_left->clear();
  // New symbols start just past the transition-ids, so the two cannot collide on the input side:
  // with 100 transition-ids the first symbol is 101 and the next 102.
  int32 next_disambig_sym = trans_model.NumTransitionIds() + 1;
  for (size_t j = 1; j < ilabel_info.size(); j++) {
    const std::vector<int32> &entry = ilabel_info[j];
    if (entry.empty())
      KALDI_ERR << "GetHTransducer: ilabel-info entry " << j << " is empty";
    // A lone zero or a lone negative number is a disambiguation symbol. A zero in front of further
    // elements is an ordinary window whose left context lies before the start, such as 0, 5, 7,
    // and goes to the phone branch.
    if (entry[0] < 0 || (entry[0] == 0 && entry.size() == 1)) {
      int32 label;
      if (entry.size() == 1) {
        // A disambiguation symbol gets a new input symbol.
        label = next_disambig_sym++;
        disambig_syms_left->push_back(label);
      } else if (entry.size() == 2) {
        // (nonterminal, left-context phone) of a grammar FST.
        if (config.nonterm_phones_offset <= 0)
          KALDI_ERR << "ilabel-info seems to be for grammar-FST.  You need "
                       "to supply the --nonterm-phones-offset option.";
        int32 offset = config.nonterm_phones_offset;
        int64 nonterminal = -static_cast<int64>(entry[0]);
        int32 left_context_phone = entry[1];
        // Nonterminals are numbered above the offset and real phones from 1 up to it. Holding both
        // to these ranges keeps the packed symbol below from mixing the two parts up.
        if (nonterminal <= offset || left_context_phone <= 0 ||
            left_context_phone > offset)
          KALDI_ERR << "Could not interpret this ilabel-info with "
                    << "--nonterm-phones-offset=" << offset
                    << ": nonterminal,left-context-phone=" << nonterminal << ','
                    << left_context_phone;
        // The pair is packed into one label, the nonterminal times a multiple plus the phone,
        // above kNontermBigNumber, the bound by which TidToTstateMapper recognizes it. The sum is
        // formed in 64 bits so that the range test sees the true value and not a wrapped one. Such
        // labels are not reported in disambig_syms_left.
        int64 encoded = static_cast<int64>(fst::kNontermBigNumber) +
                        nonterminal * fst::GetEncodingMultiple(offset) +
                        left_context_phone;
        if (encoded > std::numeric_limits<int32>::max())
          KALDI_ERR << "GetHTransducer: the special symbol of nonterminal "
                    << nonterminal << " does not fit 32 bits";
        label = static_cast<int32>(encoded);
      } else {
        KALDI_ERR << "Could not decode this ilabel_info entry.";
      }
      trivial.push_back(MakeTrivialAcceptor(label));
      fsts[j] = trivial.back().get();
    } else {
      // A phone in context.
      fsts[j] = GetHmmAsFsa(entry, ctx_dep, trans_model, config, &cache);
    }
  }
  // The caller owns the returned FST; the acceptors it was made from are freed on return.
  return fst::MakeLoopFst(fsts);
}

namespace {

// Maps a label of a graph without self-loops to the transition-state that
// decides the self-loop next to it: a transition-id to its
// transition-state, kNoLabel to -1, and epsilon, disambiguation symbols
// and the special symbols of grammar FSTs (from kNontermBigNumber up) to
// 0. Any other label raises, and so does a self-loop when checked for.
class TidToTstateMapper {
 public:
  // The fstext functions that group arcs by class look for this type name in the functor given to
  // them.
  typedef int32 Result;
  TidToTstateMapper(const TransitionModel &trans_model,
                    const std::vector<int32> &disambig_syms,
                    bool check_no_self_loops)
      : trans_model_(trans_model),
        disambig_syms_(disambig_syms),
        check_no_self_loops_(check_no_self_loops) {}

  int32 operator()(int32 label) const {
    // The grouping functions pass kNoLabel where there is no arc to take a label from. It needs a
    // value apart from 0, the class of epsilon, and from the transition-states, which are
    // positive.
    if (label == static_cast<int32>(fst::kNoLabel)) return -1;
    if (label >= 1 && label <= trans_model_.NumTransitionIds()) {
      if (check_no_self_loops_ && trans_model_.IsSelfLoop(label))
        KALDI_ERR << "AddSelfLoops: graph already has self-loops.";
      return trans_model_.TransitionIdToTransitionState(label);
    }
    // The order of the tests lets a label at or above kNontermBigNumber pass without being listed,
    // while a smaller one must be in the list. That catches a graph built with another model or
    // with an incomplete symbol list, instead of treating its labels as epsilon.
    if (label != 0 && label < static_cast<int32>(fst::kNontermBigNumber) &&
        !std::binary_search(disambig_syms_.begin(), disambig_syms_.end(),
                            label))
      KALDI_ERR << "AddSelfLoops: label " << label
                << " is neither a transition-id nor a disambiguation symbol";
    return 0;
  }

 private:
  const TransitionModel &trans_model_;
  // Held by reference and searched by bisection, so the list must be sorted and outlive the
  // mapper. AddSelfLoops() makes a sorted copy that does.
  const std::vector<int32> &disambig_syms_;
  bool check_no_self_loops_;
};

// The weight of log-probability log_prob at the self-loop scale.
inline fst::TropicalWeight ScaledCost(BaseFloat log_prob, BaseFloat scale) {
  // A log-probability of -2 at scale 0.1 becomes a cost of 0.2.
  return fst::TropicalWeight(-log_prob * scale);
}

// Self-loops after the forward transitions: each state gets the self-loop
// of the transition-state on the arcs that enter it.
void AddSelfLoopsReorder(const TransitionModel &trans_model,
                         const std::vector<int32> &disambig_syms,
                         BaseFloat self_loop_scale, bool check_no_self_loops,
                         fst::VectorFst<fst::StdArc> *fst) {
  typedef fst::StdArc Arc;
  typedef Arc::StateId StateId;
  TidToTstateMapper f(trans_model, disambig_syms, check_no_self_loops);
  // Splits states so that the arcs into each state agree on the class.
  fst::MakePrecedingInputSymbolsSameClass(true, fst, f);
  const int32 kNoTransState = -1;
  // Sized after the split above, which can add states. Each element records the class of the arcs
  // into that state, and the loop below confirms that they agree.
  std::vector<int32> state_in(fst->NumStates(), kNoTransState);
  for (StateId s = 0; s < fst->NumStates(); s++) {
    for (fst::ArcIterator<fst::VectorFst<Arc> > aiter(*fst, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      int32 trans_state = f(arc.ilabel);
      int32 &in = state_in[arc.nextstate];
      if (in == kNoTransState)
        in = trans_state;
      else if (in != trans_state)
        KALDI_ERR << "AddSelfLoops: state " << arc.nextstate
                  << " is entered from two transition-states";
    }
  }
  // A path begins at the start state without having taken a forward transition. If a transition-id
  // led into it, the loop added there could be taken at the very beginning, before any forward
  // transition of its state.
  KALDI_ASSERT(state_in[fst->Start()] == kNoTransState ||
               state_in[fst->Start()] == 0);
  for (StateId s = 0; s < static_cast<StateId>(state_in.size()); s++) {
    int32 trans_state = state_in[s];
    if (trans_state <= 0) continue;  // epsilon, disambiguation or special
    // Leaving the HMM state: the ways out share the forward probability.
    fst::TropicalWeight forward = ScaledCost(
        trans_model.GetNonSelfLoopLogProb(trans_state), self_loop_scale);
    // A path may also end here, which leaves the HMM state just as an arc does, so the final
    // weight bears the same cost. For a state that is not final the weight is the semiring's zero
    // and stays so.
    fst->SetFinal(s, fst::Times(fst->Final(s), forward));
    for (fst::MutableArcIterator<fst::VectorFst<Arc> > aiter(fst, s);
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      arc.weight = fst::Times(arc.weight, forward);
      aiter.SetValue(arc);
    }
    // The loop is added after the existing arcs were reweighted, as otherwise it would be charged
    // the cost of leaving as well. With a loop probability of 0.75 the ways out get the cost of
    // 0.25 and the loop that of 0.75, both scaled. SelfLoopOf() gives 0 for a state without a
    // loop.
    int32 trans_id = trans_model.SelfLoopOf(trans_state);
    if (trans_id != 0)
      fst->AddArc(s, Arc(trans_id, 0,
                         ScaledCost(trans_model.GetTransitionLogProb(trans_id),
                                    self_loop_scale),
                         s));
  }
}

// Self-loops before the forward transitions: each state gets the self-loop
// of the transition-state on the arcs that leave it.
void AddSelfLoopsNoReorder(const TransitionModel &trans_model,
                           const std::vector<int32> &disambig_syms,
                           BaseFloat self_loop_scale, bool check_no_self_loops,
                           fst::VectorFst<fst::StdArc> *fst) {
  typedef fst::StdArc Arc;
  typedef Arc::StateId StateId;
  TidToTstateMapper f(trans_model, disambig_syms, check_no_self_loops);
  // Splits states so that the arcs out of each share one class. Ending a path counts as epsilon
  // here, so a final state that also has transition-ids leaving it is separated; the tests in the
  // loop rely on both properties.
  fst::MakeFollowingInputSymbolsSameClass(true, fst, f);
  StateId num_states = fst->NumStates();
  for (StateId s = 0; s < num_states; s++) {
    int32 trans_state = -1;
    for (fst::MutableArcIterator<fst::VectorFst<Arc> > aiter(fst, s);
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      int32 this_state = f(arc.ilabel);
      // The first arc sets the class and the others must match it. Epsilon and disambiguation arcs
      // have class 0 and keep their weight, and a state without arcs keeps -1 and gets no loop.
      if (trans_state == -1)
        trans_state = this_state;
      else if (trans_state != this_state)
        KALDI_ERR << "AddSelfLoops: state " << s
                  << " is left by two transition-states";
      if (trans_state > 0) {
        arc.weight = fst::Times(
            arc.weight,
            ScaledCost(trans_model.GetNonSelfLoopLogProb(trans_state),
                       self_loop_scale));
        aiter.SetValue(arc);
      }
    }
    if (fst->Final(s) != fst::TropicalWeight::Zero() && trans_state > 0)
      KALDI_ERR << "AddSelfLoops: final state " << s
                << " is left by a transition-id";
    // The loop arc is added once the iterator is finished, because adding arcs to a state while
    // iterating over it is not allowed, and so that it does not receive the forward cost.
    if (trans_state > 0) {
      int32 trans_id = trans_model.SelfLoopOf(trans_state);
      if (trans_id != 0)
        fst->AddArc(s,
                    Arc(trans_id, 0,
                        ScaledCost(trans_model.GetTransitionLogProb(trans_id),
                                   self_loop_scale),
                        s));
    }
  }
}

}  // namespace

void AddSelfLoops(const TransitionModel &trans_model,
                  const std::vector<int32> &disambig_syms,
                  BaseFloat self_loop_scale, bool reorder,
                  bool check_no_self_loops, fst::VectorFst<fst::StdArc> *fst) {
  KALDI_ASSERT(fst != nullptr);
  // Tested up front because the reordering branch uses the start state as an index, which
  // kNoStateId cannot be.
  if (fst->Start() == fst::kNoStateId)
    KALDI_ERR << "AddSelfLoops: the FST has no start state";
  // Looked up by binary search: a list given unsorted would miss symbols.
  std::vector<int32> sorted_syms(disambig_syms);
  std::sort(sorted_syms.begin(), sorted_syms.end());
  // The choice made here fixes the order in which alignments decoded from the graph show their
  // loops, the order IsReordered() later has to infer.
  if (reorder)
    AddSelfLoopsReorder(trans_model, sorted_syms, self_loop_scale,
                        check_no_self_loops, fst);
  else
    AddSelfLoopsNoReorder(trans_model, sorted_syms, self_loop_scale,
                          check_no_self_loops, fst);
}

namespace {

// The scaled (not negated) log-probability of a transition-id.
BaseFloat ScaledTransitionLogProb(const TransitionModel &trans_model,
                                  int32 trans_id, BaseFloat transition_scale,
                                  BaseFloat self_loop_scale) {
  // With equal scales the two parts of the sum below add up to the plain log-probability, so the
  // split is skipped.
  if (transition_scale == self_loop_scale)
    return trans_model.GetTransitionLogProb(trans_id) * transition_scale;
  if (trans_model.IsSelfLoop(trans_id))
    return self_loop_scale * trans_model.GetTransitionLogProb(trans_id);
  int32 trans_state = trans_model.TransitionIdToTransitionState(trans_id);
  // The probability factors into leaving the state and the choice among the ways out. With a loop
  // of 0.5 and exits of 0.3 and 0.2, the first exit is 0.5 times 0.6; the 0.5 gets the self-loop
  // scale and the 0.6 the transition scale. This matches the costs put in by GetHmmAsFsa() and
  // AddSelfLoops().
  return self_loop_scale * trans_model.GetNonSelfLoopLogProb(trans_state) +
         transition_scale *
             trans_model.GetTransitionLogProbIgnoringSelfLoops(trans_id);
}

}  // namespace

void AddTransitionProbs(const TransitionModel &trans_model,
                        const std::vector<int32> &disambig_syms,
                        BaseFloat transition_scale, BaseFloat self_loop_scale,
                        fst::VectorFst<fst::StdArc> *fst) {
  typedef fst::StdArc Arc;
  // The list is used for bisection as it stands, without the sorted copy that AddSelfLoops()
  // makes, so the caller has to supply it sorted and without repeats.
  KALDI_ASSERT(IsSortedAndUniq(disambig_syms));
  const int32 num_tids = trans_model.NumTransitionIds();
  for (fst::StateIterator<fst::VectorFst<Arc> > siter(*fst); !siter.Done();
       siter.Next()) {
    for (fst::MutableArcIterator<fst::VectorFst<Arc> > aiter(fst,
                                                             siter.Value());
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      // Costs are added to what the arc already carries, and a second call would add them again.
      // The graph should therefore not contain transition probabilities yet. Epsilon and the
      // listed symbols pass unchanged.
      if (arc.ilabel >= 1 && arc.ilabel <= num_tids) {
        BaseFloat log_prob = ScaledTransitionLogProb(
            trans_model, arc.ilabel, transition_scale, self_loop_scale);
        arc.weight = fst::Times(arc.weight, fst::TropicalWeight(-log_prob));
        aiter.SetValue(arc);
      } else if (arc.ilabel != 0 &&
                 !std::binary_search(disambig_syms.begin(), disambig_syms.end(),
                                     arc.ilabel)) {
        KALDI_ERR << "AddTransitionProbs: invalid symbol " << arc.ilabel
                  << " on graph input side.";
      }
    }
  }
}

void AddTransitionProbs(
    const TransitionModel &trans_model, BaseFloat transition_scale,
    BaseFloat self_loop_scale,
    fst::VectorFst<fst::ArcTpl<fst::LatticeWeightTpl<BaseFloat> > > *lat) {
  typedef fst::ArcTpl<fst::LatticeWeightTpl<BaseFloat> > Arc;
  const int32 num_tids = trans_model.NumTransitionIds();
  for (fst::StateIterator<fst::VectorFst<Arc> > siter(*lat); !siter.Done();
       siter.Next()) {
    for (fst::MutableArcIterator<fst::VectorFst<Arc> > aiter(lat,
                                                             siter.Value());
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      if (arc.ilabel >= 1 && arc.ilabel <= num_tids) {
        BaseFloat log_prob = ScaledTransitionLogProb(
            trans_model, arc.ilabel, transition_scale, self_loop_scale);
        // The first value of a lattice weight is the graph cost and the second the acoustic cost,
        // so transition costs go into the first alone.
        arc.weight.SetValue1(arc.weight.Value1() - log_prob);
        aiter.SetValue(arc);
      } else if (arc.ilabel != 0) {
        // Unlike the graph version there is no list of disambiguation symbols: on a lattice's
        // input side a label is either epsilon or a transition-id.
        KALDI_ERR << "AddTransitionProbs: invalid symbol " << arc.ilabel
                  << " on lattice input side.";
      }
    }
  }
}

fst::VectorFst<fst::StdArc> *GetHmmAsFsaSimple(
    std::vector<int32> context_window,
    const ContextDependencyInterface &ctx_dep,
    const TransitionModel &trans_model, BaseFloat prob_scale) {
  typedef fst::StdArc Arc;
  if (static_cast<int32>(context_window.size()) != ctx_dep.ContextWidth())
    KALDI_ERR << "Context size mismatch, ilabel-info [from context FST is "
              << context_window.size() << ", context-dependency object expects "
              << ctx_dep.ContextWidth();
  const int32 phone = context_window[ctx_dep.CentralPosition()];
  if (phone == 0) KALDI_ERR << "GetHmmAsFsaSimple: no central phone";
  const HmmTopology::TopologyEntry &entry =
      trans_model.GetTopo().TopologyForPhone(phone);
  // At least one state and a separate final state are needed, and the subtraction for the final
  // state's number must not wrap on an empty entry.
  if (entry.size() < 2)
    KALDI_ERR << "GetHmmAsFsaSimple: invalid topology entry for phone "
              << phone;
  std::unique_ptr<fst::VectorFst<Arc> > ans(new fst::VectorFst<Arc>());
  for (size_t i = 0; i < entry.size(); i++) ans->AddState();
  ans->SetStart(0);
  ans->SetFinal(entry.size() - 1, Arc::Weight::One());
  for (int32 hmm_state = 0; hmm_state < static_cast<int32>(entry.size());
       hmm_state++) {
    const int32 forward_class = entry[hmm_state].forward_pdf_class,
                self_loop_class = entry[hmm_state].self_loop_pdf_class;
    int32 forward_pdf = kNoPdf, self_loop_pdf = kNoPdf;
    if (forward_class != kNoPdf) {
      if (!ctx_dep.Compute(context_window, forward_class, &forward_pdf) ||
          !ctx_dep.Compute(context_window, self_loop_class, &self_loop_pdf))
        KALDI_ERR << "GetHmmAsFsaSimple: context-dependency computation "
                     "failed";
    }
    const auto &transitions = entry[hmm_state].transitions;
    // Self-loops are kept here, in contrast to GetHmmAsFsa(), so a path through the result can
    // have one arc per frame. For the same reason the label's full probability is used and not the
    // one that leaves loops out. Epsilon arcs of non-emitting states remain in place, and the
    // caller owns the result.
    for (int32 t = 0; t < static_cast<int32>(transitions.size()); t++) {
      const int32 dest = transitions[t].first;
      BaseFloat log_prob;
      int32 label;
      if (forward_class == kNoPdf) {  // non-emitting: the topology's value
        log_prob = Log(transitions[t].second);
        label = 0;
      } else {
        int32 trans_state = trans_model.TupleToTransitionState(
            phone, hmm_state, forward_pdf, self_loop_pdf);
        label = trans_model.PairToTransitionId(trans_state, t);
        log_prob = prob_scale * trans_model.GetTransitionLogProb(label);
      }
      ans->AddArc(hmm_state, Arc(label, label, Arc::Weight(-log_prob), dest));
    }
  }
  return ans.release();
}

void GetIlabelMapping(const std::vector<std::vector<int32> > &ilabel_info_old,
                      const ContextDependencyInterface &ctx_dep,
                      const TransitionModel &trans_model,
                      std::vector<int32> *old2new_map) {
  KALDI_ASSERT(old2new_map != nullptr);
  // Suppose label 1 is a disambiguation symbol, 2 and 3 share phone and pdfs, and 4 differs. Then
  // old2old becomes 0, 1, 2, 2, 4, the labels kept are 0, 1, 2 and 4, and the map returned is 0,
  // 1, 2, 2, 3. New labels have no gaps and epsilon stays 0.
  const int32 N = ctx_dep.ContextWidth(), P = ctx_dep.CentralPosition();
  const int32 num_old = ilabel_info_old.size();
  old2new_map->clear();
  if (num_old == 0) return;
  // Each label's first label of the same (central phone, pdfs).
  std::map<std::pair<int32, std::vector<int32> >, int32> first_of;
  std::vector<int32> old2old(num_old);
  old2old[0] = 0;
  for (int32 i = 1; i < num_old; i++) {
    const std::vector<int32> &window = ilabel_info_old[i];
    if (window.size() == 1 && window[0] <= 0) {  // disambiguation symbol
      // Disambiguation symbols are not merged, even if they look alike, since each one has to
      // remain distinct.
      old2old[i] = i;
      continue;
    }
    if (window.size() != static_cast<size_t>(N))
      KALDI_ERR << "GetIlabelMapping: label " << i << " has a context window "
                << "of size " << window.size() << ", the tree's width is " << N;
    const int32 phone = window[P];
    const int32 num_classes = trans_model.GetTopo().NumPdfClasses(phone);
    std::vector<int32> pdfs(num_classes);
    for (int32 c = 0; c < num_classes; c++) {
      if (!ctx_dep.Compute(window, c, &pdfs[c])) {
        std::ostringstream ss;
        WriteIntegerVector(ss, false, window);
        KALDI_ERR << "tree did not succeed in converting phone window "
                  << ss.str();
      }
    }
    // emplace() leaves an existing element alone and returns it, so first->second is the earliest
    // label with this key, or i itself if the key is new.
    auto inserted = first_of.emplace(std::make_pair(phone, pdfs), i);
    old2old[i] = inserted.first->second;
  }
  std::vector<bool> seen(num_old, false);
  for (int32 i = 0; i < num_old; i++) seen[old2old[i]] = true;
  old2new_map->resize(num_old);
  // Labels that stand for a group are numbered in their old order. The others still hold a
  // placeholder until the next loop.
  int32 next = 0;
  for (int32 i = 0; i < num_old; i++)
    if (seen[i]) (*old2new_map)[i] = next++;
  // Working in place is possible because a representative maps to itself and keeps its number, so
  // whatever the order, a merged label reads a finished value.
  for (int32 i = 0; i < num_old; i++)
    (*old2new_map)[i] = (*old2new_map)[old2old[i]];
}

fst::VectorFst<fst::StdArc> *GetPdfToTransitionIdTransducer(
    const TransitionModel &trans_model) {
  typedef fst::StdArc Arc;
  fst::VectorFst<Arc> *ans = new fst::VectorFst<Arc>();
  ans->AddState();
  ans->SetStart(0);
  ans->SetFinal(0, Arc::Weight::One());
  // Transition-ids start at 1. The input label is the pdf plus one, so pdf 0 is read as 1, and a
  // pdf shared by several transition-ids has an arc for each of them. The caller owns the result.
  for (int32 tid = 1; tid <= trans_model.NumTransitionIds(); tid++)
    // pdf-ids start at 0, which is epsilon as a label
    ans->AddArc(0, Arc(trans_model.TransitionIdToPdf(tid) + 1, tid,
                       Arc::Weight::One(), 0));
  return ans;
}

}  // namespace kaldi

namespace kaldi {

namespace {

// The number of frames of each phone after subsampling: phone i covers the
// subsampled frames from (start_i + shift) / factor up to (end_i + shift) /
// factor; then each phone below the minimum length of its topology takes a
// frame, one per pass, from the nearest phone (counted in frames between
// them) that has one to spare, the left one on a tie.  False if some phone
// cannot get enough frames.
bool SubsampledPhoneLengths(const HmmTopology &topo,
                            const std::vector<int32> &phones,
                            const std::vector<int32> &old_lengths, int32 shift,
                            int32 factor, std::vector<int32> *new_lengths) {
  const int32 n = phones.size();
  std::vector<int32> min_lengths(n);
  for (int32 i = 0; i < n; i++) min_lengths[i] = topo.MinLength(phones[i]);
  new_lengths->resize(n);
  int64 elapsed = 0;
  for (int32 i = 0; i < n; i++) {
    // Boundaries are rounded, not lengths, so rounding errors do not build up. Lengths 5 and 4
    // with shift 2 and factor 3 have boundaries 0, 7 / 3 = 2 and 11 / 3 = 3, giving 2 and 1
    // frames; their sum 3 equals (9 + 2) / 3.
    int64 begin = (elapsed + shift) / factor;
    elapsed += old_lengths[i];
    (*new_lengths)[i] = static_cast<int32>((elapsed + shift) / factor - begin);
  }
  std::vector<int32> &len = *new_lengths;
  bool changed = true;
  // A move takes a frame from a phone above its minimum and gives it to one below. The total stays
  // the same and the shortage shrinks by one each time, so the loop ends, either with all minimums
  // met or with no donor left.
  while (changed) {
    changed = false;
    for (int32 i = 0; i < n; i++) {
      if (len[i] >= min_lengths[i]) continue;
      changed = true;
      int32 donor = -1;
      int64 best_distance = std::numeric_limits<int64>::max(), distance = 0;
      // Searching leftwards, distance sums the frames of the phones passed over. A direct neighbor
      // is at distance 0, and so is one behind phones that have no frames at all.
      for (int32 j = i - 1; j >= 0; j--) {
        if (len[j] > min_lengths[j]) {
          best_distance = distance;
          donor = j;
          break;
        }
        distance += len[j];
      }
      distance = 0;
      for (int32 j = i + 1; j < n; j++) {
        if (len[j] > min_lengths[j]) {
          // With no donor on the left the best distance is still the largest int64, so a donor on
          // the right wins. The strict comparison is what leaves a tie to the left.
          if (distance < best_distance) donor = j;
          break;
        }
        distance += len[j];
      }
      // The lengths may have been changed in part by now, so the output must not be used after a
      // false return.
      if (donor == -1) return false;
      len[i]++;
      len[donor]--;
    }
  }
  return true;
}

// The alignment of one phone instance in the new model: the old path with
// the new pdfs when the phone's topology and length are unchanged, a random
// path otherwise.  new_piece comes sized to the length wanted.
void ConvertPhoneAlignment(const TransitionModel &old_trans_model,
                           const TransitionModel &new_trans_model,
                           const ContextDependencyInterface &new_ctx_dep,
                           const std::vector<int32> &old_piece,
                           const std::vector<int32> &new_window,
                           bool old_reordered, bool new_reordered,
                           std::vector<int32> *new_piece) {
  // Shared by all calls and threads; exchange() lets a single caller see false, so the warning
  // appears once per process.
  static std::atomic<bool> warned(false);
  const int32 new_phone = new_window[new_ctx_dep.CentralPosition()];
  const int32 old_phone = old_trans_model.TransitionIdToPhone(old_piece[0]);
  const HmmTopology::TopologyEntry &old_entry =
      old_trans_model.GetTopo().TopologyForPhone(old_phone);
  const HmmTopology::TopologyEntry &new_entry =
      new_trans_model.GetTopo().TopologyForPhone(new_phone);
  // Compares the entries' contents, transition probabilities included, and not their phones. Two
  // phones joined by a phone map thus still count as equal if their states are the same.
  const bool same_topology = (old_entry == new_entry);
  if (!same_topology && !warned.exchange(true))
    KALDI_WARN << "Topology mismatch detected; automatically converting. "
               << "Won't warn again.";
  // The old path can be carried over only if its states and its number of frames both still fit.
  // Otherwise nothing of the old piece is used except, through the length, its duration.
  if (!same_topology || new_piece->size() != old_piece.size()) {
    GetRandomAlignmentForPhone(new_ctx_dep, new_trans_model, new_window,
                               new_piece);
    // The random path follows the HMM arc by arc, so loops come before the forward transition.
    // That is the order without reordering, and it is turned round only on request.
    if (new_reordered) ChangeReorderingOfAlignment(new_trans_model, new_piece);
    return;
  }
  const int32 num_classes = new_trans_model.GetTopo().NumPdfClasses(new_phone);
  std::vector<int32> pdfs(num_classes);
  for (int32 c = 0; c < num_classes; c++) {
    if (!new_ctx_dep.Compute(new_window, c, &pdfs[c])) {
      std::ostringstream ss;
      WriteIntegerVector(ss, false, new_window);
      KALDI_ERR << "tree did not succeed in converting phone window "
                << ss.str();
    }
  }
  // Each old id is taken apart into HMM state, pdf-classes and transition index, and put together
  // again with the new phone and the new tree's pdfs. Equal topologies are what make the state and
  // the index mean the same in both models.
  for (size_t j = 0; j < old_piece.size(); j++) {
    const int32 old_tid = old_piece[j];
    const int32 tstate = old_trans_model.TransitionIdToTransitionState(old_tid);
    const int32 forward_class =
                    old_trans_model.TransitionStateToForwardPdfClass(tstate),
                self_loop_class =
                    old_trans_model.TransitionStateToSelfLoopPdfClass(tstate);
    if (forward_class < 0 || forward_class >= num_classes ||
        self_loop_class < 0 || self_loop_class >= num_classes)
      KALDI_ERR << "ConvertAlignment: transition-id " << old_tid
                << " has pdf-classes " << forward_class << " and "
                << self_loop_class << ", phone " << new_phone << " has "
                << num_classes;
    const int32 new_tstate = new_trans_model.TupleToTransitionState(
        new_phone, old_trans_model.TransitionStateToHmmState(tstate),
        pdfs[forward_class], pdfs[self_loop_class]);
    (*new_piece)[j] = new_trans_model.PairToTransitionId(
        new_tstate, old_trans_model.TransitionIdToTransitionIndex(old_tid));
  }
  // The ids copied above keep the old order of loops and forward transitions. One call switches it
  // in either direction, so it is made only when the two orders differ.
  if (new_reordered != old_reordered)
    ChangeReorderingOfAlignment(new_trans_model, new_piece);
}

// ConvertAlignment for one frame shift of the subsampled frames (0 <= shift
// < factor): (old_alignment.size() + shift) / factor frames.
bool ConvertAlignmentShifted(const TransitionModel &old_trans_model,
                             const TransitionModel &new_trans_model,
                             const ContextDependencyInterface &new_ctx_dep,
                             const std::vector<int32> &old_alignment,
                             int32 shift, int32 factor, bool new_reordered,
                             const std::vector<int32> *phone_map,
                             std::vector<int32> *new_alignment) {
  new_alignment->clear();
  // Read from the whole alignment and not phone by phone, as a short piece may hold no loop that
  // would tell the order.
  const bool old_reordered = IsReordered(old_trans_model, old_alignment);
  std::vector<std::vector<int32> > old_split;
  // An incomplete or broken alignment is not converted. The output was cleared above and is empty
  // on each false return.
  if (!SplitToPhones(old_trans_model, old_alignment, &old_split)) return false;
  const int32 n = old_split.size();
  std::vector<int32> phones(n);
  for (int32 i = 0; i < n; i++) {
    phones[i] = old_trans_model.TransitionIdToPhone(old_split[i][0]);
    if (phone_map != nullptr) {
      // The bounds and the -1 mark are tested on the old phone, before it is replaced. From here
      // on phones holds numbers of the new model, while old_split still has ids of the old one.
      if (phones[i] < 0 || phones[i] >= static_cast<int32>(phone_map->size()) ||
          (*phone_map)[phones[i]] == -1)
        KALDI_ERR << "ConvertAlignment: could not map phone " << phones[i];
      phones[i] = (*phone_map)[phones[i]];
    }
  }
  std::vector<int32> lengths(n);
  for (int32 i = 0; i < n; i++) lengths[i] = old_split[i].size();
  // With factor 1 and equal topologies the old lengths already fit and are kept. A different
  // topology may need more frames for a phone than it had, so even without subsampling frames may
  // then have to move between neighbors.
  if (factor != 1 ||
      !(old_trans_model.GetTopo() == new_trans_model.GetTopo())) {
    std::vector<int32> old_lengths(lengths);
    if (!SubsampledPhoneLengths(new_trans_model.GetTopo(), phones, old_lengths,
                                shift, factor, &lengths)) {
      KALDI_WARN << "Failed to produce suitable phone lengths";
      return false;
    }
  }
  const int32 N = new_ctx_dep.ContextWidth(), P = new_ctx_dep.CentralPosition();
  if (P < 0 || P >= N)
    KALDI_ERR << "ConvertAlignment: the tree's central position " << P
              << " is outside its context width " << N;
  new_alignment->reserve((old_alignment.size() + shift) / factor);
  std::vector<int32> window(N), piece;
  for (int32 c = 0; c < n; c++) {
    // Slot o of the window holds the phone o - P places from the current one, and 0 stands for
    // positions beyond the ends. With N = 3 and P = 1 the first phone's window is 0, phones[0],
    // phones[1].
    for (int32 o = 0; o < N; o++) {
      const int32 pos = c - P + o;
      window[o] = (pos >= 0 && pos < n) ? phones[pos] : 0;
    }
    // The size of piece is the request: ConvertPhoneAlignment() reads the wanted length from it
    // and overwrites the zeros.
    piece.assign(lengths[c], 0);
    ConvertPhoneAlignment(old_trans_model, new_trans_model, new_ctx_dep,
                          old_split[c], window, old_reordered, new_reordered,
                          &piece);
    new_alignment->insert(new_alignment->end(), piece.begin(), piece.end());
  }
  if (new_alignment->size() != (old_alignment.size() + shift) / factor)
    KALDI_ERR << "ConvertAlignment: made " << new_alignment->size()
              << " frames from " << old_alignment.size() << ", expected "
              << (old_alignment.size() + shift) / factor;
  return true;
}

}  // namespace

bool ConvertAlignment(const TransitionModel &old_trans_model,
                      const TransitionModel &new_trans_model,
                      const ContextDependencyInterface &new_ctx_dep,
                      const std::vector<int32> &old_alignment,
                      int32 subsample_factor, bool repeat_frames, bool reorder,
                      const std::vector<int32> *phone_map,
                      std::vector<int32> *new_alignment) {
  KALDI_ASSERT(new_alignment != nullptr);
  if (subsample_factor < 1)
    KALDI_ERR << "ConvertAlignment: the subsampling factor must be at least "
              << "1, got " << subsample_factor;
  // Without repeated frames the largest shift is used, which rounds the length up: 10 frames at
  // factor 3 give (10 + 2) / 3 = 4. At factor 1 the shift is 0 and the length is kept.
  if (!repeat_frames || subsample_factor == 1)
    return ConvertAlignmentShifted(old_trans_model, new_trans_model,
                                   new_ctx_dep, old_alignment,
                                   subsample_factor - 1, subsample_factor,
                                   reorder, phone_map, new_alignment);
  new_alignment->clear();
  if (old_alignment.empty()) return true;
  // With more shifts than frames, shift 0 leaves no frame for any phone, so
  // the conversion fails; it fails here, before time and memory in
  // proportion to the factor are spent on the other shifts.
  if (old_alignment.size() < static_cast<size_t>(subsample_factor)) {
    KALDI_WARN << "ConvertAlignment: " << old_alignment.size()
               << " frames are too few for repeated frames at a subsampling "
               << "factor of " << subsample_factor;
    return false;
  }
  // One alignment per shift, interleaved frame by frame from the largest
  // shift down, so that every input frame gets one output frame.
  std::vector<std::vector<int32> > shifted(subsample_factor);
  // For 10 frames at factor 3, shifts 2, 1 and 0 give 4, 3 and 3 frames, which is 10 again. This
  // holds for any length, because the floors of (n + shift) / factor over all shifts add up to n.
  // If one shift fails the whole conversion does.
  for (int32 shift = subsample_factor - 1; shift >= 0; shift--)
    if (!ConvertAlignmentShifted(old_trans_model, new_trans_model, new_ctx_dep,
                                 old_alignment, shift, subsample_factor,
                                 reorder, phone_map, &shifted[shift])) {
      new_alignment->clear();
      return false;
    }
  new_alignment->clear();
  new_alignment->reserve(old_alignment.size());
  // The length cannot fall as the shift grows, so the largest shift has the most frames. In the
  // last round the shorter alignments may have run out, which is why each is tested before its
  // frame is taken.
  const size_t longest = shifted[subsample_factor - 1].size();
  for (size_t i = 0; i < longest; i++)
    for (int32 shift = subsample_factor - 1; shift >= 0; shift--)
      if (i < shifted[shift].size())
        new_alignment->push_back(shifted[shift][i]);
  if (new_alignment->size() != old_alignment.size())
    KALDI_ERR << "ConvertAlignment: made " << new_alignment->size()
              << " frames from " << old_alignment.size();
  return true;
}

bool ConvertPhnxToProns(const std::vector<int32> &phnx,
                        const std::vector<int32> &words, int32 word_start_sym,
                        int32 word_end_sym,
                        std::vector<std::vector<int32> > *prons) {
  KALDI_ASSERT(prons != nullptr);
  // One pass with two positions, i in the phones and next_word in the words. With words 7 and
  // phones 1, start, 3, 4, end, 1 the result is 0 1, then 7 3 4, then 0 1: each pronunciation
  // begins with its word, or with 0 for phones outside words.
  size_t i = 0, next_word = 0;
  const size_t n = phnx.size();
  while (i < n) {
    // At this point no word is open, so a word-end symbol has no partner, and 0 is not a phone.
    // Either one makes the input malformed.
    if (phnx[i] == 0 || phnx[i] == word_end_sym) return false;
    std::vector<int32> pron;
    if (phnx[i] == word_start_sym) {
      // A word: its phones up to the word-end symbol.
      if (next_word >= words.size() || words[next_word] == 0) return false;
      pron.push_back(words[next_word++]);
      i++;
      bool closed = false;
      while (i < n) {
        const int32 p = phnx[i++];
        if (p == 0 || p == word_start_sym) return false;
        if (p == word_end_sym) {
          closed = true;
          break;
        }
        pron.push_back(p);
      }
      // The phones ran out inside a word.
      if (!closed) return false;
    } else {
      // Phones outside words, up to the next word-start symbol.
      pron.push_back(0);
      while (i < n && phnx[i] != word_start_sym) {
        if (phnx[i] == 0 || phnx[i] == word_end_sym) return false;
        pron.push_back(phnx[i++]);
      }
    }
    prons->push_back(pron);
  }
  // Words left over mean that the two sequences do not belong together.
  return next_word == words.size();
}

void GetRandomAlignmentForPhone(const ContextDependencyInterface &ctx_dep,
                                const TransitionModel &trans_model,
                                const std::vector<int32> &phone_window,
                                std::vector<int32> *alignment) {
  typedef fst::StdArc Arc;
  KALDI_ASSERT(alignment != nullptr);
  // The caller passes the wanted number of frames as the size of alignment; its contents are
  // overwritten.
  const int32 length = alignment->size();
  std::unique_ptr<fst::VectorFst<Arc> > hmm(
      GetHmmAsFsaSimple(phone_window, ctx_dep, trans_model, 0.0));
  // After this each arc stands for one frame, so a path of length arcs is an alignment of length
  // frames. The weights were scaled to nothing for emitting states and play no part below, where
  // only labels and connections are used.
  fst::RmEpsilon(hmm.get());
  const int32 num_states = hmm->NumStates();
  // reach[k * num_states + s]: a path of exactly k arcs leads from s to a
  // final state.
  std::vector<char> reach(static_cast<size_t>(length + 1) * num_states, 0);
  for (int32 s = 0; s < num_states; s++)
    reach[s] = (hmm->Final(s) != Arc::Weight::Zero());
  // Filled from the end: a state reaches the end in k arcs if some arc leads to a state that does
  // so in k - 1. For one emitting state with a loop and a final state, row 0 marks just the final
  // state and rows 1, 2 and 3 just the emitting one.
  for (int32 k = 1; k <= length; k++) {
    const char *prev = &reach[static_cast<size_t>(k - 1) * num_states];
    char *cur = &reach[static_cast<size_t>(k) * num_states];
    for (int32 s = 0; s < num_states; s++)
      for (fst::ArcIterator<fst::VectorFst<Arc> > aiter(*hmm, s); !aiter.Done();
           aiter.Next())
        if (prev[aiter.Value().nextstate]) {
          cur[s] = 1;
          break;
        }
  }
  const int32 start = hmm->Start();
  // Tested before the walk, which depends on it: once the start can finish in length arcs, each
  // step below has at least one choice. A length below the phone's minimum fails here.
  if (start == fst::kNoStateId ||
      !reach[static_cast<size_t>(length) * num_states + start])
    KALDI_ERR << "Error generating random alignment (wrong length?): "
              << "requested length is " << length << " versus min-length "
              << trans_model.GetTopo().MinLength(
                     phone_window[ctx_dep.CentralPosition()]);
  std::vector<const Arc *> choices;
  int32 s = start;
  for (int32 k = length; k > 0; k--) {
    const char *next = &reach[static_cast<size_t>(k - 1) * num_states];
    choices.clear();
    for (fst::ArcIterator<fst::VectorFst<Arc> > aiter(*hmm, s); !aiter.Done();
         aiter.Next())
      if (next[aiter.Value().nextstate]) choices.push_back(&aiter.Value());
    // The draw is uniform over the arcs at each step, which is not the same as uniform over whole
    // paths. The pointers stay valid because the FST is not changed during the walk.
    const Arc &arc = *choices[RandInt(0, choices.size() - 1)];
    (*alignment)[length - k] = arc.ilabel;
    s = arc.nextstate;
  }
}

void ChangeReorderingOfAlignment(const TransitionModel &trans_model,
                                 std::vector<int32> *alignment) {
  KALDI_ASSERT(alignment != nullptr);
  std::vector<int32> &ali = *alignment;
  // One function serves both directions: forward, loop, loop becomes loop, loop, forward, and a
  // second call restores it. It can be run on one phone or on a whole alignment, as it works one
  // state visit at a time.
  const size_t size = ali.size();
  size_t begin = 0;
  while (begin < size) {
    // The visit of one HMM state: a forward transition and the self-loops
    // after it, or self-loops and the forward transition after them.
    const int32 tstate = trans_model.TransitionIdToTransitionState(ali[begin]);
    const bool starts_with_loop = trans_model.IsSelfLoop(ali[begin]);
    size_t end = begin + 1;
    while (end < size &&
           trans_model.TransitionIdToTransitionState(ali[end]) == tstate) {
      // A forward transition closes a visit that began with loops and belongs to it. If the visit
      // began with a forward transition, another one in the same transition-state means that the
      // state was left and entered again, so it starts the next visit.
      if (!trans_model.IsSelfLoop(ali[end])) {
        if (starts_with_loop) end++;
        break;
      }
      end++;
    }
    // Swapping the two ends is enough, because the loops of one state share a single transition-id
    // and their order among themselves does not show. A visit of one frame is swapped with itself.
    std::swap(ali[begin], ali[end - 1]);
    begin = end;
  }
}

void GetPdfToPhonesMap(const TransitionModel &trans_model,
                       std::vector<std::set<int32> > *pdf2phones) {
  KALDI_ASSERT(pdf2phones != nullptr);
  pdf2phones->clear();
  pdf2phones->resize(trans_model.NumPdfs());
  // Going through transition-ids covers the pdfs of self-loops as well as those of forward
  // transitions, which may differ within a state. The sets absorb repeats, and a pdf that no
  // transition-id uses keeps an empty set.
  for (int32 tid = 1; tid <= trans_model.NumTransitionIds(); tid++)
    (*pdf2phones)[trans_model.TransitionIdToPdf(tid)].insert(
        trans_model.TransitionIdToPhone(tid));
}

}  // namespace kaldi
