// The submodule `feat`: feature extraction. init_feat registers the topics
// in the order declared here; a topic not built yet has a routine that
// registers nothing, in pending.cc.
#ifndef ZEMBA_EXTENSIONS_FEAT_FEAT_H_
#define ZEMBA_EXTENSIONS_FEAT_FEAT_H_

#include <pybind11/pybind11.h>

// Fills the submodule `feat` (created by the root module body).
void init_feat(pybind11::module &m);

// FrameExtractionOptions, MelBanksOptions, MfccOptions, PlpOptions,
// FbankOptions.
void pybind_feat_options(pybind11::module &m);
// Mfcc, Plp, Fbank.
void pybind_feat_offline(pybind11::module &m);
// OnlineFeatureInterface, OnlineBaseFeature, OnlineMfcc, OnlinePlp,
// OnlineFbank, the online CMVN classes, OnlineSpliceOptions,
// OnlineSpliceFrames, OnlineTransform, OnlineCacheFeature,
// OnlineAppendFeature.
void pybind_feat_online(pybind11::module &m);
// kWaveSampleMax, WaveInfo, WaveData and the four wave table readers.
void pybind_feat_wave(pybind11::module &m);
// PitchExtractionOptions, ProcessPitchOptions, OnlinePitchFeature,
// OnlineProcessPitch, ComputeKaldiPitch, ProcessPitch,
// ComputeAndProcessKaldiPitch, compute_pitch.
void pybind_feat_pitch(pybind11::module &m);
// ComputePowerSpectrum, the delta, shifted-delta, splicing and sliding-CMN
// classes and functions, paste_feats.
void pybind_feat_deltas(pybind11::module &m);
// ConvolveSignals, FFTbasedConvolveSignals, FFTbasedBlockConvolveSignals.
void pybind_feat_signal(pybind11::module &m);
// select_voiced_frames, subsample_feats.
void pybind_feat_frame_selection(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_FEAT_FEAT_H_
