// The synthetic lexicon and grammar of the FST benchmarks: with a fixed
// seed, a lexicon of 20,000 words of 3 to 8 phones drawn from 40
// (homophones and pronunciations that prefix others get disambiguation
// symbols #1, #2, ... numbered from 41), and a one-state unigram grammar of
// cost log 20000 per word.
#ifndef ZEMBA_BENCHMARKS_LEXICON_GRAMMAR_H_
#define ZEMBA_BENCHMARKS_LEXICON_GRAMMAR_H_

#include <fst/vector-fst.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace bench {

using fst::StdArc;
using fst::VectorFst;
typedef std::vector<int> Pron;

const int kNumWords = 20000, kNumPhones = 40;

inline VectorFst<StdArc> MakeLexicon(std::mt19937 *rng) {
  std::uniform_int_distribution<int> len(3, 8), phone(1, kNumPhones);
  std::vector<Pron> prons(kNumWords + 1);
  std::map<Pron, int> count;
  std::set<Pron> prefixes;
  for (int w = 1; w <= kNumWords; w++) {
    Pron &p = prons[w];
    p.resize(len(*rng));
    for (int &x : p) x = phone(*rng);
    count[p]++;
    for (size_t n = 1; n < p.size(); n++)
      prefixes.insert(Pron(p.begin(), p.begin() + n));
  }
  std::map<Pron, int> next_disambig;
  VectorFst<StdArc> l;
  int loop = l.AddState();
  l.SetStart(loop);
  l.SetFinal(loop, 0.0);
  for (int w = 1; w <= kNumWords; w++) {
    Pron p = prons[w];
    if (count[p] > 1 || prefixes.count(p))
      p.push_back(kNumPhones + (++next_disambig[prons[w]]));
    int cur = loop;
    for (size_t i = 0; i < p.size(); i++) {
      int next = i + 1 == p.size() ? loop : l.AddState();
      l.AddArc(cur, StdArc(p[i], i == 0 ? w : 0, 0.0, next));
      cur = next;
    }
  }
  return l;
}

inline VectorFst<StdArc> MakeGrammar() {
  VectorFst<StdArc> g;
  g.AddState();
  g.SetStart(0);
  g.SetFinal(0, 0.0);
  float cost = std::log(static_cast<float>(kNumWords));
  for (int w = 1; w <= kNumWords; w++) g.AddArc(0, StdArc(w, w, cost, 0));
  return g;
}

}  // namespace bench

#endif  // ZEMBA_BENCHMARKS_LEXICON_GRAMMAR_H_
