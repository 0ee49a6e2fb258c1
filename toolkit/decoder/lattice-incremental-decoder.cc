/*
 * Determinises the lattice in chunks while decoding goes on. The decoder chooses a frame with few
 * tokens to end a chunk, and GetLattice turns the tokens and links since the previous chunk into a
 * raw lattice whose last tokens carry token labels. The determiniser puts back the old states that
 * can still change (InitializeRawLatticeChunk), determinises the chunk and splices it into clat_
 * (AcceptRawLatticeChunk), then sets final weights (SetFinalCosts). Token labels and state labels
 * tie one chunk to the next. InitDecoding resets both sides and has to come before decoding.
 */
#include "decoder/lattice-incremental-decoder.h"

#include <fst/const-fst.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <typeinfo>

#include "lat/lattice-functions.h"

namespace kaldi {

namespace {

// As a forward cost this marks a state that cannot be reached; as a final cost it marks a token
// that gets no token label.
const BaseFloat kInf = std::numeric_limits<BaseFloat>::infinity();

// Adds the compact-lattice arc `carc` from `src` to `lat` as a chain of
// lattice arcs, one per transition id of its string (the word and the
// weight on the first), or as one arc when the string is empty.
void AddCompactArcAsChain(const CompactLatticeArc &carc,
                          LatticeArc::StateId src, Lattice *lat) {
  const std::vector<int32> &str = carc.weight.String();
  if (str.empty()) {
    lat->AddArc(
        src, LatticeArc(0, carc.ilabel, carc.weight.Weight(), carc.nextstate));
    return;
  }
  // A string of three ids from state 5 to state 9 adds two states in between. The word moves from
  // the input side of the compact arc to the output side, because lattice arcs carry transition
  // ids as input.
  LatticeArc::StateId cur = src;
  for (size_t i = 0; i < str.size(); i++) {
    LatticeArc::StateId next =
        (i + 1 == str.size()) ? carc.nextstate : lat->AddState();
    lat->AddArc(
        cur,
        LatticeArc(str[i], i == 0 ? carc.ilabel : 0,
                   i == 0 ? carc.weight.Weight() : LatticeWeight::One(), next));
    cur = next;
  }
}

// The range is half open and is the one AllocateNewTokenLabel draws from. Words and state labels
// have to stay outside it, or they would be taken for tokens.
bool IsTokenLabel(int64 label) {
  return label >= LatticeIncrementalDeterminizer::kTokenLabelOffset &&
         label < LatticeIncrementalDeterminizer::kMaxTokenLabel;
}

}  // namespace

// forward_costs_ and arcs_in_ are indexed by the states of clat_, so they are emptied together
// with it. This is also the one place that lifts the refusal set by a failed chunk.
void LatticeIncrementalDeterminizer::Init() {
  non_final_redet_states_.clear();
  clat_.DeleteStates();
  final_arcs_.clear();
  forward_costs_.clear();
  arcs_in_.clear();
  failed_ = false;
}

// A chunk that threw may have left clat_ half spliced, so further work on it is refused until
// Init().
void LatticeIncrementalDeterminizer::CheckUsable(const char *what) const {
  if (failed_)
    KALDI_ERR << what << ": a chunk was refused since the last Init(); call "
              << "Init() to start again";
  config_.Check();
}

// Keeps the per-state vectors the same length as clat_. The forward cost stays infinite until an
// arc from a reachable state enters.
LatticeIncrementalDeterminizer::StateId
LatticeIncrementalDeterminizer::AddStateToClat() {
  StateId s = clat_.AddState();
  forward_costs_.push_back(kInf);
  arcs_in_.resize(s + 1);
  return s;
}

// The forward cost of the source has to be known by now, since arcs from an unreachable state are
// dropped. With 4.0 at the source and an arc of 2.5, the target gets 6.5 if it stood at 7 but
// keeps an existing 6.
void LatticeIncrementalDeterminizer::AddArcToClat(
    StateId state, const CompactLatticeArc &arc) {
  BaseFloat forward_cost = forward_costs_[state] + ConvertToCost(arc.weight);
  if (forward_cost == kInf) return;
  int32 arc_idx = clat_.NumArcs(state);
  clat_.AddArc(state, arc);
  // Recording the source and arc position lets a later chunk redirect the arc without scanning the
  // whole lattice. The position is the arc count before the arc was added.
  arcs_in_[arc.nextstate].push_back({state, arc_idx});
  if (forward_cost < forward_costs_[arc.nextstate])
    forward_costs_[arc.nextstate] = forward_cost;
}

void LatticeIncrementalDeterminizer::IdentifyTokenFinalStates(
    const CompactLattice &chunk_clat,
    std::unordered_map<StateId, Label> *token_map) const {
  token_map->clear();
  for (StateId s = 0; s < chunk_clat.NumStates(); s++) {
    for (fst::ArcIterator<CompactLattice> aiter(chunk_clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      if (!IsTokenLabel(arc.olabel)) continue;
      // insert keeps the first label seen for a state, so several arcs with the same token label
      // are accepted and only a different label is an error.
      auto r = token_map->insert({arc.nextstate, arc.olabel});
      if (r.first->second != arc.olabel)
        KALDI_ERR << "AcceptRawLatticeChunk: two token labels ("
                  << r.first->second << ", " << arc.olabel
                  << ") enter one state";
    }
  }
}

// Collects the states the next chunk must determinise again: the reachable sources of final arcs
// and everything that can be reached from them. The set is closed under outgoing arcs, so no kept
// state is left pointing out of a redone one.
void LatticeIncrementalDeterminizer::GetNonFinalRedetStates() {
  non_final_redet_states_.clear();
  std::unordered_set<StateId> seen;
  std::vector<StateId> queue;
  for (const CompactLatticeArc &arc : final_arcs_) {
    StateId s = arc.nextstate;  // the source state
    if (forward_costs_[s] != kInf && seen.insert(s).second) {
      queue.push_back(s);
      non_final_redet_states_.push_back(s);
    }
  }
  while (!queue.empty()) {
    StateId s = queue.back();
    queue.pop_back();
    for (fst::ArcIterator<CompactLattice> aiter(clat_, s); !aiter.Done();
         aiter.Next()) {
      StateId n = aiter.Value().nextstate;
      if (seen.insert(n).second) {
        queue.push_back(n);
        non_final_redet_states_.push_back(n);
      }
    }
  }
}

// Writes the unfinished tail of clat_ into a fresh raw lattice. The caller appends the new tokens
// to it, using token_label2state to find the states where old tokens continue. It also empties the
// copied states in clat_, so AcceptRawLatticeChunk has to follow.
void LatticeIncrementalDeterminizer::InitializeRawLatticeChunk(
    Lattice *olat,
    std::unordered_map<Label, LatticeArc::StateId> *token_label2state) {
  CheckUsable("InitializeRawLatticeChunk");
  olat->DeleteStates();
  LatticeArc::StateId start_state = olat->AddState();
  olat->SetStart(start_state);
  token_label2state->clear();
  std::unordered_map<StateId, LatticeArc::StateId> redet_state_map;
  // All these states get their ids first, because arcs among them may point to one handled later
  // in the next loop.
  for (StateId s : non_final_redet_states_)
    redet_state_map[s] = olat->AddState();
  for (StateId s : non_final_redet_states_) {
    LatticeArc::StateId lat_state = redet_state_map[s];
    for (fst::ArcIterator<CompactLattice> aiter(clat_, s); !aiter.Done();
         aiter.Next()) {
      CompactLatticeArc arc(aiter.Value());
      auto r = redet_state_map.insert({arc.nextstate, olat->NumStates()});
      if (r.second) olat->AddState();
      arc.nextstate = r.first->second;
      AddCompactArcAsChain(arc, lat_state, olat);
    }
    // The arcs now live in the raw lattice. ProcessArcsFromChunkStartState insists that such
    // states have none left, and the new chunk will supply their replacements.
    clat_.DeleteArcs(s);
    clat_.SetFinal(s, CompactLatticeWeight::Zero());
  }
  for (const CompactLatticeArc &arc : final_arcs_) {
    StateId src = arc.nextstate;
    if (forward_costs_[src] == kInf) continue;  // unreachable
    auto iter = redet_state_map.find(src);
    if (iter == redet_state_map.end())
      KALDI_ERR << "InitializeRawLatticeChunk: a final arc leaves state " << src
                << ", which is not redeterminised";
    // Final arcs with the same token label meet in one state, which stands for that token in the
    // new chunk. The id passed to insert is the one AddState returns next.
    auto r = token_label2state->insert({arc.ilabel, olat->NumStates()});
    if (r.second) olat->AddState();
    // The token label is replaced by 0, since it is only a marker for the join and must not appear
    // as a word in the new chunk.
    CompactLatticeArc new_arc(0, 0, arc.weight, r.first->second);
    AddCompactArcAsChain(new_arc, iter->second, olat);
  }
  for (StateId s : non_final_redet_states_) {
    // Keeps the largest state label below the first token label, so the two ranges cannot overlap.
    if (s > kTokenLabelOffset - kStateLabelOffset - 1)
      KALDI_ERR << "InitializeRawLatticeChunk: the lattice has too many states "
                << "for its state labels";
    // The start state reaches each redone state through an arc naming it. The forward cost on that
    // arc lets beam pruning weigh the chunk's paths as parts of whole paths; it is taken off again
    // when the chunk is spliced in.
    olat->AddArc(start_state, LatticeArc(0, s + kStateLabelOffset,
                                         LatticeWeight(forward_costs_[s], 0),
                                         redet_state_map[s]));
  }
}

// Remembers the final cost given to each token label, so that TransferArcsToClat can cancel it
// later. The acoustic part has to be zero, and a label seen twice has to carry the same cost.
void LatticeIncrementalDeterminizer::GetRawLatticeFinalCosts(
    const Lattice &raw_fst,
    std::unordered_map<Label, BaseFloat> *old_final_costs) const {
  for (LatticeArc::StateId s = 0; s < raw_fst.NumStates(); s++) {
    for (fst::ArcIterator<Lattice> aiter(raw_fst, s); !aiter.Done();
         aiter.Next()) {
      const LatticeArc &arc = aiter.Value();
      if (!IsTokenLabel(arc.olabel)) continue;
      if (arc.nextstate < 0 || arc.nextstate >= raw_fst.NumStates())
        KALDI_ERR << "AcceptRawLatticeChunk: an arc leads to the missing state "
                  << arc.nextstate;
      LatticeWeight fw = raw_fst.Final(arc.nextstate);
      if (fw != LatticeWeight::Zero() && fw.Value2() != 0)
        KALDI_ERR << "Label " << arc.olabel << " from state " << s
                  << " looks like a token-label but its next-state "
                  << arc.nextstate << " has unexpected final-weight "
                  << fw.Value1() << ',' << fw.Value2();
      auto r = old_final_costs->insert({arc.olabel, fw.Value1()});
      if (!r.second && r.first->second != fw.Value1())
        KALDI_ERR << "Unexpected mismatch in final-costs for tokens, "
                  << r.first->second << " vs " << fw.Value1();
    }
  }
}

// Joins the chunk to the existing lattice through the state labels leaving its start state. It
// fills state_map with the chunk states that continue old ones and returns true when there are no
// such labels, as on the first chunk. It runs before new arcs are added, while the redone states
// are still empty.
bool LatticeIncrementalDeterminizer::ProcessArcsFromChunkStartState(
    const CompactLattice &chunk_clat,
    std::unordered_map<StateId, StateId> *state_map) {
  StateId clat_num_states = clat_.NumStates();
  for (fst::ArcIterator<CompactLattice> aiter(chunk_clat, chunk_clat.Start());
       !aiter.Done(); aiter.Next()) {
    const CompactLatticeArc &arc = aiter.Value();
    Label label = arc.ilabel;
    if (!(label >= kStateLabelOffset &&
          label - kStateLabelOffset < clat_num_states)) {
      if (!state_map->empty())
        KALDI_ERR << "AcceptRawLatticeChunk: the chunk's start state mixes "
                  << "state labels with other arcs";
      return true;  // the first chunk
    }
    StateId clat_state = label - kStateLabelOffset;
    // The start state has no incoming arcs to redirect, so it cannot be joined this way.
    // GetLattice starts over from frame 0 when state 0 has become final.
    if (clat_state == 0)
      KALDI_ERR << "AcceptRawLatticeChunk: a state label names the start state";
    // Determinisation may merge old states. If the labels of states 7 and 9 both lead to chunk
    // state 3, then 3 is mapped to 7, and the arcs that entered 9 are turned to 7 below.
    auto p = state_map->insert({arc.nextstate, clat_state});
    StateId dest_clat_state = p.first->second;
    if (clat_.NumArcs(clat_state) != 0)
      KALDI_ERR << "AcceptRawLatticeChunk: state " << clat_state
                << " was not prepared for redeterminisation";
    CompactLatticeWeight extra_weight_in = arc.weight;
    // The arc may carry weight and string that determinisation moved towards the start. With a
    // forward cost of 7 and an arc weight of 7.5, only 0.5 is new, and that goes onto each arc
    // entering the old state.
    extra_weight_in.SetWeight(
        fst::Times(extra_weight_in.Weight(),
                   LatticeWeight(-forward_costs_[clat_state], 0.0)));
    // The forward cost is rebuilt from the redirected arcs. A state merged into another gets none
    // and stays unreachable.
    forward_costs_[clat_state] = kInf;
    std::vector<std::pair<StateId, int32>> arcs_in;
    // Swapping the list out allows records to be appended to the target's list, which may be this
    // same one, while the loop runs.
    arcs_in.swap(arcs_in_[clat_state]);
    for (auto in : arcs_in) {
      StateId src = in.first;
      int32 pos = in.second;
      // The source may itself be a redone state whose arcs were deleted, so the recorded position
      // can be past the end.
      if (pos >= static_cast<int32>(clat_.NumArcs(src))) continue;
      fst::MutableArcIterator<CompactLattice> aiter(&clat_, src);
      aiter.Seek(pos);
      if (aiter.Value().nextstate != clat_state) continue;  // stale record
      CompactLatticeArc new_in_arc(aiter.Value());
      new_in_arc.nextstate = dest_clat_state;
      new_in_arc.weight = fst::Times(new_in_arc.weight, extra_weight_in);
      aiter.SetValue(new_in_arc);
      BaseFloat c = forward_costs_[src] + ConvertToCost(new_in_arc.weight);
      if (c < forward_costs_[dest_clat_state])
        forward_costs_[dest_clat_state] = c;
      arcs_in_[dest_clat_state].push_back(in);
    }
  }
  return false;
}

// Copies the chunk's arcs into clat_, numbering states through state_map. Arcs into token-final
// states do not enter clat_; they are kept in final_arcs_ for SetFinalCosts and the next chunk.
// The states are visited in topological order, so a source's forward cost is settled before
// AddArcToClat uses it.
void LatticeIncrementalDeterminizer::TransferArcsToClat(
    const CompactLattice &chunk_clat, bool is_first_chunk,
    const std::unordered_map<StateId, StateId> &state_map,
    const std::unordered_map<StateId, Label> &chunk_state_to_token,
    const std::unordered_map<Label, BaseFloat> &old_final_costs) {
  // After the first chunk, state 0 holds only the state-label arcs already handled, so it is
  // skipped.
  for (StateId chunk_state = (is_first_chunk ? 0 : 1);
       chunk_state < chunk_clat.NumStates(); chunk_state++) {
    auto iter = state_map.find(chunk_state);
    if (iter == state_map.end()) continue;  // a token-final state
    StateId clat_state = iter->second;
    clat_.SetFinal(clat_state, chunk_clat.Final(chunk_state));
    for (fst::ArcIterator<CompactLattice> aiter(chunk_clat, chunk_state);
         !aiter.Done(); aiter.Next()) {
      CompactLatticeArc arc(aiter.Value());
      auto next_iter = state_map.find(arc.nextstate);
      if (next_iter != state_map.end()) {
        arc.nextstate = next_iter->second;
        AddArcToClat(clat_state, arc);
        continue;
      }
      auto cost_iter = old_final_costs.find(arc.olabel);
      if (chunk_state_to_token.count(arc.nextstate) == 0 ||
          cost_iter == old_final_costs.end() ||
          chunk_clat.Final(arc.nextstate) == CompactLatticeWeight::Zero())
        KALDI_ERR << "AcceptRawLatticeChunk: an arc with label " << arc.olabel
                  << " enters a token-final state in an unexpected way";
      arc.weight = fst::Times(arc.weight, chunk_clat.Final(arc.nextstate));
      // The final weight holds the provisional cost given to the token, so that cost is removed
      // and only what determinisation added remains. A provisional cost of -49 is cancelled by
      // adding 49.
      arc.weight.SetWeight(fst::Times(arc.weight.Weight(),
                                      LatticeWeight(-cost_iter->second, 0.0)));
      arc.nextstate = clat_state;  // the source, kept in nextstate
      final_arcs_.push_back(arc);
    }
  }
}

bool LatticeIncrementalDeterminizer::AcceptRawLatticeChunk(Lattice *raw_fst) {
  CheckUsable("AcceptRawLatticeChunk");
  try {
    std::unordered_map<Label, BaseFloat> old_final_costs;
    // Read before determinisation, which takes the raw lattice through a non-const pointer and may
    // alter it.
    GetRawLatticeFinalCosts(*raw_fst, &old_final_costs);
    CompactLattice chunk_clat;
    // The result says whether determinisation covered the whole beam. A false value is passed on
    // to the caller, but the chunk is still used.
    bool determinized_till_beam = fst::DeterminizeLatticePhonePrunedWrapper(
        trans_model_, raw_fst, config_.lattice_beam, &chunk_clat,
        config_.det_opts);
    // Sorting puts the start at state 0, as checked below, and gives TransferArcsToClat the order
    // it relies on.
    TopSortCompactLatticeIfNeeded(&chunk_clat);
    std::unordered_map<StateId, Label> chunk_state_to_token;
    IdentifyTokenFinalStates(chunk_clat, &chunk_state_to_token);
    StateId chunk_num_states = chunk_clat.NumStates();
    // An empty lattice is the lasting sign of failure: GetLattice on the decoder sees no states
    // and keeps returning it for the rest of the utterance.
    if (chunk_num_states == 0) {
      KALDI_WARN << "Empty lattice, something went wrong.";
      clat_.DeleteStates();
      forward_costs_.clear();
      arcs_in_.clear();
      final_arcs_.clear();
      non_final_redet_states_.clear();
      return false;
    }
    if (chunk_clat.Start() != 0)
      KALDI_ERR << "AcceptRawLatticeChunk: the determinised chunk does not "
                << "start at state 0";
    std::unordered_map<StateId, StateId> state_map;
    bool is_first_chunk =
        ProcessArcsFromChunkStartState(chunk_clat, &state_map);
    if (is_first_chunk && clat_.NumStates() != 0)
      KALDI_ERR << "AcceptRawLatticeChunk: a chunk without state labels on a "
                << "lattice that has states (call Init() first)";
    for (StateId s : non_final_redet_states_) {
      clat_.DeleteArcs(s);
      clat_.SetFinal(s, CompactLatticeWeight::Zero());
    }
    final_arcs_.clear();
    for (StateId state = (is_first_chunk ? 0 : 1); state < chunk_num_states;
         state++) {
      if (chunk_state_to_token.count(state) != 0) continue;
      StateId new_clat_state = clat_.NumStates();
      // A chunk state already mapped to an old state keeps that number, and insert then adds
      // nothing. The others take the next free id, which AddStateToClat creates right away.
      // Token-final states get none.
      if (state_map.insert({state, new_clat_state}).second) AddStateToClat();
    }
    if (is_first_chunk) {
      clat_.SetStart(state_map.at(0));
      // The zero cost at the start is what all other forward costs grow from; without it
      // AddArcToClat would drop every arc.
      forward_costs_[state_map.at(0)] = 0.0;
    }
    TransferArcsToClat(chunk_clat, is_first_chunk, state_map,
                       chunk_state_to_token, old_final_costs);
    // Needs the new final_arcs_ and forward costs, so it comes after the transfer.
    GetNonFinalRedetStates();
    return determinized_till_beam;
  } catch (...) {
    // The structures may be partly updated, so the object is barred from use and the error is
    // passed on.
    failed_ = true;
    throw;
  }
}

// Turns the kept final arcs into final weights on their source states. A null map makes every
// token final at no cost; otherwise tokens missing from the map are not final. final_arcs_ is left
// alone, so it can be called again with other costs.
void LatticeIncrementalDeterminizer::SetFinalCosts(
    const std::unordered_map<Label, BaseFloat> *token_label2final_cost) {
  if (final_arcs_.empty())
    KALDI_WARN << "SetFinalCosts() called when final_arcs_.empty()... "
                  "possibly means you are calling this after Finalize()?  "
                  "Not allowed: could indicate a code error.  Or possibly "
                  "decoding failed somehow.";
  // All sources are cleared first, since several final arcs can share one and the weights below
  // are combined with what is there.
  for (const CompactLatticeArc &arc : final_arcs_)
    clat_.SetFinal(arc.nextstate, CompactLatticeWeight::Zero());
  for (const CompactLatticeArc &arc : final_arcs_) {
    BaseFloat graph_final_cost = 0.0;
    if (token_label2final_cost != nullptr) {
      auto iter = token_label2final_cost->find(arc.ilabel);
      if (iter == token_label2final_cost->end()) continue;
      graph_final_cost = iter->second;
    }
    StateId src = arc.nextstate;
    // Plus keeps the better weight: if two tokens leave one source with totals 4 and 6, the state
    // ends with 4. The string on the arc becomes part of the final weight.
    clat_.SetFinal(
        src,
        fst::Plus(clat_.Final(src),
                  fst::Times(arc.weight, CompactLatticeWeight(
                                             LatticeWeight(graph_final_cost, 0),
                                             std::vector<int32>()))));
  }
}

// The decoder.

template <typename FST, typename Token>
LatticeFasterDecoderConfig
LatticeIncrementalDecoderTpl<FST, Token>::SearchConfig(
    const LatticeIncrementalDecoderConfig &c) {
  // Checked here so that bad settings are reported before the base decoder receives any of them.
  // The determinize_* settings are not copied, as only this class uses them.
  c.Check();
  LatticeFasterDecoderConfig s;
  s.beam = c.beam;
  s.max_active = c.max_active;
  s.min_active = c.min_active;
  s.lattice_beam = c.lattice_beam;
  s.prune_interval = c.prune_interval;
  s.beam_delta = c.beam_delta;
  s.hash_ratio = c.hash_ratio;
  s.prune_scale = c.prune_scale;
  s.det_opts = c.det_opts;
  return s;
}

template <typename FST, typename Token>
LatticeIncrementalDecoderTpl<FST, Token>::LatticeIncrementalDecoderTpl(
    const FST &fst, const TransitionInformation &trans_model,
    const LatticeIncrementalDecoderConfig &config)
    : Base(fst, SearchConfig(config)),
      inc_config_(config),
      determinizer_(trans_model, inc_config_),
      num_frames_in_lattice_(0),
      next_token_label_(LatticeIncrementalDeterminizer::kTokenLabelOffset) {}

// This form hands the graph to the base class as a pointer, where the other passes a reference.
template <typename FST, typename Token>
LatticeIncrementalDecoderTpl<FST, Token>::LatticeIncrementalDecoderTpl(
    const LatticeIncrementalDecoderConfig &config, FST *fst,
    const TransitionInformation &trans_model)
    : Base(SearchConfig(config), fst),
      inc_config_(config),
      determinizer_(trans_model, inc_config_),
      num_frames_in_lattice_(0),
      next_token_label_(LatticeIncrementalDeterminizer::kTokenLabelOffset) {}

template <typename FST, typename Token>
void LatticeIncrementalDecoderTpl<FST, Token>::SetOptions(
    const LatticeIncrementalDecoderConfig &config) {
  // SearchConfig checks the settings first, so a bad configuration throws before inc_config_ is
  // changed.
  Base::SetOptions(SearchConfig(config));
  inc_config_ = config;
}

// Token labels start again with each utterance, which is possible because the determiniser and the
// token map are emptied at the same time.
template <typename FST, typename Token>
void LatticeIncrementalDecoderTpl<FST, Token>::InitDecoding() {
  inc_config_.Check();
  Base::InitDecoding();
  determinizer_.Init();
  num_frames_in_lattice_ = 0;
  token2label_map_.clear();
  next_token_label_ = LatticeIncrementalDeterminizer::kTokenLabelOffset;
}

// A label is not reused within an utterance, so an old label cannot be mistaken for a new token.
// Running out is an error, as the next value would leave the range IsTokenLabel accepts.
template <typename FST, typename Token>
typename LatticeIncrementalDecoderTpl<FST, Token>::Label
LatticeIncrementalDecoderTpl<FST, Token>::AllocateNewTokenLabel() {
  if (next_token_label_ >= LatticeIncrementalDeterminizer::kMaxTokenLabel)
    KALDI_ERR << "LatticeIncrementalDecoder: token labels exhausted (more "
              << "than "
              << LatticeIncrementalDeterminizer::kMaxTokenLabel -
                     LatticeIncrementalDeterminizer::kTokenLabelOffset
              << " in one utterance)";
  return next_token_label_++;
}

template <typename FST, typename Token>
void LatticeIncrementalDecoderTpl<FST, Token>::UpdateLatticeDeterminization() {
  // Nothing happens until enough frames wait outside the lattice. If the limit were 60 with 100
  // frames included, the first attempt would come at frame 160.
  if (this->NumFramesDecoded() - num_frames_in_lattice_ <
      inc_config_.determinize_max_delay)
    return;
  ++this->generation_;  // pruning may free tokens
  // Pruning first makes the token counts below reflect what would really go into the chunk.
  this->PruneActiveTokens(inc_config_.lattice_beam * inc_config_.prune_scale);
  int32 first = num_frames_in_lattice_ + inc_config_.determinize_min_chunk_size,
        last = this->NumFramesDecoded(),
        fewest_tokens = std::numeric_limits<int32>::max(), best_frame = -1;
  // Going from the newest frame back with a strict comparison means that, among equal counts, the
  // latest frame wins and the chunk is as long as possible. With counts 8, 5, 5 on frames 40, 41,
  // 42 it picks 42.
  for (int32 t = last; t >= first; t--) {
    int32 n = 0;
    for (Token *tok = this->active_toks_[t].toks; tok != nullptr;
         tok = tok->next)
      n++;
    if (n < fewest_tokens) {
      fewest_tokens = n;
      best_frame = t;
    }
  }
  // Either no frame gives the smallest allowed chunk, or all of them have too many tokens to join
  // cheaply; the next call tries again with more frames.
  if (best_frame < 0 || fewest_tokens > inc_config_.determinize_max_active)
    return;
  GetLattice(best_frame, false);
}

// Decodes a whole utterance and leaves the finished lattice in the determiniser. The result is
// true when tokens survived on the last frame, whether or not any of them is final.
template <typename FST, typename Token>
bool LatticeIncrementalDecoderTpl<FST, Token>::Decode(
    DecodableInterface *decodable) {
  if (decodable == nullptr) KALDI_ERR << "Decode: null decodable";
  InitDecoding();
  // The graph's exact class is tested so that the frame loop can be compiled for const and vector
  // graphs directly. Any other class, derived ones included, takes the general loop.
  const std::type_info &type = typeid(*this->fst_);
  if (std::is_same<FST, fst::Fst<fst::StdArc>>::value &&
      type == typeid(fst::ConstFst<fst::StdArc>))
    DecodeOn(static_cast<const fst::ConstFst<fst::StdArc> &>(
                 static_cast<const fst::Fst<fst::StdArc> &>(*this->fst_)),
             decodable);
  else if (std::is_same<FST, fst::Fst<fst::StdArc>>::value &&
           type == typeid(fst::VectorFst<fst::StdArc>))
    DecodeOn(static_cast<const fst::VectorFst<fst::StdArc> &>(
                 static_cast<const fst::Fst<fst::StdArc> &>(*this->fst_)),
             decodable);
  else
    DecodeOn(*this->fst_, decodable);
  this->FinalizeDecoding();
  // Once decoding is finalised, GetLattice accepts only a request with final costs, and such a
  // request has to cover all frames.
  GetLattice(this->NumFramesDecoded(), true);
  return !this->active_toks_.empty() &&
         this->active_toks_.back().toks != nullptr;
}

template <typename FST, typename Token>
template <typename F>
void LatticeIncrementalDecoderTpl<FST, Token>::DecodeOn(
    const F &fst, DecodableInterface *decodable) {
  while (!decodable->IsLastFrame(this->NumFramesDecoded() - 1)) {
    ++this->generation_;
    // Pruning and chunk building happen before the next frame is processed, when the newest token
    // list is complete.
    if (this->NumFramesDecoded() % inc_config_.prune_interval == 0)
      this->PruneActiveTokens(inc_config_.lattice_beam *
                              inc_config_.prune_scale);
    UpdateLatticeDeterminization();
    BaseFloat cost_cutoff = this->ProcessEmitting(fst, decodable);
    this->ProcessNonemitting(fst, cost_cutoff);
  }
}

template <typename FST, typename Token>
void LatticeIncrementalDecoderTpl<FST, Token>::AdvanceDecoding(
    DecodableInterface *decodable, int32 max_num_frames) {
  // The lattice is extended at most once per call, after all the frames of this call, so a large
  // max_num_frames makes for larger chunks.
  Base::AdvanceDecoding(decodable, max_num_frames);
  UpdateLatticeDeterminization();
}

// Extends the lattice to num_frames_to_include if it is shorter, then sets final weights afresh.
// Frames already included cannot be taken out again. The returned reference is to the
// determiniser's own lattice, so later calls change what the caller sees.
template <typename FST, typename Token>
const CompactLattice &LatticeIncrementalDecoderTpl<FST, Token>::GetLattice(
    int32 num_frames_to_include, bool use_final_probs) {
  if (this->active_toks_.empty())
    KALDI_ERR << "GetLattice: you must call InitDecoding() first";
  if (num_frames_to_include < num_frames_in_lattice_ ||
      num_frames_to_include > this->NumFramesDecoded())
    KALDI_ERR << "GetLattice: num_frames_to_include " << num_frames_to_include
              << " is outside [" << num_frames_in_lattice_ << ", "
              << this->NumFramesDecoded() << "]";
  if (num_frames_in_lattice_ > 0 &&
      determinizer_.GetLattice().NumStates() == 0) {
    // Something failed before: the lattice stays empty.
    num_frames_in_lattice_ = num_frames_to_include;
    return determinizer_.GetLattice();
  }
  if (this->decoding_finalized_ && !use_final_probs)
    KALDI_ERR << "You cannot get the lattice without final-probs after "
                 "calling FinalizeDecoding().";
  if (use_final_probs && num_frames_to_include != this->NumFramesDecoded())
    KALDI_ERR << "use-final-probs may no be true if you are not getting a "
                 "lattice for all frames decoded so far.";
  if (num_frames_to_include > num_frames_in_lattice_) {
    ++this->generation_;  // pruning may free tokens
    this->PruneActiveTokens(inc_config_.lattice_beam * inc_config_.prune_scale);
    // If the start state became final, the next chunk would have to redo it, which the splice
    // refuses. The lattice is therefore rebuilt from frame 0, and the chunk below covers all
    // frames.
    if (determinizer_.GetLattice().NumStates() == 0 ||
        determinizer_.GetLattice().Final(0) != CompactLatticeWeight::Zero()) {
      num_frames_in_lattice_ = 0;
      determinizer_.Init();
    }
    Lattice chunk_lat;
    std::unordered_map<Label, LatticeArc::StateId> token_label2state;
    if (num_frames_in_lattice_ != 0)
      determinizer_.InitializeRawLatticeChunk(&chunk_lat, &token_label2state);
    std::unordered_map<Token *, LatticeArc::StateId> tok2state_map;
    std::unordered_map<Token *, Label> next_token2label_map;
    {
      int32 frame = num_frames_to_include;
      for (Token *tok = this->active_toks_[frame].toks; tok != nullptr;
           tok = tok->next) {
        BaseFloat final_cost;
        if (this->decoding_finalized_) {
          if (this->final_costs_.empty()) {
            // No final costs after finalising means no token reached a final state, so all of them
            // are treated as final at no cost.
            final_cost = 0.0;
          } else {
            auto iter = this->final_costs_.find(tok);
            final_cost = iter == this->final_costs_.end() ? kInf : iter->second;
          }
        } else {
          // As if each token's backward cost made it lie on a best path.
          final_cost = tok->extra_cost - tok->tot_cost;
        }
        LatticeArc::StateId state = chunk_lat.AddState();
        tok2state_map[tok] = state;
        // A token that is not final gets a state but no label, so no path can end there.
        if (final_cost < kInf) {
          next_token2label_map[tok] = AllocateNewTokenLabel();
          LatticeArc::StateId token_final_state = chunk_lat.AddState();
          Label olabel = (next_token2label_map[tok] = AllocateNewTokenLabel());
          chunk_lat.AddArc(state, LatticeArc(0, olabel, LatticeWeight::One(),
                                             token_final_state));
          chunk_lat.SetFinal(token_final_state, LatticeWeight(final_cost, 0.0));
        }
      }
    }
    // Runs backwards because links go to the same or the next frame: the states for both exist by
    // the time a frame's arcs are added.
    for (int32 frame = num_frames_to_include; frame >= num_frames_in_lattice_;
         frame--) {
      // The newest frame has no offset yet. Its zero is not applied, because only emitting links
      // use offsets and those leave the chunk.
      BaseFloat cost_offset =
          frame < static_cast<int32>(this->cost_offsets_.size())
              ? this->cost_offsets_[frame]
              : 0.0;
      // These tokens ended the previous chunk, so they resume at the states rebuilt from their
      // token labels. If the final arcs of a token were pruned away, it gets a fresh state that
      // nothing from the old lattice enters.
      if (frame == num_frames_in_lattice_ && num_frames_in_lattice_ != 0) {
        for (Token *tok = this->active_toks_[frame].toks; tok != nullptr;
             tok = tok->next) {
          auto iter = token2label_map_.find(tok);
          if (iter == token2label_map_.end())
            KALDI_ERR << "GetLattice: a token of frame " << frame
                      << " has no token label";
          auto iter2 = token_label2state.find(iter->second);
          tok2state_map[tok] = iter2 != token_label2state.end()
                                   ? iter2->second
                                   : chunk_lat.AddState();
        }
      } else if (frame != num_frames_to_include) {
        for (Token *tok = this->active_toks_[frame].toks; tok != nullptr;
             tok = tok->next)
          tok2state_map[tok] = chunk_lat.AddState();
      }
      for (Token *tok = this->active_toks_[frame].toks; tok != nullptr;
           tok = tok->next) {
        LatticeArc::StateId cur_state = tok2state_map.at(tok);
        for (auto *l = tok->links; l != nullptr; l = l->next) {
          auto next_iter = tok2state_map.find(l->next_tok);
          if (next_iter == tok2state_map.end()) continue;  // past the chunk
          BaseFloat this_offset = l->ilabel != 0 ? cost_offset : 0;
          chunk_lat.AddArc(
              cur_state,
              LatticeArc(
                  l->ilabel, l->olabel,
                  LatticeWeight(l->graph_cost, l->acoustic_cost - this_offset),
                  next_iter->second));
        }
      }
    }
    // Only a chunk from frame 0 needs a start here; otherwise InitializeRawLatticeChunk has set
    // it.
    if (num_frames_in_lattice_ == 0) {
      Token *tok = this->active_toks_[0].toks;
      if (tok == nullptr) {
        KALDI_WARN << "No tokens exist on start frame";
        return determinizer_.GetLattice();
      }
      while (tok->next != nullptr) tok = tok->next;  // the start token
      chunk_lat.SetStart(tok2state_map.at(tok));
    }
    // The old labels were needed for the joining frame above. From here on the map describes the
    // tokens at the new end, for SetFinalCosts now and for the next chunk.
    token2label_map_.swap(next_token2label_map);
    determinizer_.AcceptRawLatticeChunk(&chunk_lat);
    num_frames_in_lattice_ = num_frames_to_include;
    if (determinizer_.GetLattice().NumStates() == 0)
      return determinizer_.GetLattice();
  }
  std::unordered_map<Token *, BaseFloat> token2final_cost;
  std::unordered_map<Label, BaseFloat> token_label2final_cost;
  if (use_final_probs) {
    // After FinalizeDecoding the current frame's index is gone: its final
    // costs were kept.
    if (this->decoding_finalized_)
      token2final_cost = this->final_costs_;
    else
      this->ComputeFinalCosts(&token2final_cost, nullptr, nullptr);
    // Final costs are keyed by token but the determiniser knows only labels, so they are
    // translated; tokens without a label cannot end a path and are left out.
    for (const auto &p : token2final_cost) {
      auto iter = token2label_map_.find(p.first);
      if (iter != token2label_map_.end())
        token_label2final_cost.insert({iter->second, p.second});
    }
  }
  // An empty map is passed as null, which makes all labelled tokens final at no cost. This covers
  // both a request without final costs and an utterance where no token is final.
  determinizer_.SetFinalCosts(
      token_label2final_cost.empty() ? nullptr : &token_label2final_cost);
  return determinizer_.GetLattice();
}

// Users of the decoder can link only against these two token types; the back-pointer one serves
// the online decoder built on top of this class.
template class LatticeIncrementalDecoderTpl<fst::Fst<fst::StdArc>,
                                            decoder::StdToken>;
template class LatticeIncrementalDecoderTpl<fst::Fst<fst::StdArc>,
                                            decoder::BackpointerToken>;

}  // namespace kaldi
