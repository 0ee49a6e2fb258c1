// Every n-gram of a text looked up through ConstArpaLmDeterministicFst
// against BackoffDeterministicOnDemandFst over the grammar FST compiled
// from the same model, in the same process, one thread.
//
// The grammar FST's back-off arcs (on the disambiguation symbol) become
// epsilons and its arcs are sorted on input labels, as the back-off FST
// needs. Each timed run makes a fresh on-demand FST and walks every
// sentence from the start state: one arc per word and the final weight at
// its end. Prints the best time of each, their ratio (constant model /
// back-off FST) and the largest difference of the sentence costs.
//
// Usage: lm_lookup_bench G.fst G.carpa text.int disambig-id [repeats]
//   (text.int: one sentence of word ids per line; benchmarks/lm_bench.py
//   makes all four.)
#include <fst/arcsort.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fstext/deterministic-fst.h"
#include "lm/const-arpa-lm.h"
#include "util/kaldi-io.h"

namespace {

using fst::StdArc;

typedef std::vector<std::vector<int>> Text;

double Walk(fst::DeterministicOnDemandFst<StdArc> *f, const Text &text,
            std::vector<double> *costs) {
  auto t0 = std::chrono::steady_clock::now();
  costs->assign(text.size(), 0.0);
  StdArc arc;
  for (size_t i = 0; i < text.size(); i++) {
    int s = f->Start();
    double cost = 0;
    for (int w : text[i]) {
      if (!f->GetArc(s, w, &arc)) {
        cost = INFINITY;
        break;
      }
      cost += arc.weight.Value();
      s = arc.nextstate;
    }
    (*costs)[i] = cost + f->Final(s).Value();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: lm_lookup_bench G.fst G.carpa text.int disambig-id "
            "[repeats]\n");
    return 1;
  }
  const int disambig = atoi(argv[4]);
  const int repeats = argc > 5 ? atoi(argv[5]) : 5;
  std::unique_ptr<fst::StdVectorFst> g(fst::StdVectorFst::Read(argv[1]));
  if (g == nullptr) return 1;
  for (int s = 0; s < g->NumStates(); s++)
    for (fst::MutableArcIterator<fst::StdVectorFst> it(g.get(), s); !it.Done();
         it.Next()) {
      StdArc a = it.Value();
      if (a.ilabel == disambig) {
        a.ilabel = a.olabel = 0;
        it.SetValue(a);
      }
    }
  fst::ArcSort(g.get(), fst::StdILabelCompare());
  kaldi::ConstArpaLm lm;
  kaldi::ReadKaldiObject(argv[2], &lm);

  Text text;
  std::ifstream is(argv[3]);
  std::string line;
  size_t words = 0;
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::vector<int> sent;
    int w;
    while (ls >> w) sent.push_back(w);
    words += sent.size();
    text.push_back(sent);
  }

  double t_const = 1e30, t_backoff = 1e30;
  std::vector<double> c_const, c_backoff;
  for (int r = 0; r < repeats; r++) {
    kaldi::ConstArpaLmDeterministicFst cfst(lm);
    t_const = std::min(t_const, Walk(&cfst, text, &c_const));
    fst::BackoffDeterministicOnDemandFst<StdArc> bfst(*g);
    t_backoff = std::min(t_backoff, Walk(&bfst, text, &c_backoff));
  }
  double max_diff = 0;
  for (size_t i = 0; i < text.size(); i++)
    max_diff = std::max(max_diff, std::fabs(c_const[i] - c_backoff[i]) /
                                      std::max(1.0, std::fabs(c_backoff[i])));
  printf("lookups: %zu words in %zu sentences\n", words, text.size());
  printf("ConstArpaLmDeterministicFst: %.1f ms\n", t_const * 1e3);
  printf("BackoffDeterministicOnDemandFst: %.1f ms\n", t_backoff * 1e3);
  printf("ratio constant model/back-off FST: %.2f\n", t_const / t_backoff);
  printf("largest relative difference of sentence costs: %.2g\n", max_diff);
  return 0;
}
