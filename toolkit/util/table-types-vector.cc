// The table classes of vectors declared in util/table-types.h, compiled
// once here.
#include "util/table-types.h"

namespace kaldi {

template class TableWriter<KaldiObjectHolder<Vector<BaseFloat>>>;
template class SequentialTableReader<KaldiObjectHolder<Vector<BaseFloat>>>;
template class RandomAccessTableReader<KaldiObjectHolder<Vector<BaseFloat>>>;
template class TableWriter<KaldiObjectHolder<Vector<double>>>;
template class SequentialTableReader<KaldiObjectHolder<Vector<double>>>;
template class RandomAccessTableReader<KaldiObjectHolder<Vector<double>>>;

}  // namespace kaldi
