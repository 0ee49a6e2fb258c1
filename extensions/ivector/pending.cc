// Topics of `ivector` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/ivector/ivector.h"

void pybind_ivector_agglomerative_clustering(pybind11::module &) {}
void pybind_ivector_logistic_regression(pybind11::module &) {}
void pybind_ivector_voice_activity_detection(pybind11::module &) {}
