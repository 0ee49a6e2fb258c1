// The streaming feature front end of neural-network recognition: base
// features (MFCC, PLP or filterbank), optional pitch and online CMVN, and
// the online i-vector appended to every frame.
#ifndef KALDI_ONLINE2_ONLINE_NNET2_FEATURE_PIPELINE_H_
#define KALDI_ONLINE2_ONLINE_NNET2_FEATURE_PIPELINE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/online-feature.h"
#include "feat/pitch-functions.h"
#include "itf/online-feature-itf.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "online2/online-ivector-feature.h"

namespace kaldi {

// What a command line gives: file names and switches.
struct OnlineNnet2FeaturePipelineConfig {
  std::string feature_type;  // "plp" or "mfcc" or "fbank"
  std::string mfcc_config;
  std::string plp_config;
  std::string fbank_config;
  std::string cmvn_config;  // Online CMVN of the network's input (if set).
  std::string global_cmvn_stats_rxfilename;
  bool add_pitch;  // Pitch goes to the network's input, not the i-vectors.
  std::string online_pitch_config;        // Pitch extraction and processing.
  std::string ivector_extraction_config;  // OnlineIvectorExtractionConfig.
  OnlineSilenceWeightingConfig silence_weighting_config;

  OnlineNnet2FeaturePipelineConfig() : feature_type("mfcc"), add_pitch(false) {}

  void Register(OptionsItf *opts);
};

// The loaded options, statistics and models, shared by the pipelines made
// from it (each must not outlive it).
class OnlineNnet2FeaturePipelineInfo {
 public:
  OnlineNnet2FeaturePipelineInfo()
      : feature_type("mfcc"),
        add_pitch(false),
        use_cmvn(false),
        use_ivectors(false) {}
  // Reads the option files, statistics and i-vector configuration `config`
  // names.
  explicit OnlineNnet2FeaturePipelineInfo(
      const OnlineNnet2FeaturePipelineConfig &config);

  BaseFloat FrameShiftInSeconds() const;
  // The sampling frequency the base feature expects.
  BaseFloat GetSamplingFrequency() const;
  int32 IvectorDim() const {
    return ivector_extractor_info.extractor.IvectorDim();
  }

  std::string feature_type;  // "mfcc" or "plp" or "fbank"
  MfccOptions mfcc_opts;
  PlpOptions plp_opts;
  FbankOptions fbank_opts;
  bool add_pitch;
  PitchExtractionOptions pitch_opts;
  ProcessPitchOptions pitch_process_opts;
  bool use_cmvn;
  OnlineCmvnOptions cmvn_opts;
  Matrix<double> global_cmvn_stats;
  bool use_ivectors;
  OnlineIvectorExtractionInfo ivector_extractor_info;
  OnlineSilenceWeightingConfig silence_weighting_config;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineNnet2FeaturePipelineInfo);
};

// One stream's pipeline. Its frames are the (CMVN'ed) base features with
// optional pitch, followed by the i-vector when the info uses i-vectors.
class OnlineNnet2FeaturePipeline : public OnlineFeatureInterface {
 public:
  explicit OnlineNnet2FeaturePipeline(
      const OnlineNnet2FeaturePipelineInfo &info);
  ~OnlineNnet2FeaturePipeline() override;

  // The dimension of the frames served (base feature, pitch, i-vector).
  int32 Dim() const override;
  bool IsLastFrame(int32 frame) const override;
  int32 NumFramesReady() const override;
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;
  BaseFloat FrameShiftInSeconds() const override {
    return info_.FrameShiftInSeconds();
  }

  // Silence weights for the i-vector part (raises without i-vectors).
  void UpdateFrameWeights(
      const std::vector<std::pair<int32, BaseFloat> > &delta_weights);

  // Without i-vectors these do nothing.
  void SetAdaptationState(
      const OnlineIvectorExtractorAdaptationState &adaptation_state);
  void GetAdaptationState(
      OnlineIvectorExtractorAdaptationState *adaptation_state) const;

  // The CMVN state of the network's input (nothing without CMVN).
  void SetCmvnState(const OnlineCmvnState &cmvn_state);
  void GetCmvnState(OnlineCmvnState *cmvn_state);

  // Raises after InputFinished() and for a rate other than the info's.
  void AcceptWaveform(BaseFloat sampling_rate,
                      const VectorBase<BaseFloat> &waveform);
  void InputFinished();

  // The i-vector part, or null without i-vectors.
  OnlineIvectorFeature *IvectorFeature() { return ivector_feature_.get(); }
  const OnlineIvectorFeature *IvectorFeature() const {
    return ivector_feature_.get();
  }
  // The part fed to the network's primary (non-i-vector) input.
  OnlineFeatureInterface *InputFeature() { return nnet3_feature_; }

 private:
  void CheckInfo() const;

  const OnlineNnet2FeaturePipelineInfo &info_;
  std::string feature_type_;  // As the info said at construction.
  bool add_pitch_;
  bool use_ivectors_;
  std::unique_ptr<OnlineBaseFeature> base_feature_;
  std::unique_ptr<OnlinePitchFeature> pitch_;
  std::unique_ptr<OnlineProcessPitch> pitch_feature_;
  std::unique_ptr<OnlineAppendFeature> base_plus_pitch_;
  std::unique_ptr<OnlineCmvn> cmvn_feature_;
  std::unique_ptr<OnlineIvectorFeature> ivector_feature_;
  std::unique_ptr<OnlineAppendFeature> final_append_;
  OnlineFeatureInterface *feature_plus_optional_pitch_;
  OnlineFeatureInterface *feature_plus_optional_cmvn_;
  OnlineFeatureInterface *nnet3_feature_;
  OnlineFeatureInterface *final_feature_;
  int32 dim_;
  bool input_finished_;
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_NNET2_FEATURE_PIPELINE_H_
