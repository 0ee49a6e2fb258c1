#include "lat/compose-lattice-pruned.h"

#include <fst/connect.h>
#include <fst/topsort.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kaldi {
namespace {

const double kInfinity = std::numeric_limits<double>::infinity();
const float kFloatInfinity = std::numeric_limits<float>::infinity();

inline bool IsFinite(double x) { return x - x == 0.0; }

// The best-first composer. Each composed state pairs a lattice state with a
// state of the on-demand FST; the exits of a lattice state (its arcs and its
// final weight) are expanded in the order of the best complete path through
// them. A queue holds every composed state whose next exit is within the
// cutoff, keyed by the estimated cost of the best complete path through that
// exit:
//   forward cost of the composed state (from the start, in the output so far)
//   + backward cost of its lattice state (to the end, in the input lattice)
//   + delta: how far the on-demand FST's costs moved the backward cost
//   + the exit's extra cost over the lattice state's best exit,
// minus the input's best path cost (so that the key fits a float). The
// forward and delta terms are recomputed over the whole output whenever it
// has grown by the growth ratio, and kept as bounds in between. Until a final
// state is reached a penalty per arc of depth makes the search go deep first.
class PrunedComposer {
 public:
  PrunedComposer(const ComposeLatticePrunedOptions &opts,
                 const CompactLattice &clat,
                 fst::DeterministicOnDemandFst<fst::StdArc> *det_fst,
                 CompactLattice *out)
      : opts_(opts), clat_(clat), det_fst_(det_fst), out_(out) {}

  // `clat` is not empty and has passed the checks on its form.
  void Compose(fst::StdArc::StateId lm_start);

 private:
  struct LatState {
    double backward_cost;  // best cost to the end, final weight included
    // (extra cost of the best path through the exit over backward_cost,
    // arc index or -1 for the final weight), best exit first.
    std::vector<std::pair<BaseFloat, int32>> exits;
    std::vector<int32> composed;  // composed states of this lattice state
  };
  struct ComposedState {
    int32 lat_state;
    int32 lm_state;
    int32 depth;  // arcs on the best path to it (as last recomputed)
    double forward_cost;
    double backward_cost;  // +infinity while no final state is reached
    BaseFloat delta_backward_cost;
    int32 best_prev;      // state before it on its best path; -1 for the start
    int32 next_exit;      // index into the lattice state's exits; -1 when done
    BaseFloat exit_cost;  // exits[next_exit].first, or infinity when done
  };
  typedef std::pair<BaseFloat, int32> QueueEntry;
  typedef std::priority_queue<QueueEntry, std::vector<QueueEntry>,
                              std::greater<QueueEntry>>
      Queue;

  void ComputeLatticeCosts();
  void AddStartState(int32 lm_start);
  int32 ArcLimit() const;
  void Expand(int32 s);
  void ExpandArc(int32 s, int32 arc_index);
  void Recompute();
  void TopologicalOrder(std::vector<int32> *order) const;

  // The key of composed state s's next exit.
  BaseFloat ExpectedCostOffset(const ComposedState &c) const {
    return static_cast<BaseFloat>(
        c.forward_cost + lat_[c.lat_state].backward_cost +
        c.delta_backward_cost + c.exit_cost - lat_best_cost_);
  }

  const ComposeLatticePrunedOptions &opts_;
  const CompactLattice &clat_;
  fst::DeterministicOnDemandFst<fst::StdArc> *det_fst_;
  CompactLattice *out_;

  std::vector<LatState> lat_;
  std::vector<ComposedState> composed_;
  std::unordered_map<uint64_t, int32> state_of_pair_;
  std::set<int32> reached_lat_states_;  // lattice states with composed ones
  Queue queue_;

  double lat_best_cost_ = 0.0;
  double output_best_cost_ = kInfinity;
  BaseFloat cutoff_ = kFloatInfinity;
  float depth_penalty_ = -1000.0f;
  bool reached_final_ = false;
  int32 num_arcs_ = 0;
};

inline uint64_t PairKey(int32 lat_state, int32 lm_state) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(lat_state)) << 32) |
         static_cast<uint32_t>(lm_state);
}

