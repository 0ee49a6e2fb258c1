// Whether a topology is the one held inside a TransitionModel (reached
// through GetTopo), which Python may read but not change.
#ifndef ZEMBA_EXTENSIONS_HMM_MODEL_TOPOLOGY_H_
#define ZEMBA_EXTENSIONS_HMM_MODEL_TOPOLOGY_H_

#include <pybind11/pybind11.h>

#include "hmm/hmm-topology.h"

namespace zemba_hmm {

// True if some Python object wrapping `topo` keeps alive a TransitionModel
// whose own topology `topo` is.
bool IsModelTopology(const kaldi::HmmTopology *topo);

// Raises ValueError if `topo` is a model's topology; `what` names the call.
void CheckTopologyWritable(const kaldi::HmmTopology *topo, const char *what);

}  // namespace zemba_hmm

#endif  // ZEMBA_EXTENSIONS_HMM_MODEL_TOPOLOGY_H_
