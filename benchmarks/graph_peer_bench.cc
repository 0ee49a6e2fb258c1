// The OpenFst side of benchmarks/graph_bench.py: plain OpenFst on the
// benchmarks' synthetic lexicon and grammar.
//
//   graph_peer_bench write DIR      writes DIR/L.fst (sorted on output
//                                   labels) and DIR/G.fst (on input labels)
//   graph_peer_bench time DIR [N]   best of N (3) call times, in seconds, of
//                                   Compose(L, G) ("compose") and of the LG
//                                   stage ("lg": Compose, Determinize in the
//                                   log semiring, Encode + Minimize + Decode,
//                                   Push of the weights towards the start),
//                                   one line each, with the sizes of the
//                                   results
#include <fst/arc-map.h>
#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/determinize.h>
#include <fst/encode.h>
#include <fst/minimize.h>
#include <fst/push.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "benchmarks/lexicon-grammar.h"

namespace {

using fst::LogArc;
using fst::StdArc;
using fst::VectorFst;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

void LgStage(const VectorFst<StdArc> &l, const VectorFst<StdArc> &g,
             VectorFst<StdArc> *out) {
  VectorFst<StdArc> lg;
  fst::Compose(l, g, &lg);
  VectorFst<LogArc> log_lg, det;
  fst::ArcMap(lg, &log_lg, fst::StdToLogMapper());
  fst::Determinize(log_lg, &det);
  fst::EncodeMapper<LogArc> encoder(fst::kEncodeLabels | fst::kEncodeWeights,
                                    fst::ENCODE);
  fst::Encode(&det, &encoder);
  fst::Minimize(&det);
  fst::Decode(&det, encoder);
  // Pushed in the tropical semiring: in the log semiring OpenFst's shortest
  // distance on this cyclic graph takes minutes to converge (what the
  // toolkit's special pushing avoids).
  fst::ArcMap(det, out, fst::LogToStdMapper());
  fst::Push(out, fst::REWEIGHT_TO_INITIAL);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: graph_peer_bench write|time DIR [repeats]\n");
    return 1;
  }
  std::string mode = argv[1], dir = argv[2];
  if (mode == "write") {
    std::mt19937 rng(1);
    VectorFst<StdArc> l = bench::MakeLexicon(&rng), g = bench::MakeGrammar();
    fst::ArcSort(&l, fst::OLabelCompare<StdArc>());
    fst::ArcSort(&g, fst::ILabelCompare<StdArc>());
    return l.Write(dir + "/L.fst") && g.Write(dir + "/G.fst") ? 0 : 1;
  }
  int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  std::unique_ptr<VectorFst<StdArc>> l(VectorFst<StdArc>::Read(dir + "/L.fst")),
      g(VectorFst<StdArc>::Read(dir + "/G.fst"));
  if (!l || !g) return 1;
  double best_compose = 1e30, best_lg = 1e30;
  int compose_states = 0, lg_states = 0;
  for (int r = 0; r < repeats; r++) {
    {
      VectorFst<StdArc> out;
      auto t0 = std::chrono::steady_clock::now();
      fst::Compose(*l, *g, &out);
      best_compose = std::min(best_compose, Seconds(t0));
      compose_states = out.NumStates();
    }
    {
      VectorFst<StdArc> out;
      auto t0 = std::chrono::steady_clock::now();
      LgStage(*l, *g, &out);
      best_lg = std::min(best_lg, Seconds(t0));
      lg_states = out.NumStates();
    }
  }
  std::printf("compose %.6f %d\nlg %.6f %d\n", best_compose, compose_states,
              best_lg, lg_states);
  return 0;
}