void PrunedComposer::ComputeLatticeCosts() {
  int32 num_states = clat_.NumStates();
  lat_.resize(num_states);
  std::vector<std::pair<double, int32>> costs;
  for (int32 s = num_states - 1; s >= 0; s--) {
    LatState &info = lat_[s];
    costs.clear();
    double final_cost = fst::ConvertToCost(clat_.Final(s));
    if (final_cost != kInfinity) {
      if (!IsFinite(final_cost))
        KALDI_ERR << "ComposeCompactLatticePruned: the final cost of state "
                  << s << " of the lattice is " << final_cost;
      // The candidates are kept at float precision, as the exit costs are.
      costs.emplace_back(static_cast<BaseFloat>(final_cost), -1);
    }
    int32 arc_index = 0;
    for (fst::ArcIterator<CompactLattice> aiter(clat_, s); !aiter.Done();
         aiter.Next(), ++arc_index) {
      const CompactLatticeArc &arc = aiter.Value();
      if (arc.nextstate <= s || arc.nextstate >= num_states)
        KALDI_ERR << "ComposeCompactLatticePruned: arc " << arc_index
                  << " of lattice state " << s << " goes to state "
                  << arc.nextstate << ", not to a later state of the lattice";
      double cost =
          lat_[arc.nextstate].backward_cost + fst::ConvertToCost(arc.weight);
      if (!IsFinite(cost))
        KALDI_ERR << "ComposeCompactLatticePruned: arc " << arc_index
                  << " of lattice state " << s
                  << " reaches no final state or has a cost that is not a "
                     "number (cost to the end "
                  << cost << "); connect the lattice first";
      costs.emplace_back(static_cast<BaseFloat>(cost), arc_index);
    }
    if (costs.empty())
      KALDI_ERR << "ComposeCompactLatticePruned: state " << s
                << " of the lattice reaches no final state; connect the "
                   "lattice first";
    std::sort(costs.begin(), costs.end());
    info.backward_cost = costs[0].first;
    info.exits.resize(costs.size());
    for (size_t i = 0; i < costs.size(); i++)
      info.exits[i] = {
          static_cast<BaseFloat>(costs[i].first - info.backward_cost),
          costs[i].second};
  }
  lat_best_cost_ = lat_[0].backward_cost;
}

void PrunedComposer::AddStartState(int32 lm_start) {
  int32 s = out_->AddState();
  out_->SetStart(s);
  composed_.resize(1);
  ComposedState &c = composed_[0];
  c.lat_state = 0;
  c.lm_state = lm_start;
  c.depth = 0;
  c.forward_cost = 0.0;
  c.backward_cost = kInfinity;
  c.delta_backward_cost = 0.0;
  c.best_prev = -1;
  c.next_exit = 0;
  c.exit_cost = 0.0;  // the best exit's extra cost is 0 by construction
  lat_[0].composed.push_back(s);
  reached_lat_states_.insert(0);
  state_of_pair_[PairKey(0, lm_start)] = s;
  queue_.emplace(0.0f, s);  // its key is 0 by the same token
}

int32 PrunedComposer::ArcLimit() const {
  if (num_arcs_ == 0) return opts_.initial_num_arcs;
  // The product is taken in single precision, as the option is.
  float grown = num_arcs_ * opts_.growth_ratio;
  int32 limit = grown >= 2147483647.0f ? std::numeric_limits<int32>::max()
                                       : static_cast<int32>(grown);
  if (limit <= num_arcs_) limit = num_arcs_ + 1;
  if (IsFinite(output_best_cost_) && limit > opts_.max_arcs)
    limit = opts_.max_arcs;
  return limit;
}

void PrunedComposer::TopologicalOrder(std::vector<int32> *order) const {
  // Every composed arc goes to a later lattice state, and the lattice is
  // topologically sorted, so ordering by lattice state is topological.
  order->clear();
  order->reserve(composed_.size());
  for (int32 lat_state : reached_lat_states_) {
    const std::vector<int32> &states = lat_[lat_state].composed;
    order->insert(order->end(), states.begin(), states.end());
  }
  if (order->empty() || (*order)[0] != 0 || order->size() != composed_.size())
    KALDI_ERR << "ComposeCompactLatticePruned: internal error: the composed "
                 "states are not ordered";
}

