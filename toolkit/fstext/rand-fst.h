// Random FSTs for testing algorithms.
#ifndef KALDI_FSTEXT_RAND_FST_H_
#define KALDI_FSTEXT_RAND_FST_H_

#include <fst/connect.h>
#include <fst/vector-fst.h>

#include <memory>
#include <vector>

#include "base/kaldi-common.h"
#include "base/kaldi-math.h"

namespace fst {

// Sizes of a random FST. The default constructor draws them from
// kaldi::Rand (four draws, in the order of the fields).
struct RandFstOptions {
  size_t n_syms;            // labels are drawn from 0 .. n_syms-1
  size_t n_states;          // states before trimming
  size_t n_arcs;            // arcs before trimming
  size_t n_final;           // final weights drawn (a state may repeat)
  bool allow_empty;         // whether the trimmed result may be empty
  bool acyclic;             // arcs only go to higher-numbered states
  float weight_multiplier;  // weights are multiples of this (non-negative)
  RandFstOptions() {
    n_syms = 2 + kaldi::Rand() % 5;
    n_states = 3 + kaldi::Rand() % 10;
    n_arcs = 5 + kaldi::Rand() % 30;
    n_final = 1 + kaldi::Rand() % 3;
    allow_empty = true;
    acyclic = false;
    weight_multiplier = 0.25;
  }
};

// A new random FST, trimmed; the caller owns it. The weight must be
// constructible from a float. Without allow_empty the draw is repeated until
// the result has states.
template <class Arc>
VectorFst<Arc> *RandFst(RandFstOptions opts = RandFstOptions()) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  if (opts.n_states == 0) KALDI_ERR << "RandFst: n_states must be positive";
  if (opts.n_syms == 0) KALDI_ERR << "RandFst: n_syms must be positive";
  if (opts.acyclic && opts.n_arcs > 0 && opts.n_states < 2)
    KALDI_ERR << "RandFst: an acyclic FST with arcs needs two states";
  if (opts.n_states > (1u << 30) || opts.n_arcs > (1u << 30) ||
      opts.n_final > (1u << 30))
    KALDI_ERR << "RandFst: sizes too large";
  if (!opts.allow_empty && opts.n_final == 0)
    KALDI_ERR << "RandFst: without final states the result is always empty";
  std::unique_ptr<VectorFst<Arc>> fst(new VectorFst<Arc>());
  for (int attempt = 0;; attempt++) {
    if (attempt == 10000)
      KALDI_ERR << "RandFst: no non-empty FST after " << attempt << " draws";
    fst->DeleteStates();
    size_t n = opts.n_states;
    for (size_t i = 0; i < n; i++) fst->AddState();
    fst->SetStart(0);
    for (size_t j = 0; j < opts.n_final; j++) {
      StateId s = kaldi::Rand() % n;
      fst->SetFinal(s, Weight(opts.weight_multiplier * (kaldi::Rand() % 5)));
    }
    for (size_t i = 0; i < opts.n_arcs; i++) {
      Arc arc;
      StateId from;
      if (!opts.acyclic) {
        from = kaldi::Rand() % n;
        arc.nextstate = kaldi::Rand() % n;
      } else {
        from = kaldi::Rand() % (n - 1);
        arc.nextstate = from + 1 + kaldi::Rand() % (n - from - 1);
      }
      arc.ilabel = kaldi::Rand() % opts.n_syms;
      arc.olabel = kaldi::Rand() % opts.n_syms;
      arc.weight = Weight(opts.weight_multiplier * (kaldi::Rand() % 4));
      fst->AddArc(from, arc);
    }
    Connect(fst.get());
    if (fst->Start() != kNoStateId || opts.allow_empty) break;
  }
  return fst.release();
}

}  // namespace fst

#endif  // KALDI_FSTEXT_RAND_FST_H_
