/*
 * Estimates i-vectors from a growing stream of base features, and turns a decoder's traceback into
 * the frame weights used in that estimation. Options are registered, Init loads the models they
 * name, and OnlineIvectorFeature is built on the resulting info. GetFrame advances
 * num_frames_stats_, adding posterior-weighted statistics up to the frame needed and re-estimating
 * the i-vector on the way. Weights go from ComputeCurrentTraceback through GetDeltaWeights to
 * UpdateFrameWeights, and must arrive before GetFrame reaches their frames. An adaptation state
 * carries CMVN and i-vector statistics to a later stream, and has to be set before any frame is
 * processed.
 */
#include "online2/online-ivector-feature.h"

#include <algorithm>
#include <cmath>

#include "base/io-funcs.h"
#include "hmm/posterior.h"
#include "matrix/packed-kernels.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"
#include "util/stl-utils.h"
#include "util/text-utils.h"

namespace kaldi {

// Registers the addresses of the fields, so the config object has to stay in place until the
// options have been parsed.
void OnlineIvectorExtractionConfig::Register(OptionsItf *opts) {
  opts->Register("lda-matrix", &lda_mat_rxfilename,
                 "LDA(+MLLT) matrix used before i-vector extraction.");
  opts->Register("global-cmvn-stats", &global_cmvn_stats_rxfilename,
                 "Global CMVN statistics for i-vector extraction.");
  opts->Register("cmvn-config", &cmvn_config_rxfilename,
                 "Online CMVN options file for i-vector extraction.");
  opts->Register("online-cmvn-iextractor", &online_cmvn_iextractor,
                 "Give the extractor online-CMVN'ed features.");
  opts->Register("splice-config", &splice_config_rxfilename,
                 "Splicing options file (--left-context, --right-context).");
  opts->Register("diag-ubm", &diag_ubm_rxfilename,
                 "Diagonal UBM giving the posteriors.");
  opts->Register("ivector-extractor", &ivector_extractor_rxfilename,
                 "The i-vector extractor.");
  opts->Register("ivector-period", &ivector_period,
                 "Frames between i-vector estimates.");
  opts->Register("num-gselect", &num_gselect, "Gaussians selected per frame.");
  opts->Register("min-post", &min_post, "Posterior pruning threshold.");
  opts->Register("posterior-scale", &posterior_scale,
                 "Scale on the posteriors.");
  opts->Register("max-count", &max_count,
                 "Data count above which the statistics are scaled down "
                 "(0: never).");
  opts->Register("use-most-recent-ivector", &use_most_recent_ivector,
                 "Give every frame the most recent i-vector.");
  opts->Register("greedy-ivector-extractor", &greedy_ivector_extractor,
                 "Read ahead to every frame available.");
  opts->Register("max-remembered-frames", &max_remembered_frames,
                 "Frames of adaptation history kept between utterances.");
}

// An info built this way does not pass Check(), since an ivector_period of 0 is refused there;
// Init has to fill it before use.
OnlineIvectorExtractionInfo::OnlineIvectorExtractionInfo()
    : online_cmvn_iextractor(false),
      ivector_period(0),
      num_gselect(0),
      min_post(0.0),
      posterior_scale(0.0),
      max_count(0.0),
      num_cg_iters(15),
      use_most_recent_ivector(true),
      greedy_ivector_extractor(false),
      max_remembered_frames(0) {}

// Delegates to the default constructor first, so the scalars have defined values before Init
// overwrites them.
OnlineIvectorExtractionInfo::OnlineIvectorExtractionInfo(
    const OnlineIvectorExtractionConfig &config)
    : OnlineIvectorExtractionInfo() {
  Init(config);
}

// Copies the scalars, then loads the files one by one. KALDI_ERR throws, so a missing option or a
// failed check leaves the info partly filled, and it must not be used after that.
void OnlineIvectorExtractionInfo::Init(
    const OnlineIvectorExtractionConfig &config) {
  online_cmvn_iextractor = config.online_cmvn_iextractor;
  ivector_period = config.ivector_period;
  num_gselect = config.num_gselect;
  min_post = config.min_post;
  posterior_scale = config.posterior_scale;
  max_count = config.max_count;
  num_cg_iters = config.num_cg_iters;
  use_most_recent_ivector = config.use_most_recent_ivector;
  greedy_ivector_extractor = config.greedy_ivector_extractor;
  // A greedy reader updates to the last ready frame whichever frame was asked for. Looking up an
  // older estimate by frame index would throw away what was read ahead, so the most recent
  // i-vector is forced.
  if (greedy_ivector_extractor && !use_most_recent_ivector) {
    KALDI_WARN << "--greedy-ivector-extractor=true implies "
               << "--use-most-recent-ivector=true";
    use_most_recent_ivector = true;
  }
  max_remembered_frames = config.max_remembered_frames;
  const char *note =
      "(note: this may be needed in the file supplied to "
      "--ivector-extractor-config)";
  if (config.lda_mat_rxfilename.empty())
    KALDI_ERR << "--lda-matrix option must be set " << note;
  ReadKaldiObject(config.lda_mat_rxfilename, &lda_mat);
  if (config.global_cmvn_stats_rxfilename.empty())
    KALDI_ERR << "--global-cmvn-stats option must be set " << note;
  ReadKaldiObject(config.global_cmvn_stats_rxfilename, &global_cmvn_stats);
  if (config.cmvn_config_rxfilename.empty())
    KALDI_ERR << "--cmvn-config option must be set " << note;
  ReadConfigFromFile(config.cmvn_config_rxfilename, &cmvn_opts);
  if (config.splice_config_rxfilename.empty())
    KALDI_ERR << "--splice-config option must be set " << note;
  ReadConfigFromFile(config.splice_config_rxfilename, &splice_opts);
  if (config.diag_ubm_rxfilename.empty())
    KALDI_ERR << "--diag-ubm option must be set " << note;
  ReadKaldiObject(config.diag_ubm_rxfilename, &diag_ubm);
  if (config.ivector_extractor_rxfilename.empty())
    KALDI_ERR << "--ivector-extractor option must be set " << note;
  ReadKaldiObject(config.ivector_extractor_rxfilename, &extractor);
  // Comes last because it compares the sizes of the loaded models with each other.
  Check();
}

// Works back from the LDA matrix to the dimension of one unspliced frame. With a context of 3 + 3,
// num_splice is 7, and a matrix of 280 or 281 columns gives 40 either way: the integer division
// drops the optional offset column.
int32 OnlineIvectorExtractionInfo::ExpectedFeatureDim() const {
  int32 num_splice = 1 + splice_opts.left_context + splice_opts.right_context,
        full_dim = lda_mat.NumCols();
  if (num_splice <= 0)
    KALDI_ERR << "ExpectedFeatureDim: splicing of " << num_splice << " frames";
  // A remainder of 1 stands for the offset column. Other remainders give a warning, and the
  // truncated quotient is still returned.
  if (!(full_dim % num_splice == 0 || full_dim % num_splice == 1))
    KALDI_WARN << "Error getting expected feature dimension: full-dim = "
               << full_dim << ", num-splice = " << num_splice;
  return full_dim / num_splice;
}

// Compares sizes and ranges without going through matrix contents, which keeps it cheap enough to
// be repeated at each GetFrame through CheckInfo.
void OnlineIvectorExtractionInfo::Check() const {
  if (global_cmvn_stats.NumRows() != 2 || global_cmvn_stats.NumCols() < 2)
    KALDI_ERR << "OnlineIvectorExtractionInfo: global CMVN stats are "
              << global_cmvn_stats.NumRows() << " x "
              << global_cmvn_stats.NumCols() << ", expected 2 x (dim + 1)";
  if (splice_opts.left_context < 0 || splice_opts.right_context < 0)
    KALDI_ERR << "OnlineIvectorExtractionInfo: negative splicing context "
              << splice_opts.left_context << ", " << splice_opts.right_context;
  // The last column of the CMVN statistics holds the count, hence the - 1. Statistics of 2 x 41
  // with a context of 3 + 3 give 40 * 7 = 280, so the LDA matrix must have 280 columns, or 281
  // with an offset column.
  int32 base_feat_dim = global_cmvn_stats.NumCols() - 1,
        num_splice = splice_opts.left_context + 1 + splice_opts.right_context,
        spliced_input_dim = base_feat_dim * num_splice;
  if (lda_mat.NumCols() != spliced_input_dim &&
      lda_mat.NumCols() != spliced_input_dim + 1)
    KALDI_ERR << "OnlineIvectorExtractionInfo: LDA matrix has "
              << lda_mat.NumCols() << " columns, expected " << spliced_input_dim
              << " or " << spliced_input_dim + 1 << " (" << num_splice
              << " frames of dimension " << base_feat_dim << ")";
  // The transformed frames go both to the UBM, for posteriors, and to the extractor, for
  // statistics, so this dimension and the next one tested must agree.
  if (lda_mat.NumRows() != diag_ubm.Dim() || diag_ubm.NumGauss() == 0)
    KALDI_ERR << "OnlineIvectorExtractionInfo: LDA output dimension "
              << lda_mat.NumRows() << " differs from the UBM's "
              << diag_ubm.Dim() << " (or the UBM is empty)";
  if (diag_ubm.Dim() != extractor.FeatDim() || extractor.IvectorDim() <= 0)
    KALDI_ERR << "OnlineIvectorExtractionInfo: UBM dimension " << diag_ubm.Dim()
              << " differs from the extractor's " << extractor.FeatDim()
              << " (or the extractor is empty)";
  if (ivector_period <= 0)
    KALDI_ERR << "OnlineIvectorExtractionInfo: ivector_period "
              << ivector_period << ", expected > 0";
  if (num_gselect <= 0)
    KALDI_ERR << "OnlineIvectorExtractionInfo: num_gselect " << num_gselect
              << ", expected > 0";
  // Negating the wanted range also rejects NaN, which compares false with everything and would
  // pass a test written as min_post < 0 || min_post >= 0.5. The range checks below are written
  // this way for the same reason.
  if (!(min_post >= 0.0 && min_post < 0.5))
    KALDI_ERR << "OnlineIvectorExtractionInfo: min_post " << min_post
              << ", expected in [0, 0.5)";
  if (!(posterior_scale > 0.0 && posterior_scale <= 1.0))
    KALDI_ERR << "OnlineIvectorExtractionInfo: posterior_scale "
              << posterior_scale << ", expected in (0, 1]";
  // Zero is allowed: LimitFrames then scales the statistics to nothing, so no history is carried
  // over.
  if (!(max_remembered_frames >= 0))
    KALDI_ERR << "OnlineIvectorExtractionInfo: max_remembered_frames "
              << max_remembered_frames << ", expected >= 0";
}

// Scales old statistics down so that they weigh no more than max_remembered_frames frames against
// new data. Sums and counts shrink by the same factor, so the averages stay as they were. With a
// limit of 1000, CMVN statistics over 4000 frames are scaled by 0.25; those at or under the limit
// are left alone.
void OnlineIvectorExtractorAdaptationState::LimitFrames(
    BaseFloat max_remembered_frames, BaseFloat posterior_scale) {
  if (!(max_remembered_frames >= 0))
    KALDI_ERR << "LimitFrames: max_remembered_frames " << max_remembered_frames
              << ", expected >= 0";
  if (cmvn_state.frozen_state.NumRows() != 0)
    KALDI_ERR << "LimitFrames: the CMVN state is frozen";
  if (cmvn_state.speaker_cmvn_stats.NumRows() != 0) {
    int32 feat_dim = cmvn_state.speaker_cmvn_stats.NumCols() - 1;
    if (feat_dim < 0 || cmvn_state.speaker_cmvn_stats.NumRows() != 2)
      KALDI_ERR << "LimitFrames: speaker CMVN stats of the wrong shape";
    // The frame count is the last element of the first row, after the feat_dim sums.
    BaseFloat count = cmvn_state.speaker_cmvn_stats(0, feat_dim);
    if (count > max_remembered_frames)
      cmvn_state.speaker_cmvn_stats.Scale(max_remembered_frames / count);
  }
  // UpdateStatsForFrames multiplies posteriors by posterior_scale before they are accumulated, so
  // the limit must be put in the same units. With 1000 frames and a scale of 0.1 it is 100, and an
  // i-vector count of 400 is scaled by 0.25.
  BaseFloat max_remembered_frames_scaled =
      max_remembered_frames * posterior_scale;
  if (ivector_stats.Count() > max_remembered_frames_scaled)
    ivector_stats.Scale(max_remembered_frames_scaled / ivector_stats.Count());
}

// Read expects exactly these tokens in this order, so the two must be changed together.
void OnlineIvectorExtractorAdaptationState::Write(std::ostream &os,
                                                  bool binary) const {
  WriteToken(os, binary, "<OnlineIvectorExtractorAdaptationState>");
  WriteToken(os, binary, "<CmvnState>");
  cmvn_state.Write(os, binary);
  WriteToken(os, binary, "<IvectorStats>");
  ivector_stats.Write(os, binary);
  WriteToken(os, binary, "</OnlineIvectorExtractorAdaptationState>");
}

namespace {
// A CMVN statistics matrix is empty or 2 x (dim + 1), dim >= 1.
void CheckCmvnStats(const Matrix<double> &stats, const char *what, int32 *dim) {
  if (stats.NumRows() == 0 && stats.NumCols() == 0) return;
  if (stats.NumRows() != 2 || stats.NumCols() < 2)
    KALDI_ERR << "Reading OnlineIvectorExtractorAdaptationState: " << what
              << " are " << stats.NumRows() << " x " << stats.NumCols()
              << ", expected 2 x (dim + 1)";
  // The caller starts *dim at -1. The first non-empty matrix sets it and later ones must match it,
  // while empty ones returned above and neither set nor test it.
  if (*dim >= 0 && *dim != stats.NumCols() - 1)
    KALDI_ERR << "Reading OnlineIvectorExtractorAdaptationState: " << what
              << " have dimension " << stats.NumCols() - 1 << ", the other "
              << "statistics " << *dim;
  *dim = stats.NumCols() - 1;
}
}  // namespace

// Reads into local objects and assigns them after the last token and the shape checks, so a failed
// read leaves the present state untouched.
void OnlineIvectorExtractorAdaptationState::Read(std::istream &is,
                                                 bool binary) {
  OnlineCmvnState new_cmvn;
  // The arguments are placeholders that the Read below replaces.
  OnlineIvectorEstimationStats new_stats(0, 0.0, 0.0);
  ExpectToken(is, binary, "<OnlineIvectorExtractorAdaptationState>");
  ExpectToken(is, binary, "<CmvnState>");
  new_cmvn.Read(is, binary);
  ExpectToken(is, binary, "<IvectorStats>");
  new_stats.Read(is, binary);
  ExpectToken(is, binary, "</OnlineIvectorExtractorAdaptationState>");
  int32 dim = -1;
  CheckCmvnStats(new_cmvn.speaker_cmvn_stats, "speaker CMVN stats", &dim);
  CheckCmvnStats(new_cmvn.global_cmvn_stats, "global CMVN stats", &dim);
  CheckCmvnStats(new_cmvn.frozen_state, "frozen CMVN stats", &dim);
  cmvn_state = new_cmvn;
  ivector_stats = new_stats;
}

// Builds the two feature chains and the starting i-vector. parts_ owns the stages, while lda_,
// cmvn_ and lda_normalized_ are plain pointers into it. The base feature is not put in parts_, so
// the caller must keep it alive for as long as this object is used.
OnlineIvectorFeature::OnlineIvectorFeature(
    const OnlineIvectorExtractionInfo &info,
    OnlineFeatureInterface *base_feature)
    : info_(info),
      base_(base_feature),
      lda_(nullptr),
      cmvn_(nullptr),
      lda_normalized_(nullptr),
      lda_dim_(0),
      ivector_stats_(0, 0.0, 0.0),
      num_frames_stats_(0),
      delta_weights_provided_(false),
      updated_with_no_delta_weights_(false),
      most_recent_frame_with_weight_(-1),
      tot_ubm_loglike_(0.0) {
  info.Check();
  if (base_feature == nullptr)
    KALDI_ERR << "OnlineIvectorFeature: no base feature";
  if (base_feature->Dim() != info.global_cmvn_stats.NumCols() - 1)
    KALDI_ERR << "OnlineIvectorFeature: base feature of dimension "
              << base_feature->Dim() << ", the info expects "
              << info.global_cmvn_stats.NumCols() - 1;
  ivector_stats_ = OnlineIvectorEstimationStats(info.extractor.IvectorDim(),
                                                info.extractor.PriorOffset(),
                                                info.max_count);
  // Two chains over the base feature: spliced and transformed, for the
  // extractor's statistics, and with CMVN first, for the UBM's posteriors.
  parts_.emplace_back(new OnlineSpliceFrames(info.splice_opts, base_feature));
  parts_.emplace_back(new OnlineTransform(info.lda_mat, parts_.back().get()));
  // Delta weights can name a frame again long after it was first read; the cache saves splicing
  // and transforming it a second time.
  parts_.emplace_back(new OnlineCacheFeature(parts_.back().get()));
  lda_ = parts_.back().get();
  // Starts CMVN from the global statistics alone; SetAdaptationState can put a speaker's
  // statistics in place of this state.
  OnlineCmvnState naive_cmvn_state(info.global_cmvn_stats);
  cmvn_ = new OnlineCmvn(info.cmvn_opts, naive_cmvn_state, base_feature);
  parts_.emplace_back(cmvn_);
  parts_.emplace_back(new OnlineSpliceFrames(info.splice_opts, cmvn_));
  parts_.emplace_back(new OnlineTransform(info.lda_mat, parts_.back().get()));
  parts_.emplace_back(new OnlineCacheFeature(parts_.back().get()));
  lda_normalized_ = parts_.back().get();
  lda_dim_ = lda_->Dim();
  current_ivector_.Resize(info.extractor.IvectorDim());
  // The starting value is the prior mean, which is PriorOffset in dimension 0 and zero elsewhere.
  // GetFrame subtracts the offset from what it returns, so this vector would read as all zeros to
  // a caller.
  current_ivector_(0) = info.extractor.PriorOffset();
  // Transposed copies with one row per feature dimension and one column per Gaussian, the layout
  // OneFrameLogLikes multiplies a frame by. They are taken once, so the UBM must keep its values
  // while this object is in use.
  ubm_means_invvars_t_.Resize(info.diag_ubm.Dim(), info.diag_ubm.NumGauss());
  ubm_means_invvars_t_.CopyFromMat(info.diag_ubm.means_invvars(), kTrans);
  ubm_inv_vars_t_.Resize(info.diag_ubm.Dim(), info.diag_ubm.NumGauss());
  ubm_inv_vars_t_.CopyFromMat(info.diag_ubm.inv_vars(), kTrans);
}

OnlineIvectorFeature::~OnlineIvectorFeature() {
  // The chains refer to each other: destroy them last to first.
  while (!parts_.empty()) parts_.pop_back();
}

// Compares the info with the sizes fixed at construction. GetFrame runs it first, so that
// mismatched models raise an error before any statistics are touched.
void OnlineIvectorFeature::CheckInfo() const {
  info_.Check();
  if (info_.extractor.IvectorDim() != ivector_stats_.IvectorDim())
    KALDI_ERR << "OnlineIvectorFeature: the info's extractor has i-vector "
              << "dimension " << info_.extractor.IvectorDim()
              << ", the feature's statistics " << ivector_stats_.IvectorDim();
  if (info_.extractor.FeatDim() != lda_dim_ || info_.diag_ubm.Dim() != lda_dim_)
    KALDI_ERR << "OnlineIvectorFeature: the info's models have dimension "
              << info_.extractor.FeatDim() << " and " << info_.diag_ubm.Dim()
              << ", the feature's transformed frames " << lda_dim_;
}

int32 OnlineIvectorFeature::Dim() const { return ivector_stats_.IvectorDim(); }

bool OnlineIvectorFeature::IsLastFrame(int32 frame) const {
  return base_->IsLastFrame(frame);
}

// Splicing waits for its right context, so this count trails the base feature until the input is
// finished.
int32 OnlineIvectorFeature::NumFramesReady() const {
  return lda_->NumFramesReady();
}

BaseFloat OnlineIvectorFeature::FrameShiftInSeconds() const {
  return lda_->FrameShiftInSeconds();
}

// Undoes the posterior scaling to give a count in weighted frames: a statistics count of 50 with
// posterior_scale 0.1 is 500 frames. Frames brought in by SetAdaptationState are included.
BaseFloat OnlineIvectorFeature::NumFrames() const {
  if (!(info_.posterior_scale > 0.0))
    KALDI_ERR << "OnlineIvectorFeature: the info's posterior_scale is "
              << info_.posterior_scale;
  return ivector_stats_.NumFrames() / info_.posterior_scale;
}

// Takes changes in weight, not absolute weights, and queues them until UpdateStatsUntilFrame reads
// them. The same frame may be given many times, and its changes add up.
void OnlineIvectorFeature::UpdateFrameWeights(
    const std::vector<std::pair<int32, BaseFloat> > &delta_weights) {
  // The indices are checked in a loop of their own, so a bad one raises an error before anything
  // has been queued.
  for (const auto &p : delta_weights)
    if (p.first < 0)
      KALDI_ERR << "UpdateFrameWeights: negative frame index " << p.first;
  for (const auto &p : delta_weights) {
    delta_weights_.push(p);
    most_recent_frame_with_weight_ =
        std::max(most_recent_frame_with_weight_, p.first);
  }
  // Set even for an empty list. From here on GetFrame insists on weights reaching the frame it
  // updates to.
  delta_weights_provided_ = true;
}

// Raises the pruning threshold for lightly weighted frames, so that pruning acts on the posterior
// after weighting. With min_post 0.025 and weight 0.5 the threshold is 0.05, and 0.05 * 0.5 is
// 0.025 again. A weight of 0.01 would give 2.5, which is capped at 0.99. The absolute value is
// taken because weight changes can be negative.
BaseFloat OnlineIvectorFeature::GetMinPost(BaseFloat weight) const {
  BaseFloat min_post = info_.min_post, abs_weight = std::fabs(weight);
  if (abs_weight == 0.0) return 0.99;
  min_post /= abs_weight;
  return std::min<BaseFloat>(min_post, 0.99);
}

// Computes the UBM log-likelihoods of a single frame as two vector-matrix products added to the
// Gaussians' constants. A false return means the sizes or constants did not fit, or a product was
// not done. log_likes_ may then be half filled, so the caller must recompute it, as
// UpdateStatsForFrames does with LogLikelihoods.
bool OnlineIvectorFeature::OneFrameLogLikes(
    const VectorBase<BaseFloat> &frame) {
  const DiagGmm &ubm = info_.diag_ubm;
  int32 num_gauss = ubm.NumGauss(), dim = ubm.Dim();
  if (!ubm.valid_gconsts() || frame.Dim() != dim ||
      ubm_means_invvars_t_.NumRows() != dim ||
      ubm_means_invvars_t_.NumCols() != num_gauss)
    return false;
  log_likes_.Resize(1, num_gauss, kUndefined);
  float *out = log_likes_.RowData(0);
  // The products below add to this row, so it has to hold the constants first; the Resize above
  // leaves it uninitialised.
  std::copy(ubm.gconsts().Data(), ubm.gconsts().Data() + num_gauss, out);
  frame_sq_ = frame;
  frame_sq_.MulElements(frame);
  // loglikes += means_invvars x; loglikes += -0.5 inv_vars x^2, as in
  // DiagGmm::LogLikelihoods.
  return GemmRowAsBlas(num_gauss, dim, 1.0, frame.Data(),
                       ubm_means_invvars_t_.Data(),
                       ubm_means_invvars_t_.Stride(), out) &&
         GemmRowAsBlas(num_gauss, dim, -0.5, frame_sq_.Data(),
                       ubm_inv_vars_t_.Data(), ubm_inv_vars_t_.Stride(), out);
}

// Turns weighted frames into Gaussian posteriors and adds them to the i-vector statistics.
// Posteriors come from the CMVN-normalised chain, whichever chain supplies the features that are
// accumulated.
void OnlineIvectorFeature::UpdateStatsForFrames(
    const std::vector<std::pair<int32, BaseFloat> > &frame_weights_in) {
  // The buffers are members, kept from call to call: with
  // use_most_recent_ivector this runs once per frame read.
  std::vector<std::pair<int32, BaseFloat> > &frame_weights = frame_weights_;
  frame_weights.assign(frame_weights_in.begin(), frame_weights_in.end());
  // Sorts by frame, sums repeated frames and drops those that sum to zero. Changes of 1.0 and -0.5
  // for frame 7 become one entry of 0.5, while 1.0 and -1.0 vanish, which can leave the list
  // empty.
  MergePairVectorSumming(&frame_weights);
  if (frame_weights.empty()) return;
  int32 num_frames = static_cast<int32>(frame_weights.size()),
        feat_dim = lda_normalized_->Dim();
  Matrix<BaseFloat> &feats = feats_;
  feats.Resize(num_frames, feat_dim, kUndefined);
  std::vector<int32> &frames = frames_;
  frames.clear();
  for (const auto &p : frame_weights) frames.push_back(p.first);
  lda_normalized_->GetFrames(frames, &feats);
  // One product for the whole batch, a single frame included (the
  // matrix-vector form rounds differently from a one-row matrix product).
  if (num_frames != 1 || !OneFrameLogLikes(feats.Row(0)))
    info_.diag_ubm.LogLikelihoods(feats, &log_likes_);
  std::vector<std::vector<std::pair<int32, BaseFloat> > > &posteriors =
      posteriors_;
  posteriors.resize(num_frames);
  for (int32 i = 0; i < num_frames; i++) {
    std::vector<std::pair<int32, BaseFloat> > &posterior = posteriors[i];
    // The inner vectors survive from earlier calls, so old entries must go even when the frame
    // gets no posteriors.
    posterior.clear();
    BaseFloat weight = frame_weights[i].second;
    if (weight != 0.0) {
      // The total is weighted too, so a negative change takes back part of what the frame added
      // before.
      BaseFloat loglike = VectorToPosteriorEntry(
          log_likes_.Row(i), info_.num_gselect, GetMinPost(weight), &posterior);
      tot_ubm_loglike_ += weight * loglike;
      // Weighting the posteriors lets a later change correct the statistics without starting over.
      // A posterior of 0.8 with scale 0.1 and weight 1.0 adds 0.08; a later change of -1.0 for
      // that frame prunes at the same threshold and adds -0.08.
      for (auto &entry : posterior)
        entry.second *= info_.posterior_scale * weight;
    }
  }
  // Overwrites feats with the frames that had no CMVN. This must follow the likelihood
  // computation, which needed the normalised ones. Both chains use the same LDA matrix, so the
  // size still fits.
  if (!info_.online_cmvn_iextractor) lda_->GetFrames(frames, &feats);
  ivector_stats_.AccStats(info_.extractor, feats, posteriors);
}

// Re-estimates the i-vector if t calls for it, and must run after the statistics for t are in.
// With use_most_recent_ivector that is once, at the last frame of the update; otherwise it is at
// multiples of the period, and the result is also kept in the history.
void OnlineIvectorFeature::MaybeEstimate(int32 t, int32 frame) {
  bool most_recent = info_.use_most_recent_ivector;
  int32 period = info_.ivector_period;
  if ((!most_recent && t % period == 0) || (most_recent && t == frame)) {
    ivector_stats_.GetIvector(info_.num_cg_iters, &current_ivector_);
    if (!most_recent) {
      int32 ivec_index = t / period;
      // Estimates are appended in order, so the new index must equal the current size. With a
      // period of 10, frames 0, 10 and 20 fill entries 0, 1 and 2, and GetFrame depends on that
      // when it divides by the period.
      if (ivec_index != static_cast<int32>(ivectors_history_.size()))
        KALDI_ERR << "OnlineIvectorFeature: the i-vector history holds "
                  << ivectors_history_.size() << " estimates at frame " << t
                  << " with ivector_period " << period
                  << " (the info changed during the stream)";
      ivectors_history_.emplace_back(current_ivector_);
    }
  }
}

// Processes the frames from num_frames_stats_, the first one not yet counted, up to frame. If
// frame was counted before, the loop does nothing and queued weight changes wait for the next new
// frame. Frames are gathered and accumulated in batches that end where an estimate is due.
void OnlineIvectorFeature::UpdateStatsUntilFrame(int32 frame, bool weighted) {
  std::vector<std::pair<int32, BaseFloat> > frame_weights;
  for (; num_frames_stats_ <= frame; num_frames_stats_++) {
    int32 t = num_frames_stats_;
    if (!weighted) {
      frame_weights.push_back(std::pair<int32, BaseFloat>(t, 1.0));
    } else {
      // Relies on the queue giving the lowest frame first. It picks up changes for t and also for
      // earlier frames whose weight was revised; those for later frames stay queued.
      while (!delta_weights_.empty() && delta_weights_.top().first <= t) {
        frame_weights.push_back(delta_weights_.top());
        delta_weights_.pop();
      }
    }
    bool most_recent = info_.use_most_recent_ivector;
    if ((!most_recent && t % info_.ivector_period == 0) ||
        (most_recent && t == frame)) {
      // The batch must be accumulated before the estimate, which would otherwise miss the frames
      // since the last one.
      UpdateStatsForFrames(frame_weights);
      frame_weights.clear();
      MaybeEstimate(t, frame);
    }
  }
  // Frames after the last period boundary are counted without a new estimate. From the start with
  // a period of 10 and frame 25, batches end at 0, 10 and 20, and 21 to 25 are added here.
  if (!frame_weights.empty()) UpdateStatsForFrames(frame_weights);
}

// Brings the statistics up to date, then copies out an i-vector. The prior offset is subtracted
// from the caller's copy at the end, while the stored estimates keep it, since they are used again
// here and in ObjfImprPerFrame.
void OnlineIvectorFeature::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  CheckInfo();
  if (feat == nullptr || feat->Dim() != Dim())
    KALDI_ERR << "OnlineIvectorFeature::GetFrame: output of dimension "
              << (feat == nullptr ? -1 : feat->Dim()) << ", expected " << Dim();
  int32 num_ready = lda_->NumFramesReady();
  if (frame < 0 || frame >= num_ready)
    KALDI_ERR << "OnlineIvectorFeature::GetFrame: frame " << frame
              << " requested, " << num_ready << " frames ready";
  int32 frame_to_update_until =
      info_.greedy_ivector_extractor ? num_ready - 1 : frame;
  if (!delta_weights_provided_) {
    updated_with_no_delta_weights_ = true;
    UpdateStatsUntilFrame(frame_to_update_until, false);
  } else {
    // Frames read without weights were already counted at weight 1.0, so adding changes on top
    // would count them twice.
    if (updated_with_no_delta_weights_)
      KALDI_ERR << "OnlineIvectorFeature: frame weights were given after "
                << "frames were read without them; give them always or never";
    // Going on would advance num_frames_stats_ past frames whose weights have not come.
    // GetDeltaWeights includes its last frame even when nothing changed there, which keeps this
    // condition met.
    if (frame_to_update_until > most_recent_frame_with_weight_)
      KALDI_ERR << "OnlineIvectorFeature::GetFrame: frame "
                << frame_to_update_until << " has no weight yet (weights "
                << "reach frame " << most_recent_frame_with_weight_
                << "); give weights each time new data arrives";
    UpdateStatsUntilFrame(frame_to_update_until, true);
  }
  if (info_.use_most_recent_ivector) {
    feat->CopyFromVec(current_ivector_);
  } else {
    // Picks the estimate made at or before the frame: with a period of 10, frame 25 uses entry 2,
    // made at frame 20.
    int32 i = frame / info_.ivector_period;
    if (i >= static_cast<int32>(ivectors_history_.size()))
      KALDI_ERR << "OnlineIvectorFeature::GetFrame: no i-vector estimate for "
                << "frame " << frame << " (use_most_recent_ivector changed "
                << "during the stream)";
    feat->CopyFromVec(ivectors_history_[i]);
  }
  (*feat)(0) -= info_.extractor.PriorOffset();
}

