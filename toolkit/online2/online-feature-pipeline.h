// The online feature pipeline of online GMM decoding: base features
// (MFCC, PLP or filterbank) with online CMVN, optional pitch, deltas or
// splicing, an optional LDA transform and an optional fMLLR transform.
#ifndef KALDI_ONLINE2_ONLINE_FEATURE_PIPELINE_H_
#define KALDI_ONLINE2_ONLINE_FEATURE_PIPELINE_H_

#include <memory>
#include <string>

#include "base/kaldi-common.h"
#include "feat/feature-fbank.h"
#include "feat/feature-functions.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/online-feature.h"
#include "feat/pitch-functions.h"
#include "itf/online-feature-itf.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {

// The command-line form of OnlineFeaturePipelineConfig: names of option
// files and of the input files instead of the option records.
struct OnlineFeaturePipelineCommandLineConfig {
  std::string feature_type;  // "mfcc", "plp" or "fbank"
  std::string mfcc_config;
  std::string plp_config;
  std::string fbank_config;
  bool add_pitch;
  std::string pitch_config;
  std::string pitch_process_config;
  std::string cmvn_config;
  std::string global_cmvn_stats_rxfilename;
  bool add_deltas;
  std::string delta_config;
  bool splice_feats;
  std::string splice_config;
  std::string lda_rxfilename;

  OnlineFeaturePipelineCommandLineConfig()
      : feature_type("mfcc"),
        add_pitch(false),
        add_deltas(false),
        splice_feats(false) {}

  void Register(OptionsItf *opts);
};

struct OnlineFeaturePipelineConfig {
  OnlineFeaturePipelineConfig()
      : feature_type("mfcc"),
        add_pitch(false),
        add_deltas(true),
        splice_feats(false) {}
  // Reads the option files `cmdline_config` names; the global CMVN
  // statistics are required, deltas and splicing exclude each other.
  explicit OnlineFeaturePipelineConfig(
      const OnlineFeaturePipelineCommandLineConfig &cmdline_config);

  BaseFloat FrameShiftInSeconds() const;

  std::string feature_type;  // "mfcc", "plp" or "fbank"
  MfccOptions mfcc_opts;
  PlpOptions plp_opts;
  FbankOptions fbank_opts;
  bool add_pitch;
  PitchExtractionOptions pitch_opts;
  ProcessPitchOptions pitch_process_opts;
  OnlineCmvnOptions cmvn_opts;
  bool add_deltas;
  DeltaFeaturesOptions delta_opts;
  bool splice_feats;
  OnlineSpliceOptions splice_opts;
  std::string lda_rxfilename;                // LDA(+MLLT) matrix, if any.
  std::string global_cmvn_stats_rxfilename;  // Global CMVN statistics.
};

class OnlineFeaturePipeline : public OnlineFeatureInterface {
 public:
  // Reads the LDA matrix and global CMVN statistics the config names.
  explicit OnlineFeaturePipeline(const OnlineFeaturePipelineConfig &cfg);
  ~OnlineFeaturePipeline() override;

  int32 Dim() const override;
  bool IsLastFrame(int32 frame) const override;
  int32 NumFramesReady() const override;
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;
  BaseFloat FrameShiftInSeconds() const override {
    return config_.FrameShiftInSeconds();
  }

  // The processed pitch of the frames ready (empty without pitch).
  void GetAsMatrix(Matrix<BaseFloat> *feats);
  // Stops the CMVN statistics moving on.
  void FreezeCmvn();
  void SetCmvnState(const OnlineCmvnState &cmvn_state);
  void GetCmvnState(OnlineCmvnState *cmvn_state);

  void AcceptWaveform(BaseFloat sampling_rate,
                      const VectorBase<BaseFloat> &waveform);
  void InputFinished();

  // Applies an fMLLR transform after the unadapted features (an empty
  // matrix removes it).
  void SetTransform(const MatrixBase<BaseFloat> &transform);
  bool HaveFmllrTransform() const { return fmllr_ != nullptr; }

  // A fresh pipeline of the same configuration and matrices.
  std::unique_ptr<OnlineFeaturePipeline> New() const;

 private:
  OnlineFeaturePipeline(const OnlineFeaturePipelineConfig &cfg,
                        const Matrix<BaseFloat> &lda_mat,
                        const Matrix<BaseFloat> &global_cmvn_stats);
  void Init();
  OnlineFeatureInterface *UnadaptedFeature() const;
  OnlineFeatureInterface *AdaptedFeature() const;

  OnlineFeaturePipelineConfig config_;
  Matrix<BaseFloat> lda_mat_;
  Matrix<BaseFloat> global_cmvn_stats_;
  std::unique_ptr<OnlineBaseFeature> base_feature_;
  std::unique_ptr<OnlineCmvn> cmvn_;
  std::unique_ptr<OnlinePitchFeature> pitch_;
  std::unique_ptr<OnlineProcessPitch> pitch_feature_;
  std::unique_ptr<OnlineAppendFeature> cmvn_plus_pitch_;
  OnlineFeatureInterface *feature_;  // CMVN (+ processed pitch).
  std::unique_ptr<OnlineFeatureInterface> splice_or_delta_;
  std::unique_ptr<OnlineFeatureInterface> lda_;
  std::unique_ptr<OnlineCacheFeature> unadapted_cache_;  // over the above
  std::unique_ptr<OnlineFeatureInterface> fmllr_;
  bool input_finished_;
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_FEATURE_PIPELINE_H_
