// The weights, arcs and FSTs of keyword-search indexes.
#ifndef KALDI_KWS_KALDI_KWS_H_
#define KALDI_KWS_KALDI_KWS_H_

#include <fst/float-weight.h>
#include <fst/lexicographic-weight.h>
#include <fst/product-weight.h>
#include <fst/vector-fst.h>

#include "lat/arctic-weight.h"

namespace kaldi {

using fst::ArcticWeight;
using fst::LogWeight;
using fst::TropicalWeight;

// Tropical x tropical x tropical, ordered lexicographically.
typedef fst::LexicographicWeight<TropicalWeight, TropicalWeight> StdLStdWeight;
typedef fst::LexicographicWeight<TropicalWeight, StdLStdWeight>
    StdLStdLStdWeight;
typedef fst::ArcTpl<StdLStdLStdWeight> StdLStdLStdArc;

// Log x tropical x arctic (the product semiring).
typedef fst::ProductWeight<TropicalWeight, ArcticWeight> StdXStdprimeWeight;
typedef fst::ProductWeight<LogWeight, StdXStdprimeWeight>
    LogXStdXStdprimeWeight;
typedef fst::ArcTpl<LogXStdXStdprimeWeight> LogXStdXStdprimeArc;

typedef StdLStdLStdWeight KwsLexicographicWeight;
typedef StdLStdLStdArc KwsLexicographicArc;
typedef fst::VectorFst<KwsLexicographicArc> KwsLexicographicFst;
typedef LogXStdXStdprimeWeight KwsProductWeight;
typedef LogXStdXStdprimeArc KwsProductArc;
typedef fst::VectorFst<KwsProductArc> KwsProductFst;

}  // namespace kaldi

#endif  // KALDI_KWS_KALDI_KWS_H_
