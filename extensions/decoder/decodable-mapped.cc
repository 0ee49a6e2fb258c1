// DecodableMapped.
#include "decoder/decodable-mapped.h"

#include <pybind11/stl.h>

#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"

namespace py = pybind11;

void pybind_decoder_decodable_mapped(py::module &m) {
  // Index 3 is d, after the new object and index_map. The wrapped decodable thus stays alive as
  // long as the wrapper that forwards to it.
  zemba::BoundClass<kaldi::DecodableMapped, kaldi::DecodableInterface>(
      m, "DecodableMapped")
      .def(py::init<const std::vector<int32> &, kaldi::DecodableInterface *>(),
           py::arg("index_map"), py::arg("d").none(false),
           py::keep_alive<1, 3>());
}
