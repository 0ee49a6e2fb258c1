// The FST table classes of `fstext`.
#ifndef ZEMBA_EXTENSIONS_FSTEXT_FST_TABLES_H_
#define ZEMBA_EXTENSIONS_FSTEXT_FST_TABLES_H_

#include <pybind11/pybind11.h>

// VectorFstWriter, SequentialVectorFstReader and RandomAccessVectorFstReader
// over fst::VectorFstHolder (values: VectorFst), in that order.
void pybind_fstext_tables(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_FSTEXT_FST_TABLES_H_