void OnlineIvectorFeature::GetAdaptationState(
    OnlineIvectorExtractorAdaptationState *adaptation_state) const {
  KALDI_ASSERT(adaptation_state != nullptr);
  // Works on a copy, so an error in LimitFrames, for instance on a frozen CMVN state, leaves the
  // caller's state as it was.
  OnlineIvectorExtractorAdaptationState state(*adaptation_state);
  cmvn_->GetState(cmvn_->NumFramesReady() - 1, &state.cmvn_state);
  state.ivector_stats = ivector_stats_;
  state.LimitFrames(info_.max_remembered_frames, info_.posterior_scale);
  *adaptation_state = state;
}

// Replaces the starting statistics with those of an earlier stream. Both checks on dimension come
// before either assignment, so a mismatched state changes nothing.
void OnlineIvectorFeature::SetAdaptationState(
    const OnlineIvectorExtractorAdaptationState &adaptation_state) {
  // The assignment below overwrites ivector_stats_, which would lose the frames already counted.
  if (num_frames_stats_ != 0)
    KALDI_ERR << "SetAdaptationState called after frames were processed.";
  if (ivector_stats_.IvectorDim() !=
      adaptation_state.ivector_stats.IvectorDim())
    KALDI_ERR << "SetAdaptationState: state of i-vector dimension "
              << adaptation_state.ivector_stats.IvectorDim()
              << ", the feature's is " << ivector_stats_.IvectorDim();
  // Empty speaker statistics are accepted as having no history; otherwise there must be one column
  // per base dimension plus the count.
  const Matrix<double> &spk = adaptation_state.cmvn_state.speaker_cmvn_stats;
  if (spk.NumRows() != 0 && spk.NumCols() != base_->Dim() + 1)
    KALDI_ERR << "SetAdaptationState: CMVN state of dimension "
              << spk.NumCols() - 1 << ", the base feature's is "
              << base_->Dim();
  cmvn_->SetState(adaptation_state.cmvn_state);
  ivector_stats_ = adaptation_state.ivector_stats;
}

