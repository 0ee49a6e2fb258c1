// The table classes of integers and integer vectors declared in
// util/table-types.h, compiled once here.
#include "util/table-types.h"

namespace kaldi {

template class TableWriter<BasicHolder<int32>>;
template class SequentialTableReader<BasicHolder<int32>>;
template class RandomAccessTableReader<BasicHolder<int32>>;
template class TableWriter<BasicVectorHolder<int32>>;
template class SequentialTableReader<BasicVectorHolder<int32>>;
template class RandomAccessTableReader<BasicVectorHolder<int32>>;
template class TableWriter<BasicVectorVectorHolder<int32>>;
template class SequentialTableReader<BasicVectorVectorHolder<int32>>;
template class RandomAccessTableReader<BasicVectorVectorHolder<int32>>;

}  // namespace kaldi
