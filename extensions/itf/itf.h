// The submodule `itf`: the toolkit's abstract interfaces, which classes of
// later submodules derive from. init_itf registers the topics in the order
// declared here; a topic not built yet has a routine that registers nothing,
// in pending.cc.
#ifndef ZEMBA_EXTENSIONS_ITF_ITF_H_
#define ZEMBA_EXTENSIONS_ITF_ITF_H_

#include <pybind11/pybind11.h>

// Fills the submodule `itf` (created by the root module body).
void init_itf(pybind11::module &m);

// ContextDependencyInterface.
void pybind_itf_context_dependency_interface(pybind11::module &m);
// DecodableInterface.
void pybind_itf_decodable_interface(pybind11::module &m);
// OptionsItf.
void pybind_itf_options_interface(pybind11::module &m);
// Clusterable.
void pybind_itf_clusterable(pybind11::module &m);
// TransitionInformation.
void pybind_itf_transition_information(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_ITF_ITF_H_