BaseFloat OnlineIvectorFeature::UbmLogLikePerFrame() const {
  // Before any frame has been counted there is nothing to divide by.
  if (NumFrames() == 0) return 0;
  return tot_ubm_loglike_ / NumFrames();
}

// Uses the stored estimate, which still has the prior offset in dimension 0, unlike the vector
// GetFrame hands out.
BaseFloat OnlineIvectorFeature::ObjfImprPerFrame() const {
  return ivector_stats_.ObjfChange(current_ivector_);
}

void OnlineSilenceWeightingConfig::Register(OptionsItf *opts) {
  opts->Register("silence-phones", &silence_phones_str,
                 "Silence phones (integer ids separated by colons or commas) "
                 "whose frames in the decoder's traceback are weighted by "
                 "--silence-weight in i-vector estimation.");
  opts->Register("silence-weight", &silence_weight,
                 "Weight of silence frames in i-vector estimation.");
  // Zero or less turns the run-length test in GetDeltaWeights off.
  opts->Register("max-state-duration", &max_state_duration,
                 "Runs of one transition-id at least this long are weighted "
                 "as silence.");
}

namespace {
// Passes registrations on to another OptionsItf with "prefix." put before the name, so one
// Register method serves both plain and prefixed options. With the prefix "sil", "silence-weight"
// becomes "sil.silence-weight". There is one overload per option type, and other_ is borrowed, not
// owned.
class PrefixedOptions : public OptionsItf {
 public:
  PrefixedOptions(const std::string &prefix, OptionsItf *other)
      : prefix_(prefix + "."), other_(other) {}
  void Register(const std::string &n, bool *p, const std::string &d) override {
    other_->Register(prefix_ + n, p, d);
  }
  void Register(const std::string &n, int32 *p, const std::string &d) override {
    other_->Register(prefix_ + n, p, d);
  }
  void Register(const std::string &n, uint32 *p,
                const std::string &d) override {
    other_->Register(prefix_ + n, p, d);
  }
  void Register(const std::string &n, float *p, const std::string &d) override {
    other_->Register(prefix_ + n, p, d);
  }
  void Register(const std::string &n, double *p,
                const std::string &d) override {
    other_->Register(prefix_ + n, p, d);
  }
  void Register(const std::string &n, std::string *p,
                const std::string &d) override {
    other_->Register(prefix_ + n, p, d);
  }

