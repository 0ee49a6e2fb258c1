// Sentence-level confidence of a lattice: how much better its best path is
// than the second best.
#ifndef KALDI_LAT_CONFIDENCE_H_
#define KALDI_LAT_CONFIDENCE_H_

#include <vector>

#include "base/kaldi-common.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

// The cost of the second-best path of `clat` minus that of the best (0 when
// the lattice has no path, infinity when it has one). Distinct paths must
// have distinct word sequences (a determinized lattice) and any acoustic
// scaling must have been applied. The outputs (each may be null) receive
// the number of paths found (0, 1 or 2) and the word sequences of the best
// and second-best paths (empty when there is no such path).
BaseFloat SentenceLevelConfidence(const CompactLattice &clat, int32 *num_paths,
                                  std::vector<int32> *best_sentence,
                                  std::vector<int32> *second_best_sentence);

// The same for a state-level lattice (words on the output side): it is
// determinized on words first, keeping each word sequence's best path,
// with an arc limit that allows two sentences of its longest length. A
// cyclic lattice raises.
BaseFloat SentenceLevelConfidence(const Lattice &lat, int32 *num_paths,
                                  std::vector<int32> *best_sentence,
                                  std::vector<int32> *second_best_sentence);

}  // namespace kaldi

#endif  // KALDI_LAT_CONFIDENCE_H_
