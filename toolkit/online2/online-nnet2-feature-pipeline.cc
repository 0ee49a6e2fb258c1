/*
 * Turns a set of option files into a chain of streaming features for one audio stream. The files
 * are read once into an info object, which pipelines hold by reference. Waveform enters at the
 * base feature and the optional pitch extractor; later stages get no audio, only a pointer to the
 * stage they read. Audio must arrive before InputFinished, after which more is refused.
 */
#include "online2/online-nnet2-feature-pipeline.h"

#include "online2/feature-type-configs.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"

namespace kaldi {

void OnlineNnet2FeaturePipelineConfig::Register(OptionsItf *opts) {
  opts->Register("feature-type", &feature_type,
                 "Base feature type [mfcc, plp, fbank]");
  opts->Register("mfcc-config", &mfcc_config, "MFCC options file.");
  opts->Register("plp-config", &plp_config, "PLP options file.");
  opts->Register("fbank-config", &fbank_config, "Filterbank options file.");
  opts->Register("cmvn-config", &cmvn_config,
                 "Online CMVN options file for the network's input; without "
                 "it no CMVN is applied there.");
  opts->Register("global-cmvn-stats", &global_cmvn_stats_rxfilename,
                 "Global CMVN statistics for the network's input CMVN.");
  opts->Register("add-pitch", &add_pitch,
                 "Append pitch to the base features (not for i-vectors).");
  opts->Register("online-pitch-config", &online_pitch_config,
                 "Pitch extraction and processing options file.");
  opts->Register("ivector-extraction-config", &ivector_extraction_config,
                 "Online i-vector extraction options file.");
  silence_weighting_config.RegisterWithPrefix("ivector-silence-weighting",
                                              opts);
}

OnlineNnet2FeaturePipelineInfo::OnlineNnet2FeaturePipelineInfo(
    const OnlineNnet2FeaturePipelineConfig &config)
    : add_pitch(false),
      use_cmvn(false),
      use_ivectors(false),
      silence_weighting_config(config.silence_weighting_config) {
  internal::ReadBaseFeatureConfigs(config, this);
  add_pitch = config.add_pitch;
  // One file fills both the extraction and the processing options. It is read even when pitch is
  // off, which only earns a warning; with pitch on and no file, both keep their defaults.
  if (!config.online_pitch_config.empty()) {
    ReadConfigsFromFile(config.online_pitch_config, &pitch_opts,
                        &pitch_process_opts);
    if (!add_pitch)
      KALDI_WARN << "--online-pitch-config option has no effect "
                 << "since you did not supply --add-pitch option.";
  }
  // CMVN is switched on by the presence of its options file alone. Statistics given without that
  // file are not loaded, while the file without statistics is an error, because the pipeline needs
  // them as its starting state.
  use_cmvn = !config.cmvn_config.empty();
  if (use_cmvn) {
    ReadConfigFromFile(config.cmvn_config, &cmvn_opts);
    if (config.global_cmvn_stats_rxfilename.empty())
      KALDI_ERR << "--global-cmvn-stats option is required "
                << " when --cmvn-config is specified.";
    ReadKaldiObject(config.global_cmvn_stats_rxfilename, &global_cmvn_stats);
  }
  if (!config.ivector_extraction_config.empty()) {
    use_ivectors = true;
    OnlineIvectorExtractionConfig ivector_extraction_opts;
    ReadConfigFromFile(config.ivector_extraction_config,
                       &ivector_extraction_opts);
    ivector_extractor_info.Init(ivector_extraction_opts);
  }
}

BaseFloat OnlineNnet2FeaturePipelineInfo::FrameShiftInSeconds() const {
  if (feature_type == "mfcc")
    return mfcc_opts.frame_opts.frame_shift_ms / 1000.0f;
  if (feature_type == "fbank")
    return fbank_opts.frame_opts.frame_shift_ms / 1000.0f;
  if (feature_type == "plp")
    return plp_opts.frame_opts.frame_shift_ms / 1000.0f;
  KALDI_ERR << "Unknown feature type " << feature_type;
  return 0.0;
}

BaseFloat OnlineNnet2FeaturePipelineInfo::GetSamplingFrequency() const {
  if (feature_type == "mfcc") return mfcc_opts.frame_opts.samp_freq;
  if (feature_type == "plp") return plp_opts.frame_opts.samp_freq;
  if (feature_type == "fbank") return fbank_opts.frame_opts.samp_freq;
  KALDI_ERR << "Unknown feature type " << feature_type;
  return 0.0;
}

OnlineNnet2FeaturePipeline::OnlineNnet2FeaturePipeline(
    const OnlineNnet2FeaturePipelineInfo &info)
    : info_(info),
      feature_type_(info.feature_type),
      add_pitch_(info.add_pitch),
      use_ivectors_(info.use_ivectors),
      feature_plus_optional_pitch_(nullptr),
      feature_plus_optional_cmvn_(nullptr),
      nnet3_feature_(nullptr),
      final_feature_(nullptr),
      dim_(0),
      input_finished_(false) {
  if (feature_type_ == "mfcc")
    base_feature_.reset(new OnlineMfcc(info.mfcc_opts));
  else if (feature_type_ == "plp")
    base_feature_.reset(new OnlinePlp(info.plp_opts));
  else if (feature_type_ == "fbank")
    base_feature_.reset(new OnlineFbank(info.fbank_opts));
  else
    KALDI_ERR << "Invalid feature type: " << feature_type_ << ". "
              << "Supported feature types: mfcc, plp, fbank.";
  // Pitch takes two stages: pitch_ works on the audio and pitch_feature_ on its output. The raw
  // pointer then names whichever object ends this step, so later steps need not ask whether pitch
  // is on.
  if (add_pitch_) {
    pitch_.reset(new OnlinePitchFeature(info.pitch_opts));
    pitch_feature_.reset(
        new OnlineProcessPitch(info.pitch_process_opts, pitch_.get()));
    base_plus_pitch_.reset(
        new OnlineAppendFeature(base_feature_.get(), pitch_feature_.get()));
    feature_plus_optional_pitch_ = base_plus_pitch_.get();
  } else {
    feature_plus_optional_pitch_ = base_feature_.get();
  }
  if (info.use_cmvn) {
    if (info.global_cmvn_stats.NumCols() == 0)
      KALDI_ERR << "global_cmvn_stats for OnlineCmvn must be non-empty, "
                << "please assign it to OnlineNnet2FeaturePipelineInfo.";
    // The statistics must match the features after pitch is appended, so the check has to wait
    // until here. The extra column holds the frame count in Kaldi's CMVN layout: 13 base values
    // plus 3 of pitch need a 2 x 17 matrix.
    if (info.global_cmvn_stats.NumRows() != 2 ||
        info.global_cmvn_stats.NumCols() !=
            feature_plus_optional_pitch_->Dim() + 1)
      KALDI_ERR << "global_cmvn_stats of OnlineNnet2FeaturePipelineInfo are "
                << info.global_cmvn_stats.NumRows() << " x "
                << info.global_cmvn_stats.NumCols() << ", expected 2 x "
                << feature_plus_optional_pitch_->Dim() + 1;
    OnlineCmvnState initial_state(info.global_cmvn_stats);
    cmvn_feature_.reset(new OnlineCmvn(info.cmvn_opts, initial_state,
                                       feature_plus_optional_pitch_));
    feature_plus_optional_cmvn_ = cmvn_feature_.get();
  } else {
    feature_plus_optional_cmvn_ = feature_plus_optional_pitch_;
  }
  // Taken before the i-vectors are appended, because the nnet3 decoders receive those separately
  // through IvectorFeature().
  nnet3_feature_ = feature_plus_optional_cmvn_;
  if (use_ivectors_) {
    // The i-vector extractor reads the plain base features, so neither pitch nor the CMVN stage
    // above affects its input.
    ivector_feature_.reset(new OnlineIvectorFeature(info.ivector_extractor_info,
                                                    base_feature_.get()));
    final_append_.reset(new OnlineAppendFeature(feature_plus_optional_cmvn_,
                                                ivector_feature_.get()));
    final_feature_ = final_append_.get();
  } else {
    final_feature_ = feature_plus_optional_cmvn_;
  }
  // With 40 base values, 3 of pitch and a 100-dimensional i-vector this is 143, while
  // InputFeature() still serves 43.
  dim_ = final_feature_->Dim();
}

// The explicit resets follow the order that the member declarations would give anyway, so
// destruction stays right even if the members are reordered.
OnlineNnet2FeaturePipeline::~OnlineNnet2FeaturePipeline() {
  // Consumers before the features they read.
  final_append_.reset();
  ivector_feature_.reset();
  cmvn_feature_.reset();
  base_plus_pitch_.reset();
  pitch_feature_.reset();
  pitch_.reset();
  base_feature_.reset();
}

// The info is held by reference and its fields are public, so they can change after construction,
// while the chain built from them does not. Comparing them with the copies taken by the
// constructor catches this before a frame is served.
void OnlineNnet2FeaturePipeline::CheckInfo() const {
  if (info_.use_ivectors != use_ivectors_ || info_.add_pitch != add_pitch_ ||
      info_.feature_type != feature_type_)
    KALDI_ERR << "OnlineNnet2FeaturePipeline: the info's feature type, "
              << "add_pitch or use_ivectors changed under a live pipeline";
}

int32 OnlineNnet2FeaturePipeline::Dim() const { return dim_; }

bool OnlineNnet2FeaturePipeline::IsLastFrame(int32 frame) const {
  return final_feature_->IsLastFrame(frame);
}

int32 OnlineNnet2FeaturePipeline::NumFramesReady() const {
  return final_feature_->NumFramesReady();
}

void OnlineNnet2FeaturePipeline::GetFrame(int32 frame,
                                          VectorBase<BaseFloat> *feat) {
  CheckInfo();
  // The null test comes first so that a null output is not dereferenced; the message reports it as
  // dimension -1.
  if (feat == nullptr || feat->Dim() != dim_)
    KALDI_ERR << "OnlineNnet2FeaturePipeline::GetFrame: output of dimension "
              << (feat == nullptr ? -1 : feat->Dim()) << ", expected " << dim_;
  int32 num_ready = NumFramesReady();
  if (frame < 0 || frame >= num_ready)
    KALDI_ERR << "OnlineNnet2FeaturePipeline::GetFrame: frame " << frame
              << " requested, " << num_ready << " frames ready";
  final_feature_->GetFrame(frame, feat);
}

void OnlineNnet2FeaturePipeline::UpdateFrameWeights(
    const std::vector<std::pair<int32, BaseFloat> > &delta_weights) {
  // Raises, where the adaptation state calls below quietly do nothing without i-vectors.
  if (ivector_feature_ == nullptr)
    KALDI_ERR << "UpdateFrameWeights: the pipeline uses no i-vectors";
  ivector_feature_->UpdateFrameWeights(delta_weights);
}

void OnlineNnet2FeaturePipeline::SetAdaptationState(
    const OnlineIvectorExtractorAdaptationState &adaptation_state) {
  if (ivector_feature_ != nullptr)
    ivector_feature_->SetAdaptationState(adaptation_state);
}

void OnlineNnet2FeaturePipeline::GetAdaptationState(
    OnlineIvectorExtractorAdaptationState *adaptation_state) const {
  if (ivector_feature_ != nullptr)
    ivector_feature_->GetAdaptationState(adaptation_state);
}

void OnlineNnet2FeaturePipeline::SetCmvnState(
    const OnlineCmvnState &cmvn_state) {
  if (cmvn_feature_ != nullptr) cmvn_feature_->SetState(cmvn_state);
}

void OnlineNnet2FeaturePipeline::GetCmvnState(OnlineCmvnState *cmvn_state) {
  // The index comes from the CMVN stage itself, so 200 ready frames give the state at frame 199.
  if (cmvn_feature_ != nullptr)
    cmvn_feature_->GetState(cmvn_feature_->NumFramesReady() - 1, cmvn_state);
}

void OnlineNnet2FeaturePipeline::AcceptWaveform(
    BaseFloat sampling_rate, const VectorBase<BaseFloat> &waveform) {
  if (input_finished_)
    KALDI_ERR << "AcceptWaveform called after InputFinished() was called.";
  base_feature_->AcceptWaveform(sampling_rate, waveform);
  // Pitch gets the same samples in the same call, so that its frames can keep pace with the base
  // frames they are appended to.
  if (pitch_) pitch_->AcceptWaveform(sampling_rate, waveform);
}

void OnlineNnet2FeaturePipeline::InputFinished() {
  // Only the stages that take audio are told of the end; the others read from them.
  input_finished_ = true;
  base_feature_->InputFinished();
  if (pitch_) pitch_->InputFinished();
}

}  // namespace kaldi
