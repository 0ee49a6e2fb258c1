// Online i-vector extraction: its configuration and loaded information, the
// speaker adaptation state carried between utterances, the streaming
// i-vector feature, and the silence weighting of its statistics.
#ifndef KALDI_ONLINE2_ONLINE_IVECTOR_FEATURE_H_
#define KALDI_ONLINE2_ONLINE_IVECTOR_FEATURE_H_

#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "decoder/lattice-faster-online-decoder.h"
#include "feat/online-feature.h"
#include "gmm/diag-gmm.h"
#include "hmm/transition-model.h"
#include "itf/online-feature-itf.h"
#include "itf/options-itf.h"
#include "ivector/ivector-extractor.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {

// Settings of online i-vector extraction and the files of the models it
// needs, as a command line gives them. The base feature (MFCC, PLP or
// filterbank) is configured elsewhere; the code uses these settings only
// once an OnlineIvectorExtractionInfo has been made from them.
struct OnlineIvectorExtractionConfig {
  std::string lda_mat_rxfilename;            // The LDA+MLLT matrix.
  std::string global_cmvn_stats_rxfilename;  // Global CMVN statistics.
  std::string splice_config_rxfilename;      // OnlineSpliceOptions file.
  std::string cmvn_config_rxfilename;        // OnlineCmvnOptions file.
  bool online_cmvn_iextractor;      // Online CMVN before the extractor's input.
  std::string diag_ubm_rxfilename;  // The DiagGmm.
  std::string ivector_extractor_rxfilename;  // The IvectorExtractor.
  int32 ivector_period;                      // Frames between re-estimations.
  int32 num_gselect;                         // Gaussians kept per frame.
  BaseFloat min_post;                        // Posterior pruning threshold.
  BaseFloat posterior_scale;                 // Scale on the posteriors.
  BaseFloat max_count;            // Count above which the prior weighs more
                                  // (0: never); frames times posterior_scale.
  int32 num_cg_iters;             // Conjugate-gradient iterations per estimate.
  bool use_most_recent_ivector;   // Every frame gets the latest i-vector.
  bool greedy_ivector_extractor;  // Read ahead to NumFramesReady().
  BaseFloat max_remembered_frames;  // Frames of history kept per speaker.

  OnlineIvectorExtractionConfig()
      : online_cmvn_iextractor(false),
        ivector_period(10),
        num_gselect(5),
        min_post(0.025),
        posterior_scale(0.1),
        max_count(0.0),
        num_cg_iters(15),
        use_most_recent_ivector(true),
        greedy_ivector_extractor(false),
        max_remembered_frames(1000) {}

  void Register(OptionsItf *opts);
};

// The loaded models and settings an OnlineIvectorFeature reads.
struct OnlineIvectorExtractionInfo {
  Matrix<BaseFloat> lda_mat;
  Matrix<double> global_cmvn_stats;
  OnlineCmvnOptions cmvn_opts;
  bool online_cmvn_iextractor;
  OnlineSpliceOptions splice_opts;
  DiagGmm diag_ubm;
  IvectorExtractor extractor;
  int32 ivector_period;
  int32 num_gselect;
  BaseFloat min_post;
  BaseFloat posterior_scale;
  BaseFloat max_count;
  int32 num_cg_iters;
  bool use_most_recent_ivector;
  bool greedy_ivector_extractor;
  BaseFloat max_remembered_frames;

  OnlineIvectorExtractionInfo();
  explicit OnlineIvectorExtractionInfo(
      const OnlineIvectorExtractionConfig &config);

  // Copies the settings and reads the files `config` names (each of the six
  // is required), then Check()s. A failure leaves what was set before it.
  void Init(const OnlineIvectorExtractionConfig &config);

  // The base-feature dimension the LDA matrix expects after splicing.
  int32 ExpectedFeatureDim() const;

  // Raises unless the matrices, models and settings fit together.
  void Check() const;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineIvectorExtractionInfo);
};

