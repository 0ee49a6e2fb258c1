/*
 * Runs the six registration routines of this group one after another on one module.
 */
#include "extensions/ivector/ivector.h"

void init_ivector(pybind11::module &m) {
  pybind_ivector_agglomerative_clustering(m);
  pybind_ivector_extractor(m);
  pybind_ivector_logistic_regression(m);
  pybind_ivector_plda(m);
  pybind_ivector_voice_activity_detection(m);
  pybind_ivector_procedures(m);
}