 private:
  std::string prefix_;
  OptionsItf *other_;
};
}  // namespace

void OnlineSilenceWeightingConfig::RegisterWithPrefix(const std::string &prefix,
                                                      OptionsItf *opts) {
  // The adapter may end with this call, because the field addresses go straight through to opts
  // and do not point into it.
  PrefixedOptions po(prefix, opts);
  Register(&po);
}

OnlineSilenceWeighting::OnlineSilenceWeighting(
    const TransitionModel &trans_model,
    const OnlineSilenceWeightingConfig &config, int32 frame_subsampling_factor)
    : trans_model_(trans_model),
      config_(config),
      frame_subsampling_factor_(frame_subsampling_factor),
      num_frames_output_and_correct_(0) {
  // The factor is a divisor when frame counts are converted, so zero must not get through.
  if (frame_subsampling_factor < 1)
    KALDI_ERR << "OnlineSilenceWeighting: frame_subsampling_factor "
              << frame_subsampling_factor << ", expected >= 1";
  std::vector<int32> silence_phones;
  // Passing false keeps empty fields, so a list such as "1::3" is an error and is not read as 1
  // and 3.
  if (!SplitStringToIntegers(config.silence_phones_str, ":,", false,
                             &silence_phones))
    KALDI_ERR << "OnlineSilenceWeighting: bad silence phones \""
              << config.silence_phones_str
              << "\" (integers separated by ':' or ',')";
  silence_phones_.insert(silence_phones.begin(), silence_phones.end());
}