void PrunedComposer::Recompute() {
  std::vector<int32> order;
  TopologicalOrder(&order);

  // Forward costs, best predecessors and depths.
  composed_[0].depth = 0;
  for (size_t s = 1; s < composed_.size(); s++) {
    composed_[s].forward_cost = kInfinity;
    composed_[s].best_prev = -1;
  }
  for (int32 s : order) {
    const ComposedState &c = composed_[s];
    double forward_cost = c.forward_cost;
    if (!IsFinite(forward_cost))
      KALDI_ERR << "ComposeCompactLatticePruned: the cost of reaching "
                   "composed state "
                << s << " is " << forward_cost
                << " (a cost of the on-demand FST that is not a number?)";
    for (fst::ArcIterator<CompactLattice> aiter(*out_, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      double cost = forward_cost + fst::ConvertToCost(arc.weight);
      ComposedState &next = composed_[arc.nextstate];
      if (next.forward_cost > cost) {
        next.forward_cost = cost;
        next.best_prev = s;
        next.depth = c.depth + 1;
      }
    }
  }

  // Backward costs, in reverse order.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    int32 s = *it;
    double backward_cost = fst::ConvertToCost(out_->Final(s));
    for (fst::ArcIterator<CompactLattice> aiter(*out_, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc &arc = aiter.Value();
      double cost = fst::ConvertToCost(arc.weight) +
                    composed_[arc.nextstate].backward_cost;
      if (cost < backward_cost) backward_cost = cost;
    }
    composed_[s].backward_cost = backward_cost;
  }
  output_best_cost_ = composed_[0].backward_cost;
  cutoff_ = static_cast<BaseFloat>(output_best_cost_ - lat_best_cost_ +
                                   opts_.lattice_compose_beam);

  // Deltas: measured where a final state is reached, else inherited along
  // the best path; then the queue is rebuilt with the new keys.
  for (ComposedState &c : composed_)
    c.delta_backward_cost = static_cast<BaseFloat>(
        c.backward_cost - lat_[c.lat_state].backward_cost +
        c.depth * depth_penalty_);
  std::vector<QueueEntry> entries;
  entries.reserve(composed_.size());
  for (int32 s : order) {
    ComposedState &c = composed_[s];
    if (!IsFinite(c.delta_backward_cost)) {
      if (c.best_prev < 0) {
        if (s != 0)
          KALDI_ERR << "ComposeCompactLatticePruned: internal error: state "
                    << s << " has no best predecessor";
        c.delta_backward_cost = 0.0;
      } else {
        const ComposedState &prev = composed_[c.best_prev];
        if (!IsFinite(prev.delta_backward_cost))
          KALDI_ERR << "ComposeCompactLatticePruned: internal error: "
                       "no estimate for state "
                    << c.best_prev;
        c.delta_backward_cost = prev.delta_backward_cost + depth_penalty_;
      }
    }
    BaseFloat key = ExpectedCostOffset(c);
    if (key < cutoff_) entries.emplace_back(key, s);
  }
  Queue rebuilt(std::greater<QueueEntry>(), std::move(entries));
  queue_.swap(rebuilt);
}

void PrunedComposer::Expand(int32 s) {
  ComposedState &c = composed_[s];
  const LatState &lat_state = lat_[c.lat_state];
  int32 exit = c.next_exit;
  int32 num_exits = static_cast<int32>(lat_state.exits.size());
  if (exit < 0 || exit >= num_exits)
    KALDI_ERR << "ComposeCompactLatticePruned: internal error: composed "
                 "state "
              << s << " has no exit left";
  // Move on to the next exit first; the state goes back into the queue if
  // that exit is within the cutoff.
  BaseFloat key;
  if (exit + 1 == num_exits) {
    c.next_exit = -1;
    c.exit_cost = kFloatInfinity;
    key = kFloatInfinity;
  } else {
    c.next_exit = exit + 1;
    c.exit_cost = lat_state.exits[exit + 1].first;
    key = ExpectedCostOffset(c);
  }
  if (key < cutoff_) queue_.emplace(key, s);

  int32 arc_index = lat_state.exits[exit].second;
  if (arc_index >= 0) {
    ExpandArc(s, arc_index);
    return;
  }
  // The final weight: final in the output if the on-demand FST's state is.
  float lm_final = det_fst_->Final(c.lm_state).Value();
  if (lm_final == kFloatInfinity) return;
  if (!IsFinite(lm_final))
    KALDI_ERR << "ComposeCompactLatticePruned: the on-demand FST's final cost "
                 "of its state "
              << c.lm_state << " is " << lm_final;
  CompactLatticeWeight final_weight = clat_.Final(c.lat_state);
  LatticeWeight w = final_weight.Weight();
  w.SetValue1(w.Value1() + lm_final);
  final_weight.SetWeight(w);
  out_->SetFinal(s, final_weight);
  double final_cost = fst::ConvertToCost(w);
  if (final_cost < c.backward_cost) c.backward_cost = final_cost;
  if (!reached_final_) {
    // The first complete path: from now on the beam applies and the search
    // goes best first.
    reached_final_ = true;
    depth_penalty_ = 0.0f;
    Recompute();
  }
}

void PrunedComposer::ExpandArc(int32 src, int32 arc_index) {
  int32 src_lat = composed_[src].lat_state;
  fst::ArcIterator<CompactLattice> aiter(clat_, src_lat);
  aiter.Seek(arc_index);
  const CompactLatticeArc &lat_arc = aiter.Value();
  fst::StdArc lm_arc;
  if (lat_arc.olabel == 0) {
    // An epsilon of the lattice moves in the lattice alone.
    lm_arc =
        fst::StdArc(0, 0, fst::TropicalWeight::One(), composed_[src].lm_state);
  } else if (!det_fst_->GetArc(composed_[src].lm_state, lat_arc.olabel,
                               &lm_arc)) {
    return;  // no such word after this history: no composed arc
  }
  if (!IsFinite(lm_arc.weight.Value()))
    KALDI_ERR << "ComposeCompactLatticePruned: the on-demand FST's arc for "
                 "word "
              << lat_arc.olabel << " has cost " << lm_arc.weight.Value();
  if (lm_arc.ilabel != lm_arc.olabel)
    KALDI_ERR << "ComposeCompactLatticePruned: the on-demand FST is not an "
                 "acceptor: its arc for word "
              << lat_arc.olabel << " has labels " << lm_arc.ilabel << ":"
              << lm_arc.olabel;
  int32 dest_lat = lat_arc.nextstate;
  int32 dest_lm = lm_arc.nextstate;
  int32 new_state = static_cast<int32>(composed_.size());
  auto inserted = state_of_pair_.emplace(PairKey(dest_lat, dest_lm), new_state);
  int32 dest;
  if (inserted.second) {
    dest = out_->AddState();
    composed_.emplace_back();
    const ComposedState &from = composed_[src];
    ComposedState &c = composed_.back();
    LatState &lat_state = lat_[dest_lat];
    if (lat_state.composed.empty()) reached_lat_states_.insert(dest_lat);
    lat_state.composed.push_back(dest);
    c.lat_state = dest_lat;
    c.lm_state = dest_lm;
    c.depth = from.depth + 1;
    c.forward_cost = from.forward_cost + fst::ConvertToCost(lat_arc.weight) +
                     lm_arc.weight.Value();
    c.backward_cost = kInfinity;
    c.delta_backward_cost = from.delta_backward_cost + c.depth * depth_penalty_;
    c.best_prev = src;
    c.next_exit = 0;
    c.exit_cost = 0.0;
    BaseFloat key = ExpectedCostOffset(c);
    if (key < cutoff_) queue_.emplace(key, dest);
  } else {
    dest = inserted.first->second;
  }
  CompactLatticeArc arc = lat_arc;
  arc.nextstate = dest;
  LatticeWeight w = arc.weight.Weight();
  w.SetValue1(
      fst::Times(fst::TropicalWeight(w.Value1()), lm_arc.weight).Value());
  arc.weight.SetWeight(w);
  out_->AddArc(src, arc);
  num_arcs_++;
}

void PrunedComposer::Compose(fst::StdArc::StateId lm_start) {
  ComputeLatticeCosts();
  AddStartState(lm_start);
  while (!IsFinite(output_best_cost_) || num_arcs_ < opts_.max_arcs) {
    Recompute();
    int32 limit = ArcLimit();
    while (num_arcs_ < limit && !queue_.empty()) {
      int32 s = queue_.top().second;
      queue_.pop();
      Expand(s);
    }
    if (queue_.empty()) break;
  }
  fst::Connect(out_);
  if (out_->Properties(fst::kTopSorted, true) == 0) fst::TopSort(out_);
  if (out_->NumStates() == 0)
    KALDI_WARN << "Composed lattice has no states: something went wrong.";
}

}  // namespace

