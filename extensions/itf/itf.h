// Registration routines of the submodule `itf`: the toolkit's abstract
// interfaces, which later submodules' classes derive from.
#ifndef ZEMBA_EXTENSIONS_ITF_ITF_H_
#define ZEMBA_EXTENSIONS_ITF_ITF_H_

#include <pybind11/pybind11.h>

void pybind_itf_context_dependency_interface(pybind11::module &m);
void pybind_itf_decodable_interface(pybind11::module &m);
// The class OptionsItf, which the root body defines between the two above
// and the two below.
void pybind_itf_options_interface(pybind11::module &m);
void pybind_itf_clusterable(pybind11::module &m);
void pybind_itf_transition_information(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_ITF_ITF_H_
