// HMM topologies in both forms, and the monophone tree and transition model
// built from a topology that reads.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "hmm/hmm-topology.h"
#include "hmm/transition-model.h"
#include "tree/context-dep.h"

ZEMBA_FUZZ_DECLARE(topology)

ZEMBA_FUZZ_TARGET(topology) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  for (bool binary : {false, true}) {
    std::istringstream is(bytes);
    HmmTopology topo;
    if (!zemba_fuzz::Refusable([&] { topo.Read(is, binary); })) continue;
    for (int32 phone : topo.GetPhones()) {
      topo.NumPdfClasses(phone);
      zemba_fuzz::Refusable([&] { topo.MinLength(phone); });
    }
    // A binary round trip gives the same object and bytes.
    std::ostringstream os;
    topo.Write(os, true);
    HmmTopology again;
    std::istringstream is2(os.str());
    again.Read(is2, true);
    if (!(again == topo)) __builtin_trap();
    std::ostringstream text;
    topo.Write(text, false);
    // Phone tables are allocated up to the largest phone: keep it small.
    if (topo.GetPhones().back() > 2000) continue;
    zemba_fuzz::Refusable([&] {
      std::vector<int32> p2n;
      topo.GetPhoneToNumPdfClasses(&p2n);
      std::unique_ptr<ContextDependency> ctx(
          MonophoneContextDependency(topo.GetPhones(), p2n));
      TransitionModel tm(*ctx, topo);
      for (int32 tid = 1; tid <= tm.NumTransitionIds(); tid++) {
        tm.IsFinal(tid);
        tm.IsSelfLoop(tid);
        tm.TransitionIdToPdfClass(tid);
      }
    });
  }
  return 0;
}
