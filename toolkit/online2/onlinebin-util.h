// Helpers of the online decoding programs: reading the decoding graph and
// printing partial results.
#ifndef KALDI_ONLINE2_ONLINEBIN_UTIL_H_
#define KALDI_ONLINE2_ONLINEBIN_UTIL_H_

#include <fst/fst.h>
#include <fst/symbol-table.h>

#include <string>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

// Reads a standard-arc decoding graph from an rxfilename; the result is a
// new VectorFst or ConstFst, as the file's header says, owned by the caller.
// Raises KaldiFatalError when the file cannot be opened or read, or holds
// another arc or FST type.
fst::Fst<fst::StdArc> *ReadDecodeGraph(const std::string &filename);

// Prints the words of a (possibly partial) decoding result to the standard
// output, each followed by a space, then two newlines if line_break and a
// flush otherwise. word_syms must not be null and must hold every word id.
void PrintPartialResult(const std::vector<int32> &words,
                        const fst::SymbolTable *word_syms, bool line_break);

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINEBIN_UTIL_H_