// Follows the best path back from the newest decoded frame, recording each frame's token and
// transition-id, and stops at the first frame whose token is the one recorded before. Usually just
// the end of the path changes, so a call costs little. Tokens are compared by address, so an
// object must stay with one decoder and one utterance.
template <typename FST>
void OnlineSilenceWeighting::ComputeCurrentTraceback(
    const LatticeFasterOnlineDecoderTpl<FST> &decoder, bool use_final_probs) {
  int32 num_frames_decoded = decoder.NumFramesDecoded(),
        num_frames_prev = frame_info_.size();
  if (num_frames_prev < num_frames_decoded)
    frame_info_.resize(num_frames_decoded);
  // frame_info_ may be longer than the decoded part, because GetDeltaWeights extends it to the
  // frames ready. Those extra entries must still have transition-id -1; a filled one means the
  // decoder went backwards.
  if (num_frames_prev > num_frames_decoded &&
      frame_info_[num_frames_decoded].transition_id != -1)
    KALDI_ERR << "Number of frames decoded decreased";
  if (num_frames_decoded == 0) return;
  int32 frame = num_frames_decoded - 1;
  auto iter = decoder.BestPathEnd(use_final_probs, nullptr);
  while (frame >= 0) {
    LatticeArc arc;
    arc.ilabel = 0;
    // Arcs with input label 0 consume no frame, so they are passed over until one with a
    // transition-id is found.
    while (arc.ilabel == 0) {
      if (iter.Done())
        KALDI_ERR << "ComputeCurrentTraceback: best path shorter than the "
                  << num_frames_decoded << " frames decoded";
      iter = decoder.TraceBackBestPath(iter, &arc);
    }
    // After the arc for a frame has been crossed, the iterator stands one frame earlier, at -1
    // once frame 0 is done.
    if (iter.frame != frame - 1)
      KALDI_ERR << "ComputeCurrentTraceback: traceback reached frame "
                << iter.frame << " where " << frame - 1 << " was expected";
    // The same token was reached by an earlier traceback, so the entries before it are kept as
    // they are.
    if (frame_info_[frame].token == iter.tok) break;
    if (num_frames_output_and_correct_ > frame)
      num_frames_output_and_correct_ = frame;
    frame_info_[frame].token = iter.tok;
    frame_info_[frame].transition_id = arc.ilabel;
    frame--;
  }
}

