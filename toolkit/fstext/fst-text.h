// OpenFst's text form of an FST, written without its printer (whose header
// pulls in the whole library).
#ifndef KALDI_FSTEXT_FST_TEXT_H_
#define KALDI_FSTEXT_FST_TEXT_H_

#include <fst/fst.h>
#include <fst/properties.h>

#include <ostream>

namespace fst {

// Writes the start state first, then the others in order; per state its arcs
// "src<sep>dst<sep>ilabel[<sep>olabel][<sep>weight]" and, when final (or
// when it has no arc), "state[<sep>weight]"; weights equal to One are left
// out, and the olabel too when `acceptor` is asked for and the FST is one.
// Nothing is written for an FST without a start state.
template <class Arc>
void PrintFstText(const Fst<Arc> &fst, bool acceptor, std::ostream &os,
                  const char *sep = "\t") {
  typedef typename Arc::Weight Weight;
  typedef typename Arc::StateId StateId;
  bool accept = acceptor && fst.Properties(kAcceptor, true) == kAcceptor;
  StateId start = fst.Start();
  if (start == kNoStateId) return;
  auto print_state = [&](StateId s) {
    bool any_arc = false;
    for (ArcIterator<Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      const Arc &arc = aiter.Value();
      os << s << sep << arc.nextstate << sep << arc.ilabel;
      if (!accept) os << sep << arc.olabel;
      if (arc.weight != Weight::One()) os << sep << arc.weight;
      os << '\n';
      any_arc = true;
    }
    Weight final_weight = fst.Final(s);
    if (final_weight != Weight::Zero() || !any_arc) {
      os << s;
      if (final_weight != Weight::One()) os << sep << final_weight;
      os << '\n';
    }
  };
  print_state(start);
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next())
    if (siter.Value() != start) print_state(siter.Value());
}

}  // namespace fst

#endif  // KALDI_FSTEXT_FST_TEXT_H_
