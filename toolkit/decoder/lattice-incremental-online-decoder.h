// The incremental lattice decoder with back-pointer tokens, whose best path
// can be traced back cheaply at any time.
#ifndef KALDI_DECODER_LATTICE_INCREMENTAL_ONLINE_DECODER_H_
#define KALDI_DECODER_LATTICE_INCREMENTAL_ONLINE_DECODER_H_

#include "decoder/lattice-faster-online-decoder.h"
#include "decoder/lattice-incremental-decoder.h"

namespace kaldi {

// LatticeIncrementalOnlineDecoderTpl is as LatticeIncrementalDecoderTpl but
// also supports an efficient way to get the best path (BestPathEnd and
// TraceBackBestPath): the traceback of LatticeFasterOnlineDecoderTpl over
// the incremental decoder.
template <typename FST>
using LatticeIncrementalOnlineDecoderTpl = LatticeFasterOnlineDecoderTpl<
    FST, LatticeIncrementalDecoderTpl<FST, decoder::BackpointerToken> >;

typedef LatticeIncrementalOnlineDecoderTpl<fst::StdFst>
    LatticeIncrementalOnlineDecoder;

}  // namespace kaldi

#endif  // KALDI_DECODER_LATTICE_INCREMENTAL_ONLINE_DECODER_H_
