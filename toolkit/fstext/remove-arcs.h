// Removal of the arcs that carry some input labels (fstrmsymbols
// --remove-arcs): the paths through them go, and so does every state left
// off a successful path.
#ifndef KALDI_FSTEXT_REMOVE_ARCS_H_
#define KALDI_FSTEXT_REMOVE_ARCS_H_

#include <fst/connect.h>
#include <fst/mutable-fst.h>

#include <vector>

#include "base/kaldi-common.h"
#include "util/const-integer-set.h"

namespace fst {

// Redirects every arc whose input label is in `symbols_in` to a new dead
// state (neither final nor left by any arc), then connects the FST, which
// removes the dead state, the redirected arcs and the states only they
// reached. An FST left without states is the result (with a warning).
template <class Arc>
void RemoveArcsWithSomeInputSymbols(const std::vector<int32> &symbols_in,
                                    MutableFst<Arc> *fst) {
  typedef typename Arc::StateId StateId;
  KALDI_ASSERT(fst != nullptr);
  kaldi::ConstIntegerSet<int32> symbols(symbols_in);
  StateId num_states = fst->NumStates();
  StateId dead_state = fst->AddState();
  for (StateId s = 0; s < num_states; s++) {
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      if (symbols.count(aiter.Value().ilabel) != 0) {
        Arc arc = aiter.Value();
        arc.nextstate = dead_state;
        aiter.SetValue(arc);
      }
    }
  }
  Connect(fst);
  if (fst->NumStates() == 0) KALDI_WARN << "After Connect(), fst was empty.";
}

}  // namespace fst

#endif  // KALDI_FSTEXT_REMOVE_ARCS_H_
