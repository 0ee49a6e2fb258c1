// The discriminative update of nnet2 models over a table of examples, on
// several threads.
#ifndef KALDI_NNET2_NNET_COMPUTE_DISCRIMINATIVE_PARALLEL_H_
#define KALDI_NNET2_NNET_COMPUTE_DISCRIMINATIVE_PARALLEL_H_

#include <functional>

#include "hmm/transition-model.h"
#include "nnet2/nnet-compute-discriminative.h"

namespace kaldi {
namespace nnet2 {

// NnetDiscriminativeUpdate on every example the reader yields, spread over
// num_threads threads while this thread reads. When nnet_to_update is the
// model's own network the threads update it together (hogwild); any other
// network gets, per thread, a zeroed copy that is added to it at the end;
// NULL computes the statistics only. Every thread is joined before the
// first error (of a worker or of reading) is raised; *stats then holds what
// the finished examples added.
void NnetDiscriminativeUpdateParallel(
    const AmNnet &am_nnet, const TransitionModel &tmodel,
    const NnetDiscriminativeUpdateOptions &opts, int32 num_threads,
    SequentialDiscriminativeNnetExampleReader *example_reader,
    Nnet *nnet_to_update, NnetDiscriminativeStats *stats);

// As above with the examples from `next`, which fills its argument and
// returns true until there are no more.
void NnetDiscriminativeUpdateParallel(
    const AmNnet &am_nnet, const TransitionModel &tmodel,
    const NnetDiscriminativeUpdateOptions &opts, int32 num_threads,
    const std::function<bool(DiscriminativeNnetExample *)> &next,
    Nnet *nnet_to_update, NnetDiscriminativeStats *stats);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_COMPUTE_DISCRIMINATIVE_PARALLEL_H_
