// Registration routines of the online features and the pitch bindings of
// the submodule `feat`, called by init_feat at their places in its order:
//   pybind_online_feature_interface(m);
//   pybind_online_generic_base_feature<kaldi::MfccComputer>(m, "OnlineMfcc");
//   pybind_online_generic_base_feature<kaldi::PlpComputer>(m, "OnlinePlp");
//   pybind_online_generic_base_feature<kaldi::FbankComputer>(m, "OnlineFbank");
//   pybind_online_cmvn(m);
//   pybind_online_splice_transform_cache_append(m);
//   ... kWaveSampleMax, the wave classes and readers ...
//   pybind_feat_pitch(m);
#ifndef ZEMBA_EXTENSIONS_FEAT_PYBIND_FEAT_ONLINE_H_
#define ZEMBA_EXTENSIONS_FEAT_PYBIND_FEAT_ONLINE_H_

#include <pybind11/pybind11.h>

// OnlineFeatureInterface, then OnlineBaseFeature.
void pybind_online_feature_interface(pybind11::module &m);

// One online base-feature class over
// kaldi::OnlineGenericBaseFeature<Computer>, named `name`, with base
// OnlineBaseFeature; instantiated for MfccComputer, PlpComputer and
// FbankComputer.
template <class Computer>
void pybind_online_generic_base_feature(pybind11::module &m, const char *name);

// OnlineCmvnOptions, OnlineCmvnState, OnlineCmvn.
void pybind_online_cmvn(pybind11::module &m);

// OnlineSpliceOptions, OnlineSpliceFrames, OnlineTransform,
// OnlineCacheFeature, OnlineAppendFeature.
void pybind_online_splice_transform_cache_append(pybind11::module &m);

// PitchExtractionOptions, ProcessPitchOptions, OnlinePitchFeature,
// OnlineProcessPitch, ComputeKaldiPitch, ProcessPitch,
// ComputeAndProcessKaldiPitch, compute_pitch.
void pybind_feat_pitch(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_FEAT_PYBIND_FEAT_ONLINE_H_
