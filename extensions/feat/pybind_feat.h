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

#endif  // ZEMBA_EXTENSIONS_FEAT_PYBIND_FEAT_H_
