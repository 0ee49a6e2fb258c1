// Names for the table types used throughout the toolkit.
#ifndef KALDI_UTIL_TABLE_TYPES_H_
#define KALDI_UTIL_TABLE_TYPES_H_

#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sparse-matrix.h"
#include "util/kaldi-holder.h"
#include "util/kaldi-table.h"

namespace kaldi {

// Matrices and vectors.
typedef TableWriter<KaldiObjectHolder<Matrix<BaseFloat>>> BaseFloatMatrixWriter;
// A value type usually gets three classes: a writer, a reader that walks the entries in input
// order, and a reader that looks them up by key. The holder given as template argument fixes the
// value type and how it is read and written; KaldiObjectHolder leaves that to the object's own
// Read and Write.
typedef SequentialTableReader<KaldiObjectHolder<Matrix<BaseFloat>>>
    SequentialBaseFloatMatrixReader;
typedef RandomAccessTableReader<KaldiObjectHolder<Matrix<BaseFloat>>>
    RandomAccessBaseFloatMatrixReader;
// Translates the requested key through a second table before the lookup, so that values stored per
// speaker, for example, can be fetched by utterance. It is a class template of its own: the extern
// declarations below do not cover it, even for value types whose plain readers they list.
typedef RandomAccessTableReaderMapped<KaldiObjectHolder<Matrix<BaseFloat>>>
    RandomAccessBaseFloatMatrixReaderMapped;

typedef TableWriter<KaldiObjectHolder<Matrix<double>>> DoubleMatrixWriter;
typedef SequentialTableReader<KaldiObjectHolder<Matrix<double>>>
    SequentialDoubleMatrixReader;
typedef RandomAccessTableReader<KaldiObjectHolder<Matrix<double>>>
    RandomAccessDoubleMatrixReader;
typedef RandomAccessTableReaderMapped<KaldiObjectHolder<Matrix<double>>>
    RandomAccessDoubleMatrixReaderMapped;

// Only a writer is named for this holder, and only the writer is compiled in
// table-types-matrix.cc. A reader over CompressedMatrix would be instantiated in the file that
// uses it.
typedef TableWriter<KaldiObjectHolder<CompressedMatrix>> CompressedMatrixWriter;

typedef TableWriter<KaldiObjectHolder<Vector<BaseFloat>>> BaseFloatVectorWriter;
typedef SequentialTableReader<KaldiObjectHolder<Vector<BaseFloat>>>
    SequentialBaseFloatVectorReader;
typedef RandomAccessTableReader<KaldiObjectHolder<Vector<BaseFloat>>>
    RandomAccessBaseFloatVectorReader;
typedef RandomAccessTableReaderMapped<KaldiObjectHolder<Vector<BaseFloat>>>
    RandomAccessBaseFloatVectorReaderMapped;

// Double vectors have no mapped alias, unlike the BaseFloat vectors above.
typedef TableWriter<KaldiObjectHolder<Vector<double>>> DoubleVectorWriter;
typedef SequentialTableReader<KaldiObjectHolder<Vector<double>>>
    SequentialDoubleVectorReader;
typedef RandomAccessTableReader<KaldiObjectHolder<Vector<double>>>
    RandomAccessDoubleVectorReader;

// A GeneralMatrix can hold a full, compressed or sparse matrix, so code using these types need not
// fix the storage form at compile time. They are absent from the extern list, so each file that
// uses them compiles them.
typedef TableWriter<KaldiObjectHolder<GeneralMatrix>> GeneralMatrixWriter;
typedef SequentialTableReader<KaldiObjectHolder<GeneralMatrix>>
    SequentialGeneralMatrixReader;
typedef RandomAccessTableReader<KaldiObjectHolder<GeneralMatrix>>
    RandomAccessGeneralMatrixReader;
typedef RandomAccessTableReaderMapped<KaldiObjectHolder<GeneralMatrix>>
    RandomAccessGeneralMatrixReaderMapped;

// These names leave out the element type, which is BaseFloat; there are no double counterparts.
typedef TableWriter<KaldiObjectHolder<SparseMatrix<BaseFloat>>>
    SparseMatrixWriter;
typedef SequentialTableReader<KaldiObjectHolder<SparseMatrix<BaseFloat>>>
    SequentialSparseMatrixReader;
typedef RandomAccessTableReader<KaldiObjectHolder<SparseMatrix<BaseFloat>>>
    RandomAccessSparseMatrixReader;

// Integers and integer shapes.
typedef TableWriter<BasicVectorHolder<int32>> Int32VectorWriter;
typedef SequentialTableReader<BasicVectorHolder<int32>>
    SequentialInt32VectorReader;
typedef RandomAccessTableReader<BasicVectorHolder<int32>>
    RandomAccessInt32VectorReader;

// An entry is a vector of integer vectors, whose inner lengths may differ.
typedef TableWriter<BasicVectorVectorHolder<int32>> Int32VectorVectorWriter;
typedef SequentialTableReader<BasicVectorVectorHolder<int32>>
    SequentialInt32VectorVectorReader;
typedef RandomAccessTableReader<BasicVectorVectorHolder<int32>>
    RandomAccessInt32VectorVectorReader;

// The holder takes a single type argument, so both members of a pair have that type: int32 here,
// BaseFloat in the next group.
typedef TableWriter<BasicPairVectorHolder<int32>> Int32PairVectorWriter;
typedef SequentialTableReader<BasicPairVectorHolder<int32>>
    SequentialInt32PairVectorReader;
typedef RandomAccessTableReader<BasicPairVectorHolder<int32>>
    RandomAccessInt32PairVectorReader;

typedef TableWriter<BasicPairVectorHolder<BaseFloat>> BaseFloatPairVectorWriter;
typedef SequentialTableReader<BasicPairVectorHolder<BaseFloat>>
    SequentialBaseFloatPairVectorReader;
typedef RandomAccessTableReader<BasicPairVectorHolder<BaseFloat>>
    RandomAccessBaseFloatPairVectorReader;

// Of the single-value tables, only these int32 ones are compiled once; the BaseFloat, double and
// bool ones are instantiated where they are used.
typedef TableWriter<BasicHolder<int32>> Int32Writer;
typedef SequentialTableReader<BasicHolder<int32>> SequentialInt32Reader;
typedef RandomAccessTableReader<BasicHolder<int32>> RandomAccessInt32Reader;

typedef TableWriter<BasicHolder<BaseFloat>> BaseFloatWriter;
typedef SequentialTableReader<BasicHolder<BaseFloat>> SequentialBaseFloatReader;
typedef RandomAccessTableReader<BasicHolder<BaseFloat>>
    RandomAccessBaseFloatReader;
typedef RandomAccessTableReaderMapped<BasicHolder<BaseFloat>>
    RandomAccessBaseFloatReaderMapped;

typedef TableWriter<BasicHolder<double>> DoubleWriter;
typedef SequentialTableReader<BasicHolder<double>> SequentialDoubleReader;
typedef RandomAccessTableReader<BasicHolder<double>> RandomAccessDoubleReader;

typedef TableWriter<BasicHolder<bool>> BoolWriter;
typedef SequentialTableReader<BasicHolder<bool>> SequentialBoolReader;
typedef RandomAccessTableReader<BasicHolder<bool>> RandomAccessBoolReader;

// Tokens: one per entry, or a line of them (a transcript of words).
typedef TableWriter<TokenHolder> TokenWriter;
typedef SequentialTableReader<TokenHolder> SequentialTokenReader;
typedef RandomAccessTableReader<TokenHolder> RandomAccessTokenReader;

// An entry here is a whole sequence of tokens under one key, where TokenHolder keeps a single
// string.
typedef TableWriter<TokenVectorHolder> TokenVectorWriter;
typedef SequentialTableReader<TokenVectorHolder> SequentialTokenVectorReader;
typedef RandomAccessTableReader<TokenVectorHolder>
    RandomAccessTokenVectorReader;

// The tables of matrices, vectors and integers, the ones most programs use,
// are compiled once, in table-types-{int,matrix,vector}.cc, rather than in
// every file that uses them; the others where they are used.
extern template class TableWriter<BasicHolder<int32>>;
// Each declaration stops including files from instantiating that class's members implicitly, so
// the linker must find them in the matching .cc file. A line added here without its definition
// there leaves undefined symbols. A definition without a line here still links, but files using
// the class compile it again. If an alias above changes its holder, the line here and the one in
// the .cc file must change with it.
extern template class SequentialTableReader<BasicHolder<int32>>;
extern template class RandomAccessTableReader<BasicHolder<int32>>;
extern template class TableWriter<BasicVectorHolder<int32>>;
extern template class SequentialTableReader<BasicVectorHolder<int32>>;
extern template class RandomAccessTableReader<BasicVectorHolder<int32>>;
extern template class TableWriter<BasicVectorVectorHolder<int32>>;
extern template class SequentialTableReader<BasicVectorVectorHolder<int32>>;
extern template class RandomAccessTableReader<BasicVectorVectorHolder<int32>>;
extern template class TableWriter<KaldiObjectHolder<Matrix<BaseFloat>>>;
extern template class SequentialTableReader<
    KaldiObjectHolder<Matrix<BaseFloat>>>;
extern template class RandomAccessTableReader<
    KaldiObjectHolder<Matrix<BaseFloat>>>;
// The BaseFloat and double lines must name different types: table-types-matrix.cc and
// table-types-vector.cc define both sets, and a program may explicitly instantiate a given
// specialization only once.
extern template class TableWriter<KaldiObjectHolder<Matrix<double>>>;
extern template class SequentialTableReader<KaldiObjectHolder<Matrix<double>>>;
extern template class RandomAccessTableReader<
    KaldiObjectHolder<Matrix<double>>>;
extern template class TableWriter<KaldiObjectHolder<CompressedMatrix>>;
extern template class TableWriter<KaldiObjectHolder<Vector<BaseFloat>>>;
extern template class SequentialTableReader<
    KaldiObjectHolder<Vector<BaseFloat>>>;
extern template class RandomAccessTableReader<
    KaldiObjectHolder<Vector<BaseFloat>>>;
extern template class TableWriter<KaldiObjectHolder<Vector<double>>>;
extern template class SequentialTableReader<KaldiObjectHolder<Vector<double>>>;
extern template class RandomAccessTableReader<
    KaldiObjectHolder<Vector<double>>>;

}  // namespace kaldi

#endif  // KALDI_UTIL_TABLE_TYPES_H_