// The template's body is in a .cc file, so another FST type needs its own instantiation here or
// callers will not link.
template void OnlineSilenceWeighting::ComputeCurrentTraceback<fst::StdFst>(
    const LatticeFasterOnlineDecoderTpl<fst::StdFst> &decoder,
    bool use_final_probs);

void OnlineSilenceWeighting::CheckFramesReady(int32 num_frames_ready,
                                              int32 first_decoder_frame) const {
  if (!(num_frames_ready > first_decoder_frame || num_frames_ready == 0) ||
      first_decoder_frame < 0)
    KALDI_ERR << "OnlineSilenceWeighting: num_frames_ready " << num_frames_ready
              << " must exceed first_decoder_frame " << first_decoder_frame
              << " (>= 0), unless both are 0";
}

// Works out a weight for each decoder frame in a window and outputs the difference from the weight
// last given out, which current_weight remembers. The receiver adds the differences up, so a frame
// that goes from 1.0 to 0.0 produces -1.0. ComputeCurrentTraceback should run first, so that the
// weights reflect the newest path.
void OnlineSilenceWeighting::GetDeltaWeights(
    int32 num_frames_ready, int32 first_decoder_frame,
    std::vector<std::pair<int32, BaseFloat> > *delta_weights) {
  CheckFramesReady(num_frames_ready, first_decoder_frame);
  // Rounds up so that a partly covered decoder frame is counted: 10 input frames from 0 with a
  // factor of 3 give (10 + 2) / 3 = 4.
  int32 fs = frame_subsampling_factor_,
        num_decoder_frames_ready =
            (num_frames_ready - first_decoder_frame + fs - 1) / fs;
  const int32 max_state_duration = config_.max_state_duration;
  const BaseFloat silence_weight = config_.silence_weight;
  delta_weights->clear();
  // Read before the resize below, since the window must reach back from the old end, not the new
  // one.
  int32 prev_num_frames_processed = frame_info_.size();
  if (frame_info_.size() < static_cast<size_t>(num_decoder_frames_ready))
    frame_info_.resize(num_decoder_frames_ready);
  // Up to 100 frames already output are revisited: the traceback may have
  // changed there.
  int32 begin_frame = std::max<int32>(0, prev_num_frames_processed - 100),
        frames_out = static_cast<int32>(frame_info_.size()) - begin_frame;
  if (frames_out <= 0) return;
  std::vector<BaseFloat> frame_weight(frames_out, 1.0);
  // Traced frames form an unbroken stretch from frame 0, so if the first frame of the window has
  // no transition-id, none of them has. They take the weight just before the window, or
  // silence_weight at the very start.
  if (frame_info_[begin_frame].transition_id == -1) {
    BaseFloat weight =
        (begin_frame == 0 ? silence_weight
                          : frame_info_[begin_frame - 1].current_weight);
    std::fill(frame_weight.begin(), frame_weight.end(), weight);
  } else {
    int32 current_run_start_offset = 0;
    for (int32 offset = 0; offset < frames_out; offset++) {
      int32 frame = begin_frame + offset;
      int32 transition_id = frame_info_[frame].transition_id;
      // Frames past the traceback repeat the weight of the last traced one. Offset 0 never comes
      // here, as it was tested above. The run ending at that last frame has already been
      // reweighted, because -1 differs from its transition-id.
      if (transition_id == -1) {
        frame_weight[offset] = frame_weight[offset - 1];
      } else {
        int32 phone = trans_model_.TransitionIdToPhone(transition_id);
        if (silence_phones_.count(phone) != 0)
          frame_weight[offset] = silence_weight;
        // At the end of a run of one transition-id, long runs are weighted as silence whatever
        // their phone. With max_state_duration 4, a run over offsets 2 to 6 has length 6 - 2 + 1 =
        // 5, so those five frames get silence_weight.
        if (max_state_duration > 0 &&
            (offset + 1 == frames_out ||
             transition_id != frame_info_[frame + 1].transition_id)) {
          int32 run_length = offset - current_run_start_offset + 1;
          if (run_length >= max_state_duration)
            for (int32 o2 = current_run_start_offset; o2 <= offset; o2++)
              frame_weight[o2] = silence_weight;
          if (offset + 1 < frames_out) current_run_start_offset = offset + 1;
        }
      }
    }
  }
  for (int32 offset = 0; offset < frames_out; offset++) {
    int32 frame = begin_frame + offset;
    BaseFloat old_weight = frame_info_[frame].current_weight,
              new_weight = frame_weight[offset],
              weight_diff = new_weight - old_weight;
    frame_info_[frame].current_weight = new_weight;
    // Unchanged frames are left out, except the last, which is sent even with a difference of 0.
    // That moves most_recent_frame_with_weight_ up to the end, as GetFrame requires.
    if (weight_diff != 0.0 || offset + 1 == frames_out) {
      // One decoder frame covers fs input frames: with first_decoder_frame 0 and a factor of 3,
      // decoder frame 4 gives input frames 12, 13 and 14.
      for (int32 i = 0; i < fs; i++) {
        int32 input_frame = first_decoder_frame + frame * fs + i;
        delta_weights->push_back(std::make_pair(input_frame, weight_diff));
      }
    }
  }
}

