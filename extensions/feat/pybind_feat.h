// Registration routines of the submodule `feat`, called by init_feat in the
// order of that function.
#ifndef ZEMBA_EXTENSIONS_FEAT_PYBIND_FEAT_H_
#define ZEMBA_EXTENSIONS_FEAT_PYBIND_FEAT_H_

#include <pybind11/pybind11.h>

// FrameExtractionOptions and MelBanksOptions.
void pybind_feat_frame_extraction_options(pybind11::module &m);
void pybind_feat_mel_banks_options(pybind11::module &m);

// MfccOptions, PlpOptions and FbankOptions.
void pybind_feat_mfcc_options(pybind11::module &m);
void pybind_feat_plp_options(pybind11::module &m);
void pybind_feat_fbank_options(pybind11::module &m);

// One offline feature class over kaldi::OfflineFeatureTpl<Computer>, named
// `name`; instantiated for MfccComputer, PlpComputer and FbankComputer.
template <class Computer>
void pybind_offline_feature(pybind11::module &m, const char *name);

// WaveInfo, then WaveData.
void pybind_feat_wave(pybind11::module &m);

// SequentialWaveReader, SequentialWaveInfoReader, RandomAccessWaveReader and
// RandomAccessWaveInfoReader.
void pybind_feat_wave_tables(pybind11::module &m);

// ComputePowerSpectrum; DeltaFeaturesOptions, DeltaFeatures,
// ShiftedDeltaFeaturesOptions, ShiftedDeltaFeatures, ComputeDeltas,
// compute_deltas, ComputeShiftedDeltas; SpliceFrames, splice_frames,
// ReverseFrames, InitIdftBases, paste_feats; SlidingWindowCmnOptions,
// SlidingWindowCmn, sliding_window_cmn.
void pybind_feat_deltas(pybind11::module &m);

// ConvolveSignals, FFTbasedConvolveSignals, FFTbasedBlockConvolveSignals.
void pybind_feat_signal(pybind11::module &m);

// select_voiced_frames, then subsample_feats.
void pybind_feat_frame_selection(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_FEAT_PYBIND_FEAT_H_
