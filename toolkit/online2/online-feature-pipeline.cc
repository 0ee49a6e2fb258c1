/*
 * Builds a chain of online feature objects and serves frames from its end. Audio enters at the
 * base feature, and at the pitch extractor if there is one; frames are then pulled through CMVN,
 * optional pitch appending, splicing or deltas, a linear transform, a cache and fMLLR. Stages
 * refer to one another by bare pointer while the pipeline owns them all, so they are built from
 * the input onwards and destroyed the other way round. CMVN state and the fMLLR transform can
 * change between reads, and a CMVN change must also clear the cache.
 */
#include "online2/online-feature-pipeline.h"

#include "online2/feature-type-configs.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"

namespace kaldi {

void OnlineFeaturePipelineCommandLineConfig::Register(OptionsItf *opts) {
  opts->Register("feature-type", &feature_type,
                 "Base feature type [mfcc, plp, fbank]");
  opts->Register("mfcc-config", &mfcc_config, "MFCC options file.");
  opts->Register("plp-config", &plp_config, "PLP options file.");
  opts->Register("fbank-config", &fbank_config, "Filterbank options file.");
  opts->Register("add-pitch", &add_pitch, "Append pitch features.");
  opts->Register("pitch-config", &pitch_config, "Pitch options file.");
  opts->Register("pitch-process-config", &pitch_process_config,
                 "Pitch post-processing options file.");
  opts->Register("cmvn-config", &cmvn_config, "Online CMVN options file.");
  opts->Register("global-cmvn-stats", &global_cmvn_stats_rxfilename,
                 "Global CMVN statistics.");
  opts->Register("add-deltas", &add_deltas, "Append delta features.");
  opts->Register("delta-config", &delta_config, "Delta options file.");
  opts->Register("splice-feats", &splice_feats, "Splice frames.");
  opts->Register("splice-config", &splice_config, "Splicing options file.");
  opts->Register("lda-matrix", &lda_rxfilename, "LDA(+MLLT) matrix.");
}

// Turns file names into loaded option records. An option file is read even when its feature is
// switched off, so a malformed one still raises; beyond that it only earns a warning.
OnlineFeaturePipelineConfig::OnlineFeaturePipelineConfig(
    const OnlineFeaturePipelineCommandLineConfig &config) {
  // Runs first because it also sets and validates feature_type, which FrameShiftInSeconds and the
  // pipeline's Init branch on.
  internal::ReadBaseFeatureConfigs(config, this);
  add_pitch = config.add_pitch;
  if (!config.pitch_config.empty()) {
    ReadConfigFromFile(config.pitch_config, &pitch_opts);
    if (!add_pitch)
      KALDI_WARN << "--pitch-config option has no effect "
                 << "since you did not supply --add-pitch option.";
  }
  if (!config.pitch_process_config.empty()) {
    ReadConfigFromFile(config.pitch_process_config, &pitch_process_opts);
    if (!add_pitch)
      KALDI_WARN << "--pitch-process-config option has no effect "
                 << "since you did not supply --add-pitch option.";
  }
  if (!config.cmvn_config.empty())
    ReadConfigFromFile(config.cmvn_config, &cmvn_opts);
  global_cmvn_stats_rxfilename = config.global_cmvn_stats_rxfilename;
  // The statistics are only named here; the pipeline constructor reads the file and Init checks
  // its dimensions.
  if (global_cmvn_stats_rxfilename.empty())
    KALDI_ERR << "--global-cmvn-stats option is required.";
  add_deltas = config.add_deltas;
  if (!config.delta_config.empty()) {
    ReadConfigFromFile(config.delta_config, &delta_opts);
    if (!add_deltas)
      KALDI_WARN << "--delta-config option has no effect "
                 << "since you did not supply --add-deltas option.";
  }
  splice_feats = config.splice_feats;
  if (!config.splice_config.empty()) {
    ReadConfigFromFile(config.splice_config, &splice_opts);
    if (!splice_feats)
      KALDI_WARN << "--splice-config option has no effect "
                 << "since you did not supply --splice-feats option.";
  }
  if (config.add_deltas && config.splice_feats)
    KALDI_ERR << "You cannot supply both --add-deltas "
              << "and --splice-feats options";
  lda_rxfilename = config.lda_rxfilename;
}

// Takes the shift from the options of the type in use, as the three records may differ; 10 ms
// gives 0.01. The result suits the frame_shift_in_seconds argument of EndpointDetected.
BaseFloat OnlineFeaturePipelineConfig::FrameShiftInSeconds() const {
  if (feature_type == "mfcc")
    return mfcc_opts.frame_opts.frame_shift_ms / 1000.0f;
  if (feature_type == "plp")
    return plp_opts.frame_opts.frame_shift_ms / 1000.0f;
  if (feature_type == "fbank")
    return fbank_opts.frame_opts.frame_shift_ms / 1000.0f;
  KALDI_ERR << "Unknown feature type " << feature_type;
  return 0.0;
}

// Reads both matrices from disk and then builds the chain. With no LDA file lda_mat_ stays empty,
// which Init takes to mean no transform stage.
OnlineFeaturePipeline::OnlineFeaturePipeline(
    const OnlineFeaturePipelineConfig &config)
    : config_(config), feature_(nullptr), input_finished_(false) {
  if (!config.lda_rxfilename.empty())
    ReadKaldiObject(config.lda_rxfilename, &lda_mat_);
  if (!config.global_cmvn_stats_rxfilename.empty())
    ReadKaldiObject(config.global_cmvn_stats_rxfilename, &global_cmvn_stats_);
  Init();
}

// Takes matrices already in memory, so New can build further pipelines without reading the files
// again.
OnlineFeaturePipeline::OnlineFeaturePipeline(
    const OnlineFeaturePipelineConfig &config, const Matrix<BaseFloat> &lda_mat,
    const Matrix<BaseFloat> &global_cmvn_stats)
    : config_(config),
      lda_mat_(lda_mat),
      global_cmvn_stats_(global_cmvn_stats),
      feature_(nullptr),
      input_finished_(false) {
  Init();
}

// The new pipeline gets the configuration and matrices but none of the running state: no audio, no
// fMLLR transform, and CMVN starting again from the global statistics. Those were already cut to
// the base dimension by Init, so the copy skips that step.
std::unique_ptr<OnlineFeaturePipeline> OnlineFeaturePipeline::New() const {
  return std::unique_ptr<OnlineFeaturePipeline>(
      new OnlineFeaturePipeline(config_, lda_mat_, global_cmvn_stats_));
}

// Releases each stage before the one it reads from, so no live stage is left with a dangling
// pointer. A new stage belongs here at the place matching its position in the chain.
OnlineFeaturePipeline::~OnlineFeaturePipeline() {
  fmllr_.reset();
  unadapted_cache_.reset();
  lda_.reset();
  splice_or_delta_.reset();
  cmvn_plus_pitch_.reset();
  pitch_feature_.reset();
  pitch_.reset();
  cmvn_.reset();
  base_feature_.reset();
}

// Builds every stage except fMLLR, which SetTransform adds later. It expects lda_mat_ and
// global_cmvn_stats_ to be filled in already, and raises on a configuration it can't build.
void OnlineFeaturePipeline::Init() {
  if (config_.feature_type == "mfcc")
    base_feature_.reset(new OnlineMfcc(config_.mfcc_opts));
  else if (config_.feature_type == "plp")
    base_feature_.reset(new OnlinePlp(config_.plp_opts));
  else if (config_.feature_type == "fbank")
    base_feature_.reset(new OnlineFbank(config_.fbank_opts));
  else
    KALDI_ERR << "Invalid feature type: " << config_.feature_type << ". "
              << "Supported feature types: mfcc, plp, fbank.";
  int32 dim = base_feature_->Dim();
  // The statistics hold sums in the first row and sums of squares in the second, with one extra
  // column for the frame count, hence dim + 1: 13 base features need 2 x 14.
  if (global_cmvn_stats_.NumRows() != 2 ||
      global_cmvn_stats_.NumCols() < dim + 1)
    KALDI_ERR << "OnlineFeaturePipeline: global CMVN stats are "
              << global_cmvn_stats_.NumRows() << " x "
              << global_cmvn_stats_.NumCols() << ", expected 2 x " << dim + 1;
  if (global_cmvn_stats_.NumCols() > dim + 1) {
    if (!config_.add_pitch)
      KALDI_ERR << "OnlineFeaturePipeline: global CMVN stats of dimension "
                << global_cmvn_stats_.NumCols() - 1 << " for features of "
                << "dimension " << dim;
    // Statistics that cover pitch too: keep the base feature's and the count.
    int32 global_dim = global_cmvn_stats_.NumCols() - 1;
    // The count sits in the last column, which the resize would cut off, so it is copied out
    // first. With dim 13 and 2 x 17 statistics, column 16 is saved, the matrix shrinks to 2 x 14,
    // and column 13, which held a pitch sum, is overwritten with the count.
    Matrix<BaseFloat> last_col(global_cmvn_stats_.ColRange(global_dim, 1));
    global_cmvn_stats_.Resize(global_cmvn_stats_.NumRows(), dim + 1, kCopyData);
    global_cmvn_stats_.ColRange(dim, 1).CopyFromMat(last_col);
  }
  Matrix<double> global_cmvn_stats_dbl(global_cmvn_stats_);
  OnlineCmvnState initial_state(global_cmvn_stats_dbl);
  // CMVN reads the base feature directly, so pitch, appended after it, isn't normalised by these
  // statistics.
  cmvn_.reset(
      new OnlineCmvn(config_.cmvn_opts, initial_state, base_feature_.get()));
  if (config_.add_pitch) {
    pitch_.reset(new OnlinePitchFeature(config_.pitch_opts));
    pitch_feature_.reset(
        new OnlineProcessPitch(config_.pitch_process_opts, pitch_.get()));
    // A frame of the appended feature is ready only when both halves have it, so pitch lagging
    // behind holds back the whole pipeline.
    cmvn_plus_pitch_.reset(
        new OnlineAppendFeature(cmvn_.get(), pitch_feature_.get()));
    feature_ = cmvn_plus_pitch_.get();
  } else {
    feature_ = cmvn_.get();
  }
  // Repeats the check of the configuration constructor, since the fields can also be set directly.
  if (config_.splice_feats && config_.add_deltas)
    KALDI_ERR << "You cannot supply both --add-deltas and "
              << "--splice-feats options.";
  // Both stages read feature_, so pitch is spliced or differentiated with the rest. For 13 base
  // features without pitch, splicing 4 frames on each side gives 9 * 13 = 117 dimensions, and
  // second-order deltas give 39.
  if (config_.splice_feats)
    splice_or_delta_.reset(
        new OnlineSpliceFrames(config_.splice_opts, feature_));
  else if (config_.add_deltas)
    splice_or_delta_.reset(
        new OnlineDeltaFeature(config_.delta_opts, feature_));
  // The matrix applies to the output of the stage before it, so its columns must match that
  // dimension, or exceed it by one when it carries an offset.
  if (lda_mat_.NumRows() != 0)
    lda_.reset(new OnlineTransform(
        lda_mat_, splice_or_delta_ ? splice_or_delta_.get() : feature_));
  // A frame before fMLLR, once ready, stays what it is until the CMVN
  // changes (FreezeCmvn, SetCmvnState clear the cache), so decoders that
  // read the frames again (for each fMLLR estimate, for rescoring) read
  // them from the cache. Pitch frames can still change after they are
  // ready, so they are not cached.
  if (!config_.add_pitch) {
    OnlineFeatureInterface *unadapted =
        lda_ ? lda_.get()
             : (splice_or_delta_ ? splice_or_delta_.get() : feature_);
    unadapted_cache_.reset(new OnlineCacheFeature(unadapted));
  }
}

// Returns the last stage before fMLLR, trying them from the end of the chain backwards. The cache
// comes first so that readers and the fMLLR stage share the same stored frames.
OnlineFeatureInterface *OnlineFeaturePipeline::UnadaptedFeature() const {
  if (unadapted_cache_) return unadapted_cache_.get();
  if (lda_) return lda_.get();
  if (splice_or_delta_) return splice_or_delta_.get();
  return feature_;
}

OnlineFeatureInterface *OnlineFeaturePipeline::AdaptedFeature() const {
  return fmllr_ ? fmllr_.get() : UnadaptedFeature();
}

// Frames cached under the old state would otherwise be served next to newly normalised ones. An
// fMLLR stage needs no rebuilding, since it reads through the same cache object.
void OnlineFeaturePipeline::SetCmvnState(const OnlineCmvnState &cmvn_state) {
  cmvn_->SetState(cmvn_state);
  if (unadapted_cache_) unadapted_cache_->ClearCache();
}

// Takes the state as of the newest frame CMVN has ready, which may be later than the last frame a
// decoder has read.
void OnlineFeaturePipeline::GetCmvnState(OnlineCmvnState *cmvn_state) {
  cmvn_->GetState(cmvn_->NumFramesReady() - 1, cmvn_state);
}

// Replaces any earlier transform instead of stacking on it, because the new stage reads
// UnadaptedFeature. An empty matrix just removes the adaptation. The old stage is deleted, so a
// pointer to it from AdaptedFeature must not be used afterwards.
void OnlineFeaturePipeline::SetTransform(
    const MatrixBase<BaseFloat> &transform) {
  fmllr_.reset();
  if (transform.NumRows() != 0)
    fmllr_.reset(new OnlineTransform(transform, UnadaptedFeature()));
}

// Fixes the normalisation at the statistics of the newest ready frame. Earlier frames then change
// too when read again, which is why the cache is emptied.
void OnlineFeaturePipeline::FreezeCmvn() {
  cmvn_->Freeze(cmvn_->NumFramesReady() - 1);
  if (unadapted_cache_) unadapted_cache_->ClearCache();
}

int32 OnlineFeaturePipeline::Dim() const { return AdaptedFeature()->Dim(); }

bool OnlineFeaturePipeline::IsLastFrame(int32 frame) const {
  return AdaptedFeature()->IsLastFrame(frame);
}

int32 OnlineFeaturePipeline::NumFramesReady() const {
  return AdaptedFeature()->NumFramesReady();
}

void OnlineFeaturePipeline::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  AdaptedFeature()->GetFrame(frame, feat);
}

