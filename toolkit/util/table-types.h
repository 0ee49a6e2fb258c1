// Names for the table types used throughout the toolkit.
#ifndef KALDI_UTIL_TABLE_TYPES_H_
#define KALDI_UTIL_TABLE_TYPES_H_

#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "util/kaldi-holder.h"
#include "util/kaldi-table.h"

namespace kaldi {

typedef TableWriter<BasicVectorHolder<int32> > Int32VectorWriter;
typedef SequentialTableReader<BasicVectorHolder<int32> >
    SequentialInt32VectorReader;
typedef RandomAccessTableReader<BasicVectorHolder<int32> >
    RandomAccessInt32VectorReader;

typedef TableWriter<BasicVectorVectorHolder<int32> > Int32VectorVectorWriter;
typedef SequentialTableReader<BasicVectorVectorHolder<int32> >
    SequentialInt32VectorVectorReader;
typedef RandomAccessTableReader<BasicVectorVectorHolder<int32> >
    RandomAccessInt32VectorVectorReader;

typedef TableWriter<BasicPairVectorHolder<int32> > Int32PairVectorWriter;
typedef SequentialTableReader<BasicPairVectorHolder<int32> >
    SequentialInt32PairVectorReader;
typedef RandomAccessTableReader<BasicPairVectorHolder<int32> >
    RandomAccessInt32PairVectorReader;

typedef TableWriter<BasicPairVectorHolder<BaseFloat> >
    BaseFloatPairVectorWriter;
typedef SequentialTableReader<BasicPairVectorHolder<BaseFloat> >
    SequentialBaseFloatPairVectorReader;
typedef RandomAccessTableReader<BasicPairVectorHolder<BaseFloat> >
    RandomAccessBaseFloatPairVectorReader;

typedef TableWriter<BasicHolder<int32> > Int32Writer;
typedef SequentialTableReader<BasicHolder<int32> > SequentialInt32Reader;
typedef RandomAccessTableReader<BasicHolder<int32> > RandomAccessInt32Reader;

typedef TableWriter<BasicHolder<BaseFloat> > BaseFloatWriter;
typedef SequentialTableReader<BasicHolder<BaseFloat> >
    SequentialBaseFloatReader;
typedef RandomAccessTableReader<BasicHolder<BaseFloat> >
    RandomAccessBaseFloatReader;
typedef RandomAccessTableReaderMapped<BasicHolder<BaseFloat> >
    RandomAccessBaseFloatReaderMapped;

typedef TableWriter<BasicHolder<double> > DoubleWriter;
typedef SequentialTableReader<BasicHolder<double> > SequentialDoubleReader;
typedef RandomAccessTableReader<BasicHolder<double> > RandomAccessDoubleReader;

typedef TableWriter<BasicHolder<bool> > BoolWriter;
typedef SequentialTableReader<BasicHolder<bool> > SequentialBoolReader;
typedef RandomAccessTableReader<BasicHolder<bool> > RandomAccessBoolReader;

// Tokens: one per entry, or a line of them (a transcript of words).
typedef TableWriter<TokenHolder> TokenWriter;
typedef SequentialTableReader<TokenHolder> SequentialTokenReader;
typedef RandomAccessTableReader<TokenHolder> RandomAccessTokenReader;

typedef TableWriter<TokenVectorHolder> TokenVectorWriter;
typedef SequentialTableReader<TokenVectorHolder> SequentialTokenVectorReader;
typedef RandomAccessTableReader<TokenVectorHolder>
    RandomAccessTokenVectorReader;

}  // namespace kaldi

#endif  // KALDI_UTIL_TABLE_TYPES_H_