void ComposeCompactLatticePruned(
    const ComposeLatticePrunedOptions &opts, const CompactLattice &clat,
    fst::DeterministicOnDemandFst<fst::StdArc> *det_fst,
    CompactLattice *composed_clat) {
  KALDI_ASSERT(det_fst != nullptr && composed_clat != nullptr);
  // Options under which the rounds would stop growing and never end.
  if (!(opts.initial_num_arcs >= 1))
    KALDI_ERR << "ComposeCompactLatticePruned: initial_num_arcs must be at "
                 "least 1, got "
              << opts.initial_num_arcs;
  if (!(opts.growth_ratio > 1.0f))
    KALDI_ERR << "ComposeCompactLatticePruned: growth_ratio must be greater "
                 "than 1, got "
              << opts.growth_ratio;
  // The result is built apart and handed over at the end, so that the input
  // may be the output and a refusal leaves the output as it was.
  CompactLattice out;
  if (clat.NumStates() == 0) {
    KALDI_WARN << "Input lattice to composition is empty.";
    *composed_clat = out;
    return;
  }
  if (clat.Start() != 0)
    KALDI_ERR << "ComposeCompactLatticePruned: the lattice must start at "
                 "state 0, its start state is "
              << clat.Start();
  if (clat.Properties(fst::kTopSorted, true) == 0)
    KALDI_ERR << "ComposeCompactLatticePruned: the lattice is not "
                 "topologically sorted";
  fst::StdArc::StateId lm_start = det_fst->Start();
  if (lm_start == fst::kNoStateId)
    KALDI_ERR << "ComposeCompactLatticePruned: the on-demand FST has no "
                 "start state";
  PrunedComposer composer(opts, clat, det_fst, &out);
  composer.Compose(lm_start);
  *composed_clat = out;
}

}  // namespace kaldi
