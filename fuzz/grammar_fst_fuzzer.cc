// Grammar FST reading: the bytes (the stream after the binary header) are
// read as a grammar FST over vector FSTs and over const FSTs; what was read
// is then used: start state, final weights and input-epsilon counts of the
// top-level FST's states, a bounded walk over the stitched FST (which
// expands states and enters nonterminal FSTs), and writing.
#include <fst/const-fst.h>
#include <fst/vector-fst.h>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "decoder/grammar-fst.h"
#include "fuzz/fuzz-common.h"

ZEMBA_FUZZ_DECLARE(grammar_fst)

namespace zemba_fuzz {
namespace grammarfuzz {

template <class G>
void Use(const std::string &bytes) {
  G g;
  std::istringstream is(bytes);
  if (!Refusable([&] { g.Read(is, true); })) return;
  Refusable([&] {
    typedef typename G::StateId StateId;
    StateId start = g.Start();
    if (start == fst::kNoStateId) return;
    for (StateId s = 0; s < g.top_fst_->NumStates(); s++) {
      g.Final(s);
      g.NumInputEpsilons(s);
    }
    // Recursive grammars are unbounded: visit a few thousand states.
    std::vector<StateId> queue = {start};
    std::unordered_set<StateId> seen = {start};
    while (!queue.empty() && seen.size() < 4000) {
      StateId s = queue.back();
      queue.pop_back();
      g.NumInputEpsilons(s);
      for (fst::ArcIterator<G> aiter(g, s); !aiter.Done(); aiter.Next())
        if (seen.insert(aiter.Value().nextstate).second)
          queue.push_back(aiter.Value().nextstate);
    }
  });
  std::ostringstream os;
  Refusable([&] { g.Write(os, true); });
}

}  // namespace grammarfuzz
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(grammar_fst) {
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  zemba_fuzz::grammarfuzz::Use<fst::VectorGrammarFst>(bytes);
  zemba_fuzz::grammarfuzz::Use<fst::ConstGrammarFst>(bytes);
  return 0;
}
