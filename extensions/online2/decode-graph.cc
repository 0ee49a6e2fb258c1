// ReadDecodeGraph and PrintPartialResult: the same functions as in `online`.
#include "extensions/online/online.h"
#include "extensions/online2/online2.h"

void pybind_online2_decode_graph(pybind11::module &m) {
  pybind_online_decode_graph(m);
}
