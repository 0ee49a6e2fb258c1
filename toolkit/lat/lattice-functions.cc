#include "lat/lattice-functions.h"

#include <vector>

namespace kaldi {

void GetPerFrameAcousticCosts(const Lattice &nbest,
                              Vector<BaseFloat> *per_frame_loglikes) {
  typedef Lattice::Arc::Weight Weight;
  std::vector<BaseFloat> costs;
  Lattice::StateId cur_state = nbest.Start();
  if (cur_state == fst::kNoStateId)
    KALDI_ERR << "GetPerFrameAcousticCosts: the lattice has no start state";
  BaseFloat eps_cost = 0.0;  // epsilon costs before the first frame
  // A linear lattice visits each state once; more steps mean a cycle.
  int64 steps_left = nbest.NumStates();
  while (true) {
    if (steps_left-- <= 0)
      KALDI_ERR << "GetPerFrameAcousticCosts: the lattice is not linear";
    if (nbest.Final(cur_state) != Weight::Zero()) {
      if (nbest.NumArcs(cur_state) != 0)
        KALDI_ERR << "GetPerFrameAcousticCosts: the lattice is not linear";
      break;
    }
    if (nbest.NumArcs(cur_state) != 1)
      KALDI_ERR << "GetPerFrameAcousticCosts: the lattice is not linear";
    fst::ArcIterator<Lattice> aiter(nbest, cur_state);
    const LatticeArc &arc = aiter.Value();
    BaseFloat cost = arc.weight.Value2();
    if (arc.ilabel != 0) {
      if (eps_cost > 0) {
        cost += eps_cost;
        eps_cost = 0.0;
      }
      costs.push_back(cost);
    } else if (cost == cost) {  // not NaN
      if (!costs.empty())
        costs.back() += cost;
      else
        eps_cost += cost;
    }
    cur_state = arc.nextstate;
  }
  if (per_frame_loglikes != nullptr) {
    per_frame_loglikes->Resize(costs.size(), kUndefined);
    for (size_t i = 0; i < costs.size(); i++)
      (*per_frame_loglikes)(i) = costs[i];
  }
}

}  // namespace kaldi
