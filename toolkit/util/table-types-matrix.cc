// The table classes of matrices declared in util/table-types.h, compiled
// once here.
#include "util/table-types.h"

namespace kaldi {

template class TableWriter<KaldiObjectHolder<Matrix<BaseFloat>>>;
template class SequentialTableReader<KaldiObjectHolder<Matrix<BaseFloat>>>;
template class RandomAccessTableReader<KaldiObjectHolder<Matrix<BaseFloat>>>;
template class TableWriter<KaldiObjectHolder<Matrix<double>>>;
template class SequentialTableReader<KaldiObjectHolder<Matrix<double>>>;
template class RandomAccessTableReader<KaldiObjectHolder<Matrix<double>>>;
template class TableWriter<KaldiObjectHolder<CompressedMatrix>>;

}  // namespace kaldi
