// Transition models in both forms: every query over the ids a model that
// reads declares, and binary round trips.
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"

// Reads one model in the form its header announces, walks its ids, and traps when a property
// fails. Mapping an id to its state and index and back must return the same id, and a binary copy
// must write equal bytes and be compatible with the source. Ids and states count from 1, so both
// loops include the upper bound.
ZEMBA_FUZZ_DECLARE(transition_model)

ZEMBA_FUZZ_TARGET(transition_model) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  std::istringstream is(bytes);
  bool binary;
  if (!InitKaldiInputStream(is, &binary)) return 0;
  TransitionModel tm;
  if (!zemba_fuzz::Refusable([&] { tm.Read(is, binary); })) return 0;
  std::vector<int32> ali;
  for (int32 tid = 1; tid <= tm.NumTransitionIds(); tid++) {
    int32 ts = tm.TransitionIdToTransitionState(tid);
    if (tm.PairToTransitionId(ts, tm.TransitionIdToTransitionIndex(tid)) != tid)
      __builtin_trap();
    tm.TransitionIdToPdf(tid);
    tm.TransitionIdToPdfClass(tid);
    tm.IsFinal(tid);
    tm.IsSelfLoop(tid);
    tm.GetTransitionLogProbIgnoringSelfLoops(tid);
    // The alignment is just ids 1, 2, 3 and so on, up to 64 of them, so it need not be a path
    // through the model. The split below therefore ignores its result.
    if (ali.size() < 64) ali.push_back(tid);
  }
  for (int32 ts = 1; ts <= tm.NumTransitionStates(); ts++) {
    tm.SelfLoopOf(ts);
    tm.TransitionStateToForwardPdfClass(ts);
    tm.GetNonSelfLoopLogProb(ts);
  }
  std::vector<std::vector<int32> > split;
  zemba_fuzz::Refusable([&] { SplitToPhones(tm, ali, &split); });
  std::ostringstream os;
  tm.Write(os, true);
  TransitionModel again;
  std::istringstream is2(os.str());
  again.Read(is2, true);
  std::ostringstream os2;
  again.Write(os2, true);
  if (os.str() != os2.str() || !again.Compatible(tm)) __builtin_trap();
  std::ostringstream text;
  tm.Write(text, false);
  return 0;
}