// Lists the frames whose traced phone is not silence. The indices are decoder frames counted from
// first_decoder_frame, not input frames as in GetDeltaWeights. Run lengths are not considered, and
// current_weight is not changed.
void OnlineSilenceWeighting::GetNonsilenceFrames(int32 num_frames_ready,
                                                 int32 first_decoder_frame,
                                                 std::vector<int32> *frames) {
  CheckFramesReady(num_frames_ready, first_decoder_frame);
  int32 fs = frame_subsampling_factor_,
        num_decoder_frames_ready =
            (num_frames_ready - first_decoder_frame + fs - 1) / fs;
  frames->clear();
  int32 prev_num_frames_processed = frame_info_.size();
  if (frame_info_.size() < static_cast<size_t>(num_decoder_frames_ready))
    frame_info_.resize(num_decoder_frames_ready);
  // Goes back up to 500 frames before the old end, so successive calls can return the same frame
  // again. With 1200 frames before and 1250 now, it visits frames 700 to 1249.
  int32 begin_frame = std::max<int32>(0, prev_num_frames_processed - 500),
        frames_out = static_cast<int32>(frame_info_.size()) - begin_frame;
  for (int32 offset = 0; offset < frames_out; offset++) {
    int32 frame = begin_frame + offset;
    int32 transition_id = frame_info_[frame].transition_id;
    // Frames the traceback has not reached are left out, not guessed.
    if (transition_id != -1) {
      int32 phone = trans_model_.TransitionIdToPhone(transition_id);
      if (silence_phones_.count(phone) == 0) frames->push_back(frame);
    }
  }
}

}  // namespace kaldi