// Base feature and pitch must get the same samples, as their frames are later joined by index.
void OnlineFeaturePipeline::AcceptWaveform(
    BaseFloat sampling_rate, const VectorBase<BaseFloat> &waveform) {
  if (input_finished_)
    KALDI_ERR << "AcceptWaveform called after InputFinished() was called.";
  base_feature_->AcceptWaveform(sampling_rate, waveform);
  if (pitch_) pitch_->AcceptWaveform(sampling_rate, waveform);
}

// Both extractors must be told, since either may be holding back its last frames until the input
// ends, and the appended feature waits for the slower one.
void OnlineFeaturePipeline::InputFinished() {
  input_finished_ = true;
  base_feature_->InputFinished();
  if (pitch_) pitch_->InputFinished();
}

void OnlineFeaturePipeline::GetAsMatrix(Matrix<BaseFloat> *feats) {
  if (pitch_feature_) {
    // The count comes from the end of the chain, so it can be lower than what the pitch stage
    // alone has ready, for example while splicing waits for right context.
    int32 n = NumFramesReady();
    feats->Resize(n, pitch_feature_->Dim());
    for (int32 i = 0; i < n; i++) {
      SubVector<BaseFloat> row(*feats, i);
      pitch_feature_->GetFrame(i, &row);
    }
  }
}

}  // namespace kaldi