// A speaker's CMVN state and i-vector statistics, from one utterance to the
// next.
struct OnlineIvectorExtractorAdaptationState {
  OnlineCmvnState cmvn_state;
  OnlineIvectorEstimationStats ivector_stats;

  // The state of a speaker not yet heard.
  explicit OnlineIvectorExtractorAdaptationState(
      const OnlineIvectorExtractionInfo &info)
      : cmvn_state(info.global_cmvn_stats),
        ivector_stats(info.extractor.IvectorDim(), info.extractor.PriorOffset(),
                      info.max_count) {}
  OnlineIvectorExtractorAdaptationState(
      const OnlineIvectorExtractorAdaptationState &other) = default;
  OnlineIvectorExtractorAdaptationState &operator=(
      const OnlineIvectorExtractorAdaptationState &other) = default;

  // Scales the statistics down so that the CMVN frame count is at most
  // max_remembered_frames (>= 0) and the i-vector count at most
  // max_remembered_frames * posterior_scale.
  void LimitFrames(BaseFloat max_remembered_frames, BaseFloat posterior_scale);

  void Write(std::ostream &os, bool binary) const;
  // Replaces the state by the stream's only once it has all been read and
  // its dimensions agree; on failure the state is unchanged.
  void Read(std::istream &is, bool binary);
};

// The i-vector of the frames of a base feature so far, re-estimated every
// ivector_period frames (or at each frame read, with
// use_most_recent_ivector). `info` and `base_feature` must outlive it; the
// info is read at every call and checked there.
class OnlineIvectorFeature : public OnlineFeatureInterface {
 public:
  OnlineIvectorFeature(const OnlineIvectorExtractionInfo &info,
                       OnlineFeatureInterface *base_feature);
  ~OnlineIvectorFeature() override;

  int32 Dim() const override;
  bool IsLastFrame(int32 frame) const override;
  int32 NumFramesReady() const override;
  BaseFloat FrameShiftInSeconds() const override;
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;

  // Only before any frame was processed.
  void SetAdaptationState(
      const OnlineIvectorExtractorAdaptationState &adaptation_state);
  // The current state, limited to the info's max_remembered_frames.
  void GetAdaptationState(
      OnlineIvectorExtractorAdaptationState *adaptation_state) const;

  BaseFloat UbmLogLikePerFrame() const;
  BaseFloat ObjfImprPerFrame() const;
  // The frames in the statistics, undoing the posterior scale.
  BaseFloat NumFrames() const;

  // Adds (frame, weight change) pairs from OnlineSilenceWeighting. Call it
  // each time new data arrives, or never in the feature's life. A negative
  // frame refuses the whole list.
  void UpdateFrameWeights(
      const std::vector<std::pair<int32, BaseFloat> > &delta_weights);

 private:
  void CheckInfo() const;
  // The UBM's log-likelihoods of one frame into log_likes_, bit for bit
  // the matrix product's, without its cost; false where that cannot be
  // done (the caller then uses the matrix product).
  bool OneFrameLogLikes(const VectorBase<BaseFloat> &frame);
  void UpdateStatsForFrames(
      const std::vector<std::pair<int32, BaseFloat> > &frame_weights);
  BaseFloat GetMinPost(BaseFloat weight) const;
  void UpdateStatsUntilFrame(int32 frame, bool weighted);
  // After the statistics of frame t: a new estimate where one is due.
  void MaybeEstimate(int32 t, int32 frame);

