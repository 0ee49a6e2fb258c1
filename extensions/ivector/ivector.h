// The submodule `ivector`: i-vectors, PLDA, clustering and voice-activity
// detection. init_ivector registers the topics in the order declared here.
#ifndef ZEMBA_EXTENSIONS_IVECTOR_IVECTOR_H_
#define ZEMBA_EXTENSIONS_IVECTOR_IVECTOR_H_

#include <pybind11/pybind11.h>

// Fills the submodule `ivector` (created by the root module body).
void init_ivector(pybind11::module &m);

// AhcCluster, AgglomerativeClusterer, AgglomerativeCluster.
void pybind_ivector_agglomerative_clustering(pybind11::module &m);
// The i-vector extractor and its options and utterance statistics; it
// registers the two topics below after the extractor.
void pybind_ivector_extractor(pybind11::module &m);
// OnlineIvectorEstimationStats, EstimateIvectorsOnline.
void pybind_ivector_online(pybind11::module &m);
// The extractor's training statistics and their options.
void pybind_ivector_training(pybind11::module &m);
// Logistic regression.
void pybind_ivector_logistic_regression(pybind11::module &m);
// PLDA.
void pybind_ivector_plda(pybind11::module &m);
// VadEnergyOptions, ComputeVadEnergy.
void pybind_ivector_voice_activity_detection(pybind11::module &m);
// ivector_extract, ivector_normalize_length, ivector_subtract_mean.
void pybind_ivector_procedures(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_IVECTOR_IVECTOR_H_
