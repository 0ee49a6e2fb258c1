// Lattice forward-backward, pruning and best path against OpenFst's own
// algorithms on the same lattice, in the same process.
//
// With a fixed seed it builds a state-level lattice as a decoder makes one:
// 3,000 frames, up to 12 states per frame, each with 1 to 6 arcs to the next
// frame carrying transition-ids, some input-epsilon arcs with words, final
// states on the last frame. Then it times, call time only (best of the
// repeats):
//   LatticeForwardBackward (posteriors per frame) against a forward and a
//     backward fst::ShortestDistance in the log semiring on the same
//     lattice as a LogArc FST (total costs);
//   PruneLattice at beam 8 against fst::Prune at threshold 8 on the lattice
//     as a StdArc FST (total costs);
//   CompactLatticeShortestPath on the lattice as a CompactLattice against
//     fst::ShortestPath on the StdArc FST and on the CompactLattice.
// and prints the times and the ratios (ours / peer).
//
// Usage: lat_functions_bench [repeats]
#include <fst/prune.h>
#include <fst/shortest-distance.h>
#include <fst/shortest-path.h>
#include <fst/vector-fst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "fstext/lattice-utils.h"
#include "lat/lattice-functions.h"

namespace {

using kaldi::CompactLattice;
using kaldi::Lattice;
using kaldi::LatticeArc;
using kaldi::LatticeWeight;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

Lattice MakeLattice(std::mt19937 *rng, int frames, int width) {
  std::uniform_real_distribution<float> cost(0.0, 4.0);
  Lattice lat;
  std::vector<std::vector<int> > layers(frames + 1);
  for (int t = 0; t <= frames; t++) {
    int k = (t == 0) ? 1 : 1 + (*rng)() % width;
    for (int i = 0; i < k; i++) layers[t].push_back(lat.AddState());
  }
  lat.SetStart(0);
  for (int t = 0; t < frames; t++) {
    const std::vector<int> &next = layers[t + 1];
    for (int s : layers[t]) {
      int n = 1 + (*rng)() % 6;
      for (int i = 0; i < n; i++)
        lat.AddArc(s, LatticeArc(1 + (*rng)() % 500, 0,
                                 LatticeWeight(cost(*rng), 10 * cost(*rng)),
                                 next[(*rng)() % next.size()]));
      // A word, on an input-epsilon arc to a later state of the frame.
      if ((*rng)() % 8 == 0 && s != layers[t].back())
        lat.AddArc(s, LatticeArc(0, 1 + (*rng)() % 1000,
                                 LatticeWeight(cost(*rng), 0), s + 1));
    }
  }
  for (int s : layers[frames]) lat.SetFinal(s, LatticeWeight(cost(*rng), 0));
  fst::Connect(&lat);
  return lat;
}

// The lattice as an FST over `Arc` with total costs.
template <class Arc>
fst::VectorFst<Arc> TotalCosts(const Lattice &lat) {
  fst::VectorFst<Arc> out;
  for (int s = 0; s < lat.NumStates(); s++) out.AddState();
  out.SetStart(lat.Start());
  for (int s = 0; s < lat.NumStates(); s++) {
    LatticeWeight f = lat.Final(s);
    if (f != LatticeWeight::Zero())
      out.SetFinal(s, typename Arc::Weight(f.Value1() + f.Value2()));
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc &a = aiter.Value();
      out.AddArc(
          s, Arc(a.ilabel, a.olabel,
                 typename Arc::Weight(a.weight.Value1() + a.weight.Value2()),
                 a.nextstate));
    }
  }
  return out;
}

int NumArcs(const Lattice &lat) {
  int n = 0;
  for (int s = 0; s < lat.NumStates(); s++) n += lat.NumArcs(s);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  std::mt19937 rng(1);
  Lattice lat = MakeLattice(&rng, 3000, 12);
  fst::TopSort(&lat);
  std::printf("lattice: %d states, %d arcs\n", lat.NumStates(), NumArcs(lat));
  fst::VectorFst<fst::LogArc> log_fst = TotalCosts<fst::LogArc>(lat);
  fst::VectorFst<fst::StdArc> std_fst = TotalCosts<fst::StdArc>(lat);
  CompactLattice clat;
  fst::ConvertLattice(lat, &clat);
  fst::TopSort(&clat);

  double fb = 1e30, sd = 1e30, prune = 1e30, fprune = 1e30, best = 1e30,
         fbest = 1e30, cbest = 1e30, total = 0, log_total = 0;
  int kept = 0, fkept = 0;
  for (int r = 0; r < repeats; r++) {
    {
      kaldi::Posterior post;
      auto t0 = std::chrono::steady_clock::now();
      total = kaldi::LatticeForwardBackward(lat, &post);
      fb = std::min(fb, Seconds(t0));
    }
    {
      std::vector<fst::LogWeight> alpha, beta;
      auto t0 = std::chrono::steady_clock::now();
      fst::ShortestDistance(log_fst, &alpha, false);
      fst::ShortestDistance(log_fst, &beta, true);
      sd = std::min(sd, Seconds(t0));
      log_total = -beta[log_fst.Start()].Value();
    }
    {
      Lattice copy(lat);
      auto t0 = std::chrono::steady_clock::now();
      kaldi::PruneLattice(8.0, &copy);
      prune = std::min(prune, Seconds(t0));
      kept = copy.NumStates();
    }
    {
      fst::VectorFst<fst::StdArc> copy(std_fst);
      auto t0 = std::chrono::steady_clock::now();
      fst::Prune(&copy, fst::TropicalWeight(8.0));
      fprune = std::min(fprune, Seconds(t0));
      fkept = copy.NumStates();
    }
    {
      CompactLattice out;
      auto t0 = std::chrono::steady_clock::now();
      kaldi::CompactLatticeShortestPath(clat, &out);
      best = std::min(best, Seconds(t0));
    }
    {
      fst::VectorFst<fst::StdArc> out;
      auto t0 = std::chrono::steady_clock::now();
      fst::ShortestPath(std_fst, &out);
      fbest = std::min(fbest, Seconds(t0));
    }
    {
      CompactLattice out;
      auto t0 = std::chrono::steady_clock::now();
      fst::ShortestPath(clat, &out);
      cbest = std::min(cbest, Seconds(t0));
    }
  }
  std::printf("total log-probability: %.3f (OpenFst log semiring %.3f)\n",
              total, log_total);
  std::printf(
      "LatticeForwardBackward     %8.2f ms  ShortestDistance x2 %8.2f ms"
      "  ratio %.2f\n",
      1e3 * fb, 1e3 * sd, fb / sd);
  std::printf(
      "PruneLattice (beam 8)      %8.2f ms  fst::Prune          %8.2f ms"
      "  ratio %.2f  (states kept %d / %d)\n",
      1e3 * prune, 1e3 * fprune, prune / fprune, kept, fkept);
  std::printf(
      "CompactLatticeShortestPath %8.2f ms  fst::ShortestPath   %8.2f ms"
      "  ratio %.2f  (on the StdArc FST)\n",
      1e3 * best, 1e3 * fbest, best / fbest);
  std::printf(
      "CompactLatticeShortestPath %8.2f ms  fst::ShortestPath   %8.2f ms"
      "  ratio %.2f  (on the CompactLattice)\n",
      1e3 * best, 1e3 * cbest, best / cbest);
  return 0;
}
