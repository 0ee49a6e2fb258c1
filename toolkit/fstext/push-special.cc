#include "fstext/push-special.h"

#include <fst/connect.h>
#include <fst/dfs-visit.h>

#include <cmath>
#include <utility>
#include <vector>

namespace fst {
namespace {

typedef StdArc::StateId StateId;

// Power iteration v <- P v + 0.1 v (the extra term separates eigenvalues of
// equal magnitude, as in linear FSTs), normalised to unit length, where
// P[s][t] sums the probabilities of arcs s->t and final weights count as
// arcs to the start state. Returns false if it did not converge.
bool ComputePotentials(const VectorFst<StdArc> &fst, float delta,
                       std::vector<double> *occ) {
  StateId n = fst.NumStates(), start = fst.Start();
  // Arcs out of each state as (destination, probability).
  std::vector<std::vector<std::pair<StateId, double>>> out(n);
  for (StateId s = 0; s < n; s++) {
    for (ArcIterator<VectorFst<StdArc>> aiter(fst, s); !aiter.Done();
         aiter.Next())
      out[s].emplace_back(
          aiter.Value().nextstate,
          std::exp(-static_cast<double>(aiter.Value().weight.Value())));
    double f = std::exp(-static_cast<double>(fst.Final(s).Value()));
    if (f != 0.0) out[s].emplace_back(start, f);
  }
  occ->assign(n, 1.0 / std::sqrt(static_cast<double>(n)));
  std::vector<double> next(n);
  const int kMaxIter = 200;
  for (int iter = 0; iter < kMaxIter; iter++) {
    for (StateId s = 0; s < n; s++) {
      double sum = 0.1 * (*occ)[s];
      for (const auto &p : out[s]) sum += p.second * (*occ)[p.first];
      next[s] = sum;
    }
    double sumsq = 0.0;
    for (StateId s = 0; s < n; s++) sumsq += next[s] * next[s];
    double inv = 1.0 / std::sqrt(sumsq);
    for (StateId s = 0; s < n; s++) (*occ)[s] = next[s] * inv;
    if (iter > 0 && iter % 5 == 0) {
      // Spread of the per-state sums after reweighting, as a log ratio.
      double min_sum = 0.0, max_sum = 0.0;
      for (StateId s = 0; s < n; s++) {
        double sum = 0.0;
        for (const auto &p : out[s]) sum += p.second * (*occ)[p.first];
        sum /= (*occ)[s];
        if (s == 0 || sum < min_sum) min_sum = sum;
        if (s == 0 || sum > max_sum) max_sum = sum;
      }
      if (std::log(max_sum / min_sum) <= delta) return true;
    }
  }
  return false;
}

}  // namespace

void PushSpecial(VectorFst<StdArc> *fst, float delta) {
  KALDI_ASSERT(fst != nullptr);
  StateId n = fst->NumStates(), start = fst->Start();
  if (n == 0 || start == kNoStateId) return;
  {
    std::vector<bool> access, coaccess;
    uint64 props = 0;
    SccVisitor<StdArc> visitor(nullptr, &access, &coaccess, &props);
    DfsVisit(*fst, &visitor);
    for (StateId s = 0; s < n; s++)
      if (!coaccess[s])
        KALDI_ERR << "PushSpecial: state " << s
                  << " cannot reach a final state";
  }
  std::vector<double> occ;
  if (!ComputePotentials(*fst, delta, &occ))
    KALDI_WARN << "push-special: finished 200 iterations without converging.  "
                  "Output will be inaccurate.";
  std::vector<double> potential(n);
  for (StateId s = 0; s < n; s++) {
    potential[s] = -std::log(occ[s]);
    if (!std::isfinite(potential[s]))
      KALDI_ERR << "PushSpecial: the potential of state " << s
                << " is not finite (" << potential[s] << ")";
  }
  for (StateId s = 0; s < n; s++) {
    for (MutableArcIterator<VectorFst<StdArc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      StdArc arc = aiter.Value();
      arc.weight = TropicalWeight(arc.weight.Value() +
                                  potential[arc.nextstate] - potential[s]);
      aiter.SetValue(arc);
    }
    TropicalWeight f = fst->Final(s);
    if (f != TropicalWeight::Zero())
      fst->SetFinal(
          s, TropicalWeight(f.Value() + potential[start] - potential[s]));
  }
}

}  // namespace fst