  const OnlineIvectorExtractionInfo &info_;
  OnlineFeatureInterface *base_;
  std::vector<std::unique_ptr<OnlineFeatureInterface> > parts_;
  OnlineFeatureInterface *lda_;             // LDA of the spliced features.
  OnlineCmvn *cmvn_;                        // CMVN of the base feature.
  OnlineFeatureInterface *lda_normalized_;  // LDA of spliced CMVN features.
  int32 lda_dim_;
  OnlineIvectorEstimationStats ivector_stats_;
  int32 num_frames_stats_;
  std::priority_queue<std::pair<int32, BaseFloat>,
                      std::vector<std::pair<int32, BaseFloat> >,
                      std::greater<std::pair<int32, BaseFloat> > >
      delta_weights_;
  bool delta_weights_provided_;
  bool updated_with_no_delta_weights_;
  int32 most_recent_frame_with_weight_;
  double tot_ubm_loglike_;
  Vector<double> current_ivector_;
  std::vector<Vector<BaseFloat> > ivectors_history_;
  // Buffers of UpdateStatsForFrames, kept between calls.
  std::vector<std::pair<int32, BaseFloat> > frame_weights_;
  std::vector<int32> frames_;
  Matrix<BaseFloat> feats_, log_likes_;
  // The UBM's means times inverse variances and its inverse variances,
  // transposed (dimension x Gaussians), for the log-likelihoods of a batch
  // of one frame; and that frame squared.
  Matrix<BaseFloat> ubm_means_invvars_t_, ubm_inv_vars_t_;
  Vector<BaseFloat> frame_sq_;
  std::vector<std::vector<std::pair<int32, BaseFloat> > > posteriors_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineIvectorFeature);
};

// Settings of silence weighting.
struct OnlineSilenceWeightingConfig {
  std::string silence_phones_str;  // Silence phones, ':' or ','-separated.
  BaseFloat silence_weight;        // Weight of silence frames.
  BaseFloat max_state_duration;    // Runs of one transition-id this long or
                                   // longer are weighted as silence (<= 0:
                                   // no limit).
  BaseFloat new_data_weight;       // Not read by the weighting.

  bool Active() const {
    return !silence_phones_str.empty() && silence_weight != 1.0;
  }

  OnlineSilenceWeightingConfig()
      : silence_weight(1.0), max_state_duration(-1), new_data_weight(0.0) {}

  void Register(OptionsItf *opts);
  // Registers the fields under "<prefix>.<name>".
  void RegisterWithPrefix(const std::string &prefix, OptionsItf *opts);
};

// Follows the decoder's best path and gives the weight changes of frames
// that it classifies as silence (or as over-long runs of one transition-id),
// for OnlineIvectorFeature::UpdateFrameWeights. `trans_model` and `config`
// must outlive it; the config is read at every call.
class OnlineSilenceWeighting {
 public:
  // Refuses a malformed silence_phones_str and a factor below 1.
  OnlineSilenceWeighting(const TransitionModel &trans_model,
                         const OnlineSilenceWeightingConfig &config,
                         int32 frame_subsampling_factor = 1);

  bool Active() const { return config_.Active(); }

  // Records the decoder's current best path (from the last frame back to
  // where it agrees with the one recorded before).
  template <typename FST>
  void ComputeCurrentTraceback(
      const LatticeFasterOnlineDecoderTpl<FST> &decoder,
      bool use_final_probs = false);

  // The (frame, weight change) pairs since the last call, frames counted in
  // the pipeline from its start; num_frames_ready > first_decoder_frame
  // unless both are 0.
  void GetDeltaWeights(
      int32 num_frames_ready, int32 first_decoder_frame,
      std::vector<std::pair<int32, BaseFloat> > *delta_weights);
  void GetDeltaWeights(
      int32 num_frames_ready,
      std::vector<std::pair<int32, BaseFloat> > *delta_weights) {
    GetDeltaWeights(num_frames_ready, 0, delta_weights);
  }

  // The decoder frames of the traceback that are not silence.
  void GetNonsilenceFrames(int32 num_frames_ready, int32 first_decoder_frame,
                           std::vector<int32> *frames);

 private:
  void CheckFramesReady(int32 num_frames_ready,
                        int32 first_decoder_frame) const;

  const TransitionModel &trans_model_;
  const OnlineSilenceWeightingConfig &config_;
  int32 frame_subsampling_factor_;
  std::unordered_set<int32> silence_phones_;
  struct FrameInfo {
    const void *token;
    int32 transition_id;
    BaseFloat current_weight;
    FrameInfo() : token(nullptr), transition_id(-1), current_weight(0.0) {}
  };
  std::vector<FrameInfo> frame_info_;
  int32 num_frames_output_and_correct_;
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_IVECTOR_FEATURE_H_
