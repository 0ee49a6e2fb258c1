/*
 * Registers kaldi::OptionsItf as a bare Python type, without constructor or methods.
 */
#include "extensions/itf/itf.h"
#include "itf/options-itf.h"

namespace py = pybind11;

void pybind_itf_options_interface(py::module &m) {
  py::class_<kaldi::OptionsItf>(m, "OptionsItf");
}
