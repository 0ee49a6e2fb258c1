#include "online2/online-gmm-decoding.h"

#include <fst/arcsort.h>
#include <fst/invert.h>

#include "lat/determinize-lattice-pruned.h"
#include "lat/lattice-functions.h"
#include "util/const-integer-set.h"
#include "util/kaldi-io.h"
#include "util/stl-utils.h"
#include "util/text-utils.h"

namespace kaldi {

// --- Adaptation schedule ---------------------------------------------------

void OnlineGmmDecodingAdaptationPolicyConfig::Check() const {
  // A ratio of one or less would make DoAdapt's schedule stand still.
  KALDI_ASSERT(adaptation_first_utt_delay > 0.0 &&
               adaptation_first_utt_ratio > 1.0);
  KALDI_ASSERT(adaptation_delay > 0.0 && adaptation_ratio > 1.0);
}

bool OnlineGmmDecodingAdaptationPolicyConfig::DoAdapt(
    BaseFloat chunk_begin_secs, BaseFloat chunk_end_secs,
    bool is_first_utterance) const {
  Check();
  BaseFloat delay =
      is_first_utterance ? adaptation_first_utt_delay : adaptation_delay;
  BaseFloat ratio =
      is_first_utterance ? adaptation_first_utt_ratio : adaptation_ratio;
  // The first time of the schedule at or after the chunk's start (an
  // infinite or NaN start ends the loop too: the product stays below it
  // only while both are finite).
  while (delay < chunk_begin_secs && delay < HUGE_VALF) delay *= ratio;
  return delay < chunk_end_secs;
}

// --- Models ----------------------------------------------------------------

namespace {

// Reads a transition model and an acoustic model from one file; the
// transitions must be those of `reference` unless it is null.
void ReadGmmModel(const std::string &rxfilename, const char *option,
                  const TransitionModel *reference, TransitionModel *tmodel,
                  AmDiagGmm *am) {
  bool binary;
  Input ki(rxfilename, &binary);
  tmodel->Read(ki.Stream(), binary);
  if (reference != nullptr && !tmodel->Compatible(*reference))
    KALDI_ERR << "Incompatible models given to the --model and " << option
              << " options";
  am->Read(ki.Stream(), binary);
}

}  // namespace

OnlineGmmDecodingModels::OnlineGmmDecodingModels(
    const OnlineGmmDecodingConfig &config) {
  KALDI_ASSERT(!config.model_rxfilename.empty() &&
               "You must supply the --model option");
  ReadGmmModel(config.model_rxfilename, "--model", nullptr, &tmodel_, &model_);
  if (!config.online_alimdl_rxfilename.empty()) {
    TransitionModel tmodel;
    ReadGmmModel(config.online_alimdl_rxfilename, "--online-alignment-model",
                 &tmodel_, &tmodel, &online_alignment_model_);
  }
  if (!config.rescore_model_rxfilename.empty()) {
    TransitionModel tmodel;
    ReadGmmModel(config.rescore_model_rxfilename, "--final-model", &tmodel_,
                 &tmodel, &rescore_model_);
  }
  if (!config.fmllr_basis_rxfilename.empty()) {
    bool binary;
    Input ki(config.fmllr_basis_rxfilename, &binary);
    fmllr_basis_.Read(ki.Stream(), binary);
  }
}

const AmDiagGmm &OnlineGmmDecodingModels::GetOnlineAlignmentModel() const {
  return online_alignment_model_.NumPdfs() != 0 ? online_alignment_model_
                                                : model_;
}

const AmDiagGmm &OnlineGmmDecodingModels::GetFinalModel() const {
  return rescore_model_.NumPdfs() != 0 ? rescore_model_ : model_;
}

// --- Adaptation state ------------------------------------------------------

void OnlineGmmAdaptationState::Write(std::ostream &out_stream,
                                     bool binary) const {
  WriteToken(out_stream, binary, "<ONLINEGMMADAPTATIONSTATE>");
  WriteToken(out_stream, binary, "<TRANSFORM>");
  transform.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<CMVNSTATS>");
  cmvn_state.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<SPKSTATS>");
  spk_stats.Write(out_stream, binary);
  WriteToken(out_stream, binary, "</ONLINEGMMADAPTATIONSTATE>");
}

void OnlineGmmAdaptationState::Read(std::istream &in_stream, bool binary) {
  // Read into a new state, so that a damaged stream changes nothing.
  OnlineGmmAdaptationState read;
  ExpectToken(in_stream, binary, "<ONLINEGMMADAPTATIONSTATE>");
  ExpectToken(in_stream, binary, "<TRANSFORM>");
  read.transform.Read(in_stream, binary);
  ExpectToken(in_stream, binary, "<CMVNSTATS>");
  read.cmvn_state.Read(in_stream, binary);
  ExpectToken(in_stream, binary, "<SPKSTATS>");
  read.spk_stats.Read(in_stream, binary, false);
  ExpectToken(in_stream, binary, "</ONLINEGMMADAPTATIONSTATE>");
  *this = read;
}

// --- The decoder -----------------------------------------------------------

SingleUtteranceGmmDecoder::SingleUtteranceGmmDecoder(
    const OnlineGmmDecodingConfig &config,
    const OnlineGmmDecodingModels &models,
    const OnlineFeaturePipeline &feature_prototype,
    const fst::Fst<fst::StdArc> &fst,
    const OnlineGmmAdaptationState &adaptation_state)
    : config_(config),
      models_(models),
      feature_pipeline_(feature_prototype.New()),
      orig_adaptation_state_(adaptation_state),
      adaptation_state_(adaptation_state),
      decoder_(fst, config.faster_decoder_opts) {
  if (!SplitStringToIntegers(config_.silence_phones, ":", false,
                             &silence_phones_))
    KALDI_ERR << "Bad --silence-phones option '" << config_.silence_phones
              << "'";
  SortAndUniq(&silence_phones_);
  // The fMLLR schedule is checked now rather than at the first chunk.
  config_.adaptation_policy_opts.Check();
  feature_pipeline_->SetTransform(adaptation_state_.transform);
  decoder_.InitDecoding();
}

void SingleUtteranceGmmDecoder::AdvanceDecoding() {
  const AmDiagGmm &am =
      HaveTransform() ? models_.GetModel() : models_.GetOnlineAlignmentModel();
  // Cheap to make: it holds a frame and a cache of one value per pdf.
  DecodableDiagGmmScaledOnline decodable(
      StackOf(am), models_.GetTransitionModel(), config_.acoustic_scale,
      feature_pipeline_.get());
  int32 old_frames = decoder_.NumFramesDecoded();
  decoder_.AdvanceDecoding(&decodable);
  int32 new_frames = decoder_.NumFramesDecoded();
  BaseFloat frame_shift = feature_pipeline_->FrameShiftInSeconds();
  // Without a transform at the start the speaker is new (or might as well
  // be): the first utterance's earlier schedule applies.
  bool first_utterance = orig_adaptation_state_.transform.NumRows() == 0;
  if (config_.adaptation_policy_opts.DoAdapt(
          old_frames * frame_shift, new_frames * frame_shift, first_utterance))
    EstimateFmllr(false);
}

void SingleUtteranceGmmDecoder::FinalizeDecoding() {
  decoder_.FinalizeDecoding();
}

bool SingleUtteranceGmmDecoder::GetGaussianPosteriors(bool end_of_utterance,
                                                      GaussPost *gpost) {
  gpost->clear();
  if (decoder_.NumFramesDecoded() == 0) {
    KALDI_WARN << "You have decoded no data so cannot estimate fMLLR.";
    return false;
  }
  KALDI_ASSERT(config_.fmllr_lattice_beam > 0.0);
  // The lattice keeps the acoustic scale decoding used.
  Lattice raw_lat;
  decoder_.GetRawLatticePruned(&raw_lat, end_of_utterance,
                               config_.fmllr_lattice_beam);
  PruneLattice(config_.fmllr_lattice_beam, &raw_lat);
  // Determinised on words (so inverted around it), kept as a Lattice for
  // the forward-backward pass.
  fst::Invert(&raw_lat);
  fst::ArcSort(&raw_lat, fst::ILabelCompare<LatticeArc>());
  Lattice det_lat;
  fst::DeterminizeLatticePruned(raw_lat, double(config_.fmllr_lattice_beam),
                                &det_lat);
  fst::Invert(&det_lat);
  if (det_lat.NumStates() == 0) {
    KALDI_WARN << "Got empty lattice.  Not estimating fMLLR.";
    return false;
  }
  TopSortLatticeIfNeeded(&det_lat);
  Posterior post;
  LatticeForwardBackward(det_lat, &post);
  const TransitionModel &trans_model = models_.GetTransitionModel();
  ConstIntegerSet<int32> silence_set(silence_phones_);
  WeightSilencePost(trans_model, silence_set, config_.silence_weight, &post);
  const AmDiagGmm &am =
      HaveTransform() ? models_.GetModel() : models_.GetOnlineAlignmentModel();
  Posterior pdf_post;
  ConvertPosteriorToPdfs(trans_model, post, &pdf_post);
  Vector<BaseFloat> feat(feature_pipeline_->Dim());
  gpost->resize(pdf_post.size());
  for (size_t t = 0; t < pdf_post.size(); t++) {
    feature_pipeline_->GetFrame(t, &feat);
    for (const std::pair<int32, BaseFloat> &entry : pdf_post[t]) {
      Vector<BaseFloat> gauss_post;
      am.GetPdf(entry.first).ComponentPosteriors(feat, &gauss_post);
      gauss_post.Scale(entry.second);
      (*gpost)[t].push_back(std::make_pair(entry.first, gauss_post));
    }
  }
  return true;
}

void SingleUtteranceGmmDecoder::EstimateFmllr(bool end_of_utterance) {
  // Without a frame there is nothing to estimate from (and no CMVN state
  // to freeze): the state stays as it is.
  if (decoder_.NumFramesDecoded() == 0) {
    KALDI_WARN << "You have decoded no data so cannot estimate fMLLR.";
    return;
  }
  GaussPost gpost;
  GetGaussianPosteriors(end_of_utterance, &gpost);
  FmllrDiagGmmAccs &spk_stats = adaptation_state_.spk_stats;
  // Statistics of this utterance count once: a second estimate starts again
  // from the speaker's statistics before it.
  if (spk_stats.beta_ != orig_adaptation_state_.spk_stats.beta_)
    spk_stats = orig_adaptation_state_.spk_stats;
  int32 dim = feature_pipeline_->Dim();
  if (spk_stats.Dim() == 0) spk_stats.Init(dim);
  // Statistics are of the features without transform; at the first
  // estimate the CMVN is frozen where it stands.
  feature_pipeline_->SetTransform(Matrix<BaseFloat>());
  if (adaptation_state_.transform.NumRows() == 0)
    feature_pipeline_->FreezeCmvn();
  const AmDiagGmm &am = models_.GetModel();
  // Per frame, the sums over its Gaussians AccumulateFromPosteriors forms,
  // then all frames' statistics at once.
  int32 frames = static_cast<int32>(gpost.size());
  Matrix<BaseFloat> feats(frames, dim, kUndefined), a(frames, dim),
      b(frames, dim);
  Vector<double> counts(frames);
  for (int32 t = 0; t < frames; t++) {
    SubVector<BaseFloat> feat(feats, t);
    feature_pipeline_->GetFrame(t, &feat);
    SubVector<BaseFloat> a_t(a, t), b_t(b, t);
    for (const std::pair<int32, Vector<BaseFloat> > &entry : gpost[t]) {
      const DiagGmm &gmm = am.GetPdf(entry.first);
      if (entry.second.Dim() != gmm.NumGauss())
        KALDI_ERR << "FmllrDiagGmmAccs::AccumulateFromPosteriors: "
                  << entry.second.Dim() << " posteriors for a GMM of "
                  << gmm.NumGauss() << " Gaussians";
      counts(t) += entry.second.Sum();
      a_t.AddMatVec(1.0, gmm.means_invvars(), kTrans, entry.second, 1.0);
      b_t.AddMatVec(1.0, gmm.inv_vars(), kTrans, entry.second, 1.0);
    }
  }
  spk_stats.AccumulateFrames(feats, a, b, counts);
  const BasisFmllrEstimate &basis = models_.GetFmllrBasis();
  if (basis.Dim() == 0)
    KALDI_ERR << "In order to estimate fMLLR, you need to supply the "
              << "--fmllr-basis option.";
  Vector<BaseFloat> basis_coeffs;
  basis.ComputeTransform(spk_stats, &adaptation_state_.transform, &basis_coeffs,
                         config_.basis_opts);
  feature_pipeline_->SetTransform(adaptation_state_.transform);
}

const DiagGmmStack &SingleUtteranceGmmDecoder::StackOf(
    const AmDiagGmm &am) const {
  for (const auto &entry : stacks_)
    if (entry.first == &am) return *entry.second;
  stacks_.emplace_back(&am,
                       std::unique_ptr<DiagGmmStack>(new DiagGmmStack(am)));
  return *stacks_.back().second;
}

bool SingleUtteranceGmmDecoder::HaveTransform() const {
  return feature_pipeline_->HaveFmllrTransform();
}

void SingleUtteranceGmmDecoder::GetAdaptationState(
    OnlineGmmAdaptationState *adaptation_state) const {
  *adaptation_state = adaptation_state_;
  // An utterance without frames leaves the CMVN state as it came.
  if (feature_pipeline_->NumFramesReady() > 0)
    feature_pipeline_->GetCmvnState(&adaptation_state->cmvn_state);
}

bool SingleUtteranceGmmDecoder::RescoringIsNeeded() const {
  const Matrix<BaseFloat> &orig = orig_adaptation_state_.transform,
                          &now = adaptation_state_.transform;
  if (orig.NumRows() != now.NumRows()) return true;  // first estimate
  if (!orig.ApproxEqual(now)) return true;           // estimated again
  // A transform, and a final model other than the one it was estimated on.
  return now.NumRows() != 0 && &models_.GetModel() != &models_.GetFinalModel();
}

bool SingleUtteranceGmmDecoder::EndpointDetected(
    const OnlineEndpointConfig &config) {
  return kaldi::EndpointDetected(config, models_.GetTransitionModel(),
                                 feature_pipeline_->FrameShiftInSeconds(),
                                 decoder_);
}

void SingleUtteranceGmmDecoder::GetLattice(bool rescore_if_needed,
                                           bool end_of_utterance,
                                           CompactLattice *clat) const {
  Lattice lat;
  double lat_beam = config_.faster_decoder_opts.lattice_beam;
  decoder_.GetRawLattice(&lat, end_of_utterance);
  if (rescore_if_needed && RescoringIsNeeded()) {
    // The lattice asks for few pdfs per frame: evaluated one by one.
    DecodableDiagGmmScaledOnline decodable(
        models_.GetFinalModel(), models_.GetTransitionModel(),
        config_.acoustic_scale, feature_pipeline_.get());
    if (!RescoreLattice(&decodable, &lat))
      KALDI_WARN << "Error rescoring lattice";
  }
  PruneLattice(lat_beam, &lat);
  fst::DeterminizeLatticePhonePrunedWrapper(
      models_.GetTransitionModel(), &lat, lat_beam, clat,
      config_.faster_decoder_opts.det_opts);
}

void SingleUtteranceGmmDecoder::GetBestPath(bool end_of_utterance,
                                            Lattice *best_path) const {
  decoder_.GetBestPath(best_path, end_of_utterance);
}

}  // namespace kaldi
